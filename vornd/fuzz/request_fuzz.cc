// libFuzzer target: the bytes are a connection's input stream. They go
// through frame reading, tokenizing, the envelope checks and dispatch (with
// only harmless operations enabled), and every frame's "args" through the
// argument readers. Every frame the daemon answers with must be one complete
// JSON value: a reply that is not aborts the run.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "config.h"
#include "conn.h"
#include "log.h"
#include "ops.h"
#include "proto.h"

static void setup() {
  log_init("vornd", LOG_ERR);
  char path[] = "/tmp/vornd-fuzz-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) abort();
  // "config_apply" writes files; leave it disabled. "bin_check" echoes
  // client text as keys and only looks at files.
  static const char text[] = "[ops]\nenabled = ping, config_get, bin_check\n";
  if (write(fd, text, sizeof text - 1) < 0) abort();
  close(fd);
  config_load(path);
  unlink(path);
}

static void read_args(const char *js, size_t len) {
  static jsmntok_t toks[PROTO_MAX_TOKENS];
  int n = proto_parse_request(js, len, toks, PROTO_MAX_TOKENS);
  if (n < 0) return;
  int a = json_obj_idx(js, toks, n, "args");
  const jsmntok_t *args = a >= 0 ? &toks[a] : nullptr;
  int avail = a >= 0 ? n - a : 0;
  char s[64];
  static char arr[8][256];
  arg_get_str(js, args, avail, "job_id", s, sizeof s);
  arg_get_int(js, args, avail, "n", 0);
  arg_get_bool(js, args, avail, "b", 0);
  arg_array_strs(js, args, avail, "argv", arr, 8);
  for (int i = 0; i < n; i++) {
    json_tok_int(js, &toks[i]);
    json_tok_bool(js, &toks[i]);
  }
}

static void check_replies(int out) {
  lseek(out, 0, SEEK_SET);
  sb_guard frame;
  while (proto_read_frame_upto(out, &frame, UINT32_MAX) == 0) {
    if (!json_is_value(frame.sb.buf, frame.sb.len)) {
      fprintf(stderr, "reply is not one JSON value: %.*s\n", static_cast<int>(frame.sb.len), frame.sb.buf);
      abort();
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  unique_fd in(memfd_create("vornd-fuzz-in", MFD_CLOEXEC));
  unique_fd out(memfd_create("vornd-fuzz-out", MFD_CLOEXEC));
  if (in.get() < 0 || out.get() < 0) return 0;
  if (size && write(in.get(), data, size) != static_cast<ssize_t>(size)) return 0;
  lseek(in.get(), 0, SEEK_SET);
  conn_serve(in.get(), out.get());
  check_replies(out.get());
  lseek(in.get(), 0, SEEK_SET);
  sb_guard frame;
  while (proto_read_frame(in.get(), &frame) == 0) read_args(frame.sb.buf, frame.sb.len);
  return 0;
}
