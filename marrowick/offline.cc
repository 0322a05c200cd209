#include "offline.h"

#include <pthread.h>

#include <csignal>
#include <ctime>

#include "faults.h"
#include "kernels.h"
#include "memmap.h"
#include "run_config.h"

std::mutex g_alloc_mtx;
uint64_t g_alloc_remaining = 0;
uint64_t g_alloc_inflight = 0;
uint64_t g_alloc_reserve = 0;
int g_alloc_stop = 0;
int g_alloc_failed = 0;
int g_alloc_pressure = 0;
held_t g_held[HELD_MAX];
int g_nheld = 0;
int g_workers_done = 0;

namespace {

constexpr int kNoRoomTries = 100;  // 100 tries 100 ms apart: about 10 s

bool stopping() { return g_stop.load(std::memory_order_relaxed) != 0; }

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Claims the next block of the pass budget. Returns its size and slot, or 0
// when the worker is finished (budget spent, claims stopped, no room for
// too long, or the run is stopping).
uint64_t claim(int *retries, int *slot) {
  uint64_t chunk = (uint64_t)cfg.chunk_mb * 1048576ull;
  for (;;) {
    std::unique_lock<std::mutex> lk(g_alloc_mtx);
    if (g_alloc_stop || stopping() || g_nheld >= HELD_MAX || g_alloc_remaining < kMinBlock) return 0;
    // Read under the mutex, so the in-flight figure matches this reading.
    uint64_t avail = mem_available_now();
    uint64_t want = full_claim_size(avail, g_alloc_inflight, g_alloc_reserve, g_alloc_remaining,
                                    chunk, cfg.extended);
    if (want != 0) {
      g_alloc_remaining -= want;
      g_alloc_inflight += want;
      *slot = g_nheld++;
      return want;
    }
    // The tester's own growth (page tables, its allocations) used the last
    // of the room: nothing left to claim, as when the budget is spent.
    uint64_t own = own_footprint();
    uint64_t grown = own > g_plan_own ? own - g_plan_own : 0;
    if (!full_no_room_is_pressure(g_plan_avail, avail, grown, g_alloc_inflight, g_alloc_reserve)) return 0;
    if (*retries == kNoRoomTries || stopping()) {
      g_alloc_pressure = 1;
      return 0;
    }
    lk.unlock();
    sleep_ms(100);
    (*retries)++;
    if (stopping()) return 0;
  }
}

// One pass with `n` workers; returns when all of them have been joined and
// the pass's blocks released (after a stop: kept, see full_release_held).
void run_workers_pass(int n, uint64_t reserve) {
  {
    std::lock_guard<std::mutex> lk(g_alloc_mtx);
    g_alloc_remaining = state.target;
    g_alloc_reserve = reserve;
    g_alloc_inflight = 0;
    g_alloc_stop = 0;
    g_alloc_failed = 0;
    g_alloc_pressure = 0;
    g_nheld = 0;
  }
  state.win = n;
  relaxed_store(g_workers_done, 0);

  static pthread_t tids[FULL_MAX_WORKERS];
  static worker_arg_t args[FULL_MAX_WORKERS];
  // Workers start with the stop and resize signals blocked, so that the
  // handler always runs on the main thread, which owns the run state it
  // writes and whose sleeps the signal should cut short.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  int started = 0;
  for (int i = 0; i < n; i++) {
    args[started] = {(int)state.pass, i};
    if (pthread_create(&tids[started], nullptr, full_worker, &args[started]) == 0) started++;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  while (relaxed_load(g_workers_done) < started && !stopping()) {
    pump((double)relaxed_load(state.covered) * 100.0 / (double)state.target);
    sleep_ms(150);
  }
  for (int i = 0; i < started; i++) pthread_join(tids[i], nullptr);
  // After a stop the blocks stay held until the summary is out.
  if (!stopping()) full_release_held();
  if (g_map.logical) map_progress_logical();
}

}  // namespace

void full_release_held() { release_held(g_held, &g_nheld); }

bool full_no_room_is_pressure(uint64_t avail0, uint64_t avail, uint64_t own_growth, uint64_t inflight,
                              uint64_t reserve) {
  uint64_t drop = avail0 > avail ? avail0 - avail : 0;
  uint64_t others = drop > own_growth ? drop - own_growth : 0;
  // Room there would be had only the tester taken memory since the target was set.
  return full_claim_size(avail + others, inflight, reserve, UINT64_MAX, kMinBlock, 0) != 0;
}

uint64_t full_claim_size(uint64_t avail, uint64_t inflight, uint64_t reserve, uint64_t remaining,
                         uint64_t chunk, int extended) {
  if (avail <= inflight || avail - inflight <= reserve || avail - inflight - reserve < kMinBlock)
    return 0;
  uint64_t headroom = avail - inflight - reserve;
  uint64_t want = headroom < chunk ? headroom : chunk;
  if (headroom < 4 * chunk) {
    uint64_t small = extended ? chunk / 8 : chunk / 4;
    if (small < 16777216) small = 16777216;
    if (small < want) want = small;
  }
  if (remaining < want) want = remaining;
  if (want < kMinBlock) want = kMinBlock;
  return want;
}

void *full_worker(void *p) {
  const worker_arg_t *arg = (const worker_arg_t *)p;
  t_worker = 1;
  int retries = 0;
  for (;;) {
    int slot = 0;
    uint64_t want = claim(&retries, &slot);
    if (want == 0) break;

    // Map outside the lock; the claim stays in flight until this is done.
    uint64_t size = want;
    int locked = 0;
    void *addr;
    while ((addr = alloc_locked(size, &locked)) == nullptr) {
      size /= 2;
      if (size < kMinBlock) break;
    }
    {
      std::lock_guard<std::mutex> lk(g_alloc_mtx);
      g_alloc_inflight -= want;
      if (!addr) {
        g_held[slot] = {nullptr, 0, 0};
        g_alloc_stop = 1;
        g_alloc_failed = 1;
        break;
      }
      g_held[slot] = {addr, size, locked};
      if (size < want) g_alloc_remaining += want - size;
    }

    block_t b = {(uint64_t *)addr, size / 8, arg->pass};
    {
      std::lock_guard<std::mutex> lk(g_fault_mtx);
      int lo = -1, hi = -1;
      if (!g_map.logical) map_mark_block_phys((uint64_t)(uintptr_t)addr, size, CELL_ACTIVE, &lo, &hi);
    }
    bool finished = run_block_tests(&b);
    {
      // Only a block the suite finished counts as tested.
      std::lock_guard<std::mutex> lk(g_fault_mtx);
      map_mark_tested(addr, size, finished);
      if (finished) {
        relaxed_store(state.covered, state.covered + size);
        state.covered_total += size;
      }
      relaxed_store(state.mlock, locked);
    }
    retries = 0;
    if (stopping()) break;
  }
  std::lock_guard<std::mutex> lk(g_fault_mtx);
  relaxed_store(g_workers_done, g_workers_done + 1);
  return nullptr;
}

void run_full() {
  if (!plan_passes()) return;
  uint64_t reserve = reserve_bytes();
  int workers = cfg.threads > 0 ? cfg.threads : 1;
  if (workers > FULL_MAX_WORKERS) workers = FULL_MAX_WORKERS;
  state.pass = 1;
  while (!stopping()) {
    relaxed_store(state.covered, (uint64_t)0);
    state.win = 0;
    if (workers == 1) {
      sweep(state.target, state.target < kFullBlockMax ? state.target : kFullBlockMax);
    } else {
      run_workers_pass(workers, reserve);
      if (g_alloc_failed) {
        set_end_reason_once(END_NOMEM);
        break;
      }
      if (g_alloc_pressure) {
        set_end_reason_once(END_PRESSURE);
        break;
      }
    }
    if (stopping()) {
      set_end_reason_once(END_USER);
      break;
    }
    if (relaxed_load(state.covered) == 0) {  // a pass that tested nothing
      state.end_reason = END_NOMEM;
      break;
    }
    state.pass++;
    if (state.pass > state.total_passes) break;
  }
  if (cfg.passes > 0 && state.pass > state.total_passes) state.pass = state.total_passes;
  set_end_reason_once(END_COMPLETED);
}
