#include "offline.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <mutex>
#include <string>

#include "faults.h"
#include "kernels.h"
#include "klog.h"
#include "memmap.h"
#include "physmap.h"
#include "run_config.h"
#include "sink.h"
#include "test_fixture_dir.h"

namespace {

constexpr uint64_t MiB = 1048576;

struct claim_case {
  const char *what;
  uint64_t avail, inflight, reserve, remaining, chunk;
  int extended;
  uint64_t want;
};

TEST(FullClaimSize, FollowsHeadroomInflightAndBudget) {
  const claim_case cases[] = {
      {"plenty of room: one chunk", 4096 * MiB, 0, 256 * MiB, 4096 * MiB, 128 * MiB, 0, 128 * MiB},
      {"budget smaller than a chunk", 4096 * MiB, 0, 256 * MiB, 40 * MiB, 128 * MiB, 0, 40 * MiB},
      {"headroom under four chunks: a quarter", 256 * MiB + 300 * MiB, 0, 256 * MiB, 4096 * MiB,
       128 * MiB, 0, 32 * MiB},
      {"extended: an eighth", 256 * MiB + 300 * MiB, 0, 256 * MiB, 4096 * MiB, 128 * MiB, 1, 16 * MiB},
      {"small never below 16 MiB", 256 * MiB + 100 * MiB, 0, 256 * MiB, 4096 * MiB, 32 * MiB, 0,
       16 * MiB},
      {"in-flight claims eat the headroom", 1024 * MiB, 700 * MiB, 256 * MiB, 4096 * MiB, 128 * MiB,
       0, 32 * MiB},
      {"headroom itself below small", 256 * MiB + 10 * MiB, 0, 256 * MiB, 4096 * MiB, 128 * MiB, 0,
       10 * MiB},
      {"budget under 8 MiB is raised to 8 MiB", 4096 * MiB, 0, 0, 3 * MiB, 128 * MiB, 0, 8 * MiB},
      {"avail at the in-flight figure", 512 * MiB, 512 * MiB, 0, 4096 * MiB, 128 * MiB, 0, 0},
      {"avail below the in-flight figure", 512 * MiB, 600 * MiB, 0, 4096 * MiB, 128 * MiB, 0, 0},
      {"nothing above the reserve", 256 * MiB, 0, 256 * MiB, 4096 * MiB, 128 * MiB, 0, 0},
      {"headroom just under 8 MiB", 256 * MiB + 8 * MiB - 1, 0, 256 * MiB, 4096 * MiB, 128 * MiB, 0,
       0},
      {"headroom exactly 8 MiB", 256 * MiB + 8 * MiB, 0, 256 * MiB, 4096 * MiB, 128 * MiB, 0, 8 * MiB},
  };
  for (const claim_case &c : cases) {
    EXPECT_EQ(full_claim_size(c.avail, c.inflight, c.reserve, c.remaining, c.chunk, c.extended), c.want)
        << c.what;
  }
}

// No room for a claim is pressure only when other processes took the
// memory; the tester's own growth beyond its blocks (page tables, its own
// allocations) must not count.
TEST(FullPressure, OnlyOtherProcessesDemandCounts) {
  struct {
    const char *what;
    uint64_t avail0, avail, own_growth, inflight, reserve;
    bool pressure;
  } cases[] = {
      {"idle: the tester's growth used the room", 1024 * MiB, 260 * MiB, 764 * MiB, 0, 256 * MiB, false},
      {"others took 100 MiB", 1024 * MiB, 260 * MiB, 664 * MiB, 0, 256 * MiB, true},
      {"without others' 4 MiB still no room", 1024 * MiB, 258 * MiB, 762 * MiB, 0, 256 * MiB, false},
      {"others' 8 MiB would have made room", 1024 * MiB, 256 * MiB, 760 * MiB, 0, 256 * MiB, true},
      {"room held by claims in flight", 1024 * MiB, 300 * MiB, 600 * MiB, 200 * MiB, 256 * MiB, false},
      {"available memory went up", 512 * MiB, 600 * MiB, 0, 600 * MiB, 0, false},
  };
  for (auto &c : cases) {
    EXPECT_EQ(full_no_room_is_pressure(c.avail0, c.avail, c.own_growth, c.inflight, c.reserve), c.pressure)
        << c.what;
  }
}

// Mappings larger than the limit fail, so every claim is mapped at a
// smaller size after halving; the rest must go back to the budget.
std::atomic<uint64_t> g_fail_above{UINT64_MAX};
std::atomic<int> g_mapped{0};

// When set, each mapping of len bytes takes len + len / 4 from the
// simulated available memory and adds as much to the tester's own resident
// set and page tables, as on an idle machine where the tester's overhead
// is all that grows.
std::atomic<bool> g_own_overhead{false};
std::mutex g_proc_mtx;
std::string g_proc_dir;
uint64_t g_avail_kb, g_rss_kb;

void write_proc_files() {
  auto put = [](const std::string &name, const std::string &text) {
    std::string tmp = g_proc_dir + "/" + name + ".new";
    FILE *f = fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    rename(tmp.c_str(), (g_proc_dir + "/" + name).c_str());
  };
  put("meminfo", "MemTotal: 16777216 kB\nMemAvailable: " + std::to_string(g_avail_kb) + " kB\n");
  put("self/status", "VmRSS:\t" + std::to_string(g_rss_kb) + " kB\nVmPTE:\t" + std::to_string(g_rss_kb / 4) + " kB\n");
}

void *halving_map(uint64_t len) {
  if (len > g_fail_above.load()) return nullptr;
  void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  g_mapped++;
  if (g_own_overhead) {
    std::lock_guard<std::mutex> lk(g_proc_mtx);
    uint64_t kb = len / 1024;
    g_avail_kb -= kb + kb / 4;
    g_rss_kb += kb;  // and page tables of a quarter of that
    write_proc_files();
  }
  return p;
}

class FullWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    config_defaults();
    cfg.mode = MODE_FULL;
    cfg.output = OUT_QUIET;
    cfg.profile = PROFILE_QUICK;
    cfg.phys = 0;
    cfg.reserve_mb = 0;
    cfg.threads = 2;
    klog_reset(0);
    faults_reset();
    g_sink = nullptr;
    g_stop = 0;
    g_fail_above = UINT64_MAX;
    g_mapped = 0;
    g_own_overhead = false;
    g_map_hook = halving_map;
    saved_root = g_proc_root;
    dir.write("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n");
    g_proc_root = dir.root().c_str();
  }
  void TearDown() override {
    full_release_held();
    g_flush_hook = nullptr;
    g_map_hook = nullptr;
    g_proc_root = saved_root;
    g_stop = 0;
  }
  fixture_dir dir;
  const char *saved_root = nullptr;
};

