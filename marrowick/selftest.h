// Fault-injection self-test ("--selftest"): plants a one-bit error in a
// buffer, reports it twice through `record_fault` and passes only when the
// fault table classifies it HARD with exactly that bit. Run by main right
// after option parsing, with no sink; prints its own lines to standard
// output and returns the exit status (0 PASS, 1 FAIL).
#pragma once

int run_selftest();
