#include "offline.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <string>

#include "faults.h"
#include "klog.h"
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

// Mappings larger than the limit fail, so every claim is mapped at a
// smaller size after halving; the rest must go back to the budget.
std::atomic<uint64_t> g_fail_above{UINT64_MAX};
std::atomic<int> g_mapped{0};

void *halving_map(uint64_t len) {
  if (len > g_fail_above.load()) return nullptr;
  void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  g_mapped++;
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
    g_map_hook = halving_map;
    saved_root = g_proc_root;
    dir.write("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n");
    g_proc_root = dir.root().c_str();
  }
  void TearDown() override {
    g_map_hook = nullptr;
    g_proc_root = saved_root;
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

TEST_F(FullWorkers, TargetBelow8MiBRunsNoPass) {
  dir.write("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8000 kB\n");
  run_full();
  EXPECT_EQ(state.end_reason, END_NOMEM);
  EXPECT_EQ(g_mapped.load(), 0);
}

}  // namespace
