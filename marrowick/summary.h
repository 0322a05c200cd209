// The human-readable result of a run, printed when it ends after the
// terminal UI or in quiet mode (never in JSON mode, never after a bench run).
#pragma once

#include <cstdio>

void print_summary_text(FILE *out);
