// Bandwidth and latency benchmark.
#pragma once

#include <cstdint>

void run_bench();
void bench_report(uint64_t size, const char *op, double value);
