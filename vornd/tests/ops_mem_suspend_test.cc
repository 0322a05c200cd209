// "mem_suspend_run" and "mem_suspend_cancel" through the daemon's socket.
// Each daemon gets a mount namespace of its own in which /tmp and /opt are
// directories of the test, so the sentinel, the orchestrator and the work
// directories lie where the daemon looks for them while the machine's own
// stay untouched. Stand-in orchestrators record their command line; the
// shipped orchestrator runs the real tester end to end, its memory capped.
// Processes the test starts to be found (or not) by a cancel keep SIGTERM
// blocked, so a signal sent to them shows as pending instead of racing
// their end.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "ops_fixture.h"
#include "util.h"

namespace {

const char SENTINEL[] = "/.vorn_memtest.lock";
const char WORK_ROOT[] = "/vorn/var/memtest/";
const int WAIT_MS = 90000;

std::string shipped_orchestrator() {
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/tests/")) + "/dist/mem-suspend.sh";
}

std::string mnt_ns_of(pid_t pid) {
  char buf[64];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  if (DIR *d = opendir("/proc")) {
    while (dirent *e = readdir(d))
      if (pid_t p = static_cast<pid_t>(atoi(e->d_name)); p > 0) pids.push_back(p);
    closedir(d);
  }
  return pids;
}

bool wait_for(const std::function<bool()> &cond, int ms = WAIT_MS) {
  for (uint64_t end = now_ms() + static_cast<uint64_t>(ms);; usleep(20000)) {
    if (cond()) return true;
    if (now_ms() > end) return false;
  }
}

std::string run(const std::vector<std::string> &argv) {
  std::string out;
  run_capture(argv, &out);
  return out;
}

// The last non-empty line of a text.
std::string last_line(const std::string &s) {
  size_t end = s.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  size_t start = s.rfind('\n', end);
  return s.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// A daemon whose /tmp and /opt are root + "/tmp" and root + "/opt".
struct ms_daemon {
  std::string root = make_root();
  std::string tmp = root + "/tmp", opt = root + "/opt";
  std::string sentinel = tmp + SENTINEL;
  std::string script = opt + "/vorn/etc/vornd/mem-suspend.sh";
  std::string arc = tmp + "/arc_max";  // "/tmp/arc_max" for the daemon
  scoped_env mem{"VORN_MEM_SUSPEND_MEM", "16M"};
  scoped_env arc_env{"VORN_ZFS_ARC_MAX", "/tmp/arc_max"};
  daemon_proc d;
  std::string ns;
  bool started = false;

  static std::string make_root() {
    char tmpl[] = "/tmp/vornd-ms-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    chmod(tmpl, 0755);
    return tmpl;
  }

  ms_daemon() {
    mkdir(tmp.c_str(), 0755);
    chmod(tmp.c_str(), 01777);
    run({"/bin/mkdir", "-p", opt + "/vorn/etc/vornd", opt + "/vorn/var", opt + "/vorn/bin", tmp + "/fake"});
    // The daemon and the tester are bound into the new /opt, where they are
    // found whatever the build directory's path (it may lie in /tmp).
    run({"/bin/touch", opt + "/vorn/bin/vornd", opt + "/vorn/bin/marrowick"});
    d.prepare();
    // The daemon's own directory stays at its path inside the new /tmp.
    std::string inner = tmp + d.dir.substr(strlen("/tmp"));
    mkdir(inner.c_str(), 0700);
    d.in_child = [this, inner] {
      if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
          mount(d.dir.c_str(), inner.c_str(), nullptr, MS_BIND, nullptr) < 0 ||
          mount(VORND_BIN, (opt + "/vorn/bin/vornd").c_str(), nullptr, MS_BIND, nullptr) < 0 ||
          mount(MARROWICK_BIN, (opt + "/vorn/bin/marrowick").c_str(), nullptr, MS_BIND, nullptr) < 0 ||
          mount(opt.c_str(), "/opt", nullptr, MS_BIND | MS_REC, nullptr) < 0 ||
          mount(tmp.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) < 0)
        _exit(126);
    };
    started = d.start("/opt/vorn/bin/vornd");
    if (started) ns = mnt_ns_of(d.pid);
  }

  ~ms_daemon() {
    d.stop(SIGTERM, 10000);
    // Whatever the daemon detached lives on in its namespace.
    wait_for([this] { return kill_namespace() == 0; }, 10000);
    run({"/bin/rm", "-rf", root});
  }

  // SIGKILL to every process still in the daemon's namespace; how many.
  int kill_namespace() {
    int n = 0;
    for (pid_t p : all_pids()) {
      if (p == getpid() || mnt_ns_of(p) != ns) continue;
      int pfd = static_cast<int>(syscall(SYS_pidfd_open, p, 0));
      if (pfd < 0) continue;
      if (mnt_ns_of(p) == ns) {
        syscall(SYS_pidfd_send_signal, pfd, SIGKILL, nullptr, 0);
        n++;
      }
      close(pfd);
    }
    return n;
  }

  // Pids in the daemon's namespace whose command name is comm.
  std::vector<pid_t> in_ns(const std::string &comm) {
    std::vector<pid_t> found;
    for (pid_t p : all_pids())
      if (p != d.pid && mnt_ns_of(p) == ns &&
          last_line(slurp("/proc/" + std::to_string(p) + "/comm")) == comm)
        found.push_back(p);
    return found;
  }

  // How many processes besides the daemon live in its namespace.
  int others() {
    int n = 0;
    for (pid_t p : all_pids()) n += p != d.pid && mnt_ns_of(p) == ns;
    return n;
  }

  std::string ask(const std::string &op, const std::string &args = "") {
    conn_t c(d.sock);
    conn_timeout(c, 60);
    return c.ask(op_req(op, args));
  }
  std::string start_run(const std::string &args = "") {
    return ask("mem_suspend_run", "{\"confirm\":true" + args + "}");
  }

  void install(const std::string &text) { write_tool(opt + "/vorn/etc/vornd", "mem-suspend.sh", text); }
  void install_shipped() { run({"/bin/cp", shipped_orchestrator(), script}); }
  // The host's path of a file in the work directory of run id.
  std::string work(const std::string &id, const std::string &name = "") {
    return opt + WORK_ROOT + id + (name.empty() ? "" : "/" + name);
  }
  // The orchestrator's log once its last line reports the tester's end
  // (what there is when that does not come in time).
  std::string orchestrator_end(const std::string &id) {
    std::string log;
    wait_for([&] {
      log = slurp(work(id, "orch.log"));
      return has(last_line(log), "tester exit status");
    });
    return log;
  }
  void clear_sentinel() { run({"/bin/rm", "-rf", sentinel}); }
  // Writes the sentinel as a root-made claim would look.
  void claim(const std::vector<std::pair<std::string, std::string>> &files) {
    mkdir(sentinel.c_str(), 0755);
    for (auto &f : files) write_tool(sentinel, f.first, f.second);
  }
};

// A run id from a reply; "" when there is none.
std::string run_id_of(const std::string &reply) {
  std::string id = json_str(reply, "run_id");
  return id == "<none>" ? "" : id;
}

std::string ok_run(const std::string &id) {
  std::string wd = "/opt/vorn/var/memtest/" + id;
  return ok("{\"run_id\":\"" + id + "\",\"workdir\":\"" + wd + "\",\"stream_file\":\"" + wd +
            "/stream.ndjson\"}");
}

// A process the test starts in a group of its own, SIGTERM blocked so that
// a SIGTERM sent to it stays pending where the test can see it.
struct held_proc {
  pid_t pid = -1;
  bool reaped = false;
  explicit held_proc(const std::string &path) {
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGTERM);
      sigprocmask(SIG_BLOCK, &s, nullptr);
      execl(path.c_str(), path.c_str(), "300", static_cast<char *>(nullptr));
      _exit(127);
    }
    setpgid(pid, pid);
  }
  // Whether a SIGTERM waits for it (sent to it or to its group).
  bool term_pending() const {
    std::string st = slurp("/proc/" + std::to_string(pid) + "/status");
    for (const char *key : {"SigPnd:", "ShdPnd:"}) {
      size_t at = st.find(key);
      if (at != std::string::npos && (strtoull(st.c_str() + at + strlen(key), nullptr, 16) & (1ull << (SIGTERM - 1))))
        return true;
    }
    return false;
  }
  ~held_proc() {
    if (pid > 0 && !reaped) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Whether a process of this machine may exempt itself from the
// out-of-memory killer.
bool oom_protect_allowed() {
  std::string out;
  return run_capture({"/bin/sh", "-c", "exec 2>/dev/null; echo -1000 > /proc/self/oom_score_adj"}, &out) == 0;
}

// A pid that has ended and been reaped.
pid_t dead_pid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, nullptr, 0);
  return p;
}

