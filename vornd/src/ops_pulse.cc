#include "ops_pulse.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "binfind.h"
#include "exec.h"
#include "jobs.h"
#include "procfs.h"
#include "safepath.h"
#include "util.h"

#ifdef VORND_TEST_OPS
static const char *env_or_empty(const char *name) {
  const char *v = getenv(name);
  return v ? v : "";
}
const char *g_pulse_sys_root = env_or_empty("VORND_TEST_SYS_ROOT");
const char *g_pulse_proc_root = env_or_empty("VORND_TEST_PROC_ROOT");
#else
const char *g_pulse_sys_root = "";
const char *g_pulse_proc_root = "";
#endif

// 0 when the whole text went into the file.
static int write_text(const char *path, const char *text) {
  unique_fd fd(open(path, O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  size_t n = strlen(text);
  ssize_t w = write(fd.get(), text, n);
  if (w == static_cast<ssize_t>(n)) return 0;
  if (w >= 0) errno = EIO;
  return -1;
}

void cpufreq_apply(const char *root, const char *governor, long long turbo,
                   cpufreq_outcome_t *out) {
  *out = cpufreq_outcome_t{};
  char path[768], line[40];
  if (governor[0]) {
    snprintf(path, sizeof path, "%s/sys/devices/system/cpu", root);
    snprintf(line, sizeof line, "%s\n", governor);
    if (DIR *d = opendir(path)) {
      while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "cpu", 3) != 0 || e->d_name[3] < '0' || e->d_name[3] > '9')
          continue;
        snprintf(path, sizeof path, "%s/sys/devices/system/cpu/%s/cpufreq/scaling_governor",
                 root, e->d_name);
        if (access(path, F_OK) == 0 && write_text(path, line) == 0) out->applied++;
      }
      closedir(d);
    }
  }
  if (turbo == 0 || turbo == 1) {
    // no_turbo says the opposite of boost.
    snprintf(path, sizeof path, "%s/sys/devices/system/cpu/intel_pstate/no_turbo", root);
    const char *value = turbo ? "0\n" : "1\n";
    if (access(path, F_OK) != 0) {
      snprintf(path, sizeof path, "%s/sys/devices/system/cpu/cpufreq/boost", root);
      value = turbo ? "1\n" : "0\n";
      if (access(path, F_OK) != 0) return;
    }
    out->turbo_ok = write_text(path, value) == 0;
  }
}

int op_cpufreq_set(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                   int) {
  char governor[32] = {0};
  arg_get_str(js, args, args_n, "governor", governor, sizeof governor);
  long long turbo = arg_get_int(js, args, args_n, "turbo", -1);
  bool set_turbo = turbo == 0 || turbo == 1;
  if (!governor[0] && !set_turbo) return reply_err(fd, req_id, "EREQ", "nothing to set");
  for (const char *p = governor; *p; p++)
    if (!((*p >= 'a' && *p <= 'z') || *p == '_'))
      return reply_err(fd, req_id, "EREQ", "invalid governor");
  cpufreq_outcome_t o;
  cpufreq_apply(g_pulse_sys_root, governor, turbo, &o);
  sb_guard g;
  sb_printf(&g, "{\"applied\":%d", o.applied);
  if (governor[0]) {
    sb_appendz(&g, ",\"governor\":\"");
    sb_json_escape(&g, governor, strlen(governor));
    sb_appendz(&g, "\"");
  }
  if (set_turbo)
    sb_printf(&g, ",\"turbo\":%s,\"turbo_ok\":%s", turbo ? "true" : "false",
              o.turbo_ok ? "true" : "false");
  sb_appendz(&g, "}");
  return reply_ok(fd, req_id, sb_str(&g.sb));
}

int op_drop_caches(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                   int) {
  long long level = arg_get_int(js, args, args_n, "level", 3);
  if (level < 1 || level > 3) return reply_err(fd, req_id, "EREQ", "level must be 1-3");
  sync();
  char path[600], line[32];
  snprintf(path, sizeof path, "%s/proc/sys/vm/drop_caches", g_pulse_proc_root);
  snprintf(line, sizeof line, "%lld\n", level);
  if (write_text(path, line) < 0) {
    char msg[128];
    return reply_err(fd, req_id, "EIO", strerror_r(errno, msg, sizeof msg));
  }
  snprintf(line, sizeof line, "{\"level\":%lld}", level);
  return reply_ok(fd, req_id, line);
}

// ---- Single-process operations: proc_signal, proc_renice, proc_openfiles,
// proc_detail, cpu_limit ----

