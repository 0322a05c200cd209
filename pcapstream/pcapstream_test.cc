// pcapstream as the daemon runs it: a child with its standard output on a
// pipe, capturing loopback traffic the test makes itself (needs root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture_testing.h"

namespace {

std::string slurp(const std::string &path) {
  std::string s;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

// One pcapstream run: its standard output on a pipe the test reads, its
// standard error in a file.
struct run_t {
  pid_t pid = -1;
  int out = -1;
  std::string out_bytes;
  tmp_dir dir;
  int status = -1;

  explicit run_t(const std::vector<std::string> &args) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) return;
    std::string err = dir.path + "/stderr";
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(e, 2);
      std::vector<char *> argv;
      argv.push_back(const_cast<char *>(PCAPSTREAM_BIN));
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(p[1]);
    out = p[0];
  }
  ~run_t() {
    if (pid > 0 && status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  std::string err() const { return slurp(dir.path + "/stderr"); }
  // Reads standard output until it holds n bytes or the deadline passes.
  bool read_until(size_t n, int ms) {
    long long end = mono_ms() + ms;
    while (out_bytes.size() < n && mono_ms() < end) {
      struct pollfd pfd = {out, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t r = read(out, buf, sizeof buf);
      if (r <= 0) break;
      out_bytes.append(buf, static_cast<size_t>(r));
    }
    return out_bytes.size() >= n;
  }
  void close_out() {
    close(out);
    out = -1;
  }
  // Waits up to ms for the exit; its status, or -1.
  int wait_exit(int ms) {
    long long end = mono_ms() + ms;
    while (mono_ms() < end) {
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) return status = st;
      struct timespec t = {0, 20 * 1000000L};
      nanosleep(&t, nullptr);
    }
    return -1;
  }
  // SIGTERM, then everything left on standard output, then the exit.
  int stop() {
    kill(pid, SIGTERM);
    read_until(SIZE_MAX, 10000);
    return wait_exit(10000);
  }
};

struct packet_t {
  unsigned caplen, len;
  int dport;  // UDP destination port, or -1
};

// The records of a pcap stream, read back by libpcap; false if it cannot
// read them.
bool read_back(const std::string &bytes, std::vector<packet_t> *pkts, int *linktype) {
  tmp_dir d;
  std::string f = d.path + "/x.pcap";
  FILE *w = fopen(f.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), w);
  fclose(w);
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t *p = pcap_open_offline(f.c_str(), errbuf);
  if (!p) return false;
  *linktype = pcap_datalink(p);
  struct pcap_pkthdr *h;
  const u_char *b;
  int rc;
  while ((rc = pcap_next_ex(p, &h, &b)) == 1) {
    packet_t k = {h->caplen, h->len, -1};
    // Ethernet, IPv4 without options, UDP.
    if (h->caplen >= 14 + 20 + 8 && b[12] == 0x08 && b[13] == 0 && b[14 + 9] == 17)
      k.dport = b[14 + 20 + 2] << 8 | b[14 + 20 + 3];
    pkts->push_back(k);
  }
  pcap_close(p);
  return rc == PCAP_ERROR_BREAK;
}

const size_t HEADER = 24;

}  // namespace

// The stream holds only what the filter lets through, cut to the snap
// length, each record flushed as it arrives; --out gets the same bytes in a
// new owner-only file; SIGTERM ends the run with the counts on stderr.
TEST(Pcapstream, StreamsFilteredPacketsToStdoutAndOutFile) {
  loopback_udp wanted, other;
  tmp_dir d;
  std::string out_file = d.path + "/copy.pcap";
  std::string filter_port = std::to_string(wanted.port);
  run_t r({"lo", "64", "--out", out_file, "udp", "and", "dst", "port", filter_port});
  ASSERT_TRUE(r.read_until(HEADER, 10000)) << r.err();

  other.send(100, 5);
  wanted.send(100, 5);
  // Five records of 16 header bytes and 64 captured bytes each: they must
  // arrive while the capture still runs.
  EXPECT_TRUE(r.read_until(HEADER + 5 * (16 + 64), 10000)) << r.out_bytes.size();
  int st = r.stop();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(0, WEXITSTATUS(st)) << r.err();

  std::vector<packet_t> pkts;
  int linktype = -1;
  ASSERT_TRUE(read_back(r.out_bytes, &pkts, &linktype));
  EXPECT_EQ(DLT_EN10MB, linktype);
  ASSERT_EQ(5u, pkts.size());
  for (const packet_t &k : pkts) {
    EXPECT_EQ(wanted.port, k.dport);
    EXPECT_EQ(64u, k.caplen);
    EXPECT_EQ(14u + 20 + 8 + 100, k.len);
  }
  EXPECT_NE(std::string::npos, r.err().find("5 packets captured")) << r.err();

  EXPECT_EQ(r.out_bytes, slurp(out_file));
  struct stat sb;
  ASSERT_EQ(0, lstat(out_file.c_str(), &sb));
  EXPECT_EQ(0600u, sb.st_mode & 07777);
}

