/*
 * Keeps the global cell grid g_map. map_build sizes it and fills each cell as reserved or
 * untested, and map_cell_of_phys turns a physical address into a cell. The painting functions
 * change states but never overwrite a fault, and a suspect gives way only to a fault. A physical
 * map spans the RAM ranges from g_ram_min to g_ram_max; a logical map spans the pass target and is
 * repainted whole by map_progress_logical from the coverage fraction. Any cell change raises
 * dirty.
 */
#include "memmap.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "kernels.h"
#include "physmap.h"
#include "run_config.h"
#include "sink.h"

map_t g_map;
map_t g_map_prev;

void map_build(int32_t cols, int32_t rows) {
  // At least 10 columns. Zero rows or a failed malloc leaves no cells, and the old grid is freed
  // only after the new one is allocated.
  if (cols < 10) cols = 10;
  if (rows < 0) rows = 0;
  int64_t want = (int64_t)cols * rows;
  uint8_t *data = want > 0 ? (uint8_t *)malloc((size_t)want) : nullptr;
  free(g_map.data);
  g_map.data = data;
  g_map.cols = cols;
  g_map.rows = rows;
  g_map.cells = data ? (int32_t)want : 0;
  g_map.active_lo = g_map.active_hi = -1;
  g_map.dirty = 1;

  if (state.phys_ok && g_ram_n > 0) {
    g_map.logical = 0;
    g_map.base = g_ram_min;
    g_map.span = g_ram_max + 1 - g_ram_min;
    // span wraps to 0 only when the ranges run from address 0 to the top of the 64-bit range.
    if (g_map.span == 0) {
      g_map.span = 1;
      g_map.bytes_per_cell = 1;
    }
  } else {
    g_map.logical = 1;
    g_map.base = 0;
    g_map.span = state.target ? state.target : state.mem_total ? state.mem_total : 1;
  }
  if (g_map.cells == 0) {
    g_map.bytes_per_cell = g_map.span;
    return;
  }
  uint64_t cells = (uint64_t)g_map.cells;
  // Rounded down and at least 1: 1 GiB over 1200 cells gives 894784 bytes per cell.
  g_map.bytes_per_cell = g_map.span < cells ? 1 : g_map.span / cells;
  for (uint64_t i = 0; i < cells; i++) {
    uint8_t s = CELL_UNTESTED;
    if (!g_map.logical) {
      uint64_t lo = g_map.base + i * g_map.bytes_per_cell;
      uint64_t hi = lo + g_map.bytes_per_cell - 1;
      s = CELL_RESERVED;
      // A cell counts as RAM if any byte of it overlaps a range; range ends are inclusive.
      for (int r = 0; r < g_ram_n; r++) {
        if (hi >= g_ram[r].start && g_ram[r].end >= lo) {
          s = CELL_UNTESTED;
          break;
        }
      }
    }
    g_map.data[i] = s;
  }
}

void map_size_for_terminal(int32_t *cols, int32_t *rows) {
  struct winsize ws;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    int r = ws.ws_row - 17;
    *cols = ws.ws_col - 4;
    *rows = r < 3 ? 3 : r > 24 ? 24 : r;
  } else {
    *cols = 96;
    *rows = 13;
  }
}

void build_map_for_ui() {
  int32_t cols = 120, rows = 18;
  if (cfg.output == OUT_UI || cfg.output == OUT_UI2) map_size_for_terminal(&cols, &rows);
  map_build(cols, rows);
  emit(EV_MAP, nullptr);
}

int map_cell_of_phys(uint64_t p) {
  if (g_map.cells == 0 || g_map.span == 0 || p < g_map.base || p - g_map.base >= g_map.span)
    return -1;
  // The 128-bit product keeps cells times offset from overflowing. Example: 1200 cells over 1 GiB
  // put an address 512 MiB past base in cell 600.
  unsigned __int128 c = (unsigned __int128)(uint64_t)g_map.cells * (p - g_map.base) / g_map.span;
  if (c >= (uint64_t)g_map.cells) return g_map.cells - 1;
  return (int)c;
}

int map_coverage_cell() {
  if (g_map.cells <= 0) return -1;
  if (state.target == 0) return 0;
  double f = (double)state.covered / (double)state.target;
  if (f > 1) f = 1;
  int cell = (int)((double)g_map.cells * f);
  return cell >= g_map.cells ? g_map.cells - 1 : cell;
}

// Offline workers paint here (under the fault mutex) while the main thread
// reads cells unlocked, hence the relaxed single-byte accesses.
void map_set_cell(int i, int s) {
  if (i < 0 || i >= g_map.cells) return;
  uint8_t cur = relaxed_load(g_map.data[i]);
  // A fault is final, and a suspect can only become a fault.
  if (cur == s || cur == CELL_FAULT) return;
  if (cur == CELL_SUSPECT && s != CELL_FAULT) return;
  relaxed_store(g_map.data[i], (uint8_t)s);
  relaxed_store(g_map.dirty, 1);
}

void map_mark_block_phys(uint64_t addr, uint64_t len, int s, int *lo, int *hi) {
  uint64_t step = g_pagesize;
  while (len / step > 1024) step *= 2;
  for (uint64_t off = 0; off < len; off += step) {
    uint64_t p = virt_to_phys(addr + off);
    // Pages without a physical translation are skipped.
    if (!p) continue;
    int cell = map_cell_of_phys(p);
    if (cell < 0) continue;
    uint8_t cur = relaxed_load(g_map.data[cell]);
    if (cur != CELL_FAULT && cur != CELL_SUSPECT && cur != s) {
      relaxed_store(g_map.data[cell], (uint8_t)s);
      relaxed_store(g_map.dirty, 1);
    }
    // lo and hi widen even when the cell already had the state, so they bound every sampled cell
    // of the block.
    if (*lo == -1 || cell < *lo) *lo = cell;
    if (cell > *hi) *hi = cell;
  }
}

void map_progress_logical() {
  if (!g_map.logical || g_map.cells == 0 || state.target == 0) return;
  int cur = map_coverage_cell();
  uint8_t ok = (uint8_t)(CELL_OK1 + (g_algo_slot & 3));
  for (int i = 0; i < g_map.cells; i++) {
    // Only fault cells survive the repaint; every other cell is ok, active or untested by its
    // place against the coverage cell.
    if (g_map.data[i] == CELL_FAULT) continue;
    g_map.data[i] = i < cur ? ok : i == cur ? (uint8_t)CELL_ACTIVE : (uint8_t)CELL_UNTESTED;
  }
}
