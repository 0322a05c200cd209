/*
 * Unit tests for the fault table and the DIMM label lookup. The Faults fixture resets the
 * configuration, log, table, address suspicion and map before each test. It routes the sink to a
 * collector and reports mismatches through a 64-word block on pass 3. The tests cover
 * transient-versus-hard classification by repeat count and by re-reads, which record fields are
 * kept and which are updated, the table's capacity limit, the verdict text, and the map cell
 * painted when no physical address is known.
 */
#include "faults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "klog.h"
#include "memmap.h"
#include "run_config.h"
#include "sink.h"
#include "test_fixture_dir.h"

namespace {

std::vector<fault_t> g_events;
// Copies each record, because the table entry is updated in place: the first event must still show
// is_hard 0 after the same record turns hard.
void record_fault_events(const sink_t *, int ev, const void *p) {
  if (ev == EV_FAULT) g_events.push_back(*(const fault_t *)p);
}
const sink_t fault_sink = {record_fault_events, nullptr};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    config_defaults();
    // With phys off, records carry paddr 0 and region -1 (checked below), so the map cell is
    // chosen from coverage.
    cfg.phys = 0;
    klog_reset(0);
    faults_reset();
    g_addr_suspect = 0;
    g_events.clear();
    g_sink = &fault_sink;
    // Builds the 20-cell map that the coverage test's arithmetic assumes.
    map_build(10, 2);
    state.target = 0;
    state.covered = 0;
    // Block of 64 words on pass 3; the pass is copied into each record.
    block = {words, 64, 3};
  }
  void TearDown() override { g_sink = nullptr; }
  // Reports a mismatch at word i whose wrong value is still in memory (so
  // all 8 re-reads fail) or has come back.
  void report(uint64_t i, bool stays_wrong) {
    // Writing the wrong value back makes every re-read fail; writing the right one makes the fault
    // look transient.
    words[i] = stays_wrong ? 0xBAD : 0x600D;
    record_fault(&block, i, 0x600D, 0xBAD, "solid0");
  }
  uint64_t words[64] = {};
  block_t block;
};

TEST_F(Faults, SecondReportAtAnAddressMakesItHard) {
  report(5, true);
  EXPECT_EQ(g_faults.transient, 1);
  EXPECT_EQ(g_faults.hard, 0);
  EXPECT_STREQ(verdict_text(), "PASS_WITH_TRANSIENTS");
  report(5, true);
  EXPECT_EQ(g_faults.n, 1);
  EXPECT_EQ(g_faults.hard, 1);
  EXPECT_EQ(g_faults.transient, 0);
  EXPECT_EQ(g_faults.records[0].count, 2);
  EXPECT_STREQ(verdict_text(), "FAIL");
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].is_hard, 0);
  EXPECT_EQ(g_events[1].is_hard, 1);
  EXPECT_EQ(g_events[1].count, 2);
  // Without a physical address the fault lands on the coverage cell (0 with
  // no target): first suspect, then fault.
  EXPECT_EQ(g_map.data[0], CELL_FAULT);
}

TEST_F(Faults, ThresholdOneUsesTheReReads) {
  cfg.hard_threshold = 1;
  report(1, true);  // wrong after 8 re-reads: hard at once
  report(2, false);  // came back: transient
  EXPECT_EQ(g_faults.records[0].is_hard, 1);
  EXPECT_EQ(g_faults.records[1].is_hard, 0);
  EXPECT_EQ(g_faults.hard, 1);
  EXPECT_EQ(g_faults.transient, 1);
  report(2, false);  // a repeat reaches the threshold
  EXPECT_EQ(g_faults.hard, 2);
  EXPECT_EQ(g_faults.transient, 0);
}

TEST_F(Faults, RecordKeepsFirstValuesAndUpdatesTheLatest) {
  report(7, true);
  words[7] = 0xFFFF;
  // A second report at the same address with a different actual value and test name.
  record_fault(&block, 7, 0x600D, 0xF00D, "other");
  const fault_t &f = g_faults.records[0];
  EXPECT_STREQ(f.test, "solid0");
  EXPECT_EQ(f.expected, 0x600Du);
  EXPECT_EQ(f.actual, 0xF00Du);
  EXPECT_EQ(f.xor_mask, 0x600Du ^ 0xF00Du);
  EXPECT_EQ(f.bits, __builtin_popcountll(0x600Du ^ 0xF00Du));
  EXPECT_EQ(f.pass, 3);
  EXPECT_EQ(f.paddr, 0u);
  EXPECT_EQ(f.region, -1);
  EXPECT_STREQ(f.dimm, "");
}

TEST_F(Faults, FullTableCountsEventsOnly) {
  std::vector<uint64_t> big(FAULT_TABLE_MAX + 1, 0xBAD);
  block_t b = {big.data(), big.size(), 1};
  // 4097 distinct addresses: the last one finds the table full, so it only raises `events`, with
  // no record, classification or sink event.
  for (uint64_t i = 0; i < big.size(); i++) record_fault(&b, i, 0x600D, 0xBAD, "walk");
  EXPECT_EQ(g_faults.n, FAULT_TABLE_MAX);
  EXPECT_EQ(g_faults.events, FAULT_TABLE_MAX + 1);
  EXPECT_EQ(g_faults.transient, FAULT_TABLE_MAX);
  EXPECT_EQ(g_events.size(), (size_t)FAULT_TABLE_MAX);
}

TEST_F(Faults, SuspectAddressingWithoutHardFaults) {
  g_addr_suspect = 1;
  report(3, true);
  EXPECT_STREQ(verdict_text(), "SUSPECT");
  report(3, true);
  EXPECT_STREQ(verdict_text(), "FAIL");
}

TEST_F(Faults, CoverageCellWithoutPhysicalAddress) {
  // The cell is covered / target × cells, so 500 / 1000 × 20 = cell 10.
  state.target = 1000;
  state.covered = 500;  // half way through a 20-cell map
  report(9, true);
  EXPECT_EQ(g_map.data[10], CELL_SUSPECT);
}

TEST(DimmLabel, FirstNonEmptyLabelInControllerOrder) {
  fixture_dir sys;
  const std::string mc = "devices/system/edac/mc/";
  sys.write(mc + "mc0/dimm0/dimm_label", " \n");  // blank after trimming: skipped
  sys.write(mc + "mc0/dimm3/dimm_label", "");      // empty: skipped
  sys.write(mc + "mc1/dimm2/dimm_label", "CPU_SrcID#0_Ha#0_Chan#1_DIMM#0  \n");
  sys.write(mc + "mc2/dimm0/dimm_label", "later\n");
  const char *saved = g_sys_root;
  // Points sysfs lookups at the fixture tree; the saved root is restored at the end.
  g_sys_root = sys.root().c_str();
  char label[40];
  dimm_label(label);
  EXPECT_STREQ(label, "CPU_SrcID#0_Ha#0_Chan#1_DIMM#0");
  sys.write(mc + "mc1/dimm2/dimm_label", "A_LABEL_THAT_IS_MUCH_LONGER_THAN_THIRTY_NINE_CHARACTERS\n");
  dimm_label(label);
  // The label is cut to 39 characters so that the terminator fits in char[40].
  EXPECT_EQ(strlen(label), 39u);
  std::string empty = sys.path("none");
  g_sys_root = empty.c_str();
  // An empty root has no EDAC tree, so the label comes back empty.
  dimm_label(label);
  EXPECT_STREQ(label, "");
  g_sys_root = saved;
}

}  // namespace
