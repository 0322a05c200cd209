/*
 * Keeps the process-wide table of faulting words, guarded by g_fault_mtx. record_fault handles
 * each mismatch: it rereads the word and resolves a physical address. Then, under the lock, it
 * merges the mismatch into the record for that virtual address or opens a new one, decides hard or
 * transient, and colours the memory map cell. After unlocking it emits a copy of the record. The
 * small readers and faults_reset take the same lock.
 */
#include "faults.h"

#include <cstdio>
#include <cstring>

#include "memmap.h"
#include "physmap.h"
#include "run_config.h"
#include "sink.h"

fault_table_t g_faults;
std::mutex g_fault_mtx;

int64_t fault_events() {
  std::lock_guard<std::mutex> lk(g_fault_mtx);
  return g_faults.events;
}

void fault_counts(int64_t *hard, int64_t *transient) {
  std::lock_guard<std::mutex> lk(g_fault_mtx);
  *hard = g_faults.hard;
  *transient = g_faults.transient;
}

void faults_reset() {
  std::lock_guard<std::mutex> lk(g_fault_mtx);
  memset(&g_faults, 0, sizeof g_faults);
}

// Copies the first non-empty EDAC DIMM label found, scanning controllers 0-7 and DIMMs 0-31 under
// g_sys_root, with trailing newlines and spaces cut. out stays empty when no label can be read.
// The faulting address is not consulted.
void dimm_label(char out[40]) {
  out[0] = 0;
  char path[256], rest[96];
  for (int mc = 0; mc < 8; mc++) {
    for (int d = 0; d < 32; d++) {
      snprintf(rest, sizeof rest, "/devices/system/edac/mc/mc%d/dimm%d/dimm_label", mc, d);
      FILE *f = fopen(root_path(path, sizeof path, g_sys_root, rest), "re");
      if (!f) continue;
      char line[40];
      bool ok = fgets(line, sizeof line, f) != nullptr;
      fclose(f);
      if (!ok) continue;
      size_t len = strlen(line);
      while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == ' ')) line[--len] = 0;
      if (len == 0) continue;
      memcpy(out, line, len + 1);
      return;
    }
  }
}

void record_fault(const block_t *block, uint64_t index, uint64_t expected, uint64_t actual,
                  const char *name) {
  volatile uint64_t *addr = block->words + index;
  bool came_back = false;
  // Up to eight rereads: if the word shows the expected value again, a first record for it is
  // counted transient.
  for (int k = 0; k < 8; k++) {
    if (*addr == expected) {
      came_back = true;
      break;
    }
  }
  uint64_t vaddr = (uint64_t)(uintptr_t)addr;
  uint64_t paddr = cfg.phys ? virt_to_phys(vaddr) : 0;

  const fault_t *rec = nullptr;
  fault_t snapshot;
  {
    std::lock_guard<std::mutex> lk(g_fault_mtx);
    g_faults.events++;
    fault_t *f = nullptr;
    for (int i = 0; i < g_faults.n; i++) {
      if (g_faults.records[i].vaddr == vaddr) {
        f = &g_faults.records[i];
        break;
      }
    }
    int colour;
    if (f) {
      f->actual = actual;
      f->count++;
      f->xor_mask = expected ^ actual;
      f->bits = __builtin_popcountll(f->xor_mask);
      if (f->is_hard) {
        colour = CELL_FAULT;
      } else if (f->count >= cfg.hard_threshold) {
        f->is_hard = 1;
        g_faults.hard++;
        if (g_faults.transient > 0) g_faults.transient--;
        colour = CELL_FAULT;
      } else {
        colour = CELL_SUSPECT;
      }
    } else if (g_faults.n >= FAULT_TABLE_MAX) {
      colour = CELL_SUSPECT;
    } else {
      f = &g_faults.records[g_faults.n++];
      memset(f, 0, sizeof *f);
      f->vaddr = vaddr;
      f->paddr = paddr;
      if (paddr) {
        f->region = ram_region_of(paddr);
        dimm_label(f->dimm);
      } else {
        f->region = -1;
      }
      snprintf(f->test, sizeof f->test, "%s", name);
      f->expected = expected;
      f->actual = actual;
      f->xor_mask = expected ^ actual;
      f->bits = __builtin_popcountll(f->xor_mask);
      f->count = 1;
      f->pass = block->pass;
      f->ts = now_sec() - state.t_start;
      if (came_back || cfg.hard_threshold > 1) {
        f->is_hard = 0;
        g_faults.transient++;
        colour = CELL_SUSPECT;
      } else {
        f->is_hard = 1;
        g_faults.hard++;
        colour = CELL_FAULT;
      }
    }
    // Without a physical address the cell comes from map_coverage_cell instead of the physical
    // map.
    int cell = paddr ? map_cell_of_phys(paddr) : map_coverage_cell();
    map_set_cell(cell, colour);
    if (f) {
      snapshot = *f;
      rec = &snapshot;
    }
  }
  // The event carries a copy taken under the lock: on the main thread only
  // this thread writes the record, so the copy equals the stored record.
  if (rec) emit(EV_FAULT, rec);
}
