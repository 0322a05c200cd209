// The iostat and zpool line parsers fed with recorded output, and the
// frames they send: iostat samples cut by the marker line or by a repeated
// header, columns found by name, device classes; zpool samples, vdev levels
// by indentation and tree characters, unit suffixes.
#include "ops_iostat.h"
#include "ops_zpool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto.h"

namespace {

// A parser's emitter writes into one end of a socket pair.
struct ParserFixture : ::testing::Test {
  int sv[2];
  op_emit_t e;
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    e = {sv[0], "r", nullptr, 0};
  }
  void TearDown() override {
    close(sv[0]);
    close(sv[1]);
  }
  // The "disks" object of every frame sent so far; each frame is checked
  // to be valid JSON of the given mode.
  std::vector<std::string> samples(const std::string &mode) {
    shutdown(sv[0], SHUT_WR);
    std::vector<std::string> out;
    for (;;) {
      sb_guard f;
      if (proto_read_frame(sv[1], &f) < 0) break;
      std::string s(sb_str(&f.sb));
      EXPECT_EQ(json_is_value(s.data(), s.size()), 1) << s;
      EXPECT_NE(s.find("\"mode\":\"" + mode + "\""), std::string::npos) << s;
      size_t at = s.find("\"disks\":");
      out.push_back(at == std::string::npos ? s : s.substr(at + 8, s.size() - at - 8 - 2));
    }
    return out;
  }
};

struct IostatParseTest : ParserFixture {
  iostat_ctx_t c;
  void SetUp() override {
    ParserFixture::SetUp();
    iostat_ctx_init(&c, &e);
  }
  void TearDown() override {
    sb_free(&c.batch);
    ParserFixture::TearDown();
  }
  void feed(const std::vector<std::string> &lines) {
    for (auto &l : lines) ASSERT_EQ(iostat_cb(&c, 1, l.c_str()), 0) << l;
  }
  std::vector<std::string> samples() { return ParserFixture::samples("iostat"); }
};

const char sysstat12_header[] =
    "Device            r/s     rkB/s   rrqm/s  %rrqm r_await rareq-sz     w/s     wkB/s   "
    "wrqm/s  %wrqm w_await wareq-sz     d/s     dkB/s   drqm/s  %drqm d_await dareq-sz     f/s "
    "f_await  aqu-sz  %util";

// Repeated headers without a marker: each header after a block ends the
// sample before it; the last one goes out with the final flush.
TEST_F(IostatParseTest, RepeatedHeaderStartsEachSample) {
  feed({"Linux 6.1 (vm) \t12/15/26 \t_x86_64_\t(2 CPU)", "", "avg-cpu:  %user   %nice",
        "          57.40    2.14", "", sysstat12_header,
        "vda   2.00 8.00 0 0 1.50 0 6.00 24.00 0 0 3.50 0 0 0 0 0 0 0 0 0 0.25 1.75",
        "loop0 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1", "", "", "avg-cpu:  %user",
        "          1.00", "", sysstat12_header,
        "vda   0.00 0.00 0 0 9.00 0 0.00 0 0 0 7.00 0 0 0 0 0 0 0 0 0 0 0", ""});
  ASSERT_EQ(iostat_flush_batch(&c), 0);
  auto s = samples();
  ASSERT_EQ(s.size(), 2u);
  // Mean wait over reads and writes: (1.5*2 + 3.5*6) / 8 = 3.0; no svctm.
  EXPECT_EQ(s[0],
            "{\"vda\":{\"dev_class\":\"other\",\"read_iops\":2.00,\"write_iops\":6.00,"
            "\"read_kb\":8.00,\"write_kb\":24.00,\"await\":3.00,\"util\":1.75,\"svc_t\":0.00,"
            "\"queue\":0.25}}");
  // Idle: no requests, no wait.
  EXPECT_NE(s[1].find("\"await\":0.00,"), std::string::npos) << s[1];
}