struct sig_name_t {
  const char *name;
  int num;
};
static const sig_name_t sig_from_name[] = {
    {"TERM", 15}, {"KILL", 9},  {"INT", 2},   {"HUP", 1},
    {"STOP", 19}, {"CONT", 18}, {"USR1", 10}, {"USR2", 12},
};

// The pids that may be signalled, reniced or limited: 2 .. 2147483647.
static bool pid_in_range(long long pid) { return pid >= 2 && pid <= 2147483647LL; }

static bool proc_is_gone(long long pid) {
  return kill(static_cast<pid_t>(pid), 0) < 0 && errno == ESRCH;
}

static int reply_errno(int fd, const char *req_id, const char *code) {
  char msg[128];
  return reply_err(fd, req_id, code, strerror_r(errno, msg, sizeof msg));
}

int op_proc_signal(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                   int) {
  long long pid = arg_get_int(js, args, args_n, "pid", 0);
  if (!pid_in_range(pid)) return reply_err(fd, req_id, "EREQ", "pid must be > 1");
  if (pid == getpid()) return reply_err(fd, req_id, "EFORBIDDEN", "refusing to signal the daemon");
  char name[16] = {0};
  arg_get_str(js, args, args_n, "signal", name, sizeof name);
  int sig = name[0] ? 0 : 15;
  for (const sig_name_t &s : sig_from_name)
    if (name[0] && strcasecmp(name, s.name) == 0) sig = s.num;
  if (!sig) return reply_err(fd, req_id, "EREQ", "unknown or disallowed signal");
  if (proc_is_gone(pid)) return reply_err(fd, req_id, "ESRCH", "no such process");
  if (kill(static_cast<pid_t>(pid), sig) < 0) return reply_errno(fd, req_id, "EPERM");
  struct timespec pause = {0, 60 * 1000000L};
  while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {
  }
  char out[80];
  snprintf(out, sizeof out, "{\"sent\":true,\"signal\":%d,\"gone\":%s}", sig,
           proc_is_gone(pid) ? "true" : "false");
  return reply_ok(fd, req_id, out);
}

int op_proc_renice(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                   int) {
  long long pid = arg_get_int(js, args, args_n, "pid", 0);
  if (!pid_in_range(pid)) return reply_err(fd, req_id, "EREQ", "pid must be > 1");
  long long nice = arg_get_int(js, args, args_n, "nice", 0);
  if (nice < -19) nice = -20;
  if (nice > 19) nice = 19;
  errno = 0;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(pid), static_cast<int>(nice)) < 0)
    return reply_errno(fd, req_id, "EPERM");
  char out[80];
  snprintf(out, sizeof out, "{\"pid\":%lld,\"nice\":%lld}", pid, nice);
  return reply_ok(fd, req_id, out);
}

// The kind of an open descriptor by the beginning of its link target.
static const char *fd_kind(const char *target) {
  if (strncmp(target, "socket:", 7) == 0) return "socket";
  if (strncmp(target, "pipe:", 5) == 0) return "pipe";
  if (strncmp(target, "anon_inode:", 11) == 0) return "anon";
  if (target[0] == '/') return "file";
  return "special";
}

