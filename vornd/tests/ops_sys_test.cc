// System information, tuning and inventory operations through the daemon's
// socket: info, meminfo, services_check, sysinfo, dmidecode, dmesg,
// cpufreq_set and drop_caches (against fixture trees), bin_check, mounts.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "ops_fixture.h"
#include "util.h"

namespace {

// Runs the script under /bin/sh and drops the exit status, so a failing command still yields
// whatever it printed; callers merge stderr into stdout themselves with 2>&1.
std::string sh_output(const std::string &script) {
  std::string out;
  run_capture({"/bin/sh", "-c", script}, &out);
  return out;
}

// The expected info reply is built from the test's own uname and euid and the daemon's pid, so the
// daemon must report the same kernel identity the test process sees and its own process id.
TEST(SysInfoTest, IdentityMemoryAndKernel) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(c.ask(op_req("info")),
            ok(std::string("{\"version\":\"0.1.0\",\"machine\":\"") + u.machine + "\",\"release\":\"" +
               u.release + "\",\"sysname\":\"" + u.sysname + "\",\"euid\":" + std::to_string(geteuid()) +
               ",\"pid\":" + std::to_string(d.pid) + "}"));

  // Only mem_total and swap_total can be checked exactly; the available and free figures change
  // between the daemon's read and the test's read, so only their presence and order are checked.
  std::string mem = c.ask(op_req("meminfo"));
  long long total = 0, swap = 0;
  std::istringstream mi(slurp("/proc/meminfo"));
  for (std::string line; std::getline(mi, line);) {
    // /proc/meminfo gives kB, and the reply is in bytes: for "MemTotal:       16384 kB", substr(9)
    // leaves "       16384 kB", stoll skips the spaces and stops at the next one, giving 16384 *
    // 1024 = 16777216.
    if (line.rfind("MemTotal:", 0) == 0) total = std::stoll(line.substr(9)) * 1024;
    if (line.rfind("SwapTotal:", 0) == 0) swap = std::stoll(line.substr(10)) * 1024;
  }
  // The prefix pins mem_total as the first result field, directly followed by mem_available;
  // swap_total must close the object.
  EXPECT_TRUE(has(mem, "{\"id\":\"t\",\"ok\":true,\"result\":{\"mem_total\":" + std::to_string(total) +
                           ",\"mem_available\":"))
      << mem;
  EXPECT_TRUE(has(mem, ",\"mem_free\":")) << mem;
  EXPECT_TRUE(has(mem, ",\"swap_total\":" + std::to_string(swap) + "}}")) << mem;
  EXPECT_GT(json_num(mem, "mem_available"), 0);

  // The version and nodename go through esc because they may hold characters that need JSON
  // escaping; cpuinfo is only compared up to its first 65536 bytes.
  EXPECT_EQ(c.ask(op_req("sysinfo")),
            ok(std::string("{\"machine\":\"") + u.machine + "\",\"release\":\"" + u.release +
               "\",\"sysname\":\"" + u.sysname + "\",\"version\":\"" + esc(u.version) +
               "\",\"nodename\":\"" + esc(u.nodename) + "\",\"cpuinfo\":\"" +
               esc(slurp("/proc/cpuinfo").substr(0, 65536)) + "\"}"));
}

// The real dmidecode with and without a type filter; a type that is not all
// digits is dropped. Output and error text are collected together.
TEST(SysInfoTest, DmidecodeRunsTheTool) {
  if (access("/usr/sbin/dmidecode", X_OK) != 0) GTEST_SKIP() << "dmidecode not installed";
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  // A type made only of digits becomes "-t N"; "memory" and "1x" are dropped, so they run
  // dmidecode without a filter, just like an empty request.
  struct {
    std::string args, script;
  } cases[] = {
      {"{\"type\":\"17\"}", "/usr/sbin/dmidecode -t 17 2>&1"},
      {"{\"type\":\"memory\"}", "/usr/sbin/dmidecode 2>&1"},
      {"{\"type\":\"1x\"}", "/usr/sbin/dmidecode 2>&1"},
      {"{}", "/usr/sbin/dmidecode 2>&1"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.args);
    // The daemon's text is compared byte for byte with a second run made by the test, so this
    // relies on dmidecode printing the same output both times.
    EXPECT_EQ(c.ask(op_req("dmidecode", k.args)), ok("{\"text\":\"" + esc(sh_output(k.script)) + "\"}"));
  }
}