TEST_F(FullWorkers, HalvedMappingsGiveTheRestBackAndCoverTheTarget) {
  cfg.mem_cap = 96 * MiB;
  cfg.chunk_mb = 32;
  g_fail_above = 16 * MiB;
  run_full();
  EXPECT_EQ(state.end_reason, END_COMPLETED);
  EXPECT_EQ(state.covered_total, 96 * MiB);
  EXPECT_EQ(state.covered, 96 * MiB);
  EXPECT_EQ(g_mapped.load(), 6);  // 16 MiB blocks
  EXPECT_EQ(state.win, 2);
  EXPECT_EQ(g_nheld, 0);  // released after the join
  EXPECT_EQ(g_alloc_inflight, 0u);
}

TEST_F(FullWorkers, PassesRepeatWithFreshBlocks) {
  cfg.mem_cap = 32 * MiB;
  cfg.chunk_mb = 8;
  cfg.passes = 3;
  cfg.threads = 4;
  run_full();
  EXPECT_EQ(state.end_reason, END_COMPLETED);
  EXPECT_EQ(state.covered_total, 96 * MiB);
  EXPECT_EQ(state.pass, 3);
  EXPECT_EQ(g_mapped.load(), 12);
}

TEST_F(FullWorkers, WorkerCountIsCappedAt256) {
  cfg.mem_cap = 16 * MiB;
  cfg.chunk_mb = 8;
  cfg.threads = 300;
  run_full();
  EXPECT_EQ(state.win, FULL_MAX_WORKERS);
  EXPECT_EQ(state.covered_total, 16 * MiB);
}

