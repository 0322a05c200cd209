// Black-box tests of the daemon: each starts vornd (or vornd-testd, the test
// build with the "test_exec" operation) on a private socket.
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_fixture.h"

namespace {

std::string err(const std::string &id, const char *code, const char *msg) {
  return "{\"id\":\"" + id + "\",\"ok\":false,\"code\":\"" + code + "\",\"error\":\"" + msg + "\"}";
}
std::string pong(const std::string &id) {
  return "{\"id\":\"" + id + "\",\"ok\":true,\"result\":{\"pong\":true}}";
}

bool contains(const std::string &s, const std::string &part) {
  return s.find(part) != std::string::npos;
}

std::string job_id_of(const std::string &frame);

TEST(DaemonCommandLineTest, VersionAndHelpActWhenMet) {
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--version"}, "vornd 0.1.0\n"},
      {{"-x", "--help"}, "usage: vornd [-c config] [-v] [-f]\n"},
      {{"-v", "--version"}, "vornd 0.1.0\n"},
      {{"-h", "--version"}, "usage: vornd [-c config] [-v] [-f]\n"},
  };
  for (auto &c : cases) {
    std::vector<std::string> argv = {VORND_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(run_capture(argv, &out), 0);
    EXPECT_EQ(out, c.out);
  }
}

TEST(DaemonStartTest, UnbindableSocketExitsWithStatusOne) {
  daemon_proc d;
  d.prepare();
  d.write_file("vornd.conf", "[socket]\npath = " + d.dir + "/missing/dir/s.sock\n");
  EXPECT_FALSE(d.start(VORND_BIN));
  int status = 0;
  if (d.pid > 0) waitpid(d.pid, &status, 0);
  d.pid = -1;
  EXPECT_TRUE(contains(d.log(), "ERR vornd bind " + d.dir + "/missing/dir/s.sock: "));
}

TEST(DaemonStartTest, StartUpLogAndSocketMode) {
  daemon_proc d;
  d.prepare("[socket]\ngroup = no-such-group-vornd\n");
  ASSERT_TRUE(d.start(VORND_BIN));
  // The socket accepts before its mode is set and the line is logged.
  for (int i = 0; i < 200 && !contains(d.log(), "listening on"); i++) usleep(10000);
  struct stat st;
  ASSERT_EQ(stat(d.sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string log = d.log();
  SCOPED_TRACE(log);
  EXPECT_TRUE(contains(log, "INF vornd loaded config: " + d.conf));
  EXPECT_TRUE(contains(log, "WRN vornd group no-such-group-vornd not found"));
  EXPECT_TRUE(contains(log, "INF vornd listening on " + d.sock + " (mode 0600 group no-such-group-vornd)"));
}

TEST(DaemonStartTest, SigtermEndsPromptlyAndRemovesSocket) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  int status = d.stop(SIGTERM, 3000);
  ASSERT_NE(status, -1) << "no exit within 3 s";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(access(d.sock.c_str(), F_OK), 0);
  EXPECT_TRUE(contains(d.log(), "INF vornd shutdown"));
}

// The socket file is created owner-only and opened up to the configured
// mode afterwards, so even under umask 000 no one else can connect first:
// the mode at first sight is already the configured one.
TEST(DaemonStartTest, SocketNeverLooserThanConfiguredUnderUmask000) {
  for (int round = 0; round < 8; round++) {
    daemon_proc d;
    d.prepare();
    d.in_child = [] { umask(0); };
    std::atomic<bool> done{false};
    unsigned first_mode = 0;
    std::thread watch([&] {
      for (bool last = false; !last;) {
        last = done;
        struct stat st;
        if (lstat(d.sock.c_str(), &st) == 0) {
          first_mode = st.st_mode & 07777;
          break;
        }
      }
    });
    bool started = d.start(VORND_BIN);
    done = true;
    watch.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(first_mode, 0600u) << "round " << round;
  }
}

// Waits until at least min bytes have piled up unread on the client socket
// fd and stopped growing: the daemon's write to it is then blocked.
bool wait_stalled(int fd, int min) {
  int before = -1, now = 0;
  for (int i = 0; i < 500; i++) {
    usleep(20000);
    if (ioctl(fd, FIONREAD, &now) < 0) return false;
    if (now >= min && now == before) return true;
    before = now;
  }
  return false;
}

// Reads fd until end of file: true when it comes within ms.
bool reaches_eof(int fd, int ms) {
  char buf[65536];
  for (uint64_t end = now_ms() + static_cast<uint64_t>(ms); now_ms() < end;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t r = read(fd, buf, sizeof buf);
    if (r == 0) return true;
    if (r < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
  return false;
}

// Reads the first frame and then nothing more: the daemon's writes to this
// connection soon block.
std::unique_ptr<conn_t> stalled_stream(const std::string &sock, const std::string &req, std::string *first) {
  auto c = std::make_unique<conn_t>(sock);
  if (vc_send(c->fd, req) == 0) *first = c->next();
  return c;
}

// A write to a client that stops reading fails after the deadline: the
// handler returns (its child is stopped and reaped, its job freed) and the
// daemon serves others throughout.
TEST(DaemonConnTest, WriteToAStalledClientEndsAtTheDeadline) {
  daemon_proc d;
  d.prepare();
  d.in_child = [] { setenv("VORND_TEST_SEND_TIMEOUT_MS", "300", 1); };
  ASSERT_TRUE(d.start(VORND_TESTD_BIN));
  std::string first;
  auto stalled = stalled_stream(d.sock, "{\"op\":\"test_exec\",\"args\":{\"argv\":[\"/usr/bin/yes\"]}}", &first);
  std::string jid = job_id_of(first);
  ASSERT_EQ(jid.size(), 16u) << first;
  ASSERT_TRUE(wait_stalled(stalled->fd, 4096));
  int children = 1;
  for (int i = 0; i < 1000 && (children = count_children(d.pid)) > 0; i++) usleep(10000);
  EXPECT_EQ(children, 0);
  conn_t c(d.sock);
  std::string cancel = "{\"op\":\"_cancel\",\"args\":{\"job_id\":\"" + jid + "\"}}", r;
  for (int i = 0; i < 1000 && (r = c.ask(cancel)) != err("", "ENOENT", "no such job"); i++) usleep(10000);
  EXPECT_EQ(r, err("", "ENOENT", "no such job"));
  EXPECT_EQ(c.ask("{\"op\":\"ping\"}"), pong(""));
  // The failed write may have left part of a frame behind: the daemon ends
  // the connection, so the client reads what was sent and then its end.
  EXPECT_TRUE(reaches_eof(stalled->fd, 60000));
}

// SIGTERM ends the daemon within seconds with status 0 while clients have
// stopped reading a shell's output and a close of that shell waits for them.
TEST(DaemonStartTest, SigtermEndsPromptlyWithStalledClients) {
  daemon_proc d;
  d.prepare();
  // The daemon ends without joining the shell's reader thread (the close
  // that would join it is still waiting): not a leak ThreadSanitizer needs
  // to report.
  d.in_child = [] {
    const char *tsan = getenv("TSAN_OPTIONS");
    setenv("TSAN_OPTIONS", (std::string(tsan ? tsan : "") + ":report_thread_leaks=0").c_str(), 1);
  };
  ASSERT_TRUE(d.start(VORND_BIN));
  std::string first, pty_first;
  auto pty = stalled_stream(d.sock, "{\"op\":\"pty\",\"args\":{\"argv\":[\"-c\",\"yes\"]}}", &pty_first);
  std::string jid = job_id_of(pty_first);
  ASSERT_EQ(jid.size(), 16u) << pty_first;
  auto tailer = stalled_stream(d.sock, "{\"op\":\"pty_attach\",\"args\":{\"job_id\":\"" + jid + "\"}}", &first);
  ASSERT_TRUE(contains(first, "\"event\"")) << first;
  ASSERT_TRUE(wait_stalled(pty->fd, 65536));
  ASSERT_TRUE(wait_stalled(tailer->fd, 65536));
  conn_t closer(d.sock);
  ASSERT_EQ(vc_send(closer.fd, "{\"op\":\"pty_close\",\"args\":{\"job_id\":\"" + jid + "\"}}"), 0);
  // The shell leaves the list once its close has begun.
  conn_t lister(d.sock);
  std::string list;
  for (int i = 0; i < 1000 && contains(list = lister.ask("{\"op\":\"pty_list\"}"), jid); i++) usleep(10000);
  ASSERT_FALSE(contains(list, jid)) << list;
  // Without a bound on the stalled writes and the close, it never ends; the
  // limit leaves room for slow sanitizer builds.
  int status = d.stop(SIGTERM, 15000);
  ASSERT_NE(status, -1) << "no exit within 15 s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << d.log();
  EXPECT_TRUE(contains(d.log(), "INF vornd shutdown"));
}

// Started with a low descriptor limit it cannot raise, the daemon runs out
// of descriptors: it pauses instead of spinning, logs at most a line a
// second, and serves again once connections close.
TEST(DaemonConnTest, DescriptorExhaustionBacksOffAndRecovers) {
  daemon_proc d;
  d.prepare();
  d.in_child = [] {
    struct rlimit rl = {32, 32};
    setrlimit(RLIMIT_NOFILE, &rl);
  };
  ASSERT_TRUE(d.start(VORND_BIN));
  std::vector<std::unique_ptr<conn_t>> conns;
  for (int i = 0; i < 40; i++) conns.push_back(std::make_unique<conn_t>(d.sock));
  ASSERT_TRUE(d.wait_log("WRN vornd accept: Too many open files", 0, 10000)) << d.log();
  // An observation window: a spinning loop logs thousands of lines in it.
  usleep(2500000);
  size_t lines = occurrences(d.log(), "vornd accept: ");
  EXPECT_LE(lines, 4u);
  EXPECT_TRUE(contains(d.log(), "more since the last report)")) << d.log();
  conns.clear();
  std::string r;
  for (int i = 0; i < 1000 && r != pong(""); i++) {
    conn_t c(d.sock);
    r = c.ask("{\"op\":\"ping\"}");
    if (r != pong("")) usleep(10000);
  }
  EXPECT_EQ(r, pong(""));
}

// The soft descriptor limit is raised to the hard one at start.
TEST(DaemonStartTest, RaisesItsDescriptorLimitToTheHardLimit) {
  daemon_proc d;
  d.prepare();
  d.in_child = [] {
    struct rlimit rl = {64, 4096};
    setrlimit(RLIMIT_NOFILE, &rl);
  };
  ASSERT_TRUE(d.start(VORND_BIN));
  struct rlimit rl;
  ASSERT_EQ(prlimit(d.pid, RLIMIT_NOFILE, nullptr, &rl), 0);
  EXPECT_EQ(rl.rlim_cur, 4096u);
  EXPECT_EQ(rl.rlim_max, 4096u);
  // Its children get the limit it was started with.
  conn_t c(d.sock);
  ASSERT_EQ(vc_send(c.fd, "{\"op\":\"exec\",\"args\":{\"cmd\":\"sh\",\"argv\":[\"-c\",\"ulimit -n\"]}}"), 0);
  std::string frames, f;
  do {
    f = c.next();
    frames += f + "\n";
  } while (f != "<closed>" && !contains(f, "\"event\":\"done\"") && !contains(f, "\"ok\":false"));
  EXPECT_TRUE(contains(frames, "\"text\":\"64\"}")) << frames;
}

// Beyond the cap a new connection waits (in the listen backlog) until one
// of those being served ends.
TEST(DaemonConnTest, ConnectionsBeyondTheCapWait) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  std::vector<std::unique_ptr<conn_t>> conns;
  for (int i = 0; i < 512; i++) {
    conns.push_back(std::make_unique<conn_t>(d.sock));
    ASSERT_GE(conns.back()->fd, 0) << i;
  }
  ASSERT_TRUE(d.wait_log("WRN vornd 512 connections open — new ones wait", 0, 30000)) << d.log();
  conn_t extra(d.sock);
  ASSERT_EQ(vc_send(extra.fd, "{\"op\":\"ping\"}"), 0);
  struct pollfd pfd = {extra.fd, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 300), 0) << "served beyond the cap";
  EXPECT_EQ(conns[0]->ask("{\"op\":\"ping\"}"), pong(""));
  conns[0].reset();
  EXPECT_EQ(extra.next(), pong(""));
}

// Each request is answered by the first check it fails, in the order of the
// connection loop; the connection stays open throughout.
TEST(DaemonDispatchTest, OrderOfChecks) {
  daemon_proc d;
  d.prepare();
  d.write_file("token", "T0k3n\n");
  d.write_file("vornd.conf", "[socket]\npath = " + d.sock + "\nmode = 0600\n[security]\nauth_token_file = " +
                                 d.dir + "/token\n[ops]\nenabled = config_get, config_apply\n");
  ASSERT_TRUE(d.start(VORND_BIN));
  struct {
    std::string req, reply;
  } cases[] = {
      {"[{\"id\":\"x\",\"op\":\"ping\"}]", err("", "EPROTO", "invalid JSON")},
      {"not json", err("", "EPROTO", "invalid JSON")},
      {"{\"id\":\"a\"}", err("a", "EBADREQ", "op required")},
      {"{\"id\":\"a\",\"op\":5}", err("a", "EBADREQ", "op required")},
      {"{\"id\":\"a\",\"op\":\"ping\"}", err("a", "EAUTH", "bad or missing token")},
      {"{\"id\":\"a\",\"op\":\"ping\",\"token\":\"wrong\"}", err("a", "EAUTH", "bad or missing token")},
      {"{\"id\":\"a\",\"op\":\"ping\",\"token\":\"T0k3\"}", err("a", "EAUTH", "bad or missing token")},
      {"{\"id\":\"a\",\"op\":\"_cancel\",\"args\":{}}", err("a", "EAUTH", "bad or missing token")},
      {"{\"id\":\"c\",\"op\":\"_cancel\",\"token\":\"T0k3n\",\"args\":[]}", err("c", "EBADREQ", "args required")},
      {"{\"id\":\"c\",\"op\":\"_cancel\",\"token\":\"T0k3n\"}", err("c", "EBADREQ", "args required")},
      {"{\"id\":\"c\",\"op\":\"_cancel\",\"token\":\"T0k3n\",\"args\":{}}", err("c", "EBADREQ", "job_id required")},
      {"{\"id\":\"c\",\"op\":\"_cancel\",\"token\":\"T0k3n\",\"args\":{\"job_id\":\"0123456789abcdef\"}}",
       err("c", "ENOENT", "no such job")},
      {"{\"id\":\"n\",\"op\":\"PING\",\"token\":\"T0k3n\"}", err("n", "ENOOP", "unknown op")},
      {"{\"id\":\"n\",\"op\":\"info\",\"token\":\"T0k3n\"}", err("n", "EDISABLED", "op disabled by config")},
      {"{\"id\":\"n\",\"op\":\"test_exec\",\"token\":\"T0k3n\"}", err("n", "ENOOP", "unknown op")},
      {"{\"id\":\"e\",\"op\":\"ping\",\"token\":\"T0k3n\"}", err("e", "EDISABLED", "op disabled by config")},
      {"{\"op\":\"config_get\",\"token\":\"T0k3n\",\"stream\":false}", ""},
  };
  conn_t c(d.sock);
  for (auto &k : cases) {
    std::string got = c.ask(k.req);
    if (k.reply.empty()) {
      EXPECT_TRUE(contains(got, "{\"id\":\"\",\"ok\":true,\"result\":{\"level\":\"custom\"")) << got;
    } else {
      EXPECT_EQ(got, k.reply) << k.req;
    }
  }
  // The token in number form is not a string, even with the right digits.
  d.write_file("token", "12345\n");
  ASSERT_EQ(kill(d.pid, SIGHUP), 0);
  for (int i = 0; i < 300 && !contains(c.ask("{\"op\":\"config_get\",\"token\":\"12345\"}"), "\"ok\":true"); i++)
    usleep(10000);
  EXPECT_EQ(c.ask("{\"id\":\"t\",\"op\":\"config_get\",\"token\":12345}"), err("t", "EAUTH", "bad or missing token"));
  EXPECT_FALSE(contains(d.log(), "12345"));  // the token is never logged
}

TEST(DaemonDispatchTest, RequestIdRules) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  EXPECT_EQ(c.ask("{\"op\":\"ping\"}"), pong(""));
  EXPECT_EQ(c.ask("{\"id\":7,\"op\":\"ping\"}"), pong("7"));
  EXPECT_EQ(c.ask("{\"op\":\"ping\",\"id\":\"" + std::string(70, 'x') + "\"}"), pong(std::string(63, 'x')));
  // An escape in the id comes back as sent, so the client decodes what it sent.
  EXPECT_EQ(c.ask("{\"id\":\"a\\\"b\",\"op\":\"ping\"}"), pong("a\\\"b"));
  EXPECT_EQ(c.ask("{\"id\":{\"k\":1},\"op\":\"ping\"}"), pong("{\\\"k\\\":1}"));
}

TEST(DaemonFrameTest, LengthLimits) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  for (uint32_t len : {0u, 1048577u}) {
    conn_t c(d.sock);
    unsigned char h[4] = {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                          static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
    ASSERT_EQ(c.send_raw(h, 4), 0);
    EXPECT_EQ(c.next(), "<closed>") << len;
  }
  conn_t c(d.sock);
  std::string head = "{\"id\":\"big\",\"op\":\"ping\",\"pad\":\"";
  std::string req = head + std::string(1048576 - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(req.size(), 1048576u);
  EXPECT_EQ(c.ask(req), pong("big"));
  // A header that arrives in two pieces.
  std::string small = "{\"op\":\"ping\",\"id\":\"s\"}";
  unsigned char h[4] = {0, 0, 0, static_cast<unsigned char>(small.size())};
  c.send_raw(h, 2);
  usleep(20000);
  c.send_raw(h + 2, 2);
  c.send_raw(small.data(), small.size());
  EXPECT_EQ(c.next(), pong("s"));
}

TEST(DaemonConfigTest, ApplyAndGetRoundTripEachLevel) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  for (const char *level : {"locked", "safe", "dev"}) {
    std::string r = c.ask(std::string("{\"id\":\"1\",\"op\":\"config_apply\",\"args\":{\"level\":\"") + level + "\"}}");
    EXPECT_TRUE(contains(r, "\"persisted\":true,\"persisted_path\":\"" + d.conf + "\"")) << r;
    std::string g = c.ask("{\"id\":\"2\",\"op\":\"config_get\"}");
    EXPECT_TRUE(contains(g, std::string("\"result\":{\"level\":\"") + level + "\",\"config_path\":\"" + d.conf +
                                "\",\"socket\":{\"path\":\"" + d.sock + "\",\"mode\":\"0600\",\"group\":\"\"}"))
        << g;
    // "_cancel" and the reversible operations answer at every level.
    EXPECT_EQ(c.ask("{\"op\":\"_cancel\",\"args\":{\"job_id\":\"x\"}}"), err("", "ENOENT", "no such job"));
    EXPECT_EQ(c.ask("{\"op\":\"ping\"}"), pong(""));
  }
  std::string r = c.ask("{\"op\":\"config_apply\",\"args\":{\"ops\":\"sysinfo\"}}");
  EXPECT_TRUE(contains(r, "\"ops\":{\"mode\":\"LIST\",\"list\":[\"sysinfo\",\"ping\",\"info\",\"config_get\","
                          "\"config_apply\"]}")) << r;
  EXPECT_TRUE(contains(d.read_file("vornd.conf"), "[ops]\nenabled = sysinfo,ping,info,config_get,config_apply\n"));
}

TEST(DaemonConfigTest, ConcurrentAppliesLeaveAWholeFile) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      conn_t c(d.sock);
      for (int i = 0; i < 10; i++) {
        std::string r = c.ask(std::string("{\"op\":\"config_apply\",\"args\":{\"level\":\"") +
                              (t % 2 ? "safe" : "locked") + "\"}}");
        EXPECT_TRUE(contains(r, "\"ok\":true")) << r;
      }
    });
  for (auto &t : threads) t.join();
  conn_t c(d.sock);
  std::string g = c.ask("{\"op\":\"config_get\"}");
  EXPECT_TRUE(contains(g, "\"level\":\"safe\"") || contains(g, "\"level\":\"locked\"")) << g;
  std::string file = d.read_file("vornd.conf");
  EXPECT_EQ(file.rfind("# vornd configuration"), 0u);
  EXPECT_EQ(file.size() - file.rfind("[pty]\nallow = NONE\n"), 19u);
}

