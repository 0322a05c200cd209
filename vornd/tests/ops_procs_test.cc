// Process operations through the daemon's socket: procs_list, procs_kill,
// proc_signal, proc_renice, proc_openfiles, proc_detail and cpu_limit, each
// against processes the test itself starts (copies of sleep under names
// unique to the test, some with quotes, backslashes, control bytes and
// invalid UTF-8 in their names and command lines).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops_fixture.h"
#include "util.h"

namespace {

std::string pid_args(long long pid, const std::string &more = "") {
  return "{\"pid\":" + std::to_string(pid) + more + "}";
}
// A name no other process on the machine carries (comm keeps 15 bytes).
std::string unique_name(const char *stem) {
  return std::string(stem) + std::to_string(getpid() % 100000) + std::to_string(rand() % 1000);
}

// A name with a quote, a backslash, a control byte and a byte that is not
// UTF-8, within the 15 bytes a process name keeps.
const std::string k_odd_name = std::string("q\"b\\c\x01x\xff") + "z";

// A copy of sleep under a chosen name, started by the test and killed and
// reaped when it goes out of scope. With orphan_reaper, its parent is a
// process ignoring SIGCHLD, so that the kernel reaps it the moment it ends.
struct sleeper {
  pid_t pid = -1;
  pid_t holder = -1;  // the ignoring parent, when there is one
  std::string name;

  // dir/name links to sleep; argv0 is the command line's first word.
  sleeper(const std::string &dir, const std::string &nm, const std::string &argv0 = "",
          bool orphan_reaper = false, const std::vector<std::pair<int, int>> &fds = {})
      : name(nm) {
    std::string path = dir + "/" + nm;
    if (symlink("/bin/sleep", path.c_str()) < 0 && errno != EEXIST) return;
    std::string a0 = argv0.empty() ? path : argv0;
    int p[2];
    if (pipe(p) < 0) return;
    pid_t c = fork();
    if (c == 0) {
      close(p[0]);
      for (auto &m : fds) dup2(m.first, m.second);
      char *argv[] = {const_cast<char *>(a0.c_str()), const_cast<char *>("60"), nullptr};
      if (orphan_reaper) {
        signal(SIGCHLD, SIG_IGN);
        pid_t g = fork();
        if (g == 0) {
          close(p[1]);
          execv(path.c_str(), argv);
          _exit(127);
        }
        (void)!write(p[1], &g, sizeof g);
        close(p[1]);
        execl("/bin/sleep", "sleep", "60", static_cast<char *>(nullptr));
        _exit(127);
      }
      close(p[1]);
      execv(path.c_str(), argv);
      _exit(127);
    }
    close(p[1]);
    if (orphan_reaper) {
      holder = c;
      if (read(p[0], &pid, sizeof pid) != sizeof pid) pid = -1;
    } else {
      pid = c;
    }
    close(p[0]);
    // Running once the name shows.
    std::string want = nm.substr(0, 15) + "\n";
    for (int i = 0; i < 1000 && pid > 0 && slurp("/proc/" + std::to_string(pid) + "/comm") != want; i++)
      usleep(5000);
  }
  // Waits for the test's own child to end; its wait status or -1.
  int reap(int ms) {
    for (int i = 0; i < ms / 5; i++) {
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return st;
      }
      usleep(5000);
    }
    return -1;
  }
  ~sleeper() {
    for (pid_t p : {pid, holder}) {
      if (p <= 0) continue;
      kill(p, SIGKILL);
      if (p != pid || holder < 0) waitpid(p, nullptr, 0);
    }
  }
};

// A pid that belonged to a child of this test that has ended and been
// reaped, so no process carries it now (barring reuse within the test).
pid_t ended_pid() {
  pid_t c = fork();
  if (c == 0) _exit(0);
  waitpid(c, nullptr, 0);
  return c;
}

