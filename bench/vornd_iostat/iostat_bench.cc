// CPU cost of "iostat_stream" per sample: the daemon's (reading iostat's
// output, parsing it, building and sending the chunk frames, and its own
// idle wake-ups) against iostat's own, measured over the same samples of
// one stream. CPU time comes from the scheduler's per-task run time
// (/proc/<pid>/task/<tid>/schedstat, nanoseconds), which is finer than the
// clock ticks of /proc/<pid>/stat.
//
//   cmake -S . -B build -DVORN_BENCH=ON && cmake --build build --target vornd_iostat_bench
//   build/bin/vornd_iostat_bench [--samples 30]
//
// The daemon runs on a private socket in a temporary directory.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "client.h"
#include "util.h"
#include "../common/bench_daemon.h"

namespace {

// The vornd under test: a temporary directory with its socket and
// configuration; stopped and removed when the scope ends.

// Run time of every thread of pid, in nanoseconds; -1 if it has gone.
long long cpu_ns(pid_t pid) {
  std::string tdir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(tdir.c_str());
  if (!d) return -1;
  long long sum = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    sb_guard s;
    if (read_file_all((tdir + "/" + e->d_name + "/schedstat").c_str(), &s.sb, 4096) == 0)
      sum += atoll(sb_str(&s.sb));
  }
  closedir(d);
  return sum;
}

// The daemon's child whose command name is name, or -1.
pid_t child_named(pid_t parent, const char *name) {
  std::string tdir = "/proc/" + std::to_string(parent) + "/task";
  DIR *d = opendir(tdir.c_str());
  if (!d) return -1;
  pid_t found = -1;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.' || found > 0) continue;
    sb_guard kids;
    if (read_file_all((tdir + "/" + e->d_name + "/children").c_str(), &kids.sb, 65536) < 0 ||
        kids.sb.len == 0)
      continue;
    for (char *save = nullptr, *p = strtok_r(kids.sb.buf, " \n", &save); p;
         p = strtok_r(nullptr, " \n", &save)) {
      sb_guard comm;
      std::string want = std::string(name) + "\n";
      if (read_file_all(("/proc/" + std::string(p) + "/comm").c_str(), &comm.sb, 64) == 0 &&
          want == sb_str(&comm.sb))
        found = atoi(p);
    }
  }
  closedir(d);
  return found;
}

// Waits for the next "chunk" frame; false when the stream ended.
bool next_chunk(int fd) {
  sb_guard f;
  if (vc_read_frame(fd, &f.sb) < 0) return false;
  return strstr(sb_str(&f.sb), "\"event\":\"chunk\"") != nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  int samples = 30;
  for (int i = 1; i + 1 < argc; i += 2)
    if (!strcmp(argv[i], "--samples")) samples = atoi(argv[i + 1]);
  if (samples < 2) samples = 2;
  bench_daemon d;
  if (!d.start()) {
    fprintf(stderr, "daemon did not start\n");
    return 1;
  }
  int fd = vc_connect(d.sock.c_str());
  if (fd < 0 || vc_send(fd, vc_request("b", "iostat_stream", nullptr, nullptr, true)) < 0 ||
      !next_chunk(fd)) {
    fprintf(stderr, "iostat_stream did not start\n");
    return 1;
  }
  pid_t iostat = child_named(d.pid, "iostat");
  if (iostat < 0) {
    fprintf(stderr, "no iostat child\n");
    return 1;
  }
  // From the end of one sample to the end of another: whole intervals.
  long long d0 = cpu_ns(d.pid), i0 = cpu_ns(iostat);
  for (int s = 0; s < samples; s++)
    if (!next_chunk(fd)) {
      fprintf(stderr, "stream ended after %d samples\n", s);
      return 1;
    }
  long long d1 = cpu_ns(d.pid), i1 = cpu_ns(iostat);
  close(fd);
  double dus = static_cast<double>(d1 - d0) / 1e3 / samples;
  double ius = static_cast<double>(i1 - i0) / 1e3 / samples;
  printf("iostat_stream, %d samples of `iostat -x 1`: daemon %.1f us CPU per sample, iostat %.1f us "
         "per sample, ratio daemon/iostat %.3f\n",
         samples, dus, ius, ius > 0 ? dus / ius : 0.0);
  return 0;
}
