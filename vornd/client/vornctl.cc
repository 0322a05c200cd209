// vornctl: sends one request to vornd and prints every frame of the answer
// as one JSON line on standard output.
//
//   vornctl [--socket PATH] [--token-file F] [--stream] OP [ARGS-JSON]
//
// Exit status: 0 when the answer ends with "ok" true or a "done" frame, 1 on
// an error reply or "error" event, 2 on a usage or connection failure, 3
// when the daemon closed the connection before the answer ended, 130 after
// Ctrl-C when no job could be cancelled. Ctrl-C while a job runs sends
// "_cancel" for it on a second connection and keeps reading until the
// cancelled answer ends.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "client.h"

static volatile sig_atomic_t g_interrupted = 0;

static void on_int(int) { g_interrupted = 1; }

static int usage() {
  fprintf(stderr, "usage: vornctl [--socket PATH] [--token-file F] [--stream] OP [ARGS-JSON]\n");
  return 2;
}

static void send_cancel(const char *sock, const std::string &token, const char *job_id) {
  int fd = vc_connect(sock);
  if (fd < 0) {
    fprintf(stderr, "vornctl: cannot connect to %s for cancel: %s\n", sock, strerror(errno));
    return;
  }
  std::string args = std::string("{\"job_id\":\"") + job_id + "\"}";
  sb_guard reply;
  if (vc_send(fd, vc_request("cancel", "_cancel", token.c_str(), args.c_str(), false)) == 0 &&
      vc_read_frame(fd, &reply) == 0)
    fprintf(stderr, "%s\n", sb_str(&reply.sb));
  close(fd);
}

int main(int argc, char **argv) {
  const char *sock = VORND_DEFAULT_SOCKET;
  const char *token_file = nullptr;
  const char *op = nullptr;
  const char *args = nullptr;
  bool stream = false;
  // Options are recognised wherever they stand; one that needs a value and
  // stands last is a usage error, never taken for the operation.
  for (int i = 1; i < argc; i++) {
    const char **value = !strcmp(argv[i], "--socket")       ? &sock
                         : !strcmp(argv[i], "--token-file") ? &token_file
                                                            : nullptr;
    if (value) {
      if (i + 1 >= argc) {
        fprintf(stderr, "vornctl: %s needs a value\n", argv[i]);
        return usage();
      }
      *value = argv[++i];
    } else if (!strcmp(argv[i], "--stream")) {
      stream = true;
    } else if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
      return usage();
    } else if (!op) {
      op = argv[i];
    } else if (!args) {
      args = argv[i];
    } else {
      return usage();
    }
  }
  if (!op) return usage();
  std::string token = token_file ? vc_read_token_file(token_file) : "";

  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_int;
  sigaction(SIGINT, &sa, nullptr);

  int fd = vc_connect(sock);
  if (fd < 0) {
    fprintf(stderr, "vornctl: cannot connect to %s: %s\n", sock, strerror(errno));
    return 2;
  }
  if (vc_send(fd, vc_request("1", op, token.c_str(), args, stream)) < 0) {
    fprintf(stderr, "vornctl: send failed: %s\n", strerror(errno));
    return 2;
  }
  char job_id[17] = "";
  bool cancel_sent = false;
  sb_guard frame;
  for (;;) {
    if (g_interrupted && !cancel_sent) {
      if (!job_id[0]) return 130;
      send_cancel(sock, token, job_id);
      cancel_sent = true;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int pr = poll(&pfd, 1, 200);
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) continue;
    if (vc_read_frame(fd, &frame) < 0) {
      fprintf(stderr, "vornctl: connection closed before the answer ended\n");
      return 3;
    }
    fwrite(sb_str(&frame.sb), 1, frame.sb.len, stdout);
    fputc('\n', stdout);
    fflush(stdout);
    vc_frame_t info;
    vc_classify(frame.sb.buf, frame.sb.len, &info);
    if (info.job_id[0]) memcpy(job_id, info.job_id, sizeof job_id);
    if (vc_is_final(info.kind))
      return info.kind == VC_REPLY_OK || info.kind == VC_EVENT_DONE ? 0 : 1;
  }
}
