"""Offline mode end to end: worker threads sharing a pass budget, coverage,
faults found by workers, memory pressure, failed mappings and stopping."""
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

from streams import read_rest

MARROWICK = os.environ.get("MARROWICK", "../../build/bin/marrowick")
PLANT = os.environ.get("MARROWICK_PLANT_BIN", "../../build/bin/marrowick_plant")
MIB = 1048576


def run(args, binary=MARROWICK, env=None, timeout=300):
    e = dict(os.environ)
    e.update(env or {})
    p = subprocess.run([binary] + args, stdin=subprocess.DEVNULL, capture_output=True, env=e,
                       timeout=timeout)
    return p.returncode, [json.loads(l) for l in p.stdout.decode().splitlines()], p.stderr.decode()


def of(evs, name):
    return [e for e in evs if e["event"] == name]


def write_meminfo(path, avail_kb):
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write("MemTotal: 16777216 kB\nMemFree: %d kB\nMemAvailable: %d kB\n" % (avail_kb, avail_kb))
    os.replace(tmp, path)


class Workers(unittest.TestCase):
    def test_coverage_adds_up_and_workers_stay_silent(self):
        rc, evs, err = run(["--full", "--threads", "4", "--json", "--mem", "64M", "--chunk", "8",
                            "--passes", "2", "--no-klog"])
        self.assertEqual(rc, 0, err)
        names = [e["event"] for e in evs]
        self.assertEqual(names[0], "start")
        self.assertEqual(names[-2:], ["map", "summary"])
        # Workers never emit: no phase, cell or fault lines at all.
        for quiet in ("phase", "cell", "fault"):
            self.assertNotIn(quiet, names)
        prog = of(evs, "progress")
        self.assertTrue(prog)
        for p in prog:
            self.assertEqual(p["win"], 4)
            self.assertEqual(p["total"], 64 * MIB)
            self.assertLessEqual(p["covered"], 64 * MIB)
            self.assertIn(p["pass"], (1, 2))
        s = evs[-1]
        self.assertEqual(s["verdict"], "PASS")
        self.assertEqual(s["end_reason"], "completed")
        self.assertEqual(s["covered_total"], 2 * 64 * MIB)

    def test_worker_count_forms(self):
        # threads, progress "win" of a worker pass (None: the single-worker
        # form, which announces every block with a "cell" line)
        for threads, win in (("1", None), ("0", None), ("-3", None), ("2", 2), ("300", 256)):
            with self.subTest(threads=threads):
                rc, evs, err = run(["--full", "--threads", threads, "--json", "--quick",
                                    "--mem", "16M", "--chunk", "8", "--no-klog"])
                self.assertEqual(rc, 0, err)
                self.assertEqual(evs[-1]["covered_total"], 16 * MIB)
                if win is None:
                    # one block of up to 1 GiB: all 16 MiB at once
                    self.assertEqual([c["win"] for c in of(evs, "cell")], [1])
                    self.assertIn("phase", [e["event"] for e in evs])
                else:
                    self.assertEqual(of(evs, "cell"), [])
                    for p in of(evs, "progress"):
                        self.assertEqual(p["win"], win)

    def test_faults_in_worker_blocks_are_counted(self):
        # Word 1000 of a block flips at every flush made while "solid0" is
        # the announced test; with threshold 1 it stays wrong, so HARD.
        rc, evs, err = run(["--full", "--threads", "2", "--json", "--mem", "64M", "--chunk", "16",
                            "--hard-threshold", "1", "--no-klog"], binary=PLANT,
                           env={"MARROWICK_PLANT": "solid0:1000:0x10:0"})
        self.assertEqual(rc, 1, err)
        self.assertEqual(of(evs, "fault"), [])
        s = evs[-1]
        self.assertEqual(s["verdict"], "FAIL")
        self.assertGreaterEqual(s["hard"], 1)
        seen = max(p["hard"] for p in of(evs, "progress"))
        self.assertGreaterEqual(seen, 1)
        self.assertLessEqual(seen, s["hard"])
        self.assertEqual(s["covered_total"], 64 * MIB)


class Failures(unittest.TestCase):
    def test_mapping_failure_ends_with_no_memory(self):
        # maps that succeed before all later ones fail
        for ok in (0, 2):
            with self.subTest(ok=ok):
                rc, evs, err = run(["--full", "--threads", "3", "--json", "--quick", "--mem", "64M",
                                    "--chunk", "8", "--passes", "3", "--no-klog"], binary=PLANT,
                                   env={"MARROWICK_PLANT_MAPFAIL": str(ok)})
                self.assertEqual(rc, 3, err)
                s = evs[-1]
                self.assertEqual(s["end_reason"], "aborted: could not allocate test memory")
                self.assertEqual(s["verdict"], "PASS")
                self.assertLessEqual(s["covered_total"], ok * 8 * MIB)

    def start_with_fake_meminfo(self, proc_dir, extra=()):
        meminfo = os.path.join(proc_dir, "meminfo")
        write_meminfo(meminfo, 1048576)  # 1 GiB available
        e = dict(os.environ)
        e["MARROWICK_PLANT_PROC"] = proc_dir
        p = subprocess.Popen([PLANT, "--full", "--threads", "2", "--json", "--mem", "64M",
                              "--chunk", "8", "--reserve", "0", "--no-klog"] + list(extra),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=e)
        # The target is set once the first map line is out; take the
        # headroom away right then, so the workers soon find no room.
        lines = []
        for line in p.stdout:
            lines.append(line)
            if json.loads(line)["event"] == "map":
                write_meminfo(meminfo, 0)
                break
        return p, lines

    def test_no_headroom_ends_with_pressure(self):
        with tempfile.TemporaryDirectory() as d:
            p, lines = self.start_with_fake_meminfo(d)
            t0 = time.monotonic()
            out, _ = read_rest(p, 120)
            waited = time.monotonic() - t0
        evs = [json.loads(l) for l in lines + out.splitlines()]
        self.assertEqual(p.returncode, 3)
        s = evs[-1]
        self.assertEqual(s["end_reason"], "aborted: system memory pressure limits exceeded")
        self.assertLess(s["covered_total"], 64 * MIB)
        self.assertGreater(waited, 9)  # 100 tries 100 ms apart

    def test_stop_during_pressure_wait_keeps_stopped_reason(self):
        with tempfile.TemporaryDirectory() as d:
            p, lines = self.start_with_fake_meminfo(d)
            time.sleep(2)
            p.send_signal(signal.SIGTERM)
            out, _ = read_rest(p, 60)
        evs = [json.loads(l) for l in lines + out.splitlines()]
        self.assertEqual(p.returncode, 0)
        self.assertEqual(evs[-1]["end_reason"], "stopped by user")

    def test_interrupt_stops_endless_worker_passes(self):
        p = subprocess.Popen([MARROWICK, "--full", "--threads", "2", "--json", "--mem", "32M",
                              "--chunk", "8", "--passes", "0", "--no-klog"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        lines = []
        for line in p.stdout:
            lines.append(line)
            if json.loads(line)["event"] == "progress":
                break
        time.sleep(1)
        t0 = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, _ = read_rest(p, 60)
        self.assertLess(time.monotonic() - t0, 20)
        evs = [json.loads(l) for l in lines + out.splitlines()]
        self.assertEqual(p.returncode, 0)
        s = evs[-1]
        self.assertEqual(s["event"], "summary")
        self.assertEqual(s["end_reason"], "stopped by user")
        self.assertEqual(s["verdict"], "PASS")


if __name__ == "__main__":
    unittest.main()
