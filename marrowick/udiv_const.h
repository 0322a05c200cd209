// Unsigned 64-bit division by a divisor that stays fixed over many
// dividends, as one multiply and two shifts (the round-up method with an
// add back): exact for every dividend and every divisor from 1 up, and a
// multiply costs a fraction of a hardware divide.
#pragma once

#include <cstdint>

struct udiv_const {
  uint64_t m;  // 2^64 * (2^l - d) / d + 1, where l = ceil(log2 d)
  int sh1, sh2;

  explicit udiv_const(uint64_t d) {  // d >= 1
    int l = d == 1 ? 0 : 64 - __builtin_clzll(d - 1);
    uint64_t pow_minus_d = (l == 64 ? 0 : 1ull << l) - d;  // 2^l - d, below d
    m = (uint64_t)(((unsigned __int128)pow_minus_d << 64) / d) + 1;
    sh1 = l < 1 ? l : 1;
    sh2 = l > 1 ? l - 1 : 0;
  }

  uint64_t divide(uint64_t n) const {
    uint64_t t = (uint64_t)(((unsigned __int128)m * n) >> 64);
    return (t + ((n - t) >> sh1)) >> sh2;
  }
  // The same for a divisor of 2 or more, where sh1 is always 1: one
  // variable shift instead of two in a loop.
  uint64_t divide_from2(uint64_t n) const {
    uint64_t t = (uint64_t)(((unsigned __int128)m * n) >> 64);
    return (t + ((n - t) >> 1)) >> sh2;
  }
};
