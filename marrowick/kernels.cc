// Test kernels, the suite per profile, the generator and the cache flush.
//
// All word loops are built from the few loop shapes below (stepped or plain
// fill, verify, verify-then-write, pair compare), so each shape is written
// once. Memory is touched through a volatile pointer: every fill and verify
// is exactly one 64-bit store or load per word, in order, which the compiler
// may not vectorise, merge or drop. Verification loads four words, XORs each
// with its expected value and ORs the results, so the fast path costs one
// branch per four words; the word-by-word report happens only on the slow
// path, from the values already read: a word is never read a second time to
// decide whether it differs, so a wrong value that reads right the next time
// is still reported. Loops that overwrite each word after checking it
// (moving inversions) check every word before its store, so that a mismatch
// is reported, re-read and classified while the word still holds what was
// read.
#include "kernels.h"

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <ctime>

#include "faults.h"
#include "live.h"
#include "rng_stream.h"
#include "run_config.h"
#include "sink.h"
#include "udiv_const.h"

int g_flush_ok = 0;
int g_addr_suspect = 0;
int g_algo_slot = 0;
void (*g_flush_hook)(const block_t *block) = nullptr;

namespace {

constexpr uint64_t kStep = 262144;  // words between progress points (2 MiB)
constexpr uint64_t kStepMask = kStep - 1;
constexpr uint64_t P55 = 0x5555555555555555ull;
constexpr uint64_t PAA = 0xAAAAAAAAAAAAAAAAull;
constexpr uint64_t kBytes = 0x0101010101010101ull;
constexpr uint64_t kWalkMax = 33554432;  // 256 MiB of words
constexpr uint64_t kFlipMax = 16777216;  // 128 MiB of words

const uint8_t vals[16] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40,
                          0x80, 0xFF, 0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0};

using vword = volatile uint64_t;

inline bool stopping() { return g_stop.load(std::memory_order_relaxed) != 0; }

// A progress point: false when the run is stopping, else reports progress.
inline bool step_point(double pct) {
  if (stopping()) return false;
  pump(pct);
  return true;
}

