/*
 * Checks the fault path end to end: fills a locked 16 MiB buffer with a pattern, plants one word
 * with a single bit flipped, reads that word twice and reports each mismatch through record_fault.
 * It then copies the fault table's counts and first record under g_fault_mtx. The run passes only
 * when both reads reported, the table counts a hard fault, and the record shows one bit with mask
 * 0x8. The buffer is freed whether it passes or fails.
 */
#include "selftest.h"

#include <unistd.h>

#include <cstdio>

#include "faults.h"
#include "kernels.h"
#include "live.h"
#include "physmap.h"
#include "run_config.h"

namespace {

constexpr uint64_t kWords = 2097152;  // 16 MiB
constexpr uint64_t kFill = 0xA5A5A5A5A5A5A5A5ull;
constexpr uint64_t kIndex = 1048576;  // byte offset 8 MiB
constexpr uint64_t kFlipped = 0xA5A5A5A5A5A5A5ADull;  // bit 3 flipped

}  // namespace

int run_selftest() {
  printf("marrowick --selftest: fault-injection validation\n");
  state.t_start = now_sec();
  pagemap_open();
  // Physical addresses are looked up only when running as root.
  cfg.phys = geteuid() == 0 ? 1 : 0;

  int locked = 0;
  void *buf = alloc_locked(kWords * 8, &locked);
  if (!buf) {
    printf("  FAIL: could not allocate test buffer\n");
    fflush(stdout);
    return 1;
  }
  // volatile keeps each fill store and each of the two reads below as a real memory access, so
  // both reads see the planted word.
  volatile uint64_t *w = (volatile uint64_t *)buf;
  for (uint64_t i = 0; i < kWords; i++) w[i] = kFill;
  // Two reports at one address, matching the loop below, are what this threshold needs for HARD.
  cfg.hard_threshold = 2;
  w[kIndex] = kFlipped;

  block_t b = {(uint64_t *)buf, kWords, 1};
  int reports = 0;
  for (int k = 0; k < 2; k++) {
    uint64_t v = w[kIndex];
    if (v != kFill) {
      record_fault(&b, kIndex, kFill, v, "selftest");
      reports++;
    }
  }

  bool pass = false;
  fault_t first;
  int n;
  int64_t hard;
  {
    std::lock_guard<std::mutex> lk(g_fault_mtx);
    n = g_faults.n;
    hard = g_faults.hard;
    if (n > 0) first = g_faults.records[0];
  }
  if (n > 0) {
    printf("  injected 1-bit flip at word %zu\n", (size_t)kIndex);
    printf("  detected: vaddr=0x%lx paddr=0x%lx xor=0x%0*lx bits=%d class=%s count=%d\n",
           (unsigned long)first.vaddr, (unsigned long)first.paddr, 16,
           (unsigned long)first.xor_mask, first.bits, first.is_hard ? "HARD" : "TRANSIENT",
           first.count);
    pass = reports == 2 && hard > 0 && first.bits == 1 && first.xor_mask == 0x8;
  }
  free_locked(buf, kWords * 8, locked);
  printf("  result: %s\n", pass ? "PASS" : "FAIL");
  fflush(stdout);
  return pass ? 0 : 1;
}
