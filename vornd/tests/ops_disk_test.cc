// The disk operations through the daemon's socket: "iostat_stream" against
// the real sysstat iostat of this machine; "fio_run" against the real fio
// and a stand-in that records its command line, put in fio's place by a
// bind mount that only the daemon's mount namespace sees; the zpool
// operations against a stand-in zpool found on PATH that prints recorded
// output and records its command line.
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
    // iostat never ends at an interval of 1 s, so four chunks arriving at
    // all shows one per sample; their spacing is the scheduler's business
    // (a slow daemon may read two samples in one round).
    long long ts = json_num(f, "ts");
    EXPECT_GE(ts, prev) << f;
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

// fio's place, seen by the daemon only: records each command line in
// argv.log; with the file "real" present runs the real fio (copied aside),
// else prints status lines of both formats, leaves a data file and a cut
// report, and exits 3.
const char *const fio_standin =
    "#!/bin/sh\n"
    "d=@DIR@\n"
    "echo \"$*\" >> \"$d/argv.log\"\n"
    "[ -e \"$d/real\" ] && exec \"$d/fio.real\" \"$@\"\n"
    "for a in \"$@\"; do case \"$a\" in\n"
    "  --output=*) out=${a#--output=} ;; --directory=*) dir=${a#--directory=} ;;\n"
    "  --name=*) name=${a#--name=} ;; esac; done\n"
    "printf 'Jobs: 1 (f=1): [W(1)][50.0%%][w=1MiB/s][eta 00m:01s]\\r'\n"
    "printf 'Jobs: 1: [W] [75.5%% done] [eta 1s]\\n'\n"
    "echo 'bad \\\"line\\\"' >&2\n"
    "echo data > \"$dir/$name.0.0\"\n"
    "printf '{\"jobs\": [' > \"$out\"\n"
    "exit 3\n";

