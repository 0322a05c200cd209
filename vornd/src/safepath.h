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
