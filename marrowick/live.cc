/*
 * Runs live mode: each pass maps blocks of memory above a reserve, hands each to the test suite,
 * paints the map and then releases the blocks. pump and pump_service give every test loop a shared
 * service step. run_live calls plan_passes once to fix the target, then sweep once per pass. sweep
 * sizes each block from the current available memory less reserve_bytes, maps it through
 * alloc_locked and records it in the held table. Blocks stay in that table until the pass ends or,
 * after a stop, until live_release_held, which main calls after the summary.
 */
#include "live.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "faults.h"
#include "kernels.h"
#include "klog.h"
#include "memmap.h"
#include "physmap.h"
#include "run_config.h"
#include "sink.h"
#include "tui.h"

// Set while a user pause is being timed: g_pause_t0 is its start and g_pause_accum the total
// seconds spent paused, all on the now_sec clock.
int g_pause_on = 0;
double g_pause_t0 = 0;
double g_pause_accum = 0;
// Time of the last rate-limited service step; pump_service runs that step at most every 0.1 s.
double g_last_render = 0;
// Time of the last periodic map event in JSON output, which goes out at most once a second.
static double last_map = 0;
void *(*g_map_hook)(uint64_t len) = nullptr;

uint64_t g_plan_avail = 0;
uint64_t g_plan_own = 0;
// Every block sweep has mapped and not yet released; sweep checks for a full table before it maps
// another block.
static held_t held[HELD_MAX];
static int nheld = 0;  // blocks of the current pass, or of a pass a stop ended

// Maps len bytes (through g_map_hook when set), opts out of huge pages and tries to pin them;
// *locked tells whether mlock succeeded. Returns null, with *locked 0, when the mapping fails.
void *alloc_locked(uint64_t len, int *locked) {
  *locked = 0;
  void *p;
  if (g_map_hook) {
    p = g_map_hook(len);
    if (!p) return nullptr;
  } else {
    p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
  }
  madvise(p, len, MADV_NOHUGEPAGE);
  // A successful mlock also faults every page in; the loop below does this by hand when pinning
  // fails.
  if (mlock(p, len) == 0) {
    *locked = 1;
  } else {
    // Not locked: touch every page so that each is backed by a frame.
    volatile char *c = (volatile char *)p;
    for (uint64_t off = 0; off < len; off += g_pagesize) c[off] = 0;
  }
  return p;
}

// Undoes alloc_locked; locked must be the flag that call reported, so only pinned blocks are
// unlocked. A null address is ignored.
void free_locked(void *addr, uint64_t len, int locked) {
  if (!addr) return;
  if (locked) munlock(addr, len);
  munmap(addr, len);
}

int64_t meminfo_kb(const char *key) { return proc_kb("/meminfo", key); }

// Takes the first line that starts with key followed directly by ':', so "MemFree" does not match
// "MemFreeX:"; the value is the first integer after the colon. A matching line without a number
// still ends the scan, with -1.
int64_t proc_kb(const char *file, const char *key) {
  char path[256];
  // The "e" mode flag opens the file close-on-exec.
  FILE *f = fopen(root_path(path, sizeof path, g_proc_root, file), "re");
  if (!f) return -1;
  size_t klen = strlen(key);
  char line[256];
  int64_t v = -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, key, klen) != 0 || line[klen] != ':') continue;
    long long x;
    if (sscanf(line + klen + 1, " %lld", &x) == 1) v = x;
    break;
  }
  fclose(f);
  return v;
}

// Falls back to MemFree only when MemAvailable is absent (-1); a negative value or an unreadable
// file gives 0. Example: MemAvailable 307200 kB gives 314572800 bytes.
uint64_t mem_available_now() {
  int64_t kb = meminfo_kb("MemAvailable");
  if (kb == -1) kb = meminfo_kb("MemFree");
  if (kb < 0) kb = 0;
  return (uint64_t)kb * 1024;
}

uint64_t own_footprint() {
  int64_t rss = proc_kb("/self/status", "VmRSS"), pte = proc_kb("/self/status", "VmPTE");
  return ((uint64_t)(rss > 0 ? rss : 0) + (uint64_t)(pte > 0 ? pte : 0)) * 1024;
}

// A negative reserve_mb selects the default of 256 MiB; 0 means no reserve at all.
uint64_t reserve_bytes() {
  return cfg.reserve_mb < 0 ? 268435456ull : (uint64_t)cfg.reserve_mb * 1048576ull;
}