TEST_F(FullWorkers, FailedMappingEndsTheRunWithNoMemory) {
  cfg.mem_cap = 64 * MiB;
  cfg.chunk_mb = 8;
  cfg.passes = 2;
  g_fail_above = 4 * MiB;  // nothing of 8 MiB or more can be mapped
  run_full();
  EXPECT_EQ(state.end_reason, END_NOMEM);
  EXPECT_EQ(state.covered_total, 0u);
  EXPECT_EQ(state.pass, 1);  // the second pass never runs
}

// On an idle machine the tester's own overhead makes the available memory
// fall faster than the blocks it holds; the last claims then find no room.
// That ends the workers' pass as completed, not as outside pressure.
TEST_F(FullWorkers, OwnOverheadIsNotPressure) {
  dir.write("self/status", "");
  g_proc_dir = dir.root();
  g_avail_kb = 65536;  // 64 MiB, no reserve: the target
  g_rss_kb = 1024;
  write_proc_files();
  g_own_overhead = true;
  cfg.chunk_mb = 8;
  run_full();
  EXPECT_EQ(state.target, 64 * MiB);
  EXPECT_EQ(state.end_reason, END_COMPLETED);
  EXPECT_GT(state.covered_total, 0u);
  EXPECT_LT(state.covered_total, 64 * MiB);
}

// A stop in the middle of the pass: blocks the suite did not finish are not
// counted, and every block stays mapped until the summary is out.
TEST_F(FullWorkers, StopCountsOnlyFinishedBlocksAndKeepsThemForTheSummary) {
  cfg.mem_cap = 64 * MiB;
  cfg.chunk_mb = 8;
  static std::atomic<int> flushes;
  flushes = 0;
  g_flush_hook = [](const block_t *) {
    if (++flushes == 12) g_stop = 1;  // inside some worker's third block
  };
  run_full();
  EXPECT_EQ(state.end_reason, END_USER);
  EXPECT_EQ(state.covered_total % (8 * MiB), 0u);
  EXPECT_LT(state.covered_total, (uint64_t)g_mapped.load() * 8 * MiB);
  EXPECT_EQ(g_nheld, g_mapped.load());
  for (int i = 0; i < g_nheld; i++) {
    unsigned char v;
    EXPECT_EQ(mincore(g_held[i].addr, 1, &v), 0);
  }
  full_release_held();
  EXPECT_EQ(g_nheld, 0);
}

// Blocks the workers tested show on a physical map as tested.
TEST_F(FullWorkers, PhysicalMapShowsTestedBlocks) {
  g_proc_root = saved_root;
  pagemap_open();
  int probe = 0;
  if (virt_to_phys((uint64_t)(uintptr_t)&probe) == 0) {
    pagemap_close();
    GTEST_SKIP() << "frame numbers are hidden from this user";
  }
  dir.write("iomem", "00000000-7fffffffffff : System RAM\n");
  g_proc_root = dir.root().c_str();
  scan_system_ram();
  state.phys_ok = 1;
  cfg.mem_cap = 32 * MiB;
  cfg.chunk_mb = 8;
  run_full();
  pagemap_close();
  g_ram_n = 0;
  ASSERT_FALSE(g_map.logical);
  int ok = 0;
  for (int i = 0; i < g_map.cells; i++) ok += g_map.data[i] >= CELL_OK1 && g_map.data[i] <= CELL_OK4;
  EXPECT_GT(ok, 0);
  EXPECT_EQ(state.covered_total, 32 * MiB);
}

TEST_F(FullWorkers, TargetBelow8MiBRunsNoPass) {
  dir.write("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8000 kB\n");
  run_full();
  EXPECT_EQ(state.end_reason, END_NOMEM);
  EXPECT_EQ(g_mapped.load(), 0);
}

}  // namespace
