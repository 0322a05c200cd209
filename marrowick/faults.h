// Fault table and verdict.
//
// `record_fault` is the one place every mismatch goes: it re-reads the word,
// looks up the physical address, finds or creates the record of that
// virtual address, classifies it transient or HARD, marks the memory map
// and, after unlocking, hands a "fault" event to the sink. Callable from any
// thread; `g_fault_mtx` guards the table and the map cells it paints, and is
// never held together with the offline allocation mutex.
#pragma once

#include <cstdint>
#include <mutex>

#include "kernels.h"

struct fault_t {
  char test[24];
  int pass;
  uint64_t vaddr;
  uint64_t paddr;
  int region;
  char dimm[40];
  uint64_t expected;
  uint64_t actual;
  uint64_t xor_mask;
  int bits;
  int is_hard;
  int count;
  double ts;
};

enum { FAULT_TABLE_MAX = 4096 };

struct fault_table_t {
  fault_t records[FAULT_TABLE_MAX];
  int n;
  int64_t events;
  int64_t hard;
  int64_t transient;
};

extern fault_table_t g_faults;
extern std::mutex g_fault_mtx;

void record_fault(const block_t *block, uint64_t index, uint64_t expected, uint64_t actual,
                  const char *name);

// Mismatch reports so far, read under the fault mutex.
int64_t fault_events();
// Hard and transient counts, read under the fault mutex.
void fault_counts(int64_t *hard, int64_t *transient);

// First non-empty EDAC DIMM label (mc0..7, dimm0..31), or "" when none.
void dimm_label(char out[40]);

// Clears the table (tests only; a run never removes records).
void faults_reset();
