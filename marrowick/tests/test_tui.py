"""The terminal UI as a person sees it: the program runs in a tmux pane of a
fixed size on a private tmux server, and the tests read the screen with
capture-pane, press keys with send-keys and resize the window."""
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

MARROWICK = os.path.abspath(os.environ.get("MARROWICK", "../../build/bin/marrowick"))
PLANT = os.path.abspath(os.environ.get("MARROWICK_PLANT_BIN", "../../build/bin/marrowick_plant"))
TMUX = shutil.which("tmux")
DEADLINE = 60


def map_rows(height):
    """Rows of the memory map for a terminal of this height."""
    return min(max(height - 17, 3), 24)


class Pane:
    """One program in a pane of its own tmux server. A wrapper shell records
    the terminal attributes before and after the run and the exit status,
    then keeps the pane open so the summary can be read."""

    def __init__(self, cols, rows, args, binary=MARROWICK, env=None, stdin_file=None):
        self.dir = tempfile.mkdtemp(prefix="marrowick-tui-")
        self.sock = os.path.join(self.dir, "sock")
        self.cols, self.rows = cols, rows
        cmd = " ".join(shlex.quote(a) for a in [binary] + list(args))
        if env:
            cmd = "env " + " ".join(shlex.quote("%s=%s" % kv) for kv in env.items()) + " " + cmd
        if stdin_file:
            cmd += " < " + shlex.quote(stdin_file)
        d = shlex.quote(self.dir)
        script = os.path.join(self.dir, "run.sh")
        with open(script, "w") as f:
            # The shell ignores SIGINT so that Ctrl-C reaches only the tester.
            f.write("trap '' INT\n"
                    "stty -g > %s/stty_before\n"
                    "%s\n"
                    "echo $? > %s/rc.tmp; mv %s/rc.tmp %s/rc\n"
                    "stty -g > %s/stty_after\n"
                    "exec sleep 600\n" % (d, cmd, d, d, d, d))
        self.tmux("new-session", "-d", "-s", "t", "-x", str(cols), "-y", str(rows), "sh " + shlex.quote(script))

    def tmux(self, *args):
        env = dict(os.environ, TERM="xterm-256color")
        return subprocess.run([TMUX, "-S", self.sock, "-f", "/dev/null"] + list(args), env=env,
                              capture_output=True, text=True, check=True).stdout

    def close(self):
        subprocess.run([TMUX, "-S", self.sock, "kill-server"], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def screen(self, colours=False):
        out = self.tmux("capture-pane", "-p", "-t", "t", *(["-e"] if colours else []))
        lines = out.split("\n")
        return (lines + [""] * self.rows)[:self.rows]

    def row(self, n, colours=False):
        """Screen row n, counted from 1 like the frame's cursor moves."""
        return self.screen(colours)[n - 1]

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def resize(self, cols, rows):
        self.cols, self.rows = cols, rows
        self.tmux("resize-window", "-t", "t", "-x", str(cols), "-y", str(rows))

    def wait(self, pred, what, timeout=DEADLINE):
        end = time.monotonic() + timeout
        while True:
            scr = self.screen()
            try:
                if pred(scr):
                    return scr
            except IndexError:
                pass
            if time.monotonic() > end:
                self.fail_screen("timed out waiting for " + what, scr)
            time.sleep(0.1)

    def fail_screen(self, msg, scr):
        raise AssertionError(msg + "\n" + "\n".join(scr))

    def wait_row(self, n, text, timeout=DEADLINE):
        return self.wait(lambda s: text in s[n - 1], "%r on row %d" % (text, n), timeout)

    def exit_status(self, timeout=DEADLINE):
        path = os.path.join(self.dir, "rc")
        end = time.monotonic() + timeout
        while not os.path.exists(path):
            if time.monotonic() > end:
                self.fail_screen("the tester did not end", self.screen())
            time.sleep(0.1)
        time.sleep(0.3)  # the wrapper records the attributes after the status
        with open(path) as f:
            return int(f.read())

    def stty(self, which):
        with open(os.path.join(self.dir, "stty_" + which)) as f:
            return f.read().strip()

    def stty_now(self):
        tty = self.tmux("display-message", "-p", "-t", "t", "#{pane_tty}").strip()
        return subprocess.run(["stty", "-g", "-F", tty], capture_output=True, text=True,
                              check=True).stdout.strip()

    def tester_pid(self):
        shell = int(self.tmux("display-message", "-p", "-t", "t", "#{pane_pid}").strip())
        with open("/proc/%d/task/%d/children" % (shell, shell)) as f:
            return int(f.read().split()[0])


def layout(height):
    """Row numbers of a frame with no notices, no kernel-log entries, no
    faults and no legend or info row."""
    r = map_rows(height)
    return {"map": 4, "progress": 5 + r, "bar": 6 + r, "figures": 7 + r, "status": 8 + r,
            "line": 9 + r, "klog": 10 + r, "faults": 12 + r, "keys": 14 + r}


def clock(line):
    m = re.search(r"Time (\d\d:\d\d:\d\d)", line)
    return m.group(1) if m else ""


@unittest.skipUnless(TMUX, "tmux is needed for the terminal UI tests")
class TerminalUI(unittest.TestCase):
    def start(self, cols, rows, args, **kw):
        pane = Pane(cols, rows, args, **kw)
        self.addCleanup(pane.close)
        return pane

    def test_frame_rows_at_three_sizes_and_quit(self):
        for cols, rows in ((80, 24), (100, 30), (120, 50)):
            with self.subTest(size="%dx%d" % (cols, rows)):
                p = self.start(cols, rows, ["--quick", "--passes", "0", "--mem", "64M", "--no-klog"])
                at = layout(rows)
                map_row = r"^│ █{%d} │$" % (cols - 4)
                # tmux may show a frame half drawn: wait until every row is whole
                scr = p.wait(lambda s: "q:Quit" in s[at["keys"] - 1] and "Running" in s[at["line"] - 1]
                             and all(len(s[n]) == cols for n in range(at["keys"]))
                             and all(re.match(map_row, s[n - 1]) for n in range(5, 5 + map_rows(rows))),
                             "the whole frame")
                self.assertTrue(scr[0].startswith("┌─") and scr[0].endswith("─┐"), scr[0])
                self.assertRegex(scr[1], r"^│ MARROWICK v0\.4\.0 -+ PRODUCTION │$")
                self.assertIn("MemTotal", scr[2])
                self.assertRegex(scr[3], r"^├─ MEMORY MAP \d+ cells - \S+/cell \((logical|physical)\) ─+┤$")
                for n in range(5, 5 + map_rows(rows)):
                    self.assertRegex(scr[n - 1], map_row, n)
                self.assertTrue(scr[at["progress"] - 1].startswith("├─ PROGRESS ─"))
                self.assertRegex(scr[at["bar"] - 1], r"^│ Pass \d+/∞ .*%\s+│$")
                self.assertIn("Covered", scr[at["figures"] - 1])
                self.assertTrue(scr[at["status"] - 1].startswith("├─ STATUS ─"))
                self.assertRegex(scr[at["line"] - 1], r"^│ \[ *\d+%: \S+ *\]   Window \d+   (mlock|NOLOCK)   IDLE\+")
                self.assertIn("KERNEL LOG (unavailable — run as root for for /dev/kmsg)", scr[at["klog"] - 1])
                self.assertEqual(scr[at["klog"]], "│" + " " * (cols - 2) + "│")
                self.assertIn("FAULTS 0 hard - 0 suspected (transient)", scr[at["faults"] - 1])
                self.assertIn("o no faults detected so far", scr[at["faults"]])
                self.assertRegex(scr[at["keys"] - 1], r"^└─  q:Quit   p:Pause   i:Info   l:Legend    ─+┘$")
                for n in range(1, at["keys"] + 1):
                    self.assertEqual(len(scr[n - 1]), cols, "row %d: %r" % (n, scr[n - 1]))
                self.assertEqual(scr[at["keys"]:], [""] * (rows - at["keys"]))
                self.assertNotEqual(p.stty_now(), p.stty("before"))  # raw input while running

                p.keys("q")
                self.assertEqual(p.exit_status(), 0)
                out = "\n".join(p.screen())
                self.assertIn("Verdict        : SO FAR ... TEST CANCELED", out)
                self.assertIn("End reason     : stopped by user", out)
                self.assertEqual(p.stty("after"), p.stty("before"))

    def test_pause_freezes_the_clock_and_resume_restarts_it(self):
        p = self.start(100, 30, ["--quick", "--passes", "0", "--mem", "64M", "--no-klog"])
        at = layout(30)
        p.wait(lambda s: clock(s[at["figures"] - 1]) >= "00:00:01", "a second of testing")
        p.keys("p")
        notice = "PAUSED by user - clock frozen - press  p  to resume or  q  to quit"
        p.wait(lambda s: "PAUSED =" in s[at["line"] - 1] and notice in s[at["line"]], "the paused status and notice")
        keys = layout(30)["keys"] + 1  # the notice row pushes the boxes down
        self.assertIn("p:Resume", p.wait_row(keys, "q:Quit")[keys - 1])
        frozen = clock(p.row(at["figures"]))
        time.sleep(2.5)
        self.assertEqual(clock(p.row(at["figures"])), frozen)
        self.assertIn("PAUSED", p.row(at["line"]))

        p.keys("p")
        p.wait_row(at["line"], "Running")
        self.assertIn("p:Pause", p.wait_row(at["keys"], "q:Quit")[at["keys"] - 1])
        p.wait(lambda s: clock(s[at["figures"] - 1]) > frozen, "the clock to move again")
        p.keys("q")
        self.assertEqual(p.exit_status(), 0)

    def test_legend_and_info_keys_toggle_their_rows(self):
        p = self.start(100, 30, ["--quick", "--passes", "0", "--mem", "64M", "--no-klog", "--seed", "0x1234"])
        at = layout(30)
        p.wait_row(at["keys"], "q:Quit")
        p.keys("l")
        p.keys("i")
        # avail shrinks by two: one kernel-log row, two fault rows, then legend and info
        p.wait_row(at["keys"] + 1, "seed 0x0000000000001234")
        # tmux may show a frame half drawn: wait for the whole rows
        legend = "█ reserved  █ untested  █ active  █ ok-1"
        p.wait(lambda s: legend in s[at["keys"] - 1] and "q:Quit" in s[at["keys"] + 1], "legend above the key bar")
        p.keys("L", "I")
        p.wait(lambda s: "q:Quit" in s[at["keys"] - 1] and s[at["keys"]] == "", "legend and info gone")
        p.keys("q")
        self.assertEqual(p.exit_status(), 0)

    def test_resize_while_paused_rebuilds_the_map(self):
        ok_shades = re.compile(r"38;5;(40|118|45|36)m")
        p = self.start(100, 30, ["--ui2", "--no-phys", "--quick", "--passes", "0", "--mem", "256M", "--no-klog"])
        p.wait(lambda s: True, "start")
        end = time.monotonic() + DEADLINE
        while not ok_shades.search("\n".join(p.screen(colours=True)[4:4 + map_rows(30)])):
            self.assertLess(time.monotonic(), end, "no tested cells on the map")
            time.sleep(0.1)
        p.keys("p")
        p.wait_row(layout(30)["line"], "PAUSED ⏸")

        p.resize(120, 40)
        at = layout(40)
        # the notice row adds one; tmux may show a frame half drawn: wait for whole map rows
        map_row = r"^│ ░{116} │$"
        scr = p.wait(lambda s: "q:Quit" in s[at["keys"]]
                     and all(re.match(map_row, s[n - 1]) for n in range(5, 5 + map_rows(40))),
                     "the frame at 120x40")
        self.assertRegex(scr[3], r"MEMORY MAP %d cells" % (116 * map_rows(40)))
        for n in range(5, 5 + map_rows(40)):
            self.assertRegex(scr[n - 1], map_row, n)
        self.assertIn("PAUSED ⏸", scr[at["line"] - 1])
        self.assertIn("p:Resume", scr[at["keys"]])
        coloured = p.screen(colours=True)[4:4 + map_rows(40)]
        self.assertIsNone(ok_shades.search("\n".join(coloured)))
        p.keys("q")
        self.assertEqual(p.exit_status(), 0)

    def test_faults_box_lists_a_planted_hard_fault(self):
        env = {"MARROWICK_PLANT": "checker:100:ff:0"}
        p = self.start(120, 50, ["--quick", "--passes", "0", "--mem", "16M", "--no-klog"], binary=PLANT, env=env)
        at = layout(50)
        record = re.compile(r"^│ X HARD      checker   v=0x[0-9a-f]{10,} p=0x[0-9a-f]{10,} "
                            r"xor=0x00000000000000ff bits 8 x\d+ ")
        scr = p.wait(lambda s: "FAULTS 1 hard" in s[at["faults"] - 1] and record.search(s[at["faults"]]),
                     "the fault in the box")
        self.assertRegex(scr[at["figures"] - 1], r"Hard 1 ")
        self.assertIn("\x1b[91mFAULTS", p.row(at["faults"], colours=True))
        p.keys("q")
        self.assertEqual(p.exit_status(), 1)
        self.assertIn("Hard faults    : 1", "\n".join(p.screen()))

    def test_signals_end_the_run_and_give_the_terminal_back(self):
        for how in ("SIGTERM", "Ctrl-C"):
            with self.subTest(how=how):
                p = self.start(80, 24, ["--quick", "--passes", "0", "--mem", "64M", "--no-klog"])
                p.wait_row(layout(24)["keys"], "q:Quit")
                if how == "SIGTERM":
                    os.kill(p.tester_pid(), signal.SIGTERM)
                else:
                    p.keys("C-c")
                self.assertEqual(p.exit_status(), 0)
                self.assertIn("SO FAR ... TEST CANCELED", "\n".join(p.screen()))
                self.assertEqual(p.stty("after"), p.stty("before"))

    def test_input_from_a_file_leaves_the_terminal_alone_and_keys_unread(self):
        keys = os.path.join(tempfile.mkdtemp(prefix="marrowick-keys-"), "keys")
        self.addCleanup(shutil.rmtree, os.path.dirname(keys), True)
        with open(keys, "w") as f:
            f.write("qpq\n")
        p = self.start(80, 24, ["--quick", "--passes", "0", "--mem", "64M", "--no-klog"], stdin_file=keys)
        at = layout(24)
        p.wait_row(at["keys"], "q:Quit")
        self.assertEqual(p.stty_now(), p.stty("before"))
        time.sleep(1.5)
        self.assertFalse(os.path.exists(os.path.join(p.dir, "rc")), "a key from the file was read")
        self.assertIn("Running", p.row(at["line"]))
        os.kill(p.tester_pid(), signal.SIGTERM)
        self.assertEqual(p.exit_status(), 0)
        self.assertEqual(p.stty("after"), p.stty("before"))


if __name__ == "__main__":
    unittest.main()
