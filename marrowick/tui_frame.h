// The screen frame of the terminal UI: `ui_render` (declared in tui.h)
// draws title, memory map, progress, status, kernel log, faults and key bar
// from the run state in one write. Called on the main thread by `pump`,
// the terminal sink and `main`, only while the UI is active.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tui.h"

enum { SPIN_SETS = 17, SPIN_FRAMES = 16 };
// Spinner glyphs (one or two code points each); the set changes every
// 2.5 s, the frame eight times a second.
extern const char *const g_spin[SPIN_SETS][SPIN_FRAMES];

// Builds map row `r` of a grid `cols` wide from `ncells` cell states into
// `buf`: a leading space, a colour change only where the state changes,
// one glyph per cell, a closing reset. Indexes beyond `ncells` and unknown
// states draw as untested; cells stop when 32 bytes or fewer remain.
void map_row_build(const uint8_t *cells, int ncells, int cols, int r, char *buf, size_t cap);