// Descriptor entries are decimal numbers; anything else in the directory is
// not one and would not be a JSON number either.
static bool is_fd_name(const char *name) {
  if (!name[0]) return false;
  for (const char *p = name; *p; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

int op_proc_openfiles(int fd, const char *req_id, const char *js, const jsmntok_t *args,
                      int args_n, int) {
  long long pid = arg_get_int(js, args, args_n, "pid", 0);
  if (pid <= 1) return reply_err(fd, req_id, "EREQ", "invalid pid");
  char dir[64];
  snprintf(dir, sizeof dir, "/proc/%lld/fd", pid);
  DIR *d = opendir(dir);
  if (!d) return reply_err(fd, req_id, "EIO", "cannot read fd dir (process gone?)");
  sb_guard g;
  sb_appendz(&g, "{\"files\":[");
  int first = 1;
  char path[384], target[4096];
  while (struct dirent *e = readdir(d)) {
    if (!is_fd_name(e->d_name)) continue;
    snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0) continue;
    target[n] = 0;
    sb_printf(&g, "%s{\"fd\":%s,\"type\":\"%s\",\"target\":\"", first ? "" : ",", e->d_name,
              fd_kind(target));
    first = 0;
    sb_json_escape(&g, target, static_cast<size_t>(n));
    sb_appendz(&g, "\"}");
  }
  closedir(d);
  sb_appendz(&g, "]}");
  return reply_ok(fd, req_id, sb_str(&g.sb));
}

// The text after key up to the end of its line (leading blanks skipped, at
// most 47 characters); "" when key does not occur.
static size_t status_str(const char *text, const char *key, char *out, size_t cap) {
  out[0] = 0;
  const char *p = strstr(text, key);
  if (!p) return 0;
  p += strlen(key);
  while (*p == ' ' || *p == '\t') p++;
  size_t n = 0;
  while (p[n] && p[n] != '\n' && n + 1 < cap) n++;
  memcpy(out, p, n);
  out[n] = 0;
  return n;
}

int op_proc_detail(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                   int) {
  long long pid = arg_get_int(js, args, args_n, "pid", 0);
  if (pid <= 1) return reply_err(fd, req_id, "EREQ", "invalid pid");
  char path[64];
  char status[8192], cmdline[4096];
  char io[2048], wchan[128], state[48];
  snprintf(path, sizeof path, "/proc/%lld/status", pid);
  if (proc_read(path, status, sizeof status) == 0)
    return reply_err(fd, req_id, "ESRCH", "no such process");
  snprintf(path, sizeof path, "/proc/%lld/io", pid);
  proc_read(path, io, sizeof io);
  snprintf(path, sizeof path, "/proc/%lld/wchan", pid);
  size_t wchan_n = proc_read(path, wchan, sizeof wchan);
  snprintf(path, sizeof path, "/proc/%lld/cmdline", pid);
  size_t cmd_n = proc_read_cmdline(path, cmdline, sizeof cmdline, 0);
  int fd_count = 0;
  snprintf(path, sizeof path, "/proc/%lld/fd", pid);
  if (DIR *d = opendir(path)) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fd_count++;
    closedir(d);
  }
  size_t state_n = status_str(status, "State:", state, sizeof state);
  sb_guard g;
  sb_appendz(&g, "{\"state\":\"");
  sb_json_escape(&g, state, state_n);
  sb_printf(&g, "\",\"ppid\":%lld", proc_status_int(status, "PPid:", -1));
  sb_printf(&g, ",\"threads\":%lld", proc_status_int(status, "Threads:", -1));
  sb_printf(&g, ",\"uid\":%lld", proc_status_int(status, "Uid:", -1));
  sb_printf(&g, ",\"vmrss_kb\":%lld", proc_status_int(status, "VmRSS:", -1));
  sb_printf(&g, ",\"vmsize_kb\":%lld", proc_status_int(status, "VmSize:", -1));
  sb_printf(&g, ",\"vol_ctxt\":%lld", proc_status_int(status, "voluntary_ctxt_switches:", -1));
  sb_printf(&g, ",\"nonvol_ctxt\":%lld",
            proc_status_int(status, "nonvoluntary_ctxt_switches:", -1));
  sb_printf(&g, ",\"read_bytes\":%lld", proc_status_int(io, "read_bytes:", -1));
  sb_printf(&g, ",\"write_bytes\":%lld", proc_status_int(io, "write_bytes:", -1));
  sb_printf(&g, ",\"fd_count\":%d", fd_count);
  sb_appendz(&g, ",\"wchan\":\"");
  sb_json_escape(&g, wchan, wchan_n);
  sb_appendz(&g, "\",\"cmdline\":\"");
  sb_json_escape(&g, cmdline, cmd_n);
  sb_appendz(&g, "\"}");
  return reply_ok(fd, req_id, sb_str(&g.sb));
}

// The cpu controller "cpu_limit" works through: the version-1 hierarchy when
// it is mounted, else a unified (version-2) hierarchy whose root offers the
// cpu controller, where one cpu.max file holds quota and period together.
enum cg_kind_t { CG_NONE, CG_V1, CG_V2 };

static const long long CG_PERIOD_US = 100000;

// 1 when the whitespace-separated list in path names the cpu controller.
static int cg_offers_cpu(const char *path) {
  char text[512];
  proc_read(path, text, sizeof text);
  for (char *save = nullptr, *w = strtok_r(text, " \t\n", &save); w;
       w = strtok_r(nullptr, " \t\n", &save))
    if (strcmp(w, "cpu") == 0) return 1;
  return 0;
}

