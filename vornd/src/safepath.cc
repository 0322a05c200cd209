#include "safepath.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "config.h"
#include "util.h"

static int fail(safepath_err_t *err, safepath_err_t why) {
  *err = why;
  return -1;
}

// The path the held descriptor stands for, into out (PATH_MAX bytes): 0 or -1.
static int fd_real_path(int fd, char *out) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, PATH_MAX - 1);
  if (n <= 0 || out[0] != '/') return -1;
  out[n] = 0;
  return 0;
}

// Splits path into its directory (into dir, PATH_MAX bytes: "." when there
// is none) and its last name, which is returned; null when the name is
// empty, "." or "..", or too long.
static const char *split_dir_name(const char *path, char *dir) {
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  if (!name[0] || !strcmp(name, ".") || !strcmp(name, "..") || strlen(name) > NAME_MAX)
    return nullptr;
  if (!slash) {
    snprintf(dir, PATH_MAX, ".");
  } else if (slash == path) {
    snprintf(dir, PATH_MAX, "/");
  } else if (static_cast<size_t>(slash - path) >= PATH_MAX) {
    return nullptr;
  } else {
    memcpy(dir, path, static_cast<size_t>(slash - path));
    dir[slash - path] = 0;
  }
  return name;
}

int safepath_open(const char *path, const cfg_allow_t *allow, int flags, mode_t mode,
                  safepath_err_t *err, char *real, size_t cap) {
  *err = SAFEPATH_OK;
  if (!path || !path[0]) return fail(err, SAFEPATH_BAD_NAME);
  char dir[PATH_MAX];
  const char *name = split_dir_name(path, dir);
  if (!name) return fail(err, SAFEPATH_BAD_NAME);
  unique_fd dfd(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return fail(err, SAFEPATH_NO_DIR);
  // Where the held directory really is, whatever links the text went through.
  char where[PATH_MAX];
  if (fd_real_path(dfd.get(), where) < 0) return fail(err, SAFEPATH_NO_DIR);
  char full[PATH_MAX + NAME_MAX + 2];
  snprintf(full, sizeof full, "%s%s%s", where, strcmp(where, "/") ? "/" : "", name);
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

int safepath_allowed(const cfg_allow_t *allow, const char *real) {
  if (!allow || allow->mode == CFG_ALLOW_ALL) return 1;
  if (allow->mode != CFG_ALLOW_LIST) return 0;
  for (int i = 0; i < allow->n; i++) {
    const char *e = allow->prefixes[i];
    size_t n = strlen(e);
    while (n > 1 && e[n - 1] == '/') n--;  // "/share/" and "/share" mean the same
    if (n == 0) continue;
    if (n == 1 && e[0] == '/') {
      if (real[0] == '/') return 1;
      continue;
    }
    if (strncmp(real, e, n) == 0 && (real[n] == 0 || real[n] == '/')) return 1;
  }
  return 0;
}

// Opens an absolute path without following any link on the way.
static int open_no_links(const char *abs, int flags, mode_t mode) {
  struct open_how how = {};
  // O_PATH admits no other flags than these with it.
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY));
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, abs, &how, sizeof how));
}

int safepath_open_real(const char *path, const cfg_allow_t *allow, int flags,
                       safepath_err_t *err, char *real, size_t cap) {
  *err = SAFEPATH_OK;
  if (!path || !path[0] || (flags & O_CREAT)) return fail(err, SAFEPATH_BAD_NAME);
  char where[PATH_MAX];
  {
    unique_fd at(open(path, O_PATH | O_CLOEXEC));
    if (at.get() < 0) return fail(err, SAFEPATH_OPEN_FAILED);
    if (fd_real_path(at.get(), where) < 0) return fail(err, SAFEPATH_NO_DIR);
  }
  if (real && cap) snprintf(real, cap, "%s", where);
  if (!safepath_allowed(allow, where)) return fail(err, SAFEPATH_REFUSED);
  int fd = open_no_links(where, flags | O_NONBLOCK, 0);
  if (fd < 0) return fail(err, SAFEPATH_OPEN_FAILED);
  return fd;
}

