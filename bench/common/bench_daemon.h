// A vornd for a benchmark: the built daemon on a private socket in a fresh
// temporary directory, with whatever configuration the benchmark adds,
// stopped and cleaned up when the object goes. Header-only; the benchmark
// defines VORND_BIN (the daemon's path) and links vornd_client.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "client.h"
#include "util.h"

struct bench_daemon {
  std::string dir, sock;
  pid_t pid = -1;

  // extra_conf: further configuration lines after the [socket] section.
  // True once the daemon accepts connections.
  bool start(const std::string &extra_conf = "") {
    char tmpl[] = "/tmp/vornd-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    sock = dir + "/s.sock";
    // Owner-only: the daemon refuses a configuration others may write.
    std::string conf = "[socket]\npath = " + sock + "\nmode = 0600\n" + extra_conf;
    int cf = open((dir + "/conf").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (cf < 0) return false;
    int w = write_all(cf, conf.data(), conf.size());
    close(cf);
    if (w < 0) return false;
    pid = fork();
    if (pid == 0) {
      int dn = open("/dev/null", O_WRONLY);
      dup2(dn, 2);
      execl(VORND_BIN, VORND_BIN, "-c", (dir + "/conf").c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    for (int tries = 0; tries < 500; tries++) {
      int fd = vc_connect(sock.c_str());
      if (fd >= 0) {
        close(fd);
        return true;
      }
      usleep(10000);
    }
    return false;
  }

  ~bench_daemon() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) {
      pid_t rm = fork();
      if (rm == 0) {
        execl("/bin/rm", "rm", "-rf", "--", dir.c_str(), static_cast<char *>(nullptr));
        _exit(127);
      }
      if (rm > 0) waitpid(rm, nullptr, 0);
    }
  }
};