static cg_kind_t cg_find(char *root, size_t cap) {
  snprintf(root, cap, "%s/sys/fs/cgroup/cpu", g_pulse_sys_root);
  if (access(root, F_OK) == 0) return CG_V1;
  // Hybrid systems mount the unified hierarchy beside the version-1 ones;
  // unified-only systems mount it at the cgroup root itself.
  static const char *const subs[] = {"/unified", ""};
  for (const char *sub : subs) {
    char list[800];
    snprintf(root, cap, "%s/sys/fs/cgroup%s", g_pulse_sys_root, sub);
    snprintf(list, sizeof list, "%s/cgroup.controllers", root);
    if (cg_offers_cpu(list)) return CG_V2;
  }
  return CG_NONE;
}

// Creates the group of pid under root and puts the process in it with the
// quota: null, or the failure's message with its code in *code. Steps already
// done stay in place.
static const char *cg_limit(cg_kind_t kind, const char *root, long long pid, long long quota,
                            const char **code) {
  char parent[800], group[900], path[960], line[64];
  snprintf(parent, sizeof parent, "%s/vorn_pulse", root);
  snprintf(group, sizeof group, "%s/p%lld", parent, pid);
  if (kind == CG_V2) {
    // A version-2 group has cpu.max only when every ancestor hands the
    // controller down; already enabled is fine, so the outcome is ignored.
    snprintf(path, sizeof path, "%s/cgroup.subtree_control", root);
    write_text(path, "+cpu");
  }
  mkdir(parent, 0755);
  if (kind == CG_V2) {
    snprintf(path, sizeof path, "%s/cgroup.subtree_control", parent);
    write_text(path, "+cpu");
  }
  if (mkdir(group, 0755) < 0 && errno != EEXIST)
    return *code = "EPERM", "cannot create cpu cgroup (cfs bandwidth off?)";
  if (kind == CG_V1) {
    snprintf(path, sizeof path, "%s/cpu.cfs_period_us", group);
    snprintf(line, sizeof line, "%lld\n", CG_PERIOD_US);
    if (write_text(path, line) < 0)
      return *code = "EIO", "cfs_period_us write failed (cfs bandwidth not compiled?)";
    snprintf(path, sizeof path, "%s/cpu.cfs_quota_us", group);
    snprintf(line, sizeof line, "%lld\n", quota);
    if (write_text(path, line) < 0)
      return *code = "EIO", "cfs_quota_us write failed";
  } else {
    snprintf(path, sizeof path, "%s/cpu.max", group);
    unique_fd f(open(path, O_WRONLY | O_CLOEXEC));
    if (f.get() < 0)
      return *code = "EIO", "cfs_period_us write failed (cfs bandwidth not compiled?)";
    int n = snprintf(line, sizeof line, "%lld %lld\n", quota, CG_PERIOD_US);
    if (write(f.get(), line, static_cast<size_t>(n)) != n)
      return *code = "EIO", "cfs_quota_us write failed";
  }
  snprintf(path, sizeof path, "%s/cgroup.procs", group);
  snprintf(line, sizeof line, "%lld\n", pid);
  if (write_text(path, line) < 0)
    return *code = "EPERM", "could not attach pid to cgroup";
  return nullptr;
}

// Moves pid back to the root group, lifts the group's quota and removes the
// group; every step is best effort.
static void cg_release(cg_kind_t kind, const char *root, long long pid) {
  char group[900], path[960], line[32];
  snprintf(group, sizeof group, "%s/vorn_pulse/p%lld", root, pid);
  snprintf(path, sizeof path, "%s/cgroup.procs", root);
  snprintf(line, sizeof line, "%lld\n", pid);
  write_text(path, line);
  if (kind == CG_V1) {
    snprintf(path, sizeof path, "%s/cpu.cfs_quota_us", group);
    write_text(path, "-1\n");
  } else {
    snprintf(path, sizeof path, "%s/cpu.max", group);
    write_text(path, "max 100000\n");
  }
  rmdir(group);
}

