#include "ops_marrowick.h"

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "binfind.h"
#include "exec.h"
#include "jobs.h"
#include "ops_basic.h"
#include "util.h"

namespace {

struct mk_ctx_t {
  op_emit_t *e;
};

// Tester events go out as they are; anything else it prints is a log line.
// A line that begins like an event but is not one whole JSON value (cut,
// garbled, not UTF-8) is a log line too: the client can rely on a chunk's
// "data" being an event object. A run whose client is gone is stopped: its
// result could reach no one.
int mk_cb(void *ctx, int which, const char *line) {
  op_emit_t *e = static_cast<mk_ctx_t *>(ctx)->e;
  if (!line[0]) return 0;
  size_t n = strlen(line);
  int r;
  if (which == 1 && line[0] == '{' && json_is_value(line, n)) r = emit_chunk(e, line, n);
  else r = emit_log(e, which, line);
  return r < 0 ? 1 : 0;
}

}  // namespace

int op_marrowick_run(int fd, const char *req_id, const char *js, const jsmntok_t *args,
                     int args_n, int) {
  job_t *job = job_alloc();
  op_emit_t e = {fd, req_id, job, 0};
  char path[512];
  if (binfind("marrowick", "marrowick", path, sizeof path) < 0) {
    emit_stream_error(&e, "ENOENT", "marrowick binary not found");
    job_release(job);
    return 0;
  }
  if (arg_get_bool(js, args, args_n, "confirm", 0) != 1) {
    emit_stream_error(&e, "EREQ", "confirm=true required");
    job_release(job);
    return 0;
  }
  long long passes = arg_get_int(js, args, args_n, "passes", 1);
  if (passes < 1) passes = 1;
  if (passes > 16) passes = 16;
  int extended = arg_get_bool(js, args, args_n, "extended", 0) == 1;
  char profile[16] = "", mode[32] = "", mem[32] = "", profile_flag[24] = "", passes_s[16];
  arg_get_str(js, args, args_n, "profile", profile, sizeof profile);
  arg_get_str(js, args, args_n, "mode", mode, sizeof mode);
  arg_get_str(js, args, args_n, "mem", mem, sizeof mem);
  snprintf(passes_s, sizeof passes_s, "%lld", passes);
  if (!strcmp(profile, "quick") || !strcmp(profile, "standard") || !strcmp(profile, "thorough"))
    snprintf(profile_flag, sizeof profile_flag, "--%s", profile);

  char opt_json[] = "--json", opt_full[] = "--full", opt_ext[] = "--extended-tests",
       opt_mem[] = "--mem", opt_passes[] = "--passes";
  char *argv[10];
  int n = 0;
  argv[n++] = path;
  argv[n++] = opt_json;
  if (!strcmp(mode, "full")) argv[n++] = opt_full;
  if (profile_flag[0]) argv[n++] = profile_flag;
  if (extended) argv[n++] = opt_ext;
  if (mem[0]) {
    argv[n++] = opt_mem;
    argv[n++] = mem;
  }
  argv[n++] = opt_passes;
  argv[n++] = passes_s;
  argv[n] = nullptr;

  exec_spec_t spec = {argv, nullptr, nullptr, 0, 500};
  spec.peer_fd = fd;  // a client that hangs up stops a quiet tester too
  mk_ctx_t ctx = {&e};
  exec_result_t res;
  if (exec_stream(&spec, mk_cb, &ctx, job, &res) < 0)
    emit_stream_error(&e, "ESPAWN", "failed to spawn marrowick");
  else
    emit_done(&e, res.exit_code, nullptr);
  job_release(job);
  return 0;
}

static void send_signal(int pidfd, int pid, int sig) {
  if (pidfd >= 0) syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
  else kill(pid, sig);
}

static int kill_named(const char *name, bool dash_suffix) {
  size_t len = strlen(name);
  DIR *d = opendir("/proc");
  if (!d) return 0;
  int killed = 0;
  while (struct dirent *ent = readdir(d)) {
    if (ent->d_name[0] < '0' || ent->d_name[0] > '9') continue;
    int pid = atoi(ent->d_name);
    if (pid < 2) continue;
    // The process is held by a pidfd from before its name is checked, so
    // the late SIGKILL cannot reach another process that reuses the pid
    // after the tester has ended and been reaped.
    unique_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    char comm[64];
    if (read_proc_comm(pid, comm, sizeof comm) < 0) continue;
    if (strcmp(comm, name) != 0 && !(dash_suffix && !strncmp(comm, name, len) && comm[len] == '-'))
      continue;
    send_signal(pidfd.get(), pid, SIGTERM);
    struct timespec ts = {0, 100000000L};
    nanosleep(&ts, nullptr);
    send_signal(pidfd.get(), pid, SIGKILL);
    killed++;
  }
  closedir(d);
  return killed;
}

int kill_by_name(const char *name) { return kill_named(name, false); }

int kill_by_name_suffixed(const char *name) { return kill_named(name, true); }

int op_marrowick_kill(int fd, const char *req_id, const char *, const jsmntok_t *, int, int) {
  char result[32];
  snprintf(result, sizeof result, "{\"killed\":%d}", kill_by_name("marrowick"));
  return reply_ok(fd, req_id, result);
}
