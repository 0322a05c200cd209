/*
 * Translates this process's virtual addresses to physical ones through the pagemap file under
 * g_proc_root, and holds the System RAM ranges read from iomem with their lowest and highest
 * bounds. virt_to_phys needs pagemap_open first and yields 0 while no descriptor is open.
 */
#include "physmap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "run_config.h"

uint64_t g_pagesize = 4096;
int g_pagemap_fd = -1;
ram_range_t g_ram[RAM_RANGES_MAX];
int g_ram_n = 0;
uint64_t g_ram_min = 0;
uint64_t g_ram_max = 0;

void pagemap_open() {
  long ps = sysconf(_SC_PAGESIZE);
  g_pagesize = ps > 0 ? (uint64_t)ps : 4096;
  char path[256];
  g_pagemap_fd = open(root_path(path, sizeof path, g_proc_root, "/self/pagemap"), O_RDONLY | O_CLOEXEC);
}

void pagemap_close() {
  if (g_pagemap_fd >= 0) close(g_pagemap_fd);
  g_pagemap_fd = -1;
}

uint64_t virt_to_phys(uint64_t vaddr) {
  if (g_pagemap_fd < 0) return 0;
  uint64_t entry = 0;
  // Each page has one 8-byte entry: with 4096-byte pages, address 0x12345 reads offset 0x12 * 8 =
  // 0x90.
  if (pread(g_pagemap_fd, &entry, 8, (off_t)((vaddr / g_pagesize) * 8)) != 8) return 0;
  // Bit 63 marks a present page and the low 55 bits hold its frame number; an absent page or a
  // frame of 0 both give 0.
  if (!(entry >> 63)) return 0;
  uint64_t pfn = entry & 0x7FFFFFFFFFFFFFull;
  if (pfn == 0) return 0;
  return pfn * g_pagesize + vaddr % g_pagesize;
}

void scan_system_ram() {
  g_ram_n = 0;
  g_ram_min = 0;
  g_ram_max = 0;
  char path[256];
  FILE *f = fopen(root_path(path, sizeof path, g_proc_root, "/iomem"), "re");
  if (!f) return;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    if (!strchr(line, '-')) continue;
    const char *colon = strchr(line, ':');
    if (!colon || !strstr(colon, "System RAM")) continue;
    unsigned long start, end;
    // sscanf skips leading blanks, so indented nested entries are read too; ranges past
    // RAM_RANGES_MAX are dropped, but reading goes on.
    if (sscanf(line, "%lx-%lx", &start, &end) != 2) continue;
    if (g_ram_n >= RAM_RANGES_MAX) continue;
    g_ram[g_ram_n] = {start, end};
    if (g_ram_n == 0) {
      g_ram_min = start;
      g_ram_max = end;
    } else {
      if (start < g_ram_min) g_ram_min = start;
      if (end > g_ram_max) g_ram_max = end;
    }
    g_ram_n++;
  }
  fclose(f);
}

int ram_region_of(uint64_t paddr) {
  for (int i = 0; i < g_ram_n; i++) {
    if (g_ram[i].start <= paddr && paddr <= g_ram[i].end) return i;
  }
  return -1;
}
