// The network operations through the daemon's socket. Every daemon here
// runs in a network namespace of its own whose only interface is its
// loopback, so the real iperf3 can use its default port and ss sees only
// the sockets a test made; a stand-in iperf3 is bind-mounted over the real
// one in the daemon's mount namespace where a test needs to see the
// command line.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "ops_fixture.h"
#include "util.h"

namespace {

// In the freshly forked daemon: async-signal-safe calls only.
bool loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr = {};
  memcpy(ifr.ifr_name, "lo", 3);
  bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(s);
  return up;
}

bool netns_available() {
  std::string out;
  return run_capture({"/usr/bin/unshare", "--net", "/bin/true"}, &out) == 0;
}

struct net_daemon {
  daemon_proc d;
  std::string standin;  // the stand-in iperf3, when there is one
  bool started = false;
  // script: the stand-in's text ("" for the real iperf3); in_pid_ns: alone
  // in a PID namespace as well, for operations that act on every process.
  explicit net_daemon(const std::string &script = "", bool in_pid_ns = false) {
    d.prepare();
    if (!script.empty()) standin = write_tool(d.dir, "iperf3", script);
    std::string tool = standin;
    d.in_child = [tool] {
      if (unshare(CLONE_NEWNET | CLONE_NEWNS) < 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 || !loopback_up())
        _exit(126);
      if (!tool.empty() && mount(tool.c_str(), "/usr/bin/iperf3", nullptr, MS_BIND, nullptr) < 0)
        _exit(126);
    };
    // Tool discovery looks on PATH last: only the system directories.
    scoped_env path("PATH", "/usr/sbin:/usr/bin");
    started = in_pid_ns ? start_in_pid_namespace(d, VORND_BIN) : d.start(VORND_BIN);
  }
};

std::string line_data(const std::string &text) {
  return "{\"type\":\"line\",\"stream\":1,\"text\":\"" + text + "\"}";
}

// A connection whose reads give up after a minute instead of hanging.
std::unique_ptr<conn_t> open_conn(const std::string &sock) {
  auto c = std::make_unique<conn_t>(sock);
  conn_timeout(*c, 60);
  return c;
}

// Waits up to ms for net_ports with args to hold part; the last text.
std::string ports_until(const std::string &sock, const std::string &args, const std::string &part,
                        int ms) {
  std::string r;
  for (uint64_t end = now_ms() + static_cast<uint64_t>(ms); now_ms() < end; usleep(50000)) {
    conn_t c(sock);
    r = json_str(c.ask(op_req("net_ports", args)), "text");
    if (has(r, part)) break;
  }
  return r;
}

const char *const echo_iperf =
    "#!/bin/sh\n"
    "echo \"args: $*\"\n"
    "echo '{\"whole\": [1, 2]}'\n"
    "echo 'on \"stderr\"' >&2\n"
    "exit 3\n";

