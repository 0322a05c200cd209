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

// Counts the records of a pcap stream fed in pieces.
struct pcap_counter {
  std::string pending;
  bool header_seen = false;
  long long records = 0;
  void feed(const std::string &bytes) {
    pending += bytes;
    size_t p = 0;
    if (!header_seen) {
      if (pending.size() < 24) return;
      header_seen = true;
      p = 24;
    }
    while (pending.size() - p >= 16) {
      uint32_t caplen;
      memcpy(&caplen, pending.data() + p + 8, 4);
      if (pending.size() - p < 16 + caplen) break;
      p += 16 + caplen;
      records++;
    }
    pending.erase(0, p);
  }
};

std::string b64_bytes(const std::string &b64) {
  std::vector<unsigned char> buf(b64.size() + 4);
  ssize_t n = b64_decode(b64.data(), b64.size(), buf.data(), buf.size());
  return n < 0 ? "" : std::string(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
}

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
  std::string path = std::string(PCAPSTREAM_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "");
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
  stream.feed(b64_bytes(raw_str(first, "b64")));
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
  std::thread drain([&] {  // keeps the receiver's queue from filling
    char buf[2048];
    while (!stop.load(std::memory_order_relaxed)) recv(rx.fd, buf, sizeof buf, MSG_DONTWAIT) > 0 || usleep(100);
  });

  // Counts what the stream delivers until the clock reaches end.
  auto read_stream_until = [&](double end) {
    while (now_s() < end) {
      pollfd p = {c, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      std::string f;
      if (!next_frame(c, &f)) break;
      stream.feed(b64_bytes(raw_str(f, "b64")));
    }
  };
  read_stream_until(now_s() + seconds);
  stop = true;
  sender.join();
  drain.join();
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
    stream.feed(b64_bytes(raw_str(f, "b64")));
  }

  char text[4096] = "";
  ssize_t n = pread(errfd, text, sizeof text - 1, 0);
  text[n > 0 ? n : 0] = 0;
  close(errfd);
  unlink(errf);
  long long td_captured = count_after(text, " packets captured");
  long long td_dropped = count_after(text, " packets dropped by kernel");
  double secs = seconds;
  printf("flood: %lld UDP packets of %d payload bytes in %d s on lo\n", sent.load(), payload,
         seconds);
  printf("tcpdump -w /dev/null: %lld captured (%.0f pps), %lld dropped by kernel, %lld not captured\n",
         td_captured, td_captured / secs, td_dropped, sent.load() - td_captured);
  printf("pcap_stream to client: %lld delivered (%.0f pps), %lld not delivered\n", stream.records,
         stream.records / secs, sent.load() - stream.records);
  printf("ratio pcap_stream/tcpdump: %.2f\n",
         td_captured > 0 ? static_cast<double>(stream.records) / static_cast<double>(td_captured) : 0.0);
  close(c);
  close(c2);
  return 0;
}