TEST(Pcapstream, OutPathThatExistsOrIsALinkIsRefused) {
  tmp_dir d;
  std::string target = d.path + "/target";
  FILE *f = fopen(target.c_str(), "w");
  fputs("keep", f);
  fclose(f);
  std::string link = d.path + "/link.pcap";
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  for (const std::string &path : {link, target}) {
    run_t r({"lo", "96", "--out", path});
    int st = r.wait_exit(10000);
    ASSERT_TRUE(WIFEXITED(st)) << path;
    EXPECT_EQ(1, WEXITSTATUS(st)) << path;
    EXPECT_NE(std::string::npos, r.err().find("cannot create")) << r.err();
    EXPECT_EQ("keep", slurp(target));
  }
}

TEST(Pcapstream, CaptureThatCannotBeSetUpExitsWithAMessage) {
  struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"lo", "96", "udp", "and", "nonsense("}, "bad filter"},
      {{"lo", "96", "port", "99999"}, "bad filter"},
      {{"nosuchif0", "96"}, "nosuchif0"},
  };
  for (const auto &c : cases) {
    run_t r(c.args);
    int st = r.wait_exit(10000);
    ASSERT_TRUE(WIFEXITED(st)) << c.message;
    EXPECT_EQ(1, WEXITSTATUS(st)) << c.message;
    EXPECT_NE(std::string::npos, r.err().find(c.message)) << r.err();
    EXPECT_FALSE(r.read_until(1, 100)) << "no stream without a capture";
  }
}

// A reader that goes away ends the capture cleanly, traffic or not.
TEST(Pcapstream, ClosedStdoutEndsTheRun) {
  run_t r({"lo", "96", "udp", "port", "9"});
  ASSERT_TRUE(r.read_until(HEADER, 10000)) << r.err();
  r.close_out();
  int st = r.wait_exit(10000);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(0, WEXITSTATUS(st)) << r.err();
  EXPECT_NE(std::string::npos, r.err().find("packets captured")) << r.err();
}

TEST(Pcapstream, CommandLine) {
  struct {
    std::vector<std::string> args;
    int status;
    const char *out, *err;
  } cases[] = {
      {{"--help"}, 0, "usage: pcapstream IFACE SNAPLEN", ""},
      {{"--version"}, 0, "pcapstream ", ""},
      {{}, 2, "", "usage:"},
      {{"lo"}, 2, "", "usage:"},
      {{"lo", "0"}, 2, "", "bad snap length"},
      {{"lo", "96x"}, 2, "", "bad snap length"},
      {{"lo", "300000"}, 2, "", "bad snap length"},
      {{"lo", "96", "--out"}, 2, "", "--out needs a path"},
  };
  for (const auto &c : cases) {
    run_t r(c.args);
    r.read_until(SIZE_MAX, 10000);
    int st = r.wait_exit(10000);
    ASSERT_TRUE(WIFEXITED(st)) << c.err;
    EXPECT_EQ(c.status, WEXITSTATUS(st)) << c.err;
    EXPECT_NE(std::string::npos, r.out_bytes.find(c.out)) << r.out_bytes;
    EXPECT_NE(std::string::npos, r.err().find(c.err)) << r.err();
  }
}
