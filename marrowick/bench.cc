#include "bench.h"

#include "sink.h"

void run_bench() { ui_log("bench alloc failed"); }
void bench_report(uint64_t, const char *, double) {}
