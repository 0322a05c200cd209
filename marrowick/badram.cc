/*
 * Turns the hard fault records into the bad-page file. badram_pages collects their page addresses
 * under the fault lock and removes duplicates. badram_write prints those pages as memmap= runs and
 * one badram= address/mask list. badram_finish ties the two to cfg.badram and leaves a one-line
 * outcome in g_badram_note for the summary and the log.
 */
#include "badram.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "faults.h"
#include "run_config.h"
#include "sink.h"

char g_badram_note[320];

// Rounds each hard fault's physical address down to its 4 KiB page, so two faults in one page give
// one entry after the sort and unique; e.g. 0x12345678 and 0x12345ff8 both give 0x12345000.
std::vector<uint64_t> badram_pages(int *unknown) {
  std::vector<uint64_t> pages;
  *unknown = 0;
  std::lock_guard<std::mutex> lk(g_fault_mtx);
  for (int i = 0; i < g_faults.n; i++) {
    const fault_t &f = g_faults.records[i];
    if (!f.is_hard) continue;
    if (f.paddr == 0) ++*unknown;
    else pages.push_back(f.paddr & ~(kBadPage - 1));
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return pages;
}

void badram_write(FILE *out, const std::vector<uint64_t> &pages) {
  typedef unsigned long ul;
  fprintf(out,
          "# %s v%s: %zu page(s) of 4 KiB with hard faults.\n"
          "# Kernel command line: reserve them (in a GRUB config file write \\$ for $).\n",
          MARROWICK_NAME, MARROWICK_VERSION, pages.size());
  for (size_t i = 0; i < pages.size();) {
    size_t j = i + 1;
    while (j < pages.size() && pages[j] == pages[j - 1] + kBadPage) j++;
    // j ends the run of pages that each lie 4 KiB above the one before, so 3 adjacent pages from
    // 0x12345000 print as memmap=12K$0x12345000.
    fprintf(out, "memmap=%luK$0x%lx\n", (ul)((j - i) * (kBadPage / 1024)), (ul)pages[i]);
    i = j;
  }
  // Address/mask pairs: a run of adjacent pages as aligned power-of-two
  // pieces, each matched by one mask.
  fputs("# Boot loader (GRUB 2 badram, BadRAM): address,mask pairs.\nbadram=", out);
  const char *sep = "";
  for (size_t i = 0; i < pages.size();) {
    size_t j = i + 1;
    while (j < pages.size() && pages[j] == pages[j - 1] + kBadPage) j++;
    for (uint64_t at = pages[i], end = pages[j - 1] + kBadPage; at < end;) {
      uint64_t size = kBadPage;
      while ((at & (2 * size - 1)) == 0 && at + 2 * size <= end) size *= 2;
      fprintf(out, "%s0x%lx,0x%lx", sep, (ul)at, (ul)~(size - 1));
      sep = ",";
      at += size;
    }
    i = j;
  }
  fputs("\n", out);
}

void badram_finish() {
  g_badram_note[0] = 0;
  if (!cfg.badram) return;
  int unknown = 0;
  std::vector<uint64_t> pages = badram_pages(&unknown);
  if (pages.empty()) {
    snprintf(g_badram_note, sizeof g_badram_note, "%s not written: %s", cfg.badram,
             unknown > 0 ? "the hard faults have no physical address (needs root, without --no-phys)"
                         : "no hard faults");
  } else {
    FILE *f = fopen(cfg.badram, "we");
    bool ok = f != nullptr;
    if (f) {
      badram_write(f, pages);
      ok = !ferror(f);
      // Counts as failure a flagged write error or a failing close, since buffered text may reach
      // the file only at fclose.
      ok = fclose(f) == 0 && ok;
    }
    if (ok)
      snprintf(g_badram_note, sizeof g_badram_note, "%zu page(s) written to %s (memmap= and badram= forms)%s",
               pages.size(), cfg.badram, unknown > 0 ? "; some hard faults have no physical address" : "");
    else
      snprintf(g_badram_note, sizeof g_badram_note, "could not write %s: %s", cfg.badram, strerror(errno));
  }
  ui_log("bad pages: %s", g_badram_note);
}
