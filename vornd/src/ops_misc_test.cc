// Parsing of /proc/mounts and /proc/meminfo texts, and the "dmesg" limit rule.
#include "ops_misc.h"

#include <string>

#include <gtest/gtest.h>

#include "ops_basic.h"
#include "ops_util.h"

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

}  // namespace
