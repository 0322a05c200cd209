// Bad pages a user can act on ("--badram FILE").
//
// At the end of a run, the 4 KiB pages that hold HARD faults with a known
// physical address are written to the file in the two forms that keep a
// machine off them until the DIMM is replaced: kernel parameters
// "memmap=SIZE$ADDR" (one per run of adjacent pages) and one boot-loader
// "badram=ADDR,MASK,..." list. `badram_finish` is called by main once
// testing has ended, on the main thread; `g_badram_note` then holds the
// line the text summary and the log show.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

constexpr uint64_t kBadPage = 4096;

// Sorted, distinct page addresses of the HARD records with a physical
// address; `unknown` counts the HARD records without one.
std::vector<uint64_t> badram_pages(int *unknown);

// Writes the file's text for `pages` (sorted, distinct) to `out`.
void badram_write(FILE *out, const std::vector<uint64_t> &pages);

// Writes cfg.badram when set and there is something to write, and fills
// g_badram_note either way (empty when the option was not given).
void badram_finish();

extern char g_badram_note[320];
