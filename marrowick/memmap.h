// Memory map: a grid of cells over physical memory (root) or over the bytes
// tested per pass (logical), painted by block marking, the logical repaint
// and record_fault. A cell is one byte, so readers on another thread see the
// old or the new state; `record_fault` paints under the fault mutex.
#pragma once

#include <cstdint>

enum {
  CELL_RESERVED = 0,
  CELL_UNTESTED = 1,
  CELL_ACTIVE = 2,
  CELL_OK1 = 3,
  CELL_OK2 = 4,
  CELL_OK3 = 5,
  CELL_OK4 = 6,
  CELL_FAULT = 7,
  CELL_SUSPECT = 8,
  CELL_SYSTEM = 9,
};

struct map_t {
  int32_t cols;
  int32_t rows;
  int32_t cells;
  uint64_t bytes_per_cell;
  uint64_t base;
  uint64_t span;
  int32_t logical;
  uint8_t *data;
  int32_t active_lo, active_hi;
  int32_t dirty;
};

extern map_t g_map;
extern map_t g_map_prev;

void map_build(int32_t cols, int32_t rows);
// Builds the map at the size the output mode wants, then raises "map".
void build_map_for_ui();
// Map size for the terminal: (cols - 4) x clamp(rows - 17, 3, 24), or 96 x 13.
void map_size_for_terminal(int32_t *cols, int32_t *rows);
int map_cell_of_phys(uint64_t p);
// Cell of the pass's coverage position, for faults without a physical
// address: cells x min(1, covered / target), 0 when the target is 0, -1
// without cells.
int map_coverage_cell();
void map_set_cell(int i, int s);
// Paints the cells of a block's pages, faults and suspects kept; offline
// workers call it under the fault mutex, beside the main thread's readers.
void map_mark_block_phys(uint64_t addr, uint64_t len, int s, int *lo, int *hi);
void map_progress_logical();