int op_cpu_limit(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                 int) {
  long long pid = arg_get_int(js, args, args_n, "pid", 0);
  if (!pid_in_range(pid)) return reply_err(fd, req_id, "EREQ", "pid must be > 1");
  if (pid == getpid()) return reply_err(fd, req_id, "EFORBIDDEN", "refusing to limit the daemon");
  long long percent = arg_get_int(js, args, args_n, "percent", 0);
  char root[700];
  cg_kind_t kind = cg_find(root, sizeof root);
  if (kind == CG_NONE)
    return reply_err(fd, req_id, "ENOSYS", "cgroup-v1 cpu controller not mounted");
  if (proc_is_gone(pid)) return reply_err(fd, req_id, "ESRCH", "no such process");
  if (percent <= 0) {
    cg_release(kind, root, pid);
    return reply_ok(fd, req_id, "{\"limited\":false,\"percent\":0}");
  }
  long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
  if (ncpu < 1) ncpu = 1;
  if (percent > ncpu * 100LL) percent = ncpu * 100LL;
  long long quota = percent * 1000;
  const char *code = nullptr;
  if (const char *msg = cg_limit(kind, root, pid, quota, &code))
    return reply_err(fd, req_id, code, msg);
  char out[200];
  snprintf(out, sizeof out,
           "{\"limited\":true,\"pid\":%lld,\"percent\":%lld,\"period_us\":%lld,\"quota_us\":%lld,"
           "\"ncpu\":%ld}",
           pid, percent, CG_PERIOD_US, quota, ncpu);
  return reply_ok(fd, req_id, out);
}

// ---- log_tail ----

long long log_tail_lines(long long lines) { return lines < 2 ? 1 : lines > 2000 ? 2000 : lines; }

int log_tail_location_ok(const char *path) {
  static const char *const where[] = {"/var/log/", "/opt/vorn/var/", "/share/", "/mnt/", "/tmp/"};
  for (const char *w : where)
    if (strncmp(path, w, strlen(w)) == 0) return 1;
  return 0;
}

// Each line of tail (its own messages merged in) is one chunk; a frame that
// cannot be written stops tail.
static int log_tail_cb(void *ctx, int, const char *line) {
  op_emit_t *e = static_cast<op_emit_t *>(ctx);
  sb_guard g;
  sb_printf(&g, "{\"t\":%llu,\"line\":\"", static_cast<unsigned long long>(now_ms()));
  sb_json_escape(&g, line, strlen(line));
  sb_appendz(&g, "\"}");
  return emit_chunk(e, sb_str(&g.sb), g.sb.len) < 0 ? 1 : 0;
}

int op_log_tail(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                int) {
  char path[512] = {0};
  arg_get_str(js, args, args_n, "path", path, sizeof path);
  long long lines = log_tail_lines(arg_get_int(js, args, args_n, "lines", 200));
  if (path[0] != '/' || strstr(path, ".."))
    return reply_err(fd, req_id, "EREQ", "invalid path");
  // Judged, and handed to tail, as the path really leads: a link planted
  // in a log location does not carry the tail elsewhere. A path that leads
  // nowhere yet is judged as typed (and is then not readable).
  char real[PATH_MAX];
  if (safepath_real(path, real) < 0) snprintf(real, sizeof real, "%s", path);
  if (!log_tail_location_ok(real))
    return reply_err(fd, req_id, "EFORBIDDEN", "path not in an allowed log location");
  job_t *job = job_alloc();
  op_emit_t e = {fd, req_id, job, 0};
  char tail[256] = "";
  static const char *const tails[] = {"/bin/tail", "/usr/bin/tail", "/usr/local/bin/tail"};
  for (const char *p : tails) {
    if (access(p, X_OK) == 0) {
      snprintf(tail, sizeof tail, "%s", p);
      break;
    }
  }
  if (access(real, R_OK) != 0) {
    emit_stream_error(&e, "ENOENT", "log not readable");
  } else if (!tail[0] && binfind("tail", nullptr, tail, sizeof tail) < 0) {
    emit_stream_error(&e, "ENOENT", "tail not found");
  } else {
    char count[24], opt_n[] = "-n", opt_f[] = "-F";
    snprintf(count, sizeof count, "%lld", lines);
    char *argv[] = {tail, opt_n, count, opt_f, real, nullptr};
    exec_spec_t spec = {argv, nullptr, nullptr, 1, 200};
    spec.peer_fd = fd;  // a client that hangs up stops a quiet tail too
    exec_result_t res;
    if (exec_stream(&spec, log_tail_cb, &e, job, &res) < 0)
      emit_stream_error(&e, "ESPAWN", "tail spawn failed");
    else
      emit_done(&e, res.exit_code, nullptr);
  }
  job_release(job);
  return 0;
}

// ---- strace_attach, pcap_capture, pcap_stream ----

// Whether every character of s is an ASCII letter or digit or one of extra.
static bool chars_in(const char *s, const char *extra) {
  for (const char *p = s; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && !strchr(extra, c)) return false;
  }
  return true;
}