// Pattern cursors. A cursor yields the values of successive words in
// ascending order: one() for a single word, four() for the next four. Each
// is built at the index it starts from and only moves forward, so the
// generator's state (a running address, a rotating bit, the PRNG) is
// carried instead of recomputed per word, and a group of four costs a few
// register operations.
struct Const {
  uint64_t v;
  uint64_t one() { return v; }
  void four(uint64_t e[4]) { e[0] = e[1] = e[2] = e[3] = v; }
};
struct Alt {  // `even` at even indexes, `odd` at odd ones
  uint64_t cur, next;
  Alt(uint64_t even, uint64_t odd, uint64_t start = 0)
      : cur(start & 1 ? odd : even), next(start & 1 ? even : odd) {}
  uint64_t one() {
    uint64_t v = cur;
    cur = next;
    next = v;
    return v;
  }
  void four(uint64_t e[4]) {
    e[0] = e[2] = cur;
    e[1] = e[3] = next;
  }
};
struct Rot {  // word i holds 1 << ((off + i) mod 64), complemented when inv is all ones
  // v0..v3 are the values of the next four words; moving on by j words
  // rotates each left by j, which commutes with the complement.
  uint64_t v0, v1, v2, v3;
  Rot(uint64_t off, uint64_t inv, uint64_t start = 0)
      : v0((1ull << ((off + start) & 63)) ^ inv),
        v1((1ull << ((off + start + 1) & 63)) ^ inv),
        v2((1ull << ((off + start + 2) & 63)) ^ inv),
        v3((1ull << ((off + start + 3) & 63)) ^ inv) {}
  static uint64_t rotl(uint64_t x, int j) { return (x << j) | (x >> (64 - j)); }
  uint64_t one() {
    uint64_t out = v0;
    v0 = rotl(v0, 1);
    v1 = rotl(v1, 1);
    v2 = rotl(v2, 1);
    v3 = rotl(v3, 1);
    return out;
  }
  void four(uint64_t e[4]) {
    e[0] = v0;
    e[1] = v1;
    e[2] = v2;
    e[3] = v3;
    v0 = rotl(v0, 4);
    v1 = rotl(v1, 4);
    v2 = rotl(v2, 4);
    v3 = rotl(v3, 4);
  }
};
struct Addr {  // each word's own virtual address
  uint64_t a;
  explicit Addr(vword *w, uint64_t start = 0) : a((uint64_t)(uintptr_t)(w + start)) {}
  uint64_t one() {
    uint64_t v = a;
    a += 8;
    return v;
  }
  void four(uint64_t e[4]) {
    e[0] = a;
    e[1] = a + 8;
    e[2] = a + 16;
    e[3] = a + 24;
    a += 32;
  }
};
template <bool Complement>
struct RngOf {  // successive generator outputs, complemented if so asked
  // Reads the batches of a stream that the caller owns; building the cursor
  // seeds the stream. The loops take a batch at a time (see stretch_end), so
  // a group of four never straddles two batches.
  static constexpr uint64_t inv = Complement ? ~0ull : 0;
  rng_stream *s;
  const uint64_t *p, *end;  // the next output and the end of the batch
  RngOf(rng_stream *st, uint64_t seed) : s(st) {
    rng_stream_seed(st, seed);
    p = st->at(0);
    end = p + rng_stream::kBatch;
  }
  uint64_t one() { return *p++ ^ inv; }
  void four(uint64_t e[4]) {
    e[0] = p[0] ^ inv;
    e[1] = p[1] ^ inv;
    e[2] = p[2] ^ inv;
    e[3] = p[3] ^ inv;
    p += 4;
  }
};
using Rng = RngOf<false>;
using RngNot = RngOf<true>;
struct Mod20 {  // 0x55.. where index mod 20 equals off, else 0xAA..
  // One period of the pattern plus the first four words again, so that a
  // group of four starting anywhere in the period is one contiguous read.
  uint64_t t[24];
  uint64_t k = 0;  // index mod 20 of the next word
  explicit Mod20(uint64_t off) {
    for (uint64_t j = 0; j < 24; j++) t[j] = j % 20 == off ? P55 : PAA;
  }
  uint64_t one() {
    uint64_t v = t[k];
    k = k == 19 ? 0 : k + 1;
    return v;
  }
  void four(uint64_t e[4]) {
    e[0] = t[k];
    e[1] = t[k + 1];
    e[2] = t[k + 2];
    e[3] = t[k + 3];
    k = k >= 16 ? k - 16 : k + 4;
  }
};

// A cursor yields up to span(c) words before renew(c) must refill its
// source: the pattern cursors never run dry; a generator cursor does at the
// end of each batch.
template <class Cur>
constexpr uint64_t span(const Cur &) {
  return ~0ull;
}
template <class Cur>
inline void renew(Cur &) {}
template <bool C>
inline uint64_t span(const RngOf<C> &c) {
  return (uint64_t)(c.end - c.p);
}
template <bool C>
inline void renew(RngOf<C> &c) {
  rng_stream_refill(c.s);
  c.p = c.s->at(0);  // the stream's batch buffer stays where it is
}

// Where the stretch of [i, hi) that the cursor can yield without renewing
// ends (renewing first if it has run dry). The word loops run stretch by
// stretch, so they check nothing per group.
template <class Cur>
inline uint64_t stretch_end(Cur &c, uint64_t i, uint64_t hi) {
  if (span(c) == 0) renew(c);
  uint64_t n = span(c);
  return hi - i < n ? hi : i + n;
}

