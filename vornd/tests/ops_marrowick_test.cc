// "marrowick_run" and "marrowick_kill" through the daemon's socket: the real
// tester found by tool discovery, a stand-in tester that reports its command
// line, and a daemon alone in a PID namespace for the kill.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "ops_fixture.h"
#include "util.h"

namespace {

// A daemon whose tool discovery finds `marrowick` in a private bin
// directory (first on PATH; nothing is installed under the fixed paths).
struct mk_daemon {
  daemon_proc d;
  std::string bin;
  explicit mk_daemon(bool in_namespace = false) {
    d.prepare();
    bin = d.dir + "/bin";
    mkdir(bin.c_str(), 0755);
    scoped_env path("PATH", bin + ":/usr/bin:/bin");
    started = in_namespace ? start_in_pid_namespace(d, VORND_BIN) : d.start(VORND_BIN);
  }
  bool started;
};

// Prints each argument as a line of a JSON event, one stray line on each
// stream, and exits with the status the test asks for.
const char *const fake_tester =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf '{\"arg\":\"%s\"}\\n' \"$a\"; done\n"
    "echo 'not an event'\n"
    "echo\n"
    "echo '{on stderr}' >&2\n"
    "exit 3\n";

std::string args_of(const std::vector<std::string> &frames) {
  std::string args;
  for (const auto &f : frames)
    if (has(f, "\"data\":{\"arg\":")) args += json_str(f, "arg") + " ";
  return args;
}

TEST(MarrowickRunTest, CommandLineFollowsTheRequest) {
  mk_daemon m;
  ASSERT_TRUE(m.started);
  std::string tester = write_tool(m.bin, "marrowick", fake_tester);
  struct {
    std::string args, cmdline;
  } cases[] = {
      {"{\"confirm\":true}", "--json --passes 1 "},
      {"{\"confirm\":true,\"mode\":\"full\",\"profile\":\"quick\",\"passes\":3}",
       "--json --full --quick --passes 3 "},
      {"{\"confirm\":true,\"passes\":0}", "--json --passes 1 "},
      {"{\"confirm\":true,\"passes\":-5}", "--json --passes 1 "},
      {"{\"confirm\":true,\"passes\":100}", "--json --passes 16 "},
      {"{\"confirm\":true,\"profile\":\"Quick\",\"mode\":\"offline\"}", "--json --passes 1 "},
      {"{\"confirm\":true,\"profile\":\"thorough\",\"extended\":true,\"mem\":\"2G\"}",
       "--json --thorough --extended-tests --mem 2G --passes 1 "},
      {"{\"confirm\":true,\"profile\":\"standard\",\"extended\":false}",
       "--json --standard --passes 1 "},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    conn_t conn(m.d.sock);
    auto frames = stream_all(conn, op_req("marrowick_run", c.args));
    EXPECT_EQ(args_of(frames), c.cmdline);
    // The events arrive as objects, the other lines as logs with their
    // stream; the empty line is dropped; the exit status ends the stream.
    EXPECT_TRUE(has(frames[0], "\"event\":\"chunk\",\"job_id\":\""));
    EXPECT_TRUE(has(frames[0], "\"data\":{\"arg\":\"--json\"}"));
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[frames.size() - 1], "{\"id\":\"t\",\"event\":\"done\",\"ok\":true,\"exit_code\":3}");
    std::vector<std::string> logs;
    for (auto &f : frames)
      if (has(f, "\"event\":\"log\"")) logs.push_back(f);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0], "{\"id\":\"t\",\"event\":\"log\",\"stream\":1,\"msg\":\"not an event\"}");
    EXPECT_EQ(logs[1], "{\"id\":\"t\",\"event\":\"log\",\"stream\":2,\"msg\":\"{on stderr}\"}");
    EXPECT_EQ(frames.size(), static_cast<size_t>(std::count(c.cmdline.begin(), c.cmdline.end(), ' ') + 3));
  }
}

