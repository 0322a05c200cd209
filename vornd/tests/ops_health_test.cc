// The disk health operations through the daemon's socket: "smart_get" and
// "smart_scan" against the real smartctl of this machine, and against a
// stand-in smartctl (put in the real one's place by a bind mount that only
// the daemon's mount namespace sees) and a stand-in SeaChest_SMART found on
// PATH, both recording their command lines.
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "ops_fixture.h"

namespace {

const char SMARTCTL[] = "/usr/sbin/smartctl";

// Prints what the file "output" in its directory asks for: a JSON report,
// plain text, or a report cut off in the middle.
const char *const smartctl_standin =
    "#!/bin/sh\n"
    "echo \"$*\" >> @DIR@/argv.log\n"
    "case \"$(cat @DIR@/output 2>/dev/null)\" in\n"
    "  text) printf 'smartctl 5.41\\nSMART support is: \"Available\"\\n\\tend\\n'; exit 4 ;;\n"
    "  cut) printf '{\\n  \"smartctl\": {\\n    \"version\": [7,\\n'; exit 0 ;;\n"
    "  *) printf '{\\n  \"device\": {\"name\": \"%s\"},\\n  \"smart_status\": {\"passed\": true}\\n}\\n' "
    "\"$(eval echo \\${$#})\"; exit 0 ;;\n"
    "esac\n";

// FARM log text as the real tool prints it.
const char *const seachest_standin =
    "#!/bin/sh\n"
    "echo \"$*\" >> @DIR@/argv.log\n"
    "printf '==========================================================================================\\n'\n"
    "printf ' SeaChest_SMART - Seagate drive utilities\\n'\n"
    "printf '\\n%s - ST8000NM000A-2KE101 - WSD0XXXX - SN03 - ATA\\n' \"$2\"\n"
    "printf 'FARM Log:\\n\\tPower On Hours: 12345\\n\\tHead \"0\" flying height: 0.5\\n'\n";

struct health_daemon {
  daemon_proc d;
  std::string bin;
  bool started = false;
  // standin: replace smartctl by the stand-in; hide: make it unfindable.
  explicit health_daemon(bool standin, bool hide = false) {
    char tmpl[] = "/tmp/vornd-smart-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    bin = tmpl;
    std::string path_dir = bin + "/path";
    mkdir(path_dir.c_str(), 0755);
    auto fill = [this](const char *text) {
      std::string s = text;
      for (size_t at; (at = s.find("@DIR@")) != std::string::npos;) s.replace(at, 5, bin);
      return s;
    };
    std::string tool = write_tool(bin, "smartctl", fill(smartctl_standin));
    if (!hide) write_tool(path_dir, "SeaChest_SMART", fill(seachest_standin));
    d.prepare();
    if (standin || hide) {
      std::string src = hide ? std::string("/dev/null") : tool;
      d.in_child = [src] {
        if (unshare(CLONE_NEWNS) < 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount(src.c_str(), SMARTCTL, nullptr, MS_BIND, nullptr) < 0)
          _exit(126);
      };
    }
    scoped_env path("PATH", path_dir + ":/bin");
    started = d.start(VORND_BIN);
  }
  ~health_daemon() {
    d.stop(SIGTERM, 5000);
    std::string out;
    run_capture({"/bin/rm", "-rf", bin}, &out);
  }
  void output(const std::string &mode) {
    std::ofstream(bin + "/output") << mode;
  }
  std::string argv_log() {
    std::string s = slurp(bin + "/argv.log");
    unlink((bin + "/argv.log").c_str());
    return s;
  }
};

TEST(SmartTest, RealSmartctlAnswersWithValidJson) {
  if (access(SMARTCTL, X_OK) != 0) GTEST_SKIP() << "smartctl is not installed";
  health_daemon m(false);
  ASSERT_TRUE(m.started);
  conn_t c(m.d.sock);
  conn_timeout(c, 300);
  // Whatever this machine's disk is (a virtual disk smartctl cannot read
  // answers with smartctl's own error report), the reply is JSON.
  for (const char *op : {"smart_get", "smart_scan"}) {
    SCOPED_TRACE(op);
    std::string r = c.ask(op_req(op, "{\"device\":\"/dev/nonexistent0\"}"));
    EXPECT_TRUE(valid_json(r)) << r;
    EXPECT_TRUE(has(r, "\"ok\":true,\"result\":{")) << r;
    EXPECT_TRUE(has(r, "/dev/nonexistent0")) << r;
  }
  DIR *dev = opendir("/sys/block");
  ASSERT_NE(dev, nullptr);
  std::string disk;
  while (dirent *e = readdir(dev)) {
    std::string n = e->d_name;
    if (n.rfind("vd", 0) == 0 || n.rfind("sd", 0) == 0 || n.rfind("nvme", 0) == 0) disk = n;
  }
  closedir(dev);
  if (disk.empty()) return;
  std::string r = c.ask(op_req("smart_get", "{\"device\":\"/dev/" + disk + "\"}"));
  EXPECT_TRUE(valid_json(r)) << r;
  EXPECT_TRUE(has(r, "\"ok\":true,\"result\":{")) << r;
}

TEST(SmartTest, CommandLinesAndDeviceChecks) {
  health_daemon m(true);
  ASSERT_TRUE(m.started);
  conn_t c(m.d.sock);
  struct {
    const char *op, *args, *argv;  // argv "" when the tool must not run
    const char *code, *msg;        // code null: a report comes back
  } cases[] = {
      {"smart_get", "{\"device\":\"/dev/sda1\"}", "-a -j /dev/sda1\n", nullptr, nullptr},
      {"smart_get", "{\"device\":\"/dev/nvme0n1\",\"type\":\"sat,12\"}",
       "-a -j -d sat,12 /dev/nvme0n1\n", nullptr, nullptr},
      {"smart_get", "{\"device\":\"/dev/\"}", "-a -j /dev/\n", nullptr, nullptr},
      {"smart_get", "{\"device\":\"/dev/sda\",\"type\":\"sat 12\"}", "-a -j /dev/sda\n", nullptr,
       nullptr},
      {"smart_get", "{\"device\":\"/dev/sda\",\"type\":\"sat+megaraid\"}", "-a -j /dev/sda\n",
       nullptr, nullptr},
      {"smart_scan", "{\"device\":\"/dev/sdb\"}", "-x -j /dev/sdb\n", nullptr, nullptr},
      {"smart_scan", "{\"device\":\"/dev/sdb\",\"log\":\"farm\"}", "-l farm -j /dev/sdb\n",
       nullptr, nullptr},
      {"smart_scan", "{\"device\":\"/dev/sdb\",\"log\":\"devstat\",\"type\":\"nvme\"}",
       "-l devstat -j -d nvme /dev/sdb\n", nullptr, nullptr},
      {"smart_scan", "{\"device\":\"/dev/sdb\",\"log\":\"FARM\"}", "-x -j /dev/sdb\n", nullptr,
       nullptr},
      {"smart_get", "{}", "", "EREQ", "device required"},
      {"smart_scan", "{\"device\":\"\"}", "", "EREQ", "device required"},
      {"smart_get", "{\"device\":\"/etc/passwd\"}", "", "EBADDEV",
       "device must start with /dev/"},
      {"smart_get", "{\"device\":\"/dev/../etc/passwd\"}", "", "EBADDEV", "invalid device name"},
      {"smart_scan", "{\"device\":\"/dev/sda;x\"}", "", "EBADDEV", "invalid device name"},
      {"smart_get", "{\"device\":\"/dev/disk/by-id/x\"}", "", "EBADDEV", "invalid device name"},
      // Longer than a device name may be: refused, not cut to another name.
      {"smart_get", "{\"device\":\"/dev/sda01234567890123456789012345678901234567890123456789012345678901234567890\"}",
       "", "EBADDEV", "invalid device name"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(std::string(k.op) + " " + k.args);
    std::string r = c.ask(op_req(k.op, k.args));
    EXPECT_EQ(m.argv_log(), k.argv);
    if (k.code) {
      EXPECT_EQ(r, err(k.code, k.msg));
    } else {
      std::string dev = json_str(k.args, "device");
      EXPECT_EQ(r, ok("{\n  \"device\": {\"name\": \"" + dev +
                      "\"},\n  \"smart_status\": {\"passed\": true}\n}\n"));
    }
  }
}

TEST(SmartTest, ReportThatIsNotOneJsonObjectComesBackAsText) {
  health_daemon m(true);
  ASSERT_TRUE(m.started);
  conn_t c(m.d.sock);
  m.output("text");
  std::string r = c.ask(op_req("smart_get", "{\"device\":\"/dev/sda\"}"));
  EXPECT_EQ(r, ok("{\"text\":\"smartctl 5.41\\nSMART support is: \\\"Available\\\"\\n\\tend\\n\"}"));
  m.output("cut");
  for (const char *op : {"smart_get", "smart_scan"}) {
    r = c.ask(op_req(op, "{\"device\":\"/dev/sda\"}"));
    EXPECT_TRUE(valid_json(r)) << r;
    EXPECT_EQ(r, ok("{\"text\":\"{\\n  \\\"smartctl\\\": {\\n    \\\"version\\\": [7,\\n\"}"));
  }
}

TEST(SmartTest, SeachestFarmLog) {
  health_daemon m(true);
  ASSERT_TRUE(m.started);
  conn_t c(m.d.sock);
  // "log" and "type" do not apply to this tool.
  std::string r = c.ask(op_req(
      "smart_scan", "{\"device\":\"/dev/sdc\",\"tool\":\"seachest\",\"log\":\"farm\",\"type\":\"sat\"}"));
  EXPECT_EQ(m.argv_log(), "-d /dev/sdc --showFARM\n");
  EXPECT_TRUE(valid_json(r)) << r;
  EXPECT_TRUE(has(r, "\"ok\":true,\"result\":{\"tool\":\"seachest\",\"text\":\"=====")) << r;
  EXPECT_TRUE(has(r, "\\n/dev/sdc - ST8000NM000A-2KE101 - WSD0XXXX - SN03 - ATA\\nFARM Log:\\n"
                     "\\tPower On Hours: 12345\\n\\tHead \\\"0\\\" flying height: 0.5\\n\"}}"))
      << r;
}

TEST(SmartTest, MissingTools) {
  health_daemon m(false, true);
  ASSERT_TRUE(m.started);
  conn_t c(m.d.sock);
  EXPECT_EQ(c.ask(op_req("smart_get", "{\"device\":\"/dev/sda\"}")),
            err("ENOENT", "smartctl not found (bundle smartctl-<arch> in /opt/vorn/bin)"));
  EXPECT_EQ(c.ask(op_req("smart_scan", "{\"device\":\"/dev/sda\",\"log\":\"farm\"}")),
            err("ENOENT", "smartctl not found (bundle smartctl-<arch> in /opt/vorn/bin)"));
  EXPECT_EQ(c.ask(op_req("smart_scan", "{\"device\":\"/dev/sda\",\"tool\":\"seachest\"}")),
            err("ENOENT",
                "SeaChest_SMART not found (bundle SeaChest_SMART-<arch> in /opt/vorn/bin)"));
  // The device is judged before the tool is looked for.
  EXPECT_EQ(c.ask(op_req("smart_get", "{\"device\":\"/dev/a b\"}")),
            err("EBADDEV", "invalid device name"));
  EXPECT_EQ(m.argv_log(), "");
}

}  // namespace