TEST(SysInfoTest, DmesgHonoursTheByteLimit) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  // The unlimited read is capped at 262144 bytes, and a smaller limit must return a prefix of that
  // same log.
  std::string all = json_str(c.ask(op_req("dmesg")), "data");
  ASSERT_GT(all.size(), 100u) << "kernel log too small for this test";
  EXPECT_LE(all.size(), 262144u);
  std::string hundred = json_str(c.ask(op_req("dmesg", "{\"max_bytes\":100}")), "data");
  EXPECT_EQ(hundred.size(), 100u);
  EXPECT_EQ(hundred, all.substr(0, 100));
  // A limit of zero is valid and yields an empty string rather than the default.
  EXPECT_EQ(c.ask(op_req("dmesg", "{\"max_bytes\":0}")), ok("{\"data\":\"\"}"));
  // Out-of-range limits mean the default.
  for (const char *bad : {"-1", "4194305"})
    EXPECT_EQ(json_str(c.ask(op_req("dmesg", std::string("{\"max_bytes\":") + bad + "}")), "data").substr(0, 100),
              all.substr(0, 100));
}

// Alone in its PID namespace, the daemon sees only the processes it started.
TEST(SysInfoTest, ServicesCheckFindsProcessesByName) {
  // Without PID namespaces the daemon would see the host's processes, and the "all stopped" reply
  // could not be relied on.
  if (!pid_namespace_available()) GTEST_SKIP() << "no PID namespaces here";
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(start_in_pid_namespace(d, VORND_BIN));
  // With only the daemon in its namespace, all three services must be reported as stopped, in the
  // order smb, nfs, afp.
  std::string none =
      "{\"services\":[{\"key\":\"smb\",\"label\":\"SMB / Samba\",\"running\":false},"
      "{\"key\":\"nfs\",\"label\":\"NFS\",\"running\":false},"
      "{\"key\":\"afp\",\"label\":\"AFP\",\"running\":false}]}";
  conn_t c(d.sock);
  EXPECT_EQ(c.ask(op_req("services_check")), ok(none));
  // A process named rpc.mountd, a copy of sleep.
  std::string mountd = d.dir + "/rpc.mountd";
  std::string ignored;
  // Copying sleep under the name rpc.mountd gives a process that should be reported as NFS, while
  // it behaves like sleep.
  ASSERT_EQ(run_capture({"/bin/cp", "/bin/sleep", mountd}, &ignored), 0);
  conn_t run(d.sock);
  // The exec request goes out on a second connection whose reply is never read; that connection
  // stays open, so the 30-second sleep keeps running while c polls.
  ASSERT_EQ(vc_send(run.fd, op_req("exec", "{\"cmd\":\"" + mountd + "\",\"argv\":[\"30\"]}")), 0);
  std::string reply;
  // Polls for up to 200 × 10 ms, about two seconds, for the process to show up; if it never does,
  // the full comparison below fails and shows the last reply.
  for (int i = 0; i < 200; i++) {
    reply = c.ask(op_req("services_check"));
    if (has(reply, "\"NFS\",\"running\":true")) break;
    usleep(10000);
  }
  EXPECT_EQ(reply, ok("{\"services\":[{\"key\":\"smb\",\"label\":\"SMB / Samba\",\"running\":false},"
                      "{\"key\":\"nfs\",\"label\":\"NFS\",\"running\":true},"
                      "{\"key\":\"afp\",\"label\":\"AFP\",\"running\":false}]}"));
}

// A fixture /sys tree: four CPUs with cpufreq, one without, and entries
// that only look like CPUs.
struct sys_tree {
  std::string root;
  // Everything lives under dir/fake, so the daemon sees the fixture through the root variables and
  // never touches the real /sys or /proc.
  explicit sys_tree(const std::string &dir) : root(dir + "/fake") {
    std::string cpu = root + "/sys/devices/system/cpu";
    for (const char *d : {"cpu0", "cpu1", "cpu2", "cpu3"}) mk(cpu + "/" + d + "/cpufreq/scaling_governor");
    // cpu4 has no cpufreq directory and must be skipped, which keeps the applied count at 4.
    mkdirs(cpu + "/cpu4");
    // "cpufreq" and "cpuidle" begin with "cpu" but are not numbered CPUs; their governor files
    // must stay empty.
    mk(cpu + "/cpufreq/scaling_governor");
    mk(cpu + "/cpuidle/cpufreq/scaling_governor");
    mk(root + "/proc/sys/vm/drop_caches");
  }
  static void mkdirs(const std::string &path) {
    // Creates every ancestor in turn, starting the search at index 1 so the leading '/' never
    // gives an empty path: "/a/b/c" makes "/a", "/a/b", then "/a/b/c"; errors such as EEXIST are
    // ignored.
    for (size_t p = 1; (p = path.find('/', p)) != std::string::npos; p++) mkdir(path.substr(0, p).c_str(), 0755);
    mkdir(path.c_str(), 0755);
  }
  static void mk(const std::string &file) {
    mkdirs(file.substr(0, file.rfind('/')));
    // Creates the parent directories, then an empty file, truncating it if it already exists.
    std::ofstream(file) << "";
  }
  std::string cpu(const std::string &rel) const { return root + "/sys/devices/system/cpu/" + rel; }
  // Empties a file under the CPU directory, so the next slurp shows only what the daemon writes
  // after this.
  void reset(const std::string &rel) const { std::ofstream(cpu(rel)) << ""; }
};

