// Log operations through the daemon's socket: log_tail following a file in
// a temporary log location (appended and rotated lines, cancel, a client
// that goes) and dump_logs with a stand-in diagnostic tool and without one.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "ops_fixture.h"
#include "util.h"

namespace {

void append(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::app);
  f << text;
}

// A log directory under /tmp (an allowed log location) with a name unique
// to the test, so the tail that the daemon starts on a file in it can be
// found by its command line.
struct LogDir {
  std::string dir;
  LogDir() {
    char tmpl[] = "/tmp/vornd-logs-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~LogDir() {
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
};

// The command line (NULs as spaces) of a process other than this one that
// carries marker, or "".
std::string marked_cmdline(const std::string &marker) {
  DIR *d = opendir("/proc");
  std::string found;
  while (d && found.empty()) {
    struct dirent *e = readdir(d);
    if (!e) break;
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    // Plain reads: a process may end while its command line is read.
    std::string cl;
    int fd = open(("/proc/" + std::string(e->d_name) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    char buf[4096];
    for (ssize_t r; fd >= 0 && (r = read(fd, buf, sizeof buf)) > 0;) cl.append(buf, static_cast<size_t>(r));
    if (fd >= 0) close(fd);
    for (char &ch : cl)
      if (ch == 0) ch = ' ';
    if (has(cl, marker)) found = cl;
  }
  if (d) closedir(d);
  return found;
}

// Waits up to ms until a process carrying marker exists (or, with gone,
// none does).
bool wait_marked(const std::string &marker, bool gone, int ms) {
  for (uint64_t end = now_ms() + static_cast<uint64_t>(ms);; usleep(20000)) {
    if (marked_cmdline(marker).empty() == gone) return true;
    if (now_ms() >= end) return false;
  }
}

// Reads frames until one holds part; all frames read are appended to seen.
bool read_until(conn_t &c, const std::string &part, std::vector<std::string> *seen) {
  for (;;) {
    std::string f = c.next();
    seen->push_back(f);
    if (has(f, part)) return true;
    if (f == "<closed>" || has(f, "\"event\":\"done\"") || has(f, "\"event\":\"error\"")) return false;
  }
}

TEST(LogTailTest, RefusalsInOrder) {
  LogDir l;
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  symlink("/etc/passwd", (l.dir + "/passwd.log").c_str());
  symlink("/etc", (l.dir + "/etc").c_str());
  const std::string outside = err("EFORBIDDEN", "path not in an allowed log location");
  struct {
    std::string args, want;
  } cases[] = {
      {"{}", err("EREQ", "invalid path")},
      {"{\"path\":\"var/log/syslog\"}", err("EREQ", "invalid path")},
      {"{\"path\":\"/var/log/../../etc/passwd\"}", err("EREQ", "invalid path")},
      {"{\"path\":\"/var/logfoo\"}", outside},
      {"{\"path\":\"/etc/passwd\"}", outside},
      // Judged where it leads: links planted in a log location.
      {"{\"path\":\"" + l.dir + "/passwd.log\"}", outside},
      {"{\"path\":\"" + l.dir + "/etc/passwd\"}", outside},
  };
  conn_t c(d.sock);
  for (auto &k : cases) {
    SCOPED_TRACE(k.args);
    EXPECT_EQ(c.ask(op_req("log_tail", k.args)), k.want);
  }
  std::vector<std::string> frames = stream_all(c, op_req("log_tail", "{\"path\":\"" + l.dir + "/missing.log\"}"));
  ASSERT_EQ(frames.size(), 1u);
  std::string job = json_str(frames[0], "job_id");
  EXPECT_EQ(frames[0], "{\"id\":\"t\",\"event\":\"error\",\"job_id\":\"" + job +
                           "\",\"ok\":false,\"code\":\"ENOENT\",\"error\":\"log not readable\"}");
}

// The last lines, then appended ones, then those of a new file after a
// rotation, each as {"t":..,"line":..}; tail follows the real path behind
// a link; a cancel ends the stream and tail.
TEST(LogTailTest, FollowsAppendsAndRotationUntilCancelled) {
  LogDir l;
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  std::string log = l.dir + "/app.log", link = l.dir + "/current.log";
  append(log, "one\ntwo\nthree \"q\"\n");
  symlink("app.log", link.c_str());
  conn_t c(d.sock), other(d.sock);
  conn_timeout(c, 60);
  ASSERT_EQ(vc_send(c.fd, op_req("log_tail", "{\"path\":\"" + link + "\",\"lines\":2}")), 0);
  std::string first = c.next();
  std::string job = json_str(first, "job_id");
  ASSERT_FALSE(job.empty()) << first;
  EXPECT_TRUE(has(first, "{\"id\":\"t\",\"event\":\"chunk\",\"job_id\":\"" + job + "\",\"data\":{\"t\":")) << first;
  EXPECT_TRUE(has(first, ",\"line\":\"two\"}}")) << first;
  std::vector<std::string> seen;
  ASSERT_TRUE(read_until(c, "\"line\":\"three \\\"q\\\"\"", &seen));
  // tail got the real path, not the link.
  ASSERT_TRUE(wait_marked(l.dir, false, 20000));
  std::string cmdline = marked_cmdline(l.dir);
  EXPECT_TRUE(has(cmdline, " -n 2 -F " + log)) << cmdline;
  append(log, "four\n");
  ASSERT_TRUE(read_until(c, "\"line\":\"four\"", &seen));
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  append(log, "five\n");
  ASSERT_TRUE(read_until(c, "\"line\":\"five\"", &seen));
  for (auto &f : seen) EXPECT_FALSE(has(f, "\"line\":\"one\"")) << f;
  EXPECT_EQ(other.ask(op_req("_cancel", "{\"job_id\":\"" + job + "\"}")),
            "{\"id\":\"t\",\"ok\":true,\"result\":{\"cancelled\":true}}");
  std::vector<std::string> rest = read_rest(c);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "{\"id\":\"t\",\"event\":\"done\",\"ok\":true,\"exit_code\":-1}");
  EXPECT_TRUE(wait_marked(l.dir, true, 20000));
}

// lines below 2 ask tail for 1 line, above 2000 for 2000; a client that
// goes stops tail.
TEST(LogTailTest, LineCountIsClampedAndTailEndsWithItsClient) {
  LogDir l;
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  std::string log = l.dir + "/big.log", text;
  for (int i = 0; i < 2100; i++) text += "L" + std::to_string(i) + "\n";
  append(log, text);
  struct {
    const char *lines;
    const char *first;
    size_t count;
  } cases[] = {{"0", "L2099", 1}, {"-5", "L2099", 1}, {"1", "L2099", 1}, {"3", "L2097", 3}, {"5000", "L100", 2000}};
  for (auto &k : cases) {
    SCOPED_TRACE(k.lines);
    auto c = std::make_unique<conn_t>(d.sock);
    conn_timeout(*c, 60);
    ASSERT_EQ(vc_send(c->fd, op_req("log_tail", "{\"path\":\"" + log + "\",\"lines\":" + k.lines + "}")), 0);
    std::vector<std::string> seen;
    ASSERT_TRUE(read_until(*c, "\"line\":\"L2099\"", &seen));
    EXPECT_TRUE(has(seen[0], std::string(",\"line\":\"") + k.first + "\"}}")) << seen[0];
    EXPECT_EQ(seen.size(), k.count);
    c.reset();
    ASSERT_TRUE(wait_marked(l.dir, true, 20000));
  }
}

// A stand-in diagnostic tool: its two streams arrive apart, it is given the
// output directory (created first) and its exit code ends the stream. The
// directory is escaped in the result.
TEST(DumpLogsTest, DiagnosticToolGetsTheOutputDirectory) {
  LogDir l;
  std::string root = l.dir + "/root";
  ASSERT_EQ(system(("mkdir -p '" + root + "/etc/init.d'").c_str()), 0);
  write_tool(root + "/etc/init.d", "diag_ZRT",
             "#!/bin/sh\n[ \"$1\" = -o ] || exit 9\necho \"to out $2\"\necho 'to err' >&2\n"
             "echo made > \"$2/report.txt\"\nexit 3\n");
  scoped_env env("VORND_TEST_DIAG_ROOT", root);
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_TESTD_BIN));
  conn_t c(d.sock);
  conn_timeout(c, 60);
  // Raw text o\"ut: the directory's name holds a backslash and a quote.
  std::vector<std::string> frames =
      stream_all(c, op_req("dump_logs", "{\"output_dir\":\"" + l.dir + "/o\\\"ut\"}"));
  std::string out_dir = l.dir + "/o\\\"ut";
  ASSERT_EQ(frames.size(), 3u);
  std::string job = json_str(frames[0], "job_id");
  std::string both = frames[0] + frames[1];
  EXPECT_TRUE(has(both, "\"stream\":1,\"msg\":\"to out " + std::string(l.dir) + "/o\\\\\\\"ut\"}")) << both;
  EXPECT_TRUE(has(both, "\"stream\":2,\"msg\":\"to err\"}")) << both;
  EXPECT_EQ(json_str(frames[2], "output_dir"), out_dir);
  EXPECT_TRUE(has(frames[2], "{\"id\":\"t\",\"event\":\"done\",\"ok\":true,\"exit_code\":3,\"result\":{\"output_dir\":\""))
      << frames[2];
  std::ifstream report(out_dir + "/report.txt");
  std::string made;
  report >> made;
  EXPECT_EQ(made, "made");
}

