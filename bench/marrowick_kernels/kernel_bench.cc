// Times each test kernel's fill and verify phases on one locked block and
// compares them, in the same run, with reference loops over the same block:
// a store loop (memset), a load-and-compare loop unrolled four words wide
// with one branch per group, and for the kernels that verify and then write
// each word, the same compare loop with a store per word.
//
// The kernels run under the quick profile so that the boundary between a
// fill and its verify (the cache flush) is only a fence; the flush hook
// timestamps it. The first segment of a kernel (start to first flush) is its
// fill, the last segment (last flush to return) its last verify.
//
// Usage: marrowick_kernel_bench [SIZE_MiB=1024] [ROUNDS=3]
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "faults.h"
#include "kernels.h"
#include "klog.h"
#include "live.h"
#include "run_config.h"
#include "sink.h"

namespace {

std::vector<double> g_marks;
void mark(const block_t *) { g_marks.push_back(now_sec()); }

__attribute__((noinline, optimize("no-tree-vectorize"))) uint64_t ref_verify(const uint64_t *w, uint64_t n,
                                                                           uint64_t p) {
  uint64_t bad = 0;
  for (uint64_t i = 0; i + 4 <= n; i += 4) {
    if (((w[i] ^ p) | (w[i + 1] ^ p) | (w[i + 2] ^ p) | (w[i + 3] ^ p)) != 0) bad++;
  }
  return bad;
}

__attribute__((noinline, optimize("no-tree-vectorize"))) uint64_t ref_verify_write(uint64_t *w, uint64_t n,
                                                                                 uint64_t p) {
  uint64_t bad = 0;
  for (uint64_t i = 0; i + 4 <= n; i += 4) {
    uint64_t a = w[i], b = w[i + 1], c = w[i + 2], d = w[i + 3];
    w[i] = ~p;
    w[i + 1] = ~p;
    w[i + 2] = ~p;
    w[i + 3] = ~p;
    if (((a ^ p) | (b ^ p) | (c ^ p) | (d ^ p)) != 0) bad++;
  }
  return bad;
}

struct kernel_t {
  const char *name;
  std::function<void(const block_t *)> run;
  // Bytes touched by the first segment (fill) and the last (verify), for n words.
  std::function<double(uint64_t)> fill_bytes, verify_bytes;
  bool verify_writes;  // the last segment verifies and writes each word
};

double whole(uint64_t n) { return 8.0 * (double)n; }

}  // namespace

