#!/usr/bin/env bash
# vornd unit and integration tests built with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=build-tsan
cmake -S . -B "$dir" -DVORN_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$dir" -j"$(nproc)" --target vornd_unit_tests vornd_daemon_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Some kernels randomise mappings more than ThreadSanitizer's layout allows;
# run without address randomisation when setarch is available.
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
"${run[@]}" ctest --test-dir "$dir" -R '^vornd\.' --output-on-failure -j2 --timeout 300
