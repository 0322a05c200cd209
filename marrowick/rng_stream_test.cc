#include "rng_stream.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Every build of the batch computation must reproduce rng_next word for
// word, across several batches, from a fresh seed (the fixed pair of seed 0
// included) and from a state part way through the sequence.
class RngStreamIsa : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!rng_stream_use_isa(GetParam())) GTEST_SKIP() << "processor lacks this instruction set";
  }
  void TearDown() override { rng_stream_use_isa(RNG_ISA_BEST); }
};

void expect_same_sequence(rng_stream *s, rng_t r, unsigned batches) {
  for (unsigned b = 0; b < batches; b++) {
    if (b) rng_stream_refill(s);
    for (unsigned pos = 0; pos < rng_stream::kBatch; pos++) {
      uint64_t want = rng_next(&r);
      ASSERT_EQ(*s->at(pos), want) << "batch " << b << " pos " << pos;
    }
  }
}

TEST_P(RngStreamIsa, MatchesTheWordByWordGenerator) {
  auto s = std::make_unique<rng_stream>();
  for (uint64_t seed : {0ull, 1ull, 0xabcdull, 0xdeadbeefcafef00dull}) {
    SCOPED_TRACE(seed);
    rng_stream_seed(s.get(), seed);
    rng_t r;
    rng_seed(&r, seed);
    expect_same_sequence(s.get(), r, 4);
  }
  // Part way: the compare tests take one output before the stream starts.
  rng_t r;
  rng_seed(&r, 77);
  rng_next(&r);
  rng_stream_start(s.get(), &r);
  expect_same_sequence(s.get(), r, 3);
}

INSTANTIATE_TEST_SUITE_P(EachBuild, RngStreamIsa,
                         ::testing::Values(RNG_ISA_AVX512, RNG_ISA_AVX2, RNG_ISA_PLAIN));

TEST(RngStream, UnknownInstructionSetIsRefused) { EXPECT_FALSE(rng_stream_use_isa(42)); }

}  // namespace
