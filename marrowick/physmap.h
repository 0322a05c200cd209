// Physical address mapping: page size, pagemap lookups and the table of
// "System RAM" ranges from iomem. Lookups need root; otherwise they yield 0
// and the tester works with virtual addresses and a logical map.
#pragma once

#include <cstdint>

struct ram_range_t {
  uint64_t start;
  uint64_t end;  // inclusive
};

enum { RAM_RANGES_MAX = 256 };

extern uint64_t g_pagesize;
extern int g_pagemap_fd;
extern ram_range_t g_ram[RAM_RANGES_MAX];
extern int g_ram_n;
extern uint64_t g_ram_min;
extern uint64_t g_ram_max;

void pagemap_open();
void pagemap_close();
// Physical address of a virtual address of this process, 0 when unknown.
uint64_t virt_to_phys(uint64_t vaddr);
// Reads "System RAM" ranges from <proc root>/iomem into g_ram.
void scan_system_ram();
// Index of the first range holding paddr, or -1.
int ram_region_of(uint64_t paddr);