int main(int argc, char **argv) {
  uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  config_defaults();
  cfg.profile = PROFILE_QUICK;
  cfg.phys = 0;
  cfg.output = OUT_QUIET;
  klog_reset(0);
  state.t_start = now_sec();
  uint64_t len = mib << 20;
  int locked = 0;
  uint64_t *w = (uint64_t *)alloc_locked(len, &locked);
  if (!w) {
    fprintf(stderr, "cannot map %lu MiB\n", (unsigned long)mib);
    return 1;
  }
  uint64_t n = len / 8;
  block_t b = {w, n, 1};
  g_flush_hook = mark;

  // Reference loops: best of `rounds`, taken before and again after the
  // kernels, so that a machine that speeds up or slows down during the run
  // does not flatter the kernels.
  double t_store = 1e9, t_verify = 1e9, t_vw = 1e9;
  volatile uint64_t sink = 0;
  auto references = [&] {
    for (int r = 0; r < rounds; r++) {
      double t0 = now_sec();
      memset(w, 0x5a, len);
      double t1 = now_sec();
      sink = sink + ref_verify(w, n, 0x5a5a5a5a5a5a5a5aull);
      double t2 = now_sec();
      sink = sink + ref_verify_write(w, n, 0x5a5a5a5a5a5a5a5aull);
      double t3 = now_sec();
      t_store = std::min(t_store, t1 - t0);
      t_verify = std::min(t_verify, t2 - t1);
      t_vw = std::min(t_vw, t3 - t2);
    }
  };
  references();
  double gb = (double)len / 1e9;
  auto print_references = [&](const char *when) {
    printf("reference  store (memset)            %7.2f GB/s  (%s)\n", gb / t_store, when);
    printf("reference  load+compare x4           %7.2f GB/s\n", gb / t_verify);
    printf("reference  load+compare+store x4     %7.2f GB/s\n\n", gb / t_vw);
  };
  printf("block %lu MiB, locked %s, best of %d rounds\n", (unsigned long)mib, locked ? "yes" : "no", rounds);
  print_references("before the kernels");

  auto m_walk = [](uint64_t k) { return 8.0 * (double)std::min<uint64_t>(k, 33554432); };
  auto m_flip = [](uint64_t k) { return 8.0 * (double)std::min<uint64_t>(k, 16777216); };
  auto half = [](uint64_t k) { return 8.0 * (double)(k / 2); };
  std::vector<kernel_t> kernels = {
      {"stuck-addr", test_stuck_addr, whole, whole, false},
      {"solid0", [](const block_t *x) { test_solid(x, 0, "solid0"); }, whole, whole, false},
      {"checker", test_checker, whole, whole, false},
      {"movinv0", [](const block_t *x) { test_movinv(x, 0, "movinv0"); }, whole, whole, true},
      {"movinv-rand", [](const block_t *x) { test_movinv_rand(x, 77); }, whole, whole, false},
      // modulo20 rewrites 19 words in 20 after its fill, and verifies one
      // word in 20, scattered over the block: its verify figure counts the
      // block's bytes, which is what bounds a strided scan.
      {"modulo20", test_modulo20, [](uint64_t k) { return 8.0 * (double)k * 39 / 20; }, whole, false},
      {"walk", test_walk, m_walk, m_walk, false},
      {"movinv8", test_movinv8, whole, whole, true},
      {"blockseq", test_blockseq, whole, whole, false},
      {"bitflip", test_bitflip, m_flip, m_flip, false},
      {"bitspread", test_bitspread, m_flip, m_flip, false},
      {"rand-dual", [](const block_t *x) { test_rand_dual(x, 5); }, whole, whole, false},
      {"movinv-rot", test_movinv_rot, whole, whole, false},
      {"block-move", [](const block_t *x) { test_block_move(x, 9); }, half, half, false},
      {"cmp-mul", [](const block_t *x) { test_compare_op(x, 2, "cmp-mul", 3); }, whole, whole, false},
      {"cmp-div", [](const block_t *x) { test_compare_op(x, 3, "cmp-div", 3); }, whole, whole, false},
      {"seqinc", [](const block_t *x) { test_compare_op(x, 6, "seqinc", 3); }, whole, whole, false},
  };
  struct result_t {
    double fill, verify;
  };
  std::vector<result_t> results;
  for (const kernel_t &k : kernels) {
    double best_fill = 1e9, best_verify = 1e9;
    for (int r = 0; r < rounds; r++) {
      faults_reset();
      g_marks.clear();
      double t0 = now_sec();
      k.run(&b);
      double t1 = now_sec();
      if (g_marks.empty()) continue;
      best_fill = std::min(best_fill, g_marks.front() - t0);
      best_verify = std::min(best_verify, t1 - g_marks.back());
      // walk, bitflip and friends repeat many iterations; one round is enough.
      if (t1 - t0 > 20) break;
    }
    results.push_back({k.fill_bytes(n) / best_fill / 1e9, k.verify_bytes(n) / best_verify / 1e9});
  }
  references();
  print_references("best of before and after the kernels");
  printf("%-12s %10s %8s %10s %8s  %s\n", "kernel", "fill GB/s", "ratio", "verify GB/s", "ratio", "verify reference");
  for (size_t i = 0; i < kernels.size(); i++) {
    const kernel_t &k = kernels[i];
    double ref_v = gb / (k.verify_writes ? t_vw : t_verify);
    printf("%-12s %10.2f %7.0f%% %10.2f %7.0f%%  %s\n", k.name, results[i].fill, 100 * results[i].fill / (gb / t_store),
           results[i].verify, 100 * results[i].verify / ref_v, k.verify_writes ? "load+compare+store" : "load+compare");
  }
  free_locked(w, len, locked);
  return (int)(sink & 0);
}