// Slow path of a verify group: reports every word of the group that
// differs. The values come by value so that the fast path keeps them in
// registers instead of spilling them for a call it rarely makes.
__attribute__((noinline, cold)) void report_group(const block_t *b, const char *name, uint64_t i,
                                                  uint64_t e0, uint64_t e1, uint64_t e2, uint64_t e3,
                                                  uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3) {
  const uint64_t exp[4] = {e0, e1, e2, e3}, act[4] = {a0, a1, a2, a3};
  for (int k = 0; k < 4; k++) {
    if (exp[k] != act[k]) record_fault(b, i + (uint64_t)k, exp[k], act[k], name);
  }
}

// Slow path of a word that is about to be overwritten: reported before the
// store, so the re-reads of `record_fault` see the word as it was read.
__attribute__((noinline, cold)) void report_word(const block_t *b, const char *name, uint64_t i, uint64_t e,
                                                 uint64_t a) {
  record_fault(b, i, e, a, name);
}

inline bool differs(const uint64_t e[4], const uint64_t a[4]) {
  return ((a[0] ^ e[0]) | (a[1] ^ e[1]) | (a[2] ^ e[2]) | (a[3] ^ e[3])) != 0;
}

// Fills words [lo, hi) in ascending order from the cursor.
template <class Cur>
inline void fill_range(vword *w, uint64_t lo, uint64_t hi, Cur &cur) {
  Cur c = cur;  // a local copy stays in registers: no store can alias it
  for (uint64_t i = lo; i < hi;) {
    uint64_t end = stretch_end(c, i, hi);
    for (; i + 4 <= end; i += 4) {
      uint64_t e[4];
      c.four(e);
      w[i] = e[0];
      w[i + 1] = e[1];
      w[i + 2] = e[2];
      w[i + 3] = e[3];
    }
    for (; i < end; i++) w[i] = c.one();
  }
  cur = c;
}

// Verifies words [lo, hi) ascending against the cursor. With Invert, each
// word is then written with the complement of its expected value, the load,
// the check and the store of one word together and in that order.
template <bool Invert, class Cur>
inline void verify_up(const block_t *b, const char *name, uint64_t lo, uint64_t hi, Cur &cur) {
  Cur c = cur;
  vword *w = b->words;
  for (uint64_t i = lo; i < hi;) {
    uint64_t end = stretch_end(c, i, hi);
    for (; i + 4 <= end; i += 4) {
      uint64_t e[4], a[4];
      c.four(e);
      if constexpr (Invert) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) {
          a[k] = w[i + k];
          if (__builtin_expect(a[k] != e[k], 0)) report_word(b, name, i + k, e[k], a[k]);
          w[i + k] = ~e[k];
        }
      } else {
#pragma GCC unroll 4
        for (int k = 0; k < 4; k++) a[k] = w[i + k];
        if (differs(e, a)) report_group(b, name, i, e[0], e[1], e[2], e[3], a[0], a[1], a[2], a[3]);
      }
    }
    for (; i < end; i++) {
      uint64_t e = c.one(), a = w[i];
      if (a != e) record_fault(b, i, e, a, name);
      if constexpr (Invert) w[i] = ~e;
    }
  }
  cur = c;
}

template <class Cur>
inline void verify_range(const block_t *b, const char *name, uint64_t lo, uint64_t hi, Cur &cur) {
  verify_up<false>(b, name, lo, hi, cur);
}

// Descending from hi - 1 down to lo: verify against `exp`, then write `put`,
// each word checked before its store (see verify_up).
inline void verify_write_down(const block_t *b, const char *name, uint64_t lo, uint64_t hi, uint64_t exp,
                              uint64_t put) {
  vword *w = b->words;
  uint64_t i = hi;
  for (; i >= lo + 4; i -= 4) {
#pragma GCC unroll 4
    for (uint64_t k = 1; k <= 4; k++) {
      uint64_t a = w[i - k];
      if (__builtin_expect(a != exp, 0)) report_word(b, name, i - k, exp, a);
      w[i - k] = put;
    }
  }
  while (i > lo) {
    i--;
    uint64_t a = w[i];
    if (a != exp) record_fault(b, i, exp, a, name);
    w[i] = put;
  }
}

