#include "ops_mem_suspend.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "exec.h"
#include "log.h"
#include "procfs.h"
#include "util.h"

namespace {

const char MS_SCRIPT[] = "/opt/vorn/etc/vornd/mem-suspend.sh";
const char MS_SENTINEL[] = "/tmp/.vorn_memtest.lock";
const char MS_WORK_ROOT[] = "/opt/vorn/var/memtest";
const char MS_MARK[] = "mem-suspend.sh";
const char *const MS_SENTINEL_FILES[] = {"pid", "deadline", "started", "claiming"};
// A claim counts as running this long without a recorded orchestrator.
const long MS_CLAIM_FRESH_S = 29;

// Reads up to cap - 1 bytes of a regular file (name relative to dirfd, a
// link not followed), terminated and cut at the first CR or LF; -1 when the
// file is missing, not regular or empty.
int read_line_at(int dirfd, const char *name, char *buf, size_t cap) {
  buf[0] = 0;
  unique_fd f(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (f.get() < 0 || fstat(f.get(), &st) < 0 || !S_ISREG(st.st_mode)) return -1;
  ssize_t n;
  do n = read(f.get(), buf, cap - 1);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  buf[n] = 0;
  buf[strcspn(buf, "\r\n")] = 0;
  return 0;
}

int read_line_file(const char *path, char *buf, size_t cap) {
  return read_line_at(AT_FDCWD, path, buf, cap);
}

// Whether the first 63 bytes of the process's command line name the
// orchestrator.
bool is_orchestrator(long pid) {
  char path[64], cmd[64];
  snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
  return proc_read_cmdline(path, cmd, sizeof cmd, 0) > 0 && strstr(cmd, MS_MARK) != nullptr;
}

// The sentinel directory when it can be trusted: a real directory (not a
// link) owned by the daemon's user. Its descriptor, or -1.
int open_trusted_sentinel() {
  int fd = open(MS_SENTINEL, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Staleness check of an existing, trusted sentinel.
bool memtest_active(int dirfd) {
  char buf[32];
  if (read_line_at(dirfd, "pid", buf, sizeof buf) == 0) {
    long pid = strtol(buf, nullptr, 10);
    if (pid >= 2 && kill(static_cast<pid_t>(pid), 0) == 0 && is_orchestrator(pid)) return true;
  }
  if (read_line_at(dirfd, "claiming", buf, sizeof buf) < 0 ||
      read_line_at(dirfd, "started", buf, sizeof buf) < 0)
    return false;
  long started = strtol(buf, nullptr, 10);
  return started > 0 && time(nullptr) - started <= MS_CLAIM_FRESH_S;
}

// Removes the sentinel's files and the directory; failures are ignored.
void rm_sentinel(int dirfd) {
  for (const char *name : MS_SENTINEL_FILES) unlinkat(dirfd, name, 0);
  rmdir(MS_SENTINEL);
}

// Removes name (relative to dirfd) and, for a directory, what it holds, up
// to depth levels down; links are removed, never followed. Failures are
// ignored.
void remove_tree_at(int dirfd, const char *name, int depth) {
  if (unlinkat(dirfd, name, 0) == 0 || errno != EISDIR || depth <= 0) return;
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (DIR *d = fdopendir(fd)) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) remove_tree_at(fd, e->d_name, depth - 1);
    closedir(d);
  } else {
    close(fd);
  }
  unlinkat(dirfd, name, AT_REMOVEDIR);
}

// Something else holds the sentinel's name (a link, a file, another user's
// directory). It is renamed aside in one step, so that its owner cannot keep
// the name by refilling it, then removed.
void discard_untrusted_sentinel() {
  char id[17], aside[64];
  gen_id(id);
  snprintf(aside, sizeof aside, "%s.stale-%s", MS_SENTINEL, id);
  if (renameat2(AT_FDCWD, MS_SENTINEL, AT_FDCWD, aside, RENAME_NOREPLACE) == 0)
    remove_tree_at(AT_FDCWD, aside, 16);
}

struct failure_t {
  const char *code;
  const char *msg;
};

// Claims the sentinel for a new run; its descriptor, or -1 with the failure.
int claim_sentinel(failure_t *f) {
  if (mkdir(MS_SENTINEL, 0755) < 0) {
    if (errno != EEXIST) {
      *f = {"ESENT", "cannot claim memtest sentinel"};
      return -1;
    }
    unique_fd old(open_trusted_sentinel());
    if (old.get() >= 0) {
      if (memtest_active(old.get())) {
        *f = {"EBUSY", "a memory-test suspend is already running"};
        return -1;
      }
      rm_sentinel(old.get());
    } else {
      discard_untrusted_sentinel();
    }
    if (mkdir(MS_SENTINEL, 0755) < 0) {
      *f = {"EBUSY", "memtest sentinel busy"};
      return -1;
    }
  }
  int fd = open_trusted_sentinel();
  if (fd < 0) *f = {"EBUSY", "memtest sentinel busy"};
  return fd;
}

// Creates or truncates a sentinel file; one that cannot be opened is skipped.
void write_sentinel_file(int dirfd, const char *name, const char *text) {
  unique_fd f(openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     0644));
  if (f.get() >= 0) write_all(f.get(), text, strlen(text));
}

// Whether some process of group pgid is an orchestrator. The group's
// leader may be gone (the orchestrator runs in the group of the process
// that started it), so every member is looked at.
bool group_has_orchestrator(long pgid) {
  DIR *d = opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char path[300], stat[512];
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    if (proc_read(path, stat, sizeof stat) == 0) continue;
    // After the name in parentheses: state, parent, group.
    const char *p = strrchr(stat, ')');
    long ppid, grp;
    char state;
    if (!p || sscanf(p + 1, " %c %ld %ld", &state, &ppid, &grp) != 3 || grp != pgid) continue;
    if (is_orchestrator(strtol(e->d_name, nullptr, 10))) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// SIGTERM to the group, only while an orchestrator is still in it: a group
// id read from a file may since have been reused by unrelated processes.
void term_group(long pgid) {
  if (group_has_orchestrator(pgid)) kill(static_cast<pid_t>(-pgid), SIGTERM);
}

// SIGTERM to the process through a descriptor taken before its command
// line is checked again, so a pid reused meanwhile is never hit.
void term_orchestrator(long pid) {
  unique_fd pfd(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (pfd.get() >= 0 && is_orchestrator(pid))
    syscall(SYS_pidfd_send_signal, pfd.get(), SIGTERM, nullptr, 0);
}

bool valid_run_id(const char *s) {
  size_t n = strlen(s);
  return n > 0 && n <= 32 && strspn(s, "0123456789abcdefABCDEF") == n;
}

}  // namespace

int op_mem_suspend_run(int fd, const char *req_id, const char *js, const jsmntok_t *args,
                       int args_n, int) {
  if (arg_get_bool(js, args, args_n, "confirm", 0) != 1)
    return reply_err(fd, req_id, "EREQ", "confirm=true required");
  if (access(MS_SCRIPT, X_OK) != 0 && access(MS_SCRIPT, R_OK) != 0)
    return reply_err(fd, req_id, "ENOENT", "orchestrator mem-suspend.sh not found");
  failure_t f;
  unique_fd sent(claim_sentinel(&f));
  if (sent.get() < 0) return reply_err(fd, req_id, f.code, f.msg);
  char now[32];
  snprintf(now, sizeof now, "%ld\n", static_cast<long>(time(nullptr)));
  write_sentinel_file(sent.get(), "started", now);
  write_sentinel_file(sent.get(), "claiming", "1\n");

  long long passes = arg_get_int(js, args, args_n, "passes", 1);
  passes = passes < 2 ? 1 : passes > 16 ? 16 : passes;
  long long floor_mb = arg_get_int(js, args, args_n, "arc_floor_mb", 0);
  char mode[16] = "";
  arg_get_str(js, args, args_n, "mode", mode, sizeof mode);
  const char *run_mode = strcmp(mode, "hammer") == 0 ? "hammer" : "deep";
  int extended = arg_get_bool(js, args, args_n, "extended", 0) == 1;

  char run_id[17], wd[256];
  gen_id(run_id);
  snprintf(wd, sizeof wd, "%s/%s", MS_WORK_ROOT, run_id);
  mkdir(MS_WORK_ROOT, 0755);
  if (mkdir(wd, 0755) < 0 && errno != EEXIST) {
    rm_sentinel(sent.get());
    return reply_err(fd, req_id, "EMKDIR", "cannot create workdir");
  }
  char log_path[300], stream_path[300], passes_s[24], floor_s[24];
  snprintf(log_path, sizeof log_path, "%s/orch.log", wd);
  snprintf(stream_path, sizeof stream_path, "%s/stream.ndjson", wd);
  snprintf(passes_s, sizeof passes_s, "%lld", passes);
  snprintf(floor_s, sizeof floor_s, "%lld", floor_mb);
  const char *argv[] = {"/bin/sh",    MS_SCRIPT,  "--run-id", run_id,  "--workdir",
                        wd,           "--passes", passes_s,   "--arc-floor-mb", floor_s,
                        "--mode",     run_mode,   "--extended", extended ? "1" : "0", nullptr};
  // When the log cannot be opened the orchestrator keeps the daemon's
  // standard output and error.
  unique_fd log_fd(
      open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  exec_detach_t spec = {const_cast<char *const *>(argv), log_fd.get(), nullptr, true};
  if (exec_detach(&spec) < 0) {
    rm_sentinel(sent.get());
    return reply_err(fd, req_id, "EFORK", "fork failed");
  }
  log_msg(LOG_INF, "mem_suspend_run launched run_id=%s wd=%s", run_id, wd);
  sb_guard g;
  sb_appendz(&g, "{");
  sb_kv_str(&g, "run_id", run_id, 1);
  sb_kv_str(&g, "workdir", wd, 1);
  sb_kv_str(&g, "stream_file", stream_path, 0);
  sb_appendz(&g, "}");
  return reply_ok(fd, req_id, sb_str(&g.sb));
}

int op_mem_suspend_cancel(int fd, const char *req_id, const char *js, const jsmntok_t *args,
                          int args_n, int) {
  char run_id[64] = "";
  arg_get_str(js, args, args_n, "run_id", run_id, sizeof run_id);
  if (!valid_run_id(run_id)) return reply_err(fd, req_id, "EREQ", "valid run_id required");
  char path[300], buf[32];
  snprintf(path, sizeof path, "%s/%s/orch.pid", MS_WORK_ROOT, run_id);
  long pid = read_line_file(path, buf, sizeof buf) == 0 ? strtol(buf, nullptr, 10) : 0;
  snprintf(path, sizeof path, "%s/%s/orch.pgid", MS_WORK_ROOT, run_id);
  long pgid = read_line_file(path, buf, sizeof buf) == 0 ? strtol(buf, nullptr, 10) : 0;
  static const char cancelled[] = "{\"cancelled\":true}";
  if (pid < 2 && pgid < 2)
    return reply_err(fd, req_id, "ENOENT", "no live orchestrator for run_id");
  if (pid < 2) {
    term_group(pgid);
    return reply_ok(fd, req_id, cancelled);
  }
  char cmd[64];
  snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
  if (proc_read_cmdline(path, cmd, sizeof cmd, 0) == 0) {
    if (pgid < 2) return reply_err(fd, req_id, "ESTALE", "orchestrator not alive");
    term_group(pgid);
    return reply_ok(fd, req_id, cancelled);
  }
  if (!strstr(cmd, MS_MARK) && pgid < 2)
    return reply_err(fd, req_id, "ESTALE", "orchestrator not alive");
  if (pgid >= 2) term_group(pgid);
  else term_orchestrator(pid);
  return reply_ok(fd, req_id, cancelled);
}
