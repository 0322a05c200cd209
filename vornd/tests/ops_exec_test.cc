// "exec" and "exec_detached" through the daemon's socket.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "ops_fixture.h"
#include "util.h"

namespace {

std::string lines_of(const std::vector<std::string> &frames) {
  std::string s;
  for (auto &f : frames)
    if (has(f, "\"data\":{\"type\":\"line\""))
      s += std::to_string(json_num(f, "stream")) + ":" + json_str(f, "text") + "|";
  return s;
}

TEST(ExecTest, OutputLinesStreamsAndExitCode) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  struct {
    std::string args, lines;
    int exit_code;
  } cases[] = {
      // The empty line is dropped; stderr is merged by default.
      {exec_args("echo x; echo; echo y >&2; exit 3"), "1:x|1:y|", 3},
      {exec_args("echo x; echo y >&2", ",\"merge_stderr\":false"), "1:x|2:y|", 0},
      // A child that writes into a closed pipe ends quietly, as from a shell.
      {exec_args("yes | head -n 2"), "1:y|1:y|", 0},
      {exec_args("kill -TERM $$"), "", -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    conn_t conn(d.sock);
    auto frames = stream_all(conn, op_req("exec", c.args));
    EXPECT_EQ(lines_of(frames), c.lines);
    EXPECT_TRUE(has(frames[0], "\"job_id\":\""));
    EXPECT_TRUE(has(frames.back(), "\"event\":\"done\""));
    EXPECT_TRUE(has(frames.back(), "\"ok\":true,\"exit_code\":" + std::to_string(c.exit_code) + "}"));
  }
}

// Request strings reach the program as their raw text (printf resolves
// the escapes here); the line goes out escaped, without its "\r\n".
TEST(ExecTest, LineTextIsEscaped) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t conn(d.sock);
  auto frames = stream_all(conn, op_req("exec", "{\"cmd\":\"printf\",\"argv\":[\"a\\\"b\\\\\\\\c\\td\\r\\n\"]}"));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(has(frames[1], "\"data\":{\"type\":\"line\",\"stream\":1,\"text\":\"a\\\"b\\\\\\\\c\\td\"}}"))
      << frames[0];
}

// Output that is not UTF-8 still makes JSON frames: each stray byte becomes
// U+FFFD, while valid UTF-8 passes unchanged.
TEST(ExecTest, OutputThatIsNotUtf8BecomesReplacementCharacters) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  std::string tool = write_tool(d.dir, "rawbytes", "#!/bin/sh\nprintf 'a\\377b\\303\\251\\n'\n");
  conn_t conn(d.sock);
  auto frames = stream_all(conn, op_req("exec", "{\"cmd\":\"" + tool + "\"}"));
  ASSERT_EQ(frames.size(), 3u);
  for (auto &f : frames) EXPECT_TRUE(json_is_value(f.data(), f.size())) << f;
  EXPECT_TRUE(has(frames[1], "\"text\":\"a\xEF\xBF\xBD" "b\xC3\xA9\"}}")) << frames[1];
}

// Many lines at once are gathered into few writes: every one still arrives,
// whole and in order, as its own frame.
TEST(ExecTest, ManyLinesArriveInOrder) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t conn(d.sock);
  auto frames = stream_all(conn, op_req("exec", "{\"cmd\":\"seq\",\"argv\":[\"1\",\"30000\"]}"));
  ASSERT_EQ(frames.size(), 30002u);
  for (int i = 0; i < 30000; i++)
    ASSERT_EQ(json_str(frames[static_cast<size_t>(i) + 1], "text"), std::to_string(i + 1));
  EXPECT_EQ(frames.back(), "{\"id\":\"t\",\"event\":\"done\",\"ok\":true,\"exit_code\":0}");
}

TEST(ExecTest, ArgvIsCutAt31) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  std::string args = "{\"cmd\":\"sh\",\"argv\":[\"-c\",\"echo $# $0 ${28}\"";
  for (int i = 0; i < 38; i++) args += ",\"a" + std::to_string(i) + "\"";
  args += "]}";
  conn_t conn(d.sock);
  // 31 strings: "-c", the script, $0 = a0 and 28 more.
  EXPECT_EQ(lines_of(stream_all(conn, op_req("exec", args))), "1:28 a0 a28|");
}

