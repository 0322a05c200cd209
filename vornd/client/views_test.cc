/*
 * Tests the client's frame rendering by passing parsed JSON frames through views into in-memory
 * streams and comparing the exact text on standard output and standard error. screen_t owns a
 * vc_render_t whose out and err are memory streams. Each frame() call parses one JSON text and
 * hands it to vc_render_frame. That call returns -1 while the answer continues and an exit status
 * once a frame ends it. out() and err() flush before reading, because a memory stream updates its
 * buffer and size only on flush or close.
 */
#include "views.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "util.h"

namespace {

// Renders frames through a view into memory.
struct screen_t {
  char *out_buf = nullptr, *err_buf = nullptr;
  size_t out_n = 0, err_n = 0;
  vc_render_t r;
  screen_t() {
    r.out = open_memstream(&out_buf, &out_n);
    r.err = open_memstream(&err_buf, &err_n);
  }
  // The streams are closed before their buffers are freed, because fclose may still write to or
  // reallocate the buffers.
  ~screen_t() {
    fclose(r.out);
    fclose(r.err);
    free(out_buf);
    free(err_buf);
  }
  int frame(const vc_view_t &v, const std::string &js) {
    jv_t f;
    // EXPECT rather than ASSERT, since the helper returns int: a parse failure is reported with
    // the offending text, and rendering still goes ahead.
    EXPECT_EQ(jv_parse(js.data(), js.size(), &f), 0) << js;
    return vc_render_frame(&r, &v, f);
  }
  std::string out() {
    fflush(r.out);
    // The string is built from the byte count out_n, so NUL bytes written to the stream are kept.
    return std::string(out_buf, out_n);
  }
  std::string err() {
    fflush(r.err);
    return std::string(err_buf, err_n);
  }
};

std::string b64(const std::string &bytes) {
  // Allocates the worst-case encoded length, then shrinks to the count that b64_encode reports.
  std::string s(b64_encoded_len(bytes.size()), '\0');
  s.resize(b64_encode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), s.data()));
  return s;
}

TEST(VornctlViewTest, DiskSamplesAsTables) {
  screen_t s;
  std::string dev = "{\"dev_class\":\"sata\",\"read_iops\":1.5,\"write_iops\":0.00,\"read_kb\":12.25,"
                    "\"write_kb\":0.00,\"await\":0.30,\"util\":99.99,\"svc_t\":0.00,\"queue\":0.00}";
  std::string sample = "{\"id\":\"1\",\"event\":\"chunk\",\"data\":{\"ts\":5,\"mode\":\"iostat\",\"disks\":{\"sda\":" +
                       dev + ",\"nvme0n1p2\":" + dev + "}}}";
  // Each chunk keeps the answer open (-1) and renders its own table; the expected output shows an
  // empty line between the two tables.
  EXPECT_EQ(s.frame(vc_view_iostat, sample), -1);
  EXPECT_EQ(s.frame(vc_view_iostat, sample), -1);
  std::string table =
      "DEVICE     CLASS  R/S   W/S   RKB/S  WKB/S  AWAIT  %UTIL\n"
      "sda        sata   1.50  0.00  12.25  0.00   0.30   99.99\n"
      "nvme0n1p2  sata   1.50  0.00  12.25  0.00   0.30   99.99\n";
  // Each column is as wide as its widest cell plus two spaces: nvme0n1p2 (9 characters) makes
  // DEVICE 11 wide, and CLASS is 5 + 2 = 7. Numbers show two decimals (1.5 becomes 1.50), and
  // svc_t and queue get no column.
  EXPECT_EQ(s.out(), table + "\n" + table);

  screen_t z;
  auto vdev = [](const char *cls, int level) {
    return std::string("{\"dev_class\":\"") + cls + "\",\"level\":" + std::to_string(level) +
           ",\"read_iops\":1500.00,\"write_iops\":0,\"read_kb\":2048.00,\"write_kb\":0.50}";
  };
  // Each disk's level indents its name by two spaces per level: tank at 0, mirror-0 at 2, sda at
  // 4. The integer write_iops 0 still prints as 0.00.
  EXPECT_EQ(z.frame(vc_view_zpool, "{\"event\":\"chunk\",\"data\":{\"pool\":\"\",\"disks\":{\"tank\":" +
                                       vdev("zfs_pool", 0) + ",\"mirror-0\":" + vdev("zfs_vdev", 1) +
                                       ",\"sda\":" + vdev("zfs_disk", 2) + "}}}"),
            -1);
  EXPECT_EQ(z.out(),
            "NAME        CLASS     R/S      W/S   RKB/S    WKB/S\n"
            "tank        zfs_pool  1500.00  0.00  2048.00  0.50\n"
            "  mirror-0  zfs_vdev  1500.00  0.00  2048.00  0.50\n"
            "    sda     zfs_disk  1500.00  0.00  2048.00  0.50\n");
}

