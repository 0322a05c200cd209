// ops_iperf: the iperf3 operations. "iperf3_client" and "iperf3_server" run
// iperf3 (found by tool discovery) as a child of the request and stream its
// merged output as "chunk" frames until it exits, is cancelled or loses its
// client; "iperf3_kill" stops every iperf3 process on the machine. Each
// handler runs on its connection's thread and keeps no state between
// requests.
#pragma once

#include <stddef.h>

#include "ops.h"
#include "util.h"

int op_iperf3_client(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                     int args_n, int stream);
int op_iperf3_server(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                     int args_n, int stream);
int op_iperf3_kill(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                   int args_n, int stream);

// Turns iperf3's output lines into chunk data, each a JSON text: a line that
// is one complete JSON value as it is; a report spread over many lines (a
// line that opens with '{' or '[', indented lines, a closing line at column
// 0) collected and handed on whole, without the whitespace between its
// tokens; every other line, and the lines of a report that turns out not to
// be one JSON value, as {"type":"line","stream":N,"text":"..."}.
//
// put(ctx, data, n) receives each piece of chunk data in output order.
// Owned by one request; iperf_frame_end hands on what is still held.
struct iperf_frame_t {
  void (*put)(void *ctx, const char *data, size_t n);
  void *ctx;
  sb_t doc;        // the report's lines so far, each ended by '\n'
  int doc_stream;  // the stream the report comes on; 0 when none is open
};

enum { IPERF_DOC_MAX = 16777216 };

void iperf_frame_line(iperf_frame_t *f, int which, const char *line);
void iperf_frame_end(iperf_frame_t *f);
