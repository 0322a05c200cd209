#include "exec.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "jobs.h"
#include "util.h"

static struct rlimit g_child_nofile;
static bool g_child_nofile_set = false;

void exec_keep_child_fd_limit(void) {
  g_child_nofile_set = getrlimit(RLIMIT_NOFILE, &g_child_nofile) == 0;
}

void exec_child_close_fds(void) {
  if (close_range(3, ~0U, 0) < 0) {
    struct rlimit rl;
    int top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 1048576 ? static_cast<int>(rl.rlim_cur) : 1048576;
    for (int fd = 3; fd < top; fd++) close(fd);
  }
  if (g_child_nofile_set) setrlimit(RLIMIT_NOFILE, &g_child_nofile);
}

void exec_child_reset_signals(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  // SIGKILL and SIGSTOP refuse the call; that changes nothing.
  for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

int drain_pipe(int fd, int which, char *carry, size_t *carry_len, line_cb_t cb, void *ctx,
               int *want_kill) {
  // A pipe holds 64 KiB: one read takes what a busy child has written.
  char buf[65536];
  ssize_t r = read(fd, buf, sizeof buf);
  if (r == 0) {
    if (*carry_len > 0) {
      carry[*carry_len] = 0;
      if (cb && cb(ctx, which, carry)) *want_kill = 1;
      *carry_len = 0;
    }
    return -1;
  }
  if (r < 0) return (errno == EINTR || errno == EAGAIN) ? 0 : 1;
  // Splits at newlines a segment at a time. A whole line inside buf goes
  // to the callback in place; the rest passes through carry, which is
  // handed on whenever it is full and another byte must go in.
  char *p = buf, *end = buf + r;
  while (p < end) {
    char *nl = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    char *seg_end = nl ? nl : end;
    if (nl && *carry_len == 0 && nl - p <= EXEC_LINE_MAX - 1) {
      char *stop = (nl > p && nl[-1] == '\r') ? nl - 1 : nl;
      *stop = 0;
      if (cb && cb(ctx, which, p)) *want_kill = 1;
      p = nl + 1;
      continue;
    }
    while (p < seg_end) {
      if (*carry_len == EXEC_LINE_MAX - 1) {
        carry[*carry_len] = 0;
        if (cb && cb(ctx, which, carry)) *want_kill = 1;
        *carry_len = 0;
      }
      size_t room = EXEC_LINE_MAX - 1 - *carry_len;
      size_t n = static_cast<size_t>(seg_end - p) < room ? static_cast<size_t>(seg_end - p) : room;
      memcpy(carry + *carry_len, p, n);
      *carry_len += n;
      p += n;
    }
    if (nl) {
      if (*carry_len > 0 && carry[*carry_len - 1] == '\r') (*carry_len)--;
      carry[*carry_len] = 0;
      if (cb && cb(ctx, which, carry)) *want_kill = 1;
      *carry_len = 0;
      p = nl + 1;
    }
  }
  return 0;
}

// Forks and executes the child with its output on the pipes. Returns the
// child's pid, or -1 with every descriptor closed.
static pid_t spawn(const exec_spec_t *spec, unique_fd *out_r, unique_fd *err_r) {
  int po[2], pe[2] = {-1, -1};
  if (pipe2(po, O_CLOEXEC) < 0) return -1;
  if (!spec->merge_stderr && pipe2(pe, O_CLOEXEC) < 0) {
    close(po[0]);
    close(po[1]);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(po[0]);
    close(po[1]);
    if (pe[0] >= 0) {
      close(pe[0]);
      close(pe[1]);
    }
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the daemon is multithreaded.
    // Its own group (set on both sides of the fork, so it holds before either
    // side goes on) lets a stop reach everything the child starts.
    setpgid(0, 0);
    exec_child_reset_signals();
    dup2(po[1], 1);
    dup2(spec->merge_stderr ? po[1] : pe[1], 2);
    int dn = open("/dev/null", O_RDONLY);
    if (dn >= 0 && dn != 0) {
      dup2(dn, 0);
      close(dn);
    }
    exec_child_close_fds();
    if (spec->cwd && chdir(spec->cwd) < 0) _exit(127);
    if (spec->envp) execve(spec->argv[0], spec->argv, spec->envp);
    else execv(spec->argv[0], spec->argv);
    _exit(127);
  }
  setpgid(pid, pid);
  close(po[1]);
  if (pe[1] >= 0) close(pe[1]);
  fcntl(po[0], F_SETFL, O_NONBLOCK);
  out_r->reset(po[0]);
  if (pe[0] >= 0) {
    fcntl(pe[0], F_SETFL, O_NONBLOCK);
    err_r->reset(pe[0]);
  }
  return pid;
}

bool exec_child_ended(pid_t pid, bool wait, int *code) {
  siginfo_t si;
  for (;;) {
    si.si_pid = 0;
    int r = waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT | (wait ? 0 : WNOHANG));
    if (r == 0) break;
    if (errno != EINTR) return false;
  }
  if (si.si_pid != pid) return false;
  if (code) *code = si.si_code == CLD_EXITED ? si.si_status : -si.si_status;
  return true;
}

