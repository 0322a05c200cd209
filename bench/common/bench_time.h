// Timing shared by the daemon benchmarks: the monotonic clock in seconds,
// and the wall time of a shell command run as the reference side.
// Header-only.
#pragma once

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

inline double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs script with /bin/sh -c and returns how long it took, in seconds.
inline double run_shell(const std::string &script) {
  double t0 = now_s();
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  waitpid(pid, nullptr, 0);
  return now_s() - t0;
}
