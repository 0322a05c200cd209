// pcapstream: captures packets on one interface and writes them as a pcap
// stream (global header, then one record per packet) to standard output as
// they arrive, and with "--out" the same stream to a new file. The agent
// daemon runs it for live packet streams and forwards its standard output
// untouched; it ends on SIGTERM/SIGINT or when standard output is closed,
// and reports its packet counts on standard error.
//
//   pcapstream IFACE SNAPLEN [--out PATH] [FILTER WORD...]
//
// Exit status: 0 after a clean end (a closed standard output is one), 1 when
// the capture could not be set up or the --out file could not be written, 2
// for a bad command line.
#include <errno.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

const char VERSION[] = "pcapstream 1.0";

const char USAGE[] =
    "usage: pcapstream IFACE SNAPLEN [--out PATH] [FILTER WORD...]\n"
    "       pcapstream --help | --version\n"
    "\n"
    "Captures packets on IFACE (not promiscuous), at most SNAPLEN bytes of\n"
    "each (1 to 262144), that match the filter (pcap-filter syntax, its words\n"
    "joined by spaces), and writes them as a pcap stream to standard output,\n"
    "flushed as they arrive. With --out the same stream also goes to PATH,\n"
    "which must not exist yet (created with mode 0600, never through a link).\n"
    "Ends on SIGTERM, SIGINT or a closed standard output and prints the\n"
    "packet counts on standard error.\n"
    "\n"
    "Exit status: 0 clean end, 1 capture or output failure, 2 bad usage.\n";

// How long a read waits for packets before the stream is flushed and the
// outputs are looked at again: the latency bound of the stream.
const int READ_TIMEOUT_MS = 200;
// Kernel buffer: room for a burst while the reader waits on a slow client.
const int KERNEL_BUFFER = 32 << 20;
// Standard output is written in pieces of this size or at each flush.
const size_t OUT_BUFFER = 256 << 10;
// Standard output's pipe is widened to this, or to the system's limit.
const int PIPE_BUFFER = 4 << 20;

volatile sig_atomic_t g_stop = 0;

// Installed without SA_RESTART, so the signal also ends the wait for packets.
void on_stop(int) { g_stop = 1; }

struct options_t {
  const char *iface = nullptr;
  int snaplen = 0;
  const char *out = nullptr;
  std::string filter;
};

// 0, or 2 after a usage message; -1 when --help/--version was answered.
int parse_args(int argc, char **argv, options_t *o) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(USAGE, stdout);
    return -1;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    puts(VERSION);
    return -1;
  }
  if (argc < 3 || argv[1][0] == '-' || !argv[1][0]) {
    fputs(USAGE, stderr);
    return 2;
  }
  o->iface = argv[1];
  char *end = nullptr;
  errno = 0;
  long snap = strtol(argv[2], &end, 10);
  if (errno || !argv[2][0] || *end || snap < 1 || snap > 262144) {
    fprintf(stderr, "pcapstream: bad snap length '%s' (1 to 262144)\n", argv[2]);
    return 2;
  }
  o->snaplen = static_cast<int>(snap);
  int i = 3;
  if (i < argc && strcmp(argv[i], "--out") == 0) {
    if (i + 1 >= argc || !argv[i + 1][0]) {
      fputs("pcapstream: --out needs a path\n", stderr);
      return 2;
    }
    o->out = argv[i + 1];
    i += 2;
  }
  for (; i < argc; i++) {
    if (!o->filter.empty()) o->filter += ' ';
    o->filter += argv[i];
  }
  return 0;
}

// Opens and activates the capture with the filter applied; null after a
// message on standard error.
pcap_t *open_capture(const options_t &o) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_t *p = pcap_create(o.iface, errbuf);
  if (!p) {
    fprintf(stderr, "pcapstream: %s: %s\n", o.iface, errbuf);
    return nullptr;
  }
  pcap_set_snaplen(p, o.snaplen);
  pcap_set_promisc(p, 0);
  pcap_set_timeout(p, READ_TIMEOUT_MS);
  pcap_set_buffer_size(p, KERNEL_BUFFER);
  int rc = pcap_activate(p);
  if (rc < 0) {
    fprintf(stderr, "pcapstream: %s: %s\n", o.iface,
            rc == PCAP_ERROR ? pcap_geterr(p) : pcap_statustostr(rc));
    pcap_close(p);
    return nullptr;
  }
  if (rc > 0) fprintf(stderr, "pcapstream: %s: warning: %s\n", o.iface, pcap_statustostr(rc));
  struct bpf_program prog;
  if (pcap_compile(p, &prog, o.filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) < 0) {
    fprintf(stderr, "pcapstream: bad filter '%s': %s\n", o.filter.c_str(), pcap_geterr(p));
    pcap_close(p);
    return nullptr;
  }
  rc = pcap_setfilter(p, &prog);
  pcap_freecode(&prog);
  if (rc < 0) {
    fprintf(stderr, "pcapstream: cannot apply filter: %s\n", pcap_geterr(p));
    pcap_close(p);
    return nullptr;
  }
  return p;
}

