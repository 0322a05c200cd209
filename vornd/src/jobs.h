// jobs: the 256-slot job table. A plain job belongs to the request that runs
// a child (exec) and is released when that request ends; a PTY job holds an
// interactive shell on a pseudo-terminal, outlives its request, and keeps
// its recent output in a ring that tailers read from.
//
// Locking: g_jobs_mtx guards the table (id, in_use, is_pty, closing,
// master_fd); each PTY job's rmu guards its ring, tailers, child_exited and
// exit_code. The table lock may be held while taking rmu, never the reverse.
// cancel and pid are atomics: job_cancel writes them under the table lock,
// the runner and the PTY reader read them without it.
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
  std::mutex rmu;
  std::condition_variable rcv;
};

extern job_t g_jobs[JOBS_MAX];

job_t *job_alloc(void);
void job_release(job_t *job);
int job_cancel(const char *id);

// Turns an allocated job into a PTY job for the shell pid on master_fd and
// starts its reader thread. The job takes over master_fd only on success.
int job_pty_start(job_t *job, int master_fd, pid_t pid, int rows, int cols, const char *tty,
                  size_t ring_cap);
int job_pty_set_master(const char *id, int fd);
int job_pty_write(const char *id, const void *bytes, size_t n);
int job_pty_resize(const char *id, int rows, int cols);
job_t *job_pty_acquire(const char *id);
// Copies output from *off; waits while there is none. >0 bytes copied, 0 at
// the end (exit code stored), -1 once the job is cancelled or closing.
ssize_t job_pty_read(job_t *job, uint64_t *off, void *buf, size_t cap, size_t *n, int *exit_code);
void job_pty_tail_release(job_t *job);
int job_pty_close(const char *id);
void jobs_kill_all_ptys(void);
void jobs_kill_all_nonpty(void);
// JSON array of the open PTY jobs; malloc'd, owned by the caller; null when
// out of memory.
char *jobs_pty_list_json(void);