// Compares word i with word half + i for i in [lo, hi); a difference is
// reported at half + i with the two values compared (word i as expected).
inline void compare_halves(const block_t *b, const char *name, uint64_t half, uint64_t lo, uint64_t hi) {
  vword *w = b->words;
  uint64_t i = lo;
  for (; i + 4 <= hi; i += 4) {
    uint64_t x[4], y[4];
    x[0] = w[i];
    y[0] = w[half + i];
    x[1] = w[i + 1];
    y[1] = w[half + i + 1];
    x[2] = w[i + 2];
    y[2] = w[half + i + 2];
    x[3] = w[i + 3];
    y[3] = w[half + i + 3];
    if (differs(x, y)) report_group(b, name, half + i, x[0], x[1], x[2], x[3], y[0], y[1], y[2], y[3]);
  }
  for (; i < hi; i++) {
    uint64_t x = w[i], y = w[half + i];
    if (x != y) record_fault(b, half + i, x, y, name);
  }
}

inline uint64_t chunk_end(uint64_t lo, uint64_t n) { return lo + kStep < n ? lo + kStep : n; }

// Stepped loops: split [0, n) at the progress points (every kStep words,
// index 0 included); at each the run's stop flag is read and progress
// reported as base + i * span / n. They return false when stopped. The
// cursor carries on from chunk to chunk.
template <class Cur>
bool fill_stepped(const block_t *b, uint64_t n, double base, double span, Cur c) {
  for (uint64_t lo = 0; lo < n; lo += kStep) {
    if (!step_point(base + (double)lo * span / (double)n)) return false;
    fill_range(b->words, lo, chunk_end(lo, n), c);
  }
  return true;
}

template <bool Invert = false, class Cur>
bool verify_stepped(const block_t *b, const char *name, uint64_t n, double base, double span, Cur c) {
  for (uint64_t lo = 0; lo < n; lo += kStep) {
    if (!step_point(base + (double)lo * span / (double)n)) return false;
    verify_up<Invert>(b, name, lo, chunk_end(lo, n), c);
  }
  return true;
}

// Descending: the progress point at a multiple of kStep comes just before
// that word is handled, so index 0 is the last one; pct = base + (n - i) * span / n.
bool verify_write_down_stepped(const block_t *b, const char *name, uint64_t n, double base, double span,
                               uint64_t exp, uint64_t put) {
  uint64_t i = n;
  while (i > 0) {
    uint64_t lo = (i - 1) & ~kStepMask;
    verify_write_down(b, name, lo + 1, i, exp, put);
    if (!step_point(base + (double)(n - lo) * span / (double)n)) return false;
    verify_write_down(b, name, lo, lo + 1, exp, put);
    i = lo;
  }
  return true;
}

bool compare_halves_stepped(const block_t *b, const char *name, uint64_t half) {
  for (uint64_t lo = 0; lo < half; lo += kStep) {
    if (!step_point((double)lo * 100.0 / (double)half)) return false;
    compare_halves(b, name, half, lo, chunk_end(lo, half));
  }
  return true;
}

// Fill then verify of [0, m) with fresh cursors of one pattern, as the
// iteration kernels do it; the caller flushes between the two.
template <class Make>
void fill_flush_verify(const block_t *b, const char *name, uint64_t m, Make make) {
  auto f = make();
  fill_range(b->words, 0, m, f);
  buf_flush(b);
  auto v = make();
  verify_range(b, name, 0, m, v);
}

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace

void rng_seed(rng_t *rng, uint64_t seed) {
  if (seed == 0) {
    rng->s0 = 0x0d7d93560d1929d2ull;
    rng->s1 = 0x491dfb740e50d43full;
    return;
  }
  auto mix = [](uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ull;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebull;
    z ^= z >> 31;
    return z;
  };
  rng->s0 = mix(seed + 0x9e3779b97f4a7c15ull);
  rng->s1 = mix(seed + 0x3c6ef372fe94f82aull);
  if (rng->s0 == 0 && rng->s1 == 0) rng->s0 = 1;
}

