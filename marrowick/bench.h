// Bandwidth and latency benchmark ("--bench"), run by main on the main
// thread in place of a pass loop.
//
// Over buffer sizes that double from 4 KiB up to the free memory above the
// reserve (at most 1 GiB) it times write, read and copy bandwidth and a walk
// of dependent loads, so that each cache edge shows in the figures. Results
// go out through `bench_report`: text lines, or "bench_point" events with
// JSON output. It never sets an end reason.
#pragma once

#include <cstdint>

extern int64_t g_bench_sink;  // keeps the read sum and the walk's last index alive

void run_bench();
void bench_report(uint64_t size, const char *op, double value);

// Repetitions for one size: 1 above 128 MiB, else 128 MiB / size, at most 4096.
uint64_t bench_reps(uint64_t size);
// Buffer size for the given available memory, reserve and cap (0 = none):
// available - reserve, capped by the cap and by 1 GiB; 0 when too small
// (reserve >= available, or under 1 MiB).
uint64_t bench_buffer_size(uint64_t avail, uint64_t reserve, uint64_t cap);
// Fills the latency chain: word i holds (i * 1000003) mod words.
void bench_chain_fill(volatile uint64_t *w, uint64_t words);
// Walks `steps` dependent loads through the chain; returns the last index.
uint64_t bench_chain_walk(const volatile uint64_t *w, uint64_t words, uint64_t steps);