TEST(ExecTest, FailuresAreErrorEvents) {
  daemon_proc d;
  d.prepare("[exec]\nallow = ls, " + std::string("/tmp/vornd-no-such-prog, no-such-prog-h6, ") +
            "/bin/echo, /tmp\n");
  ASSERT_TRUE(d.start(VORND_BIN));
  std::string garbage = write_tool(d.dir, "garbage", "\x7f" "ELF not really\n");
  struct {
    std::string args, code, msg;
  } cases[] = {
      {"{}", "EREQ", "cmd required"},
      {"{\"cmd\":\"\"}", "EREQ", "cmd required"},
      // The allowlist compares the text sent, before resolution.
      {"{\"cmd\":\"/bin/ls\"}", "EFORBIDDEN", "cmd not in exec allowlist"},
      {"{\"cmd\":\"sh\"}", "EFORBIDDEN", "cmd not in exec allowlist"},
      {"{\"cmd\":\"/tmp/vornd-no-such-prog\"}", "ENOENT", "cmd not executable"},
      {"{\"cmd\":\"no-such-prog-h6\"}", "ENOENT", "cmd not found"},
      // A directory passes the executable test, but is no program.
      {"{\"cmd\":\"/tmp\"}", "ENOENT", "cmd not executable"},
  };
  conn_t conn(d.sock);
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    auto frames = stream_all(conn, op_req("exec", c.args));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(has(frames[0], "{\"id\":\"t\",\"event\":\"error\",\"job_id\":\""));
    EXPECT_TRUE(has(frames[0], "\"ok\":false,\"code\":\"" + c.code + "\",\"error\":\"" + c.msg + "\"}"));
  }
  auto ls = stream_all(conn, op_req("exec", "{\"cmd\":\"ls\",\"argv\":[\"-d\",\"/proc\"]}"));
  EXPECT_EQ(lines_of(ls), "1:/proc|");
}

TEST(ExecTest, UnexecutableProgramEndsWith127) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  std::string garbage = write_tool(d.dir, "garbage", "\x01\x02 not a program\n");
  conn_t conn(d.sock);
  auto frames = stream_all(conn, op_req("exec", "{\"cmd\":\"" + garbage + "\"}"));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], "{\"id\":\"t\",\"event\":\"done\",\"ok\":true,\"exit_code\":127}");
}

// The job id comes first, before the program has written anything: a
// program that prints nothing can be cancelled too.
TEST(ExecTest, JobIdComesFirstAndCancelEndsWithMinusOne) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  for (const char *script : {"exec sleep 30", "echo ready; exec sleep 30"}) {
    SCOPED_TRACE(script);
    conn_t conn(d.sock);
    conn_timeout(conn, 20);
    ASSERT_EQ(vc_send(conn.fd, op_req("exec", exec_args(script))), 0);
    std::string first = conn.next();
    std::string job = json_str(first, "job_id");
    ASSERT_EQ(first, "{\"id\":\"t\",\"event\":\"chunk\",\"job_id\":\"" + job +
                         "\",\"data\":{\"type\":\"start\"}}");
    if (has(script, "ready")) {
      EXPECT_TRUE(has(conn.next(), "\"text\":\"ready\""));
    }
    conn_t other(d.sock);
    EXPECT_EQ(other.ask(op_req("_cancel", "{\"job_id\":\"" + job + "\"}")),
              "{\"id\":\"t\",\"ok\":true,\"result\":{\"cancelled\":true}}");
    EXPECT_EQ(conn.next(), "{\"id\":\"t\",\"event\":\"done\",\"ok\":true,\"exit_code\":-1}");
  }
}

// Reads frames up to the first line that starts with prefix (stored in
// *line), or up to the end of the stream.
std::vector<std::string> frames_until(conn_t &c, const std::string &prefix, std::string *line) {
  std::vector<std::string> frames;
  for (;;) {
    frames.push_back(c.next());
    *line = json_str(frames.back(), "text");
    if (line->compare(0, prefix.size(), prefix) == 0 || !has(frames.back(), "\"event\":\"chunk\""))
      return frames;
  }
}

// A program with helpers in the background and in a pipeline, one of them
// deaf to SIGTERM; every one carries the marker ($1). It then waits, or
// prints without end.
const char family_script[] =
    "#!/bin/sh\n"
    "sh -c 'trap \"\" TERM; while :; do sleep 0.1; done' \"$1\" &\n"
    "sh -c 'while :; do sleep 0.1; done' \"$1\" | sh -c cat \"$1\" &\n"
    "echo ready\n"
    "if [ \"$2\" = wait ]; then wait; else while :; do echo y; done; fi\n";

