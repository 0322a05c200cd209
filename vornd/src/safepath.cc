#include "safepath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "util.h"

static int fail(safepath_err_t *err, safepath_err_t why) {
  *err = why;
  return -1;
}

int safepath_open(const char *path, const cfg_allow_t *allow, int flags, mode_t mode,
                  safepath_err_t *err, char *real, size_t cap) {
  *err = SAFEPATH_OK;
  if (!path || !path[0]) return fail(err, SAFEPATH_BAD_NAME);
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  if (!name[0] || !strcmp(name, ".") || !strcmp(name, "..") || strlen(name) > NAME_MAX)
    return fail(err, SAFEPATH_BAD_NAME);
  char dir[PATH_MAX];
  if (!slash) {
    snprintf(dir, sizeof dir, ".");
  } else if (slash == path) {
    snprintf(dir, sizeof dir, "/");
  } else if (static_cast<size_t>(slash - path) >= sizeof dir) {
    return fail(err, SAFEPATH_BAD_NAME);
  } else {
    memcpy(dir, path, static_cast<size_t>(slash - path));
    dir[slash - path] = 0;
  }
  unique_fd dfd(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return fail(err, SAFEPATH_NO_DIR);
  // Where the held directory really is, whatever links the text went through.
  char link[64], where[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dfd.get());
  ssize_t wl = readlink(link, where, sizeof where - 1);
  if (wl <= 0 || where[0] != '/') return fail(err, SAFEPATH_NO_DIR);
  where[wl] = 0;
  char full[PATH_MAX + NAME_MAX + 2];
  snprintf(full, sizeof full, "%s%s%s", where, wl == 1 ? "" : "/", name);
  if (real && cap) snprintf(real, cap, "%s", full);
  if (allow && !cfg_allow_check(allow, full)) return fail(err, SAFEPATH_REFUSED);
  int fd = openat(dfd.get(), name, flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    // ELOOP: the name is a link; ENXIO: a FIFO with no reader.
    return fail(err, (errno == ELOOP || errno == ENXIO) ? SAFEPATH_NOT_REGULAR : SAFEPATH_OPEN_FAILED);
  }
  unique_fd file(fd);
  struct stat st;
  if (fstat(fd, &st) < 0) return fail(err, SAFEPATH_OPEN_FAILED);
  if (!S_ISREG(st.st_mode)) return fail(err, SAFEPATH_NOT_REGULAR);
  if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file.release();
}
