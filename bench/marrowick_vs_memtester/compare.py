#!/usr/bin/env python3
"""The tester against memtester (Debian package, run as a black box) on the
same 1 GiB, for the tests the two share.

    bench/marrowick_vs_memtester/compare.py [path/to/marrowick] [MiB]

Figure per test: buffer bytes written and verified per second, i.e. the
number of write-then-verify sweeps over the buffer that the test makes,
times the bytes swept, over the test's wall time.

- memtester: run under a pseudo-terminal so that its lines arrive as they
  are printed; a test ends with its "ok" line and starts where the one
  before it ended. Its sweep count per test is read from its own progress
  counters ("setting N"/"testing N": N + 1 rounds over the whole buffer).
- marrowick: --full on one 1 GiB block, standard profile, JSON; a test runs
  from its "phase" line to the next one. Sweeps per test follow from what
  each kernel does: stuck-addr 1, solid0 + solid1 2, checker 2, walk 128
  over the first 256 MiB, blockseq 16, bitflip 2 x 64 over the first
  128 MiB.

Both run at the idle priority the tester gives itself, one after the other.
Also prints both programs' total wall time.
"""
import json
import os
import pty
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MWK = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "../../build/bin/marrowick")
MIB = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
BYTES = MIB * 1048576
IDLE = ["chrt", "--idle", "0", "nice", "-n", "19"]

# memtester test -> (marrowick tests, bytes marrowick sweeps in them)
SHARED = {
    "Stuck Address": (["stuck-addr"], BYTES),
    "Solid Bits": (["solid0", "solid1"], 2 * BYTES),
    "Checkerboard": (["checker"], 2 * BYTES),
    "Walking Ones": (["walk"], 128 * min(BYTES, 256 * 1048576)),
    "Block Sequential": (["blockseq"], 16 * BYTES),
    "Bit Flip": (["bitflip"], 128 * min(BYTES, 128 * 1048576)),
}


def run_memtester():
    master, slave = pty.openpty()
    t0 = time.monotonic()
    p = subprocess.Popen(IDLE + ["memtester", "%dM" % MIB, "1"], stdin=subprocess.DEVNULL,
                         stdout=slave, stderr=slave)
    os.close(slave)
    buf, stamps = b"", []  # (time, text so far) at every chunk
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        buf += chunk
        stamps.append((time.monotonic(), len(buf)))
    p.wait()
    wall = time.monotonic() - t0
    text = buf.decode("utf-8", "replace").replace("\r", "")

    def time_at(offset):
        for t, n in stamps:
            if n > offset:
                return t
        return stamps[-1][0]

    tests = {}
    prev_end = time_at(text.index("Loop 1/1:"))
    for m in re.finditer(r"  ([A-Za-z0-9 -]+?)\s*:([^\n]*?)(ok|FAILURE)", text):
        name, body = m.group(1), m.group(2).replace("\b", "")
        end = time_at(m.end(3) - 1)
        counts = [int(n) for n in re.findall(r"(?:setting|testing)\s+(\d+)", body)]
        rounds = max(counts) + 1 if counts else 1
        tests[name] = (end - prev_end, rounds * BYTES)
        prev_end = end
    return tests, wall


def run_marrowick():
    t0 = time.monotonic()
    p = subprocess.Popen([MWK, "--full", "--json", "--mem", "%dM" % MIB, "--no-klog"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    phases, summary = [], None
    for line in p.stdout:
        ev = json.loads(line)
        if ev["event"] == "phase":
            phases.append((ev["test"], time.monotonic()))
        elif ev["event"] == "summary":
            summary = ev
    p.wait()
    end = time.monotonic()
    times = {}
    for k, (name, t) in enumerate(phases):
        nxt = phases[k + 1][1] if k + 1 < len(phases) else end
        times[name] = times.get(name, 0) + nxt - t
    return times, end - t0, summary


def main():
    mt, mt_wall = run_memtester()
    mw, mw_wall, summary = run_marrowick()
    print("%-17s %10s %10s %10s %10s %7s" % ("test", "mt s", "mt GB/s", "mwk s", "mwk GB/s", "ratio"))
    for name, (kernels, mw_bytes) in SHARED.items():
        mt_s, mt_bytes = mt[name]
        mw_s = sum(mw[k] for k in kernels)
        a, b = mt_bytes / mt_s / 1e9, mw_bytes / mw_s / 1e9
        print("%-17s %10.2f %10.2f %10.2f %10.2f %7.2f" % (name, mt_s, a, mw_s, b, b / a))
    print("wall: memtester %dM 1: %.1f s; marrowick --full standard on %d MiB: %.1f s (verdict %s)"
          % (MIB, mt_wall, MIB, mw_wall, summary and summary["verdict"]))


if __name__ == "__main__":
    main()