// A cancel, and a client that goes away, stop the whole family of the
// program: its background jobs and pipelines too, also those that ignore
// SIGTERM; so does a client gone from a program that prints without end.
TEST(ExecTest, StopReachesTheWholeProcessGroup) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  std::string family = write_tool(d.dir, "family", family_script);
  struct {
    const char *how, *last;
  } cases[] = {
      {"cancel", "wait"},
      {"disconnect", "wait"},
      {"disconnect", "print"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + c.last);
    proc_marker mk;
    {
      conn_t conn(d.sock);
      conn_timeout(conn, 20);
      ASSERT_EQ(vc_send(conn.fd, op_req("exec", "{\"cmd\":\"" + family + "\",\"argv\":[\"" +
                                                    mk.text + "\",\"" + c.last + "\"]}")),
                0);
      std::string ready, job = json_str(frames_until(conn, "ready", &ready)[0], "job_id");
      ASSERT_EQ(ready, "ready");
      ASSERT_TRUE(mk.wait_count(4, 10000)) << mk.count();
      if (std::string(c.how) == "cancel") {
        conn_t other(d.sock);
        other.ask(op_req("_cancel", "{\"job_id\":\"" + job + "\"}"));
        auto rest = read_rest(conn);
        EXPECT_EQ(rest.back(), "{\"id\":\"t\",\"event\":\"done\",\"ok\":true,\"exit_code\":-1}");
      }
    }
    EXPECT_TRUE(mk.wait_gone(10000)) << mk.count();
  }
  // The daemon still serves.
  conn_t conn(d.sock);
  EXPECT_TRUE(has(stream_all(conn, op_req("exec", exec_args("echo ok"))).back(), "\"exit_code\":0}"));
}

// State letter of a process, or 0 once it is gone (reaped).
char proc_state(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return 0;
  size_t rp = stat.rfind(')');
  return rp == std::string::npos || rp + 2 >= stat.size() ? 0 : stat[rp + 2];
}

// A client that stops reading holds the program back; a cancel still ends
// it and the daemon reaps it at once, not when the client reads again.
TEST(ExecTest, CancelledChildIsReapedWhileTheClientStalls) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  proc_marker mk;
  conn_t conn(d.sock);
  conn_timeout(conn, 20);
  ASSERT_EQ(vc_send(conn.fd, op_req("exec", exec_args("echo pid=$$; exec yes " + mk.text))), 0);
  std::string line, job = json_str(frames_until(conn, "pid=", &line)[0], "job_id");
  pid_t pid = static_cast<pid_t>(atoi(line.c_str() + 4));
  ASSERT_GT(pid, 0);
  // The program is stopped in a write once the daemon stops reading it.
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; i++, usleep(20000)) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/wchan");
    std::string w;
    std::getline(f, w);
    waiting = proc_state(pid) == 'S' && has(w, "pipe");
  }
  ASSERT_TRUE(waiting);
  conn_t other(d.sock);
  EXPECT_EQ(other.ask(op_req("_cancel", "{\"job_id\":\"" + job + "\"}")),
            "{\"id\":\"t\",\"ok\":true,\"result\":{\"cancelled\":true}}");
  char state = 'S';
  for (uint64_t end = now_ms() + 5000; now_ms() < end && (state = proc_state(pid)) != 0;)
    usleep(20000);
  EXPECT_EQ(state, 0) << "the cancelled program was not reaped";
}

// Waits until the file holds the text (the detached program runs on its own).
bool wait_for(const std::string &path, const std::string &text) {
  for (int i = 0; i < 300; i++) {
    if (has(slurp(path), text)) return true;
    usleep(10000);
  }
  return false;
}

// The real path of the test's directory: logs may be written there.
std::string real_dir(const daemon_proc &d) {
  char buf[PATH_MAX];
  return realpath(d.dir.c_str(), buf) ? buf : d.dir;
}

// A daemon whose write_file allowlist holds only its own directory.
void start_with_log_dir(daemon_proc &d, const std::string &more = "") {
  d.prepare();
  d.write_file("vornd.conf", d.read_file("vornd.conf") + more + "[paths.write_file]\nallow = " +
                                 real_dir(d) + "/logs\n");
  mkdir((d.dir + "/logs").c_str(), 0755);
}

TEST(ExecDetachedTest, RunsInItsOwnSessionWithTheLog) {
  daemon_proc d;
  start_with_log_dir(d);
  ASSERT_TRUE(d.start(VORND_BIN));
  std::string log = d.dir + "/logs/out.log";
  d.write_file("logs/out.log", "before\n");
  conn_t conn(d.sock);
  std::string script =
      "echo cwd=$(pwd) args=$0,$1; echo err >&2; "
      "echo session=$(cut -d' ' -f6 /proc/$$/stat); "
      "read x; echo stdin=[$x]; echo fds=$(ls /proc/$$/fd); echo end";
  std::string r = conn.ask(op_req(
      "exec_detached", exec_args(script, ",\"log_path\":\"" + log + "\",\"cwd\":\"" + d.dir + "\"")
));
  // argv[0] is the resolved path; the session is the intermediate's; the
  // program holds only 0-2 (3 is the pipe of the $(ls) itself).
  EXPECT_TRUE(has(r, "{\"id\":\"t\",\"ok\":true,\"result\":{\"resolved\":\"/usr/bin/sh\",\"log_path\":\"" +
                         log + "\",\"intermediate_pid\":"))
      << r;
  ASSERT_TRUE(wait_for(log, "end\n")) << slurp(log);
  EXPECT_EQ(slurp(log), "before\ncwd=" + d.dir + " args=/usr/bin/sh,\nerr\nsession=" +
                           std::to_string(json_num(r, "intermediate_pid")) +
                           "\nstdin=[]\nfds=0 1 2 3\nend\n");
}