// Reads frames until a final one; returns them all.
std::vector<std::string> read_answer(conn_t &c) {
  std::vector<std::string> frames;
  for (;;) {
    std::string f = c.next();
    frames.push_back(f);
    vc_frame_t info;
    vc_classify(f.data(), f.size(), &info);
    if (f == "<closed>" || vc_is_final(info.kind)) return frames;
  }
}

std::string job_id_of(const std::string &frame) {
  vc_frame_t info;
  vc_classify(frame.data(), frame.size(), &info);
  return info.job_id;
}

TEST(DaemonJobTest, CancelRunningChildTermThenKill) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_TESTD_BIN));
  struct {
    const char *argv;
    int term_signal;
    const char *ready;  // output that shows the child is set up, or null
  } cases[] = {
      {"[\"/bin/sleep\",\"30\"]", SIGTERM, nullptr},
      {"[\"/bin/sh\",\"-c\",\"trap '' TERM; echo ready; while :; do sleep 0.05; done\"]", SIGKILL,
       "\"data\":\"ready\""},
  };
  for (auto &k : cases) {
    conn_t c(d.sock);
    ASSERT_EQ(vc_send(c.fd, std::string("{\"id\":\"r\",\"op\":\"test_exec\",\"args\":{\"grace_ms\":300,\"argv\":") +
                                k.argv + "}}"),
              0);
    std::string first = c.next();
    std::string jid = job_id_of(first);
    ASSERT_EQ(jid.size(), 16u) << first;
    if (k.ready) {
      std::string f = c.next();
      ASSERT_TRUE(contains(f, k.ready)) << f;  // the shell ignores SIGTERM from here on
    }
    conn_t other(d.sock);
    EXPECT_EQ(other.ask("{\"id\":\"k\",\"op\":\"_cancel\",\"args\":{\"job_id\":\"" + jid + "\"}}"),
              "{\"id\":\"k\",\"ok\":true,\"result\":{\"cancelled\":true}}");
    std::vector<std::string> rest = read_answer(c);
    EXPECT_EQ(rest.back(), "{\"id\":\"r\",\"event\":\"done\",\"ok\":true,\"exit_code\":-1,\"result\":{\"term_signal\":" +
                               std::to_string(k.term_signal) + "}}");
    // The job is gone once its request has ended.
    EXPECT_EQ(other.ask("{\"op\":\"_cancel\",\"args\":{\"job_id\":\"" + jid + "\"}}"), err("", "ENOENT", "no such job"));
  }
}

