// Full (offline) mode: almost all available memory in every pass.
//
// `run_full` is called by main after start-up. With one worker it is the
// live pass loop with blocks of up to 1 GiB, on the main thread. With two or
// more (at most 256) it starts that many `full_worker` threads per pass; each
// claims part of the pass budget under `g_alloc_mtx`, maps it outside the
// lock, tests it and keeps it until the pass ends, while the main thread
// serves `pump` every 150 ms. Workers carry `t_worker`: they never emit or
// render. Locking: `g_alloc_mtx` guards the allocation state and `g_held`;
// `g_fault_mtx` guards the coverage counters and `g_workers_done`; the two
// are never held together.
#pragma once

#include <cstdint>
#include <mutex>

#include "live.h"

enum { FULL_MAX_WORKERS = 256 };
constexpr uint64_t kFullBlockMax = 1073741824;  // single-worker block size cap

struct worker_arg_t {
  int pass;
  int index;
};

extern std::mutex g_alloc_mtx;
extern uint64_t g_alloc_remaining;
extern uint64_t g_alloc_inflight;
extern uint64_t g_alloc_reserve;
extern int g_alloc_stop;
extern int g_alloc_failed;
extern int g_alloc_pressure;
extern held_t g_held[HELD_MAX];
extern int g_nheld;
// Written under g_fault_mtx; the main thread reads it unlocked (relaxed).
extern int g_workers_done;

// For a claim that found no room: true when other processes' demand keeps
// it out, i.e. had only the tester grown (by `own_growth` since the
// available memory was `avail0`) there would be room for a block. False when the
// tester's own growth used the room: the worker then finishes as if its
// budget were spent, and no pressure is declared.
bool full_no_room_is_pressure(uint64_t avail0, uint64_t avail, uint64_t own_growth, uint64_t inflight,
                              uint64_t reserve);

// Unmaps the blocks of the last worker pass; after a stop they stay held
// until main has written the summary.
void full_release_held();

// Size of the next claim, or 0 when there is no room: no room when the
// available bytes do not exceed the in-flight claims plus the reserve by at
// least 8 MiB. Otherwise min(headroom, chunk), shrunk to chunk / 4 (chunk / 8
// with `extended`, at least 16 MiB) once the headroom is under four chunks,
// then capped by the unclaimed budget and raised to at least 8 MiB.
uint64_t full_claim_size(uint64_t avail, uint64_t inflight, uint64_t reserve, uint64_t remaining,
                         uint64_t chunk, int extended);

void run_full();
void *full_worker(void *arg);