TEST(ProcsListTest, ListsNameCommandLineAndRssEscaped) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  std::string argv0 = "a\"b\\c\td\x02\xc3(" + d.dir;
  sleeper s(d.dir, k_odd_name, argv0);
  ASSERT_GT(s.pid, 0);
  conn_t c(d.sock);
  std::string head = "{\"pid\":" + std::to_string(s.pid) + ",\"comm\":\"" + esc(k_odd_name) + "\"";

  std::string full = c.ask(op_req("procs_list"));
  ASSERT_TRUE(valid_json(full)) << full;
  EXPECT_EQ(full.rfind("{\"id\":\"t\",\"ok\":true,\"result\":{\"procs\":[{\"pid\":", 0), 0u) << full;
  std::string member = head + ",\"cmdline\":\"" + esc(argv0 + " 60") + "\",\"rss_kb\":";
  size_t at = full.find(member);
  ASSERT_NE(at, std::string::npos) << full;
  EXPECT_GT(atoll(full.c_str() + at + member.size()), 0);
  // A kernel thread: no command line, no resident memory.
  if (slurp("/proc/2/comm") == "kthreadd\n" && slurp("/proc/2/cmdline").empty()) {
    EXPECT_TRUE(has(full, "{\"pid\":2,\"comm\":\"kthreadd\",\"cmdline\":\"\",\"rss_kb\":0}")) << full;
  }

  std::string brief = c.ask(op_req("procs_list", "{\"full\":false}"));
  ASSERT_TRUE(valid_json(brief)) << brief;
  EXPECT_TRUE(has(brief, head + "}")) << brief;
  EXPECT_FALSE(has(brief, "cmdline")) << brief;
}

TEST(ProcsKillTest, SignalsAllowlistedNameOnly) {
  daemon_proc d;
  std::string name = unique_name("vkill");
  d.prepare("[procs_kill]\nallow = " + name + "\n");
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  EXPECT_EQ(c.ask(op_req("procs_kill", "{\"name\":\"" + name + "\"}")), ok("{\"killed\":0}"));
  EXPECT_EQ(c.ask(op_req("procs_kill")), err("EREQ", "name required"));
  EXPECT_EQ(c.ask(op_req("procs_kill", "{\"name\":\"\"}")), err("EREQ", "name required"));
  EXPECT_EQ(c.ask(op_req("procs_kill", "{\"name\":\"sleep\"}")), err("EFORBIDDEN", "name not in allowlist"));

  sleeper a(d.dir, name), b(d.dir, name), other(d.dir, name + "x");
  ASSERT_GT(a.pid, 0);
  ASSERT_GT(b.pid, 0);
  ASSERT_GT(other.pid, 0);
  EXPECT_EQ(c.ask(op_req("procs_kill", "{\"name\":\"" + name + "\",\"signal\":10}")), ok("{\"killed\":2}"));
  for (sleeper *s : {&a, &b}) {
    int st = s->reap(20000);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGUSR1) << st;
  }
  EXPECT_EQ(kill(other.pid, 0), 0);
}

// A daemon whose own name is allowlisted signals the other processes of
// that name but never itself.
TEST(ProcsKillTest, NeverSignalsTheDaemon) {
  daemon_proc d;
  std::string name = unique_name("vdmn");
  d.prepare("[procs_kill]\nallow = " + name + "\n");
  std::string bin = d.dir + "/" + name;
  ASSERT_EQ(symlink(VORND_BIN, bin.c_str()), 0);
  ASSERT_TRUE(d.start(bin.c_str()));
  ASSERT_EQ(slurp("/proc/" + std::to_string(d.pid) + "/comm"), name + "\n");
  std::string tools = d.dir + "/tools";
  ASSERT_EQ(mkdir(tools.c_str(), 0755), 0);
  sleeper twin(tools, name);
  ASSERT_GT(twin.pid, 0);
  conn_t c(d.sock);
  EXPECT_EQ(c.ask(op_req("procs_kill", "{\"name\":\"" + name + "\"}")), ok("{\"killed\":1}"));
  int st = twin.reap(20000);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  EXPECT_TRUE(has(c.ask(op_req("ping")), "\"ok\":true")) << "daemon gone";
  EXPECT_EQ(kill(d.pid, 0), 0);
}

