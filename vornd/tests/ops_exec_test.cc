// "exec" and "exec_detached" through the daemon's socket.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "ops_fixture.h"

namespace {

std::string lines_of(const std::vector<std::string> &frames) {
  std::string s;
  for (auto &f : frames)
    if (has(f, "\"data\":{\"type\":\"line\""))
      s += std::to_string(json_num(f, "stream")) + ":" + json_str(f, "text") + "|";
  return s;
}

std::string exec_args(const std::string &script, const std::string &more = "") {
  sb_guard g;
  sb_json_escape(&g, script.data(), script.size());
  return "{\"cmd\":\"sh\",\"argv\":[\"-c\",\"" + std::string(sb_str(&g.sb)) + "\"]" + more + "}";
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
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(has(frames[0], "\"data\":{\"type\":\"line\",\"stream\":1,\"text\":\"a\\\"b\\\\\\\\c\\td\"}}"))
      << frames[0];
}

// Many lines at once are gathered into few writes: every one still arrives,
// whole and in order, as its own frame.
TEST(ExecTest, ManyLinesArriveInOrder) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t conn(d.sock);
  auto frames = stream_all(conn, op_req("exec", "{\"cmd\":\"seq\",\"argv\":[\"1\",\"30000\"]}"));
  ASSERT_EQ(frames.size(), 30001u);
  for (int i = 0; i < 30000; i++)
    ASSERT_EQ(json_str(frames[static_cast<size_t>(i)], "text"), std::to_string(i + 1));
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
            "/bin/echo\n");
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
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(has(frames[0], "\"event\":\"done\""));
  EXPECT_TRUE(has(frames[0], "\"ok\":true,\"exit_code\":127}"));
}

TEST(ExecTest, CancelEndsWithMinusOne) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t conn(d.sock);
  ASSERT_EQ(vc_send(conn.fd, op_req("exec", exec_args("echo ready; exec sleep 30"))), 0);
  std::string first = conn.next();
  ASSERT_TRUE(has(first, "\"text\":\"ready\"")) << first;
  conn_t other(d.sock);
  EXPECT_EQ(other.ask(op_req("_cancel", "{\"job_id\":\"" + json_str(first, "job_id") + "\"}")),
            "{\"id\":\"t\",\"ok\":true,\"result\":{\"cancelled\":true}}");
  EXPECT_EQ(conn.next(), "{\"id\":\"t\",\"event\":\"done\",\"ok\":true,\"exit_code\":-1}");
}

std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits until the file holds the text (the detached program runs on its own).
bool wait_for(const std::string &path, const std::string &text) {
  for (int i = 0; i < 300; i++) {
    if (has(slurp(path), text)) return true;
    usleep(10000);
  }
  return false;
}

TEST(ExecDetachedTest, RunsInItsOwnSessionWithTheLog) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  std::string log = d.dir + "/out.log";
  d.write_file("out.log", "before\n");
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
  d.prepare("[exec]\nallow = sh, /bin/true\n");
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
  std::string log = d.dir + "/nodir.log";
  std::string r = conn.ask(op_req("exec_detached", "{\"cmd\":\"sh\",\"argv\":[\"-c\",\"echo ran\"],"
                                                   "\"log_path\":\"" + log + "\",\"cwd\":\"" +
                                                       d.dir + "/missing\"}"));
  EXPECT_TRUE(has(r, "\"ok\":true")) << r;
  usleep(300000);
  EXPECT_EQ(slurp(log), "");
}

}  // namespace
