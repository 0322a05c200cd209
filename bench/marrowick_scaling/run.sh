#!/usr/bin/env bash
# Thread scaling of offline mode against the scaling of the reference fill
# and verify loops, measured side by side in one run.
#
#   bench/marrowick_scaling/run.sh [path/to/marrowick] [MiB]
#
# Offline mode: bytes tested per second of wall time (summary covered_total
# over duration), standard profile, MiB (default 2048) per pass, one worker
# against two. Both forms use 1 GiB blocks (--chunk 1024), so each byte gets
# the same work. The reference loops (ref_loops.cc) run at the same idle
# priority the tester gives itself, so a busy machine slows both alike.
# Prints each figure and the ratio of the two scalings.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mwk=${1:-$here/../../build/bin/marrowick}
mib=${2:-2048}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -O2 -pthread "$here/ref_loops.cc" -o "$tmp/ref_loops"
idle() { chrt --idle 0 nice -n 19 "$@"; }

ref() {
  local line
  line=$(idle "$tmp/ref_loops" "$1" "$mib" 10)
  echo "$line" >&2
  sed 's/.*both=\([0-9.]*\).*/\1/' <<<"$line"
}
full() {
  "$mwk" --full --threads "$1" --chunk 1024 --json --mem "${mib}M" --no-klog >"$tmp/out.json"
  python3 - "$tmp/out.json" <<'PY'
import json, sys
s = [json.loads(l) for l in open(sys.argv[1])][-1]
assert s["event"] == "summary" and s["verdict"] == "PASS", s
print("%.3f" % (s["covered_total"] / s["duration"] / 1e9))
PY
}

# A B B A order, so a drift in the machine's load hits both forms alike.
r1a=$(ref 1); r2a=$(ref 2)
m1a=$(full 1); echo "marrowick --full --threads 1: $m1a GB/s tested" >&2
m2a=$(full 2); echo "marrowick --full --threads 2: $m2a GB/s tested" >&2
m2b=$(full 2); echo "marrowick --full --threads 2: $m2b GB/s tested" >&2
m1b=$(full 1); echo "marrowick --full --threads 1: $m1b GB/s tested" >&2
r2b=$(ref 2); r1b=$(ref 1)
python3 - "$r1a" "$r1b" "$r2a" "$r2b" "$m1a" "$m1b" "$m2a" "$m2b" <<'PY'
import sys
r1a, r1b, r2a, r2b, m1a, m1b, m2a, m2b = map(float, sys.argv[1:])
rs, ms = (r2a + r2b) / (r1a + r1b), (m2a + m2b) / (m1a + m1b)
print("reference scaling 2/1 threads: %.2f" % rs)
print("marrowick scaling 2/1 workers: %.2f" % ms)
print("marrowick scaling / reference scaling: %.2f (goal >= 0.90)" % (ms / rs))
PY
