// Capture and tracing operations through the daemon's socket: strace_attach
// on a process the test starts, pcap_capture with the real tcpdump and with
// a stand-in, pcap_stream with the real pcapstream and with a stand-in. All
// traffic is UDP on loopback between sockets of the test.
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../pcapstream/capture_testing.h"
#include "binfind.h"
#include "client.h"
#include "ops_fixture.h"
#include "util.h"

namespace {

// A daemon whose tool discovery finds pcapstream (and, when given, tcpdump)
// where the test says: in the daemon's own mount namespace /opt is a fresh
// tmpfs holding a link at the first place discovery looks for a program of
// its own package, and a stand-in tcpdump is bound over the real one.
struct capture_daemon {
  daemon_proc d;
  bool started = false;
  explicit capture_daemon(const std::string &pcapstream = PCAPSTREAM_BIN,
                          const std::string &tcpdump = "") {
    char real_tcpdump[512] = "";
    if (!tcpdump.empty() && binfind("tcpdump", nullptr, real_tcpdump, sizeof real_tcpdump) < 0)
      return;
    std::string target = real_tcpdump;
    d.prepare();
    d.in_child = [pcapstream, tcpdump, target] {
      if (unshare(CLONE_NEWNS) < 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
          mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") < 0 || mkdir("/opt/vorn", 0755) < 0 ||
          mkdir("/opt/vorn/dist", 0755) < 0 || mkdir("/opt/vorn/dist/pcapstream", 0755) < 0 ||
          symlink(pcapstream.c_str(), "/opt/vorn/dist/pcapstream/pcapstream") < 0)
        _exit(126);
      if (!tcpdump.empty() && mount(tcpdump.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) < 0)
        _exit(126);
    };
    started = d.start(VORND_BIN);
  }
};

// Pings carry ten bytes: 52 bytes on the wire, 68 in a pcap record.
const size_t k_pcap_header = 24, k_ping_record = 16 + 52;

bool readable(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

std::string b64_bytes(const std::string &b64) {
  std::vector<unsigned char> buf(b64.size() + 4);
  ssize_t n = b64_decode(b64.data(), b64.size(), buf.data(), buf.size());
  return n < 0 ? "<bad base64>" : std::string(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
}

// tcpdump's reading of a pcap file: one line per packet, or its complaint.
std::vector<std::string> tcpdump_read(const std::string &bytes) {
  tmp_dir t;
  std::string f = t.path + "/read.pcap";
  std::ofstream(f, std::ios::binary) << bytes;
  std::string out;
  std::vector<std::string> lines;
  if (run_capture({"/usr/bin/tcpdump", "-nn", "-r", f}, &out) != 0) return {"<unreadable>"};
  for (size_t p = 0, e; p < out.size(); p = e + 1) {
    e = out.find('\n', p);
    if (e == std::string::npos) e = out.size();
    if (e > p) lines.push_back(out.substr(p, e - p));
  }
  return lines;
}

// Pings the port every 50 ms until the connection has a frame, then returns it.
std::string ping_until_frame(conn_t &c, const loopback_udp &u, int ms) {
  long long end = mono_ms() + ms;
  while (mono_ms() < end) {
    u.send(10);
    if (readable(c.fd, 50)) return c.next();
  }
  return "<timeout>";
}

std::string leftover_capture_dirs(pid_t daemon) {
  glob_t g;
  std::string pattern = "/tmp/vorn_pcap_*/vorn_pcap_" + std::to_string(daemon) + "_*";
  std::string found;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; i++) found += std::string(g.gl_pathv[i]) + " ";
  globfree(&g);
  return found;
}

std::string cancel_req(const std::string &job) {
  return "{\"id\":\"c\",\"op\":\"_cancel\",\"args\":{\"job_id\":\"" + job + "\"}}";
}

// ---- refusals ----

TEST(CaptureArgsTest, RefusalsInTheirOrder) {
  capture_daemon m;
  ASSERT_TRUE(m.started) << m.d.log();
  conn_t c(m.d.sock);
  conn_timeout(c, 60);
  std::string hex = "0123456789abcdef0123456789abcdef";
  struct {
    std::string op, args, want;
  } cases[] = {
      {"strace_attach", "{}", err("EREQ", "pid must be > 1")},
      {"strace_attach", "{\"pid\":1}", err("EREQ", "pid must be > 1")},
      {"strace_attach", "{\"pid\":2147483648}", err("EREQ", "pid must be > 1")},
      {"strace_attach", "{\"pid\":" + std::to_string(m.d.pid) + ",\"filter\":\"a b\"}",
       err("EFORBIDDEN", "refusing to trace the daemon")},
      {"strace_attach", "{\"pid\":2,\"filter\":\"open read\"}", err("EREQ", "invalid trace filter")},
      {"strace_attach", "{\"pid\":2,\"filter\":\"open;read\"}", err("EREQ", "invalid trace filter")},
      {"pcap_capture", "{\"bpf\":\"'\"}", err("EREQ", "iface required")},
      {"pcap_capture", "{\"iface\":\"lo;x\",\"bpf\":\"'\"}", err("EREQ", "invalid iface")},
      {"pcap_capture", "{\"iface\":\"lo\",\"bpf\":\"port 53'\"}", err("EREQ", "invalid filter expression")},
      {"pcap_capture", "{\"iface\":\"lo\",\"bpf\":\"port 53;\"}", err("EREQ", "invalid filter expression")},
      {"pcap_capture", "{\"iface\":\"nosuchif0\",\"seconds\":1}",
       err("EIO", "capture produced no file (iface down?)")},
      {"pcap_stream", "{\"out\":\"x\"}", err("EREQ", "iface required")},
      {"pcap_stream", "{\"iface\":\"e th0\"}", err("EREQ", "invalid iface")},
      {"pcap_stream", "{\"iface\":\"lo\",\"bpf\":\"$x\",\"out\":\"x\"}", err("EREQ", "invalid filter expression")},
      {"pcap_stream", "{\"iface\":\"lo\",\"out\":\"/share/x/pcap_cache/" + hex + ".pcap2\"}",
       err("EREQ", "invalid out path")},
      {"pcap_stream", "{\"iface\":\"lo\",\"out\":\"/share/x/pcap_cache/0123456789ABCDEF0123456789abcdef.pcap\"}",
       err("EREQ", "invalid out path")},
  };
  for (const auto &k : cases) EXPECT_EQ(k.want, c.ask(op_req(k.op, k.args))) << k.op << " " << k.args;

  // A process that does not exist is found out once the stream has begun.
  std::vector<std::string> f = stream_all(c, op_req("strace_attach", "{\"pid\":2147483647}"));
  ASSERT_EQ(1u, f.size());
  EXPECT_TRUE(has(f[0], "\"event\":\"error\"")) << f[0];
  EXPECT_TRUE(has(f[0], "\"ok\":false,\"code\":\"ESRCH\",\"error\":\"no such process\"}")) << f[0];
}

// ---- strace_attach ----

// Only the traced calls come through, as escaped lines; a cancel ends the
// trace and leaves the process running, no longer traced.
TEST(StraceAttachTest, FilteredTraceUntilCancelled) {
  capture_daemon m;
  ASSERT_TRUE(m.started) << m.d.log();
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", "while :; do : > /dev/null; sleep 0.05; done",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  conn_t c(m.d.sock), other(m.d.sock);
  conn_timeout(c, 60);
  ASSERT_EQ(0, vc_send(c.fd, op_req("strace_attach", "{\"pid\":" + std::to_string(child) +
                                                         ",\"filter\":\"openat\"}")));
  std::string first = c.next();
  std::string job = json_str(first, "job_id");
  EXPECT_EQ(16u, job.size()) << first;
  std::vector<std::string> frames = {first};
  bool saw_open = false;
  for (int i = 0; i < 2000 && !saw_open; i++) {
    frames.push_back(c.next());
    saw_open = has(frames.back(), "openat(");
    if (!has(frames.back(), "\"event\":\"chunk\"")) break;
  }
  EXPECT_TRUE(saw_open) << frames.back();
  EXPECT_TRUE(has(other.ask(cancel_req(job)), "\"ok\":true"));
  for (const std::string &f : read_rest(c)) frames.push_back(f);
  ASSERT_TRUE(has(frames.back(), "\"event\":\"done\",\"ok\":true,\"exit_code\":")) << frames.back();
  for (size_t i = 0; i + 1 < frames.size(); i++) {
    const std::string &f = frames[i];
    EXPECT_TRUE(valid_json(f)) << f;
    EXPECT_TRUE(has(f, "\"event\":\"chunk\"") && has(f, "\"data\":{\"t\":")) << f;
    // Without the filter the shell's forks and waits would show.
    EXPECT_FALSE(has(f, "wait4(") || has(f, "clone(") || has(f, "execve(")) << f;
  }
  // Still running and not held by a tracer.
  std::string stat = slurp("/proc/" + std::to_string(child) + "/status");
  EXPECT_TRUE(has(stat, "TracerPid:\t0\n")) << stat;
  EXPECT_EQ(0, waitpid(child, nullptr, WNOHANG));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// ---- pcap_capture ----

TEST(PcapCaptureTest, FilteredLoopbackCaptureComesBackReadable) {
  capture_daemon m;
  ASSERT_TRUE(m.started) << m.d.log();
  loopback_udp wanted;
  conn_t c(m.d.sock);
  conn_timeout(c, 60);
  ASSERT_EQ(0, vc_send(c.fd, op_req("pcap_capture", "{\"iface\":\"lo\",\"count\":3,\"seconds\":30,"
                                                    "\"snaplen\":100,\"bpf\":\"" +
                                                        wanted.filter() + "\"}")));
  std::string r = ping_until_frame(c, wanted, 40000);
  ASSERT_TRUE(has(r, "{\"id\":\"t\",\"ok\":true,\"result\":{\"iface\":\"lo\",\"packets\":3,\"bytes\":")) << r;
  std::string pcap = b64_bytes(json_str(r, "pcap_b64"));
  EXPECT_EQ(static_cast<long long>(pcap.size()), json_num(r, "bytes"));
  std::vector<std::string> lines = tcpdump_read(pcap);
  ASSERT_EQ(3u, lines.size()) << pcap.size();
  for (const std::string &l : lines)
    EXPECT_TRUE(has(l, "127.0.0.1." + std::to_string(wanted.port) + ": UDP, length 10")) << l;
  EXPECT_EQ("", leftover_capture_dirs(m.d.pid));
}

// tcpdump alone would wait for a packet to end its rotation; the daemon
// ends a quiet capture when its seconds are over.
TEST(PcapCaptureTest, QuietCaptureEndsAfterItsSeconds) {
  capture_daemon m;
  ASSERT_TRUE(m.started) << m.d.log();
  loopback_udp unused;
  conn_t c(m.d.sock);
  conn_timeout(c, 60);
  long long t0 = mono_ms();
  std::string r = c.ask(op_req("pcap_capture", "{\"iface\":\"lo\",\"seconds\":1,\"bpf\":\"" +
                                                   unused.filter() + "\"}"));
  long long took = mono_ms() - t0;
  std::string header = b64_bytes(json_str(r, "pcap_b64"));
  EXPECT_EQ(ok("{\"iface\":\"lo\",\"packets\":0,\"bytes\":24,\"pcap_b64\":\"" +
                json_str(r, "pcap_b64") + "\"}"),
            r);
  EXPECT_EQ(0u, tcpdump_read(header).size());
  EXPECT_GE(took, 1000);
  EXPECT_LT(took, 20000);
  EXPECT_EQ("", leftover_capture_dirs(m.d.pid));
}

// A stand-in tcpdump logs its arguments and leaves behind what the mode file
// says: a small capture, one above the size limit, a link, or nothing.
const char k_tcpdump_standin[] =
    "#!/bin/sh\n"
    "dir=@DIR@\n"
    "echo \"$*\" >> \"$dir/argv.log\"\n"
    "while [ $# -gt 0 ]; do [ \"$1\" = -w ] && file=$2; shift; done\n"
    "case $(cat \"$dir/mode\") in\n"
    "  small) printf abc > \"$file\"; echo '  7 packets captured' >&2 ;;\n"
    "  big) truncate -s 6291457 \"$file\" ;;\n"
    "  link) ln -s \"$dir/secret\" \"$file\" ;;\n"
    "esac\n";

TEST(PcapCaptureTest, ArgumentsAndWhatTheFileHolds) {
  tmp_dir t;
  std::string script = k_tcpdump_standin;
  script.replace(script.find("@DIR@"), 5, t.path);
  std::string tool = write_tool(t.path, "tcpdump", script);
  write_tool(t.path, "secret", "secret");
  capture_daemon m(PCAPSTREAM_BIN, tool);
  ASSERT_TRUE(m.started) << m.d.log();
  conn_t c(m.d.sock);
  conn_timeout(c, 60);
  std::string pidpart = "/vorn_pcap_" + std::to_string(m.d.pid) + "_";
  struct {
    const char *mode, *args, *argv_head, *argv_tail;
    std::string want;
  } cases[] = {
      {"small", "{\"iface\":\"lo\",\"bpf\":\"port 53\"}", "-i lo -c 300 -G 10 -W 1 -s 2000 -w ",
       ".pcap port 53", ok("{\"iface\":\"lo\",\"packets\":7,\"bytes\":3,\"pcap_b64\":\"YWJj\"}")},
      {"small", "{\"iface\":\"eth0.5\",\"count\":0,\"seconds\":0,\"snaplen\":10}",
       "-i eth0.5 -c 1 -G 1 -W 1 -s 96 -w ", ".pcap",
       ok("{\"iface\":\"eth0.5\",\"packets\":7,\"bytes\":3,\"pcap_b64\":\"YWJj\"}")},
      {"none", "{\"iface\":\"lo\",\"count\":10000,\"seconds\":61,\"snaplen\":70000,"
               "\"bpf\":\"a b c d e f g h i j k l m n\"}",
       "-i lo -c 3000 -G 60 -W 1 -s 65535 -w ", ".pcap a b c d e f g h i j k l m",
       err("EIO", "capture produced no file (iface down?)")},
      {"big", "{\"iface\":\"lo\"}", "-i lo ", ".pcap",
       err("E2BIG", "capture too large — lower count/snaplen")},
      {"link", "{\"iface\":\"lo\"}", "-i lo ", ".pcap", err("EIO", "cannot read capture file")},
  };
  for (const auto &k : cases) {
    write_tool(t.path, "mode", k.mode);
    EXPECT_EQ(k.want, c.ask(op_req("pcap_capture", k.args))) << k.mode << " " << k.args;
    std::string argv = slurp(t.path + "/argv.log");
    unlink((t.path + "/argv.log").c_str());
    EXPECT_EQ(0u, argv.find(k.argv_head)) << argv;
    EXPECT_TRUE(has(argv, std::string(k.argv_tail) + "\n")) << argv;
    // The file lay in a directory of its own under /tmp, gone now.
    size_t w = argv.find(" -w /tmp/vorn_pcap_");
    size_t name = argv.find(pidpart);
    ASSERT_TRUE(w != std::string::npos && name != std::string::npos) << argv;
    std::string dir = argv.substr(w + 4, name - w - 4);
    EXPECT_EQ(std::string::npos, dir.find(' ')) << argv;
    struct stat sb;
    EXPECT_NE(0, lstat(dir.c_str(), &sb)) << dir;
  }
  EXPECT_EQ("secret", slurp(t.path + "/secret"));
}

// ---- pcap_stream ----

// The chunks decode to one pcap stream holding the test's packets; the same
// bytes land in the owner-only "out" file; a cancel ends the stream with
// pcapstream's clean exit.
TEST(PcapStreamTest, ChunksDecodeToTheCapturedTraffic) {
  capture_daemon m;
  ASSERT_TRUE(m.started) << m.d.log();
  tmp_dir t;
  std::string cache = t.path + "/pcap_cache";
  mkdir(cache.c_str(), 0755);
  std::string out = cache + "/0123456789abcdef0123456789abcdef.pcap";
  loopback_udp wanted;
  conn_t c(m.d.sock), other(m.d.sock);
  conn_timeout(c, 60);
  ASSERT_EQ(0, vc_send(c.fd, op_req("pcap_stream", "{\"iface\":\"lo\",\"out\":\"" + out +
                                                       "\",\"bpf\":\"" + wanted.filter() + "\"}")));
  std::vector<std::string> frames;
  std::string stream, job;
  long long end = mono_ms() + 40000;
  while (stream.size() < k_pcap_header + 5 * k_ping_record && mono_ms() < end) {
    std::string f = ping_until_frame(c, wanted, 40000);
    frames.push_back(f);
    if (!has(f, "\"event\":\"chunk\"")) break;
    if (job.empty()) job = json_str(f, "job_id");
    stream += b64_bytes(json_str(f, "b64"));
  }
  ASSERT_EQ(16u, job.size()) << frames[0];
  EXPECT_TRUE(has(other.ask(cancel_req(job)), "\"ok\":true"));
  for (const std::string &f : read_rest(c)) {
    frames.push_back(f);
    if (has(f, "\"event\":\"chunk\"")) stream += b64_bytes(json_str(f, "b64"));
  }
  EXPECT_TRUE(has(frames.back(), "\"event\":\"done\",\"ok\":true,\"exit_code\":0}")) << frames.back();
  for (size_t i = 0; i + 1 < frames.size(); i++)
    EXPECT_TRUE(has(frames[i], "\"data\":{\"t\":") && has(frames[i], ",\"b64\":\"")) << frames[i];
  std::vector<std::string> lines = tcpdump_read(stream);
  EXPECT_GE(lines.size(), 5u);
  for (const std::string &l : lines)
    EXPECT_TRUE(has(l, "127.0.0.1." + std::to_string(wanted.port) + ": UDP, length 10")) << l;
  EXPECT_EQ(stream, slurp(out));
  struct stat sb;
  ASSERT_EQ(0, lstat(out.c_str(), &sb));
  EXPECT_EQ(0600u, sb.st_mode & 07777);
}

// A stand-in streamer shows the argument vector; its standard error never
// reaches the client, and its exit code ends the stream.
TEST(PcapStreamTest, ArgumentsOfTheStreamer) {
  tmp_dir t;
  std::string tool = write_tool(t.path, "pcapstream",
                                "#!/bin/sh\necho \"$*\" > " + t.path +
                                    "/argv.log\nprintf abc\necho noise >&2\nexit 3\n");
  capture_daemon m(tool);
  ASSERT_TRUE(m.started) << m.d.log();
  conn_t c(m.d.sock);
  conn_timeout(c, 60);
  std::string out = "/share/x/pcap_cache/0123456789abcdef0123456789abcdef.pcap";
  std::string words23;
  for (int i = 1; i <= 23; i++) words23 += (i > 1 ? " w" : "w") + std::to_string(i);
  std::string words21 = words23.substr(0, words23.find(" w22"));
  struct {
    std::string args, argv;
  } cases[] = {
      {"{\"iface\":\"lo\",\"bpf\":\"udp port 53\"}", "lo 2000 udp port 53"},
      {"{\"iface\":\"eth0:1\",\"snaplen\":1}", "eth0:1 96"},
      {"{\"iface\":\"lo\",\"snaplen\":70000,\"bpf\":\"" + words23 + " w24\"}", "lo 65535 " + words23},
      {"{\"iface\":\"lo\",\"out\":\"" + out + "\",\"bpf\":\"" + words23 + "\"}",
       "lo 2000 --out " + out + " " + words21},
  };
  for (const auto &k : cases) {
    std::vector<std::string> frames = stream_all(c, op_req("pcap_stream", k.args));
    EXPECT_EQ(k.argv + "\n", slurp(t.path + "/argv.log")) << k.args;
    std::string all;
    for (const std::string &f : frames) all += f;
    EXPECT_FALSE(has(all, "noise")) << all;
    EXPECT_EQ(1u, occurrences(all, "\"b64\":\"YWJj\"}")) << all;
    EXPECT_TRUE(has(frames.back(), "\"event\":\"done\",\"ok\":true,\"exit_code\":3}")) << all;
  }
}

}  // namespace