void release_held(held_t *tab, int *n) {
  for (int i = 0; i < *n; i++) {
    free_locked(tab[i].addr, tab[i].len, tab[i].locked);
    // Cleared entries make a second release over the same table harmless.
    tab[i] = {nullptr, 0, 0};
  }
  *n = 0;
}

void live_release_held() { release_held(held, &nheld); }

void map_mark_tested(void *addr, uint64_t len, bool finished) {
  if (g_map.logical) return;
  int lo = -1, hi = -1;
  // The ok shade cycles through CELL_OK1 to CELL_OK4 by the low two bits of g_algo_slot; the lo/hi
  // range the marking fills in is not used here.
  int ok = CELL_OK1 + (relaxed_load(g_algo_slot) & 3);
  map_mark_block_phys((uint64_t)(uintptr_t)addr, len, finished ? ok : CELL_UNTESTED, &lo, &hi);
}

void sweep(uint64_t target, uint64_t chunk) {
  if (target == 0) return;
  uint64_t covered = 0;
  uint64_t reserve = reserve_bytes();
  for (;;) {
    // A full held table ends the pass, since the next block could not be recorded.
    if (g_stop.load(std::memory_order_relaxed) || nheld == HELD_MAX) break;
    uint64_t avail = mem_available_now();
    if (avail <= reserve) break;
    uint64_t headroom = avail - reserve;
    uint64_t want = chunk < headroom ? chunk : headroom;
    // Once headroom falls under four chunks, blocks shrink to a quarter chunk (an eighth with
    // extended tests), never below 16 MiB nor above headroom. Example: 300 MiB available, a 256
    // MiB reserve and a 128 MiB chunk give 44 MiB headroom, so a 32 MiB block and then the 12 MiB
    // left of a 44 MiB target.
    if (headroom < 4 * chunk) {
      uint64_t small = cfg.extended ? chunk / 8 : chunk / 4;
      if (small < 16777216) small = 16777216;
      if (small < want) want = small;
    }
    if (target - covered < want) want = target - covered;
    // A remainder this small holds no whole 64-bit word.
    if (want <= 7) break;
    void *addr = nullptr;
    int locked = 0;
    // Remainders under kMinBlock are never mapped and end the pass untested. A failed mapping
    // halves the size until it maps or drops under kMinBlock: 64 MiB fails, 32 MiB fails, 16 MiB
    // maps.
    if (want >= kMinBlock) {
      while ((addr = alloc_locked(want, &locked)) == nullptr) {
        want /= 2;
        if (want < kMinBlock) break;
      }
    }
    // Strict mode refuses an unpinned block: it is unmapped directly, since nothing is held or
    // locked, and the run stops with END_MLOCK.
    if (addr && cfg.strict && !locked) {
      munmap(addr, want);
      state.end_reason = END_MLOCK;
      g_stop = 1;
      break;
    }
    if (!addr) break;
    state.mlock = locked;
    // The length is given in 64-bit words, and the block is tagged with the current pass.
    block_t b = {(uint64_t *)addr, want / 8, (int)state.pass};
    if (!g_map.logical) {
      int lo = -1, hi = -1;
      // On a physical map the block's cells are painted active, and their range is kept in
      // active_lo and active_hi.
      map_mark_block_phys((uint64_t)(uintptr_t)addr, want, CELL_ACTIVE, &lo, &hi);
      g_map.active_lo = lo;
      g_map.active_hi = hi;
    } else {
      g_map.active_lo = g_map.active_hi = -1;
    }
    // win counts the blocks of this pass; it is bumped before the cell event, so listeners see 1
    // for the first block.
    state.win++;
    emit(EV_CELL, nullptr);

    // A block a stop cut short is held like any other but not counted.
    bool finished = run_block_tests(&b);

    map_mark_tested(addr, want, finished);
    if (g_map.logical) map_progress_logical();
    if (finished) {
      covered += want;
      state.covered_total += want;
    }
    // This cannot overflow the table: the loop head ends the pass once nheld reaches HELD_MAX.
    held[nheld++] = {addr, want, locked};
    state.covered = covered;
    if (g_map.logical) map_progress_logical();

    state.algo_pct = 100;
    // On a worker thread pump only waits out a pause; the main thread runs the full service step.
    if (t_worker) pump(100);
    else pump_service();
    if (covered >= target) break;
  }
  // A pass that tested nothing is no clean result. After a stop the blocks
  // stay held: the summary goes out first (see live_release_held).
  if (g_stop.load(std::memory_order_relaxed)) return;
  if (covered == 0) state.end_reason = END_NOMEM;
  live_release_held();
}