TEST(TuningTest, CpufreqSetWritesEveryCpuAndTurbo) {
  daemon_proc d;
  d.prepare();
  sys_tree t(d.dir);
  // Set before start so the daemon inherits it; the test build in VORND_TESTD_BIN is the one that
  // reads this root.
  scoped_env sys("VORND_TEST_SYS_ROOT", t.root);
  ASSERT_TRUE(d.start(VORND_TESTD_BIN));
  conn_t c(d.sock);
  // applied counts only the governor files actually written: cpu0 to cpu3. Each value is written
  // with a trailing newline.
  EXPECT_EQ(c.ask(op_req("cpufreq_set", "{\"governor\":\"performance\"}")),
            ok("{\"applied\":4,\"governor\":\"performance\"}"));
  for (const char *cpu : {"cpu0", "cpu1", "cpu2", "cpu3"})
    EXPECT_EQ(slurp(t.cpu(std::string(cpu) + "/cpufreq/scaling_governor")), "performance\n");
  EXPECT_EQ(slurp(t.cpu("cpufreq/scaling_governor")), "");
  EXPECT_EQ(slurp(t.cpu("cpuidle/cpufreq/scaling_governor")), "");

  // No turbo file at all.
  EXPECT_EQ(c.ask(op_req("cpufreq_set", "{\"turbo\":1}")), ok("{\"applied\":0,\"turbo\":true,\"turbo_ok\":false}"));
  // boost: 1 enables.
  sys_tree::mk(t.cpu("cpufreq/boost"));
  EXPECT_EQ(c.ask(op_req("cpufreq_set", "{\"turbo\":1}")), ok("{\"applied\":0,\"turbo\":true,\"turbo_ok\":true}"));
  EXPECT_EQ(slurp(t.cpu("cpufreq/boost")), "1\n");
  // no_turbo, preferred when present: 1 disables.
  sys_tree::mk(t.cpu("intel_pstate/no_turbo"));
  // Emptying boost lets the check below show that boost is left alone once no_turbo exists.
  t.reset("cpufreq/boost");
  // no_turbo is inverted: asking for turbo 0 writes 1.
  EXPECT_EQ(c.ask(op_req("cpufreq_set", "{\"turbo\":0}")), ok("{\"applied\":0,\"turbo\":false,\"turbo_ok\":true}"));
  EXPECT_EQ(slurp(t.cpu("intel_pstate/no_turbo")), "1\n");
  EXPECT_EQ(slurp(t.cpu("cpufreq/boost")), "");
  t.reset("intel_pstate/no_turbo");
  for (const char *cpu : {"cpu0", "cpu1", "cpu2", "cpu3"}) t.reset(std::string(cpu) + "/cpufreq/scaling_governor");
  // After the reset, turbo 1 writes 0 to no_turbo, and the governor goes to every CPU in the same
  // request.
  EXPECT_EQ(c.ask(op_req("cpufreq_set", "{\"governor\":\"power_save\",\"turbo\":1}")),
            ok("{\"applied\":4,\"governor\":\"power_save\",\"turbo\":true,\"turbo_ok\":true}"));
  EXPECT_EQ(slurp(t.cpu("intel_pstate/no_turbo")), "0\n");
  EXPECT_EQ(slurp(t.cpu("cpu2/cpufreq/scaling_governor")), "power_save\n");

  // turbo values other than 0 and 1, and an empty governor, count as nothing to set. A bad
  // governor rejects the whole request even when a valid turbo is present, and names are
  // case-sensitive and may not hold a path.
  struct {
    std::string args, reply;
  } failures[] = {
      {"{}", err("EREQ", "nothing to set")},
      {"{\"turbo\":2}", err("EREQ", "nothing to set")},
      {"{\"governor\":\"\",\"turbo\":-1}", err("EREQ", "nothing to set")},
      {"{\"governor\":\"schedutil2\"}", err("EREQ", "invalid governor")},
      {"{\"governor\":\"Performance\",\"turbo\":1}", err("EREQ", "invalid governor")},
      {"{\"governor\":\"../x\"}", err("EREQ", "invalid governor")},
  };
  for (auto &f : failures) EXPECT_EQ(c.ask(op_req("cpufreq_set", f.args)), f.reply) << f.args;
}

