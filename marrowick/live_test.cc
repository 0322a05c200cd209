#include "live.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <string>
#include <vector>

#include "faults.h"
#include "kernels.h"
#include "klog.h"
#include "memmap.h"
#include "run_config.h"
#include "sink.h"
#include "test_fixture_dir.h"

namespace {

constexpr uint64_t MiB = 1048576;

std::vector<uint64_t> g_maps;       // every mapping asked for
std::vector<void *> g_addrs;         // every mapping made
uint64_t g_fail_above = UINT64_MAX;  // mappings larger than this fail
std::function<void()> g_after_map;   // runs after each mapping made

void *fake_map(uint64_t len) {
  g_maps.push_back(len);
  if (len > g_fail_above) return nullptr;
  void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  g_addrs.push_back(p);
  if (g_after_map) g_after_map();
  return p;
}

bool mapped(void *p) {
  unsigned char v;
  return mincore(p, 1, &v) == 0;
}

std::vector<int> g_cells;
void record_cells(const sink_t *, int ev, const void *) {
  if (ev == EV_CELL) g_cells.push_back(state.win);
}
const sink_t cell_sink = {record_cells, nullptr};

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    config_defaults();
    cfg.output = OUT_QUIET;
    cfg.profile = PROFILE_QUICK;
    cfg.phys = 0;
    klog_reset(0);
    faults_reset();
    g_maps.clear();
    g_addrs.clear();
    g_after_map = nullptr;
    g_cells.clear();
    g_fail_above = UINT64_MAX;
    g_map_hook = fake_map;
    g_sink = &cell_sink;
    g_stop = 0;
    saved_root = g_proc_root;
  }
  void TearDown() override {
    live_release_held();
    g_flush_hook = nullptr;
    g_after_map = nullptr;
    g_map_hook = nullptr;
    g_sink = nullptr;
    g_proc_root = saved_root;
    g_stop = 0;
  }
  void meminfo(const std::string &text) {
    dir.write("meminfo", text);
    g_proc_root = dir.root().c_str();
  }
  fixture_dir dir;
  const char *saved_root;
};

TEST_F(Live, MeminfoReaders) {
  meminfo("MemTotal:       24683548 kB\nMemFreeX:     1 kB\nMemFree:         2000 kB\nBogus:\n");
  EXPECT_EQ(meminfo_kb("MemTotal"), 24683548);
  EXPECT_EQ(meminfo_kb("MemFree"), 2000);  // the key must be followed by ':'
  EXPECT_EQ(meminfo_kb("Bogus"), -1);
  EXPECT_EQ(meminfo_kb("Missing"), -1);
  EXPECT_EQ(mem_available_now(), 2000u * 1024);  // MemAvailable missing: MemFree
  meminfo("MemAvailable: -5 kB\n");
  EXPECT_EQ(mem_available_now(), 0u);
  g_proc_root = "/nonexistent";
  EXPECT_EQ(meminfo_kb("MemTotal"), -1);
  EXPECT_EQ(mem_available_now(), 0u);
}

TEST_F(Live, SmallHeadroomShrinksBlocks) {
  // 300 MiB available, default reserve: the target is 44 MiB, taken as a
  // quarter block (32 MiB) and the 12 MiB that remain.
  meminfo("MemTotal: 1048576 kB\nMemAvailable: 307200 kB\n");
  state.mem_total = 1024 * MiB;
  run_live();
  EXPECT_EQ(state.target, 44 * MiB);
  EXPECT_EQ(state.reserved, 980 * MiB);
  EXPECT_EQ(g_maps, (std::vector<uint64_t>{32 * MiB, 12 * MiB}));
  EXPECT_EQ(g_cells, (std::vector<int>{1, 2}));
  EXPECT_EQ(state.covered_total, 44 * MiB);
  EXPECT_EQ(state.end_reason, END_COMPLETED);
  EXPECT_EQ(state.pass, 1);

  // With the extended tests the blocks shrink to an eighth, but not below 16 MiB.
  g_maps.clear();
  cfg.extended = 1;
  state.covered_total = 0;
  state.end_reason = 0;
  run_live();
  EXPECT_EQ(g_maps, (std::vector<uint64_t>{16 * MiB, 16 * MiB, 12 * MiB}));
}

TEST_F(Live, TooLittleMemoryEndsTheRun) {
  meminfo("MemAvailable: 266240 kB\n");  // 260 MiB: a 4 MiB target
  run_live();
  EXPECT_EQ(state.target, 4 * MiB);
  EXPECT_TRUE(g_maps.empty());
  EXPECT_EQ(state.end_reason, END_NOMEM);
}

