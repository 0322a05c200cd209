"""Benchmark mode end to end: the JSON event sequence, the text table and
the too-little-memory and failed-mapping messages."""
import json
import os
import re
import subprocess
import unittest

MARROWICK = os.environ.get("MARROWICK", "../../build/bin/marrowick")
PLANT = os.environ.get("MARROWICK_PLANT_BIN", "../../build/bin/marrowick_plant")
OPS = ["write", "read", "copy", "latency"]


def run(args, binary=MARROWICK, env=None):
    e = dict(os.environ)
    e.update(env or {})
    p = subprocess.run([binary] + args, stdin=subprocess.DEVNULL, capture_output=True, env=e,
                       timeout=300)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class BenchJson(unittest.TestCase):
    def test_one_mib_cap_gives_sizes_4k_to_1m(self):
        rc, out, err = run(["--bench", "--json", "--mem", "1M", "--no-klog"])
        self.assertEqual(rc, 0, err)
        evs = [json.loads(l) for l in out.splitlines()]
        names = [e["event"] for e in evs]
        self.assertEqual(names[0], "start")
        self.assertEqual(evs[0]["mode"], "BENCH")
        self.assertEqual(names[-1], "bench_summary")
        self.assertEqual(evs[-1]["note"], "see bench_point series for L1/L2/L3/DRAM edges")
        self.assertNotIn("summary", names)
        self.assertNotIn("log", names)
        points = [(e["size"], e["op"]) for e in evs if e["event"] == "bench_point"]
        sizes = [4096 << k for k in range(9)]
        self.assertEqual(points, [(s, op) for s in sizes for op in OPS])
        for e in evs:
            if e["event"] == "bench_point":
                self.assertGreater(e["value"], 0)
        # The service step runs only after a whole size (its ticks are rate
        # limited), so progress lines come only after a latency point, and
        # map lines carry the never-built map.
        for i, e in enumerate(evs):
            if e["event"] == "progress":
                prev = evs[i - 1]
                self.assertEqual((prev["event"], prev.get("op")), ("bench_point", "latency"), i)
        maps = [e for e in evs if e["event"] == "map"]
        self.assertTrue(maps)
        for m in maps:
            self.assertEqual((m["cols"], m["rows"], m["cells"], m["cell_states"]), (0, 0, 0, ""))

    def test_too_little_memory_or_failed_mapping_only_logs(self):
        cases = [
            (["--mem", "1048575"], {}, "not enough memory for bench"),
            (["--mem", "16M"], {"MARROWICK_PLANT_MAPFAIL": "0"}, "bench alloc failed"),
        ]
        for args, env, msg in cases:
            with self.subTest(msg=msg):
                rc, out, err = run(["--bench", "--json", "--no-klog"] + args, binary=PLANT, env=env)
                self.assertEqual(rc, 0, err)
                evs = [json.loads(l) for l in out.splitlines()]
                self.assertEqual([e["event"] for e in evs], ["start", "log"])
                self.assertEqual(evs[1]["msg"], msg)


class BenchText(unittest.TestCase):
    def test_table_header_and_closing_note(self):
        rc, out, err = run(["--bench", "--mem", "64K", "--no-klog"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "")  # 64 KiB is below the smallest buffer
        rc, out, err = run(["--bench", "--mem", "1M", "--no-klog"])
        self.assertEqual(rc, 0, err)
        head = re.match(r"\nmarrowick bandwidth benchmark  \(buffer cap 1\.00MiB, mlock:(yes|no), "
                        r"flush:(on|off)\)\n\n", out)
        self.assertIsNotNone(head, out[:200])
        self.assertTrue(out.endswith("\nDone. Look for the GB/s drop and latency rise as size crosses "
                                     "L1/L2/L3 and hits DRAM.\n"))
        rows = out[head.end():].split("\n\nDone.")[0].splitlines()
        self.assertEqual(len(rows), 36)
        sizes = ["4.00KiB", "8.00KiB", "16.00KiB", "32.00KiB", "64.00KiB", "128.00KiB",
                 "256.00KiB", "512.00KiB", "1.00MiB"]
        for k, row in enumerate(rows):
            op, size = OPS[k % 4], sizes[k // 4]
            unit = "ns/access" if op == "latency" else "GB/s"
            self.assertRegex(row, r"^  " + re.escape("%-9s %12s" % (op, size)) +
                             r"  [ \d]{5}\d\.\d\d " + unit + "$")


if __name__ == "__main__":
    unittest.main()
