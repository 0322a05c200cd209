#include "ops_pty.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "binfind.h"
#include "config.h"
#include "exec.h"
#include "jobs.h"
#include "util.h"

extern char **environ;

namespace {

enum { PTY_ARGS_MAX = 15, PTY_OUT_MAX = 8192 };

// Sends the job's output from off until the shell has ended and all of it
// went out ("exit" chunk), the job is cancelled or closed, or the client is
// gone. The caller is a registered tailer.
void pty_stream(op_emit_t *e, job_t *job, uint64_t off) {
  unsigned char buf[PTY_OUT_MAX];
  char b64[((PTY_OUT_MAX + 2) / 3) * 4 + 1];
  for (;;) {
    size_t n = 0;
    int code = 0;
    ssize_t r = job_pty_read(job, &off, buf, sizeof buf, &n, &code);
    if (r < 0) return;
    sb_guard g;
    if (r == 0) {
      sb_printf(&g, "{\"type\":\"exit\",\"exit_code\":%d}", code);
      emit_chunk(e, g.sb.buf, g.sb.len);
      return;
    }
    size_t len = b64_encode(buf, n, b64);
    sb_printf(&g, "{\"type\":\"out\",\"b64\":\"%.*s\"}", static_cast<int>(len), b64);
    if (emit_chunk(e, g.sb.buf, g.sb.len) < 0) return;
  }
}

void send_open(op_emit_t *e, const char *job_id, const char *tty) {
  sb_guard g;
  sb_printf(&g, "{\"type\":\"open\",\"job_id\":\"%s\",\"tty\":\"", job_id);
  sb_json_escape(&g, tty, strlen(tty));
  sb_appendz(&g, "\"}");
  emit_chunk(e, g.sb.buf, g.sb.len);
}

// The shell's environment: the daemon's own with PWD, TERM (only when
// unset), ENV and SHELL (only when given) replaced or added. Built before
// the fork because the child of a threaded process may not allocate.
struct shell_env_t {
  std::vector<std::string> vars;
  std::vector<char *> ptrs;
  int pwd_index = -1;

  void set(const char *name, const std::string &value, bool keep_existing) {
    std::string prefix = std::string(name) + "=";
    for (std::string &v : vars) {
      if (v.compare(0, prefix.size(), prefix) != 0) continue;
      if (!keep_existing) v = prefix + value;
      return;
    }
    vars.push_back(prefix + value);
  }
  void build(const char *shell_env) {
    for (char **p = environ; p && *p; p++) vars.emplace_back(*p);
    set("PWD", "/", false);
    set("TERM", "xterm-256color", true);
    set("ENV", PTY_SHELLRC, false);
    if (shell_env) set("SHELL", shell_env, false);
    for (std::string &v : vars) {
      if (v.compare(0, 4, "PWD=") == 0) pwd_index = static_cast<int>(ptrs.size());
      ptrs.push_back(v.data());
    }
    ptrs.push_back(nullptr);
  }
};

// Fails the request: error event, job released.
int pty_fail(op_emit_t *e, job_t *job, const char *code, const char *msg) {
  emit_stream_error(e, code, msg);
  job_release(job);
  return 0;
}

}  // namespace