// Writes a stand-in orchestrator that records its arguments in the work
// directory ("args", one per line) and exits.
const char *const recording_orchestrator =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$0\" \"$@\" > \"$4/args.tmp\" && mv \"$4/args.tmp\" \"$4/args\"\n";

TEST(MemSuspendRunTest, RefusalsInTheirOrder) {
  ms_daemon m;
  ASSERT_TRUE(m.started) << m.d.log();
  run({"/bin/cp", "/bin/sleep", m.tmp + "/fake/mem-suspend.sh"});
  run({"/bin/cp", "/bin/sleep", m.tmp + "/fake/other"});
  held_proc orch(m.tmp + "/fake/mem-suspend.sh"), other(m.tmp + "/fake/other");
  std::string now = std::to_string(time(nullptr)), dead = std::to_string(dead_pid());
  std::string ago10 = std::to_string(time(nullptr) - 10), ago40 = std::to_string(time(nullptr) - 40);
  const std::string running = err("EBUSY", "a memory-test suspend is already running");
  struct {
    const char *name;
    std::string args;
    std::function<void()> setup;
    std::string reply;
    bool sentinel_after;
    std::string files_after = "as before";
  } cases[] = {
      {"no confirm, no orchestrator", "{}", [] {}, err("EREQ", "confirm=true required"), false},
      {"confirm false", "{\"confirm\":false}", [] {}, err("EREQ", "confirm=true required"), false},
      {"no orchestrator", "{\"confirm\":true}", [] {},
       err("ENOENT", "orchestrator mem-suspend.sh not found"), false},
      {"fresh claim", "{\"confirm\":true}",
       [&] {
         m.install(recording_orchestrator);
         m.claim({{"claiming", "1\n"}, {"started", now + "\n"}});
       },
       running, true},
      {"live orchestrator", "{\"confirm\":true}",
       [&] { m.claim({{"pid", std::to_string(orch.pid) + "\n"}, {"started", ago40}}); }, running,
       true},
      {"live other program, claim 10 s old", "{\"confirm\":true}",
       [&] {
         m.claim({{"pid", std::to_string(other.pid)}, {"claiming", "1"}, {"started", ago10}});
       },
       running, true},
      {"stale, but holding a foreign file", "{\"confirm\":true}",
       [&] { m.claim({{"pid", dead}, {"claiming", "1"}, {"started", ago40}, {"keep", ""}}); },
       err("EBUSY", "memtest sentinel busy"), true, "==> keep <==\n"},
      {"no place for work directories", "{\"confirm\":true}",
       [&] { run({"/bin/rm", "-rf", m.opt + "/vorn/var"}); }, err("EMKDIR", "cannot create workdir"),
       false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    m.clear_sentinel();
    c.setup();
    std::string before = run({"/bin/sh", "-c", "cd " + m.sentinel + " 2>/dev/null && head -v *"});
    EXPECT_EQ(m.ask("mem_suspend_run", c.args), c.reply);
    struct stat st;
    EXPECT_EQ(lstat(m.sentinel.c_str(), &st) == 0, c.sentinel_after);
    EXPECT_EQ(run({"/bin/sh", "-c", "cd " + m.sentinel + " 2>/dev/null && head -v *"}),
              c.files_after == "as before" ? before : c.files_after);
  }
  EXPECT_FALSE(orch.term_pending());
  EXPECT_FALSE(other.term_pending());
}

TEST(MemSuspendRunTest, PassesTheCommandLineAndReclaimsACrashedRunsSentinel) {
  ms_daemon m;
  ASSERT_TRUE(m.started) << m.d.log();
  m.install(recording_orchestrator);
  std::string ago40 = std::to_string(time(nullptr) - 40);
  // The first run finds a crashed run's sentinel; each later one finds the
  // claim of the one before, given up here as its orchestrator would.
  m.claim({{"pid", std::to_string(dead_pid())}, {"claiming", "1"}, {"started", ago40}, {"deadline", "1"}});
  struct {
    std::string args, cmdline;
  } cases[] = {
      {"", "--passes 1 --arc-floor-mb 0 --mode deep --extended 0"},
      {",\"passes\":0,\"mode\":\"Hammer\"", "--passes 1 --arc-floor-mb 0 --mode deep --extended 0"},
      {",\"passes\":40,\"mode\":\"hammer\",\"extended\":true,\"arc_floor_mb\":-5",
       "--passes 16 --arc-floor-mb -5 --mode hammer --extended 1"},
      {",\"passes\":7,\"mode\":\"hammerhammerhammer\",\"arc_floor_mb\":2048",
       "--passes 7 --arc-floor-mb 2048 --mode deep --extended 0"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    time_t t0 = time(nullptr);
    std::string r = m.start_run(c.args);
    std::string id = run_id_of(r);
    ASSERT_EQ(id.size(), 16u) << r;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(r, ok_run(id));
    ASSERT_TRUE(wait_for([&] { return !slurp(m.work(id, "args")).empty(); })) << slurp(m.work(id, "orch.log"));
    std::string wd = "/opt/vorn/var/memtest/" + id;
    std::string want = "/opt/vorn/etc/vornd/mem-suspend.sh --run-id " + id + " --workdir " + wd + " " + c.cmdline + " ";
    std::string got = slurp(m.work(id, "args"));
    std::replace(got.begin(), got.end(), '\n', ' ');
    EXPECT_EQ(got, want);
    // The claim stays after the reply, as the daemon wrote it.
    EXPECT_EQ(slurp(m.sentinel + "/claiming"), "1\n");
    long started = atol(slurp(m.sentinel + "/started").c_str());
    EXPECT_GE(started, t0);
    EXPECT_LE(started, time(nullptr));
    EXPECT_EQ(access((m.sentinel + "/pid").c_str(), F_OK), -1);
    EXPECT_EQ(m.start_run(), err("EBUSY", "a memory-test suspend is already running"));
    EXPECT_TRUE(m.d.wait_log("mem_suspend_run launched run_id=" + id + " wd=" + wd, 0, 5000));
    m.clear_sentinel();
  }
}

TEST(MemSuspendRunTest, OrchestratorIsDetached) {
  ms_daemon m;
  ASSERT_TRUE(m.started) << m.d.log();
  run({"/bin/cp", "/bin/sleep", m.tmp + "/fake/holder"});
  m.install("#!/bin/sh\necho up\nexec /tmp/fake/holder 300\n");
  std::string id = run_id_of(m.start_run());
  ASSERT_FALSE(id.empty());
  std::vector<pid_t> held;
  ASSERT_TRUE(wait_for([&] { return (held = m.in_ns("holder")).size() == 1; }));
  std::string proc = "/proc/" + std::to_string(held[0]);
  // Where even root may not lower the score (a container), it stays.
  if (oom_protect_allowed()) {
    EXPECT_EQ(slurp(proc + "/oom_score_adj"), "-1000\n");
  }
  // pid (comm) state ppid pgrp session
  std::string st = slurp(proc + "/stat"), dst = slurp("/proc/" + std::to_string(m.d.pid) + "/stat");
  long ppid, pgrp, sid, dsid;
  ASSERT_EQ(sscanf(strrchr(st.c_str(), ')') + 1, " %*c %ld %ld %ld", &ppid, &pgrp, &sid), 3);
  ASSERT_EQ(sscanf(strrchr(dst.c_str(), ')') + 1, " %*c %*d %*d %ld", &dsid), 1);
  EXPECT_NE(ppid, m.d.pid);
  EXPECT_NE(sid, dsid);
  EXPECT_EQ(pgrp, sid);
  EXPECT_NE(sid, held[0]);  // the session's leader was the intermediate process
  std::string status = slurp(proc + "/status");
  size_t ign = status.find("SigIgn:");
  ASSERT_NE(ign, std::string::npos);
  EXPECT_TRUE(strtoull(status.c_str() + ign + 7, nullptr, 16) & (1ull << (SIGHUP - 1)));
  std::string fds = run({"/bin/ls", proc + "/fd"});
  EXPECT_EQ(fds, "0\n1\n2\n");
  char link[512];
  ssize_t n = readlink((proc + "/fd/0").c_str(), link, sizeof link - 1);
  EXPECT_EQ(std::string(link, static_cast<size_t>(std::max<ssize_t>(n, 0))), "/dev/null");
  for (const char *fd : {"/fd/1", "/fd/2"}) {
    n = readlink((proc + fd).c_str(), link, sizeof link - 1);
    std::string target(link, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    EXPECT_TRUE(target.size() > 9 && target.substr(target.size() - 9) == "/orch.log") << target;
  }
  EXPECT_EQ(slurp(m.work(id, "orch.log")), "up\n");
}

// Things any local user can leave where the sentinel goes. None of them may
// make the daemon touch a file elsewhere, fake a running test or keep the
// name: each is moved out of the way and the run goes ahead.
TEST(MemSuspendRunTest, SentinelPlantedByAnotherUserIsReplaced) {
  ms_daemon m;
  ASSERT_TRUE(m.started) << m.d.log();
  m.install("#!/bin/sh\nexit 0\n");
  std::string victim = m.tmp + "/victim";
  const char *const names[] = {"pid", "deadline", "started", "claiming"};
  std::string future = std::to_string(time(nullptr) + 1000000);
  struct {
    const char *name;
    std::string plant;  // run by nobody in the daemon's /tmp
  } cases[] = {
      {"directory of links", "mkdir .vorn_memtest.lock && for f in started claiming pid; do "
                             "ln -s /tmp/victim/$f .vorn_memtest.lock/$f; done"},
      {"link to a directory", "ln -s /tmp/victim .vorn_memtest.lock"},
      {"forged fresh claim", "mkdir .vorn_memtest.lock && echo 1 > .vorn_memtest.lock/claiming && "
                             "echo " + future + " > .vorn_memtest.lock/started"},
      {"directory with other files", "mkdir .vorn_memtest.lock && mkdir .vorn_memtest.lock/sub && "
                                     "touch .vorn_memtest.lock/keep .vorn_memtest.lock/sub/x"},
      {"plain file", "echo 1 > .vorn_memtest.lock"},
      {"dangling link", "ln -s /tmp/victim/none .vorn_memtest.lock"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    m.clear_sentinel();
    run({"/bin/rm", "-rf", victim});
    mkdir(victim.c_str(), 0755);
    for (const char *f : names) write_tool(victim, f, std::string("root's ") + f + "\n");
    std::string out;
    ASSERT_EQ(run_capture({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           "/bin/sh", "-c", "cd " + m.tmp + " && " + c.plant},
                          &out),
              0)
        << out;
    std::string r = m.start_run();
    EXPECT_EQ(r, ok_run(run_id_of(r)));
    struct stat st;
    ASSERT_EQ(lstat(m.sentinel.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(slurp(m.sentinel + "/claiming"), "1\n");
    for (const char *f : names) EXPECT_EQ(slurp(victim + "/" + f), std::string("root's ") + f + "\n") << f;
    EXPECT_EQ(run({"/bin/ls", "-A", victim}), "claiming\ndeadline\npid\nstarted\n");
    // Nothing is left beside the new sentinel.
    std::string rest = run({"/bin/ls", "-A", m.tmp});
    EXPECT_EQ(occurrences(rest, ".vorn_memtest.lock"), 1u) << rest;
  }
}

TEST(MemSuspendCancelTest, SignalsOnlyARecordedOrchestrator) {
  ms_daemon m;
  ASSERT_TRUE(m.started) << m.d.log();
  run({"/bin/cp", "/bin/sleep", m.tmp + "/fake/mem-suspend.sh"});
  run({"/bin/cp", "/bin/sleep", m.tmp + "/fake/other"});
  const std::string cancelled = ok("{\"cancelled\":true}");
  const std::string stale = err("ESTALE", "orchestrator not alive");
  enum { NONE, DEAD, ORCH, OTHER };
  struct {
    const char *name;
    int pid, pgid;
    std::string reply;
    bool orch_term, other_term;
  } cases[] = {
      {"nothing recorded", NONE, NONE, err("ENOENT", "no live orchestrator for run_id"), false, false},
      {"group gone", NONE, DEAD, cancelled, false, false},
      {"pid gone", DEAD, NONE, stale, false, false},
      {"pid of another program", OTHER, NONE, stale, false, false},
      {"orchestrator by pid", ORCH, NONE, cancelled, true, false},
      {"orchestrator's group", NONE, ORCH, cancelled, true, false},
      {"pid gone, orchestrator's group", DEAD, ORCH, cancelled, true, false},
      {"orchestrator, its group", ORCH, ORCH, cancelled, true, false},
      // A recorded group that now belongs to someone else is left alone.
      {"group of another program", NONE, OTHER, cancelled, false, false},
      {"another program, its group", OTHER, OTHER, cancelled, false, false},
      {"pid gone, group of another program", DEAD, OTHER, cancelled, false, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    held_proc orch(m.tmp + "/fake/mem-suspend.sh"), other(m.tmp + "/fake/other");
    std::string dead = std::to_string(dead_pid());
    auto value = [&](int which) {
      return which == DEAD ? dead : which == ORCH ? std::to_string(orch.pid) : std::to_string(other.pid);
    };
    char id[17];
    gen_id(id);
    run({"/bin/mkdir", "-p", m.work(id)});
    if (c.pid != NONE) write_tool(m.work(id), "orch.pid", value(c.pid) + "\n");
    if (c.pgid != NONE) write_tool(m.work(id), "orch.pgid", value(c.pgid) + "\n");
    EXPECT_EQ(m.ask("mem_suspend_cancel", std::string("{\"run_id\":\"") + id + "\"}"), c.reply);
    EXPECT_EQ(orch.term_pending(), c.orch_term);
    EXPECT_EQ(other.term_pending(), c.other_term);
  }
  const std::string bad = err("EREQ", "valid run_id required");
  for (const char *args : {"{}", "{\"run_id\":\"\"}", "{\"run_id\":\"ab-cd\"}",
                           "{\"run_id\":\"0123456789abcdef0123456789ABCDEF0\"}", "{\"run_id\":\"../x\"}"})
    EXPECT_EQ(m.ask("mem_suspend_cancel", args), bad) << args;
  // 32 digits of either case are a valid id (no such run here).
  EXPECT_EQ(m.ask("mem_suspend_cancel", "{\"run_id\":\"0123456789abcdef0123456789ABCDEF\"}"),
            err("ENOENT", "no live orchestrator for run_id"));
}

// The shipped orchestrator with the real tester.
TEST(MemSuspendOrchestratorTest, RunsTheTesterToItsEndAndCleansUp) {
  ms_daemon m;
  ASSERT_TRUE(m.started) << m.d.log();
  m.install_shipped();
  std::string id = run_id_of(m.start_run(",\"arc_floor_mb\":64"));
  ASSERT_FALSE(id.empty());
  std::string log = m.orchestrator_end(id);
  EXPECT_TRUE(has(last_line(log), "tester exit status 0")) << log;
  EXPECT_TRUE(has(log, "ZFS not present")) << log;
  struct stat st;
  EXPECT_NE(lstat(m.sentinel.c_str(), &st), 0);
  std::string stream = slurp(m.work(id, "stream.ndjson"));
  EXPECT_TRUE(has(stream, "{\"event\":\"start\"")) << stream.substr(0, 300);
  EXPECT_TRUE(has(stream, "\"mode\":\"OFFLINE\",\"profile\":\"standard\""));
  EXPECT_TRUE(has(last_line(stream), "{\"event\":\"summary\",\"verdict\":\"PASS\""));
  for (size_t at = 0, nl; (nl = stream.find('\n', at)) != std::string::npos; at = nl + 1)
    ASSERT_TRUE(valid_json(stream.substr(at, nl - at))) << stream.substr(at, 200);
  EXPECT_GT(atol(slurp(m.work(id, "orch.pid")).c_str()), 1);
  EXPECT_GT(atol(slurp(m.work(id, "orch.pgid")).c_str()), 1);
  EXPECT_TRUE(wait_for([&] { return m.others() == 0; }, 10000));
  // The sentinel is free again.
  std::string next = m.start_run();
  EXPECT_EQ(next, ok_run(run_id_of(next)));
}

TEST(MemSuspendOrchestratorTest, CancelStopsTheTesterAndRestoresTheArcCeiling) {
  ms_daemon m;
  ASSERT_TRUE(m.started) << m.d.log();
  m.install_shipped();
  write_tool(m.tmp, "arc_max", "1234\n");
  std::string id = run_id_of(m.start_run(",\"passes\":16,\"mode\":\"hammer\",\"arc_floor_mb\":64"));
  ASSERT_FALSE(id.empty());
  std::string stream = m.work(id, "stream.ndjson");
  size_t first = 0;
  ASSERT_TRUE(wait_for([&] { return (first = occurrences(slurp(stream), "{\"event\":")) >= 2; }))
      << slurp(m.work(id, "orch.log"));
  ASSERT_TRUE(wait_for([&] { return occurrences(slurp(stream), "{\"event\":") > first; }));
  EXPECT_TRUE(has(slurp(stream), "\"profile\":\"thorough\""));
  EXPECT_EQ(slurp(m.arc), "67108864\n");
  std::string sent_pid = slurp(m.sentinel + "/pid");
  EXPECT_EQ(sent_pid, slurp(m.work(id, "orch.pid")));
  EXPECT_FALSE(slurp(m.sentinel + "/deadline").empty());
  EXPECT_EQ(m.start_run(), err("EBUSY", "a memory-test suspend is already running"));
  EXPECT_EQ(m.ask("mem_suspend_cancel", "{\"run_id\":\"" + id + "\"}"), ok("{\"cancelled\":true}"));
  std::string log = m.orchestrator_end(id);
  EXPECT_TRUE(has(last_line(log), "cancelled; tester exit status")) << log;
  EXPECT_TRUE(has(last_line(slurp(stream)), "{\"event\":\"summary\""));
  EXPECT_EQ(slurp(m.arc), "1234\n");
  struct stat st;
  EXPECT_NE(lstat(m.sentinel.c_str(), &st), 0);
  EXPECT_TRUE(wait_for([&] { return m.others() == 0; }, 10000));
}

}  // namespace
