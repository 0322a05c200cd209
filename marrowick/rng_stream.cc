// Batched xorshift128+ output: runs of the sequence computed side by side.
#include "rng_stream.h"

#include <atomic>
#include <cstring>

namespace {

constexpr unsigned kBatch = rng_stream::kBatch;

typedef uint64_t v4 __attribute__((vector_size(32)));
typedef uint64_t v8 __attribute__((vector_size(64)));

// The state transition alone (the output is not needed to move on).
inline void advance(uint64_t &s0, uint64_t &s1) {
  uint64_t x = s0, y = s1;
  s0 = y;
  x ^= x << 23;
  s1 = x ^ y ^ (x >> 17) ^ (y >> 26);
}

// The transition is linear over GF(2), so moving a state on by a fixed
// number of steps is a 128 x 128 bit matrix. Column c is the image of the
// state whose only set bit is c (bits 0-63 in s0, 64-127 in s1).
struct jump_map {
  uint64_t col[128][2];
  // The same map by groups of four state bits: nib[g][h][v] is half h of
  // the image of the state holding v in bits 4g..4g+3 and zeros elsewhere,
  // so applying the map is 32 lookups of sixteen entries.
  alignas(64) uint64_t nib[32][2][16];
};

jump_map make_jump(unsigned steps) {
  jump_map m;
  for (unsigned c = 0; c < 128; c++) {
    uint64_t s0 = c < 64 ? 1ull << c : 0, s1 = c < 64 ? 0 : 1ull << (c - 64);
    for (unsigned k = 0; k < steps; k++) advance(s0, s1);
    m.col[c][0] = s0;
    m.col[c][1] = s1;
  }
  for (unsigned g = 0; g < 32; g++) {
    for (unsigned v = 0; v < 16; v++) {
      uint64_t h0 = 0, h1 = 0;
      for (unsigned k = 0; k < 4; k++) {
        if (v >> k & 1) {
          h0 ^= m.col[4 * g + k][0];
          h1 ^= m.col[4 * g + k][1];
        }
      }
      m.nib[g][0][v] = h0;
      m.nib[g][1][v] = h1;
    }
  }
  return m;
}

// After a batch each lane has produced its run; its run in the next batch
// starts after the other lanes' runs of this one.
template <unsigned Lanes>
const jump_map &batch_jump() {
  static const jump_map m = make_jump((Lanes - 1) * (kBatch / Lanes));
  return m;
}

// Writes eight successive outputs of each lane held in r (r[t] = step t of
// the vector's lanes) to the lanes' runs: lane l's eight words land
// contiguously at dst + l * run.
__attribute__((always_inline)) inline void store_steps(const v8 r[8], uint64_t *dst, unsigned run) {
  // Eight by eight transpose in three rounds of two-source shuffles.
  typedef int64_t m8 __attribute__((vector_size(64)));
  const m8 lo1 = {0, 8, 2, 10, 4, 12, 6, 14}, hi1 = {1, 9, 3, 11, 5, 13, 7, 15};
  const m8 lo2 = {0, 1, 8, 9, 4, 5, 12, 13}, hi2 = {2, 3, 10, 11, 6, 7, 14, 15};
  const m8 lo4 = {0, 1, 2, 3, 8, 9, 10, 11}, hi4 = {4, 5, 6, 7, 12, 13, 14, 15};
  // Pairs of steps: t01 holds lanes 0, 2, 4, 6 of steps 0 and 1, t01h lanes 1, 3, 5, 7.
  const v8 t01 = __builtin_shuffle(r[0], r[1], lo1), t01h = __builtin_shuffle(r[0], r[1], hi1);
  const v8 t23 = __builtin_shuffle(r[2], r[3], lo1), t23h = __builtin_shuffle(r[2], r[3], hi1);
  const v8 t45 = __builtin_shuffle(r[4], r[5], lo1), t45h = __builtin_shuffle(r[4], r[5], hi1);
  const v8 t67 = __builtin_shuffle(r[6], r[7], lo1), t67h = __builtin_shuffle(r[6], r[7], hi1);
  // Quads of steps: q04 holds steps 0-3 of lanes 0 and 4, q26 lanes 2 and 6, and so on.
  const v8 q04 = __builtin_shuffle(t01, t23, lo2), q26 = __builtin_shuffle(t01, t23, hi2);
  const v8 q15 = __builtin_shuffle(t01h, t23h, lo2), q37 = __builtin_shuffle(t01h, t23h, hi2);
  const v8 p04 = __builtin_shuffle(t45, t67, lo2), p26 = __builtin_shuffle(t45, t67, hi2);
  const v8 p15 = __builtin_shuffle(t45h, t67h, lo2), p37 = __builtin_shuffle(t45h, t67h, hi2);
  const v8 c[8] = {__builtin_shuffle(q04, p04, lo4), __builtin_shuffle(q15, p15, lo4),
                   __builtin_shuffle(q26, p26, lo4), __builtin_shuffle(q37, p37, lo4),
                   __builtin_shuffle(q04, p04, hi4), __builtin_shuffle(q15, p15, hi4),
                   __builtin_shuffle(q26, p26, hi4), __builtin_shuffle(q37, p37, hi4)};
#pragma GCC unroll 8
  for (unsigned l = 0; l < 8; l++) memcpy(dst + l * run, &c[l], sizeof(v8));
}

__attribute__((always_inline)) inline void store_steps(const v4 r[8], uint64_t *dst, unsigned run) {
  // Two four by four transposes, steps 0-3 and 4-7.
  typedef int64_t m4 __attribute__((vector_size(32)));
  const m4 lo1 = {0, 4, 2, 6}, hi1 = {1, 5, 3, 7}, lo2 = {0, 1, 4, 5}, hi2 = {2, 3, 6, 7};
#pragma GCC unroll 2
  for (unsigned h = 0; h < 8; h += 4) {
    const v4 t0 = __builtin_shuffle(r[h], r[h + 1], lo1), t1 = __builtin_shuffle(r[h], r[h + 1], hi1);
    const v4 t2 = __builtin_shuffle(r[h + 2], r[h + 3], lo1), t3 = __builtin_shuffle(r[h + 2], r[h + 3], hi1);
    const v4 c[4] = {__builtin_shuffle(t0, t2, lo2), __builtin_shuffle(t1, t3, lo2), __builtin_shuffle(t0, t2, hi2),
                     __builtin_shuffle(t1, t3, hi2)};
#pragma GCC unroll 4
    for (unsigned l = 0; l < 4; l++) memcpy(dst + l * run + h, &c[l], sizeof(v4));
  }
}

// Generates one batch from the lane states and moves the states on. The
// lanes sit in NV vectors of type V, each an independent chain, so the
// steps of different vectors overlap; everything stays in registers. Eight
// steps at a time are turned from one vector per step into eight words per
// lane. Lane l's run is buf[l * run, (l + 1) * run).
template <class V, unsigned NV>
__attribute__((always_inline)) inline void refill_lanes(rng_stream *s) {
  constexpr unsigned W = sizeof(V) / sizeof(uint64_t);
  constexpr unsigned lanes = NV * W, run = kBatch / lanes;
  static_assert(lanes * run == kBatch && run % 8 == 0 && lanes <= rng_stream::kMaxLanes);
  const jump_map &jm = batch_jump<lanes>();
  V a[NV], b[NV];
#pragma GCC unroll 8
  for (unsigned v = 0; v < NV; v++) {
    memcpy(&a[v], s->s0 + v * W, sizeof(V));
    memcpy(&b[v], s->s1 + v * W, sizeof(V));
  }
  for (unsigned j = 0; j < run; j += 8) {
    V r[NV][8];
#pragma GCC unroll 8
    for (unsigned t = 0; t < 8; t++) {
#pragma GCC unroll 8
      for (unsigned v = 0; v < NV; v++) {
        V x = a[v], y = b[v];
        a[v] = y;
        x ^= x << 23;
        b[v] = x ^ y ^ (x >> 17) ^ (y >> 26);
        r[v][t] = b[v] + y;
      }
    }
#pragma GCC unroll 8
    for (unsigned v = 0; v < NV; v++) store_steps(r[v], s->buf + v * W * run + j, run);
  }
  V n0[NV] = {}, n1[NV] = {};
  if constexpr (W == 8) {
    // Sixteen-entry lookups are one two-register permute here; the
    // permute reads only the low four bits of each index.
    typedef int64_t m8 __attribute__((vector_size(64)));
    for (unsigned g = 0; g < 32; g++) {
      v8 t0lo, t0hi, t1lo, t1hi;
      memcpy(&t0lo, jm.nib[g][0], sizeof(v8));
      memcpy(&t0hi, jm.nib[g][0] + 8, sizeof(v8));
      memcpy(&t1lo, jm.nib[g][1], sizeof(v8));
      memcpy(&t1hi, jm.nib[g][1] + 8, sizeof(v8));
#pragma GCC unroll 8
      for (unsigned v = 0; v < NV; v++) {
        m8 idx = (m8)((g < 16 ? a[v] : b[v]) >> (4 * (g & 15)));
        n0[v] ^= __builtin_shuffle(t0lo, t0hi, idx);
        n1[v] ^= __builtin_shuffle(t1lo, t1hi, idx);
      }
    }
  } else {
    for (unsigned c = 0; c < 128; c++) {
      const uint64_t c0 = jm.col[c][0], c1 = jm.col[c][1];
#pragma GCC unroll 8
      for (unsigned v = 0; v < NV; v++) {
        V m = -(((c < 64 ? a[v] : b[v]) >> (c & 63)) & 1);
        n0[v] ^= m & c0;
        n1[v] ^= m & c1;
      }
    }
  }
#pragma GCC unroll 8
  for (unsigned v = 0; v < NV; v++) {
    memcpy(s->s0 + v * W, &n0[v], sizeof(V));
    memcpy(s->s1 + v * W, &n1[v], sizeof(V));
  }
}

// The lane layouts, chosen by measurement: 32 lanes keep enough
// independent chains in flight for the 512-bit units; with 256-bit
// registers 8 lanes avoid spilling; without either, one lane (the plain
// sequence) is faster than emulated vectors.
constexpr unsigned kLanesAvx512 = 32, kLanesAvx2 = 8;

__attribute__((target("avx512f,avx512vl"))) void refill_avx512(rng_stream *s) {
  refill_lanes<v8, kLanesAvx512 / 8>(s);
}
__attribute__((target("avx2"))) void refill_avx2(rng_stream *s) { refill_lanes<v4, kLanesAvx2 / 4>(s); }
void refill_plain(rng_stream *s) {
  uint64_t s0 = s->s0[0], s1 = s->s1[0];
  for (unsigned j = 0; j < kBatch; j++) {
    uint64_t x = s0, y = s1;
    s0 = y;
    x ^= x << 23;
    s1 = x ^ y ^ (x >> 17) ^ (y >> 26);
    s->buf[j] = s1 + y;
  }
  s->s0[0] = s0;
  s->s1[0] = s1;
}

struct build_t {
  void (*refill)(rng_stream *);
  unsigned lanes;
};

bool isa_usable(int isa) {
  __builtin_cpu_init();
  switch (isa) {
    case RNG_ISA_AVX512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    case RNG_ISA_AVX2: return __builtin_cpu_supports("avx2");
    case RNG_ISA_PLAIN: return true;
    default: return false;
  }
}

const build_t *build_for(int isa) {
  static const build_t builds[] = {{refill_avx512, kLanesAvx512}, {refill_avx2, kLanesAvx2}, {refill_plain, 1}};
  switch (isa) {
    case RNG_ISA_AVX512: return &builds[0];
    case RNG_ISA_AVX2: return &builds[1];
    default: return &builds[2];
  }
}

// Chosen on first use; every thread picks the same one. A stream keeps the
// build it was started with.
std::atomic<const build_t *> g_build{nullptr};

const build_t *current_build() {
  const build_t *b = g_build.load(std::memory_order_relaxed);
  if (!b) {
    rng_stream_use_isa(RNG_ISA_BEST);
    b = g_build.load(std::memory_order_relaxed);
  }
  return b;
}

}  // namespace

bool rng_stream_use_isa(int isa) {
  if (isa == RNG_ISA_BEST) {
    for (isa = RNG_ISA_AVX512; !isa_usable(isa); isa++) {
    }
  }
  if (!isa_usable(isa)) return false;
  g_build.store(build_for(isa), std::memory_order_relaxed);
  return true;
}

void rng_stream_refill(rng_stream *s) { ((const build_t *)s->build)->refill(s); }

void rng_stream_start(rng_stream *s, const rng_t *r) {
  const build_t *b = current_build();
  s->build = b;
  unsigned run = kBatch / b->lanes;
  uint64_t s0 = r->s0, s1 = r->s1;
  for (unsigned k = 0; k < b->lanes; k++) {
    s->s0[k] = s0;
    s->s1[k] = s1;
    if (k + 1 < b->lanes) {
      for (unsigned j = 0; j < run; j++) advance(s0, s1);
    }
  }
  rng_stream_refill(s);
}

void rng_stream_seed(rng_stream *s, uint64_t seed) {
  rng_t r;
  rng_seed(&r, seed);
  rng_stream_start(s, &r);
}
