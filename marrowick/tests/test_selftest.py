"""The fault-injection self-test: its lines and its exit status."""
import os
import re
import subprocess
import unittest

MARROWICK = os.environ.get("MARROWICK", "../../build/bin/marrowick")
PLANT = os.environ.get("MARROWICK_PLANT_BIN", "../../build/bin/marrowick_plant")


def run(args, binary=MARROWICK, env=None):
    e = dict(os.environ)
    e.update(env or {})
    p = subprocess.run([binary] + args, stdin=subprocess.DEVNULL, capture_output=True, env=e,
                       timeout=120)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class SelfTest(unittest.TestCase):
    def test_passes_whatever_the_other_options_say(self):
        # The self-test takes precedence over the modes, ignores the sink and
        # forces its own hard threshold.
        for extra in ([], ["--json"], ["--full", "--threads", "4"], ["--hard-threshold", "5"],
                      ["--no-phys", "--bench"]):
            with self.subTest(extra=extra):
                rc, out, err = run(["--selftest"] + extra)
                self.assertEqual(rc, 0, out + err)
                lines = out.splitlines()
                self.assertEqual(len(lines), 4, out)
                self.assertEqual(lines[0], "marrowick --selftest: fault-injection validation")
                self.assertEqual(lines[1], "  injected 1-bit flip at word 1048576")
                m = re.fullmatch(r"  detected: vaddr=0x([0-9a-f]+) paddr=0x([0-9a-f]+) "
                                 r"xor=0x0000000000000008 bits=1 class=HARD count=2", lines[2])
                self.assertIsNotNone(m, lines[2])
                # the planted word sits 8 MiB into a page-aligned buffer
                self.assertEqual(int(m.group(1), 16) % 4096, 0)
                if os.geteuid() != 0:
                    self.assertEqual(m.group(2), "0")
                self.assertEqual(lines[3], "  result: PASS")

    def test_buffer_that_cannot_be_mapped_fails(self):
        rc, out, err = run(["--selftest"], binary=PLANT, env={"MARROWICK_PLANT_MAPFAIL": "0"})
        self.assertEqual(rc, 1)
        self.assertEqual(out, "marrowick --selftest: fault-injection validation\n"
                              "  FAIL: could not allocate test buffer\n")


if __name__ == "__main__":
    unittest.main()
