#!/usr/bin/env bash
# The benchmark's DRAM-sized figures against the reference fill and verify
# loops, and its latency curve against the machine's cache sizes, measured
# side by side in one run.
#
#   bench/marrowick_bench/run.sh [path/to/marrowick]
#
# Runs `marrowick --bench` (1 GiB buffer when memory allows), then the
# reference loops of bench/marrowick_scaling/ref_loops.cc on 1 GiB with one
# thread, and prints: write vs fill and read vs verify at the largest size,
# and the latency per size next to the cache sizes from getconf (the sysfs
# cache description may be missing in a VM, where the tester reports 0).
# The ratios are against the reference's three-round figures; its one-round
# line shows the cost of the first touch of memory left alone for a while
# (large on VMs whose kernel samples page accesses), which the benchmark's
# single 1 GiB repetition also pays.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mwk=${1:-$here/../../build/bin/marrowick}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -O2 -pthread "$here/../marrowick_scaling/ref_loops.cc" -o "$tmp/ref_loops"

"$mwk" --bench --json --no-klog >"$tmp/bench.json"
"$tmp/ref_loops" 1 1024 1 >"$tmp/ref1.txt"
"$tmp/ref_loops" 1 1024 3 >"$tmp/ref.txt"
getconf -a | grep -E '^LEVEL[123]_(D)?CACHE_SIZE' >"$tmp/caches.txt" || true
cat "$tmp/ref1.txt"
python3 - "$tmp/bench.json" "$tmp/ref.txt" "$tmp/caches.txt" <<'PY'
import json, re, sys
pts = [json.loads(l) for l in open(sys.argv[1])]
pts = [p for p in pts if p["event"] == "bench_point"]
ref = open(sys.argv[2]).read()
fill = float(re.search(r"fill=([\d.]+)", ref).group(1))
verify = float(re.search(r"verify=([\d.]+)", ref).group(1))
top = max(p["size"] for p in pts)
val = {(p["size"], p["op"]): p["value"] for p in pts}
print(ref.strip())
print("bench at %d MiB: write %.2f GB/s = %.2f x fill, read %.2f GB/s = %.2f x verify"
      % (top >> 20, val[(top, "write")], val[(top, "write")] / fill,
         val[(top, "read")], val[(top, "read")] / verify))
edges = {}
for line in open(sys.argv[3]):
    k, _, v = line.partition(" ")
    if v.strip():
        edges[k] = int(v)
print("caches:", ", ".join("%s=%d KiB" % (k, v >> 10) for k, v in edges.items()))
print("%12s %10s %10s %10s %10s" % ("size", "write", "read", "copy", "ns/access"))
for s in sorted({p["size"] for p in pts}):
    mark = "".join(" <- past %s" % k.split("_")[0] for k, v in edges.items() if s // 2 <= v < s)
    print("%12d %10.2f %10.2f %10.2f %10.2f%s" % (s, val[(s, "write")], val[(s, "read")],
                                                   val[(s, "copy")], val[(s, "latency")], mark))
PY