void exec_signal_group(pid_t leader, int sig) {
  // Never 0 or below: kill would take those as our own group or everyone.
  if (leader > 0) kill(-leader, sig);
}

struct runner_t {
  const exec_spec_t *spec;
  line_cb_t line_cb;
  raw_cb_t raw_cb;
  void *ctx;
  job_t *job;
};

// Reaps the child. The job forgets the pid first (under the table lock), so
// that nothing signals it once the number is free again.
static void reap(pid_t pid, job_t *job, exec_result_t *res) {
  if (job) job_set_pid(job, 0);
  int status;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) break;
    if (errno == EINTR) continue;
    res->spawn_errno = errno;
    return;
  }
  if (WIFEXITED(status)) {
    res->exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res->exit_code = -1;
    res->term_signal = WTERMSIG(status);
  }
}

static int run(const runner_t *rn, exec_result_t *res) {
  *res = exec_result_t{};
  unique_fd pipes[2];
  pid_t pid = spawn(rn->spec, &pipes[0], &pipes[1]);
  if (pid < 0) return -1;
  if (rn->job) job_set_pid(rn->job, pid);

  const exec_spec_t *spec = rn->spec;
  char carry[2][EXEC_LINE_MAX];
  size_t carry_len[2] = {0, 0};
  int want_kill = 0;
  bool killing = false, killed = false, reaped = false, peer_gone = false;
  uint64_t kill_deadline = 0, orphan_deadline = 0;
  int grace = spec->kill_grace_ms > 0 ? spec->kill_grace_ms : 250;
  long queued = 0;
  uint64_t last_progress = now_ms();

  while (pipes[0].get() >= 0 || pipes[1].get() >= 0) {
    // A client that is behind holds the child back, not the daemon's memory.
    bool held = !peer_gone && queued > EXEC_OUT_HIGH;
    struct pollfd pfd[3];
    int np = 0, idx[3];
    for (int i = 0; i < 2 && !held; i++) {
      if (pipes[i].get() < 0) continue;
      pfd[np] = {pipes[i].get(), POLLIN, 0};
      idx[np++] = i;
    }
    if (spec->peer_fd >= 0 && !peer_gone) {
      // Hang-up and errors are reported without being asked for; requests
      // the client pipelines behind this one stay unread.
      pfd[np] = {spec->peer_fd, static_cast<short>(queued > 0 ? POLLOUT : 0), 0};
      idx[np++] = 2;
    }
    int pr = poll(pfd, static_cast<nfds_t>(np), 200);
    if (pr < 0 && errno != EINTR) break;
    bool peer_took = false;
    for (int k = 0; pr > 0 && k < np; k++) {
      if (!pfd[k].revents) continue;
      int i = idx[k];
      if (i == 2) {
        if (pfd[k].revents & (POLLHUP | POLLERR | POLLNVAL)) peer_gone = true;
        // Room again on a connection that was full: the client is reading.
        if (pfd[k].revents & POLLOUT) peer_took = true;
        continue;
      }
      int rc;
      if (rn->line_cb) {
        rc = drain_pipe(pipes[i].get(), i + 1, carry[i], &carry_len[i], rn->line_cb, rn->ctx,
                        &want_kill);
      } else {
        char buf[16384];
        ssize_t r = read(pipes[i].get(), buf, sizeof buf);
        rc = r == 0 ? -1 : r > 0 ? 0 : (errno == EINTR || errno == EAGAIN) ? 0 : 1;
        if (r > 0 && rn->raw_cb && rn->raw_cb(rn->ctx, i + 1, buf, static_cast<size_t>(r)))
          want_kill = 1;
      }
      // End of file closes the pipe; so does a hard read error, which would
      // otherwise be reported by every poll and spin the loop.
      if (rc != 0) pipes[i].reset();
    }
    uint64_t now = now_ms();
    if (spec->out_flush && !peer_gone) {
      long left = spec->out_flush(rn->ctx);
      if (left < 0) {
        peer_gone = true;
      } else {
        if (peer_took || left == 0) last_progress = now;
        queued = left;
        if (queued > 0 && now - last_progress >= EXEC_PEER_STALL_MS) peer_gone = true;
      }
    }
    if (!killing && (want_kill || peer_gone || (rn->job && rn->job->cancel))) {
      killing = true;
      exec_signal_group(pid, SIGTERM);
      kill_deadline = now + static_cast<uint64_t>(grace);
    }
    if (killing && !killed && now >= kill_deadline) {
      killed = true;
      exec_signal_group(pid, SIGKILL);
    }
    if (killing && !reaped && exec_child_ended(pid, false, nullptr)) {
      // Stopped and ended: what is left of its group goes too, and the
      // child is reaped now, however long its output still takes to leave.
      if (!killed) exec_signal_group(pid, SIGKILL);
      killed = true;
      reap(pid, rn->job, res);
      reaped = true;
    }
    if (held || (pipes[0].get() < 0 && pipes[1].get() < 0)) {
      orphan_deadline = 0;
    } else if (orphan_deadline == 0) {
      if (reaped || exec_child_ended(pid, false, nullptr)) orphan_deadline = now + EXEC_ORPHAN_PIPE_MS;
    } else if (now >= orphan_deadline) {
      break;
    }
  }
  pipes[0].reset();
  pipes[1].reset();
  if (reaped) return 0;
  // A stop that began before the child ended takes the rest of its group.
  if (killing && !killed) exec_signal_group(pid, SIGKILL);
  reap(pid, rn->job, res);
  return 0;
}