int op_strace_attach(int fd, const char *req_id, const char *js, const jsmntok_t *args,
                     int args_n, int) {
  long long pid = arg_get_int(js, args, args_n, "pid", 0);
  if (!pid_in_range(pid)) return reply_err(fd, req_id, "EREQ", "pid must be > 1");
  if (pid == getpid()) return reply_err(fd, req_id, "EFORBIDDEN", "refusing to trace the daemon");
  char filter[128] = {0};
  arg_get_str(js, args, args_n, "filter", filter, sizeof filter);
  if (!chars_in(filter, ",_=!%/")) return reply_err(fd, req_id, "EREQ", "invalid trace filter");
  job_t *job = job_alloc();
  op_emit_t e = {fd, req_id, job, 0};
  char strace[512];
  if (kill(static_cast<pid_t>(pid), 0) < 0 && errno == ESRCH) {
    emit_stream_error(&e, "ESRCH", "no such process");
  } else if (binfind("strace", nullptr, strace, sizeof strace) < 0) {
    emit_stream_error(&e, "ENOENT", "strace not installed");
  } else {
    char pid_s[24], trace[140];
    snprintf(pid_s, sizeof pid_s, "%lld", pid);
    snprintf(trace, sizeof trace, "trace=%s", filter);
    const char *argv[] = {strace, "-f", "-tt", "-T", "-yy", "-s", "160", "-p", pid_s,
                          filter[0] ? "-e" : nullptr, trace, nullptr};
    exec_spec_t spec = {const_cast<char *const *>(argv), nullptr, nullptr, 1, 200};
    spec.peer_fd = fd;  // a client that hangs up ends the trace
    exec_result_t res;
    // strace writes the trace to standard error; each line is one chunk.
    if (exec_stream(&spec, log_tail_cb, &e, job, &res) < 0)
      emit_stream_error(&e, "ESPAWN", "strace spawn failed");
    else
      emit_done(&e, res.exit_code, nullptr);
  }
  job_release(job);
  return 0;
}

int pcap_out_path_ok(const char *path) {
  size_t n = strlen(path);
  if (n < 43 || n > 289 || path[0] != '/' || !strstr(path, "/pcap_cache/") ||
      strcmp(path + n - 5, ".pcap") != 0 || strstr(path, "..") || !chars_in(path, "._/-"))
    return 0;
  const char *name = strrchr(path, '/') + 1;
  if (strlen(name) != 37) return 0;
  for (int i = 0; i < 32; i++)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return 0;
  return 1;
}

int pcap_split_words(char *bpf, char **argv, int first) {
  int n = first;
  for (char *save = nullptr, *w = strtok_r(bpf, " ", &save); w && n <= PCAP_ARGV_LAST;
       w = strtok_r(nullptr, " ", &save))
    argv[n++] = w;
  argv[n] = nullptr;
  return n;
}

