#include "exec.h"

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jobs.h"

namespace {

struct Line {
  int which;
  std::string text;
};

struct Collector {
  std::vector<Line> lines;
  int stop_after = 0;  // ask to stop the child after this many lines
  std::atomic<int> seen{0};  // lines so far, for other threads to watch
};

int collect(void *ctx, int which, const char *line) {
  auto *c = static_cast<Collector *>(ctx);
  c->lines.push_back({which, line});
  c->seen++;
  return c->stop_after && static_cast<int>(c->lines.size()) >= c->stop_after;
}

exec_result_t run_sh(const std::string &script, Collector *c, int merge = 0, job_t *job = nullptr,
                     int grace = 0) {
  const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  exec_spec_t spec = {const_cast<char *const *>(argv), nullptr, nullptr, merge, grace};
  exec_result_t res;
  EXPECT_EQ(exec_stream(&spec, collect, c, job, &res), 0);
  return res;
}

int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

TEST(ExecLinesTest, SplittingTable) {
  struct {
    const char *script;
    std::vector<std::string> want;
  } cases[] = {
      {"printf 'a\\r\\nb'", {"a", "b"}},
      {"printf '\\n\\nx\\n'", {"", "", "x"}},
      {"printf 'keep\\r'", {"keep\r"}},  // a CR before end of file stays
      {"printf 'mid\\rdle\\n'", {"mid\rdle"}},
      {"true", {}},
  };
  for (auto &c : cases) {
    Collector col;
    exec_result_t r = run_sh(c.script, &col);
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> got;
    for (auto &l : col.lines) got.push_back(l.text);
    EXPECT_EQ(got, c.want) << c.script;
  }
}

TEST(ExecLinesTest, LongLineArrivesInParts) {
  Collector col;
  run_sh("head -c 20000 /dev/zero | tr '\\0' x", &col);
  ASSERT_EQ(col.lines.size(), 3u);
  EXPECT_EQ(col.lines[0].text.size(), 8191u);
  EXPECT_EQ(col.lines[1].text.size(), 8191u);
  EXPECT_EQ(col.lines[2].text.size(), 3618u);
}

// Around the limit: a line of exactly 8191 bytes is one line; one byte more
// spills a single byte into a second line; a CR before the newline goes.
TEST(ExecLinesTest, LinesAtTheLimit) {
  Collector col;
  run_sh("head -c 8191 /dev/zero | tr '\\0' a; echo; head -c 8192 /dev/zero | tr '\\0' b; "
         "printf '\\r\\n'; echo end",
         &col);
  ASSERT_EQ(col.lines.size(), 4u);
  EXPECT_EQ(col.lines[0].text, std::string(8191, 'a'));
  EXPECT_EQ(col.lines[1].text, std::string(8191, 'b'));
  EXPECT_EQ(col.lines[2].text, "b");
  EXPECT_EQ(col.lines[3].text, "end");
}

TEST(ExecLinesTest, StandardErrorSeparateOrMerged) {
  Collector sep;
  exec_result_t r = run_sh("echo out; echo err >&2; exit 3", &sep);
  EXPECT_EQ(r.exit_code, 3);
  ASSERT_EQ(sep.lines.size(), 2u);
  for (auto &l : sep.lines) EXPECT_EQ(l.which, l.text == "out" ? 1 : 2);
  Collector merged;
  run_sh("echo err >&2", &merged, 1);
  ASSERT_EQ(merged.lines.size(), 1u);
  EXPECT_EQ(merged.lines[0].which, 1);
}

TEST(ExecStartTest, UnrunnableProgramOrDirectoryExits127) {
  const char *missing[] = {"/nonexistent/prog", nullptr};
  exec_spec_t spec = {const_cast<char *const *>(missing), nullptr, nullptr, 0, 0};
  exec_result_t res;
  ASSERT_EQ(exec_stream(&spec, nullptr, nullptr, nullptr, &res), 0);
  EXPECT_EQ(res.exit_code, 127);
  const char *pwd[] = {"/bin/pwd", nullptr};
  exec_spec_t in_dir = {const_cast<char *const *>(pwd), nullptr, "/nonexistent-dir", 0, 0};
  ASSERT_EQ(exec_stream(&in_dir, nullptr, nullptr, nullptr, &res), 0);
  EXPECT_EQ(res.exit_code, 127);
}

TEST(ExecStartTest, EnvironmentAndWorkingDirectory) {
  const char *argv[] = {"/bin/sh", "-c", "echo $V; pwd; read x; echo \"in=$x\"", nullptr};
  const char *envp[] = {"V=given", nullptr};
  exec_spec_t spec = {const_cast<char *const *>(argv), const_cast<char *const *>(envp), "/tmp", 0, 0};
  Collector col;
  exec_result_t res;
  ASSERT_EQ(exec_stream(&spec, collect, &col, nullptr, &res), 0);
  ASSERT_EQ(col.lines.size(), 3u);
  EXPECT_EQ(col.lines[0].text, "given");
  EXPECT_EQ(col.lines[1].text, "/tmp");
  EXPECT_EQ(col.lines[2].text, "in=");  // standard input is /dev/null
}

TEST(ExecStopTest, CallbackStopKeepsDeliveringBufferedLines) {
  Collector col;
  col.stop_after = 1;
  exec_result_t r = run_sh("printf '1\\n2\\n3\\n'; exec sleep 30", &col);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(col.lines.size(), 3u);
}

TEST(ExecStopTest, CancelEscalatesToKillAfterGrace) {
  job_t *job = job_alloc();
  ASSERT_NE(job, nullptr);
  std::string id = job->id;
  Collector col;
  std::thread canceller([&] {
    while (col.seen == 0) usleep(1000);  // "ready": the trap is in place
    EXPECT_EQ(job_cancel(id.c_str()), 0);
  });
  exec_result_t r = run_sh("trap '' TERM; echo ready; while :; do sleep 0.05; done", &col, 0, job);
  canceller.join();
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.term_signal, SIGKILL);
  job_release(job);
}