// A new file for the copy of the stream: created exclusively, never through
// a link, owner-only. null after a message.
FILE *create_out(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "pcapstream: cannot create %s: %s\n", path, strerror(errno));
    return nullptr;
  }
  fchmod(fd, 0600);  // whatever the umask
  FILE *f = fdopen(fd, "wb");
  if (!f) {
    fprintf(stderr, "pcapstream: %s: %s\n", path, strerror(errno));
    close(fd);
    unlink(path);
  }
  return f;
}

struct sinks_t {
  pcap_dumper_t *out;   // standard output
  pcap_dumper_t *file;  // the --out copy, or null
  unsigned long long packets;
};

void on_packet(u_char *user, const struct pcap_pkthdr *h, const u_char *bytes) {
  sinks_t *s = reinterpret_cast<sinks_t *>(user);
  pcap_dump(reinterpret_cast<u_char *>(s->out), h, bytes);
  if (s->file) pcap_dump(reinterpret_cast<u_char *>(s->file), h, bytes);
  s->packets++;
}

// A reader that falls behind for a moment should find the packets waiting
// in the pipe, not leave them to overflow the kernel's capture buffer while
// a write waits: standard output, when it is a pipe, is made as large as the
// system allows an unprivileged process (best effort).
void widen_pipe(int fd) {
  int cur = fcntl(fd, F_GETPIPE_SZ);
  if (cur < 0) return;  // not a pipe
  int want = PIPE_BUFFER;
  FILE *f = fopen("/proc/sys/fs/pipe-max-size", "re");
  if (f) {
    int max = 0;
    if (fscanf(f, "%d", &max) == 1 && max > 0 && max < want) want = max;
    fclose(f);
  }
  if (want > cur) fcntl(fd, F_SETPIPE_SZ, want);
}

void install_handlers() {
  struct sigaction sa = {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A closed standard output shows as a failed write, not as death.
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char **argv) {
  options_t o;
  int rc = parse_args(argc, argv, &o);
  if (rc < 0) return 0;
  if (rc > 0) return rc;
  install_handlers();
  pcap_t *p = open_capture(o);
  if (!p) return 1;
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  int capfd = -1;

  static char outbuf[OUT_BUFFER];
  setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
  widen_pipe(STDOUT_FILENO);
  sinks_t s = {pcap_dump_fopen(p, stdout), nullptr, 0};
  if (!s.out) {
    fprintf(stderr, "pcapstream: standard output: %s\n", pcap_geterr(p));
    pcap_close(p);
    return 1;
  }
  FILE *file = nullptr;
  if (o.out) {
    file = create_out(o.out);
    if (file) s.file = pcap_dump_fopen(p, file);
    if (!s.file) {
      if (file) {
        fclose(file);
        unlink(o.out);
      }
      pcap_dump_close(s.out);
      pcap_close(p);
      return 1;
    }
  }

  // The header goes out at once, so a reader knows the capture is live.
  int status = 0;
  bool out_gone = pcap_dump_flush(s.out) < 0;
  if (pcap_setnonblock(p, 1, errbuf) < 0 || (capfd = pcap_get_selectable_fd(p)) < 0) {
    fprintf(stderr, "pcapstream: cannot wait for packets: %s\n", errbuf);
    status = 1;
  }
  // A wait ends with packets, a signal, a reader that went away, or after
  // READ_TIMEOUT_MS; the kernel hands packets over in blocks, each at the
  // latest READ_TIMEOUT_MS after its first packet.
  while (!status && !g_stop && !out_gone) {
    struct pollfd pfd[2] = {{capfd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    if (poll(pfd, 2, READ_TIMEOUT_MS) < 0 && errno != EINTR) {
      fprintf(stderr, "pcapstream: poll: %s\n", strerror(errno));
      status = 1;
      break;
    }
    // A pipe whose read end is closed reports an error without anything
    // being written.
    if (pfd[1].revents & (POLLERR | POLLHUP | POLLNVAL)) out_gone = true;
    if (pcap_dispatch(p, -1, on_packet, reinterpret_cast<u_char *>(&s)) == PCAP_ERROR) {
      fprintf(stderr, "pcapstream: read failed: %s\n", pcap_geterr(p));
      status = 1;
    }
    if (!out_gone && pcap_dump_flush(s.out) < 0) out_gone = true;
    if (s.file && pcap_dump_flush(s.file) < 0) {
      fprintf(stderr, "pcapstream: write to %s failed\n", o.out);
      status = 1;
    }
  }

  struct pcap_stat st = {};
  bool have_stats = pcap_stats(p, &st) == 0;
  fprintf(stderr, "%llu packets captured\n", s.packets);
  if (have_stats) {
    fprintf(stderr, "%u packets received by filter\n", st.ps_recv);
    fprintf(stderr, "%u packets dropped by kernel\n", st.ps_drop);
  }
  // Standard output may be closed: what is still buffered for it is lost
  // on purpose, and its close must not fail the run.
  if (out_gone) {
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      close(devnull);
    }
  }
  pcap_dump_close(s.out);
  if (s.file) {
    if (pcap_dump_flush(s.file) < 0) status = 1;
    pcap_dump_close(s.file);
  }
  pcap_close(p);
  return status;
}