// A packet stream reaches stdout as the exact bytes, NULs included, so a
// reader such as tcpdump -r - sees one pcap stream.
TEST(VornctlViewTest, PacketStreamIsRawBytes) {
  screen_t s;
  // Arbitrary bytes, including NUL and high bytes; the lengths are given explicitly so the NULs
  // stay in the strings.
  std::string a("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8), b("\x00\x01\x02\xff\xfe", 5);
  for (const std::string &block : {a, b})
    EXPECT_EQ(s.frame(vc_view_pcap_stream, "{\"event\":\"chunk\",\"data\":{\"t\":1,\"b64\":\"" + b64(block) + "\"}}"),
              -1);
  // A done frame with ok true and exit code 0 ends the stream with status 0.
  EXPECT_EQ(s.frame(vc_view_pcap_stream, "{\"event\":\"done\",\"ok\":true,\"exit_code\":0}"), 0);
  EXPECT_EQ(s.out(), a + b);
  EXPECT_EQ(s.err(), "");
}

TEST(VornctlViewTest, CaptureGoesToTheOutputFile) {
  // mkdtemp replaces the XXXXXX in place, so dir then holds the created directory's name.
  char dir[] = "/tmp/vornctl-view-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string path = std::string(dir) + "/c.pcap";
  std::string capture("\xd4\xc3\xb2\xa1\x00\x00pkt", 9);
  std::string reply = "{\"id\":\"1\",\"ok\":true,\"result\":{\"iface\":\"lo\",\"packets\":3,\"bytes\":9,\"pcap_b64\":\"" +
                      b64(capture) + "\"}}";
  {
    screen_t s;
    // out_path points into path, which outlives s within this block.
    s.r.out_path = path.c_str();
    EXPECT_EQ(s.frame(vc_view_pcap_capture, reply), 0);
    EXPECT_EQ(s.out(), "");
    // With out_path set, the decoded bytes go to the file and only a one-line summary goes to
    // standard error.
    EXPECT_EQ(s.err(), "3 packets, 9 bytes from lo written to " + path + "\n");
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    char buf[64];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), capture);
  }
  {
    screen_t s;  // no -o: a standard output that is no terminal gets the file
    EXPECT_EQ(s.frame(vc_view_pcap_capture, reply), 0);
    EXPECT_EQ(s.out(), capture);
  }
  {
    screen_t s;
    std::string bad = std::string(dir) + "/no/such/dir.pcap";
    s.r.out_path = bad.c_str();
    // The directory in the path does not exist, so the write fails: the status is the usage status
    // and the message ends with strerror's text for ENOENT.
    EXPECT_EQ(s.frame(vc_view_pcap_capture, reply), VC_EXIT_USAGE);
    EXPECT_EQ(s.err(), "vornctl: EIO: cannot write " + bad + ": No such file or directory\n");
  }
  // The file is removed first because rmdir only removes an empty directory.
  unlink(path.c_str());
  rmdir(dir);
}

// A program's status: its own code; a signal's end is 130 after Ctrl-C
// and 255 otherwise. Errors end the answer with status 1.
TEST(VornctlViewTest, ProgramStatusAndErrors) {
  const struct {
    std::string frame;
    bool interrupted;
    int status;
    std::string err;
  } cases[] = {
      {"{\"event\":\"done\",\"ok\":true,\"exit_code\":300}", false, 300 & 0xFF, ""},
      {"{\"event\":\"done\",\"ok\":true,\"exit_code\":-1}", false, 255, ""},
      {"{\"event\":\"done\",\"ok\":true,\"exit_code\":-1}", true, 130, ""},
      {"{\"event\":\"error\",\"ok\":false,\"code\":\"ESPAWN\",\"error\":\"spawn failed\"}", false, 1,
       "vornctl: ESPAWN: spawn failed\n"},
      {"{\"id\":\"1\",\"ok\":false,\"error\":\"x\"}", false, 1, "vornctl: ERR: x\n"},
      {"{\"event\":\"chunk\",\"data\":{\"type\":\"line\",\"stream\":2,\"text\":\"e\"}}", false, -1, "e\n"},
  };
  // A fresh screen for each case keeps earlier output out of the err comparison.
  for (const auto &c : cases) {
    screen_t s;
    // interrupted picks 130 over 255 for a program ended by a signal (exit_code -1). Exit code 300
    // is cut to its low byte, 300 & 0xFF = 44.
    s.r.interrupted = c.interrupted;
    EXPECT_EQ(s.frame(vc_view_exec, c.frame), c.status) << c.frame;
    EXPECT_EQ(s.err(), c.err) << c.frame;
  }
}

}  // namespace
