"""Live mode end to end: the JSON event stream, planted faults in every
kernel, verdicts, exit statuses, the text summary and stopping by signal."""
import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

from streams import read_rest

MARROWICK = os.environ.get("MARROWICK", "../../build/bin/marrowick")
PLANT = os.environ.get("MARROWICK_PLANT_BIN", "../../build/bin/marrowick_plant")
M64 = (1 << 64) - 1


def run(args, binary=MARROWICK, env=None, timeout=300, prefix=()):
    e = dict(os.environ)
    e.update(env or {})
    p = subprocess.run(list(prefix) + [binary] + args, stdin=subprocess.DEVNULL,
                       capture_output=True, env=e, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode()


def events(stdout):
    return [json.loads(line) for line in stdout.splitlines()]


def text_summary(stdout):
    """The text summary printed after the terminal UI is given back."""
    return stdout.rsplit("\x1b[2J\x1b[H", 1)[-1]


# --- the tester's generator, to know what the random kernels wrote ---------
def _mix(z):
    z ^= z >> 30
    z = (z * 0xbf58476d1ce4e5b9) & M64
    z ^= z >> 27
    z = (z * 0x94d049bb133111eb) & M64
    return z ^ (z >> 31)


def rng(seed):
    if seed == 0:
        s0, s1 = 0x0d7d93560d1929d2, 0x491dfb740e50d43f
    else:
        s0, s1 = _mix((seed + 0x9e3779b97f4a7c15) & M64), _mix((seed + 0x3c6ef372fe94f82a) & M64)
        if s0 == 0 and s1 == 0:
            s0 = 1
    while True:
        x, y = s0, s1
        s0 = y
        x ^= (x << 23) & M64
        s1 = x ^ y ^ (x >> 17) ^ (y >> 26)
        yield (s1 + y) & M64


def nth(seed, k):
    g = rng(seed)
    for _ in range(k):
        next(g)
    return next(g)


SEED = 0x5eed
WORDS = 8 * 1048576 // 8     # one 8 MiB block
HALF = WORDS // 2
INDEX = 524300               # upper half, even, a multiple of 20
FLIP = 0x40
H = (2 * 2654435761) ^ SEED ^ (2 * 0x100000001b3)  # window 1, pass 1


def cmp_value(op, seed):
    g = rng(seed)
    d = next(g) or 1
    i = INDEX - HALF
    for _ in range(i):
        next(g)
    r = next(g)
    return [r ^ d, (r - d) & M64, (r * d) & M64, r // d, r | d, r & d, (r + i) & M64][op]


# name, extra options, flush to plant at, expected value (None: the address)
KERNELS = [
    ("stuck-addr", ["--quick"], 1, None),
    ("checker", ["--quick"], 2, 0xAAAAAAAAAAAAAAAA),
    ("movinv-rand", ["--quick"], 2, nth(H, INDEX) ^ M64),
    ("solid0", [], 1, 0),
    ("solid1", [], 1, M64),
    ("movinv0", [], 2, M64),
    ("movinv1", [], 1, M64),
    ("modulo20", [], 1, 0x5555555555555555),
    ("walk", [], 3, 1 << ((2 + INDEX) % 64)),
    ("movinv8", [], 1, 0x0101010101010101),
    ("blockseq", [], 16, 0xF0F0F0F0F0F0F0F0),
    ("bitflip", [], 1, 1),
    ("bitspread", [], 1, 3),
    ("rand-dual", [], 1, nth(H ^ 0xabcd, INDEX - HALF)),
    ("movinv-rot", ["--thorough"], 1, 1 << (INDEX % 64)),
    ("block-move", ["--thorough"], 2, nth(1 ^ 0xb10cc0de, INDEX - HALF)),
    ("cmp-xor", ["--extended-tests"], 1, cmp_value(0, H ^ 0xc0ffff)),
    ("cmp-sub", ["--extended-tests"], 1, cmp_value(1, H ^ 0xc0ffcc)),
    ("cmp-mul", ["--extended-tests"], 1, cmp_value(2, H ^ 0xc0ffdd)),
    ("cmp-div", ["--extended-tests"], 1, cmp_value(3, H ^ 0xc0ffaa)),
    ("cmp-or", ["--extended-tests"], 1, cmp_value(4, H ^ 0xc0ffbb)),
    ("cmp-and", ["--extended-tests"], 1, cmp_value(5, H ^ 0xc0ff88)),
    ("seqinc", ["--extended-tests"], 1, cmp_value(6, H ^ 0xc0ff99)),
    ("retention", ["--retention=1"], 1, M64),
]


class JsonStream(unittest.TestCase):
    def test_quick_run_event_order_and_verdict(self):
        rc, out, err = run(["--json", "--quick", "--mem", "64M"])
        self.assertEqual(rc, 0, err)
        evs = events(out)
        names = [e["event"] for e in evs]
        self.assertEqual(names[0], "start")
        self.assertEqual(names[-1], "summary")
        self.assertEqual(names[-2], "map")
        first_map = names.index("map")
        self.assertTrue(all(n == "klog" for n in names[1:first_map]))
        self.assertLess(first_map, names.index("cell"))
        self.assertLess(names.index("cell"), names.index("phase"))
        self.assertIn("progress", names)
        self.assertEqual([e["test"] for e in evs if e["event"] == "phase"],
                         ["stuck-addr", "checker", "movinv-rand"])
        start = evs[0]
        self.assertEqual(list(start), ["event", "ts", "version", "name", "contact", "forum", "mode",
                                       "profile", "mem_total", "reserved", "phys", "root", "seed", "flush",
                                       "cache", "klog", "cell_legend", "edac_before"])
        self.assertEqual((start["mode"], start["profile"], start["version"]), ("PRODUCTION", "quick", "0.4.0"))
        self.assertRegex(start["seed"], r"^0x[0-9a-f]{16}$")
        summary = evs[-1]
        self.assertEqual(summary["verdict"], "PASS")
        self.assertEqual(summary["end_reason"], "completed")
        self.assertEqual(summary["covered_total"], 64 << 20)
        last_map = evs[-2]
        self.assertEqual(len(last_map["cell_states"]), last_map["cells"])
        self.assertEqual(last_map["cells"], 120 * 18)
        if os.geteuid() == 0 and start["phys"]:
            self.assertFalse(last_map["logical"])
        # Every line is one complete JSON object on its own line.
        self.assertTrue(out.endswith("\n"))

    def test_no_phys_gives_a_logical_map(self):
        rc, out, err = run(["--json", "--quick", "--mem", "16M", "--no-phys", "--no-klog"])
        self.assertEqual(rc, 0, err)
        evs = events(out)
        self.assertFalse(evs[0]["phys"])
        self.assertEqual(evs[0]["klog"], {"available": False, "source": "none"})
        maps = [e for e in evs if e["event"] == "map"]
        self.assertTrue(all(m["logical"] for m in maps))
        self.assertEqual(maps[0]["span"], 16 << 20)
        cells = [e for e in evs if e["event"] == "cell"]
        self.assertEqual(cells, [{"event": "cell", "active_lo": -1, "active_hi": -1, "win": 1}])

    @unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/usr/bin/setpriv"), "needs root to drop to nobody")
    def test_normal_user_and_strict(self):
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        rc, out, err = run(["--json", "--quick", "--mem", "16M"], prefix=nobody)
        self.assertEqual(rc, 0, err)
        evs = events(out)
        self.assertEqual((evs[0]["phys"], evs[0]["root"]), (False, False))
        self.assertTrue(all(e["logical"] for e in evs if e["event"] == "map"))
        # Locking 16 MiB is beyond an ordinary user's limit: --strict aborts.
        rc, out, err = run(["--json", "--quick", "--mem", "16M", "--strict"], prefix=nobody)
        summary = events(out)[-1]
        if summary["covered_total"] == 0:
            self.assertEqual(summary["end_reason"], "aborted: mlock failed in --strict mode")
            self.assertEqual(rc, 3)

    def test_too_little_memory(self):
        # A cap below the smallest block ends the run before any testing.
        rc, out, err = run(["--json", "--quick", "--mem", "4M", "--no-klog"])
        self.assertEqual(rc, 3)
        evs = events(out)
        self.assertNotIn("cell", [e["event"] for e in evs])
        self.assertEqual(evs[-1]["end_reason"], "aborted: could not allocate test memory")
        self.assertEqual(evs[-1]["verdict"], "PASS")


class PlantedFaults(unittest.TestCase):
    def plant(self, name, extra, flush, args=("--json",), kind=""):
        env = {"MARROWICK_PLANT": "%s:%d:%x:%d%s" % (name, INDEX, FLIP, flush, kind)}
        return run(list(args) + ["--mem", "8M", "--seed", hex(SEED), "--no-klog"] + extra,
                   binary=PLANT, env=env)

    def test_every_kernel_reports_and_classifies_the_planted_fault(self):
        # With threshold 1 a flip that stays in memory is HARD (FAIL, status
        # 1); one that shows in a single read only is transient (status 2).
        for name, extra, flush, expected in KERNELS:
            for kind, cls, hard in (("", "hard", 1), (":read", "transient", 0)):
                with self.subTest(kernel=name, kind=cls):
                    rc, out, err = self.plant(name, extra + ["--hard-threshold", "1"], flush, kind=kind)
                    evs = events(out)
                    faults = [e for e in evs if e["event"] == "fault"]
                    self.assertEqual(len(faults), 1, out[-2000:])
                    f = faults[0]
                    want = int(f["vaddr"], 16) if expected is None else expected
                    self.assertEqual(f["test"], name)
                    self.assertEqual(int(f["expected"], 16), want)
                    self.assertEqual(int(f["actual"], 16), want ^ FLIP)
                    self.assertEqual(f["xor"], "0x%016x" % FLIP)
                    self.assertEqual((f["bits"], f["class"], f["count"], f["pass"]), (1, cls, 1, 1))
                    self.assertRegex(f["expected"], r"^0x[0-9a-f]{16}$")
                    summary = evs[-1]
                    self.assertEqual((summary["hard"], summary["transient"]), (hard, 1 - hard))
                    verdict = "FAIL" if hard else "SUSPECT" if name == "stuck-addr" else "PASS_WITH_TRANSIENTS"
                    self.assertEqual(summary["verdict"], verdict)
                    self.assertEqual(summary["addressing_suspect"], name == "stuck-addr")
                    self.assertEqual(rc, 1 if hard else 2)

    def test_hard_fault_fails_the_run(self):
        rc, out, err = self.plant("movinv1", ["--hard-threshold", "1"], 1)
        self.assertEqual(rc, 1)
        evs = events(out)
        self.assertEqual([e["class"] for e in evs if e["event"] == "fault"], ["hard"])
        self.assertEqual(evs[-1]["verdict"], "FAIL")
        # The same word reported twice with the default threshold becomes HARD.
        rc, out, err = self.plant("movinv0", [], 0)
        self.assertEqual(rc, 1)
        classes = [(e["class"], e["count"]) for e in events(out) if e["event"] == "fault"]
        self.assertEqual(classes, [("transient", 1), ("hard", 2)])

    def test_badram_lists_the_page_of_a_hard_fault(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "pages")
            rc, out, err = self.plant("movinv1", ["--hard-threshold", "1", "--badram", path], 1)
            self.assertEqual(rc, 1)
            evs = events(out)
            fault = [e for e in evs if e["event"] == "fault"][0]
            paddr = int(fault["paddr"], 16)
            if paddr == 0:
                self.skipTest("no physical addresses for this user")
            page = paddr & ~0xfff
            with open(path) as f:
                lines = [l for l in f.read().splitlines() if not l.startswith("#")]
            self.assertEqual(lines, ["memmap=4K$0x%x" % page, "badram=0x%x,0xfffffffffffff000" % page])
            logs = [e["msg"] for e in evs if e["event"] == "log"]
            self.assertIn("bad pages: 1 page(s) written to %s (memmap= and badram= forms)" % path, logs)

            # Without physical addresses nothing is written, and the summary says why.
            rc, out, err = self.plant("movinv1", ["--hard-threshold", "1", "--badram", path + "2", "--no-phys"], 1,
                                      args=("--ui",))
            self.assertEqual(rc, 1)
            self.assertIn(" Bad pages      : %s2 not written: the hard faults have no physical address" % path,
                          text_summary(out))
            self.assertFalse(os.path.exists(path + "2"))

    def test_text_summary_lists_the_fault(self):
        rc, out, err = self.plant("bitflip", ["--hard-threshold", "1"], 1, args=("--ui",))
        self.assertEqual(rc, 1)
        s = text_summary(out)
        self.assertIn(" Verdict        : FAIL\n", s)
        self.assertIn(" Hard faults    : 1\n", s)
        self.assertIn(" End reason     : completed\n", s)
        self.assertRegex(s, r"   #1  HARD      bitflip   v=0x[0-9a-f]{12,} p=0x[0-9a-f]{12,} "
                            r"xor=0x0000000000000040 bits=1 x1 \n")


class Stopping(unittest.TestCase):
    def stop_run(self, args):
        p = subprocess.Popen([MARROWICK] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        deadline = time.time() + 30
        first = b""
        while time.time() < deadline and b"progress" not in first:
            first += p.stdout.readline() if "--json" in args else b"progress"
        time.sleep(0.5)
        p.send_signal(signal.SIGTERM)
        rest, err = read_rest(p, 60)
        return p.returncode, (first + rest).decode("utf-8", "replace")

    def test_sigterm_ends_with_a_summary(self):
        rc, out = self.stop_run(["--json", "--passes", "0", "--mem", "32M", "--no-klog"])
        self.assertEqual(rc, 0)
        evs = events(out)
        self.assertEqual(evs[-1]["event"], "summary")
        self.assertEqual(evs[-1]["end_reason"], "stopped by user")
        self.assertEqual(evs[-1]["verdict"], "PASS")

        rc, out = self.stop_run(["--ui", "--passes", "0", "--mem", "32M", "--no-klog"])
        self.assertEqual(rc, 0)
        s = text_summary(out)
        self.assertIn(" Verdict        : SO FAR ... TEST CANCELED\n", s)
        self.assertIn(" End reason     : stopped by user\n", s)


class CommandLine(unittest.TestCase):
    def test_version_usage_and_errors(self):
        self.assertEqual(run(["--version"])[:2], (0, "Marrowick v0.4.0\n"))
        rc, out, err = run(["--help"])
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith("Marrowick v0.4.0  --  trustworthy userspace RAM diagnostic\nUsage: "))
        rc, out, err = run(["--mem"])
        self.assertEqual((rc, err), (2, "unknown option: --mem\n"))
        self.assertIn("Safety / tuning:", out)
        # A size that means nothing is refused, never run as "no cap".
        for args, value in ((["--mem", "lots"], "--mem: lots"), (["--mem", "-1G"], "--mem: -1G"),
                            (["--chunk", "4"], "--chunk: 4")):
            rc, out, err = run(["--json"] + args)
            self.assertEqual((rc, out), (2, ""))
            self.assertIn("invalid value for " + value, err)


if __name__ == "__main__":
    unittest.main()