int exec_stream(const exec_spec_t *spec, line_cb_t cb, void *ctx, job_t *job, exec_result_t *res) {
  runner_t rn = {spec, cb, nullptr, ctx, job};
  // A null line callback still needs line mode's reading; give it a no-op.
  if (!cb) rn.line_cb = [](void *, int, const char *) { return 0; };
  return run(&rn, res);
}

int exec_stream_raw(const exec_spec_t *spec, raw_cb_t cb, void *ctx, job_t *job,
                    exec_result_t *res) {
  runner_t rn = {spec, nullptr, cb, ctx, job};
  return run(&rn, res);
}

static int read_line(const char *path, char *out, size_t cap) {
  FILE *f = fopen(path, "re");
  if (!f) return -1;
  bool ok = fgets(out, static_cast<int>(cap), f) != nullptr;
  fclose(f);
  if (!ok) return -1;
  out[strcspn(out, "\n")] = 0;
  return 0;
}

// The parent and session ids from /proc/PID/stat; -1 when unreadable.
static int stat_ids(pid_t pid, pid_t *ppid, pid_t *sid) {
  char path[64], stat[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  if (read_line(path, stat, sizeof stat) < 0) return -1;
  const char *rp = strrchr(stat, ')');
  if (!rp) return -1;
  char state;
  int pp, pg, sn;
  if (sscanf(rp + 1, " %c %d %d %d", &state, &pp, &pg, &sn) != 4) return -1;
  *ppid = pp;
  *sid = sn;
  return 0;
}

static pid_t parent_of(pid_t pid) {
  pid_t ppid, sid;
  return stat_ids(pid, &ppid, &sid) < 0 ? -1 : ppid;
}

static bool in_sessions(pid_t pid, const pid_t *leaders, int n) {
  pid_t ppid, sid;
  if (stat_ids(pid, &ppid, &sid) < 0) return false;
  for (int i = 0; i < n; i++)
    if (leaders[i] > 0 && sid == leaders[i]) return true;
  return false;
}

void exec_signal_sessions(const pid_t *leaders, int n, int sig) {
  for (int i = 0; i < n; i++) exec_signal_group(leaders[i], sig);
  DIR *d = opendir("/proc");
  if (!d) return;
  pid_t self = getpid();
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0 || pid == self || !in_sessions(pid, leaders, n)) continue;
    // The descriptor pins the process; the session read after it is that
    // process's, or a later holder's of the number, which can only be in the
    // session too (its id stays reserved while the leader is unreaped).
    unique_fd pfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (pfd.get() < 0 || !in_sessions(pid, leaders, n)) continue;
    syscall(SYS_pidfd_send_signal, pfd.get(), sig, nullptr, 0);
  }
  closedir(d);
}

