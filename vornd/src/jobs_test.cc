#include "jobs.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util.h"

namespace {

TEST(JobTableTest, FullTableThenLowestSlotReusedWithNewId) {
  std::vector<job_t *> jobs;
  for (int i = 0; i < JOBS_MAX; i++) {
    job_t *j = job_alloc();
    ASSERT_NE(j, nullptr) << i;
    jobs.push_back(j);
  }
  EXPECT_EQ(job_alloc(), nullptr);
  std::string old = jobs[5]->id;
  job_release(jobs[5]);
  job_release(jobs[9]);
  job_t *again = job_alloc();
  EXPECT_EQ(again, jobs[5]);
  EXPECT_NE(std::string(again->id), old);
  EXPECT_EQ(strlen(again->id), 16u);
  jobs[9] = nullptr;
  for (job_t *j : jobs) job_release(j);
}

TEST(JobTableTest, CancelByIdSetsFlag) {
  job_t *j = job_alloc();
  EXPECT_EQ(job_cancel("0123456789abcdef"), -1);
  EXPECT_EQ(job_cancel(""), -1);
  EXPECT_EQ(job_cancel(j->id), 0);
  EXPECT_EQ(j->cancel.load(), 1);
  std::string id = j->id;
  job_release(j);
  EXPECT_EQ(job_cancel(id.c_str()), -1);
  char *list = jobs_pty_list_json();
  EXPECT_STREQ(list, "[]");
  free(list);
}

// A shell on a fresh pseudo-terminal, started the way a PTY operation does.
struct Shell {
  int master = -1;
  pid_t pid = -1;
  std::string tty;
};

Shell spawn_shell(const char *script) {
  Shell s;
  s.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(s.master, 0);
  grantpt(s.master);
  unlockpt(s.master);
  s.tty = ptsname(s.master);
  s.pid = fork();
  if (s.pid == 0) {
    setsid();
    int slave = open(s.tty.c_str(), O_RDWR);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) close(slave);
    execl("/bin/sh", "sh", "-c", script, nullptr);
    _exit(127);
  }
  return s;
}

// The caller stays the job's first tailer only with keep_tailer.
job_t *start_pty(const char *script, size_t ring = JOB_PTY_RING, bool keep_tailer = false) {
  Shell s = spawn_shell(script);
  job_t *j = job_alloc();
  EXPECT_NE(j, nullptr);
  EXPECT_EQ(job_pty_start(j, s.master, s.pid, 24, 80, s.tty.c_str(), ring), 0);
  if (!keep_tailer) job_pty_tail_release(j);
  return j;
}

// Reads everything until the end or a cancel; returns the text, and the
// final result of job_pty_read in *last.
std::string tail_all(job_t *j, uint64_t off, int *last, int *exit_code, uint64_t *first_off = nullptr) {
  std::string out;
  char buf[4096];
  bool first = true;
  for (;;) {
    size_t n = 0;
    ssize_t r = job_pty_read(j, &off, buf, sizeof buf, &n, exit_code);
    if (r > 0 && first && first_off) *first_off = off - static_cast<uint64_t>(r);
    first = false;
    if (r <= 0) {
      *last = static_cast<int>(r);
      return out;
    }
    out.append(buf, n);
  }
}

TEST(PtyJobTest, TailerReadsOutputThenExitCode) {
  job_t *j = start_pty("printf 'hello\\n'; exit 7");
  std::string id = j->id;
  ASSERT_EQ(job_pty_acquire(id.c_str()), j);
  int last = 9, code = 0;
  std::string out = tail_all(j, 0, &last, &code);
  EXPECT_NE(out.find("hello"), std::string::npos);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(code, 7);
  job_pty_tail_release(j);
  char *list = jobs_pty_list_json();
  EXPECT_NE(std::string(list).find("\"job_id\":\"" + id + "\",\"tty\":\"/dev/pts/"), std::string::npos);
  EXPECT_NE(std::string(list).find("\"rows\":24,\"cols\":80,\"age\":"), std::string::npos);
  EXPECT_NE(std::string(list).find("\"exited\":true}]"), std::string::npos);
  free(list);
  EXPECT_EQ(job_pty_close(id.c_str()), 0);
  EXPECT_EQ(job_pty_close(id.c_str()), -1);
  EXPECT_EQ(job_pty_acquire(id.c_str()), nullptr);
}

