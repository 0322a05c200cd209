// Fault-injection self-test of the fault path; returns the exit status.
#pragma once

int run_selftest();
