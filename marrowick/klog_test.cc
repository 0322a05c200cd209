/*
 * Exercises the kernel-log digest: rule order, word matching and noise filtering in klog_ingest,
 * text cleanup, folding of repeats, the 64-entry ring, source choice with fallback, backlog
 * parsing with its baseline, and the /dev/kmsg reader; it also checks EDAC counter sums. The Klog
 * fixture resets the digest with scanning on, routes EV_KLOG events into g_seen through a sink,
 * and saves g_klog_paths so tests can point sources at fixture files. The kmsg tests put a
 * nonblocking SOCK_SEQPACKET socket pair in g_klog.fd, because each of its reads returns exactly
 * one whole written record, which is how kmsg_read reads.
 */
#include "klog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_config.h"
#include "sink.h"
#include "test_fixture_dir.h"

namespace {

// Copies of each announced entry, to check that only new entries are announced.
std::vector<klog_entry_t> g_seen;
void record_klog(const sink_t *, int ev, const void *p) {
  if (ev == EV_KLOG) g_seen.push_back(*(const klog_entry_t *)p);
}
const sink_t klog_sink = {record_klog, nullptr};

class Klog : public ::testing::Test {
 protected:
  void SetUp() override {
    config_defaults();
    klog_reset(1);
    g_seen.clear();
    g_sink = &klog_sink;
    // Tests point paths at their own local strings, so the saved values are put back in TearDown.
    saved = g_klog_paths;
  }
  void TearDown() override {
    g_sink = nullptr;
    // Closes a socket end that a test stored in g_klog.fd.
    klog_close();
    g_klog_paths = saved;
  }
  klog_paths_t saved;
};

// Rules are tried in table order and the first match wins: the UE line says "edac" too, but
// "uncorrected" comes first. Noise is checked before any rule. Word rules need non-alphanumeric
// neighbours, which is why "nmisc" and "bloops" are dropped.
TEST_F(Klog, RulesInOrderWithWordMatching) {
  struct {
    const char *line;
    int level;  // -1: dropped
    const char *tag;
  } cases[] = {
      {"mce: [Hardware Error]: Machine Check Event logged", 2, "mce"},
      {"EDAC MC0: 1 CE memory read error on CPU_SrcID#0", 1, "edac"},
      {"EDAC MC0: 1 UE Uncorrected error", 2, "ecc-ue"},
      {"Memory failure: 0x1234: recovery action", 2, "mem-fail"},
      {"app[123]: segfault at 0 ip 0000 sp 0000 error 4", 1, "segfault"},
      {"Out of memory: Killed process 42 (stress)", 1, "oom"},
      {"NMI watchdog: Watchdog detected hard LOCKUP", -1, ""},  // noise list wins
      {"Uhhuh. NMI received for unknown reason", 1, "nmi"},
      {"nmi: something", 1, "nmi"},
      {"dmi: nmisc device", -1, ""},        // "nmi" inside a word
      {"snooped a bloops handler", -1, ""},  // "oops" inside a word
      {"Oops: 0002 [#1] SMP", 1, "oops"},
      {"kernel BUG: at mm/slub.c", 1, "bug"},
      {"usb 1-1: new high-speed USB device", -1, ""},
      {" \t  ", -1, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.line);
    // Each line starts on an empty ring with zero counters.
    klog_reset(1);
    g_seen.clear();
    klog_ingest(c.line, 1.5);
    if (c.level < 0) {
      EXPECT_EQ(g_klog.n, 0);
      EXPECT_TRUE(g_seen.empty());
      continue;
    }
    ASSERT_EQ(g_klog.n, 1);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_klog.entries[0].level, c.level);
    EXPECT_STREQ(g_klog.entries[0].tag, c.tag);
    // Only the counter for the matched level moves.
    EXPECT_EQ(c.level == 2 ? g_klog.crit : g_klog.warn, 1);
  }
}

// Leading blanks are skipped, control characters such as the tab become spaces, and text is cut at
// 175 characters. A line ends at its first CR or LF, and trailing spaces are trimmed, so "oops
// \r\n…" stores "oops".
TEST_F(Klog, TextIsCutTrimmedAndCleaned) {
  std::string longline = "  EDAC\tevent " + std::string(300, 'x');
  klog_ingest(longline.c_str(), -1);
  EXPECT_EQ(strlen(g_klog.entries[0].text), 175u);
  EXPECT_EQ(std::string(g_klog.entries[0].text).substr(0, 11), "EDAC event ");
  klog_ingest("oops  \r\nsecond line", -1);
  EXPECT_STREQ(g_klog.entries[1].text, "oops");
}

// A repeat of the latest entry's level and text raises its count only, with no new entry, counter
// step or event. The segfault in between ends the folding, so the third EDAC line is new and warn
// reaches 3.
TEST_F(Klog, RepeatsFoldIntoTheLatestEntry) {
  for (int i = 0; i < 3; i++) klog_ingest("EDAC MC0: CE error", 1);
  EXPECT_EQ(g_klog.n, 1);
  EXPECT_EQ(g_klog.entries[0].count, 3);
  EXPECT_EQ(g_klog.warn, 1);
  EXPECT_EQ(g_seen.size(), 1u);
  klog_ingest("segfault here", 2);
  klog_ingest("EDAC MC0: CE error", 3);
  EXPECT_EQ(g_klog.n, 3);
  EXPECT_EQ(g_klog.warn, 3);
}

