/*
 * Reads /proc files into caller buffers that are always NUL-terminated; the name and cmdline
 * readers reshape proc_read's text in place, and proc_status_int parses text already read.
 */
#include "procfs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "util.h"

size_t proc_read(const char *path, char *buf, size_t cap) {
  buf[0] = 0;
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  size_t len = 0;
  // Files under /proc may hand their text over in several reads.
  while (len + 1 < cap) {
    ssize_t r = read(fd.get(), buf + len, cap - 1 - len);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // A read error throws away the bytes already read, so the caller sees an empty file.
      len = 0;
      break;
    }
    if (r == 0) break;
    len += static_cast<size_t>(r);
  }
  buf[len] = 0;
  return len;
}

size_t proc_read_name(const char *path, char *buf, size_t cap) {
  size_t n = proc_read(path, buf, cap);
  if (n > 0 && buf[n - 1] == '\n') buf[--n] = 0;
  return n;
}

size_t proc_read_cmdline(const char *path, char *buf, size_t cap, int trim) {
  size_t n = proc_read(path, buf, cap);
  // cmdline arguments are NUL-separated, so each NUL becomes a space; trim then drops the space
  // left by the last terminator.
  for (size_t i = 0; i < n; i++)
    if (buf[i] == 0) buf[i] = ' ';
  while (trim && n > 0 && buf[n - 1] == ' ') buf[--n] = 0;
  return n;
}

long long proc_status_int(const char *text, const char *key, long long missing) {
  const char *p = strstr(text, key);
  if (!p) return missing;
  // A key followed by no digits yields 0, not missing.
  return strtoll(p + strlen(key), nullptr, 10);
}