// Arguments every single-process operation refuses before looking at the
// process.
TEST(ProcSignalTest, RefusesBadPidsAndSignals) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  for (const char *pid : {"1", "0", "-5", "2147483648", "\"x\""}) {
    SCOPED_TRACE(pid);
    std::string args = std::string("{\"pid\":") + pid + "}";
    EXPECT_EQ(c.ask(op_req("proc_signal", args)), err("EREQ", "pid must be > 1"));
    EXPECT_EQ(c.ask(op_req("proc_renice", args)), err("EREQ", "pid must be > 1"));
    EXPECT_EQ(c.ask(op_req("cpu_limit", args)), err("EREQ", "pid must be > 1"));
  }
  EXPECT_EQ(c.ask(op_req("proc_signal")), err("EREQ", "pid must be > 1"));
  EXPECT_EQ(c.ask(op_req("proc_signal", pid_args(d.pid))), err("EFORBIDDEN", "refusing to signal the daemon"));
  EXPECT_EQ(c.ask(op_req("cpu_limit", pid_args(d.pid, ",\"percent\":10"))),
            err("EFORBIDDEN", "refusing to limit the daemon"));
  sleeper s(d.dir, unique_name("vsig"));
  ASSERT_GT(s.pid, 0);
  for (const char *sig : {"SIGKILL", "SEGV", "9", "TERMX"})
    EXPECT_EQ(c.ask(op_req("proc_signal", pid_args(s.pid, std::string(",\"signal\":\"") + sig + "\""))),
              err("EREQ", "unknown or disallowed signal"))
        << sig;
  EXPECT_EQ(c.ask(op_req("proc_signal", pid_args(ended_pid()))), err("ESRCH", "no such process"));
  EXPECT_EQ(kill(s.pid, 0), 0);
}

std::string proc_state(pid_t pid) {
  std::string st = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t p = st.rfind(')');
  return p == std::string::npos || p + 2 >= st.size() ? "" : st.substr(p + 2, 1);
}

bool wait_state(pid_t pid, const std::string &want) {
  for (int i = 0; i < 2000; i++) {
    if (proc_state(pid) == want) return true;
    usleep(5000);
  }
  return false;
}

TEST(ProcSignalTest, SendsNamedSignalsAndSeesTheEnd) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  // The kernel reaps this one as soon as it ends, so the daemon sees it go.
  sleeper s(d.dir, unique_name("vsig"), "", true);
  ASSERT_GT(s.pid, 0);
  EXPECT_EQ(c.ask(op_req("proc_signal", pid_args(s.pid, ",\"signal\":\"stop\""))),
            ok("{\"sent\":true,\"signal\":19,\"gone\":false}"));
  EXPECT_TRUE(wait_state(s.pid, "T"));
  EXPECT_EQ(c.ask(op_req("proc_signal", pid_args(s.pid, ",\"signal\":\"Cont\""))),
            ok("{\"sent\":true,\"signal\":18,\"gone\":false}"));
  EXPECT_TRUE(wait_state(s.pid, "S"));
  EXPECT_EQ(c.ask(op_req("proc_signal", pid_args(s.pid, ",\"signal\":\"kill\""))),
            ok("{\"sent\":true,\"signal\":9,\"gone\":true}"));
  s.pid = -1;
  // No signal named: TERM.
  sleeper t(d.dir, unique_name("vsig"));
  ASSERT_GT(t.pid, 0);
  EXPECT_TRUE(has(c.ask(op_req("proc_signal", pid_args(t.pid, ",\"signal\":\"\""))), "\"signal\":15,"));
  int st = t.reap(20000);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
}

