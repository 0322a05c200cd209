// procfs: bounded reads of the per-process files under /proc, shared by the
// process operations (ops_util and ops_pulse). A file that cannot be opened
// or read counts as empty; nothing here keeps state.
#pragma once

#include <stddef.h>

// Reads at most cap - 1 bytes of path into buf and NUL-terminates it; the
// number of bytes read, 0 when the file cannot be opened or read.
size_t proc_read(const char *path, char *buf, size_t cap);
// proc_read of a process name file (comm) with its trailing newline removed.
size_t proc_read_name(const char *path, char *buf, size_t cap);
// proc_read of a cmdline file with every NUL byte turned into a space; with
// trim, trailing spaces are removed as well.
size_t proc_read_cmdline(const char *path, char *buf, size_t cap, int trim);
// The integer after the first occurrence of key in text (leading white
// space skipped), or missing when key does not occur.
long long proc_status_int(const char *text, const char *key, long long missing);