TEST(TuningTest, DropCachesWritesTheLevel) {
  daemon_proc d;
  d.prepare();
  sys_tree t(d.dir);
  // The daemon finds proc/sys/vm/drop_caches under this root instead of under /proc.
  scoped_env proc("VORND_TEST_PROC_ROOT", t.root);
  ASSERT_TRUE(d.start(VORND_TESTD_BIN));
  conn_t c(d.sock);
  std::string file = t.root + "/proc/sys/vm/drop_caches";
  // With no level given, the default of 3 is used.
  EXPECT_EQ(c.ask(op_req("drop_caches")), ok("{\"level\":3}"));
  EXPECT_EQ(slurp(file), "3\n");
  // Emptying the file lets the next check see only the new write.
  std::ofstream(file) << "";
  EXPECT_EQ(c.ask(op_req("drop_caches", "{\"level\":1}")), ok("{\"level\":1}"));
  EXPECT_EQ(slurp(file), "1\n");
  for (const char *bad : {"0", "4", "-3"})
    EXPECT_EQ(c.ask(op_req("drop_caches", std::string("{\"level\":") + bad + "}")),
              err("EREQ", "level must be 1-3"));
  // Once the file is gone the write fails, and the reply carries EIO with the system's error text.
  unlink(file.c_str());
  EXPECT_EQ(c.ask(op_req("drop_caches", "{\"level\":2}")), err("EIO", "No such file or directory"));
}

TEST(InventoryTest, BinCheckReportsWhatDiscoveryFinds) {
  daemon_proc d;
  d.prepare();
  std::string bin = d.dir + "/bin";
  mkdir(bin.c_str(), 0755);
  write_tool(bin, "vorn-h6-tool", "#!/bin/sh\n");
  // The fixture directory comes first on PATH, so vorn-h6-tool is found there, while sh is found
  // in /usr/bin before /bin.
  scoped_env path("PATH", bin + ":/usr/bin:/bin");
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  // A repeated name is answered twice as a repeated key, a number becomes the key "5" and is not
  // found, and the quote stays escaped in the key.
  EXPECT_EQ(c.ask(op_req("bin_check", "{\"names\":[\"vorn-h6-tool\",\"no-such-tool-h6\",\"sh\",\"sh\",5,\"q\\\"x\"]}")),
            ok("{\"results\":{\"vorn-h6-tool\":{\"found\":true,\"path\":\"" + bin +
               "/vorn-h6-tool\"},\"no-such-tool-h6\":{\"found\":false,\"path\":\"\"},"
               "\"sh\":{\"found\":true,\"path\":\"/usr/bin/sh\"},\"sh\":{\"found\":true,\"path\":\"/usr/bin/sh\"},"
               "\"5\":{\"found\":false,\"path\":\"\"},\"q\\\"x\":{\"found\":false,\"path\":\"\"}}}"));
  std::string names;
  // Builds twenty names, n0 to n19.
  for (int i = 0; i < 20; i++) names += std::string(i ? "," : "") + "\"n" + std::to_string(i) + "\"";
  std::string r = c.ask(op_req("bin_check", "{\"names\":[" + names + "]}"));
  // Only the first sixteen names are answered: n15 closes the results, and n16 never appears.
  EXPECT_TRUE(has(r, "\"n15\":{\"found\":false,\"path\":\"\"}}}}")) << r;
  EXPECT_FALSE(has(r, "\"n16\""));
  for (const char *bad : {"{}", "{\"names\":[]}", "{\"names\":\"sh\"}"})
    EXPECT_EQ(c.ask(op_req("bin_check", bad)), err("EREQ", "names array required")) << bad;
}