TEST_F(Klog, RingKeepsTheLast64) {
  for (int i = 0; i < 65; i++) klog_ingest(("EDAC line " + std::to_string(i)).c_str(), i);
  EXPECT_EQ(g_klog.n, 64);
  EXPECT_EQ(g_klog.head, 1);
  EXPECT_STREQ(g_klog.entries[0].text, "EDAC line 64");
  EXPECT_STREQ(g_klog.entries[1].text, "EDAC line 1");
  EXPECT_EQ(g_klog.warn, 65);
}

// The fake executable passes the installed check, while the command only cats the fixture. The usb
// line matches no rule; the untimed line gets kts -1 and is crit, so each baseline is 1.
TEST_F(Klog, DmesgBacklogTimestampsAndBaseline) {
  fixture_dir dir;
  dir.write("dmesg.txt",
            "[   12.345678] EDAC MC0: 1 CE corrected error on DIMM_A1\n"
            "[   13.000000] usb 1-1: new device\n"
            "no timestamp: Hardware Error\n");
  std::string fake_bin = dir.path("dmesg");
  dir.write("dmesg", "#!/bin/sh\n");
  chmod(fake_bin.c_str(), 0755);
  std::string cmd = "cat '" + dir.path("dmesg.txt") + "'";
  g_klog_paths.kmsg = "/nonexistent/kmsg";
  g_klog_paths.dmesg_bins[0] = fake_bin.c_str();
  g_klog_paths.dmesg_bins[1] = g_klog_paths.dmesg_bins[2] = "/nonexistent";
  g_klog_paths.dmesg_cmd = cmd.c_str();
  klog_choose_source();
  EXPECT_STREQ(g_klog.source, "dmesg");
  EXPECT_EQ(g_klog.available, 1);
  klog_read_backlog();
  ASSERT_EQ(g_klog.n, 2);
  EXPECT_DOUBLE_EQ(g_klog.entries[0].kts, 12.345678);
  EXPECT_EQ(g_klog.entries[0].level, 1);
  EXPECT_STREQ(g_klog.entries[0].tag, "edac");
  EXPECT_STREQ(g_klog.entries[0].text, "EDAC MC0: 1 CE corrected error on DIMM_A1");
  EXPECT_EQ(g_klog.entries[1].kts, -1);
  EXPECT_EQ(g_klog.base_set, 1);
  EXPECT_EQ(g_klog.crit_base, 1);
  EXPECT_EQ(g_klog.warn_base, 1);
}

// With kmsg and every dmesg path missing, the log file is chosen. Its lines are not parsed for
// timestamps, so kts stays -1.
TEST_F(Klog, SourceFallsBackToTheLogFileThenNone) {
  fixture_dir dir;
  dir.write("dmesg.log", "kernel panic - not syncing\n");
  std::string logfile = dir.path("dmesg.log");
  g_klog_paths.kmsg = "/nonexistent/kmsg";
  for (auto &b : g_klog_paths.dmesg_bins) b = "/nonexistent/dmesg";
  g_klog_paths.logfile = logfile.c_str();
  klog_choose_source();
  EXPECT_STREQ(g_klog.source, "logfile");
  klog_read_backlog();
  EXPECT_EQ(g_klog.crit, 1);
  EXPECT_EQ(g_klog.entries[0].kts, -1);

  // The reset clears the source, so choosing again with the log file missing finds none.
  klog_reset(1);
  g_klog_paths.logfile = "/nonexistent/log";
  klog_choose_source();
  EXPECT_STREQ(g_klog.source, "none");
  EXPECT_EQ(g_klog.available, 0);
  klog_read_backlog();  // the baseline is taken even without a source
  EXPECT_EQ(g_klog.base_set, 1);

  klog_reset(0);  // scanning off: no source is looked for
  g_klog_paths.logfile = logfile.c_str();
  klog_choose_source();
  EXPECT_STREQ(g_klog.source, "none");
}

// First record: priority 3, 12500000 µs becomes 12.5 s, and the text ends at the newline before
// SUBSYSTEM. The third has no ';' and is skipped; the usb one matches no rule.
TEST_F(Klog, PollReadsOneRecordPerRead) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv), 0);
  const char *records[] = {
      "3,101,12500000,-;EDAC MC1: 2 UE uncorrectable error\n SUBSYSTEM=edac",
      "6,102,0,-;Oops: 0000\n",
      "no separator here",
      "6,103,5000000,-;usb 1-1: reset",
  };
  // SOCK_SEQPACKET keeps each write as one record on read.
  for (const char *r : records) ASSERT_GT(write(sv[1], r, strlen(r)), 0);
  g_klog.fd = sv[0];
  klog_poll();
  ASSERT_EQ(g_klog.n, 2);
  EXPECT_EQ(g_klog.entries[0].level, 2);
  EXPECT_DOUBLE_EQ(g_klog.entries[0].kts, 12.5);
  EXPECT_STREQ(g_klog.entries[0].text, "EDAC MC1: 2 UE uncorrectable error");
  EXPECT_EQ(g_klog.entries[1].kts, -1);  // a zero timestamp is unknown
  klog_poll();                          // nothing pending: returns at once
  close(sv[1]);
}

