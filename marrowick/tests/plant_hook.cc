// Test build only: plants a fault between a test's writes and its reads.
//
// MARROWICK_PLANT="TEST:INDEX:XOR[:NTH]" flips the bits XOR of word INDEX of
// the block at the NTH cache flush (1-based) made while the test named TEST
// runs, or at every such flush when NTH is 0. The default NTH is 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernels.h"
#include "run_config.h"

namespace {

char plant_test[24];
uint64_t plant_index;
uint64_t plant_xor;
long plant_nth = 1;
long flushes_seen;

void plant(const block_t *b) {
  if (strcmp(state.algo, plant_test) != 0 || plant_index >= b->count) return;
  flushes_seen++;
  if (plant_nth != 0 && flushes_seen != plant_nth) return;
  volatile uint64_t *w = b->words;
  w[plant_index] = w[plant_index] ^ plant_xor;
}

struct installer {
  installer() {
    const char *spec = getenv("MARROWICK_PLANT");
    if (!spec) return;
    char name[24] = {0};
    unsigned long long idx = 0, x = 0;
    long nth = 1;
    int got = sscanf(spec, "%23[^:]:%llu:%llx:%ld", name, &idx, &x, &nth);
    if (got < 3) {
      fprintf(stderr, "MARROWICK_PLANT: expected TEST:INDEX:XOR[:NTH]\n");
      exit(64);
    }
    snprintf(plant_test, sizeof plant_test, "%s", name);
    plant_index = idx;
    plant_xor = x;
    plant_nth = got == 4 ? nth : 1;
    g_flush_hook = plant;
  }
} install;

}  // namespace
