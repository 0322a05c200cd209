// Test seam: one read of one word returns a wrong value while the word in
// memory stays right, i.e. a transient fault as a kernel sees it.
//
// `wrong_read_arm(word, xor)` takes read and write access away from the page
// that holds `word`. Every access to that page then traps: an access to
// another word, a write, or a cache-line flush is let through one
// instruction at a time (the page is opened, the instruction single-stepped
// and the page closed again); the first plain read of `word` itself finds
// the value XOR `xor` and, right after that one instruction, the word holds
// its own value again and the page stays open. x86-64 Linux only; the word
// must not share its page with anything but the block under test, and only
// one thread may touch that page while armed.
#pragma once

#include <cstdint>

void wrong_read_arm(volatile uint64_t *word, uint64_t xor_mask);
// Opens the page again if the read never came; safe to call at any time.
void wrong_read_disarm();
// How many wrong reads have been served since the process started.
int wrong_read_count();
