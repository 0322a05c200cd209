// libFuzzer target: the bytes are a connection's input stream. They go
// through frame reading, tokenizing, the envelope checks and dispatch (with
// only harmless operations enabled), and every frame's "args" through the
// argument readers.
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
  // "config_apply" writes files; leave it disabled.
  static const char text[] = "[ops]\nenabled = ping, config_get\n";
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  static int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int in = memfd_create("vornd-fuzz", MFD_CLOEXEC);
  if (in < 0) return 0;
  if (size && write(in, data, size) != static_cast<ssize_t>(size)) {
    close(in);
    return 0;
  }
  lseek(in, 0, SEEK_SET);
  conn_serve(in, devnull);
  lseek(in, 0, SEEK_SET);
  sb_guard frame;
  while (proto_read_frame(in, &frame) == 0) read_args(frame.sb.buf, frame.sb.len);
  close(in);
  return 0;
}