namespace {

// The arguments both captures share, read and checked in the order of their
// failures.
struct pcap_args_t {
  char iface[40];
  char bpf[256];
  long long snaplen;
};

// null, or the failure's message (code "EREQ").
const char *pcap_read_args(const char *js, const jsmntok_t *args, int args_n, pcap_args_t *a) {
  *a = pcap_args_t{};
  arg_get_str(js, args, args_n, "iface", a->iface, sizeof a->iface);
  if (!a->iface[0]) return "iface required";
  if (!chars_in(a->iface, ".-_:@")) return "invalid iface";
  long long snap = arg_get_int(js, args, args_n, "snaplen", 2000);
  a->snaplen = snap < 96 ? 96 : snap > 65535 ? 65535 : snap;
  arg_get_str(js, args, args_n, "bpf", a->bpf, sizeof a->bpf);
  if (!chars_in(a->bpf, " .:/()[]!=<>&|-_")) return "invalid filter expression";
  return nullptr;
}

long long clamp(long long v, long long lo, long long hi) { return v < lo ? lo : v > hi ? hi : v; }

// Appends the base64 text of n bytes; -1 (nothing appended) without memory.
int sb_append_b64(sb_t *sb, const void *bytes, size_t n) {
  if (sb_reserve(sb, b64_encoded_len(n)) < 0) return -1;
  sb->len += b64_encode(static_cast<const unsigned char *>(bytes), n, sb->buf + sb->len);
  return 0;
}

// A private directory for one capture's file, removed with whatever is in
// it when the capture is over. tcpdump writes the file after giving up
// root; it keeps the right to write where root may, so the directory stays
// root's own and mode 0700.
struct capture_dir_t {
  char path[64] = "";
  unique_fd dir;
  capture_dir_t() {
    char t[] = "/tmp/vorn_pcap_XXXXXX";
    if (!mkdtemp(t)) return;
    snprintf(path, sizeof path, "%s", t);
    dir.reset(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  ~capture_dir_t() {
    if (!path[0]) return;
    if (dir.get() >= 0) {
      int dup_fd = fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
      if (DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr) {
        while (struct dirent *e = readdir(d))
          if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            unlinkat(dir.get(), e->d_name, e->d_type == DT_DIR ? AT_REMOVEDIR : 0);
        closedir(d);
      } else if (dup_fd >= 0) {
        close(dup_fd);
      }
    }
    rmdir(path);
  }
  capture_dir_t(const capture_dir_t &) = delete;
  capture_dir_t &operator=(const capture_dir_t &) = delete;
};

struct capture_ctx_t {
  long long packets;
  uint64_t deadline;
};

// tcpdump's closing counts, e.g. "12 packets captured".
int pcap_count_cb(void *ctx, int, const char *line) {
  capture_ctx_t *c = static_cast<capture_ctx_t *>(ctx);
  if (strstr(line, " packets captured") || strstr(line, " packet captured")) {
    while (*line == ' ') line++;
    c->packets = strtoll(line, nullptr, 10);
  }
  return 0;
}

// tcpdump looks at its rotation time only when a packet arrives, so on a
// quiet interface it would never end: the runner asks about output every
// round (at least every 200 ms), and past the capture's deadline the
// answer is that nobody reads any more, which stops tcpdump (SIGTERM, on
// which it closes its file and prints its counts).
long capture_deadline(void *ctx) {
  return now_ms() >= static_cast<capture_ctx_t *>(ctx)->deadline ? -1 : 0;
}

// What is left to tcpdump after its deadline to stop by itself.
const int CAPTURE_SLACK_MS = 500;
const off_t CAPTURE_MAX = 6291456;

}  // namespace

// Runs tcpdump into a private directory and appends the result to out;
// null, or the failure's message with its code in *code. The directory is
// gone when this returns, before any answer goes out.
static const char *capture_run(pcap_args_t *a, long long count, long long seconds,
                               char *tcpdump, int peer_fd, sb_t *out, const char **code) {
  *code = "EIO";
  capture_dir_t dir;
  if (dir.dir.get() < 0) return "capture produced no file (iface down?)";
  char name[64], file[160], count_s[24], seconds_s[24], snap_s[24];
  snprintf(name, sizeof name, "vorn_pcap_%d_%ld.pcap", static_cast<int>(getpid()),
           static_cast<long>(time(nullptr)));
  snprintf(file, sizeof file, "%s/%s", dir.path, name);
  snprintf(count_s, sizeof count_s, "%lld", count);
  snprintf(seconds_s, sizeof seconds_s, "%lld", seconds);
  snprintf(snap_s, sizeof snap_s, "%lld", a->snaplen);
  char opt_i[] = "-i", opt_c[] = "-c", opt_g[] = "-G", opt_w_count[] = "-W", one[] = "1",
       opt_s[] = "-s", opt_w[] = "-w";
  char *argv[PCAP_ARGV_LAST + 2] = {tcpdump, opt_i, a->iface, opt_c, count_s, opt_g, seconds_s,
                                    opt_w_count, one, opt_s, snap_s, opt_w, file};
  pcap_split_words(a->bpf, argv, 13);

  capture_ctx_t ctx = {0, now_ms() + static_cast<uint64_t>(seconds) * 1000 + CAPTURE_SLACK_MS};
  exec_spec_t spec = {argv, nullptr, nullptr, 1, 600};
  spec.peer_fd = peer_fd;  // a client that hangs up ends the capture early
  spec.out_flush = capture_deadline;
  exec_result_t res;
  if (exec_stream(&spec, pcap_count_cb, &ctx, nullptr, &res) < 0)
    return *code = "ESPAWN", "tcpdump spawn failed";

  struct stat st;
  if (fstatat(dir.dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) < 0)
    return "capture produced no file (iface down?)";
  if (st.st_size > CAPTURE_MAX) return *code = "E2BIG", "capture too large — lower count/snaplen";
  // Opened where it was checked, never through a link.
  unique_fd f(openat(dir.dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.get() < 0 || fstat(f.get(), &st) < 0 || !S_ISREG(st.st_mode))
    return "cannot read capture file";
  size_t size = static_cast<size_t>(st.st_size);
  std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[size + 1]);
  size_t got = 0;
  while (data && got < size) {
    ssize_t n = read(f.get(), data.get() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (!data || got != size) return "read failed";
  sb_appendz(out, "{\"iface\":\"");
  sb_json_escape(out, a->iface, strlen(a->iface));
  sb_printf(out, "\",\"packets\":%lld,\"bytes\":%zd,\"pcap_b64\":\"", ctx.packets,
            static_cast<ssize_t>(size));
  if (sb_append_b64(out, data.get(), size) < 0) return *code = "ENOMEM", "oom";
  sb_appendz(out, "\"}");
  return nullptr;
}

int op_pcap_capture(int fd, const char *req_id, const char *js, const jsmntok_t *args,
                    int args_n, int) {
  pcap_args_t a;
  if (const char *msg = pcap_read_args(js, args, args_n, &a))
    return reply_err(fd, req_id, "EREQ", msg);
  long long count = clamp(arg_get_int(js, args, args_n, "count", 300), 1, 3000);
  long long seconds = clamp(arg_get_int(js, args, args_n, "seconds", 10), 1, 60);
  char tcpdump[512];
  if (binfind("tcpdump", nullptr, tcpdump, sizeof tcpdump) < 0)
    return reply_err(fd, req_id, "ENOENT", "tcpdump not installed");
  sb_guard g;
  const char *code;
  if (const char *msg = capture_run(&a, count, seconds, tcpdump, fd, &g.sb, &code))
    return reply_err(fd, req_id, code, msg);
  return reply_ok(fd, req_id, sb_str(&g.sb));
}

namespace {

struct pcap_stream_t {
  op_emit_t e;
  sb_guard frame;  // reused for every chunk
};

// Each block of pcapstream's standard output is one chunk, its base64 text
// written straight into the frame; its standard error is dropped. A frame
// that cannot be written stops pcapstream.
int pcap_stream_cb(void *ctx, int which, const void *bytes, size_t n) {
  if (which != 1 || n == 0) return 0;
  pcap_stream_t *ps = static_cast<pcap_stream_t *>(ctx);
  sb_t *f = &ps->frame;
  f->len = 0;
  // Without memory for the whole frame the block is dropped; the job id
  // stays due until a frame carrying it is sent.
  int sent_before = ps->e.job_id_sent;
  if (emit_frame_head(&ps->e, f, "chunk") < 0 ||
      sb_printf(f, "\"data\":{\"t\":%llu,\"b64\":\"", static_cast<unsigned long long>(now_ms())) < 0 ||
      sb_append_b64(f, bytes, n) < 0 || sb_appendz(f, "\"}}") < 0) {
    ps->e.job_id_sent = sent_before;
    return 0;
  }
  return proto_write_frame_sb(ps->e.fd, f) < 0 ? 1 : 0;
}

}  // namespace

int op_pcap_stream(int fd, const char *req_id, const char *js, const jsmntok_t *args,
                   int args_n, int) {
  pcap_args_t a;
  if (const char *msg = pcap_read_args(js, args, args_n, &a))
    return reply_err(fd, req_id, "EREQ", msg);
  char out[300] = {0};
  arg_get_str(js, args, args_n, "out", out, sizeof out);
  if (out[0] && !pcap_out_path_ok(out)) return reply_err(fd, req_id, "EREQ", "invalid out path");
  char bin[512];
  if (binfind("pcapstream", nullptr, bin, sizeof bin) < 0)
    return reply_err(fd, req_id, "ENOENT", "pcapstream not installed");

  char snap_s[24], opt_out[] = "--out";
  snprintf(snap_s, sizeof snap_s, "%lld", a.snaplen);
  char *argv[PCAP_ARGV_LAST + 2] = {bin, a.iface, snap_s};
  int n = 3;
  if (out[0]) {
    argv[n++] = opt_out;
    argv[n++] = out;
  }
  pcap_split_words(a.bpf, argv, n);

  job_t *job = job_alloc();
  pcap_stream_t ps = {{fd, req_id, job, 0}, {}};
  exec_spec_t spec = {argv, nullptr, nullptr, 0, 600};
  spec.peer_fd = fd;  // a client that hangs up ends the stream
  exec_result_t res;
  if (exec_stream_raw(&spec, pcap_stream_cb, &ps, job, &res) < 0)
    emit_stream_error(&ps.e, "ESPAWN", "pcapstream spawn failed");
  else
    emit_done(&ps.e, res.exit_code, nullptr);
  job_release(job);
  return 0;
}
