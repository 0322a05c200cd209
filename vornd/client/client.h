// client: the client side of the daemon's socket protocol, shared by
// vornctl, the integration tests and the ping benchmark. Connects, sends one
// framed request, reads reply frames (of any size) and tells which frame
// ends an answer.
#pragma once

#include <stddef.h>

#include <string>

#include "util.h"

#define VORND_DEFAULT_SOCKET "/opt/vorn/var/run/vornd.sock"

// Connected socket (close-on-exec) or -1.
int vc_connect(const char *path);
// Builds the request envelope. token may be empty; args_json may be null
// (no "args"); stream adds "stream":true.
std::string vc_request(const char *id, const char *op, const char *token, const char *args_json,
                       bool stream);
int vc_send(int fd, const std::string &payload);
// Reads one frame of any length into out: 0, or -1 when the peer closed or
// a read failed.
int vc_read_frame(int fd, sb_t *out);

enum vc_kind_t { VC_REPLY_OK, VC_REPLY_ERR, VC_EVENT, VC_EVENT_DONE, VC_EVENT_ERROR, VC_BAD };

struct vc_frame_t {
  vc_kind_t kind;
  char job_id[17];  // "" unless this frame announces the job id
};

void vc_classify(const char *js, size_t len, vc_frame_t *out);
// True when the frame ends an answer (a reply, "done" or "error").
inline bool vc_is_final(vc_kind_t k) { return k != VC_EVENT; }
// Sends one request and reads its one reply frame, waiting at most
// timeout_ms for it: 0, or -1 (write failed, connection closed, timed out).
int vc_ask(int fd, const std::string &payload, sb_t *reply, int timeout_ms);
// First line of a token file with trailing blanks removed, or "" if none.
std::string vc_read_token_file(const char *path);