TEST(DaemonJobTest, ReloadDuringRunningRequestAppliesToLaterOnes) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_TESTD_BIN));
  conn_t running(d.sock);
  ASSERT_EQ(vc_send(running.fd, "{\"id\":\"r\",\"op\":\"test_exec\",\"args\":{\"argv\":[\"/bin/sh\",\"-c\","
                                "\"echo start; sleep 1.5; echo end\"]}}"),
            0);
  EXPECT_TRUE(contains(running.next(), "\"event\":\"started\""));
  EXPECT_TRUE(contains(running.next(), "\"data\":\"start\""));
  d.write_file("vornd.conf", "[socket]\npath = " + d.sock + "\n[ops]\nenabled = config_get\n");
  ASSERT_EQ(kill(d.pid, SIGHUP), 0);
  conn_t c(d.sock);
  std::string r;
  for (int i = 0; i < 300; i++) {
    r = c.ask("{\"op\":\"ping\"}");
    if (r != pong("")) break;
    usleep(10000);
  }
  EXPECT_EQ(r, err("", "EDISABLED", "op disabled by config"));
  std::vector<std::string> rest = read_answer(running);
  ASSERT_GE(rest.size(), 2u);
  EXPECT_TRUE(contains(rest[rest.size() - 2], "\"data\":\"end\""));
  EXPECT_TRUE(contains(rest.back(), "\"event\":\"done\",\"ok\":true,\"exit_code\":0"));
  EXPECT_TRUE(contains(d.log(), "INF vornd SIGHUP — reloading config"));
}

