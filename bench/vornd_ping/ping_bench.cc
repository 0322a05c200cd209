// Ping round trips against vornd, next to a bare echo of the same framed
// messages over the same kind of socket (served by a separate process, as
// the daemon is), measured in the same run.
//
//   cmake --build build --target vornd_ping_bench vornd
//   build/bin/vornd_ping_bench [--daemon build/bin/vornd] [--seconds 3]
//
// For 1 and 8 concurrent connections it prints round trips per second and
// the 50th and 99th percentile latency of each, and the daemon's share of
// the echo's throughput.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "proto.h"

namespace {

uint64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The echo server: one thread per connection, each frame written back.
void echo_server(int lfd) {
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::thread([fd] {
      sb_guard f;
      while (proto_read_frame(fd, &f) == 0)
        if (proto_write_frame_sb(fd, &f.sb) < 0) break;
      close(fd);
    }).detach();
  }
}

int listen_on(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(fd, 32) < 0) {
    perror("echo listen");
    exit(1);
  }
  return fd;
}

struct result_t {
  double rps;
  double p50_us, p99_us;
};

result_t measure(const std::string &sock, int conns, double seconds) {
  const std::string req = "{\"id\":\"b\",\"op\":\"ping\"}";
  std::vector<std::vector<uint32_t>> lat(conns);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; c++) {
    threads.emplace_back([&, c] {
      int fd = vc_connect(sock.c_str());
      if (fd < 0) {
        perror("connect");
        exit(1);
      }
      lat[c].reserve(1 << 20);
      sb_guard f;
      while (!stop.load(std::memory_order_relaxed)) {
        uint64_t t0 = now_ns();
        if (vc_send(fd, req) < 0 || vc_read_frame(fd, &f) < 0) {
          fprintf(stderr, "round trip failed\n");
          exit(1);
        }
        lat[c].push_back(static_cast<uint32_t>((now_ns() - t0) / 10));  // 10 ns units
      }
      close(fd);
    });
  }
  uint64_t t0 = now_ns();
  usleep(static_cast<useconds_t>(seconds * 1e6));
  stop = true;
  for (auto &t : threads) t.join();
  double elapsed = static_cast<double>(now_ns() - t0) / 1e9;
  std::vector<uint32_t> all;
  for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  result_t r;
  r.rps = static_cast<double>(all.size()) / elapsed;
  r.p50_us = all.empty() ? 0 : all[all.size() / 2] / 100.0;
  r.p99_us = all.empty() ? 0 : all[all.size() * 99 / 100] / 100.0;
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  std::string daemon;
  double seconds = 3;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--daemon") && i + 1 < argc) daemon = argv[++i];
    else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = atof(argv[++i]);
  }
  if (daemon.empty()) {
    std::string self = argv[0];
    daemon = self.substr(0, self.rfind('/') + 1) + "vornd";
  }
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/vornd-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl, dsock = dir + "/vornd.sock", esock = dir + "/echo.sock";
  std::string conf = dir + "/vornd.conf";
  FILE *f = fopen(conf.c_str(), "w");
  fprintf(f, "[socket]\npath = %s\nmode = 0600\n", dsock.c_str());
  fclose(f);

  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(daemon.c_str(), daemon.c_str(), "-c", conf.c_str(), nullptr);
    _exit(127);
  }
  int fd = -1;
  for (int i = 0; i < 500 && (fd = vc_connect(dsock.c_str())) < 0; i++) usleep(10000);
  if (fd < 0) {
    fprintf(stderr, "daemon %s did not start\n", daemon.c_str());
    return 1;
  }
  close(fd);
  // The echo runs in its own process, as the daemon does, so both round
  // trips cross the same process boundary.
  int lfd = listen_on(esock);
  pid_t echo_pid = fork();
  if (echo_pid == 0) {
    echo_server(lfd);
    _exit(0);
  }
  close(lfd);

  printf("%-6s %-6s %12s %10s %10s\n", "conns", "server", "round trips/s", "p50 us", "p99 us");
  for (int conns : {1, 8}) {
    result_t echo = measure(esock, conns, seconds);
    result_t ping = measure(dsock, conns, seconds);
    printf("%-6d %-6s %12.0f %10.1f %10.1f\n", conns, "echo", echo.rps, echo.p50_us, echo.p99_us);
    printf("%-6d %-6s %12.0f %10.1f %10.1f\n", conns, "vornd", ping.rps, ping.p50_us, ping.p99_us);
    printf("%-6d vornd/echo throughput %.2f\n", conns, ping.rps / echo.rps);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  kill(echo_pid, SIGKILL);
  waitpid(echo_pid, nullptr, 0);
  std::string rm = "rm -rf " + dir;
  return system(rm.c_str()) == 0 ? 0 : 1;
}
