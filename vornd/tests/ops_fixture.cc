/*
 * Implements the shared helpers of the operation tests. Requests always carry id "t", the id that
 * ok() and err() build into the exact replies they expect. read_rest collects frames until
 * vc_classify reports a final kind or the connection closes. json_str and json_num pull values out
 * of reply text by plain substring search rather than parsing. start_in_pid_namespace wraps the
 * daemon in an unshare script. proc_marker finds processes by an exact argument in
 * /proc/<pid>/cmdline so it can count them, wait for them and kill leftovers when it goes out of
 * scope.
 */
#include "ops_fixture.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "client.h"
#include "util.h"

std::string op_req(const std::string &op, const std::string &args) {
  // Empty args become nullptr, so the request has no "args" member at all rather than an empty
  // one.
  return vc_request("t", op.c_str(), "", args.empty() ? nullptr : args.c_str(), false);
}

std::vector<std::string> read_rest(conn_t &c) {
  std::vector<std::string> frames;
  for (;;) {
    std::string f = c.next();
    frames.push_back(f);
    // The "<closed>" frame is kept as the last element, so callers can tell a closed connection
    // from a final reply.
    if (f == "<closed>") return frames;
    vc_frame_t info;
    vc_classify(f.data(), f.size(), &info);
    if (vc_is_final(info.kind)) return frames;
  }
}

std::vector<std::string> stream_all(conn_t &c, const std::string &payload) {
  if (vc_send(c.fd, payload) < 0) return {"<send failed>"};
  return read_rest(c);
}

std::string json_str(const std::string &js, const std::string &key) {
  size_t p = js.find("\"" + key + "\":\"");
  if (p == std::string::npos) return "<none>";
  std::string out;
  // The match "\"key\":\"" is key.size()+4 characters long, so for key "b64" the value starts 7
  // characters after p. Scanning stops at the first unescaped quote, and a trailing lone backslash
  // is copied as is.
  for (size_t i = p + key.size() + 4; i < js.size() && js[i] != '"'; i++) {
    if (js[i] != '\\' || i + 1 >= js.size()) {
      out += js[i];
      continue;
    }
    char e = js[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u':
        out += static_cast<char>(strtol(js.substr(i + 1, 4).c_str(), nullptr, 16));
        i += 4;
        break;
      default: out += e;
    }
  }
  return out;
}

long long json_num(const std::string &js, const std::string &key) {
  size_t p = js.find("\"" + key + "\":");
  if (p == std::string::npos) return -999999;
  // key.size()+3 skips "\"key\":". strtoll skips leading spaces and gives 0 for a value that is
  // not a number, such as a string.
  return strtoll(js.c_str() + p + key.size() + 3, nullptr, 10);
}

std::string pty_output(const std::vector<std::string> &frames) {
  std::string out;
  for (const std::string &f : frames) {
    if (!has(f, "\"type\":\"out\"")) continue;
    std::string b64 = json_str(f, "b64");
    // The buffer is sized to the encoded length, which decoded base64 never exceeds.
    std::vector<unsigned char> buf(b64.size());
    ssize_t n = b64_decode(b64.data(), b64.size(), buf.data(), buf.size());
    if (n > 0) out.append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
  }
  return out;
}

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

std::string ok(const std::string &result) { return "{\"id\":\"t\",\"ok\":true,\"result\":" + result + "}"; }

std::string err(const char *code, const std::string &msg) {
  return std::string("{\"id\":\"t\",\"ok\":false,\"code\":\"") + code + "\",\"error\":\"" + msg + "\"}";
}

std::string esc(const std::string &s) {
  sb_guard g;
  sb_json_escape(&g, s.data(), s.size());
  return sb_str(&g.sb);
}

