// Live mode: block allocation above a reserve, the pass loop, and `pump`,
// the service step every test loop calls (keys, pause, resize, rate-limited
// kernel-log poll, rendering and progress events).
#pragma once

#include <cstdint>

struct held_t {
  void *addr;
  uint64_t len;
  int locked;
};

enum { HELD_MAX = 65536 };
constexpr uint64_t kMinBlock = 8388608;  // 8 MiB

extern int g_pause_on;
extern double g_pause_t0;
extern double g_pause_accum;
extern double g_last_render;

// Test seam for the allocator: when set, replaces the mmap of a block.
// Returns the address or null; tests use it to simulate a failed mapping.
extern void *(*g_map_hook)(uint64_t len);

void *alloc_locked(uint64_t len, int *locked);
void free_locked(void *addr, uint64_t len, int locked);
int64_t meminfo_kb(const char *key);
uint64_t mem_available_now();
uint64_t reserve_bytes();

// One pass over up to `target` bytes in blocks of at most `chunk` bytes.
void sweep(uint64_t target, uint64_t chunk);
// Set-up shared by the live and full modes: the pass count, the target
// (available memory above the reserve, capped by --mem), the reserved
// figure and the map. False, with end reason 5, when the target is below
// the smallest block.
bool plan_passes();
// Live set-up and the pass loop.
void run_live();

void pump(double pct);
// The service step of pump on the main thread.
void pump_service();
