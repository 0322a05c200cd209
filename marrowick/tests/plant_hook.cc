// Test build only: plants a fault between a test's writes and its reads.
//
// MARROWICK_PLANT="TEST:INDEX:XOR[:NTH[:read]]" flips the bits XOR of word
// INDEX of the block at the NTH cache flush (1-based) made while the test
// named TEST runs, or at every such flush when NTH is 0. The default NTH is
// 1. With offline workers the running test is whichever name was announced
// last, so tests plant with NTH 0 there. With ":read" the word in memory
// stays right and only the next read of it returns the flipped value (a
// transient; see wrong_read.h); single-worker runs only.
//
// Two more hooks produce conditions a test cannot safely cause for real:
// MARROWICK_PLANT_PROC=DIR reads the kernel's process files (meminfo among
// them) from DIR, so a test controls the available memory, and
// MARROWICK_PLANT_MAPFAIL=N lets the first N mappings of 8 MiB or more
// succeed and fails every later one.
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernels.h"
#include "live.h"
#include "run_config.h"
#include "wrong_read.h"

namespace {

char plant_test[24];
uint64_t plant_index;
uint64_t plant_xor;
long plant_nth = 1;
bool plant_read = false;
std::atomic<long> flushes_seen{0};
std::atomic<long> maps_left{0};

void plant(const block_t *b) {
  char algo[24];
  algo_load(algo);
  if (strcmp(algo, plant_test) != 0 || plant_index >= b->count) return;
  long seen = flushes_seen.fetch_add(1, std::memory_order_relaxed) + 1;
  if (plant_nth != 0 && seen != plant_nth) return;
  volatile uint64_t *w = b->words;
  if (plant_read) wrong_read_arm(&w[plant_index], plant_xor);
  else w[plant_index] = w[plant_index] ^ plant_xor;
}

void *map_or_fail(uint64_t len) {
  if (len >= kMinBlock && maps_left.fetch_sub(1, std::memory_order_relaxed) <= 0) return nullptr;
  void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

struct installer {
  installer() {
    if (const char *dir = getenv("MARROWICK_PLANT_PROC")) g_proc_root = dir;
    if (const char *n = getenv("MARROWICK_PLANT_MAPFAIL")) {
      maps_left = atol(n);
      g_map_hook = map_or_fail;
    }
    const char *spec = getenv("MARROWICK_PLANT");
    if (!spec) return;
    char name[24] = {0};
    unsigned long long idx = 0, x = 0;
    long nth = 1;
    char kind[8] = {0};
    int got = sscanf(spec, "%23[^:]:%llu:%llx:%ld:%7s", name, &idx, &x, &nth, kind);
    if (got < 3 || (got == 5 && strcmp(kind, "read") != 0)) {
      fprintf(stderr, "MARROWICK_PLANT: expected TEST:INDEX:XOR[:NTH[:read]]\n");
      exit(64);
    }
    plant_read = got == 5;
    snprintf(plant_test, sizeof plant_test, "%s", name);
    plant_index = idx;
    plant_xor = x;
    plant_nth = got >= 4 ? nth : 1;
    g_flush_hook = plant;
  }
} install;

}  // namespace
