// jobs: the 256-slot job table. A plain job belongs to the request that runs
// a child (exec) and is released when that request ends; a PTY job holds an
// interactive shell on a pseudo-terminal, outlives its request, and keeps
// its recent output in a ring that tailers read from.
//
// Locking: g_jobs_mtx guards the table (id, in_use, is_pty, closing,
// master_fd, refs, pid); each PTY job's rmu guards its ring, tailers,
// child_exited and exit_code. The table lock may be held while taking rmu,
// never the reverse. cancel is atomic: job_cancel writes it under the table
// lock, the runner and the PTY reader read it without it.
//
// Signals: a job's child leads its own process group (a PTY shell its own
// session), and the whole group or session is signalled, always under the
// table lock and only while pid is set. pid is set from the spawn until the
// child is about to be reaped: whoever reaps it clears pid under the table
// lock first (job_set_pid), so no signal can reach a reused pid. A PTY shell
// that has ended stays unreaped (its session id cannot be reused) until
// job_pty_close reaps it.
//
// Lifetime of a PTY job: refs counts the table's own hold (dropped by
// job_pty_close) and every request using the job (tailers, pty_input,
// pty_resize). The master descriptor, the ring and the slot are freed by
// whoever drops the last reference, so a close that stops waiting for a
// stuck tailer never frees anything under it.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

enum { JOBS_MAX = 256, JOB_PTY_RING = 524288 };

struct job_t {
  char id[17];
  std::atomic<pid_t> pid;
  std::atomic<int> cancel;
  int in_use;
  int master_fd;
  int is_pty;
  int closing;
  int rows, cols;
  char tty[64];
  long created;
  unsigned char *ring;
  size_t ring_cap;
  size_t ring_len;
  uint64_t ring_total;
  int child_exited;
  int exit_code;
  int reader_started;
  pthread_t reader;
  int tailers;
  int refs;
  std::mutex rmu;
  std::condition_variable rcv;
};

// Never destroyed: threads may still wait on a job's rcv while the process
// exits.
extern job_t (&g_jobs)[JOBS_MAX];

enum {
  // How long job_pty_close waits for tailers to leave before it goes on and
  // leaves the freeing to the last of them.
  JOB_CLOSE_TAILER_WAIT_MS = 2000,
};

job_t *job_alloc(void);
void job_release(job_t *job);
int job_cancel(const char *id);
// Records the job's child (the runner, after the spawn) or its absence (0,
// before the child is reaped). Under the table lock.
void job_set_pid(job_t *job, pid_t pid);

// Turns an allocated job into a PTY job for the shell pid on master_fd and
// starts its reader thread. The job takes over master_fd only on success;
// the caller is then the job's first tailer (leave with
// job_pty_tail_release), so that a close cannot free it under the caller.
int job_pty_start(job_t *job, int master_fd, pid_t pid, int rows, int cols, const char *tty,
                  size_t ring_cap);
int job_pty_set_master(const char *id, int fd);
int job_pty_write(const char *id, const void *bytes, size_t n);
int job_pty_resize(const char *id, int rows, int cols);
job_t *job_pty_acquire(const char *id);
// Copies output from *off; waits while there is none. >0 bytes copied, 0 at
// the end (exit code stored), -1 once the job is cancelled or closing.
ssize_t job_pty_read(job_t *job, uint64_t *off, void *buf, size_t cap, size_t *n, int *exit_code);
// Leaves as a tailer; the job must not be used afterwards.
void job_pty_tail_release(job_t *job);
// Ends the shell and its whole session; waits at most
// JOB_CLOSE_TAILER_WAIT_MS for tailers (the last one then frees the job).
int job_pty_close(const char *id);
// Shutdown: every child's group (every shell's session) gets the first
// signal, then 200 ms later SIGKILL. Neither waits for anything else.
void jobs_kill_all_ptys(void);
void jobs_kill_all_nonpty(void);
// JSON array of the open PTY jobs; malloc'd, owned by the caller; null when
// out of memory.
char *jobs_pty_list_json(void);
