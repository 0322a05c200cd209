// "read_file" of a 16 MiB log-like file (100-byte text lines), the whole
// reply (JSON escaping included) received by a client, against
// `cat FILE >/dev/null` of the same file, measured side by side in one run.
// Both read from the page cache (the file is read once before timing);
// each figure is the best of the rounds.
//
//   cmake -S . -B build -DVORN_BENCH=ON && cmake --build build --target vornd_read_file_bench
//   build/bin/vornd_read_file_bench [--mib 16] [--rounds 7]
//
// The daemon runs on a private socket in a temporary directory.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "client.h"
#include "util.h"
#include "../common/bench_daemon.h"
#include "../common/bench_time.h"

namespace {

// Writes exactly bytes of 100-byte log-like lines, each with quotes and a
// tab (the last line cut).
bool make_file(const std::string &path, long long bytes) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  char line[101];
  for (long long i = 0; bytes > 0; i++, bytes -= 100) {
    int n = snprintf(line, sizeof line, "2026-12-15T13:00:00 INF vornd job %08lld \"state\"\tok ",
                     i % 100000000);
    for (; n < 99; n++) line[n] = static_cast<char>('a' + n % 26);
    line[99] = '\n';
    fwrite(line, 1, bytes < 100 ? static_cast<size_t>(bytes) : 100, f);
  }
  return fclose(f) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  long long mib = 16;
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--mib")) mib = atoll(argv[i + 1]);
    if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
  }
  bench_daemon d;
  if (!d.start("[paths.read_file]\nallow = /tmp\n")) {
    fprintf(stderr, "daemon did not start\n");
    return 1;
  }
  std::string file = d.dir + "/data.log";
  if (!make_file(file, mib << 20)) return 1;
  std::string req = vc_request("b", "read_file", "",
                               ("{\"path\":\"" + file + "\",\"max_bytes\":16777216}").c_str(), false);
  int fd = vc_connect(d.sock.c_str());
  if (fd < 0) return 1;
  run_shell("cat '" + file + "' >/dev/null");
  double best_cat = 1e9, best_op = 1e9;
  size_t reply_len = 0;
  for (int r = 0; r < rounds; r++) {
    double c = run_shell("cat '" + file + "' >/dev/null");
    if (c < best_cat) best_cat = c;
    sb_guard g;
    double t0 = now_s();
    if (vc_send(fd, req) < 0 || vc_read_frame(fd, &g.sb) < 0) {
      fprintf(stderr, "read_file failed\n");
      return 1;
    }
    double o = now_s() - t0;
    if (!strstr(g.sb.buf, "\"ok\":true")) {
      fprintf(stderr, "read_file answered: %.200s\n", g.sb.buf);
      return 1;
    }
    reply_len = g.sb.len;
    if (o < best_op) best_op = o;
  }
  close(fd);
  double mb = static_cast<double>(mib << 20) / 1e6;
  printf("file %lld MiB, reply %zu bytes, best of %d rounds\n", mib, reply_len, rounds);
  printf("cat FILE >/dev/null   %8.2f ms  %8.1f MB/s\n", best_cat * 1e3, mb / best_cat);
  printf("read_file (reply)     %8.2f ms  %8.1f MB/s\n", best_op * 1e3, mb / best_op);
  printf("ratio read_file / cat %8.2f\n", best_op / best_cat);
  return 0;
}