static sigjmp_buf g_probe_jmp;
static volatile sig_atomic_t g_probe_fault = 0;

static void probe_sig_handler(int) {
  g_probe_fault = 1;
  siglongjmp(g_probe_jmp, 1);
}

void flush_probe() {
  struct sigaction sa, old_ill, old_segv;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = probe_sig_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGILL, &sa, &old_ill);
  sigaction(SIGSEGV, &sa, &old_segv);
  g_probe_fault = 0;
  volatile uint64_t local = 0;
  if (sigsetjmp(g_probe_jmp, 1) == 0) {
    __builtin_ia32_clflush((const void *)&local);
    __builtin_ia32_mfence();
    g_flush_ok = 1;
  } else {
    g_flush_ok = 0;
  }
  sigaction(SIGILL, &old_ill, nullptr);
  sigaction(SIGSEGV, &old_segv, nullptr);
}

void buf_flush(const block_t *b) {
  if (cfg.profile != PROFILE_QUICK && g_flush_ok && b->count > 0) {
    uintptr_t p = (uintptr_t)b->words & ~(uintptr_t)63;
    uintptr_t end = (uintptr_t)(b->words + b->count);
    for (; p < end; p += 64) __builtin_ia32_clflush((const void *)p);
  }
  __builtin_ia32_mfence();
  if (g_flush_hook) g_flush_hook(b);
}

// Offline workers call this concurrently: the last writer wins, and only
// the display depends on these fields, so relaxed accesses suffice.
void set_algo(const char *name) {
  char cur[24];
  algo_load(cur);
  if (cur[0] && strncmp(cur, name, sizeof cur - 1) != 0)
    relaxed_store(g_algo_slot, (relaxed_load(g_algo_slot) + 1) & 3);
  algo_store(name);
  relaxed_store(state.algo_pct, 0);
  emit(EV_PHASE, nullptr);
}

uint64_t block_seed(const block_t *b) {
  int64_t win = state.win;
  return (uint64_t)(win + 1) * 2654435761ull ^ cfg.seed ^
         (uint64_t)((int64_t)b->pass + 1) * 0x100000001b3ull;
}

void test_stuck_addr(const block_t *b) {
  static const char name[] = "stuck-addr";
  set_algo(name);
  int64_t before = fault_events();
  uint64_t n = b->count;
  if (fill_stepped(b, n, 0, 50, Addr(b->words))) {
    buf_flush(b);
    verify_stepped(b, name, n, 50, 50, Addr(b->words));
  }
  if (!stopping() && fault_events() > before) relaxed_store(g_addr_suspect, 1);  // workers too
}

void test_solid(const block_t *b, uint64_t p, const char *name) {
  set_algo(name);
  uint64_t n = b->count;
  if (!fill_stepped(b, n, 0, 50, Const{p})) return;
  buf_flush(b);
  verify_stepped(b, name, n, 50, 50, Const{p});
}

void test_checker(const block_t *b) {
  static const char name[] = "checker";
  set_algo(name);
  uint64_t n = b->count;
  Alt ph1(P55, PAA);
  fill_range(b->words, 0, n, ph1);
  buf_flush(b);
  if (!verify_stepped(b, name, n, 0, 50, Alt(P55, PAA))) return;
  Alt ph2(PAA, P55);
  fill_range(b->words, 0, n, ph2);
  buf_flush(b);
  verify_stepped(b, name, n, 50, 50, Alt(PAA, P55));
}

void test_movinv(const block_t *b, uint64_t p, const char *name) {
  set_algo(name);
  uint64_t n = b->count;
  if (!fill_stepped(b, n, 0, 33, Const{p})) return;
  buf_flush(b);
  if (!verify_stepped<true>(b, name, n, 33, 33, Const{p})) return;
  buf_flush(b);
  verify_write_down_stepped(b, name, n, 66, 34, ~p, p);
}