TEST(MarrowickRunTest, FailuresEndTheStream) {
  mk_daemon m;
  ASSERT_TRUE(m.started);
  conn_t conn(m.d.sock);
  // Not installed: even a request without "confirm" is told so.
  for (const char *args : {"{}", "{\"confirm\":true}"}) {
    auto frames = stream_all(conn, op_req("marrowick_run", args));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(has(frames[0], "\"event\":\"error\",\"job_id\":\""));
    EXPECT_TRUE(has(frames[0], "\"ok\":false,\"code\":\"ENOENT\",\"error\":\"marrowick binary not found\"}"));
  }
  write_tool(m.bin, "marrowick", fake_tester);
  for (const char *args : {"{}", "{\"confirm\":false}", "{\"confirm\":1}", "{\"confirm\":\"yes\"}"}) {
    SCOPED_TRACE(args);
    auto frames = stream_all(conn, op_req("marrowick_run", args));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(has(frames[0], "\"code\":\"EREQ\",\"error\":\"confirm=true required\"}"));
  }
  // A file the kernel cannot execute: the child exits 127.
  write_tool(m.bin, "marrowick", "not a program\n");
  auto frames = stream_all(conn, op_req("marrowick_run", "{\"confirm\":true}"));
  EXPECT_EQ(frames.back(), "{\"id\":\"t\",\"event\":\"done\",\"job_id\":\"" +
                               json_str(frames.back(), "job_id") + "\",\"ok\":true,\"exit_code\":127}");
}

// Only a line that is one whole JSON value goes out as an event; one that
// merely begins with '{' (cut, garbled, trailing text, not UTF-8) is a log
// line, so every frame stays valid JSON and every chunk carries an object.
TEST(MarrowickRunTest, LinesThatAreNotWholeEventsAreLogs) {
  mk_daemon m;
  ASSERT_TRUE(m.started);
  write_tool(m.bin, "marrowick",
             "#!/bin/sh\n"
             "echo '{\"event\":\"start\",\"n\":[1,{\"x\":null}]}'\n"
             "echo '{\"event\":\"map\",\"cell'\n"
             "echo '{\"a\":1} and more'\n"
             "echo '{not json}'\n"
             "printf '{\"bad\":\"\\377\\001\"}\\n'\n"
             "echo '{\"event\":\"summary\"}'\n");
  conn_t conn(m.d.sock);
  auto frames = stream_all(conn, op_req("marrowick_run", "{\"confirm\":true}"));
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_TRUE(has(frames[0], "\"event\":\"chunk\",\"job_id\":\""));
  EXPECT_TRUE(has(frames[0], "\"data\":{\"event\":\"start\",\"n\":[1,{\"x\":null}]}}"));
  const char *logs[] = {"{\\\"event\\\":\\\"map\\\",\\\"cell", "{\\\"a\\\":1} and more", "{not json}",
                        "{\\\"bad\\\":\\\"\xef\xbf\xbd\\u0001\\\"}"};
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(frames[1 + i], std::string("{\"id\":\"t\",\"event\":\"log\",\"stream\":1,\"msg\":\"") + logs[i] + "\"}");
  EXPECT_EQ(frames[5], "{\"id\":\"t\",\"event\":\"chunk\",\"data\":{\"event\":\"summary\"}}");
  for (auto &f : frames) EXPECT_EQ(json_is_value(f.data(), f.size()), 1) << f;
}