void exec_kill_own_children_named(const char *name) {
  if (!name || !name[0]) return;
  pid_t self = getpid();
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1) {
      struct timespec ts = {0, 200000000L};
      nanosleep(&ts, nullptr);
    }
    DIR *d = opendir("/proc");
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      pid_t pid = static_cast<pid_t>(atoi(e->d_name));
      if (pid <= 0 || pid == self) continue;
      char path[64], comm[256];
      snprintf(path, sizeof path, "/proc/%d/comm", pid);
      if (read_line(path, comm, sizeof comm) < 0 || strcmp(comm, name) != 0) continue;
      if (parent_of(pid) == self) kill(pid, pass == 0 ? SIGTERM : SIGKILL);
    }
    closedir(d);
  }
}

pid_t exec_detach(const exec_detach_t *d) {
  pid_t mid = fork();
  if (mid < 0) return -1;
  if (mid == 0) {
    // Intermediate process: only async-signal-safe calls (the daemon has
    // threads).
    exec_child_reset_signals();
    setsid();
    if (d->out_fd >= 0) {
      dup2(d->out_fd, 1);
      dup2(d->out_fd, 2);
    }
    int dn = open("/dev/null", O_RDONLY);
    if (dn >= 0 && dn != 0) {
      dup2(dn, 0);
      close(dn);
    }
    exec_child_close_fds();
    if (d->cwd && d->cwd[0] && chdir(d->cwd) < 0) _exit(127);
    pid_t child = fork();
    if (child < 0) _exit(126);
    if (child == 0) {
      if (d->oom_protect) {
        int fd = open("/proc/self/oom_score_adj", O_WRONLY);
        if (fd >= 0) {
          ssize_t n = write(fd, "-1000\n", 6);
          (void)n;
          close(fd);
        }
      }
      struct sigaction sa;
      memset(&sa, 0, sizeof sa);
      sa.sa_handler = SIG_IGN;
      sigaction(SIGHUP, &sa, nullptr);
      execv(d->argv[0], d->argv);
      _exit(127);
    }
    _exit(0);
  }
  int status;
  while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  return mid;
}