TEST(PtyJobTest, OverwrittenOutputIsSkipped) {
  job_t *j = start_pty("head -c 3000 /dev/zero | tr '\\0' x; exit 0", 1024);
  std::string id = j->id;
  job_pty_acquire(id.c_str());
  int last, code;
  // Wait for the end, then read from 0: the first byte comes from total - 1024.
  {
    std::unique_lock<std::mutex> lock(j->rmu);
    j->rcv.wait(lock, [j] { return j->child_exited != 0; });
  }
  uint64_t first = 0;
  std::string out = tail_all(j, 0, &last, &code, &first);
  EXPECT_EQ(first, j->ring_total - 1024);
  EXPECT_EQ(out.size(), 1024u);
  job_pty_tail_release(j);
  job_pty_close(id.c_str());
}

TEST(PtyJobTest, KilledShellReportsMinusNine) {
  job_t *j = start_pty("exec sleep 30");
  std::string id = j->id;
  job_pty_acquire(id.c_str());
  kill(j->pid, SIGKILL);
  int last, code = 0;
  tail_all(j, 0, &last, &code);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(code, -9);
  job_pty_tail_release(j);
  job_pty_close(id.c_str());
}

TEST(PtyJobTest, WriteResizeAndEcho) {
  job_t *j = start_pty("read line; echo \"got:$line\"; stty size");
  std::string id = j->id;
  EXPECT_EQ(job_pty_resize(id.c_str(), 33, 99), 0);
  EXPECT_EQ(job_pty_write(id.c_str(), "abc\n", 4), 0);
  EXPECT_EQ(job_pty_write("0000000000000000", "x", 1), -1);
  job_pty_acquire(id.c_str());
  int last, code;
  std::string out = tail_all(j, 0, &last, &code);
  EXPECT_NE(out.find("got:abc"), std::string::npos) << out;
  EXPECT_NE(out.find("33 99"), std::string::npos) << out;
  job_pty_tail_release(j);
  job_pty_close(id.c_str());
}

TEST(PtyJobTest, CloseWakesTwoTailersAndSecondCloseReturnsAtOnce) {
  job_t *j = start_pty("exec cat");
  std::string id = j->id;
  int results[2] = {1, 1};
  std::vector<std::thread> tailers;
  for (int k = 0; k < 2; k++) {
    ASSERT_EQ(job_pty_acquire(id.c_str()), j);
    tailers.emplace_back([&, k] {
      int code;
      tail_all(j, 0, &results[k], &code);
      job_pty_tail_release(j);
    });
  }
  // A third tailer that does not read holds the close until it leaves.
  ASSERT_EQ(job_pty_acquire(id.c_str()), j);
  std::thread closer([&] { EXPECT_EQ(job_pty_close(id.c_str()), 0); });
  for (auto &t : tailers) t.join();
  EXPECT_EQ(results[0], -1);
  EXPECT_EQ(results[1], -1);
  EXPECT_EQ(job_pty_close(id.c_str()), 0);  // a close is in progress
  job_pty_tail_release(j);
  closer.join();
  EXPECT_EQ(job_pty_close(id.c_str()), -1);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // the shell was reaped
}

