// Run configuration, run state and the process-wide flags of the tester.
//
// `cfg` is written by option parsing only (and the self-test); `state` is
// written by the engine and read by every reporting module. The flags are
// set by signal handlers, the key reader and the strict abort, and polled by
// the loops; they are relaxed atomics so that worker threads may read them
// without a lock and without slowing the word loops (they are looked at
// once per 2 MiB).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <termios.h>

#define MARROWICK_NAME "Marrowick"
#define MARROWICK_VERSION "0.4.0"

enum { MODE_LIVE = 0, MODE_FULL = 1, MODE_BENCH = 2 };
enum { OUT_QUIET = 0, OUT_UI = 1, OUT_UI2 = 2, OUT_JSON = 3 };
enum { PROFILE_QUICK = 0, PROFILE_STANDARD = 1, PROFILE_THOROUGH = 2 };
enum {
  END_UNKNOWN = 0,
  END_COMPLETED = 1,
  END_PRESSURE = 2,
  END_USER = 3,
  END_MLOCK = 4,
  END_NOMEM = 5,
};

struct run_config_t {
  int mode;
  int output;
  int profile;
  int strict;
  int phys;
  int64_t reserve_mb;
  int64_t chunk_mb;
  int max_pauses;
  int pause_timeout_s;
  int threads;
  int64_t passes;
  uint64_t mem_cap;
  uint64_t seed;
  int hard_threshold;
  int retention_s;
  int klog;
  int extended;
  int selftest;
  const char *badram;  // "--badram FILE": where the bad pages go; null when not asked
};

struct run_state_t {
  uint64_t mem_total;
  uint64_t reserved;
  uint64_t target;
  int phys_ok;
  uint64_t cache_l1, cache_l2, cache_l3;
  int64_t edac_ce_before, edac_ue_before;
  int64_t edac_ce_after, edac_ue_after;
  int root;
  int64_t pass;
  int64_t total_passes;
  uint64_t covered;
  uint64_t covered_total;
  char algo[24];
  int algo_pct;
  int win;
  int mlock;
  int nice;
  double t_start;
  int pressure_pause_no;
  int paused;
  int user_paused;
  double pressure_wait_s;
  int end_reason;
  uint64_t bench_size;
  double bench_value;
  char bench_op[12];
};

extern run_config_t cfg;
extern run_state_t state;

// Fields of `state` (and a few counters) that offline workers write while the
// main thread reads them unlocked for display: `algo`, `algo_pct`,
// `covered`, `mlock`. Access them through these relaxed helpers; they
// compile to plain loads and stores, and a stale value only delays what is
// shown. `algo` is copied byte by byte, so a reader racing two writers may
// see a blend of two test names, never an unterminated string.
template <class T>
inline T relaxed_load(const T &v) {
  return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <class T>
inline void relaxed_store(T &v, T x) {
  __atomic_store_n(&v, x, __ATOMIC_RELAXED);
}
inline void algo_store(const char *name) {
  size_t i = 0;
  for (; i + 1 < sizeof state.algo && name[i]; i++)
    __atomic_store_n(&state.algo[i], name[i], __ATOMIC_RELAXED);
  for (; i < sizeof state.algo; i++) __atomic_store_n(&state.algo[i], '\0', __ATOMIC_RELAXED);
}
inline void algo_load(char out[24]) {
  for (size_t i = 0; i < sizeof state.algo; i++) out[i] = __atomic_load_n(&state.algo[i], __ATOMIC_RELAXED);
  out[sizeof state.algo - 1] = '\0';
}

extern std::atomic<int> g_stop;
extern std::atomic<int> g_winch;
extern std::atomic<int> g_pause_req;
extern thread_local int t_worker;

// Roots of the kernel's file systems. Tests point them at fixture trees.
extern const char *g_proc_root;  // "/proc"
extern const char *g_sys_root;   // "/sys"

// Monotonic clock in seconds; whole wall-clock seconds if it cannot be read.
double now_sec();

// Sets cfg to its defaults and zeroes state.
void config_defaults();

// Parses the command line into cfg. Returns -1 when parsing should go on
// with the run, or the exit status when the process must end now
// (--version, --help, unknown option); the texts are already printed.
int parse_options(int argc, char **argv, FILE *out, FILE *err);

void print_usage(FILE *out, const char *argv0);

// "completed", "stopped by user", ... for an end reason.
const char *end_reason_text(int reason);
const char *mode_name(int mode);
const char *profile_name(int profile);

// Sets state.end_reason to `reason` when it is still END_UNKNOWN.
void set_end_reason_once(int reason);

// Path under one of the roots above, e.g. root_path(buf, g_sys_root, "/devices/...").
const char *root_path(char *buf, size_t len, const char *root, const char *rest);
