// Throughput of the daemon's two output paths, each next to a plain pipe
// measured in the same run:
//   exec: a program writing 100-byte lines, delivered as one "chunk" frame
//         per line, against the same program piped into `wc -l`;
//   pty:  a shell running `cat` of a large file, received by a tailer as
//         base64 "out" chunks, against `cat` of the file to /dev/null.
//
//   cmake -S . -B build -DVORN_BENCH=ON && cmake --build build --target vornd_exec_bench
//   build/bin/vornd_exec_bench [--exec-mib 1024] [--pty-mib 256]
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
#include <vector>

#include "client.h"
#include "util.h"
#include "../common/bench_daemon.h"
#include "../common/bench_time.h"

namespace {

// Writes bytes of 100-byte lines (99 letters and a newline) to fd.
int generate(int fd, long long bytes) {
  bytes -= bytes % 100;
  static char block[100 * 1310];  // 131000 bytes: whole lines
  for (size_t i = 0; i < sizeof block; i++) block[i] = (i % 100 == 99) ? '\n' : static_cast<char>('a' + i % 26);
  while (bytes > 0) {
    size_t n = bytes < static_cast<long long>(sizeof block) ? static_cast<size_t>(bytes) : sizeof block;
    for (size_t off = 0; off < n;) {
      ssize_t w = write(fd, block + off, n - off);
      if (w <= 0) return 1;
      off += static_cast<size_t>(w);
    }
    bytes -= static_cast<long long>(n);
  }
  return 0;
}


// Frames from a socket read in large blocks, so that the client's own
// reading is not what the figure measures.
struct frame_reader {
  int fd;
  std::vector<char> buf = std::vector<char>(1 << 20);
  size_t pos = 0, end = 0;
  // Points *js at the next frame's payload: its length, or -1 at the end.
  long next(const char **js) {
    for (;;) {
      if (end - pos >= 4) {
        const unsigned char *h = reinterpret_cast<const unsigned char *>(buf.data() + pos);
        size_t n = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
        if (end - pos >= 4 + n) {
          *js = buf.data() + pos + 4;
          pos += 4 + n;
          return static_cast<long>(n);
        }
        if (4 + n > buf.size()) buf.resize(4 + n);
      }
      memmove(buf.data(), buf.data() + pos, end - pos);
      end -= pos;
      pos = 0;
      ssize_t r = read(fd, buf.data() + end, buf.size() - end);
      if (r <= 0) return -1;
      end += static_cast<size_t>(r);
    }
  }
};

bool ends_answer(const char *js, size_t len) {
  std::string head(js, len < 64 ? len : 64);
  return head.find("\"event\":\"done\"") != std::string::npos ||
         head.find("\"event\":\"error\"") != std::string::npos;
}

// Reads frames to the end of one answer. For exec, counts line bytes (text
// plus its newline); for a PTY stream, decoded "out" bytes.
long long drain(int fd, bool pty) {
  frame_reader rd{fd};
  long long bytes = 0;
  const char *js;
  for (long len; (len = rd.next(&js)) >= 0;) {
    size_t n = static_cast<size_t>(len);
    const char *key = pty ? "\"b64\":\"" : "\"text\":\"";
    const char *at = static_cast<const char *>(memmem(js, n, key, strlen(key)));
    if (!at) {
      if (ends_answer(js, n)) return bytes;
      continue;
    }
    size_t start = static_cast<size_t>(at - js) + strlen(key), text = n - start - 3;  // up to "\"}}"
    if (pty) {
      size_t pad = (js[start + text - 1] == '=') + (js[start + text - 2] == '=');
      bytes += static_cast<long long>(text / 4 * 3 - pad);
    } else {
      bytes += static_cast<long long>(text) + 1;
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char **argv) {
  long long exec_mib = 1024, pty_mib = 256;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--gen") && i + 1 < argc) return generate(1, atoll(argv[i + 1]));
    if (!strcmp(argv[i], "--exec-mib") && i + 1 < argc) exec_mib = atoll(argv[++i]);
    else if (!strcmp(argv[i], "--pty-mib") && i + 1 < argc) pty_mib = atoll(argv[++i]);
  }
  signal(SIGPIPE, SIG_IGN);
  char self[512];
  ssize_t sl = readlink("/proc/self/exe", self, sizeof self - 1);
  if (sl <= 0) return 1;
  self[sl] = 0;
  bench_daemon d;
  if (!d.start()) {
    fprintf(stderr, "daemon did not start\n");
    return 1;
  }

  long long exec_bytes = exec_mib << 20;
  double t_pipe = run_shell(std::string(self) + " --gen " + std::to_string(exec_bytes) + " | wc -l >/dev/null");
  int fd = vc_connect(d.sock.c_str());
  std::string args = "{\"cmd\":\"" + std::string(self) + "\",\"argv\":[\"--gen\",\"" +
                     std::to_string(exec_bytes) + "\"]}";
  double t0 = now_s();
  vc_send(fd, vc_request("b", "exec", "", args.c_str(), false));
  long long got = drain(fd, false);
  double t_exec = now_s() - t0;
  close(fd);
  double mb_pipe = static_cast<double>(exec_bytes) / 1e6 / t_pipe;
  double mb_exec = static_cast<double>(got) / 1e6 / t_exec;
  printf("exec  %lld MiB of 100-byte lines: daemon %.1f MB/s (%lld bytes as chunks), pipe to wc -l %.1f MB/s, ratio %.3f\n",
         exec_mib, mb_exec, got, mb_pipe, mb_exec / mb_pipe);

  std::string file = d.dir + "/big.txt";
  {
    int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    generate(out, pty_mib << 20);
    close(out);
  }
  double t_cat = run_shell("cat " + file + " >/dev/null");
  fd = vc_connect(d.sock.c_str());
  vc_send(fd, vc_request("p", "pty", "", "{\"cmd\":\"/bin/sh\"}", false));
  std::string job;
  {
    sb_guard f;
    vc_read_frame(fd, &f);
    vc_frame_t info;
    vc_classify(sb_str(&f.sb), f.sb.len, &info);
    job = info.job_id;
  }
  std::string cmd = "stty -echo; cat " + file + "; exit\n";
  std::string b64(b64_encoded_len(cmd.size()) + 1, '\0');
  b64.resize(b64_encode(reinterpret_cast<const unsigned char *>(cmd.data()), cmd.size(), b64.data()));
  int in = vc_connect(d.sock.c_str());
  std::string input = "{\"job_id\":\"" + job + "\",\"b64\":\"" + b64 + "\"}";
  t0 = now_s();
  vc_send(in, vc_request("i", "pty_input", "", input.c_str(), false));
  long long pty_got = drain(fd, true);
  double t_pty = now_s() - t0;
  close(fd);
  vc_send(in, vc_request("c", "pty_close", "", ("{\"job_id\":\"" + job + "\"}").c_str(), false));
  {
    sb_guard f;
    vc_read_frame(in, &f);
  }
  close(in);
  double file_bytes = static_cast<double>(pty_mib << 20);
  double mb_cat = file_bytes / 1e6 / t_cat;
  double mb_pty = static_cast<double>(pty_got) / 1e6 / t_pty;
  printf("pty   cat of %lld MiB: tailer %.1f MB/s (%lld bytes received, file %.0f), cat to /dev/null %.1f MB/s, ratio %.4f\n",
         pty_mib, mb_pty, pty_got, file_bytes, mb_cat, mb_pty / mb_cat);
  return 0;
}
