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
// The number after "key:" in <proc root>`file` (a "/meminfo"-style file),
// in kB; -1 when missing.
int64_t proc_kb(const char *file, const char *key);
uint64_t mem_available_now();
uint64_t reserve_bytes();
// The tester's own footprint in bytes: its resident set plus its page
// tables (VmRSS + VmPTE of <proc root>/self/status), 0 when unreadable.
uint64_t own_footprint();
// MemAvailable and the tester's own footprint when the target was set
// (`plan_passes`): the baseline against which other processes' demand is
// measured.
extern uint64_t g_plan_avail;
extern uint64_t g_plan_own;

// One pass over up to `target` bytes in blocks of at most `chunk` bytes.
// Only blocks the suite finished count as covered; a pass that covers
// nothing without a stop sets end reason 5. The pass's blocks are released
// at its end, except after a stop: then they stay held until
// `live_release_held`, so that the summary is out before the slow release.
void sweep(uint64_t target, uint64_t chunk);
void live_release_held();
// Unmaps the first *n blocks of a table and sets *n to 0.
void release_held(held_t *tab, int *n);
// Paints a tested block on a physical map: an "ok" shade when the suite
// finished it, untested when a stop cut it short. Nothing on a logical map.
// Offline workers call it under the fault mutex.
void map_mark_tested(void *addr, uint64_t len, bool finished);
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
