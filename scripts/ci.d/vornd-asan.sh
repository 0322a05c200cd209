#!/usr/bin/env bash
# vornd unit and integration tests, and the packet streamer's tests, built
# with AddressSanitizer and UndefinedBehaviorSanitizer (any report fails the
# run).
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=build-asan
cmake -S . -B "$dir" -DVORN_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$dir" -j"$(nproc)" --target vornd_unit_tests vornd_daemon_tests pcapstream_tests
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir "$dir" -R '^(vornd|pcapstream)\.' --output-on-failure -j2 --timeout 300
