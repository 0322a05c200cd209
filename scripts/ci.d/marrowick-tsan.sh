#!/usr/bin/env bash
# Offline mode with worker threads under ThreadSanitizer: builds the tester
# and its test-hook build with -fsanitize=thread into build-tsan-mwk, makes a
# few small multi-worker runs (clean pass, faults found by workers, failed
# mappings), then the offline failure tests (pressure, stops). Any report
# fails the step: the sanitizer exits 66 and every run checks its status.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=build-tsan-mwk
cmake -S . -B "$dir" -DVORN_SANITIZE=thread >/dev/null
cmake --build "$dir" -j"$(nproc)" --target marrowick marrowick_plant
bin=$PWD/$dir/bin
export TSAN_OPTIONS="halt_on_error=1 exitcode=66"
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# expect STATUS ENV... -- ARGS...: runs the hook build, checks the status and
# that the sanitizer said nothing.
expect() {
  local want=$1
  shift
  local envs=()
  while [ "$1" != "--" ]; do
    envs+=("$1")
    shift
  done
  shift
  local rc=0
  env "${envs[@]}" "$bin/marrowick_plant" --full --json --no-klog "$@" >/dev/null 2>"$log" || rc=$?
  if [ "$rc" != "$want" ] || grep -q ThreadSanitizer "$log"; then
    echo "FAIL: status $rc (want $want): marrowick --full $*" >&2
    cat "$log" >&2
    exit 1
  fi
  echo "ok: status $rc: ${envs[*]} marrowick --full $*"
}

expect 0 -- --threads 4 --quick --mem 64M --chunk 8 --passes 2
expect 0 -- --threads 2 --mem 32M --chunk 16
expect 1 MARROWICK_PLANT=checker:1000:0x10:0 -- --threads 3 --quick --mem 64M --chunk 8 --hard-threshold 1
expect 2 MARROWICK_PLANT=checker:1000:0x10:0 -- --threads 2 --quick --mem 64M --chunk 8 --hard-threshold 9
expect 3 MARROWICK_PLANT_MAPFAIL=2 -- --threads 3 --quick --mem 64M --chunk 8

cd marrowick/tests
MARROWICK=$bin/marrowick MARROWICK_PLANT_BIN=$bin/marrowick_plant \
  python3 -m unittest -v test_offline.Failures