TEST(ExecStopTest, DescendantHoldingPipesDoesNotHoldRunner) {
  Collector col;
  exec_result_t r = run_sh("sleep 30 & echo $!", &col);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(col.lines.size(), 1u);
  pid_t orphan = atoi(col.lines[0].text.c_str());
  ASSERT_GT(orphan, 0);
  kill(orphan, SIGKILL);
}

TEST(ExecRawTest, DeliversBytesUnsplit) {
  const char *argv[] = {"/bin/sh", "-c", "printf 'a\\nb\\0c'", nullptr};
  exec_spec_t spec = {const_cast<char *const *>(argv), nullptr, nullptr, 0, 0};
  std::string got;
  exec_result_t res;
  ASSERT_EQ(exec_stream_raw(
                &spec,
                [](void *ctx, int which, const void *b, size_t n) {
                  EXPECT_EQ(which, 1);
                  static_cast<std::string *>(ctx)->append(static_cast<const char *>(b), n);
                  return 0;
                },
                &got, nullptr, &res),
            0);
  EXPECT_EQ(got, std::string("a\nb\0c", 5));
}

TEST(ExecResourceTest, NoDescriptorOrZombieLeftBehind) {
  int before = open_fds();
  for (int i = 0; i < 50; i++) {
    Collector col;
    run_sh(i % 2 ? "echo x" : "echo y >&2; exit 1", &col, i % 3 == 0);
  }
  EXPECT_EQ(open_fds(), before);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child left to reap
}

TEST(ExecKillNamedTest, OnlyOwnChildrenWithThatName) {
  // An own child named "sleep", and a "sleep" whose parent is not us.
  pid_t own = fork();
  if (own == 0) {
    execl("/bin/sleep", "sleep", "30", nullptr);
    _exit(127);
  }
  Collector col;
  run_sh("sleep 30 >/dev/null 2>&1 & echo $!", &col);
  pid_t stranger = atoi(col.lines.at(0).text.c_str());
  usleep(50000);
  exec_kill_own_children_named("sleep");
  int status;
  ASSERT_EQ(waitpid(own, &status, 0), own);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(kill(stranger, 0), 0);
  kill(stranger, SIGKILL);
  exec_kill_own_children_named("");
}

}  // namespace