// The marker line ends a sample; older layouts with "await", "svctm",
// "kr/s" and "avgqu-sz"; short rows; classes; names escaped.
TEST_F(IostatParseTest, MarkerOlderColumnsAndClasses) {
  feed({"extended device statistics", "device r/s w/s kr/s kw/s avgqu-sz await svctm %util",
        "nvme0n1 1 2 3 4 5 6 7 8", "nvme0n1p2 1 2 3", "dm-3 1", "md127 0 0 0 0 0 0 0 0",
        "sdb 0 0 0 0 0 0 0 0", "sr0 0 0 0 0 0 0 0 0", "dmx 0 0 0 0 0 0 0 0",
        "a\"b\\c 0 0 0 0 0 0 0 0", "extended device statistics",
        "device r/s w/s", "loop1 1 1", "extended device statistics",
        "Device r/s w/s", "sda 1 1"});
  EXPECT_EQ(iostat_flush_batch(&c), 0);
  auto s = samples();
  ASSERT_EQ(s.size(), 2u);  // the all-loop sample sends nothing
  EXPECT_NE(s[0].find("\"nvme0n1\":{\"dev_class\":\"nvme\",\"read_iops\":1.00,\"write_iops\":2.00,"
                      "\"read_kb\":3.00,\"write_kb\":4.00,\"await\":6.00,\"util\":8.00,"
                      "\"svc_t\":7.00,\"queue\":5.00}"),
            std::string::npos)
      << s[0];
  EXPECT_NE(s[0].find("\"nvme0n1p2\":{\"dev_class\":\"nvme_part\",\"read_iops\":1.00,"
                      "\"write_iops\":2.00,\"read_kb\":3.00,\"write_kb\":0.00,\"await\":0.00"),
            std::string::npos)
      << s[0];
  for (const char *m : {"\"dm-3\":{\"dev_class\":\"dm\"", "\"md127\":{\"dev_class\":\"md\"",
                        "\"sdb\":{\"dev_class\":\"sata\"", "\"sr0\":{\"dev_class\":\"other\"",
                        "\"dmx\":{\"dev_class\":\"other\"", "\"a\\\"b\\\\c\":{"})
    EXPECT_NE(s[0].find(m), std::string::npos) << m;
  EXPECT_EQ(s[1].find("\"sda\":{\"dev_class\":\"sata\",\"read_iops\":1.00"), 1u) << s[1];
}

// A header missing both read-bandwidth names reports 0 for them.
TEST_F(IostatParseTest, MissingColumnsReadZero) {
  feed({"Device r/s w/s %util", "sdc 4 5 6 7"});
  EXPECT_EQ(iostat_flush_batch(&c), 0);
  auto s = samples();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s[0].find("\"read_kb\":0.00,\"write_kb\":0.00,\"await\":0.00,\"util\":6.00"),
            std::string::npos)
      << s[0];
}

struct ZpoolParseTest : ParserFixture {
  zp_ctx_t c = {};
  void SetUp() override {
    ParserFixture::SetUp();
    c.e = &e;
    c.first = 1;
  }
  void TearDown() override {
    sb_free(&c.batch);
    ParserFixture::TearDown();
  }
  void feed(const std::vector<std::string> &lines) {
    for (auto &l : lines) ASSERT_EQ(zp_cb(&c, 1, l.c_str()), 0) << l;
  }
};

const char zp_head1[] = "                              capacity     operations     bandwidth";
const char zp_head2[] = "pool                        alloc   free   read  write   read  write";
const char zp_sep[] = "--------------------------  -----  -----  -----  -----  -----  -----";

TEST_F(ZpoolParseTest, SamplesLevelsAndUnits) {
  feed({"cannot open 'x': no such pool", zp_head1, zp_head2, zp_sep,
        "tank                        1.23G  8.77G  1.5K      5    512  2M",
        "  mirror-0                  1.23G  8.77G      0      5  1.50K  2.00M",
        "    sda                         -      -      -     2.5m  -  1G",
        "\t\xe2\x94\x94\xe2\x94\x80sdb     -      -      0      2    1T  9",
        "  \xe2\x94\x94\xe2\x94\x80odd\"name  -  -  3  4  5  6", "  short 1 2 3 4", zp_sep, "",
        zp_head1, zp_head2, zp_sep, "tank 1G 2G 7 8 1K 1K"});
  ASSERT_EQ(zp_flush_batch(&c), 0);
  auto s = samples("zpool");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0],
            "{\"tank\":{\"dev_class\":\"zfs_pool\",\"level\":0,\"read_iops\":1500.00,"
            "\"write_iops\":5.00,\"read_kb\":0.50,\"write_kb\":2048.00},"
            "\"mirror-0\":{\"dev_class\":\"zfs_vdev\",\"level\":1,\"read_iops\":0.00,"
            "\"write_iops\":5.00,\"read_kb\":1.50,\"write_kb\":2048.00},"
            "\"sda\":{\"dev_class\":\"zfs_disk\",\"level\":2,\"read_iops\":0.00,"
            "\"write_iops\":2500000.00,\"read_kb\":0.00,\"write_kb\":1048576.00},"
            "\"sdb\":{\"dev_class\":\"zfs_disk\",\"level\":2,\"read_iops\":0.00,"
            "\"write_iops\":2.00,\"read_kb\":1073741824.00,\"write_kb\":0.01},"
            "\"odd\\\"name\":{\"dev_class\":\"zfs_disk\",\"level\":2,\"read_iops\":3.00,"
            "\"write_iops\":4.00,\"read_kb\":0.00,\"write_kb\":0.01}}");
  EXPECT_EQ(s[1].rfind("{\"tank\":{\"dev_class\":\"zfs_pool\",\"level\":0,\"read_iops\":7.00", 0),
            0u)
      << s[1];
}

}  // namespace