// The built tester, capped at 16 MiB: every line it prints is one event and
// arrives whole as the "data" object of a chunk, in order, start to summary.
TEST(MarrowickRunTest, RealTesterEventsArriveAsChunks) {
  mk_daemon m;
  ASSERT_TRUE(m.started);
  ASSERT_EQ(symlink(MARROWICK_BIN, (m.bin + "/marrowick").c_str()), 0);
  conn_t conn(m.d.sock);
  auto frames = stream_all(
      conn, op_req("marrowick_run", "{\"confirm\":true,\"mem\":\"16M\",\"profile\":\"quick\"}"));
  ASSERT_GE(frames.size(), 3u);
  EXPECT_TRUE(has(frames[0], "{\"id\":\"t\",\"event\":\"chunk\",\"job_id\":\""));
  EXPECT_TRUE(has(frames[0], "\"data\":{\"event\":\"start\","));
  EXPECT_TRUE(has(frames[frames.size() - 2], "\"data\":{\"event\":\"summary\",\"verdict\":\"PASS\""));
  EXPECT_EQ(frames.back(), "{\"id\":\"t\",\"event\":\"done\",\"ok\":true,\"exit_code\":0}");
  bool saw_map = false;
  for (size_t i = 0; i + 1 < frames.size(); i++) {
    const std::string &f = frames[i];
    SCOPED_TRACE(f.substr(0, 200));
    size_t p = f.find("\"data\":{\"event\":\"");
    ASSERT_NE(p, std::string::npos);
    EXPECT_EQ(f.substr(f.size() - 2), "}}");  // the object ends the frame
    if (has(f, "\"event\":\"map\"")) {
      saw_map = true;
      EXPECT_EQ(json_str(f, "cell_states").size(), 2160u);
    }
  }
  EXPECT_TRUE(saw_map);
}

// "_cancel" on a second connection ends a long run: SIGTERM, the tester
// stops, the stream ends with "done", and no tester is left behind.
TEST(MarrowickRunTest, CancelEndsTheTesterAndTheStream) {
  mk_daemon m;
  ASSERT_TRUE(m.started);
  ASSERT_EQ(symlink(MARROWICK_BIN, (m.bin + "/marrowick").c_str()), 0);
  conn_t conn(m.d.sock);
  ASSERT_EQ(vc_send(conn.fd, op_req("marrowick_run", "{\"confirm\":true,\"mem\":\"64M\",\"passes\":16,"
                                                     "\"profile\":\"thorough\"}")),
            0);
  std::string first = conn.next();
  std::string job = json_str(first, "job_id");
  ASSERT_EQ(job.size(), 16u) << first;
  conn_t other(m.d.sock);
  EXPECT_EQ(other.ask(op_req("_cancel", "{\"job_id\":\"" + job + "\"}")),
            "{\"id\":\"t\",\"ok\":true,\"result\":{\"cancelled\":true}}");
  auto rest = read_rest(conn);
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(has(rest.back(), "{\"id\":\"t\",\"event\":\"done\",\"ok\":true,\"exit_code\":")) << rest.back();
  // A run cut short does not end with a PASS summary of all 16 passes.
  for (auto &f : rest) EXPECT_FALSE(has(f, "\"end_reason\":\"completed\""));
}

// A tester that ignores SIGTERM is killed after the 500 ms grace.
TEST(MarrowickRunTest, CancelKillsATesterThatIgnoresTerm) {
  mk_daemon m;
  ASSERT_TRUE(m.started);
  write_tool(m.bin, "marrowick",
             "#!/bin/sh\ntrap '' TERM\necho '{\"event\":\"ready\"}'\n"
             "while :; do sleep 0.05; done\n");
  conn_t conn(m.d.sock);
  ASSERT_EQ(vc_send(conn.fd, op_req("marrowick_run", "{\"confirm\":true}")), 0);
  std::string first = conn.next();
  ASSERT_TRUE(has(first, "\"data\":{\"event\":\"ready\"}")) << first;
  conn_t other(m.d.sock);
  uint64_t t0 = now_ms();
  other.ask(op_req("_cancel", "{\"job_id\":\"" + json_str(first, "job_id") + "\"}"));
  EXPECT_EQ(conn.next(), "{\"id\":\"t\",\"event\":\"done\",\"ok\":true,\"exit_code\":-1}");
  EXPECT_GE(now_ms() - t0, 450u);  // not before the grace
}