TEST(ProcReniceTest, ClampsAndSetsTheNiceValue) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  sleeper s(d.dir, unique_name("vnice"));
  ASSERT_GT(s.pid, 0);
  struct {
    const char *nice;
    int set;
  } cases[] = {{"40", 19}, {"-100", -20}, {"-19", -19}, {"5", 5}, {nullptr, 0}};
  for (auto &k : cases) {
    SCOPED_TRACE(k.nice ? k.nice : "absent");
    std::string more = k.nice ? std::string(",\"nice\":") + k.nice : "";
    EXPECT_EQ(c.ask(op_req("proc_renice", pid_args(s.pid, more))),
              ok(pid_args(s.pid, ",\"nice\":" + std::to_string(k.set))));
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(s.pid)), k.set);
  }
  EXPECT_EQ(c.ask(op_req("proc_renice", pid_args(ended_pid()))), err("EPERM", "No such process"));
}

TEST(ProcOpenfilesTest, ClassifiesAndEscapesEveryDescriptor) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  std::string odd = d.dir + "/" + k_odd_name + "\n";
  int file = open(odd.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(file, 0);
  int pp[2], sv[2];
  ASSERT_EQ(pipe(pp), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int ns = open("/proc/self/ns/net", O_RDONLY);
  ASSERT_GE(ns, 0);
  sleeper s(d.dir, unique_name("vfds"), "", false, {{file, 20}, {pp[1], 21}, {sv[0], 22}, {ns, 23}});
  for (int f : {file, pp[0], pp[1], sv[0], sv[1], ns}) close(f);
  ASSERT_GT(s.pid, 0);
  std::string fds = "/proc/" + std::to_string(s.pid) + "/fd/";
  auto link = [&](int fd) {
    char buf[4096];
    ssize_t n = readlink((fds + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  };
  std::string reply = c.ask(op_req("proc_openfiles", pid_args(s.pid)));
  ASSERT_TRUE(valid_json(reply)) << reply;
  EXPECT_EQ(reply.rfind("{\"id\":\"t\",\"ok\":true,\"result\":{\"files\":[{\"fd\":", 0), 0u) << reply;
  struct {
    int fd;
    const char *type;
  } cases[] = {{20, "file"}, {21, "pipe"}, {22, "socket"}, {23, "special"}};
  for (auto &k : cases) {
    SCOPED_TRACE(k.fd);
    EXPECT_TRUE(has(reply, "{\"fd\":" + std::to_string(k.fd) + ",\"type\":\"" + k.type + "\",\"target\":\"" +
                               esc(link(k.fd)) + "\"}"))
        << reply;
  }
  EXPECT_EQ(link(20), odd);
  EXPECT_EQ(c.ask(op_req("proc_openfiles", "{\"pid\":1}")), err("EREQ", "invalid pid"));
  EXPECT_EQ(c.ask(op_req("proc_openfiles")), err("EREQ", "invalid pid"));
  EXPECT_EQ(c.ask(op_req("proc_openfiles", pid_args(ended_pid()))),
            err("EIO", "cannot read fd dir (process gone?)"));
}

TEST(ProcDetailTest, ReportsStatusFiguresAndCommandLine) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  std::string argv0 = "x\"y\\z\x03\xfe" + d.dir;
  sleeper s(d.dir, unique_name("vdet"), argv0);
  ASSERT_GT(s.pid, 0);
  ASSERT_TRUE(wait_state(s.pid, "S"));
  std::string proc = "/proc/" + std::to_string(s.pid);
  // The wait channel of a sleeping process still moves now and then ("0"
  // between two waits): ask until it reads the same before and after.
  std::string reply, wchan;
  for (int i = 0; i < 200; i++) {
    wchan = slurp(proc + "/wchan");
    reply = c.ask(op_req("proc_detail", pid_args(s.pid)));
    if (wchan == slurp(proc + "/wchan") && has(reply, ",\"wchan\":\"" + esc(wchan) + "\",")) break;
    usleep(10000);
  }
  ASSERT_TRUE(valid_json(reply)) << reply;
  std::string head = "{\"id\":\"t\",\"ok\":true,\"result\":{\"state\":\"S (sleeping)\",\"ppid\":" +
                     std::to_string(getpid()) + ",\"threads\":1,\"uid\":" + std::to_string(getuid()) +
                     ",\"vmrss_kb\":";
  EXPECT_EQ(reply.substr(0, head.size()), head) << reply;
  EXPECT_GT(json_num(reply, "vmrss_kb"), 0);
  EXPECT_GT(json_num(reply, "vmsize_kb"), json_num(reply, "vmrss_kb"));
  EXPECT_GE(json_num(reply, "vol_ctxt"), 0);
  EXPECT_GE(json_num(reply, "nonvol_ctxt"), 0);
  EXPECT_GE(json_num(reply, "read_bytes"), 0);
  EXPECT_GE(json_num(reply, "write_bytes"), 0);
  int fd_count = 0;
  if (DIR *dir = opendir((proc + "/fd").c_str())) {
    while (struct dirent *e = readdir(dir)) fd_count += e->d_name[0] >= '0' && e->d_name[0] <= '9';
    closedir(dir);
  }
  EXPECT_TRUE(has(reply, ",\"fd_count\":" + std::to_string(fd_count) + ",\"wchan\":\"" + esc(wchan) + "\",\"cmdline\":\"" +
                             esc(argv0 + " 60 ") + "\"}}"))
      << reply;
  // A kernel thread: no command line, no VmRSS line.
  if (slurp("/proc/2/comm") == "kthreadd\n" && slurp("/proc/2/cmdline").empty()) {
    std::string k = c.ask(op_req("proc_detail", "{\"pid\":2}"));
    EXPECT_TRUE(has(k, "\"vmrss_kb\":-1,")) << k;
    EXPECT_TRUE(has(k, ",\"cmdline\":\"\"}}")) << k;
  }
  EXPECT_EQ(c.ask(op_req("proc_detail", "{\"pid\":1}")), err("EREQ", "invalid pid"));
  EXPECT_EQ(c.ask(op_req("proc_detail", "{\"pid\":-3}")), err("EREQ", "invalid pid"));
  EXPECT_EQ(c.ask(op_req("proc_detail", pid_args(ended_pid()))), err("ESRCH", "no such process"));
}

}  // namespace

namespace {

void mkdirs(const std::string &path) {
  for (size_t p = 1; (p = path.find('/', p)) != std::string::npos; p++) mkdir(path.substr(0, p).c_str(), 0755);
  mkdir(path.c_str(), 0755);
}
void put(const std::string &file, const std::string &text) {
  mkdirs(file.substr(0, file.rfind('/')));
  std::ofstream(file) << text;
}
std::string limited(pid_t pid, long long percent) {
  long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
  long long eff = percent < ncpu * 100LL ? percent : ncpu * 100LL;
  return ok("{\"limited\":true,\"pid\":" + std::to_string(pid) + ",\"percent\":" + std::to_string(eff) +
            ",\"period_us\":100000,\"quota_us\":" + std::to_string(eff * 1000) +
            ",\"ncpu\":" + std::to_string(ncpu) + "}");
}
const std::string k_released = ok("{\"limited\":false,\"percent\":0}");

// Which hierarchy the daemon chooses, against fixture trees under the test
// daemon's /sys seam: version 1 when its cpu directory exists, else a
// unified root offering "cpu", else none. The fixture's control files are
// plain files, so what the daemon wrote stays readable.
TEST(CpuLimitTest, ChoosesTheHierarchyAndWritesItsFiles) {
  daemon_proc d;
  d.prepare();
  std::string root = d.dir + "/fake", cg = root + "/sys/fs/cgroup";
  mkdirs(cg);
  scoped_env sys("VORND_TEST_SYS_ROOT", root);
  ASSERT_TRUE(d.start(VORND_TESTD_BIN));
  conn_t c(d.sock);
  sleeper s(d.dir, unique_name("vcpu"));
  ASSERT_GT(s.pid, 0);
  std::string p = "p" + std::to_string(s.pid), pid_line = std::to_string(s.pid) + "\n";

  // Neither hierarchy; a unified root without the cpu controller is none.
  put(cg + "/unified/cgroup.controllers", "cpuset io memory cpuacct\n");
  EXPECT_EQ(c.ask(op_req("cpu_limit", pid_args(s.pid, ",\"percent\":10"))),
            err("ENOSYS", "cgroup-v1 cpu controller not mounted"));

  // Unified: cpu.max holds quota and period; the controller is handed down.
  put(cg + "/unified/cgroup.controllers", "cpuset cpu io memory\n");
  EXPECT_EQ(c.ask(op_req("cpu_limit", pid_args(ended_pid(), ",\"percent\":10"))), err("ESRCH", "no such process"));
  EXPECT_EQ(c.ask(op_req("cpu_limit", pid_args(s.pid, ",\"percent\":50"))),
            err("EIO", "cfs_period_us write failed (cfs bandwidth not compiled?)"));
  std::string v2 = cg + "/unified/vorn_pulse/" + p;
  put(v2 + "/cpu.max", "");
  put(v2 + "/cgroup.procs", "");
  put(cg + "/unified/cgroup.procs", "");
  put(cg + "/unified/cgroup.subtree_control", "");
  put(cg + "/unified/vorn_pulse/cgroup.subtree_control", "");
  EXPECT_EQ(c.ask(op_req("cpu_limit", pid_args(s.pid, ",\"percent\":50"))), limited(s.pid, 50));
  EXPECT_EQ(slurp(v2 + "/cpu.max"), "50000 100000\n");
  EXPECT_EQ(slurp(v2 + "/cgroup.procs"), pid_line);
  EXPECT_EQ(slurp(cg + "/unified/cgroup.subtree_control"), "+cpu");
  EXPECT_EQ(slurp(cg + "/unified/vorn_pulse/cgroup.subtree_control"), "+cpu");
  put(v2 + "/cpu.max", "");
  EXPECT_EQ(c.ask(op_req("cpu_limit", pid_args(s.pid, ",\"percent\":250"))), limited(s.pid, 250));
  long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ(slurp(v2 + "/cpu.max"), std::to_string(ncpu < 3 ? ncpu * 100000 : 250000) + " 100000\n");
  put(v2 + "/cpu.max", "");
  EXPECT_EQ(c.ask(op_req("cpu_limit", pid_args(s.pid))), k_released);
  EXPECT_EQ(slurp(v2 + "/cpu.max"), "max 100000\n");
  EXPECT_EQ(slurp(cg + "/unified/cgroup.procs"), pid_line);

  // Version 1 wins when both exist.
  std::string v1 = cg + "/cpu/vorn_pulse/" + p;
  for (const char *f : {"cpu.cfs_period_us", "cpu.cfs_quota_us", "cgroup.procs"}) put(v1 + "/" + f, "");
  put(cg + "/cpu/cgroup.procs", "");
  EXPECT_EQ(c.ask(op_req("cpu_limit", pid_args(s.pid, ",\"percent\":30"))), limited(s.pid, 30));
  EXPECT_EQ(slurp(v1 + "/cpu.cfs_period_us"), "100000\n");
  EXPECT_EQ(slurp(v1 + "/cpu.cfs_quota_us"), "30000\n");
  EXPECT_EQ(slurp(v1 + "/cgroup.procs"), pid_line);
  EXPECT_EQ(slurp(v2 + "/cpu.max"), "max 100000\n");
  put(v1 + "/cpu.cfs_quota_us", "");
  EXPECT_EQ(c.ask(op_req("cpu_limit", pid_args(s.pid, ",\"percent\":-4"))), k_released);
  EXPECT_EQ(slurp(v1 + "/cpu.cfs_quota_us"), "-1\n");
  EXPECT_EQ(slurp(cg + "/cpu/cgroup.procs"), pid_line);
}

// The group under the real controller and what the kernel makes of it.
// Removes what it created even when a check fails.
struct real_group {
  std::string root, parent, group, pid;
  bool made_parent;
  real_group(const std::string &r, pid_t p)
      : root(r), parent(r + "/vorn_pulse"), group(parent + "/p" + std::to_string(p)), pid(std::to_string(p)),
        made_parent(access(parent.c_str(), F_OK) != 0) {}
  ~real_group() {
    if (access(group.c_str(), F_OK) == 0) std::ofstream(root + "/cgroup.procs") << pid << "\n";
    rmdir(group.c_str());
    if (made_parent) rmdir(parent.c_str());
  }
};

// The cpu controller's cgroup line of a process ("/" at the root).
std::string cpu_cgroup(pid_t pid, bool v2) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/cgroup"));
  for (std::string line; std::getline(in, line);) {
    size_t a = line.find(':'), b = line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string ctl = line.substr(a + 1, b - a - 1);
    bool is_cpu = false;
    std::istringstream cs(ctl);
    for (std::string w; std::getline(cs, w, ',');) is_cpu |= w == "cpu";
    if (v2 ? ctl.empty() : is_cpu) return line.substr(b + 1);
  }
  return "";
}

void limit_on_real_kernel(const std::string &sys_root, const std::string &cg_root, bool v2) {
  daemon_proc d;
  d.prepare();
  scoped_env sys("VORND_TEST_SYS_ROOT", sys_root);
  ASSERT_TRUE(d.start(VORND_TESTD_BIN));
  conn_t c(d.sock);
  sleeper s(d.dir, unique_name("vcpu"));
  ASSERT_GT(s.pid, 0);
  real_group g(cg_root, s.pid);
  EXPECT_EQ(c.ask(op_req("cpu_limit", pid_args(s.pid, ",\"percent\":250"))), limited(s.pid, 250));
  EXPECT_EQ(cpu_cgroup(s.pid, v2), "/vorn_pulse/p" + std::to_string(s.pid));
  long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
  std::string quota = std::to_string((ncpu < 3 ? ncpu * 100 : 250) * 1000);
  EXPECT_EQ(slurp(g.group + (v2 ? "/cpu.max" : "/cpu.cfs_quota_us")), quota + (v2 ? " 100000\n" : "\n"));
  EXPECT_EQ(c.ask(op_req("cpu_limit", pid_args(s.pid, ",\"percent\":50"))), limited(s.pid, 50));
  EXPECT_EQ(c.ask(op_req("cpu_limit", pid_args(s.pid, ",\"percent\":0"))), k_released);
  EXPECT_EQ(cpu_cgroup(s.pid, v2), "/");
  EXPECT_NE(access(g.group.c_str(), F_OK), 0);
  // Never limited: still a release.
  EXPECT_EQ(c.ask(op_req("cpu_limit", pid_args(s.pid))), k_released);
}

TEST(CpuLimitTest, VersionOneOnTheRealKernel) {
  if (access("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", W_OK) != 0) GTEST_SKIP() << "no version-1 cpu controller";
  limit_on_real_kernel("", "/sys/fs/cgroup/cpu", false);
}

// The daemon reaches the unified hierarchy only where no version-1 cpu
// directory exists, so the seam offers it a tree holding the real unified
// root and nothing else.
TEST(CpuLimitTest, UnifiedOnTheRealKernel) {
  std::string unified;
  for (const char *r : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
    std::istringstream list(slurp(std::string(r) + "/cgroup.controllers"));
    for (std::string w; list >> w;)
      if (w == "cpu" && unified.empty()) unified = r;
  }
  if (unified.empty()) GTEST_SKIP() << "no unified hierarchy offering the cpu controller";
  char tmpl[] = "/tmp/vornd-cg-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  mkdirs(root + "/sys/fs/cgroup");
  ASSERT_EQ(symlink(unified.c_str(), (root + "/sys/fs/cgroup/unified").c_str()), 0);
  limit_on_real_kernel(root, unified, true);
  unlink((root + "/sys/fs/cgroup/unified").c_str());
  for (const char *dir : {"/sys/fs/cgroup", "/sys/fs", "/sys", ""}) rmdir((root + dir).c_str());
}

}  // namespace