// Where a path to be written leads: for an existing path its real path
// (*exists 1); for a missing one the real path of its directory plus the
// last name (*exists 0). out holds PATH_MAX + NAME_MAX + 2 bytes. 0, or -1
// when even the directory cannot be found.
static int resolve_for_write(const char *path, char *out, size_t cap, int *exists) {
  char where[PATH_MAX];
  {
    unique_fd at(open(path, O_PATH | O_CLOEXEC));
    if (at.get() >= 0) {
      if (fd_real_path(at.get(), where) < 0) return -1;
      *exists = 1;
      snprintf(out, cap, "%s", where);
      return 0;
    }
    if (errno != ENOENT) return -1;
  }
  *exists = 0;
  char dir[PATH_MAX];
  const char *name = split_dir_name(path, dir);
  if (!name) return -1;
  unique_fd at(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0 || fd_real_path(at.get(), where) < 0) return -1;
  snprintf(out, cap, "%s%s%s", where, strcmp(where, "/") ? "/" : "", name);
  return 0;
}

int safepath_write_allowed(const char *path, const cfg_allow_t *allow) {
  char full[PATH_MAX + NAME_MAX + 2];
  int exists;
  if (!path || !path[0]) return 0;
  if (resolve_for_write(path, full, sizeof full, &exists) < 0) return safepath_allowed(allow, path);
  return safepath_allowed(allow, full);
}

int safepath_open_write(const char *path, const cfg_allow_t *allow, int flags, mode_t mode,
                        safepath_err_t *err) {
  *err = SAFEPATH_OK;
  if (!path || !path[0] || (flags & O_CREAT)) return fail(err, SAFEPATH_BAD_NAME);
  // A file that appears between the look and the exclusive create is
  // looked at again; a dangling link stays in the way and fails.
  for (int attempt = 0; attempt < 2; attempt++) {
    char full[PATH_MAX + NAME_MAX + 2];
    int exists;
    if (resolve_for_write(path, full, sizeof full, &exists) < 0) return fail(err, SAFEPATH_NO_DIR);
    if (!safepath_allowed(allow, full)) return fail(err, SAFEPATH_REFUSED);
    if (exists) {
      int fd = open_no_links(full, flags | O_NONBLOCK, 0);
      if (fd < 0) return fail(err, SAFEPATH_OPEN_FAILED);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    char dir[sizeof full];
    snprintf(dir, sizeof dir, "%s", full);
    char *slash = strrchr(full, '/');
    dir[slash == full ? 1 : slash - full] = 0;
    unique_fd dfd(open_no_links(dir, O_PATH | O_DIRECTORY, 0));
    if (dfd.get() < 0) return fail(err, SAFEPATH_NO_DIR);
    int fd = openat(dfd.get(), slash + 1,
                    (flags & ~O_TRUNC) | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    mode & 0777);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return fail(err, SAFEPATH_OPEN_FAILED);
  }
  return fail(err, SAFEPATH_OPEN_FAILED);
}

int safepath_real(const char *path, char *out) {
  unique_fd at(open(path, O_PATH | O_CLOEXEC));
  return at.get() < 0 ? -1 : fd_real_path(at.get(), out);
}

int safepath_stat_entry(int dirfd, const char *name, const cfg_allow_t *allow, struct stat *st) {
  if (fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) < 0) return -1;
  if (!S_ISLNK(st->st_mode)) return 0;
  // What is stat'ed is the very object whose real path was checked.
  unique_fd at(openat(dirfd, name, O_PATH | O_CLOEXEC));
  char where[PATH_MAX];
  if (at.get() < 0 || fd_real_path(at.get(), where) < 0 || !safepath_allowed(allow, where))
    return -1;
  return fstat(at.get(), st);
}
