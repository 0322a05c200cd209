/*
 * Implements the fixture declared in daemon_fixture.h. prepare makes a private temporary directory
 * and configuration, and it must run first because every other call builds its paths from dir.
 * start forks and execs the daemon with its standard error appended to dir/log, then polls the
 * socket until it accepts or the child ends. stop and wait_log poll every 10 ms. The destructor
 * kills the daemon, turns sanitizer reports in its log into test failures and removes the
 * directory.
 */
#include "daemon_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "proto.h"

static void sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

void daemon_proc::prepare(const std::string &extra) {
  // mkdtemp rewrites the six X's in place, so the template must be a writable array.
  char tmpl[] = "/tmp/vornd-it-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir = tmpl;
  sock = dir + "/vornd.sock";
  conf = dir + "/vornd.conf";
  // extra is appended after the [socket] section, so its sections follow the private socket path.
  write_file("vornd.conf", "[socket]\npath = " + sock + "\nmode = 0600\n" + extra);
}

bool daemon_proc::start(const char *bin, const std::vector<std::string> &more_args) {
  pid = fork();
  if (pid == 0) {
    // Both log() and wait_log read back what the daemon writes here.
    int logfd = open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(logfd, 2);
    // The daemon inherits nothing from the test process but 0, 1 and 2.
    for (int fd = 3; fd < 1024; fd++) close(fd);
    // in_child runs after the stray descriptors are closed and before exec, so any umask,
    // environment or limit it sets reaches the daemon.
    if (in_child) in_child();
    std::vector<const char *> argv = {bin, "-c", conf_arg.empty() ? conf.c_str() : conf_arg.c_str()};
    for (auto &a : more_args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execv(bin, const_cast<char *const *>(argv.data()));
    _exit(127);
  }
  // Up to 500 tries 10 ms apart, about 5 s. A successful connect proves the daemon listens.
  for (int i = 0; i < 500; i++) {
    int fd = vc_connect(sock.c_str());
    if (fd >= 0) {
      close(fd);
      return true;
    }
    int status;
    // Once the child is reaped, pid becomes -1 so the destructor never signals a reaped process.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      exit_status = status;
      return false;
    }
    sleep_ms(10);
  }
  // On timeout pid stays set and the destructor kills the daemon.
  return false;
}

int daemon_proc::stop(int sig, int wait_ms) {
  if (pid <= 0) return -1;
  kill(pid, sig);
  // With wait_ms 3000 this checks about 301 times. It returns -1 while the process still runs,
  // leaving pid set.
  for (int waited = 0; waited <= wait_ms; waited += 10) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return status;
    }
    sleep_ms(10);
  }
  return -1;
}

std::string daemon_proc::log() const { return read_file("log"); }

size_t occurrences(const std::string &s, const std::string &part) {
  size_t n = 0;
  // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
  return n;
}

bool daemon_proc::wait_log(const std::string &part, size_t n, int wait_ms) const {
  for (int waited = 0; waited <= wait_ms; waited += 10) {
    // Callers take n before acting, so a line logged earlier never counts as the new outcome.
    if (occurrences(log(), part) > n) return true;
    sleep_ms(10);
  }
  return false;
}

void daemon_proc::write_file(const std::string &name, const std::string &text) const {
  std::string p = dir + "/" + name;
  std::ofstream(p) << text;
  // The mode is narrowed after writing. Ownership stays with the test process.
  chmod(p.c_str(), 0600);
}

std::string daemon_proc::read_file(const std::string &name) const {
  std::ifstream f(dir + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

daemon_proc::~daemon_proc() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    // The blocking wait reaps the killed daemon so no zombie outlives the fixture.
    waitpid(pid, nullptr, 0);
  }
  // A sanitizer report of the daemon itself lands in its log, not in the
  // test's output: it fails the test that started the daemon.
  if (!dir.empty()) {
    std::string text = log();
    for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "WARNING: ThreadSanitizer", "runtime error:"}) {
      size_t at = text.find(mark);
      if (at != std::string::npos)
        ADD_FAILURE() << "the daemon's log holds a sanitizer report:\n"
                      << text.substr(at > 200 ? at - 200 : 0, 4000);
    }
  }
  if (!dir.empty()) system(("rm -rf " + dir).c_str());
}

conn_t::conn_t(const std::string &sock) : fd(vc_connect(sock.c_str())) {}
conn_t::~conn_t() {
  if (fd >= 0) close(fd);
}

std::string conn_t::next() {
  sb_guard f;
  // A read error or the end of the stream becomes "<closed>", which tests compare against.
  if (vc_read_frame(fd, &f) < 0) return "<closed>";
  return std::string(sb_str(&f.sb), f.sb.len);
}

std::string conn_t::ask(const std::string &payload) {
  if (vc_send(fd, payload) < 0) return "<send failed>";
  return next();
}

int conn_t::send_raw(const void *bytes, size_t n) {
  // A short write counts as failure; there is no retry.
  return write(fd, bytes, n) == static_cast<ssize_t>(n) ? 0 : -1;
}

int run_capture(const std::vector<std::string> &argv, std::string *out) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the copy, so the pipe reaches the program only as its standard
    // output.
    dup2(p[1], 1);
    for (int fd = 3; fd < 1024; fd++) close(fd);
    std::vector<const char *> a;
    for (auto &s : argv) a.push_back(s.c_str());
    a.push_back(nullptr);
    execv(a[0], const_cast<char *const *>(a.data()));
    _exit(127);
  }
  close(p[1]);
  out->clear();
  char buf[4096];
  ssize_t r;
  while ((r = read(p[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(r));
  close(p[0]);
  int status;
  waitpid(pid, &status, 0);
  // Death by a signal gives -1, never an exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int count_children(pid_t pid) {
  int n = 0;
  DIR *dir = opendir("/proc");
  while (struct dirent *e = readdir(dir)) {
    // Only numeric entries are processes.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    FILE *f = fopen((std::string("/proc/") + e->d_name + "/stat").c_str(), "r");
    if (!f) continue;
    char line[1024] = "";
    if (!fgets(line, sizeof line, f)) line[0] = 0;
    fclose(f);
    // The command name may hold spaces or ')', so parsing starts after the last ')' with the state
    // and then the parent pid.
    const char *rp = strrchr(line, ')');
    char state;
    int ppid;
    if (rp && sscanf(rp + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) n++;
  }
  closedir(dir);
  return n;
}
