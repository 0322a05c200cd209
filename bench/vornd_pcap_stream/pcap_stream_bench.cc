// Packets per second that "pcap_stream" delivers to a client through the
// daemon, against tcpdump writing to /dev/null, both capturing the same UDP
// flood on loopback at the same time with the same filter. The flood comes
// from one sender thread as fast as it can send; both sides' drops are
// reported: tcpdump's own count, and for the stream the packets sent that
// never reached the client.
//
//   cmake -S . -B build -DVORN_BENCH=ON && cmake --build build --target vornd_pcap_stream_bench
//   build/bin/vornd_pcap_stream_bench [--seconds 5] [--payload 64]
//
// Needs root (packet capture). The daemon runs on a private socket in a
// temporary directory and finds the built pcapstream through PATH.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "util.h"
#include "../common/bench_daemon.h"
#include "../common/bench_time.h"
#include "../../pcapstream/capture_testing.h"

namespace {

// Counts the records of a pcap stream fed in pieces, without keeping the
// bytes: the client's own work is kept small, as it shares the machine with
// the captures it measures.
struct pcap_counter {
  size_t header_left = 24;  // of the global header
  unsigned char rec[16];    // a record header being gathered
  size_t rec_have = 0;
  size_t skip = 0;  // packet bytes still to pass
  long long records = 0;
  void feed(const unsigned char *p, size_t n) {
    while (n > 0) {
      if (header_left) {
        size_t k = std::min(n, header_left);
        header_left -= k, p += k, n -= k;
      } else if (skip) {
        size_t k = std::min(n, skip);
        skip -= k, p += k, n -= k;
      } else {
        size_t k = std::min(n, sizeof rec - rec_have);
        memcpy(rec + rec_have, p, k);
        rec_have += k, p += k, n -= k;
        if (rec_have == sizeof rec) {
          uint32_t caplen;
          memcpy(&caplen, rec + 8, 4);
          skip = caplen;
          rec_have = 0;
          records++;
        }
      }
    }
  }
  // Decodes the "b64" string of a chunk frame into the count.
  void feed_frame(const char *js, size_t len) {
    static const char key[] = "\"b64\":\"";
    const char *at = static_cast<const char *>(memmem(js, len, key, sizeof key - 1));
    if (!at) return;
    at += sizeof key - 1;
    const char *end = static_cast<const char *>(memchr(at, '"', len - static_cast<size_t>(at - js)));
    if (!end) return;
    size_t n = static_cast<size_t>(end - at);
    if (buf.size() < n) buf.resize(n);
    ssize_t got = b64_decode(at, n, buf.data(), buf.size());
    if (got > 0) feed(buf.data(), static_cast<size_t>(got));
  }
  std::vector<unsigned char> buf;
};

// The string after "key":" up to the next quote (base64 and ids need no
// unescaping).
std::string raw_str(const std::string &js, const std::string &key) {
  size_t p = js.find("\"" + key + "\":\"");
  if (p == std::string::npos) return "";
  p += key.size() + 4;
  return js.substr(p, js.find('"', p) - p);
}

// One frame's text; false when the connection ended.
bool next_frame(int fd, std::string *out) {
  sb_guard g;
  if (vc_read_frame(fd, &g.sb) < 0) return false;
  out->assign(sb_str(&g.sb), g.sb.len);
  return true;
}

long long count_after(const std::string &text, const char *what) {
  size_t p = text.find(what);
  if (p == std::string::npos) return -1;
  size_t s = text.rfind('\n', p);
  return atoll(text.c_str() + (s == std::string::npos ? 0 : s + 1));
}

}  // namespace