struct fio_daemon {
  daemon_proc d;
  std::string bin, target, outside;
  bool started = false;
  fio_daemon() {
    char tmpl[] = "/tmp/vornd-fio-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    bin = tmpl;
    target = bin + "/target";
    outside = bin + "/outside";
    mkdir(target.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    std::string out;
    if (run_capture({"/bin/cp", "/usr/bin/fio", bin + "/fio.real"}, &out) != 0) return;
    std::string script = fio_standin;
    script.replace(script.find("@DIR@"), 5, bin);
    std::string tool = write_tool(bin, "fio", script);
    d.prepare("[paths.fio_targets]\nallow = " + target + "\n");
    d.in_child = [tool] {
      if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
          mount(tool.c_str(), "/usr/bin/fio", nullptr, MS_BIND, nullptr) < 0)
        _exit(126);
    };
    started = d.start(VORND_BIN);
  }
  ~fio_daemon() {
    d.stop(SIGTERM, 5000);
    std::string out;
    run_capture({"/bin/rm", "-rf", bin}, &out);
  }
  void use_real(bool on) {
    if (on) write_tool(bin, "real", "");
    else unlink((bin + "/real").c_str());
  }
  std::vector<std::string> argv_log() {
    std::ifstream f(bin + "/argv.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    unlink((bin + "/argv.log").c_str());
    return lines;
  }
  std::string fio_args(const std::string &more) {
    return "{\"target_dir\":\"" + target + "\"" + (more.empty() ? "" : "," + more) + "}";
  }
};

// Names in a directory, sorted, joined by spaces.
std::string listing(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string s;
  for (auto &n : names) s += (s.empty() ? "" : " ") + n;
  return s;
}

std::vector<std::string> data_of_type(const std::vector<std::string> &frames, const std::string &t) {
  std::vector<std::string> out;
  for (auto &f : frames)
    if (has(f, "\"data\":{\"type\":\"" + t + "\"")) out.push_back(f);
  return out;
}

TEST(FioRunTest, RefusalsInTheirOrder) {
  fio_daemon m;
  ASSERT_TRUE(m.started) << m.d.log();
  std::string file = m.target + "/file";
  write_tool(m.target, "file", "");
  mkdir((m.target + "X").c_str(), 0755);
  symlink(m.outside.c_str(), (m.target + "/to_outside").c_str());
  struct {
    std::string args, code, msg;
  } cases[] = {
      {"{}", "EREQ", "target_dir required"},
      {"{\"target_dir\":\"\"}", "EREQ", "target_dir required"},
      {"{\"target_dir\":\"" + m.bin + "/none\"}", "EBADPATH", "target_dir not resolvable"},
      {"{\"target_dir\":\"" + m.outside + "\",\"test\":\"bogus\"}", "EFORBIDDEN",
       "target_dir not in allowlist"},
      // An entry covers whole path components.
      {"{\"target_dir\":\"" + m.target + "X\"}", "EFORBIDDEN", "target_dir not in allowlist"},
      // Judged where it leads: inside the allowed tree, a link out of it.
      {"{\"target_dir\":\"" + m.target + "/to_outside\"}", "EFORBIDDEN",
       "target_dir not in allowlist"},
      {"{\"target_dir\":\"" + file + "\",\"test\":\"bogus\"}", "ENOTDIR",
       "target_dir not a directory"},
      {m.fio_args("\"test\":\"custom\",\"rw\":\"trim\""), "EREQ", "invalid rw"},
      {m.fio_args("\"test\":\"SEQ1M\""), "EREQ", "unknown test preset"},
      {m.fio_args("\"test\":\"seq1m \""), "EREQ", "unknown test preset"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    conn_t conn(m.d.sock);
    auto frames = stream_all(conn, op_req("fio_run", c.args));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(has(frames[0], "\"event\":\"error\"")) << frames[0];
    EXPECT_EQ(json_str(frames[0], "code"), c.code);
    EXPECT_EQ(json_str(frames[0], "error"), c.msg);
  }
  EXPECT_TRUE(m.argv_log().empty());
  EXPECT_EQ(listing(m.target), "file to_outside");
}

// Command lines of presets and custom tests; every test's output as log
// and progress events; a cut report goes out as text; fio's first failing
// exit code ends the run; nothing is left in the target.
TEST(FioRunTest, CommandLinesEventsAndCleanup) {
  fio_daemon m;
  ASSERT_TRUE(m.started) << m.d.log();
  // Through a link to the allowed directory: the resolved path is used.
  symlink(m.target.c_str(), (m.bin + "/link").c_str());
  struct {
    std::string args;
    std::vector<std::string> argv;
  } cases[] = {
      {"{\"target_dir\":\"" + m.bin + "/link\"}",
       {"--name=SEQ1M_Q8T1_W --ioengine=libaio --rw=write --bs=1M --size=2G --numjobs=1 "
        "--iodepth=8 --scramble_buffers=1 --direct=0",
        "--name=SEQ1M_Q8T1_R --ioengine=libaio --rw=read --bs=1M --size=2G --numjobs=1 "
        "--iodepth=8 --scramble_buffers=1 --direct=0"}},
      {m.fio_args("\"test\":\"rnd4k\",\"size\":\"10GB\",\"direct\":7,\"runtime\":100000"),
       {"--name=RND4K_Q32_W --ioengine=libaio --rw=randwrite --bs=4k --size=10G --numjobs=1 "
        "--iodepth=32 --scramble_buffers=1 --direct=1 --runtime=86400 --time_based",
        "--name=RND4K_Q32_R --ioengine=libaio --rw=randread --bs=4k --size=10G --numjobs=1 "
        "--iodepth=32 --scramble_buffers=1 --direct=1 --runtime=86400 --time_based"}},
      {m.fio_args("\"test\":\"custom\",\"rw\":\"randrw\",\"size\":\"x1\",\"runtime\":-5,"
                  "\"bs\":\"4096b\""),
       {"--name=CUSTOM_randrw --ioengine=libaio --rw=randrw --bs=4096 --size=2G --numjobs=1 "
        "--iodepth=32 --scramble_buffers=1 --direct=0 --unlink=1"}},
      {m.fio_args("\"test\":\"custom\",\"rw\":\"write\",\"iodepth\":5000,\"bs\":\"64k\""),
       {"--name=CUSTOM_write --ioengine=libaio --rw=write --bs=64k --size=2G --numjobs=1 "
        "--iodepth=1024 --scramble_buffers=1 --direct=0 --unlink=1"}},
      {m.fio_args("\"test\":\"custom\",\"iodepth\":0"),
       {"--name=CUSTOM_read --ioengine=libaio --rw=read --bs=1M --size=2G --numjobs=1 "
        "--iodepth=1 --scramble_buffers=1 --direct=0 --unlink=1"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    conn_t conn(m.d.sock);
    auto frames = stream_all(conn, op_req("fio_run", c.args));
    for (auto &f : frames) EXPECT_TRUE(valid_json(f)) << f;
    auto start = data_of_type(frames, "start");
    ASSERT_EQ(start.size(), 1u);
    std::string work = json_str(start[0], "work_dir");
    EXPECT_EQ(work.rfind(m.target + "/___vorn_disk_test___" + std::to_string(m.d.pid) + "_" +
                             json_str(frames[0], "job_id"),
                         0),
              0u)
        << work;
    EXPECT_EQ(json_num(start[0], "total"), static_cast<long long>(c.argv.size()));
    auto logged = m.argv_log();
    ASSERT_EQ(logged.size(), c.argv.size());
    auto done = data_of_type(frames, "test_done");
    auto progress = data_of_type(frames, "progress");
    ASSERT_EQ(done.size(), c.argv.size());
    ASSERT_EQ(progress.size(), 2 * c.argv.size());
    for (size_t i = 0; i < c.argv.size(); i++) {
      std::string name = c.argv[i].substr(7, c.argv[i].find(' ') - 7);
      EXPECT_EQ(logged[i], c.argv[i] + " --output-format=json --output=" + work + "/" + name +
                               ".json --directory=" + work + " --eta=always");
      EXPECT_TRUE(has(done[i], "{\"type\":\"test_done\",\"index\":" + std::to_string(i) +
                                   ",\"raw\":\"{\\\"jobs\\\": [\"}"))
          << done[i];
      EXPECT_TRUE(has(progress[2 * i], "{\"type\":\"progress\",\"index\":" + std::to_string(i) +
                                           ",\"pct\":50.00}"));
      EXPECT_TRUE(has(progress[2 * i + 1], ",\"pct\":75.50}"));
    }
    EXPECT_EQ(data_of_type(frames, "log").size(), 3 * c.argv.size());
    EXPECT_TRUE(has(frames.back(), "\"event\":\"done\"")) << frames.back();
    EXPECT_EQ(json_num(frames.back(), "exit_code"), 3);
    EXPECT_EQ(listing(m.target), "");
  }
}

// Leftovers of daemons that have ended go; a live daemon's directory and
// anything a planted link points at stay.
TEST(FioRunTest, StaleSweepRemovesDeadDaemonsDirectoriesOnly) {
  fio_daemon m;
  ASSERT_TRUE(m.started) << m.d.log();
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  std::string stale = m.target + "/___vorn_disk_test___" + std::to_string(dead) + "_0123456789abcdef";
  std::string stale_link = m.target + "/___vorn_disk_test___" + std::to_string(dead);
  std::string live = m.target + "/___vorn_disk_test___" + std::to_string(getpid());
  for (auto &dir : {stale, stale_link, live}) mkdir(dir.c_str(), 0755);
  write_tool(stale, "SEQ1M_Q8T1_W.0.0", "x");
  write_tool(stale, "SEQ1M_Q8T1_W.json", "x");
  write_tool(live, "keep", "x");
  write_tool(m.outside, "precious", "x");
  symlink((m.outside + "/precious").c_str(), (stale_link + "/precious").c_str());
  conn_t conn(m.d.sock);
  auto frames = stream_all(conn, op_req("fio_run", m.fio_args("\"test\":\"custom\"")));
  EXPECT_TRUE(has(frames.back(), "\"event\":\"done\"")) << frames.back();
  std::vector<std::string> left = {stale_link.substr(m.target.size() + 1),
                                   live.substr(m.target.size() + 1)};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(listing(m.target), left[0] + " " + left[1]);
  EXPECT_EQ(listing(stale_link), "precious");
  EXPECT_EQ(listing(live), "keep");
  EXPECT_EQ(listing(m.outside), "precious");
}

// The real fio: progress from its status lines while it runs, its report
// passed through as JSON, nothing left afterwards.
TEST(FioRunTest, RealFioReportsProgressAndItsReport) {
  fio_daemon m;
  ASSERT_TRUE(m.started) << m.d.log();
  m.use_real(true);
  conn_t conn(m.d.sock);
  conn_timeout(conn, 120);
  auto frames = stream_all(
      conn, op_req("fio_run", m.fio_args("\"test\":\"custom\",\"rw\":\"write\",\"size\":\"4M\","
                                         "\"runtime\":4")));
  for (auto &f : frames) EXPECT_TRUE(valid_json(f)) << f;
  auto done = data_of_type(frames, "test_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(has(done[0], "\"raw\":{")) << done[0];
  EXPECT_TRUE(has(done[0], "\"jobname\" : \"CUSTOM_write\"")) << done[0];
  auto progress = data_of_type(frames, "progress");
  EXPECT_GE(progress.size(), 1u);
  for (auto &p : progress) {
    double pct = static_cast<double>(json_num(p, "pct"));
    EXPECT_TRUE(pct >= 0 && pct <= 100) << p;
  }
  EXPECT_EQ(json_num(frames.back(), "exit_code"), 0) << frames.back();
  EXPECT_EQ(listing(m.target), "");
}

// Cancelled in the first test of "full": no further test starts, and the
// work directory is gone.
TEST(FioRunTest, CancelDuringFirstTestOfFull) {
  fio_daemon m;
  ASSERT_TRUE(m.started) << m.d.log();
  m.use_real(true);
  conn_t conn(m.d.sock);
  conn_timeout(conn, 120);
  std::string first =
      conn.ask(op_req("fio_run", m.fio_args("\"test\":\"full\",\"size\":\"4M\",\"runtime\":60")));
  std::string job = json_str(first, "job_id");
  ASSERT_TRUE(has(first, "\"type\":\"start\"")) << first;
  // fio runs once it has written its first line.
  std::vector<std::string> frames = {first};
  while (data_of_type(frames, "log").empty()) {
    frames.push_back(conn.next());
    ASSERT_TRUE(has(frames.back(), "\"event\":\"chunk\"")) << frames.back();
  }
  conn_t cancel(m.d.sock);
  EXPECT_TRUE(has(cancel.ask(op_req("_cancel", "{\"job_id\":\"" + job + "\"}")), "\"ok\":true"));
  for (auto &f : read_rest(conn)) frames.push_back(f);
  EXPECT_TRUE(has(frames.back(), "\"event\":\"done\"")) << frames.back();
  auto starts = data_of_type(frames, "test_start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(json_num(starts[0], "index"), 0);
  EXPECT_EQ(listing(m.target), "");
}

// zpool's output as recorded from the real tool; each command line goes
// to argv.log.
const char *const zpool_standin =
    "#!/bin/sh\n"
    "echo \"$*\" >> @DIR@/argv.log\n"
    "if [ \"$1\" = list ]; then\n"
    "  printf 'tank\\nbackup\\tONLINE\\nodd\"pool\\n\\ncannot open pools: no such pool\\n'\n"
    "  exit 0\n"
    "fi\n"
    "for i in 1 2; do\n"
    "  echo '                capacity     operations     bandwidth'\n"
    "  echo 'pool          alloc   free   read  write   read  write'\n"
    "  echo '------------  -----  -----  -----  -----  -----  -----'\n"
    "  echo \"tank          1.23G  8.77G     $i     5    512   2M\"\n"
    "  echo '  mirror-0    1.23G  8.77G      0      5  1.50K  2.00M'\n"
    "  echo '    sda           -      -      0      2    512  1.00M'\n"
    "  echo '------------  -----  -----  -----  -----  -----  -----'\n"
    "  echo\n"
    "done\n"
    "exit 4\n";

struct zpool_daemon {
  daemon_proc d;
  std::string bin;
  bool started;
  explicit zpool_daemon(bool with_tool) {
    d.prepare();
    bin = d.dir + "/bin";
    mkdir(bin.c_str(), 0755);
    if (with_tool) {
      std::string script = zpool_standin;
      script.replace(script.find("@DIR@"), 5, bin);
      write_tool(bin, "zpool", script);
    }
    scoped_env path("PATH", bin + ":/usr/bin:/bin");
    started = d.start(VORND_BIN);
  }
  std::string argv_log() {
    std::string out;
    run_capture({"/bin/cat", bin + "/argv.log"}, &out);
    unlink((bin + "/argv.log").c_str());
    return out;
  }
};

TEST(ZpoolTest, IostatStreamSamplesAndCommandLine) {
  zpool_daemon m(true);
  ASSERT_TRUE(m.started);
  struct {
    std::string args, pool, cmdline;
  } cases[] = {
      {"", "", "iostat -v 1\n"},
      {"{\"pool\":\"tank;rm -rf /\"}", "tank", "iostat -v tank 1\n"},
      {"{\"pool\":\";tank\"}", "", "iostat -v 1\n"},
      {"{\"pool\":\"a-b.c_9\"}", "a-b.c_9", "iostat -v a-b.c_9 1\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    conn_t conn(m.d.sock);
    auto frames = stream_all(conn, op_req("zpool_iostat_stream", c.args));
    EXPECT_EQ(m.argv_log(), c.cmdline);
    // Both samples, the last one sent when the tool ends, then its exit code.
    ASSERT_EQ(frames.size(), 3u);
    for (int i = 0; i < 2; i++) {
      EXPECT_TRUE(valid_json(frames[i])) << frames[i];
      EXPECT_TRUE(has(frames[i], "\"mode\":\"zpool\",\"pool\":\"" + c.pool +
                                     "\",\"disks\":{\"tank\":{\"dev_class\":\"zfs_pool\",\"level\":0,"
                                     "\"read_iops\":" + std::to_string(i + 1) +
                                     ".00,\"write_iops\":5.00,\"read_kb\":0.50,\"write_kb\":2048.00},"
                                     "\"mirror-0\":{\"dev_class\":\"zfs_vdev\",\"level\":1,"))
          << frames[i];
      EXPECT_TRUE(has(frames[i], "\"sda\":{\"dev_class\":\"zfs_disk\",\"level\":2,")) << frames[i];
    }
    EXPECT_TRUE(has(frames[2], "\"event\":\"done\",\"ok\":true,\"exit_code\":4")) << frames[2];
  }
}

TEST(ZpoolTest, ListNamesEscapedAndMessagesSkipped) {
  zpool_daemon m(true);
  ASSERT_TRUE(m.started);
  conn_t conn(m.d.sock);
  std::string r = conn.ask(op_req("zpool_list"));
  EXPECT_TRUE(valid_json(r)) << r;
  EXPECT_TRUE(has(r, "\"ok\":true,\"result\":{\"pools\":[{\"name\":\"tank\"},{\"name\":\"backup\"},"
                     "{\"name\":\"odd\\\"pool\"}]}"))
      << r;
  EXPECT_EQ(m.argv_log(), "list -H -o name\n");
}

TEST(ZpoolTest, MissingTool) {
  zpool_daemon m(false);
  ASSERT_TRUE(m.started);
  conn_t conn(m.d.sock);
  auto frames = stream_all(conn, op_req("zpool_iostat_stream"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(json_str(frames[0], "code"), "ENOENT");
  EXPECT_EQ(json_str(frames[0], "error"),
            "zpool not found (tried /sbin/zpool, /usr/sbin/zpool, /usr/local/sbin/zpool, PATH)");
  std::string r = conn.ask(op_req("zpool_list"));
  EXPECT_EQ(json_str(r, "code"), "ENOENT");
  EXPECT_EQ(json_str(r, "error"), "zpool not found");
}

}  // namespace
