// Shared by the capture tests (pcapstream's own and the daemon's) and the
// capture benchmark: loopback traffic from a UDP socket bound to a free port
// on 127.0.0.1, the filter that picks it out, a temporary directory removed
// with its contents, and the monotonic clock the waits use. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

inline long long mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

struct loopback_udp {
  int fd = -1;
  int port = 0;
  sockaddr_in addr = {};
  loopback_udp() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~loopback_udp() { close(fd); }
  loopback_udp(const loopback_udp &) = delete;
  loopback_udp &operator=(const loopback_udp &) = delete;
  // Sends times datagrams of bytes bytes to this socket's port from from_fd
  // (this socket when -1); true when all went out.
  bool send(size_t bytes, int times = 1, int from_fd = -1) const {
    std::string payload(bytes, 'x');
    bool all = true;
    for (int i = 0; i < times; i++)
      all &= sendto(from_fd >= 0 ? from_fd : fd, payload.data(), payload.size(), 0,
                    reinterpret_cast<const sockaddr *>(&addr), sizeof addr) > 0;
    return all;
  }
  std::string filter() const { return "udp and dst port " + std::to_string(port); }
};

// A fresh directory under /tmp, removed with everything in it at the end.
struct tmp_dir {
  std::string path;
  tmp_dir() {
    char t[] = "/tmp/vorn-capture-XXXXXX";
    if (mkdtemp(t)) path = t;
  }
  ~tmp_dir() {
    if (path.empty()) return;
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/rm", "rm", "-rf", path.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  tmp_dir(const tmp_dir &) = delete;
  tmp_dir &operator=(const tmp_dir &) = delete;
};