int op_pty(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n, int) {
  job_t *job = job_alloc();
  op_emit_t e = {fd, req_id, job, 0};
  if (!job) {
    emit_stream_error(&e, "EBUSY", "job table full");
    return 0;
  }
  char cmd[256] = "/bin/sh";
  arg_get_str(js, args, args_n, "cmd", cmd, sizeof cmd);
  if (!cfg_allow_exact(&config_current()->pty_shells, cmd))
    return pty_fail(&e, job, "EFORBIDDEN", "cmd not in pty allowlist");
  char path[512];
  if (cmd[0] == '/') {
    if (!binfind_is_tool(cmd)) return pty_fail(&e, job, "ENOENT", "shell not executable");
    snprintf(path, sizeof path, "%s", cmd);
  } else if (binfind(cmd, nullptr, path, sizeof path) < 0) {
    return pty_fail(&e, job, "ENOENT", "shell not found");
  }
  char argbuf[PTY_ARGS_MAX][256];
  int nargs = arg_array_strs(js, args, args_n, "argv", argbuf, PTY_ARGS_MAX);
  char *argv[PTY_ARGS_MAX + 2];
  int k = 0;
  argv[k++] = path;
  for (int i = 0; i < nargs; i++) argv[k++] = argbuf[i];
  argv[k] = nullptr;
  char shell_env[256] = "";
  arg_get_str(js, args, args_n, "shell_env", shell_env, sizeof shell_env);
  int rows = static_cast<int>(arg_get_int(js, args, args_n, "rows", 24));
  int cols = static_cast<int>(arg_get_int(js, args, args_n, "cols", 80));

  unique_fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  char tty[64] = "";
  if (master.get() < 0 || grantpt(master.get()) < 0 || unlockpt(master.get()) < 0 ||
      ptsname_r(master.get(), tty, sizeof tty) != 0)
    return pty_fail(&e, job, "EIO", "openpty failed");
  unique_fd slave(open(tty, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) return pty_fail(&e, job, "EIO", "openpty failed");
  struct winsize ws = {};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  ioctl(master.get(), TIOCSWINSZ, &ws);

  shell_env_t env;
  env.build(shell_env[0] == '/' ? shell_env : nullptr);
  char **envp = env.ptrs.data();
  int pwd_index = env.pwd_index;

  pid_t pid = fork();
  if (pid < 0) return pty_fail(&e, job, "ESPAWN", "fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the daemon has threads.
    exec_child_reset_signals();
    int s = slave.get();
    setsid();
    ioctl(s, TIOCSCTTY, 0);
    dup2(s, 0);
    dup2(s, 1);
    dup2(s, 2);
    exec_child_close_fds();
    if (chdir("/") < 0 && pwd_index >= 0) {
      // Not in "/": drop PWD rather than name a directory the shell is not in.
      for (int i = pwd_index; envp[i]; i++) envp[i] = envp[i + 1];
    }
    execve(path, argv, envp);
    _exit(127);
  }
  slave.reset();
  if (job_pty_start(job, master.get(), pid, rows, cols, tty, JOB_PTY_RING) < 0) {
    kill(pid, SIGHUP);
    master.reset();
    // The shell is ours until reaped: end it and leave no zombie behind.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return pty_fail(&e, job, "EIO", "pty reader start failed");
  }
  master.release();  // the job owns it now

  // This request is the job's first tailer from the start, so a close
  // (the job is listed already) cannot free it under the "open" chunk.
  send_open(&e, job->id, tty);
  pty_stream(&e, job, 0);
  job_pty_tail_release(job);
  emit_done(&e, 0, nullptr);
  return 0;
}

int op_pty_attach(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                  int) {
  char id[32] = "";
  arg_get_str(js, args, args_n, "job_id", id, sizeof id);
  long long since = arg_get_int(js, args, args_n, "since", 0);
  op_emit_t e = {fd, req_id, nullptr, 0};
  job_t *job = job_pty_acquire(id);
  if (!job) {
    emit_stream_error(&e, "ENOENT", "no such pty job");
    return 0;
  }
  e.job = job;
  // id and tty stay fixed while this request is a tailer: a close waits
  // for every tailer to leave before it frees the job.
  send_open(&e, job->id, job->tty);
  pty_stream(&e, job, since > 0 ? static_cast<uint64_t>(since) : 0);
  job_pty_tail_release(job);
  emit_done(&e, 0, nullptr);
  return 0;
}

int op_pty_list(int fd, const char *req_id, const char *, const jsmntok_t *, int, int) {
  char *list = jobs_pty_list_json();
  int r = reply_ok(fd, req_id, list ? list : "[]");
  free(list);
  return r;
}

int op_pty_input(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                 int) {
  char id[32] = "";
  char b64[8192] = "";
  arg_get_str(js, args, args_n, "job_id", id, sizeof id);
  arg_get_str(js, args, args_n, "b64", b64, sizeof b64);
  if (!id[0] || !b64[0]) return reply_err(fd, req_id, "EREQ", "job_id and b64 required");
  unsigned char bytes[8192];
  ssize_t n = b64_decode(b64, strlen(b64), bytes, sizeof bytes);
  if (n < 0) return reply_err(fd, req_id, "EBADREQ", "bad base64");
  if (job_pty_write(id, bytes, static_cast<size_t>(n)) < 0)
    return reply_err(fd, req_id, "ENOENT", "no such pty job");
  return reply_ok(fd, req_id, "{\"written\":true}");
}

int op_pty_resize(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                  int) {
  char id[32] = "";
  arg_get_str(js, args, args_n, "job_id", id, sizeof id);
  if (!id[0]) return reply_err(fd, req_id, "EREQ", "job_id required");
  int rows = static_cast<int>(arg_get_int(js, args, args_n, "rows", 24));
  int cols = static_cast<int>(arg_get_int(js, args, args_n, "cols", 80));
  if (job_pty_resize(id, rows, cols) < 0) return reply_err(fd, req_id, "ENOENT", "no such pty job");
  return reply_ok(fd, req_id, "{\"resized\":true}");
}

int op_pty_close(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                 int) {
  char id[32] = "";
  arg_get_str(js, args, args_n, "job_id", id, sizeof id);
  if (!id[0]) return reply_err(fd, req_id, "EREQ", "job_id required");
  if (job_pty_close(id) < 0) return reply_err(fd, req_id, "ENOENT", "no such job");
  return reply_ok(fd, req_id, "{\"closed\":true}");
}