int count_fds(pid_t pid) {
  int n = 0;
  DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  while (readdir(dir)) n++;
  closedir(dir);
  return n;
}

TEST(DaemonResourceTest, NoZombieNoLeakedDescriptorAllCloseOnExec) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_TESTD_BIN));
  int baseline = count_fds(d.pid);
  {
    conn_t held(d.sock);
    EXPECT_EQ(held.ask("{\"op\":\"ping\"}"), pong(""));
    // Every descriptor above standard error carries close-on-exec.
    std::string fdinfo = "/proc/" + std::to_string(d.pid) + "/fdinfo";
    DIR *dir = opendir(fdinfo.c_str());
    while (struct dirent *e = readdir(dir)) {
      if (atoi(e->d_name) < 3) continue;
      FILE *f = fopen((fdinfo + "/" + e->d_name).c_str(), "r");
      if (!f) continue;
      char line[256];
      unsigned long flags = 0;
      while (fgets(line, sizeof line, f))
        if (sscanf(line, "flags: %lo", &flags) == 1) break;
      fclose(f);
      EXPECT_TRUE(flags & 02000000) << "fd " << e->d_name << " flags " << std::oct << flags;
    }
    closedir(dir);
    // A child sees only its standard descriptors.
    EXPECT_TRUE(contains(held.ask("{\"id\":\"f\",\"op\":\"test_exec\",\"args\":{\"argv\":[\"/bin/ls\",\"/proc/self/fd\"]}}"),
                         "\"event\":\"started\""));
    std::vector<std::string> fds = read_answer(held);
    std::string names;
    for (auto &f : fds) names += f;
    EXPECT_FALSE(contains(names, "\"data\":\"4\"")) << names;
  }
  for (int i = 0; i < 40; i++) {
    conn_t c(d.sock);
    EXPECT_TRUE(contains(c.ask("{\"op\":\"test_exec\",\"args\":{\"argv\":[\"/bin/sh\",\"-c\",\"echo x; echo y >&2\"]}}"),
                         "\"event\":\"started\""));
    EXPECT_TRUE(contains(read_answer(c).back(), "\"event\":\"done\""));
    EXPECT_EQ(c.ask("{\"op\":\"ping\"}"), pong(""));
  }
  int now = -1;
  // The baseline may still hold the start-up probe's connection, which the
  // daemon closes a moment later; a leak shows as more descriptors, not fewer.
  for (int i = 0; i < 200 && (now = count_fds(d.pid)) > baseline; i++) usleep(10000);
  EXPECT_LE(now, baseline);
  EXPECT_EQ(count_children(d.pid), 0);
}

