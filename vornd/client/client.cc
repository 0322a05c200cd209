/*
 * Client half of the daemon's socket protocol. vc_connect opens the Unix stream socket and
 * vc_request builds the JSON envelope. vc_send and vc_read_frame move framed payloads through
 * proto.h, and vc_classify tells replies from stream events so a caller can loop until
 * vc_is_final.
 */
#include "client.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "proto.h"

int vc_connect(const char *path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path rather than overrunning it, and the memset leaves
  // the remaining bytes zero.
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static void put_json_str(std::string &s, const char *v) {
  sb_guard g;
  sb_json_escape(&g, v, strlen(v));
  s += '"';
  s += sb_str(&g.sb);
  s += '"';
}

std::string vc_request(const char *id, const char *op, const char *token, const char *args_json,
                       bool stream) {
  std::string s = "{\"id\":";
  put_json_str(s, id);
  s += ",\"op\":";
  put_json_str(s, op);
  if (token && token[0]) {
    // The daemon compares the token's raw text, so it goes in unescaped.
    s += ",\"token\":\"";
    s += token;
    s += '"';
  }
  // args_json is spliced in verbatim, so it must already be JSON text, such as the text
  // vc_build_args produces.
  if (args_json) {
    s += ",\"args\":";
    s += args_json;
  }
  if (stream) s += ",\"stream\":true";
  s += '}';
  return s;
}

int vc_send(int fd, const std::string &payload) {
  return proto_write_frame(fd, payload.data(), payload.size());
}

int vc_read_frame(int fd, sb_t *out) { return proto_read_frame_upto(fd, out, UINT32_MAX); }

int vc_ask(int fd, const std::string &payload, sb_t *reply, int timeout_ms) {
  if (vc_send(fd, payload) < 0) return -1;
  struct pollfd pfd = {fd, POLLIN, 0};
  int64_t deadline = static_cast<int64_t>(now_ms()) + timeout_ms;
  // Recomputes the time left after each EINTR so a retried wait never runs past the deadline. For
  // example, with 5000 ms and an interrupt after 1200 ms, the next poll waits about 3800 ms.
  for (;;) {
    int64_t left = deadline - static_cast<int64_t>(now_ms());
    if (left <= 0) return -1;
    int r = poll(&pfd, 1, static_cast<int>(left));
    if (r > 0) break;
    if (r < 0 && errno != EINTR) return -1;
  }
  return proto_read_frame_within(fd, reply, UINT32_MAX, timeout_ms);
}

void vc_classify(const char *js, size_t len, vc_frame_t *out) {
  out->kind = VC_BAD;
  out->job_id[0] = 0;
  std::vector<jsmntok_t> toks(len / 2 + 4);
  int n = proto_parse_request(js, len, toks.data(), static_cast<unsigned>(toks.size()));
  if (n < 0) return;
  // A frame with an "event" key is classified by that key even if it also has "ok". A frame with
  // neither key stays VC_BAD, and an "ok" for which json_tok_bool does not return 1 counts as an
  // error reply.
  int ev = json_obj_idx(js, toks.data(), n, "event");
  if (ev >= 0) {
    int j = json_obj_idx(js, toks.data(), n, "job_id");
    if (j >= 0) json_tok_copy(js, &toks[j], out->job_id, sizeof out->job_id);
    if (json_tok_eq(js, &toks[ev], "done")) out->kind = VC_EVENT_DONE;
    else if (json_tok_eq(js, &toks[ev], "error")) out->kind = VC_EVENT_ERROR;
    else out->kind = VC_EVENT;
    return;
  }
  int ok = json_obj_idx(js, toks.data(), n, "ok");
  if (ok >= 0) out->kind = json_tok_bool(js, &toks[ok]) == 1 ? VC_REPLY_OK : VC_REPLY_ERR;
}

std::string vc_read_token_file(const char *path) {
  FILE *f = fopen(path, "re");
  if (!f) return "";
  char line[256] = "";
  // Only the first 255 bytes of the first line are read, and an empty file gives "".
  if (!fgets(line, sizeof line, f)) line[0] = 0;
  fclose(f);
  size_t n = strlen(line);
  while (n > 0 && strchr(" \t\r\n", line[n - 1])) n--;
  return std::string(line, n);
}