TEST(ExecDetachedTest, FailuresAndMissingDirectory) {
  daemon_proc d;
  start_with_log_dir(d, "[exec]\nallow = sh, /bin/true\n");
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t conn(d.sock);
  struct {
    std::string args, code, msg;
  } cases[] = {
      {"{\"log_path\":\"/tmp/x\"}", "EREQ", "cmd required"},
      {"{\"cmd\":\"ls\",\"log_path\":\"/tmp/x\"}", "EFORBIDDEN", "cmd not in exec allowlist"},
      {"{\"cmd\":\"sh\"}", "EREQ", "log_path required"},
      {"{\"cmd\":\"sh\",\"log_path\":\"\"}", "EREQ", "log_path required"},
  };
  for (auto &c : cases)
    EXPECT_EQ(conn.ask(op_req("exec_detached", c.args)),
              "{\"id\":\"t\",\"ok\":false,\"code\":\"" + c.code + "\",\"error\":\"" + c.msg + "\"}");
  // A working directory that does not exist: answered "ok", nothing runs.
  std::string log = d.dir + "/logs/nodir.log";
  std::string r = conn.ask(op_req("exec_detached", "{\"cmd\":\"sh\",\"argv\":[\"-c\",\"echo ran\"],"
                                                   "\"log_path\":\"" + log + "\",\"cwd\":\"" +
                                                       d.dir + "/missing\"}"));
  EXPECT_TRUE(has(r, "\"ok\":true")) << r;
  usleep(300000);
  EXPECT_EQ(slurp(log), "");
}

// The log goes only into the write_file allowlist, judged by where the
// path really leads, and only into a regular file: never through a link
// at its end, never into a FIFO (which would stall the start).
TEST(ExecDetachedTest, LogPathGoesOnlyWhereFilesMayBeWritten) {
  daemon_proc d;
  start_with_log_dir(d);
  ASSERT_TRUE(d.start(VORND_BIN));
  std::string logs = d.dir + "/logs", other = d.dir + "/other";
  mkdir(other.c_str(), 0755);
  mkdir((logs + "X").c_str(), 0755);
  ASSERT_EQ(symlink((other + "/target").c_str(), (logs + "/link-out").c_str()), 0);
  ASSERT_EQ(symlink(other.c_str(), (logs + "/dir-out").c_str()), 0);
  ASSERT_EQ(symlink(logs.c_str(), (d.dir + "/dir-in").c_str()), 0);
  ASSERT_EQ(mkfifo((logs + "/fifo").c_str(), 0644), 0);
  std::string refused = "{\"id\":\"t\",\"ok\":false,\"code\":\"EFORBIDDEN\",\"error\":\"log_path not in write_file allowlist\"}";
  std::string not_file = "{\"id\":\"t\",\"ok\":false,\"code\":\"EFORBIDDEN\",\"error\":\"log_path not a regular file\"}";
  struct {
    std::string path, reply;  // reply "" : answered ok
  } cases[] = {
      {logs + "/a.log", ""},
      {d.dir + "/dir-in/b.log", ""},
      {other + "/c.log", refused},
      {logs + "X/c.log", refused},  // an entry covers whole path components
      {logs + "/../other/c.log", refused},
      {logs + "/dir-out/c.log", refused},
      {logs + "/link-out", not_file},
      {logs + "/fifo", not_file},
      {logs + "/..", not_file},
      {logs + "/", not_file},
  };
  conn_t conn(d.sock);
  conn_timeout(conn, 20);
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    std::string r = conn.ask(op_req("exec_detached", exec_args("echo logged", ",\"log_path\":\"" + c.path + "\"")));
    if (c.reply.empty()) {
      EXPECT_TRUE(has(r, "\"ok\":true")) << r;
      EXPECT_TRUE(wait_for(c.path, "logged\n"));
    } else {
      EXPECT_EQ(r, c.reply);
    }
  }
  struct stat st;
  EXPECT_NE(lstat((other + "/target").c_str(), &st), 0);
  EXPECT_NE(lstat((other + "/c.log").c_str(), &st), 0);
}

}  // namespace