TEST(VornctlTest, ExitStatusAndFrames) {
  daemon_proc d;
  d.prepare();
  d.write_file("token", "abc\n");
  d.write_file("vornd.conf", "[socket]\npath = " + d.sock + "\n[security]\nauth_token_file = " + d.dir + "/token\n");
  ASSERT_TRUE(d.start(VORND_TESTD_BIN));
  std::string out;
  std::string tf = d.dir + "/token";
  EXPECT_EQ(run_capture({VORNCTL_BIN, "--json", "--socket", d.sock, "--token-file", tf, "ping"}, &out), 0);
  EXPECT_EQ(out, pong("1") + "\n");
  EXPECT_EQ(run_capture({VORNCTL_BIN, "--json", "--socket", d.sock, "ping"}, &out), 1);
  EXPECT_EQ(out, err("1", "EAUTH", "bad or missing token") + "\n");
  EXPECT_EQ(run_capture({VORNCTL_BIN, "--json", "--socket", d.sock, "--token-file", tf, "nope"}, &out), 1);
  EXPECT_EQ(run_capture({VORNCTL_BIN, "--json", "--socket", d.dir + "/absent.sock", "ping"}, &out), 3);
  EXPECT_EQ(run_capture({VORNCTL_BIN, "--json", "--socket", d.sock, "--token-file", tf, "test_exec",
                         "{\"argv\":[\"/bin/sh\",\"-c\",\"echo one; echo two\"]}"},
                        &out),
            0);
  EXPECT_TRUE(contains(out, "\"data\":\"one\"}\n"));
  EXPECT_TRUE(contains(out, "\"event\":\"done\",\"ok\":true,\"exit_code\":0"));
  EXPECT_EQ(run_capture({VORNCTL_BIN, "--json", "--socket", d.sock, "--token-file", tf, "test_exec",
                         "{\"argv\":[\"/bin/sh\",\"-c\",\"exit 4\"]}"},
                        &out),
            0);  // a "done" frame ends the answer successfully whatever the exit code
}