// A program name is one path element and a tool a regular executable file:
// names with '/' and directories are not found, by bin_check or by exec.
// Keys decode to the names the client sent, in a reply that is valid JSON
// whatever the names hold.
TEST(InventoryTest, BinCheckFindsOnlyToolsByName) {
  daemon_proc d;
  d.prepare();
  std::string bin = d.dir + "/bin";
  mkdir(bin.c_str(), 0755);
  // A directory with a tool-like name, found first on PATH, must not count as a tool.
  mkdir((bin + "/vorn-h7-dir").c_str(), 0755);
  write_tool(bin, "vorn-h7-tool", "#!/bin/sh\n");
  mkdir((bin + "/sub").c_str(), 0755);
  // A tool reachable only as "sub/vorn-h7-inner"; a name containing '/' must not find it.
  write_tool(bin + "/sub", "vorn-h7-inner", "#!/bin/sh\n");
  scoped_env path("PATH", bin + ":/usr/bin:/bin");
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  // 254 x's followed by the two-character escape \n; the expected key keeps only the x's, so the
  // cut drops the partial escape instead of leaving half of it.
  std::string x254(254, 'x');
  // name_json is spliced raw into the request array, and key is the JSON text expected for that
  // name in the reply.
  struct {
    std::string name_json, key;
    bool found;
  } cases[] = {
      {"\"vorn-h7-tool\"", "vorn-h7-tool", true},
      {"\"../../bin/sh\"", "../../bin/sh", false},
      {"\"/bin/sh\"", "/bin/sh", false},
      {"\"sub/vorn-h7-inner\"", "sub/vorn-h7-inner", false},
      {"\"vorn-h7-dir\"", "vorn-h7-dir", false},
      {"\"..\"", "..", false},
      {"\"a\x01\x1f\"", "a\\u0001\\u001f", false},  // raw control bytes
      {"\"a\xff\"", "a\xef\xbf\xbd", false},         // not UTF-8
      {"1\"q", "1\\\"q", false},                      // a primitive holding '"'
      {"\"q\\\"x\\u00e9\"", "q\\\"x\\u00e9", false},  // escapes as sent
      {"\"" + x254 + "\\n\"", x254, false},            // cut inside the escape
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.name_json);
    std::string r = c.ask(op_req("bin_check", "{\"names\":[" + k.name_json + "]}"));
    EXPECT_EQ(r, ok("{\"results\":{\"" + k.key + "\":{\"found\":" + (k.found ? "true" : "false") +
                    ",\"path\":\"" + (k.found ? bin + "/vorn-h7-tool" : "") + "\"}}}"));
    // The reply must parse as a single JSON value whatever bytes the name held.
    EXPECT_EQ(json_is_value(r.data(), r.size()), 1) << r;
  }
  // exec resolves names the same way: a directory is not run.
  auto frames = stream_all(c, op_req("exec", "{\"cmd\":\"vorn-h7-dir\"}"));
  // The last frame of the stream carries the failure, so a directory on PATH is not run by exec
  // either.
  EXPECT_TRUE(has(frames.back(), "\"code\":\"ENOENT\",\"error\":\"cmd not found\"")) << frames.back();
}

TEST(InventoryTest, MountsListsProcMounts) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  conn_t c(d.sock);
  std::string r = c.ask(op_req("mounts"));
  // The list must open with an entry, and the proc mount must appear with exactly these leading
  // fields.
  EXPECT_TRUE(has(r, "{\"id\":\"t\",\"ok\":true,\"result\":{\"mounts\":[{\"src\":\"")) << r.substr(0, 200);
  EXPECT_TRUE(has(r, "{\"src\":\"proc\",\"mountpoint\":\"/proc\",\"fstype\":\"proc\",\"opts\":\"")) << r;
  // The reply must end by closing the last entry, the array, the result and the frame.
  EXPECT_EQ(r.substr(r.size() - 4), "}]}}");
}

// vornctl answers for the read-only operations as a client script sees them.
TEST(InventoryTest, VornctlReachesTheOperations) {
  daemon_proc d;
  d.prepare();
  ASSERT_TRUE(d.start(VORND_BIN));
  for (const char *op : {"info", "meminfo", "services_check", "sysinfo", "mounts", "pty_list"}) {
    std::string out;
    // Each read-only operation, called through vornctl in --json mode, must exit 0 and print a
    // successful reply.
    EXPECT_EQ(run_capture({VORNCTL_BIN, "--json", "--socket", d.sock, op}, &out), 0) << op;
    EXPECT_TRUE(has(out, "\"ok\":true,\"result\":")) << op << out;
  }
  std::string out;
  EXPECT_EQ(run_capture({VORNCTL_BIN, "--json", "--socket", d.sock, "exec", "{\"cmd\":\"echo\",\"argv\":[\"hi\"]}"},
                        &out),
            0);
  // exec reaches the client as stream frames; the program's stdout line shows up as a frame of
  // type line on stream 1.
  EXPECT_TRUE(has(out, "\"data\":{\"type\":\"line\",\"stream\":1,\"text\":\"hi\"}")) << out;
}

}  // namespace
