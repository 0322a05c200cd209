/*
 * Checks each test kernel by flipping one bit through the flush hook between its writes and its
 * reads, then inspecting the one fault record it must leave: address, expected and actual value,
 * bit count, test name, hard flag and verdict. The Kernels fixture resets configuration, fault
 * log, stop flag and sink, allocates a 64-byte-aligned block of kWords words and installs
 * plant_hook. That hook picks out the kernel by the current algo name in state and counts its
 * flushes to hit the chosen one. Later tests cover the tail of odd-length blocks for the random
 * kernels, stops, the per-profile suite order, the algo slot and the block seed.
 */
#include "kernels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "faults.h"
#include "klog.h"
#include "run_config.h"
#include "sink.h"
#include "wrong_read.h"

namespace {

// A block that crosses one progress point (262144 words).
constexpr uint64_t kWords = 300000;
// Start of the upper half: the kernels that compare two halves index their generator by the offset
// from here, so kIndex sits at offset 20.
constexpr uint64_t kHalf = kWords / 2;
// Upper half, even, a multiple of 20: every kernel verifies this word.
constexpr uint64_t kIndex = 150020;
// The actual value in the record must be expected ^ kFlip, exactly one bit apart.
constexpr uint64_t kFlip = 0x10;

// A persistent fault flips the bit in memory; a transient one makes only
// the next read of the word return it flipped (wrong_read.h).
enum fault_kind { PERSISTENT, TRANSIENT };

// Says which test and which of its flushes gets the flip; each case rebuilds it so seen starts at
// 0.
struct plant_t {
  std::string test;
  int nth;  // flush number (1-based) within the test at which the bit flips
  uint64_t index;
  // Flushes counted so far while the named test is current.
  int seen;
  fault_kind kind;
};
plant_t g_plant;

// Runs at the end of every buf_flush; it returns for flushes of other tests and fires only on the
// nth one, so each case plants one flip. The volatile pointer keeps the flip a real load and
// store.
void plant_hook(const block_t *b) {
  if (g_plant.test != state.algo) return;
  if (++g_plant.seen != g_plant.nth) return;
  volatile uint64_t *w = b->words;
  if (g_plant.kind == TRANSIENT) wrong_read_arm(&w[g_plant.index], kFlip);
  else w[g_plant.index] = w[g_plant.index] ^ kFlip;
}

// Algo names at each EV_PHASE event, in order, to compare against the tests a profile should run.
std::vector<std::string> g_phases;
void record_phase(const sink_t *, int ev, const void *) {
  if (ev == EV_PHASE) g_phases.push_back(state.algo);
}
const sink_t phase_sink = {record_phase, nullptr};

// For k = 0 it returns the first output after seeding, so a kernel that writes output i to word i
// predicts words[kIndex] as rng_output(seed, kIndex).
uint64_t rng_output(uint64_t seed, uint64_t k) {  // k-th output, 0-based
  rng_t r;
  rng_seed(&r, seed);
  uint64_t v = 0;
  for (uint64_t i = 0; i <= k; i++) v = rng_next(&r);
  return v;
}

class Kernels : public ::testing::Test {
 protected:
  // Clears every global the kernels read or write, so faults, stop requests, sinks and plants from
  // one test do not reach the next.
  void SetUp() override {
    config_defaults();
    cfg.phys = 0;
    klog_reset(0);
    faults_reset();
    g_addr_suspect = 0;
    g_stop = 0;
    g_sink = nullptr;
    g_flush_ok = 1;
    // aligned_alloc wants the size to be a multiple of the alignment: 300000 × 8 = 2400000 = 64 ×
    // 37500.
    words = (uint64_t *)aligned_alloc(64, kWords * 8);
    block = {words, kWords, 1};
    g_flush_hook = plant_hook;
    g_plant = {};
    g_phases.clear();
  }
  // Disarms the wrong read before freeing, so no armed read is left pointing into the freed block.
  void TearDown() override {
    wrong_read_disarm();
    g_flush_hook = nullptr;
    g_stop = 0;
    g_sink = nullptr;
    free(words);
  }
  uint64_t *words;
  block_t block;
};

// Pins the seeding and the generator to fixed outputs for three seeds, plus the state right after
// seeding 0, so any change to either shows here before it shifts every random kernel's expected
// values.
TEST(Rng, SplitmixSeedingAndXorshift) {
  struct {
    uint64_t seed;
    uint64_t out[3];
  } cases[] = {
      {0, {0x3884b30d31272721ull, 0x0be2d4caa5fabb5full, 0x5c07edaea4d1c791ull}},
      {1, {0x9890a08cc61d98a5ull, 0x91a182125b3dfdc4ull, 0xd3e5dbe3cb93dd47ull}},
      {0xdeadbeef, {0xf18c3b7addb0456full, 0xe8fed9ce790fcba5ull, 0x38018e1ddb26debdull}},
  };
  for (auto &c : cases) {
    rng_t r;
    rng_seed(&r, c.seed);
    for (uint64_t want : c.out) EXPECT_EQ(rng_next(&r), want) << c.seed;
  }
  rng_t r;
  rng_seed(&r, 0);
  EXPECT_EQ(r.s0, 0x0d7d93560d1929d2ull);
  EXPECT_EQ(r.s1, 0x491dfb740e50d43full);
}

// Every kernel must report a bit flipped between its writes and its reads,
// at the right word, with the value it wrote as expected and the flipped
// value as actual, whether the flip stays in memory or shows in one read
// only; and the classification must follow from that and the threshold:
// HARD only for a flip that stays, at threshold 1.
TEST_F(Kernels, EveryKernelReportsAPlantedFault) {
  const uint64_t seed = 0x1234;
  const uint64_t i_half = kIndex - kHalf;
  // The expected value test_compare_op verifies at kIndex: the first output is the operand d, made
  // 1 when zero so the divide case cannot divide by zero. The next i_half + 1 outputs follow, and
  // x is the one for offset 20. Op 6 adds the offset instead of using d.
  auto cmp = [=](int op) {
    rng_t r;
    rng_seed(&r, seed);
    uint64_t d = rng_next(&r);
    if (d == 0) d = 1;
    uint64_t x = 0;
    for (uint64_t i = 0; i <= i_half; i++) x = rng_next(&r);
    switch (op) {
      case 1: return x - d;
      case 2: return x * d;
      case 3: return x / d;
      case 4: return x | d;
      case 5: return x & d;
      case 6: return x + i_half;
      default: return x ^ d;
    }
  };
  // nth picks the flush to corrupt; expected is the value the kernel wrote at kIndex before that
  // flush.
  struct row_t {
    const char *test;
    int nth;
    std::function<void(const block_t *)> run;
    std::function<uint64_t()> expected;
  };
  uint64_t *w = words;
  // kIndex % 64 = 4, so walk's first flush expects 1 << 4 and flush 65 expects its complement, and
  // movinv-rot's second expects 1 << 8. Rows at flush 2 hit the inverted or second fill. The
  // two-half kernels expect output 20, the word's offset in the upper half.
  std::vector<row_t> rows = {
      {"stuck-addr", 1, test_stuck_addr, [=] { return (uint64_t)(uintptr_t)&w[kIndex]; }},
      {"solid0", 1, [](const block_t *b) { test_solid(b, 0, "solid0"); }, [] { return 0ull; }},
      {"solid1", 1, [](const block_t *b) { test_solid(b, ~0ull, "solid1"); }, [] { return ~0ull; }},
      {"checker", 1, test_checker, [] { return 0x5555555555555555ull; }},
      {"checker", 2, test_checker, [] { return 0xAAAAAAAAAAAAAAAAull; }},
      {"movinv0", 1, [](const block_t *b) { test_movinv(b, 0, "movinv0"); }, [] { return 0ull; }},
      {"movinv0", 2, [](const block_t *b) { test_movinv(b, 0, "movinv0"); }, [] { return ~0ull; }},
      {"movinv1", 2, [](const block_t *b) { test_movinv(b, ~0ull, "movinv1"); }, [] { return 0ull; }},
      {"movinv-rand", 1, [=](const block_t *b) { test_movinv_rand(b, seed); },
       [=] { return rng_output(seed, kIndex); }},
      {"movinv-rand", 2, [=](const block_t *b) { test_movinv_rand(b, seed); },
       [=] { return ~rng_output(seed, kIndex); }},
      {"modulo20", 1, test_modulo20, [] { return 0x5555555555555555ull; }},
      {"walk", 1, test_walk, [] { return 1ull << (kIndex % 64); }},
      {"walk", 65, test_walk, [] { return ~(1ull << ((64 + kIndex) % 64)); }},
      {"movinv8", 1, test_movinv8, [] { return 0x0101010101010101ull; }},
      {"blockseq", 2, test_blockseq, [] { return 0x0101010101010101ull; }},
      {"bitflip", 1, test_bitflip, [] { return 1ull; }},
      {"bitflip", 2, test_bitflip, [] { return ~1ull; }},
      {"bitspread", 1, test_bitspread, [] { return 3ull; }},
      {"rand-dual", 1, [=](const block_t *b) { test_rand_dual(b, seed); },
       [=] { return rng_output(seed, i_half); }},
      {"movinv-rot", 2, test_movinv_rot, [] { return 1ull << ((4 + kIndex) % 64); }},
      {"block-move", 2, [=](const block_t *b) { test_block_move(b, seed); },
       [=] { return rng_output(seed, i_half); }},
      {"cmp-xor", 1, [=](const block_t *b) { test_compare_op(b, 0, "cmp-xor", seed); }, [=] { return cmp(0); }},
      {"cmp-sub", 1, [=](const block_t *b) { test_compare_op(b, 1, "cmp-sub", seed); }, [=] { return cmp(1); }},
      {"cmp-mul", 1, [=](const block_t *b) { test_compare_op(b, 2, "cmp-mul", seed); }, [=] { return cmp(2); }},
      {"cmp-div", 1, [=](const block_t *b) { test_compare_op(b, 3, "cmp-div", seed); }, [=] { return cmp(3); }},
      {"cmp-or", 1, [=](const block_t *b) { test_compare_op(b, 4, "cmp-or", seed); }, [=] { return cmp(4); }},
      {"cmp-and", 1, [=](const block_t *b) { test_compare_op(b, 5, "cmp-and", seed); }, [=] { return cmp(5); }},
      {"seqinc", 1, [=](const block_t *b) { test_compare_op(b, 6, "seqinc", seed); }, [=] { return cmp(6); }},
  };
  // Each row runs four times, persistent and transient at thresholds 1 and 2.
  for (const row_t &row : rows) {
    for (fault_kind kind : {PERSISTENT, TRANSIENT}) {
      for (int threshold : {1, 2}) {
        SCOPED_TRACE(std::string(row.test) + " flush " + std::to_string(row.nth) +
                     (kind == TRANSIENT ? " transient" : " persistent") + " threshold " + std::to_string(threshold));
        faults_reset();
        g_addr_suspect = 0;
        cfg.hard_threshold = threshold;
        g_plant = {row.test, row.nth, kIndex, 0, kind};
        // A transient case must use up exactly one armed wrong read, which proves the kernel read
        // the word once after the flip.
        int reads = wrong_read_count();
        row.run(&block);
        // Drops an arm left unconsumed, so it cannot reach the next case.
        wrong_read_disarm();
        EXPECT_EQ(wrong_read_count(), reads + (kind == TRANSIENT ? 1 : 0));
        // One event and one record: a transient flip must not show up again on a later read of the
        // same word.
        EXPECT_EQ(g_faults.events, 1);
        EXPECT_EQ(g_faults.n, 1);
        // Stops before reading records[0] when no record was made.
        if (g_faults.n != 1) continue;
        const fault_t &f = g_faults.records[0];
        EXPECT_EQ(f.vaddr, (uint64_t)(uintptr_t)&words[kIndex]);
        EXPECT_EQ(f.expected, row.expected());
        EXPECT_EQ(f.actual, row.expected() ^ kFlip);
        EXPECT_EQ(f.bits, 1);
        EXPECT_STREQ(f.test, row.test);
        bool stuck = std::string(row.test) == "stuck-addr";
        EXPECT_EQ(g_addr_suspect, stuck ? 1 : 0);
        // Hard only for a flip that stays at threshold 1. Otherwise stuck-addr yields SUSPECT
        // through g_addr_suspect, and every other kernel yields PASS_WITH_TRANSIENTS.
        bool hard = kind == PERSISTENT && threshold == 1;
        EXPECT_EQ(f.is_hard, hard ? 1 : 0);
        EXPECT_STREQ(verdict_text(), hard ? "FAIL" : stuck ? "SUSPECT" : "PASS_WITH_TRANSIENTS");
      }
    }
  }
}

// The random kernels take their values a batch of the generator at a time
// and a range's last few words one by one: a fault in the very last word of
// a block whose length is no multiple of four and spans several batches
// must carry the generator's output for that word.
TEST_F(Kernels, RandomKernelsAtTheEndOfAnOddBlock) {
  const uint64_t seed = 0x5eed;
  struct row_t {
    const char *test;
    int nth;
    uint64_t n;
    std::function<void(const block_t *)> run;
    uint64_t k;  // generator output expected in the last word
    bool inverted;
  };
  // n1 = 8199 leaves 3 tail words after the groups of four. n2 = 16395 is odd and splits into
  // halves of 8197 words, leaving a tail of 1.
  const uint64_t n1 = 2 * 4096 + 7, n2 = 2 * 8197 + 1;
  std::vector<row_t> rows = {
      {"movinv-rand", 1, n1, [=](const block_t *b) { test_movinv_rand(b, seed); }, n1 - 1, false},
      {"movinv-rand", 2, n1, [=](const block_t *b) { test_movinv_rand(b, seed); }, n1 - 1, true},
      {"block-move", 2, n2, [=](const block_t *b) { test_block_move(b, seed); }, n2 / 2 - 1, false},
      {"rand-dual", 1, n2, [=](const block_t *b) { test_rand_dual(b, seed); }, n2 / 2 - 1, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(std::string(row.test) + " flush " + std::to_string(row.nth));
    faults_reset();
    // movinv-rand covers all n words, so last is 8198. The two-half kernels end at 2 × 8197 − 1 =
    // 16393, the upper half's last word, at offset 8196 = k. The odd word is never used.
    uint64_t last = row.test == std::string("movinv-rand") ? row.n - 1 : 2 * (row.n / 2) - 1;
    g_plant = {row.test, row.nth, last, 0, PERSISTENT};
    // Both lengths fit in the fixture's buffer of kWords words.
    block_t b = {words, row.n, 1};
    row.run(&b);
    ASSERT_EQ(g_faults.n, 1);
    // movinv-rand's second flush follows the inverted fill, so the expected value is the output's
    // complement.
    uint64_t want = rng_output(seed, row.k) ^ (row.inverted ? ~0ull : 0);
    EXPECT_EQ(g_faults.records[0].vaddr, (uint64_t)(uintptr_t)&words[last]);
    EXPECT_EQ(g_faults.records[0].expected, want);
  }
}

TEST_F(Kernels, RetentionVerifiesAfterAStopDuringTheWait) {
  cfg.retention_s = 1;
  g_plant = {"retention", 1, kIndex, 0, PERSISTENT};
  // Sets the stop inside the fill's flush: the kernel must still verify, and the stored value is
  // all ones.
  g_flush_hook = [](const block_t *b) {
    plant_hook(b);
    g_stop = 1;  // the wait ends at once, the block is still verified
  };
  test_retention(&block);
  ASSERT_EQ(g_faults.n, 1);
  EXPECT_EQ(g_faults.records[0].expected, ~0ull);
}

// With g_stop set before the call, the kernel returns before its first flush, so the hook never
// counts one and nothing is checked.
TEST_F(Kernels, StopBeforeAFillSkipsTheVerify) {
  g_stop = 1;
  g_plant = {"solid0", 1, kIndex, 0, PERSISTENT};
  test_solid(&block, 0, "solid0");
  EXPECT_EQ(g_plant.seen, 0);
  EXPECT_EQ(g_faults.events, 0);
}

TEST_F(Kernels, SuitePerProfile) {
  g_sink = &phase_sink;
  // No hook, so no flips: any fault here would come from the kernels themselves.
  g_flush_hook = nullptr;
  cfg.extended = 1;
  cfg.retention_s = 0;
  uint64_t one = 0;
  // A one-word block on the stack, left as 0.
  block_t tiny = {&one, 1, 1};

  cfg.profile = PROFILE_QUICK;
  cfg.retention_s = 5;  // ignored by the quick profile
  run_block_tests(&block);
  EXPECT_EQ(g_phases, (std::vector<std::string>{"stuck-addr", "checker", "movinv-rand"}));

  // One word: the tests that compare two halves are skipped unannounced.
  g_phases.clear();
  cfg.profile = PROFILE_THOROUGH;
  cfg.retention_s = 0;
  run_block_tests(&tiny);
  // Thorough profile order for one word, with retention_s at 0.
  std::vector<std::string> want = {"stuck-addr", "solid0",  "solid1",   "checker",  "movinv0",
                                   "movinv1",    "movinv-rand", "modulo20", "walk"};
  // movinv8 announces a phase once per pattern, eight times.
  for (int j = 0; j < 8; j++) want.push_back("movinv8");
  for (const char *n : {"blockseq", "bitflip", "bitspread", "movinv-rot"}) want.push_back(n);
  EXPECT_EQ(g_phases, want);
  // Nothing was planted, so a one-word run must report no fault.
  EXPECT_EQ(g_faults.events, 0);
}

// A repeated name keeps the slot; a new one advances it and resets algo_pct. Names are cut to 23
// characters.
TEST_F(Kernels, AlgoSlotAdvancesOnlyWhenTheNameChanges) {
  g_algo_slot = 0;
  state.algo[0] = 0;
  set_algo("movinv8");
  EXPECT_EQ(g_algo_slot, 0);
  set_algo("movinv8");
  EXPECT_EQ(g_algo_slot, 0);
  set_algo("walk");
  EXPECT_EQ(g_algo_slot, 1);
  EXPECT_EQ(state.algo_pct, 0);
  set_algo("a-name-longer-than-twenty-three-characters");
  EXPECT_EQ(strlen(state.algo), 23u);
}

TEST_F(Kernels, BlockSeedDependsOnWindowSeedAndPass) {
  cfg.seed = 0x77;
  state.win = 3;
  block_t b1 = {words, 10, 2};
  // Operator precedence makes this (4 × 2654435761) ^ 0x77 ^ (3 × 0x100000001b3), built from pass
  // 2, seed 0x77 and window 3.
  uint64_t want = 4ull * 2654435761ull ^ 0x77 ^ 3ull * 0x100000001b3ull;
  EXPECT_EQ(block_seed(&b1), want);
}

}  // namespace