// The stand-in's command line follows the request; its lines come back in
// order (stderr merged into stream 1), and its exit status ends the stream.
TEST(IperfTest, CommandLinesFollowTheRequest) {
  if (!netns_available()) GTEST_SKIP() << "no network namespaces here";
  net_daemon n(echo_iperf);
  ASSERT_TRUE(n.started);
  struct {
    const char *op, *args, *argv;
  } cases[] = {
      {"iperf3_client", "{\"host\":\"127.0.0.1\"}", "-c 127.0.0.1 -p 5201 -t 10 -P 1 -i 1 -J"},
      {"iperf3_client",
       "{\"host\":\"h\",\"port\":9,\"time\":3,\"parallel\":4,\"udp\":true,\"reverse\":true,\"json\":false}",
       "-c h -p 9 -t 3 -P 4 -i 1 -u -R"},
      {"iperf3_client", "{\"host\":\"h\",\"port\":99999999999,\"time\":-1,\"udp\":false}",
       "-c h -p 99999999999 -t -1 -P 1 -i 1 -J"},
      {"iperf3_server", "", "-s -p 5201"},
      {"iperf3_server", "{\"port\":5202,\"one_off\":true,\"json\":true}", "-s -p 5202 -1 -J"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    auto conn = open_conn(n.d.sock);
    auto frames = stream_all(*conn, op_req(c.op, c.args));
    ASSERT_EQ(frames.size(), 4u);
    std::string job = json_str(frames[0], "job_id");
    ASSERT_EQ(job.size(), 16u) << frames[0];
    EXPECT_EQ(frames[0], "{\"id\":\"t\",\"event\":\"chunk\",\"job_id\":\"" + job + "\",\"data\":" +
                             line_data(std::string("args: ") + c.argv) + "}");
    EXPECT_EQ(frames[1], "{\"id\":\"t\",\"event\":\"chunk\",\"data\":{\"whole\": [1, 2]}}");
    EXPECT_EQ(frames[2], "{\"id\":\"t\",\"event\":\"chunk\",\"data\":" + line_data("on \\\"stderr\\\"") + "}");
    EXPECT_EQ(frames[3], "{\"id\":\"t\",\"event\":\"done\",\"ok\":true,\"exit_code\":3}");
  }
}

TEST(IperfTest, Failures) {
  if (!netns_available()) GTEST_SKIP() << "no network namespaces here";
  net_daemon n(echo_iperf);
  ASSERT_TRUE(n.started);
  conn_t conn(n.d.sock);
  for (const char *args : {"", "{}", "{\"host\":\"\"}", "{\"port\":5201}"})
    EXPECT_EQ(conn.ask(op_req("iperf3_client", args)), err("EREQ", "host required")) << args;
  // A file that cannot be executed is no tool: not found, before the host
  // is looked at.
  ASSERT_EQ(chmod(n.standin.c_str(), 0644), 0);
  EXPECT_EQ(conn.ask(op_req("iperf3_client")), err("ENOENT", "iperf3 not found"));
  EXPECT_EQ(conn.ask(op_req("iperf3_server")), err("ENOENT", "iperf3 not found"));
}

// The real iperf3 on the namespace's loopback: a server for one test, and
// a client whose JSON report, many lines long, arrives as one chunk. iperf3
// holds its output back while it writes into a pipe, so the server's
// readiness shows in ss, not in its stream.
TEST(IperfTest, OneOffServerAndJsonClient) {
  if (!netns_available()) GTEST_SKIP() << "no network namespaces here";
  net_daemon n;
  ASSERT_TRUE(n.started);
  auto server = open_conn(n.d.sock);
  ASSERT_EQ(vc_send(server->fd, op_req("iperf3_server", "{\"one_off\":true}")), 0);
  ASSERT_TRUE(has(ports_until(n.d.sock, "", ":5201", 20000), ":5201"));
  auto client = open_conn(n.d.sock);
  auto frames = stream_all(*client, op_req("iperf3_client", "{\"host\":\"127.0.0.1\",\"time\":1}"));
  ASSERT_EQ(frames.size(), 2u) << frames[0];
  const std::string &report = frames[0];
  EXPECT_TRUE(valid_json(report));
  EXPECT_TRUE(has(report, "\"job_id\":\"")) << report;
  EXPECT_TRUE(has(report, "\"data\":{\"start\":{")) << report.substr(0, 300);
  EXPECT_TRUE(has(report, "\"intervals\":[{")) << report.substr(0, 300);
  EXPECT_TRUE(has(report, "\"end\":{\"streams\":[{")) << report.substr(0, 300);
  EXPECT_FALSE(has(report, "\n"));
  EXPECT_EQ(frames[1], "{\"id\":\"t\",\"event\":\"done\",\"ok\":true,\"exit_code\":0}");
  // The server has served its one test and ends by itself, its text lines
  // before the end.
  auto rest = read_rest(*server);
  ASSERT_GE(rest.size(), 2u);
  EXPECT_TRUE(has(rest[0], "\"job_id\":\""));
  EXPECT_EQ(rest.back(), "{\"id\":\"t\",\"event\":\"done\",\"ok\":true,\"exit_code\":0}");
  bool listening = false;
  for (auto &f : rest) {
    EXPECT_TRUE(valid_json(f)) << f;
    listening = listening || has(f, "\"data\":" + line_data("Server listening on 5201 (test #1)"));
  }
  EXPECT_TRUE(listening);
}

TEST(NetTest, AddressesAndPortsOfAnEmptyNamespace) {
  if (!netns_available()) GTEST_SKIP() << "no network namespaces here";
  net_daemon n(echo_iperf);
  ASSERT_TRUE(n.started);
  conn_t conn(n.d.sock);
  EXPECT_EQ(conn.ask(op_req("net_addrs")), ok("{\"addrs\":[{\"iface\":\"lo\",\"addr\":\"127.0.0.1/8\"}]}"));
  // No sockets at all; the kind comes back as sent (cut to 15 bytes).
  EXPECT_EQ(conn.ask(op_req("net_ports", "{\"kind\":\"a\\\"b\\\\c\"}")),
            ok("{\"tool\":\"ss\",\"kind\":\"a\\\"b\\\\c\",\"text\":\"\"}"));
  EXPECT_EQ(conn.ask(op_req("net_ports", "{\"kind\":\"established-and-more\"}")),
            ok("{\"tool\":\"ss\",\"kind\":\"established-and\",\"text\":\"\"}"));
  EXPECT_EQ(conn.ask(op_req("net_ports")), ok("{\"tool\":\"ss\",\"kind\":\"listen\",\"text\":\"\"}"));
}

std::string comms_in(const std::string &sock) {
  conn_t c(sock);
  auto frames = stream_all(c, op_req("exec", exec_args("cat /proc/[0-9]*/comm")));
  std::string comms = "\n";
  for (auto &f : frames)
    if (json_str(f, "text") != "<none>") comms += json_str(f, "text") + "\n";
  return comms;
}

// A server and a client through the daemon in one namespace: ss shows the
// listening socket and the connection in their views, with their owner
// when asked; a client whose connection closes is stopped; iperf3_kill
// stops the iperf3 processes (and the architecture-suffixed name) and
// nothing else.
TEST(IperfTest, PortsAndKill) {
  if (!netns_available()) GTEST_SKIP() << "no network namespaces here";
  if (!pid_namespace_available()) GTEST_SKIP() << "no PID namespaces here; never kill outside one";
  net_daemon n("", true);
  ASSERT_TRUE(n.started);
  conn_t conn(n.d.sock);
  EXPECT_EQ(conn.ask(op_req("iperf3_kill")), ok("{\"killed\":0}"));

  auto server = open_conn(n.d.sock);
  ASSERT_EQ(vc_send(server->fd, op_req("iperf3_server")), 0);
  std::string listen = ports_until(n.d.sock, "", ":5201", 20000);
  EXPECT_TRUE(has(listen, "LISTEN") && has(listen, ":5201")) << listen;
  EXPECT_FALSE(has(listen, "iperf3"));
  EXPECT_TRUE(has(ports_until(n.d.sock, "{\"proc\":true}", "iperf3", 10000), "\"iperf3\""));

  auto client = open_conn(n.d.sock);
  ASSERT_EQ(vc_send(client->fd, op_req("iperf3_client", "{\"host\":\"127.0.0.1\",\"time\":120,\"json\":false}")), 0);
  std::string est = ports_until(n.d.sock, "{\"kind\":\"established\"}", "127.0.0.1", 20000);
  EXPECT_TRUE(has(est, ":5201") && has(est, "127.0.0.1")) << est;
  EXPECT_FALSE(has(est, "LISTEN"));
  // Any kind but exactly "listen" is the established view.
  std::string upper = ports_until(n.d.sock, "{\"kind\":\"LISTEN\",\"proc\":true}", "iperf3", 10000);
  EXPECT_TRUE(has(upper, "127.0.0.1") && has(upper, "\"iperf3\"")) << upper;

  client.reset();
  std::string comms;
  for (uint64_t end = now_ms() + 20000; now_ms() < end; usleep(20000)) {
    comms = comms_in(n.d.sock);
    if (occurrences(comms, "\niperf3\n") == 1) break;
  }
  ASSERT_EQ(occurrences(comms, "\niperf3\n"), 1u) << comms;

  // Stand-ins by name: the suffixed copy counts, a mere prefix does not.
  std::string bin = n.d.dir + "/bin";
  mkdir(bin.c_str(), 0755);
  std::string sleeper = "#!/bin/sh\nwhile :; do sleep 0.2; done\n";
  std::vector<std::unique_ptr<conn_t>> runs;
  for (const char *name : {"iperf3-x86_64", "iperf3x"}) {
    runs.push_back(open_conn(n.d.sock));
    ASSERT_EQ(vc_send(runs.back()->fd, op_req("exec", "{\"cmd\":\"" + write_tool(bin, name, sleeper) + "\"}")), 0);
  }
  for (uint64_t end = now_ms() + 10000; now_ms() < end; usleep(20000)) {
    comms = comms_in(n.d.sock);
    if (has(comms, "\niperf3-x86_64\n") && has(comms, "\niperf3x\n")) break;
  }
  ASSERT_TRUE(has(comms, "\niperf3-x86_64\n") && has(comms, "\niperf3x\n")) << comms;

  EXPECT_EQ(conn.ask(op_req("iperf3_kill")), ok("{\"killed\":2}"));
  auto rest = read_rest(*server);
  EXPECT_TRUE(has(rest.back(), "\"event\":\"done\",\"ok\":true,\"exit_code\":")) << rest.back();
  rest = read_rest(*runs[0]);
  EXPECT_TRUE(has(rest.back(), "\"ok\":true,\"exit_code\":-1}")) << rest.back();
  comms = comms_in(n.d.sock);
  EXPECT_TRUE(has(comms, "\niperf3x\n")) << comms;
  EXPECT_FALSE(has(comms, "\niperf3\n")) << comms;
  EXPECT_EQ(conn.ask(op_req("iperf3_kill")), ok("{\"killed\":0}"));
}

}  // namespace