// Options are taken wherever they stand; one missing its value is a usage
// error, never the operation's name.
TEST(VornctlTest, OptionsAnywhereAndMissingValues) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  std::string out;
  EXPECT_EQ(run_capture({VORNCTL_BIN, "--json", "ping", "--socket", d.sock}, &out), 0);
  EXPECT_EQ(out, pong("1") + "\n");
  for (std::vector<std::string> argv : {std::vector<std::string>{"--socket", d.sock, "--socket"},
                                        {"--socket", d.sock, "ping", "--token-file"},
                                        {"--socket", d.sock, "--stream", "--socket"}}) {
    argv.insert(argv.begin(), VORNCTL_BIN);
    EXPECT_EQ(run_capture(argv, &out), 2) << argv.back();
    EXPECT_EQ(out, "");
  }
}

TEST(VornctlTest, InterruptCancelsAnnouncedJob) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_TESTD_BIN));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    for (int fd = 3; fd < 1024; fd++) close(fd);
    execl(VORNCTL_BIN, VORNCTL_BIN, "--json", "--socket", d.sock.c_str(), "test_exec",
          "{\"argv\":[\"/bin/sleep\",\"30\"]}", nullptr);
    _exit(127);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  while (!contains(out, "\"event\":\"started\"")) {
    ssize_t r = read(p[0], buf, sizeof buf);
    ASSERT_GT(r, 0);
    out.append(buf, static_cast<size_t>(r));
  }
  kill(pid, SIGINT);
  ssize_t r;
  while ((r = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  close(p[0]);
  int status;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(contains(out, "\"event\":\"done\",\"ok\":true,\"exit_code\":-1,\"result\":{\"term_signal\":15}")) << out;
}

}  // namespace