void test_movinv_rand(const block_t *b, uint64_t seed) {
  static const char name[] = "movinv-rand";
  set_algo(name);
  uint64_t n = b->count;
  rng_stream st;
  if (!fill_stepped(b, n, 0, 33, Rng(&st, seed))) return;
  buf_flush(b);
  if (!verify_stepped<true>(b, name, n, 33, 33, Rng(&st, seed))) return;
  buf_flush(b);
  verify_stepped(b, name, n, 66, 34, RngNot(&st, seed));
}

void test_modulo20(const block_t *b) {
  static const char name[] = "modulo20";
  set_algo(name);
  uint64_t n = b->count;
  vword *w = b->words;
  for (uint64_t off = 0; off < 20; off++) {
    if (!fill_stepped(b, n, (double)off * 100.0 / 20.0, 0, Mod20(off))) return;
    // Rewrite every word but the offset one, a period of 20 words at a time.
    uint64_t i = 0;
    for (; i + 20 <= n; i += 20) {
#pragma GCC unroll 20
      for (uint64_t j = 0; j < 20; j++) {
        if (j != off) w[i + j] = PAA;
      }
    }
    for (uint64_t j = 0; i + j < n; j++) {
      if (j != off) w[i + j] = PAA;
    }
    buf_flush(b);
    for (uint64_t i = off; i < n; i += 20) {
      uint64_t a = w[i];
      if (a != P55) record_fault(b, i, P55, a, name);
    }
    if (stopping()) return;
  }
}

void test_walk(const block_t *b) {
  static const char name[] = "walk";
  set_algo(name);
  uint64_t m = b->count < kWalkMax ? b->count : kWalkMax;
  for (uint64_t k = 0; k < 128; k++) {
    fill_flush_verify(b, name, m, [k] { return Rot(k, k >= 64 ? ~0ull : 0); });
    if (!step_point((double)k * 100.0 / 128.0)) return;
  }
}

void test_movinv8(const block_t *b) {
  for (int j = 0; j < 8; j++) {
    if (stopping()) return;
    test_movinv(b, (1ull << j) * kBytes, "movinv8");
  }
}

void test_blockseq(const block_t *b) {
  static const char name[] = "blockseq";
  set_algo(name);
  for (int i = 0; i < 16; i++) {
    uint64_t v = (uint64_t)vals[i] * kBytes;
    fill_flush_verify(b, name, b->count, [v] { return Const{v}; });
    if (!step_point((double)i * 100.0 / 16.0)) return;
  }
}

void test_bitflip(const block_t *b) {
  static const char name[] = "bitflip";
  set_algo(name);
  uint64_t m = b->count < kFlipMax ? b->count : kFlipMax;
  for (int j = 0; j < 64; j++) {
    uint64_t bit = 1ull << j;
    fill_flush_verify(b, name, m, [bit] { return Alt(bit, ~bit); });
    fill_flush_verify(b, name, m, [bit] { return Alt(~bit, bit); });
    if (!step_point((double)j * 100.0 / 64.0)) return;
  }
}

void test_bitspread(const block_t *b) {
  static const char name[] = "bitspread";
  set_algo(name);
  uint64_t m = b->count < kFlipMax ? b->count : kFlipMax;
  for (int o = 0; o < 63; o++) {
    uint64_t v = (1ull << o) | (1ull << (o + 1));
    fill_flush_verify(b, name, m, [v] { return Alt(v, ~v); });
    if (!step_point((double)o * 100.0 / 63.0)) return;
  }
}

// Writes v = op(x, i) to word i and word half + i for every i below half,
// x being the stream's successive outputs from the start of its batch.
template <class Op>
static void fill_pairs(const block_t *b, uint64_t half, rng_stream *s, Op op) {
  vword *w = b->words;
  uint64_t i = 0;
  while (i < half) {
    const uint64_t *x = s->at(0);
    uint64_t end = half - i < rng_stream::kBatch ? half : i + rng_stream::kBatch;
    for (; i < end; i++, x++) {
      uint64_t v = op(*x, i);
      w[i] = v;
      w[half + i] = v;
    }
    if (i < half) rng_stream_refill(s);
  }
}

