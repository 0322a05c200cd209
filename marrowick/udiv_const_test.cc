#include "udiv_const.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// The quotient must equal the hardware's for the divisors where the method
// changes shape (1, powers of two, the top bit set, all ones) and for
// random ones, at the dividends next to multiples of the divisor and at
// the ends of the range.
TEST(UdivConst, MatchesHardwareDivision) {
  std::vector<uint64_t> divisors = {1, 2, 3, 5, 7, 10, 641, 0xffffffffull, 0x100000000ull, 0x100000001ull,
                                    0x5555555555555555ull, 0x7fffffffffffffffull, 0x8000000000000000ull,
                                    0x8000000000000001ull, 0xfffffffffffffffeull, 0xffffffffffffffffull};
  std::mt19937_64 rng(12345);
  for (int k = 0; k < 300; k++) divisors.push_back(rng() >> (rng() % 64) | 1);
  for (int k = 0; k < 64; k++) divisors.push_back(1ull << k);
  for (uint64_t d : divisors) {
    udiv_const q(d);
    std::vector<uint64_t> ns = {0, 1, d - 1, d, d + 1, 2 * d - 1, 2 * d, ~0ull, ~0ull - 1, ~0ull / d * d,
                                ~0ull / d * d - 1, 0x8000000000000000ull};
    for (int k = 0; k < 200; k++) ns.push_back(rng());
    for (uint64_t n : ns) {
      ASSERT_EQ(q.divide(n), n / d) << n << " / " << d;
      if (d >= 2) {
        ASSERT_EQ(q.divide_from2(n), n / d) << n << " / " << d;
      }
    }
  }
}

}  // namespace