int main(int argc, char **argv) {
  int seconds = 5, payload = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--seconds")) seconds = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--payload")) payload = atoi(argv[i + 1]);
  }
  // The daemon discards pcapstream's standard error, where its own counts
  // go: a wrapper found first on PATH keeps them in a file.
  char wrapdir[] = "/tmp/vornd-pcap-wrap-XXXXXX";
  if (!mkdtemp(wrapdir)) return 1;
  std::string counts = std::string(wrapdir) + "/counts";
  std::string script = "#!/bin/sh\nexec '" PCAPSTREAM_DIR "/pcapstream' \"$@\" 2>>'" + counts + "'\n";
  std::string wrapper = std::string(wrapdir) + "/pcapstream";
  int wf = open(wrapper.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (wf < 0 || write_all(wf, script.data(), script.size()) < 0) return 1;
  close(wf);
  std::string path = std::string(wrapdir) + ":" + (getenv("PATH") ? getenv("PATH") : "");
  setenv("PATH", path.c_str(), 1);
  bench_daemon d;
  if (!d.start()) {
    fprintf(stderr, "daemon did not start\n");
    return 1;
  }

  loopback_udp rx;  // the flood's destination
  std::string port = std::to_string(rx.port);
  std::string filter = rx.filter();

  // tcpdump, its counts into a file.
  char errf[] = "/tmp/vornd-pcap-bench-XXXXXX";
  int errfd = mkstemp(errf);
  pid_t td = fork();
  if (td == 0) {
    dup2(errfd, 2);
    int dn = open("/dev/null", O_WRONLY);
    dup2(dn, 1);
    execlp("tcpdump", "tcpdump", "-i", "lo", "-s", "2000", "-w", "/dev/null", "udp", "and",
           "dst", "port", port.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }

  int c = vc_connect(d.sock.c_str());
  std::string req = "{\"id\":\"b\",\"op\":\"pcap_stream\",\"args\":{\"iface\":\"lo\",\"bpf\":\"" +
                    filter + "\"}}";
  vc_send(c, req);
  std::string first;
  if (!next_frame(c, &first) || first.find("\"chunk\"") == std::string::npos) {
    fprintf(stderr, "no stream: %s\n", first.c_str());
    return 1;
  }
  std::string job = raw_str(first, "job_id");
  pcap_counter stream;
  stream.feed_frame(first.data(), first.size());
  // Both captures listen once tcpdump has said so.
  for (int i = 0; i < 500; i++) {
    char buf[4096];
    ssize_t n = pread(errfd, buf, sizeof buf - 1, 0);
    if (n > 0 && (buf[n] = 0, strstr(buf, "listening on"))) break;
    usleep(10000);
  }

  std::atomic<bool> stop{false};
  std::atomic<long long> sent{0};
  std::thread sender([&] {
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    long long n = 0;
    while (!stop.load(std::memory_order_relaxed))
      if (rx.send(static_cast<size_t>(payload), 1, tx)) n++;
    sent = n;
    close(tx);
  });
  // The flood's receiver is never read: its queue fills and the kernel
  // drops there, after both captures have seen each packet.
  int small = 4096;
  setsockopt(rx.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  // Counts what the stream delivers until the clock reaches end.
  sb_guard frame;
  auto read_stream_until = [&](double end) {
    while (now_s() < end) {
      pollfd p = {c, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      if (vc_read_frame(c, &frame.sb) < 0) break;
      stream.feed_frame(sb_str(&frame.sb), frame.sb.len);
      frame.sb.len = 0;
    }
  };
  read_stream_until(now_s() + seconds);
  stop = true;
  sender.join();
  // What was captured during the flood still comes through; then both stop.
  read_stream_until(now_s() + 1.5);
  kill(td, SIGINT);
  waitpid(td, nullptr, 0);
  int c2 = vc_connect(d.sock.c_str());
  vc_send(c2, "{\"id\":\"c\",\"op\":\"_cancel\",\"args\":{\"job_id\":\"" + job + "\"}}");
  std::string ack;
  next_frame(c2, &ack);
  for (;;) {
    std::string f;
    if (!next_frame(c, &f)) break;
    if (f.find("\"event\":\"chunk\"") == std::string::npos) break;
    stream.feed_frame(f.data(), f.size());
  }

  char text[4096] = "";
  ssize_t n = pread(errfd, text, sizeof text - 1, 0);
  text[n > 0 ? n : 0] = 0;
  close(errfd);
  unlink(errf);
  char ps_text[4096] = "";
  int cf = open(counts.c_str(), O_RDONLY | O_CLOEXEC);
  n = cf < 0 ? 0 : read(cf, ps_text, sizeof ps_text - 1);
  ps_text[n > 0 ? n : 0] = 0;
  if (cf >= 0) close(cf);
  unlink(counts.c_str());
  unlink(wrapper.c_str());
  rmdir(wrapdir);
  long long td_captured = count_after(text, " packets captured");
  long long td_dropped = count_after(text, " packets dropped by kernel");
  double secs = seconds;
  printf("flood: %lld UDP packets of %d payload bytes in %d s on lo\n", sent.load(), payload,
         seconds);
  printf("tcpdump -w /dev/null: %lld captured (%.0f pps), %lld dropped by kernel, %lld not captured\n",
         td_captured, td_captured / secs, td_dropped, sent.load() - td_captured);
  printf("pcap_stream to client: %lld delivered (%.0f pps), %lld not delivered\n", stream.records,
         stream.records / secs, sent.load() - stream.records);
  printf("pcapstream's own count: %lld captured, %lld dropped by kernel\n",
         count_after(ps_text, " packets captured"), count_after(ps_text, " packets dropped by kernel"));
  printf("ratio pcap_stream/tcpdump: %.2f\n",
         td_captured > 0 ? static_cast<double>(stream.records) / static_cast<double>(td_captured) : 0.0);
  close(c);
  close(c2);
  return 0;
}