void test_rand_dual(const block_t *b, uint64_t seed) {
  static const char name[] = "rand-dual";
  if (b->count < 2) return;
  set_algo(name);
  uint64_t half = b->count / 2;
  rng_stream st;
  rng_stream_seed(&st, seed);
  fill_pairs(b, half, &st, [](uint64_t x, uint64_t) { return x; });
  buf_flush(b);
  compare_halves_stepped(b, name, half);
}

void test_movinv_rot(const block_t *b) {
  static const char name[] = "movinv-rot";
  set_algo(name);
  for (uint64_t off = 0; off < 64; off += 4) {
    fill_flush_verify(b, name, b->count, [off] { return Rot(off, 0); });
    if (!step_point((double)off * 100.0 / 64.0)) return;
  }
}

void test_block_move(const block_t *b, uint64_t seed) {
  static const char name[] = "block-move";
  if (b->count < 2) return;
  set_algo(name);
  uint64_t half = b->count / 2;
  rng_stream st;
  Rng fill(&st, seed);
  fill_range(b->words, 0, half, fill);
  buf_flush(b);
  memmove(b->words + half, b->words, half * sizeof(uint64_t));
  buf_flush(b);
  // The upper half is checked against the generator; indexes are reported
  // within the whole block.
  Rng exp(&st, seed);
  for (uint64_t lo = 0; lo < half; lo += kStep) {
    if (!step_point((double)lo * 100.0 / (double)half)) return;
    verify_range(b, name, half + lo, half + chunk_end(lo, half), exp);
  }
}

template <int Op>
static void fill_compare_op(const block_t *b, uint64_t half, rng_stream *s, uint64_t d) {
  const udiv_const q(d);
  fill_pairs(b, half, s, [d, q](uint64_t x, uint64_t i) {
    switch (Op) {
      case 1: return x - d;
      case 2: return x * d;
      case 3: return q.divide_from2(x);  // x / d, d >= 2 (see below)
      case 4: return x | d;
      case 5: return x & d;
      case 6: return x + i;
      case 7: return x;
      default: return x ^ d;
    }
  });
}

void test_compare_op(const block_t *b, int op, const char *name, uint64_t seed) {
  if (b->count < 2) return;
  set_algo(name);
  uint64_t half = b->count / 2;
  rng_t r;
  rng_seed(&r, seed);
  uint64_t d = rng_next(&r);
  if (d == 0) d = 1;
  rng_stream st;
  rng_stream_start(&st, &r);
  switch (op) {
    case 1: fill_compare_op<1>(b, half, &st, d); break;
    case 2: fill_compare_op<2>(b, half, &st, d); break;
    case 3:  // x / 1 is x itself
      if (d == 1) fill_compare_op<7>(b, half, &st, d);
      else fill_compare_op<3>(b, half, &st, d);
      break;
    case 4: fill_compare_op<4>(b, half, &st, d); break;
    case 5: fill_compare_op<5>(b, half, &st, d); break;
    case 6: fill_compare_op<6>(b, half, &st, d); break;
    default: fill_compare_op<0>(b, half, &st, d); break;
  }
  buf_flush(b);
  compare_halves_stepped(b, name, half);
}

void test_retention(const block_t *b) {
  static const char name[] = "retention";
  const uint64_t patterns[2] = {~0ull, 0};
  uint64_t n = b->count;
  for (uint64_t p : patterns) {
    if (stopping()) return;
    set_algo(name);
    Const c{p};
    fill_range(b->words, 0, n, c);
    buf_flush(b);
    double t0 = now_sec();
    double secs = (double)cfg.retention_s;
    for (;;) {
      double now = now_sec();
      if (now >= t0 + secs || stopping()) break;
      pump((now - t0) * 100.0 / secs);
      sleep_ms(500);
    }
    buf_flush(b);
    verify_range(b, name, 0, n, c);
  }
}

