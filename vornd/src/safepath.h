// safepath: opens a file that a client named, judged by where the path
// really leads. The directory part is resolved (links in it followed, as
// the kernel would) and held open; the allowlist is asked about that
// directory's real path plus the final name; the file is then opened
// relative to the held directory without following a link, non-blocking
// (a FIFO cannot stall the caller) and only if it is a regular file. So a
// link swapped in after the check is never followed. Used by exec_detached
// for its log and meant for every operation that opens a client's path.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

struct cfg_allow_t;

enum safepath_err_t {
  SAFEPATH_OK = 0,
  SAFEPATH_BAD_NAME,      // no final name, or it is "." or ".."
  SAFEPATH_NO_DIR,        // the directory cannot be opened
  SAFEPATH_REFUSED,       // the allowlist refuses the real path
  SAFEPATH_NOT_REGULAR,   // a link, FIFO, device or directory
  SAFEPATH_OPEN_FAILED,   // any other failure to open (errno tells)
};

// flags/mode as for open(2); O_CLOEXEC is always added and the descriptor
// is left blocking unless flags asked for O_NONBLOCK. allow null: any path.
// real (cap bytes, may be null) receives the real path that was checked.
// The descriptor, or -1 with *err set.
int safepath_open(const char *path, const cfg_allow_t *allow, int flags, mode_t mode,
                  safepath_err_t *err, char *real = nullptr, size_t cap = 0);

// Whether real (an absolute path without links) lies inside one of the
// list's entries by whole path components: the entry /share/Public admits
// /share/Public and /share/Public/x but not /share/PublicX. Mode ALL and a
// null list admit every path, NONE and an empty LIST none.
int safepath_allowed(const cfg_allow_t *allow, const char *real);

// Opens a client's path judged by where it leads as a whole: every link is
// followed, the last name's too, and the real path is checked with
// safepath_allowed; what is opened is that real path, with no link
// followed on the way (a link swapped in after the check makes the open
// fail). Opened with O_NONBLOCK so a FIFO cannot stall the caller; flags
// must not hold O_CREAT. real (cap bytes, may be null) receives the real
// path. The descriptor, or -1 with *err set (SAFEPATH_OPEN_FAILED with
// errno ENOENT when the path leads nowhere).
int safepath_open_real(const char *path, const cfg_allow_t *allow, int flags,
                       safepath_err_t *err, char *real = nullptr, size_t cap = 0);

// Whether a path to be written lies in the list where it leads: an
// existing path by its real path, a missing one by its directory's real
// path plus the last name (a path whose directory cannot be found as
// typed). Judges only; safepath_open_write checks again as it opens.
int safepath_write_allowed(const char *path, const cfg_allow_t *allow);

// For writing: an existing path is opened in place as safepath_open_real
// does (flags e.g. O_WRONLY | O_TRUNC); a path that leads nowhere is
// created exclusively, without following a link, in its parent directory's
// real place (checked as above) with the permission bits mode & 0777. The
// descriptor is left blocking. -1 with *err set.
int safepath_open_write(const char *path, const cfg_allow_t *allow, int flags, mode_t mode,
                        safepath_err_t *err);

// Stats the entry name of a directory held open as dirfd (one the caller
// has checked) as a listing shows it: a link is followed only when where
// it leads is in the list, so a link planted in an allowed directory tells
// nothing about its target outside. 0, or -1 when the entry leads nowhere
// or outside.
int safepath_stat_entry(int dirfd, const char *name, const cfg_allow_t *allow, struct stat *st);

// The real path that path leads to, every link followed (the last name's
// too), into out (PATH_MAX bytes): 0, or -1 when it leads nowhere.
int safepath_real(const char *path, char *out);