// A run whose client has gone is stopped, whether the tester is quiet or
// still printing: nobody could receive its result or cancel it.
TEST(MarrowickRunTest, TesterStopsWhenItsClientLeaves) {
  mk_daemon m;
  ASSERT_TRUE(m.started);
  for (const char *loop : {"sleep 0.05", "echo '{}'"}) {
    SCOPED_TRACE(loop);
    proc_marker mk;
    write_tool(m.bin, "marrowick",
               "#!/bin/sh\necho '{\"event\":\"ready\"}'\n"
               "exec sh -c 'while :; do " + std::string(loop) + "; done' " + mk.text + "\n");
    {
      conn_t conn(m.d.sock);
      ASSERT_EQ(vc_send(conn.fd, op_req("marrowick_run", "{\"confirm\":true}")), 0);
      std::string first = conn.next();
      ASSERT_TRUE(has(first, "\"data\":{\"event\":\"ready\"}")) << first;
      ASSERT_TRUE(mk.wait_count(1, 10000));
    }
    EXPECT_TRUE(mk.wait_gone(10000)) << mk.count();
  }
}

std::string comms_in(const std::string &sock) {
  conn_t c(sock);
  auto frames = stream_all(c, op_req("exec", "{\"cmd\":\"sh\",\"argv\":[\"-c\",\"cat /proc/[0-9]*/comm\"]}"));
  std::string comms = "\n";
  for (auto &f : frames) comms += json_str(f, "text") + "\n";
  return comms;
}

size_t count_of(const std::string &s, const std::string &part) {
  size_t n = 0;
  for (size_t p = 0; (p = s.find(part, p)) != std::string::npos; p++) n++;
  return n;
}

// Alone in its PID namespace the daemon can only find testers it started.
// They run as "exec" children, so the daemon reaps them once they are killed.
TEST(MarrowickKillTest, CountsExactNamesOnly) {
  if (!pid_namespace_available()) GTEST_SKIP() << "no PID namespaces here; never kill outside one";
  mk_daemon m(true);
  ASSERT_TRUE(m.started);
  std::string sleeper = "#!/bin/sh\nwhile :; do sleep 0.2; done\n";
  write_tool(m.bin, "marrowick", sleeper);
  write_tool(m.bin, "marrowick-x86_64", sleeper);
  conn_t conn(m.d.sock);
  EXPECT_EQ(conn.ask(op_req("marrowick_kill")), "{\"id\":\"t\",\"ok\":true,\"result\":{\"killed\":0}}");
  std::vector<std::unique_ptr<conn_t>> runs;
  for (const char *name : {"marrowick", "marrowick", "marrowick-x86_64"}) {
    runs.push_back(std::make_unique<conn_t>(m.d.sock));
    ASSERT_EQ(vc_send(runs.back()->fd, op_req("exec", "{\"cmd\":\"" + m.bin + "/" + name + "\"}")), 0);
  }
  std::string comms;
  for (int i = 0; i < 200; i++) {
    comms = comms_in(m.d.sock);
    if (count_of(comms, "\nmarrowick\n") == 2 && has(comms, "\nmarrowick-x86_6\n")) break;
    usleep(20000);
  }
  ASSERT_EQ(count_of(comms, "\nmarrowick\n"), 2u) << comms;
  EXPECT_EQ(conn.ask(op_req("marrowick_kill")), "{\"id\":\"t\",\"ok\":true,\"result\":{\"killed\":2}}");
  for (int i = 0; i < 2; i++) {
    auto rest = read_rest(*runs[i]);
    EXPECT_TRUE(has(rest.back(), "\"event\":\"done\",") && has(rest.back(), "\"ok\":true,\"exit_code\":-1}")) << rest.back();
  }
  EXPECT_EQ(conn.ask(op_req("marrowick_kill")), "{\"id\":\"t\",\"ok\":true,\"result\":{\"killed\":0}}");
  comms = comms_in(m.d.sock);
  EXPECT_TRUE(has(comms, "\nmarrowick-x86_6\n")) << comms;
}

}  // namespace