bool run_block_tests(const block_t *b) {
  uint64_t h = block_seed(b);
  struct step_t {
    int min_profile;  // lowest profile that runs the step
    int needs_extended;
    void (*run)(const block_t *, uint64_t h);
  };
  // The suite, in order. Quick runs steps marked PROFILE_QUICK only and
  // never the extended or retention steps.
  static const step_t suite[] = {
      {PROFILE_QUICK, 0, [](const block_t *x, uint64_t) { test_stuck_addr(x); }},
      {PROFILE_STANDARD, 0, [](const block_t *x, uint64_t) { test_solid(x, 0, "solid0"); }},
      {PROFILE_STANDARD, 0, [](const block_t *x, uint64_t) { test_solid(x, ~0ull, "solid1"); }},
      {PROFILE_QUICK, 0, [](const block_t *x, uint64_t) { test_checker(x); }},
      {PROFILE_STANDARD, 0, [](const block_t *x, uint64_t) { test_movinv(x, 0, "movinv0"); }},
      {PROFILE_STANDARD, 0, [](const block_t *x, uint64_t) { test_movinv(x, ~0ull, "movinv1"); }},
      {PROFILE_QUICK, 0, [](const block_t *x, uint64_t s) { test_movinv_rand(x, s); }},
      {PROFILE_STANDARD, 0, [](const block_t *x, uint64_t) { test_modulo20(x); }},
      {PROFILE_STANDARD, 0, [](const block_t *x, uint64_t) { test_walk(x); }},
      {PROFILE_STANDARD, 0, [](const block_t *x, uint64_t) { test_movinv8(x); }},
      {PROFILE_STANDARD, 0, [](const block_t *x, uint64_t) { test_blockseq(x); }},
      {PROFILE_STANDARD, 0, [](const block_t *x, uint64_t) { test_bitflip(x); }},
      {PROFILE_STANDARD, 0, [](const block_t *x, uint64_t) { test_bitspread(x); }},
      {PROFILE_STANDARD, 0, [](const block_t *x, uint64_t s) { test_rand_dual(x, s ^ 0xabcd); }},
      {PROFILE_THOROUGH, 0, [](const block_t *x, uint64_t) { test_movinv_rot(x); }},
      {PROFILE_THOROUGH, 0,
       [](const block_t *x, uint64_t) { test_block_move(x, (uint64_t)(int64_t)x->pass ^ 0xb10cc0de); }},
      {PROFILE_STANDARD, 1, [](const block_t *x, uint64_t s) { test_compare_op(x, 0, "cmp-xor", s ^ 0xc0ffff); }},
      {PROFILE_STANDARD, 1, [](const block_t *x, uint64_t s) { test_compare_op(x, 1, "cmp-sub", s ^ 0xc0ffcc); }},
      {PROFILE_STANDARD, 1, [](const block_t *x, uint64_t s) { test_compare_op(x, 2, "cmp-mul", s ^ 0xc0ffdd); }},
      {PROFILE_STANDARD, 1, [](const block_t *x, uint64_t s) { test_compare_op(x, 3, "cmp-div", s ^ 0xc0ffaa); }},
      {PROFILE_STANDARD, 1, [](const block_t *x, uint64_t s) { test_compare_op(x, 4, "cmp-or", s ^ 0xc0ffbb); }},
      {PROFILE_STANDARD, 1, [](const block_t *x, uint64_t s) { test_compare_op(x, 5, "cmp-and", s ^ 0xc0ff88); }},
      {PROFILE_STANDARD, 1, [](const block_t *x, uint64_t s) { test_compare_op(x, 6, "seqinc", s ^ 0xc0ff99); }},
  };
  for (const step_t &s : suite) {
    if (cfg.profile < s.min_profile) continue;
    if (s.needs_extended && !cfg.extended) continue;
    s.run(b, h);
    if (stopping()) return false;
  }
  if (cfg.profile != PROFILE_QUICK && cfg.retention_s >= 1) test_retention(b);
  return !stopping();
}
