// binfind: turns a program name into the path of an executable regular file by
// trying a fixed list of candidates (the product's install tree under
// /opt/vorn, per-package distribution directories, system directories, then
// PATH), preferring copies built for this machine's architecture.
#pragma once

#include <stddef.h>

// The architecture word ("x86_64", "aarch64", "armhf", "i686", or the
// machine name), computed once.
const char *binfind_arch(void);
// Maps a uname machine name to the architecture word (at most 31 bytes).
void binfind_arch_map(const char *machine, char *out, size_t cap);
// 0 and the path in out (cut to cap - 1 bytes), or -1. A name (or package)
// holding a '/' is never found: a program name is one path element.
int binfind(const char *name, const char *pkg, char *out, size_t cap);
// As binfind, with every fixed candidate placed under root (tests point it
// at a temporary tree; binfind passes ""); PATH elements are used as given.
int binfind_in(const char *root, const char *name, const char *pkg, char *out, size_t cap);
// 1 when path leads to a regular file this process may execute (a tool),
// else 0: directories and other special files are not tools, though
// access(X_OK) passes for them. Also for callers that take an absolute path.
int binfind_is_tool(const char *path);
