#include "bench.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t GiB = 1024 * MiB;

TEST(BenchSizes, BufferFollowsAvailableReserveAndCap) {
  struct {
    uint64_t avail, reserve, cap, size;
  } cases[] = {
      {300 * MiB, 256 * MiB, 0, 44 * MiB},
      {4 * GiB, 256 * MiB, 0, GiB},        // at most 1 GiB
      {4 * GiB, 256 * MiB, 1 * MiB, MiB},  // a cap of exactly 1 MiB is usable
      {4 * GiB, 256 * MiB, MiB - 1, 0},    // below 1 MiB: nothing
      {256 * MiB, 256 * MiB, 0, 0},        // reserve equal to available
      {100 * MiB, 256 * MiB, 0, 0},
      {4 * GiB, 0, 3 * GiB, GiB},  // a cap above 1 GiB still ends at 1 GiB
  };
  for (const auto &c : cases)
    EXPECT_EQ(bench_buffer_size(c.avail, c.reserve, c.cap), c.size)
        << c.avail << " " << c.reserve << " " << c.cap;
}

TEST(BenchSizes, RepetitionsMoveAbout128MiB) {
  EXPECT_EQ(bench_reps(4096), 4096u);  // capped
  EXPECT_EQ(bench_reps(32768), 4096u);
  EXPECT_EQ(bench_reps(65536), 2048u);
  EXPECT_EQ(bench_reps(128 * MiB), 1u);
  EXPECT_EQ(bench_reps(256 * MiB), 1u);
}

TEST(BenchLatency, ChainHoldsTheStrideSequence) {
  std::vector<uint64_t> w(4096);
  bench_chain_fill(w.data(), w.size());
  for (uint64_t i : {0ull, 1ull, 2ull, 777ull, 4095ull}) EXPECT_EQ(w[i], i * 1000003 % 4096) << i;
  std::vector<uint64_t> odd(1000);  // not a power of two
  bench_chain_fill(odd.data(), odd.size());
  for (uint64_t i = 0; i < odd.size(); i++) ASSERT_EQ(odd[i], i * 1000003 % 1000) << i;
}

// The walk must touch every cache line of the buffer, or the figure would
// not grow with the buffer size.
TEST(BenchLatency, WalkSpreadsOverEveryCacheLine) {
  for (uint64_t words : {512ull, 8192ull, 131072ull}) {
    std::vector<uint64_t> w(words);
    bench_chain_fill(w.data(), words);
    std::set<uint64_t> lines;
    uint64_t idx = 1;
    for (uint64_t k = 0; k < 4 * words; k++) {
      idx = w[idx];
      lines.insert(idx / 8);
    }
    EXPECT_EQ(lines.size(), words / 8) << words;
    EXPECT_EQ(bench_chain_walk(w.data(), words, 4 * words), idx);
  }
}

}  // namespace
