#include "bench.h"

#include <cstdio>
#include <cstring>

#include "kernels.h"
#include "live.h"
#include "run_config.h"
#include "sink.h"

int64_t g_bench_sink = 0;

namespace {

constexpr uint64_t kStartSize = 4096;
constexpr uint64_t kRepBudget = 134217728;  // bytes moved per operation and size
constexpr uint64_t kMaxReps = 4096;
constexpr uint64_t kMaxBuffer = 1073741824;
constexpr uint64_t kMinBuffer = 1048576;
constexpr uint64_t kChainStride = 1000003;
constexpr uint64_t kMaxSteps = 5000000;

// Keeps the compiler from merging or dropping the repetitions of a loop.
inline void clobber() { asm volatile("" ::: "memory"); }

double time_write(volatile uint64_t *w, uint64_t words, uint64_t reps) {
  double t0 = now_sec();
  for (uint64_t r = 0; r < reps; r++) {
    for (uint64_t i = 0; i < words; i++) w[i] = i;
    clobber();
  }
  return now_sec() - t0;
}

double time_read(const volatile uint64_t *w, uint64_t words, uint64_t reps) {
  // Four running sums, so the adds do not serialise the loads.
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  double t0 = now_sec();
  for (uint64_t r = 0; r < reps; r++) {
    uint64_t i = 0;
    for (; i + 4 <= words; i += 4) {
      s0 += w[i];
      s1 += w[i + 1];
      s2 += w[i + 2];
      s3 += w[i + 3];
    }
    for (; i < words; i++) s0 += w[i];
  }
  double t = now_sec() - t0;
  g_bench_sink = (int64_t)(s0 + s1 + s2 + s3);
  return t;
}

double time_copy(uint8_t *base, uint64_t half, uint64_t reps) {
  double t0 = now_sec();
  for (uint64_t r = 0; r < reps; r++) {
    memcpy(base + half, base, half);
    clobber();
  }
  return now_sec() - t0;
}

void flush_range(const void *p, uint64_t len) {
  if (g_flush_ok) {
    uintptr_t a = (uintptr_t)p & ~(uintptr_t)63;
    uintptr_t end = (uintptr_t)p + len;
    for (; a < end; a += 64) __builtin_ia32_clflush((const void *)a);
  }
  __builtin_ia32_mfence();
}

}  // namespace

uint64_t bench_reps(uint64_t size) {
  if (size > kRepBudget) return 1;
  uint64_t reps = kRepBudget / size;
  return reps < kMaxReps ? reps : kMaxReps;
}

uint64_t bench_buffer_size(uint64_t avail, uint64_t reserve, uint64_t cap) {
  if (reserve >= avail) return 0;
  uint64_t size = avail - reserve;
  if (cap != 0 && cap < size) size = cap;
  if (size > kMaxBuffer) return kMaxBuffer;
  return size < kMinBuffer ? 0 : size;
}

void bench_chain_fill(volatile uint64_t *w, uint64_t words) {
  if (words == 0) return;
  // (i * stride) mod words, kept as a running value to avoid a division per word.
  uint64_t step = kChainStride % words, v = 0;
  for (uint64_t i = 0; i < words; i++) {
    w[i] = v;
    v += step;
    if (v >= words) v -= words;
  }
}

// The walk starts at word 1 (word 0 points to itself) and loads the word
// each value names. With a power-of-two word count the visited indexes are
// the powers of the odd stride, scattered over every cache line of the
// buffer, so the hardware cannot predict the next line.
uint64_t bench_chain_walk(const volatile uint64_t *w, uint64_t words, uint64_t steps) {
  uint64_t idx = words > 1 ? 1 : 0;
  for (uint64_t k = 0; k < steps; k++) idx = w[idx];
  return idx;
}

void bench_report(uint64_t size, const char *op, double value) {
  state.bench_size = size;
  snprintf(state.bench_op, sizeof state.bench_op, "%s", op);
  state.bench_value = value;
  if (cfg.output == OUT_JSON) {
    emit(EV_BENCH_POINT, nullptr);
    return;
  }
  char hb[24];
  human_bytes(size, hb, sizeof hb);
  if (strcmp(op, "latency") == 0) printf("  %-9s %12s  %9.2f ns/access\n", op, hb, value);
  else printf("  %-9s %12s  %9.2f GB/s\n", op, hb, value);
  fflush(stdout);
}

void run_bench() {
  uint64_t size = bench_buffer_size(mem_available_now(), reserve_bytes(), cfg.mem_cap);
  if (size == 0) {
    ui_log("not enough memory for bench");
    return;
  }
  int locked = 0;
  void *buf = alloc_locked(size, &locked);
  if (!buf) {
    ui_log("bench alloc failed");
    return;
  }
  state.mlock = locked;
  if (cfg.output != OUT_JSON) {
    char hb[24];
    human_bytes(size, hb, sizeof hb);
    printf("\nmarrowick bandwidth benchmark  (buffer cap %s, mlock:%s, flush:%s)\n\n", hb,
           locked ? "yes" : "no", g_flush_ok ? "on" : "off");
    fflush(stdout);
  }
  volatile uint64_t *w = (volatile uint64_t *)buf;
  for (uint64_t s = kStartSize; s <= size && !g_stop.load(std::memory_order_relaxed); s *= 2) {
    uint64_t reps = bench_reps(s);
    uint64_t words = s / 8;
    // One untimed write of the size first. The first store to a freshly
    // locked page, or to one left alone for a while on a VM whose kernel
    // samples page accesses, costs many times the bandwidth being measured;
    // the large sizes, timed once, would otherwise report that cost.
    for (uint64_t i = 0; i < words; i++) w[i] = 0;
    double t = time_write(w, words, reps);
    if (t > 0) bench_report(s, "write", (double)(reps * s) / t / 1e9);
    t = time_read(w, words, reps);
    if (t > 0) bench_report(s, "read", (double)(reps * s) / t / 1e9);
    uint64_t half = (s / 16) * 8;
    t = time_copy((uint8_t *)buf, half, reps);
    if (t > 0) bench_report(s, "copy", (double)(reps * 2 * half) / t / 1e9);

    bench_chain_fill(w, words);
    flush_range(buf, s);
    uint64_t steps = 4 * words < kMaxSteps ? 4 * words : kMaxSteps;
    double t0 = now_sec();
    g_bench_sink = (int64_t)bench_chain_walk(w, words, steps);
    t = now_sec() - t0;
    if (t > 0) bench_report(s, "latency", t / (double)steps * 1e9);

    state.algo_pct = 100;
    pump_service();
  }
  free_locked(buf, size, locked);
  if (cfg.output != OUT_JSON) {
    printf("\nDone. Look for the GB/s drop and latency rise as size crosses L1/L2/L3 and hits DRAM.\n");
    fflush(stdout);
  } else {
    emit(EV_BENCH_SUMMARY, nullptr);
  }
}
