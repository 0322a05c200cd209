/*
 * Finds a program by trying candidate paths in a fixed order and returning the first that is an
 * executable regular file. binfind_arch works out this machine's architecture word once, through
 * uname and binfind_arch_map. binfind_in tries the install tree first, with architecture-suffixed
 * copies ahead of plain names. Then come the package distribution directories, the system
 * directories and each PATH element. binfind is binfind_in with an empty root.
 */
#include "binfind.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <mutex>

void binfind_arch_map(const char *m, char *out, size_t cap) {
  const char *w = m;
  // Synonyms map to one word; any other machine name, such as riscv64, is kept unchanged.
  if (!strcmp(m, "x86_64") || !strcmp(m, "amd64")) w = "x86_64";
  else if (!strcmp(m, "aarch64") || !strcmp(m, "arm64")) w = "aarch64";
  else if (!strncmp(m, "armv7", 5) || !strcmp(m, "armhf")) w = "armhf";
  else if (!strcmp(m, "i686") || !strcmp(m, "i586") || !strcmp(m, "i386")) w = "i686";
  if (cap == 0) return;
  // Output is capped at 31 bytes plus NUL even when cap is larger, matching the 32-byte cache: a
  // 40-byte name comes out as 31 bytes.
  size_t lim = cap < 32 ? cap : 32;
  size_t n = strnlen(w, lim - 1);
  memcpy(out, w, n);
  out[n] = 0;
}

const char *binfind_arch(void) {
  static char cache[32];
  static std::once_flag once;
  // call_once lets the first caller fill cache and makes every other caller wait, so all callers
  // get the same filled buffer.
  std::call_once(once, [] {
    struct utsname u;
    if (uname(&u) < 0) snprintf(cache, sizeof cache, "unknown");
    else binfind_arch_map(u.machine, cache, sizeof cache);
  });
  return cache;
}

int binfind_is_tool(const char *path) {
  struct stat st;
  // stat follows symlinks, so a link to an executable file counts. Directories pass access(X_OK)
  // but fail S_ISREG.
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// Tests one candidate: an executable regular file wins and is copied to out.
static bool try_path(const char *cand, char *out, size_t cap) {
  if (!binfind_is_tool(cand)) return false;
  // snprintf cuts a long path to cap - 1 bytes and the call still reports success.
  if (cap > 0) snprintf(out, cap, "%s", cand);
  return true;
}

int binfind_in(const char *root, const char *name, const char *pkg, char *out, size_t cap) {
  // A program name is one path element: with a '/' it would lead out of the
  // candidate directories.
  if (!name || !name[0] || strchr(name, '/') || (pkg && strchr(pkg, '/'))) return -1;
  // Distribution directories are named after the package when one is given, otherwise after the
  // program.
  const char *p = pkg ? pkg : name;
  const char *a = binfind_arch();
  char c[512];
// Formats one candidate into c and returns 0 from binfind_in at the first hit. A candidate longer
// than 511 bytes is cut before it is tested.
#define TRY(...)                                \
  do {                                          \
    snprintf(c, sizeof c, __VA_ARGS__);         \
    if (try_path(c, out, cap)) return 0;        \
  } while (0)
  TRY("%s/opt/vorn/bin/%s-%s", root, name, a);
  TRY("%s/opt/vorn/%s/bin/%s-%s", root, a, name, a);
  TRY("%s/opt/vorn/%s/bin/%s", root, a, name);
  TRY("%s/opt/vorn/dist/%s/bin/%s-%s", root, p, p, a);
  TRY("%s/opt/vorn/dist/%s/%s-%s", root, p, p, a);
  TRY("%s/opt/vorn/dist/%s/%s", root, p, p);
  static const char *const dirs[] = {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin",
                                     "/opt/bin",  "/opt/sbin",       "/bin",     "/sbin"};
  // Every system directory is tried with the architecture suffix before any is tried without it.
  for (const char *d : dirs) TRY("%s%s/%s-%s", root, d, name, a);
  for (const char *d : dirs) TRY("%s%s/%s", root, d, name);
  const char *env = getenv("PATH");
  if (!env) return -1;
  char path[1024];
  // Copied because strtok_r writes into the string; a PATH longer than 1023 bytes is cut. strtok_r
  // skips empty elements, so "::" adds no candidate, and PATH elements are not placed under root.
  snprintf(path, sizeof path, "%s", env);
  char *save = nullptr;
  for (char *d = strtok_r(path, ":", &save); d; d = strtok_r(nullptr, ":", &save))
    TRY("%s/%s", d, name);
#undef TRY
  return -1;
}

int binfind(const char *name, const char *pkg, char *out, size_t cap) {
  return binfind_in("", name, pkg, out, cap);
}