// Without the tool: a gzip-compressed tar of /var/log in the directory.
TEST(DumpLogsTest, WithoutTheToolArchivesVarLog) {
  LogDir l;
  scoped_env env("VORND_TEST_DIAG_ROOT", l.dir + "/empty-root");
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_TESTD_BIN));
  conn_t c(d.sock);
  conn_timeout(c, 120);
  std::vector<std::string> frames = stream_all(c, op_req("dump_logs", "{\"output_dir\":\"" + l.dir + "/dumps\"}"));
  ASSERT_FALSE(frames.empty());
  std::string done = frames.back();
  ASSERT_TRUE(has(done, "{\"id\":\"t\",\"event\":\"done\",")) << done;
  for (size_t i = 0; i + 1 < frames.size(); i++) EXPECT_TRUE(has(frames[i], "\"stream\":1,")) << frames[i];
  std::string file = json_str(done, "output_file");
  EXPECT_EQ(file.rfind(l.dir + "/dumps/vorn_logs_", 0), 0u) << file;
  EXPECT_EQ(file.substr(file.size() - 7), ".tar.gz");
  std::ifstream f(file, std::ios::binary);
  unsigned char magic[2] = {0, 0};
  f.read(reinterpret_cast<char *>(magic), 2);
  EXPECT_EQ(magic[0], 0x1f);
  EXPECT_EQ(magic[1], 0x8b);
  std::string listing;
  EXPECT_EQ(run_capture({"/bin/tar", "-tzf", file}, &listing), 0);
  EXPECT_EQ(listing.rfind("var/log/", 0), 0u) << listing.substr(0, 200);
}

}  // namespace
