// The disk operations through the daemon's socket: "iostat_stream" against
// the real sysstat iostat of this machine.
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "ops_fixture.h"
#include "util.h"

namespace {

bool valid_json(const std::string &s) { return json_is_value(s.data(), s.size()) == 1; }

struct disk_daemon {
  daemon_proc d;
  bool started;
  explicit disk_daemon(const std::string &extra = "") {
    d.prepare(extra);
    started = d.start(VORND_BIN);
  }
};

// Reads chunk frames of a stream until n have come (or the stream ends).
std::vector<std::string> chunks(conn_t &c, size_t n, std::string *last) {
  std::vector<std::string> out;
  while (out.size() < n) {
    std::string f = c.next();
    *last = f;
    if (!has(f, "\"event\":\"chunk\"")) break;
    out.push_back(f);
  }
  return out;
}

TEST(IostatStreamTest, RealIostatGivesOneChunkPerSecondAndStopsOnCancel) {
  disk_daemon m;
  ASSERT_TRUE(m.started);
  conn_t c(m.d.sock);
  conn_timeout(c, 60);
  std::string first = c.ask(op_req("iostat_stream"));
  ASSERT_TRUE(has(first, "\"event\":\"chunk\",\"job_id\":\"")) << first;
  std::string job = json_str(first, "job_id");
  std::string last;
  std::vector<std::string> got = {first};
  for (auto &f : chunks(c, 3, &last)) got.push_back(f);
  ASSERT_EQ(got.size(), 4u) << last;
  long long prev = -1;
  for (auto &f : got) {
    EXPECT_TRUE(valid_json(f)) << f;
    EXPECT_TRUE(has(f, "\"mode\":\"iostat\",\"disks\":{\"")) << f;
    long long ts = json_num(f, "ts");
    // One sample per interval, not all of them at the end.
    if (prev >= 0) {
      EXPECT_GE(ts - prev, 500) << f;
    }
    prev = ts;
  }
  // The machine's disks are there (the first row of /proc/diskstats that
  // is not a loop device is one of them).
  std::string stats;
  ASSERT_EQ(run_capture({"/bin/sh", "-c", "awk '$3 !~ /^loop/ {print $3; exit}' /proc/diskstats"},
                        &stats),
            0);
  while (!stats.empty() && stats.back() == '\n') stats.pop_back();
  if (!stats.empty()) {
    EXPECT_TRUE(has(got[1], "\"" + stats + "\":{\"dev_class\":")) << got[1];
  }

  conn_t cancel(m.d.sock);
  EXPECT_TRUE(has(cancel.ask(op_req("_cancel", "{\"job_id\":\"" + job + "\"}")), "\"ok\":true"));
  auto rest = read_rest(c);
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(has(rest.back(), "\"event\":\"done\"")) << rest.back();
}

// The daemon's children whose command name is comm.
int children_named(pid_t daemon, const std::string &comm) {
  std::string kids;
  run_capture({"/bin/sh", "-c",
               "cat /proc/" + std::to_string(daemon) + "/task/*/children 2>/dev/null"},
              &kids);
  int n = 0;
  size_t at = 0;
  while (at < kids.size()) {
    size_t end = kids.find(' ', at);
    if (end == std::string::npos) end = kids.size();
    std::string pid = kids.substr(at, end - at), name;
    at = end + 1;
    if (pid.empty() || pid == "\n") continue;
    run_capture({"/bin/cat", "/proc/" + pid + "/comm"}, &name);
    if (name == comm + "\n") n++;
  }
  return n;
}

bool wait_children(pid_t daemon, const std::string &comm, int n, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (children_named(daemon, comm) == n) return true;
    usleep(50000);
  }
  return children_named(daemon, comm) == n;
}

// A second stream ends the first one's iostat (the first request ends
// with "done"); a client that hangs up has its iostat stopped.
TEST(IostatStreamTest, SecondStreamEndsTheFirstAndAGoneClientStopsIostat) {
  disk_daemon m;
  ASSERT_TRUE(m.started);
  conn_t a(m.d.sock);
  conn_timeout(a, 60);
  EXPECT_TRUE(has(a.ask(op_req("iostat_stream")), "\"event\":\"chunk\""));
  {
    conn_t b(m.d.sock);
    conn_timeout(b, 60);
    EXPECT_TRUE(has(b.ask(op_req("iostat_stream")), "\"event\":\"chunk\""));
    auto rest = read_rest(a);
    ASSERT_FALSE(rest.empty());
    EXPECT_TRUE(has(rest.back(), "\"event\":\"done\"")) << rest.back();
    EXPECT_TRUE(wait_children(m.d.pid, "iostat", 1, 10000));
  }
  EXPECT_TRUE(wait_children(m.d.pid, "iostat", 0, 30000));
}

}  // namespace
