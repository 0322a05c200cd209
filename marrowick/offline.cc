#include "offline.h"

#include "live.h"
#include "memmap.h"
#include "run_config.h"

// Single-worker form: the live pass loop with blocks of up to 1 GiB.
void run_full() {
  state.total_passes = cfg.passes > 0 ? cfg.passes : INT64_MAX;
  uint64_t avail = mem_available_now();
  uint64_t reserve = reserve_bytes();
  state.target = avail > reserve ? avail - reserve : 0;
  if (cfg.mem_cap != 0 && cfg.mem_cap < state.target) state.target = cfg.mem_cap;
  state.reserved = state.target < state.mem_total ? state.mem_total - state.target : reserve;
  build_map_for_ui();
  if (state.target < kMinBlock) {
    state.end_reason = END_NOMEM;
    return;
  }
  uint64_t chunk = state.target < 1073741824ull ? state.target : 1073741824ull;
  state.pass = 1;
  while (!g_stop.load(std::memory_order_relaxed)) {
    state.covered = 0;
    state.win = 0;
    sweep(state.target, chunk);
    if (g_stop.load(std::memory_order_relaxed)) {
      set_end_reason_once(END_USER);
      break;
    }
    state.pass++;
    if (state.pass > state.total_passes) break;
  }
  if (cfg.passes > 0 && state.pass > state.total_passes) state.pass = state.total_passes;
  set_end_reason_once(END_COMPLETED);
}
