// Batched xorshift128+ output: kLanes runs computed side by side.
#include "rng_stream.h"

#include <atomic>
#include <cstring>

namespace {

constexpr unsigned kLanes = rng_stream::kLanes;
constexpr unsigned kRun = rng_stream::kRun;

typedef uint64_t v2 __attribute__((vector_size(16)));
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

// After a batch each lane has produced kRun outputs; its run in the next
// batch starts after the other lanes' runs of this one.
const jump_map &batch_jump() {
  static const jump_map m = make_jump((kLanes - 1) * kRun);
  return m;
}

// Writes eight successive outputs of each lane held in r (r[t] = step t
// of W lanes) to the lanes' runs: lane l's eight words land contiguously
// at dst + l * kRun.
__attribute__((always_inline)) inline void store_steps(const v8 r[8], uint64_t *dst) {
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
  for (unsigned l = 0; l < 8; l++) memcpy(dst + l * kRun, &c[l], sizeof(v8));
}

template <class V>
__attribute__((always_inline)) inline void store_steps(const V r[8], uint64_t *dst) {
  constexpr unsigned W = sizeof(V) / sizeof(uint64_t);
  for (unsigned l = 0; l < W; l++)
    for (unsigned t = 0; t < 8; t++) dst[l * kRun + t] = r[t][l];
}

// Generates one batch from the lane states and moves the states on. The
// lanes sit in NV vectors of the target's native width (NV x width =
// kLanes), each an independent chain, so the steps of different vectors
// overlap; everything stays in registers. Eight steps at a time are turned
// from one vector per step into eight words per lane.
template <class V, unsigned NV>
__attribute__((always_inline)) inline void refill_body(rng_stream *s, const jump_map &jm) {
  constexpr unsigned W = sizeof(V) / sizeof(uint64_t);
  static_assert(NV * W == kLanes && kRun % 8 == 0);
  V a[NV], b[NV];
#pragma GCC unroll 8
  for (unsigned v = 0; v < NV; v++) {
    memcpy(&a[v], s->s0 + v * W, sizeof(V));
    memcpy(&b[v], s->s1 + v * W, sizeof(V));
  }
  for (unsigned j = 0; j < kRun; j += 8) {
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
    for (unsigned v = 0; v < NV; v++) store_steps(r[v], s->buf + v * W * kRun + j);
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

__attribute__((target("avx512f,avx512vl"))) void refill_avx512(rng_stream *s, const jump_map &jm) {
  refill_body<v8, kLanes / 8>(s, jm);
}
__attribute__((target("avx2"))) void refill_avx2(rng_stream *s, const jump_map &jm) {
  refill_body<v4, kLanes / 4>(s, jm);
}
void refill_sse2(rng_stream *s, const jump_map &jm) { refill_body<v2, kLanes / 2>(s, jm); }

using refill_fn = void (*)(rng_stream *, const jump_map &);

bool isa_usable(int isa) {
  __builtin_cpu_init();
  switch (isa) {
    case RNG_ISA_AVX512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    case RNG_ISA_AVX2: return __builtin_cpu_supports("avx2");
    case RNG_ISA_SSE2: return true;
    default: return false;
  }
}

refill_fn refill_for(int isa) {
  switch (isa) {
    case RNG_ISA_AVX512: return refill_avx512;
    case RNG_ISA_AVX2: return refill_avx2;
    default: return refill_sse2;
  }
}

// Chosen on first use; every thread picks the same one.
std::atomic<refill_fn> g_refill{nullptr};

}  // namespace

bool rng_stream_use_isa(int isa) {
  if (isa == RNG_ISA_BEST) {
    for (isa = RNG_ISA_AVX512; !isa_usable(isa); isa++) {
    }
  }
  if (!isa_usable(isa)) return false;
  g_refill.store(refill_for(isa), std::memory_order_relaxed);
  return true;
}

void rng_stream_refill(rng_stream *s) {
  refill_fn fn = g_refill.load(std::memory_order_relaxed);
  if (!fn) {
    rng_stream_use_isa(RNG_ISA_BEST);
    fn = g_refill.load(std::memory_order_relaxed);
  }
  fn(s, batch_jump());
}

void rng_stream_start(rng_stream *s, const rng_t *r) {
  uint64_t s0 = r->s0, s1 = r->s1;
  for (unsigned k = 0; k < kLanes; k++) {
    s->s0[k] = s0;
    s->s1[k] = s1;
    if (k + 1 < kLanes) {
      for (unsigned j = 0; j < kRun; j++) advance(s0, s1);
    }
  }
  rng_stream_refill(s);
}

void rng_stream_seed(rng_stream *s, uint64_t seed) {
  rng_t r;
  rng_seed(&r, seed);
  rng_stream_start(s, &r);
}
