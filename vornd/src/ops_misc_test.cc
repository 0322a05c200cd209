// Parsing of /proc/mounts and /proc/meminfo texts, and the "dmesg" limit rule.
#include "ops_misc.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops_basic.h"
#include "config.h"
#include "ops_util.h"
#include "proto.h"

namespace {

std::string mounts(const std::string &text) {
  sb_guard g;
  mounts_to_json(text.data(), text.size(), &g);
  return sb_str(&g.sb);
}

TEST(MountsTest, FieldsSnapshotsAndShortLines) {
  struct {
    std::string text, json;
  } cases[] = {
      {"", "{\"mounts\":[]}"},
      {"/dev/sda1 / ext4 rw,relatime 0 0\n",
       "{\"mounts\":[{\"src\":\"/dev/sda1\",\"mountpoint\":\"/\",\"fstype\":\"ext4\",\"opts\":\"rw,relatime\"}]}"},
      // Runs of spaces, leading spaces, no trailing newline, a missing
      // options field, and a line with only two fields.
      {"  a   /m  t\nb /n\n\nc /o u o1",
       "{\"mounts\":[{\"src\":\"a\",\"mountpoint\":\"/m\",\"fstype\":\"t\",\"opts\":\"\"},"
       "{\"src\":\"c\",\"mountpoint\":\"/o\",\"fstype\":\"u\",\"opts\":\"o1\"}]}"},
      // Snapshot mounts are left out; octal escapes and quotes pass through escaped.
      {"tank/a@s /tank/a/.zfs/snapshot/s zfs ro 0 0\ntank/a /tank/a zfs rw 0 0\n"
       "x /my\\040dir\"q t o\n",
       "{\"mounts\":[{\"src\":\"tank/a\",\"mountpoint\":\"/tank/a\",\"fstype\":\"zfs\",\"opts\":\"rw\"},"
       "{\"src\":\"x\",\"mountpoint\":\"/my\\\\040dir\\\"q\",\"fstype\":\"t\",\"opts\":\"o\"}]}"},
  };
  for (auto &c : cases) EXPECT_EQ(mounts(c.text), c.json) << c.text;
}

// Entries stop once the text has reached 900 KiB; the last one may cross it.
TEST(MountsTest, ReplyStopsGrowingAt900KiB) {
  std::string line = "src " + std::string(200, 'm') + " t o\n";
  std::string text;
  for (int i = 0; i < 10000; i++) text += line;
  std::string json = mounts(text);
  size_t member = json.find("},{") + 2 - json.find("{\"src\"");
  EXPECT_GE(json.size(), static_cast<size_t>(MOUNTS_REPLY_MAX));
  EXPECT_LT(json.size(), static_cast<size_t>(MOUNTS_REPLY_MAX) + member + 8);
  EXPECT_EQ(json.substr(json.size() - 3), "}]}");
}

TEST(MeminfoTest, KilobytesBecomeBytesAndMissingKeysStayZero) {
  meminfo_t m;
  meminfo_parse("MemTotal:       16384 kB\nMemFree:     1024 kB\nBuffers: 5 kB\nSwapTotal: 2 kB\n", &m);
  EXPECT_EQ(m.mem_total, 16384LL * 1024);
  EXPECT_EQ(m.mem_available, 0);
  EXPECT_EQ(m.mem_free, 1024LL * 1024);
  EXPECT_EQ(m.swap_total, 2048);
  meminfo_parse("", &m);
  EXPECT_EQ(m.mem_total, 0);
}

TEST(DmesgLimitTest, OutOfRangeMeansDefault) {
  struct {
    long long in, out;
  } cases[] = {{0, 0}, {100, 100}, {4194304, 4194304}, {4194305, 262144}, {-1, 262144}};
  for (auto &c : cases) EXPECT_EQ(dmesg_limit(c.in), c.out) << c.in;
}

// Data sizes beyond what one request frame may carry through the socket.
TEST(WriteFileTest, DataAboveFourMebibytesIsRefused) {
  char tmpl[] = "/tmp/vornd-wf-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, conf = dir + "/c.conf";
  std::ofstream(conf) << "[paths.write_file]\nallow = " << dir << "\n";
  chmod(conf.c_str(), 0600);
  config_load(conf.c_str());
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto call = [&](size_t n) {
    std::string req = "{\"args\":{\"path\":\"" + dir + "/f\",\"data\":\"" + std::string(n, 'd') + "\"}}";
    std::vector<jsmntok_t> t(PROTO_MAX_TOKENS);
    int tn = proto_parse_request(req.c_str(), req.size(), t.data(), PROTO_MAX_TOKENS);
    EXPECT_GT(tn, 0);
    int a = json_obj_idx(req.c_str(), t.data(), tn, "args");
    op_write_file(sv[0], "1", req.c_str(), &t[a], tn - a, 0);
    sb_guard f;
    EXPECT_EQ(proto_read_frame(sv[1], &f), 0);
    return std::string(sb_str(&f.sb));
  };
  EXPECT_EQ(call(4194305), "{\"id\":\"1\",\"ok\":false,\"code\":\"ETOOBIG\",\"error\":\"data too large\"}");
  EXPECT_EQ(call(4194304), "{\"id\":\"1\",\"ok\":true,\"result\":{\"written\":4194304}}");
  struct stat st;
  EXPECT_EQ(stat((dir + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4194304);
  close(sv[0]);
  close(sv[1]);
  config_load(nullptr);
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

std::string addrs(const std::string &text) {
  sb_guard g;
  net_addrs_to_json(text.data(), text.size(), &g);
  return sb_str(&g.sb);
}

// Lines of "ip -4 -o addr show": the second word is the interface, the
// fourth the address; short lines are skipped, odd names escaped.
TEST(NetAddrsTest, NameAndAddressOfEachLine) {
  std::string long_name(70, 'n');
  struct {
    std::string text, json;
  } cases[] = {
      {"", "{\"addrs\":[]}"},
      {"1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
       "2: eth0\tinet 10.1.2.3/24 brd 10.1.2.255 scope global eth0\n",
       "{\"addrs\":[{\"iface\":\"lo\",\"addr\":\"127.0.0.1/8\"},"
       "{\"iface\":\"eth0\",\"addr\":\"10.1.2.3/24\"}]}"},
      {"\n3: short inet\n4: q\"\\x inet 192.168.0.1/16\n5: " + long_name + " inet 1.2.3.4/32",
       "{\"addrs\":[{\"iface\":\"q\\\"\\\\x\",\"addr\":\"192.168.0.1/16\"},{\"iface\":\"" +
           long_name.substr(0, 63) + "\",\"addr\":\"1.2.3.4/32\"}]}"},
  };
  for (auto &c : cases) EXPECT_EQ(addrs(c.text), c.json) << c.text;
}

}  // namespace