bool valid_json(const std::string &s) { return json_is_value(s.data(), s.size()) == 1; }

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string exec_args(const std::string &script, const std::string &more) {
  sb_guard g;
  sb_json_escape(&g, script.data(), script.size());
  return "{\"cmd\":\"sh\",\"argv\":[\"-c\",\"" + std::string(sb_str(&g.sb)) + "\"]" + more + "}";
}

std::string write_tool(const std::string &dir, const std::string &name, const std::string &text) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
  return path;
}

scoped_env::scoped_env(const char *n, const std::string &value) : name(n) {
  const char *v = getenv(n);
  // had tells an unset variable from one set to "", so the destructor unsets the variable rather
  // than leaving it empty.
  had = v != nullptr;
  if (v) old = v;
  setenv(n, value.c_str(), 1);
}

scoped_env::~scoped_env() {
  if (had) setenv(name.c_str(), old.c_str(), 1);
  else unsetenv(name.c_str());
}

bool start_in_pid_namespace(daemon_proc &d, const char *bin) {
  // When the wrapper dies (the fixture kills it), the daemon gets SIGTERM,
  // ends its children and exits; the namespace goes with it.
  std::string wrapper = write_tool(
      d.dir, "in-pid-ns",
      std::string("#!/bin/sh\nexec unshare --pid --fork --mount-proc --kill-child=SIGTERM ") +
          bin + " \"$@\"\n");
  // The wrapper is started in the daemon's place; the daemon's own arguments reach it through
  // "$@".
  return d.start(wrapper.c_str());
}

bool pid_namespace_available() {
  std::string out;
  return run_capture({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"}, &out) == 0;
}

void conn_timeout(conn_t &c, int secs) {
  struct timeval tv = {secs, 0};
  // With SO_RCVTIMEO, a blocking receive on the socket fails after secs instead of waiting
  // forever.
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

namespace {

// Whether the process's command line holds marker as one of its arguments.
bool carries(pid_t pid, const std::string &marker) {
  // Arguments in cmdline are NUL-separated, so each getline yields one whole argument and only an
  // exact match counts. A process that has exited gives an unreadable file and false.
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::string arg;
  while (std::getline(f, arg, '\0'))
    if (arg == marker) return true;
  return false;
}

// Calls fn with every pid whose command line carries marker.
template <typename F>
void each_marked(const std::string &marker, F fn) {
  DIR *d = opendir("/proc");
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    // Non-numeric /proc entries such as "self" give atoi 0 and are skipped, as is this test
    // process.
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid > 0 && pid != getpid() && carries(pid, marker)) fn(pid);
  }
  closedir(d);
}

}  // namespace

proc_marker::proc_marker() {
  // The test's pid plus the clock in milliseconds keeps markers of separate tests and runs apart.
  text = "vornd-mark-" + std::to_string(getpid()) + "-" + std::to_string(now_ms() % 1000000000);
}

proc_marker::~proc_marker() {
  // Through a descriptor taken before the command line is checked again,
  // so only a process that carries the marker is ever signalled.
  each_marked(text, [this](pid_t pid) {
    // The pidfd pins this process, and the command line is checked again after it is opened, so a
    // pid reused since the scan is not killed.
    int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pfd < 0) return;
    if (carries(pid, text)) syscall(SYS_pidfd_send_signal, pfd, SIGKILL, nullptr, 0);
    close(pfd);
  });
}

int proc_marker::count() const {
  int n = 0;
  each_marked(text, [&n](pid_t) { n++; });
  return n;
}

bool proc_marker::wait_count(int n, int ms) const {
  // Polls every 20 ms, and count is taken at least once even when ms is 0.
  for (uint64_t end = now_ms() + static_cast<uint64_t>(ms);; usleep(20000)) {
    int c = count();
    // With n 0 it waits for none; otherwise for at least n, so wait_count(2, ms) also succeeds
    // with 3.
    if (n == 0 ? c == 0 : c >= n) return true;
    if (now_ms() >= end) return false;
  }
}

bool proc_marker::wait_gone(int ms) const { return wait_count(0, ms); }