bool plan_passes() {
  // Zero or negative passes means passes until a stop.
  state.total_passes = cfg.passes > 0 ? cfg.passes : INT64_MAX;
  uint64_t avail = mem_available_now();
  g_plan_avail = avail;
  g_plan_own = own_footprint();
  uint64_t reserve = reserve_bytes();
  // Example: 300 MiB available with the default reserve and 1024 MiB total give a 44 MiB target
  // and 980 MiB reserved; reserved falls back to the reserve when the target is not below the
  // total.
  state.target = avail > reserve ? avail - reserve : 0;
  if (cfg.mem_cap != 0 && cfg.mem_cap < state.target) state.target = cfg.mem_cap;
  state.reserved = state.target < state.mem_total ? state.mem_total - state.target : reserve;
  // Built after the target is set, because a logical map spans the target.
  build_map_for_ui();
  if (state.target < kMinBlock) {
    state.end_reason = END_NOMEM;
    return false;
  }
  return true;
}

void run_live() {
  if (!plan_passes()) return;
  uint64_t chunk = (uint64_t)cfg.chunk_mb * 1048576ull;
  state.pass = 1;
  while (!g_stop.load(std::memory_order_relaxed)) {
    state.win = 0;
    state.covered = 0;
    sweep(state.target, chunk);
    // A pass that covered nothing ends the run.
    if (state.end_reason == END_NOMEM) break;
    if (g_stop.load(std::memory_order_relaxed)) set_end_reason_once(END_USER);
    state.pass++;
    if (state.pass > state.total_passes) break;
  }
  // A run of all its passes leaves the counter one past the total, for example 4 after 3 passes;
  // it is reported as 3.
  if (cfg.passes > 0 && state.pass > state.total_passes) state.pass = state.total_passes;
  // Also reached when a stop was already set before the first pass, so no pass ran.
  set_end_reason_once(END_COMPLETED);
}

static void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

static void handle_resize() {
  int32_t cols, rows;
  map_size_for_terminal(&cols, &rows);
  {
    // Offline workers paint fault cells under the fault mutex; the rebuild
    // frees the old cells, so it must not run beside them.
    std::lock_guard<std::mutex> lk(g_fault_mtx);
    map_build(cols, rows);
  }
  emit(EV_MAP, nullptr);
}

// Order: keys, then a blocking pause loop while a pause is requested and no stop is set, then
// resize, then at most every 0.1 s a kernel-log poll, a render and a progress event.
void pump_service() {
  if (g_tui_active && g_raw) tui_poll_keys();
  if (g_pause_req.load(std::memory_order_relaxed) && !g_stop.load(std::memory_order_relaxed)) {
    // g_pause_on keeps the pause clock from restarting; the paused time is added to g_pause_accum
    // once the request clears or a stop arrives.
    if (!g_pause_on) {
      g_pause_on = 1;
      g_pause_t0 = now_sec();
    }
    state.user_paused = 1;
    while (g_pause_req.load(std::memory_order_relaxed) && !g_stop.load(std::memory_order_relaxed)) {
      state.paused = 1;
      if (g_tui_active) {
        if (g_raw) tui_poll_keys();
        if (g_winch.exchange(0, std::memory_order_relaxed)) handle_resize();
        ui_render();
      } else {
        // Without a terminal, resize notices are dropped so none is left over after the pause.
        g_winch.store(0, std::memory_order_relaxed);
      }
      sleep_ms(80);
    }
    state.paused = 0;
    state.user_paused = 0;
    if (g_pause_on) {
      g_pause_accum += now_sec() - g_pause_t0;
      g_pause_on = 0;
    }
  }
  if (g_winch.exchange(0, std::memory_order_relaxed)) {
    if (g_tui_active) handle_resize();
  }
  double now = now_sec();
  if (now - g_last_render >= 0.1) {
    g_last_render = now;
    if (g_klog.fd >= 0) klog_poll();
    if (g_tui_active) ui_render();
    emit(EV_PROGRESS, nullptr);
    if (cfg.output == OUT_JSON && now - last_map >= 1.0) {
      last_map = now;
      emit(EV_MAP, nullptr);
    }
  }
}

// Clamps pct to 0..100 and rounds to nearest, so 99.6 becomes 100. Worker threads never run the
// service step; they only sleep in 120 ms steps while a pause is requested and no stop is set.
void pump(double pct) {
  double p = pct < 0 ? 0 : pct > 100 ? 100 : pct;
  relaxed_store(state.algo_pct, (int)floor(p + 0.5));
  if (!t_worker) {
    pump_service();
    return;
  }
  while (g_pause_req.load(std::memory_order_relaxed) && !g_stop.load(std::memory_order_relaxed))
    sleep_ms(120);
}
