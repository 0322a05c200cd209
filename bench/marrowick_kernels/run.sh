#!/usr/bin/env bash
# Builds and runs the kernel benchmark: marrowick_kernel_bench [SIZE_MiB] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -DVORN_BENCH=ON -DVORN_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-bench -j2 --target marrowick_kernel_bench >/dev/null
exec build-bench/bin/marrowick_kernel_bench "$@"