TEST_F(Live, FailedMappingsHalveDownTo8MiB) {
  meminfo("MemAvailable: 4194304 kB\n");
  cfg.mem_cap = 64 * MiB;
  g_fail_above = 16 * MiB;
  run_live();
  // Each block starts at what is left of the target and halves until it maps.
  const uint64_t half = MiB / 2;
  EXPECT_EQ(g_maps, (std::vector<uint64_t>{64 * MiB, 32 * MiB, 16 * MiB, 48 * MiB, 24 * MiB, 12 * MiB, 36 * MiB,
                                          18 * MiB, 9 * MiB, 27 * MiB, 13 * MiB + half, 13 * MiB + half}));
  EXPECT_EQ(state.covered_total, 64 * MiB);
  EXPECT_EQ(state.end_reason, END_COMPLETED);

  // Nothing maps at all: the pass covers nothing and the run says why.
  g_maps.clear();
  g_fail_above = 0;
  state.end_reason = 0;
  state.covered_total = 0;
  run_live();
  EXPECT_EQ(g_maps, (std::vector<uint64_t>{64 * MiB, 32 * MiB, 16 * MiB, 8 * MiB}));
  EXPECT_EQ(state.end_reason, END_NOMEM);
}

TEST_F(Live, PassesAndStop) {
  meminfo("MemAvailable: 4194304 kB\n");
  cfg.mem_cap = 16 * MiB;
  cfg.passes = 3;
  run_live();
  EXPECT_EQ(g_maps.size(), 3u);
  EXPECT_EQ(state.pass, 3);
  EXPECT_EQ(state.covered_total, 48 * MiB);

  g_maps.clear();
  g_stop = 1;
  state.end_reason = 0;
  run_live();
  EXPECT_TRUE(g_maps.empty());
  EXPECT_EQ(state.end_reason, END_COMPLETED);  // no pass ran: nothing was stopped
}

// A pass that tests nothing is no clean result: here the available memory
// falls to the reserve once the first pass has its block, so the second
// pass finds no headroom at all.
TEST_F(Live, PassThatTestsNothingEndsTheRunWithNoMemory) {
  meminfo("MemAvailable: 4194304 kB\n");
  cfg.mem_cap = 16 * MiB;
  cfg.passes = 3;
  g_after_map = [this] { meminfo("MemAvailable: 262144 kB\n"); };  // exactly the reserve
  run_live();
  EXPECT_EQ(g_maps.size(), 1u);
  EXPECT_EQ(state.covered_total, 16 * MiB);
  EXPECT_EQ(state.end_reason, END_NOMEM);
  EXPECT_EQ(state.pass, 2);
}

// A stop in the middle of the second block: only the first counts as
// tested, and both blocks stay mapped until the summary has been written.
TEST_F(Live, StopInABlockCountsOnlyFinishedBlocksAndKeepsThemForTheSummary) {
  meminfo("MemAvailable: 4194304 kB\n");
  cfg.mem_cap = 32 * MiB;
  cfg.chunk_mb = 16;
  g_flush_hook = [](const block_t *) {
    if (state.win == 2) g_stop = 1;
  };
  run_live();
  EXPECT_EQ(state.end_reason, END_USER);
  EXPECT_EQ(g_maps, (std::vector<uint64_t>{16 * MiB, 16 * MiB}));
  EXPECT_EQ(state.covered_total, 16 * MiB);
  EXPECT_EQ(state.covered, 16 * MiB);
  ASSERT_EQ(g_addrs.size(), 2u);
  EXPECT_TRUE(mapped(g_addrs[0]));
  EXPECT_TRUE(mapped(g_addrs[1]));
  live_release_held();
  EXPECT_FALSE(mapped(g_addrs[0]));
  EXPECT_FALSE(mapped(g_addrs[1]));
}

TEST_F(Live, ReserveZeroAndChunkSize) {
  meminfo("MemAvailable: 102400 kB\n");  // 100 MiB
  cfg.reserve_mb = 0;
  cfg.chunk_mb = 64;
  run_live();
  EXPECT_EQ(state.target, 100 * MiB);
  // Headroom under four blocks from the start: quarter blocks of 16 MiB; the
  // last 4 MiB are below the smallest block.
  EXPECT_EQ(g_maps, (std::vector<uint64_t>{16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB}));
  EXPECT_EQ(state.covered_total, 96 * MiB);
}

}  // namespace