TEST(PtyJobTest, CancelKillsShellButJobStaysListed) {
  job_t *j = start_pty("exec sleep 30");
  std::string id = j->id;
  ASSERT_EQ(job_cancel(id.c_str()), 0);
  {
    std::unique_lock<std::mutex> lock(j->rmu);
    j->rcv.wait(lock, [j] { return j->child_exited != 0; });
  }
  char *list = jobs_pty_list_json();
  EXPECT_NE(std::string(list).find(id + "\""), std::string::npos);
  EXPECT_NE(std::string(list).find("\"exited\":true"), std::string::npos);
  free(list);
  EXPECT_EQ(job_pty_close(id.c_str()), 0);
}

// A tailer that never reads again holds a close for a bounded time only;
// the job stays allocated (and its ring readable) until that tailer leaves.
TEST(PtyJobTest, CloseGivesUpOnAStuckTailerWhichThenFrees) {
  job_t *j = start_pty("exec cat");
  std::string id = j->id;
  ASSERT_EQ(job_pty_acquire(id.c_str()), j);
  uint64_t t0 = now_ms();
  EXPECT_EQ(job_pty_close(id.c_str()), 0);
  uint64_t took = now_ms() - t0;
  EXPECT_GE(took, static_cast<uint64_t>(JOB_CLOSE_TAILER_WAIT_MS) - 100);
  EXPECT_LT(took, static_cast<uint64_t>(JOB_CLOSE_TAILER_WAIT_MS) + 2000);
  EXPECT_EQ(job_pty_acquire(id.c_str()), nullptr);
  EXPECT_EQ(job_pty_close(id.c_str()), 0);  // still going, as far as others can tell
  char *list = jobs_pty_list_json();
  EXPECT_STREQ(list, "[]");
  free(list);
  EXPECT_EQ(j->in_use, 1);
  char buf[64];
  uint64_t off = 0;
  size_t n;
  EXPECT_EQ(job_pty_read(j, &off, buf, sizeof buf, &n, nullptr), -1);
  job_pty_tail_release(j);
  EXPECT_EQ(j->in_use, 0);
  EXPECT_EQ(job_pty_close(id.c_str()), -1);
}

// Input, resizes, attaches and a close on one job at once, the starter
// still its first tailer: nothing is used after it is freed (the sanitizer
// builds watch), and no write lands on a descriptor number the close has
// given back.
TEST(PtyJobTest, WriteResizeAttachAndCloseRace) {
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    job_t *j = start_pty("exec cat >/dev/null", JOB_PTY_RING, true);
    std::string id = j->id;
    std::atomic<bool> closed{false};
    std::vector<std::thread> ts;
    ts.emplace_back([&] {
      while (!closed) job_pty_write(id.c_str(), "x\n", 2);
    });
    ts.emplace_back([&] {
      while (!closed) job_pty_resize(id.c_str(), 30 + round, 90);
    });
    ts.emplace_back([&] {
      while (!closed) {
        job_t *t = job_pty_acquire(id.c_str());
        if (!t) continue;
        char buf[256];
        uint64_t off = 0;
        size_t n;
        job_pty_read(t, &off, buf, sizeof buf, &n, nullptr);
        job_pty_tail_release(t);
      }
    });
    int taken[2] = {-1, -1};
    ts.emplace_back([&] {
      usleep(static_cast<useconds_t>(1000 * (round % 5)));
      EXPECT_EQ(job_pty_close(id.c_str()), 0);
      // The lowest free numbers, likely the master's own.
      EXPECT_EQ(pipe2(taken, O_NONBLOCK | O_CLOEXEC), 0);
      usleep(5000);
      closed = true;
    });
    // The starter reads like the "pty" request does, until the close.
    int last = 1, code;
    tail_all(j, 0, &last, &code);
    EXPECT_EQ(last, -1);
    job_pty_tail_release(j);
    for (auto &t : ts) t.join();
    char c;
    EXPECT_EQ(read(taken[0], &c, 1), -1) << "a write went to a reused descriptor";
    close(taken[0]);
    close(taken[1]);
    EXPECT_EQ(job_pty_close(id.c_str()), -1);
  }
}

}  // namespace