// The start-up read takes the whole backlog, however long; only records
// written after it count as arriving during the run. A poll during the run
// still reads at most 256 records per tick.
TEST_F(Klog, BacklogIsReadWholeBeforeTheBaseline) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv), 0);
  // An 8 MiB send buffer; SO_SNDBUFFORCE needs privilege, so SO_SNDBUF is tried when it fails.
  int big = 8 << 20;
  if (setsockopt(sv[1], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  auto put = [&](int k) {
    std::string rec = "4," + std::to_string(k) + ",1000000,-;EDAC MC0: CE error " + std::to_string(k);
    return write(sv[1], rec.data(), rec.size()) == (ssize_t)rec.size();
  };
  int backlog = 0;
  while (backlog < 600 && put(backlog)) backlog++;
  // With 256 or fewer records, one poll-sized read would look the same as reading the whole
  // backlog.
  if (backlog <= 256) GTEST_SKIP() << "the socket holds only " << backlog << " records";
  g_klog.fd = sv[0];
  g_klog.available = 1;
  snprintf(g_klog.source, sizeof g_klog.source, "kmsg");
  // Reads up to kBacklogMax records, so all of them are counted before the baseline.
  klog_read_backlog();
  EXPECT_EQ(g_klog.warn, backlog);
  EXPECT_EQ(g_klog.warn_base, backlog);

  // 300 new records: the first poll takes 256, the second the other 44.
  for (int k = 0; k < 300; k++) ASSERT_TRUE(put(backlog + k));
  klog_poll();
  EXPECT_EQ(g_klog.warn - g_klog.warn_base, 256);
  klog_poll();
  EXPECT_EQ(g_klog.warn - g_klog.warn_base, 300);
  close(sv[1]);
}

// Without privileges dmesg may be installed and still refuse to read the
// log: then the next source is tried, and with none left the log is
// reported unavailable, never as read and clean.
TEST_F(Klog, DmesgThatCannotReadTheLogIsNoSource) {
  // dmesg is installed, but its command fails with exit status 1, so pclose's status rejects the
  // read.
  fixture_dir dir;
  std::string fake_bin = dir.path("dmesg");
  dir.write("dmesg", "#!/bin/sh\n");
  chmod(fake_bin.c_str(), 0755);
  dir.write("dmesg.log", "[    1.0] EDAC MC0: 1 CE error\n");
  std::string logfile = dir.path("dmesg.log");
  g_klog_paths.kmsg = "/nonexistent/kmsg";
  g_klog_paths.dmesg_bins[0] = fake_bin.c_str();
  g_klog_paths.dmesg_cmd = "echo 'dmesg: read kernel buffer failed: Operation not permitted' >&2; exit 1";
  g_klog_paths.logfile = "/nonexistent/log";
  klog_choose_source();
  EXPECT_STREQ(g_klog.source, "none");
  EXPECT_EQ(g_klog.available, 0);

  // Now the log file exists; its "[    1.0]" prefix is kept as text, and the line still matches
  // edac.
  klog_reset(1);
  g_klog_paths.logfile = logfile.c_str();
  klog_choose_source();
  EXPECT_STREQ(g_klog.source, "logfile");
  klog_read_backlog();
  EXPECT_EQ(g_klog.warn, 1);
}

// mc0 gives ce 3 and ue 1, and mc1 adds ce 4 with no ue file. The missing mc2 ends the scan, so
// mc3 is never read.
TEST(Edac, SumsControllersUntilTheFirstGap) {
  fixture_dir sys;
  const std::string mc = "devices/system/edac/mc/";
  sys.write(mc + "mc0/ce_count", "3\n");
  sys.write(mc + "mc0/ue_count", "1\n");
  sys.write(mc + "mc1/ce_count", "4\n");  // no ue_count: counts 0
  sys.write(mc + "mc3/ce_count", "100\n");  // after the gap at mc2: not read
  const char *saved = g_sys_root;
  // read_edac builds its paths under g_sys_root; the fixture outlives the calls, and the root is
  // restored at the end.
  g_sys_root = sys.root().c_str();
  edac_counts_t c = read_edac();
  EXPECT_EQ(c.ce, 7);
  EXPECT_EQ(c.ue, 1);
  // A root with mc1 but no mc0 must report (-1, -1).
  std::string no_mc0 = sys.path("other");
  sys.write("other/devices/system/edac/mc/mc1/ce_count", "9\n");
  g_sys_root = no_mc0.c_str();
  c = read_edac();
  EXPECT_EQ(c.ce, -1);
  EXPECT_EQ(c.ue, -1);
  g_sys_root = saved;
}

}  // namespace
