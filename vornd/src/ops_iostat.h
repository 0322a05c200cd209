// ops_iostat: "iostat_stream", the per-device statistics of the system's
// iostat ("-x 1") sent as one "chunk" event per sample until the tool ends,
// the job is cancelled or the client goes. Called from the operation table;
// the line parser is declared here so that its unit test can feed it lines.
#pragma once

#include "ops.h"
#include "util.h"

// Line-callback context of one stream. Column indexes are -1 when the
// header lacks the column. col_rawait and col_wawait are the per-direction
// waits of tools that print no "await" column.
struct iostat_ctx_t {
  op_emit_t *e;
  sb_t batch;
  int col_rps, col_wps, col_krs, col_kws, col_await, col_util, col_svct, col_queue;
  int col_rawait, col_wawait;
  int reading;
  int have_cols;
  int first_in_batch;
};

void iostat_ctx_init(iostat_ctx_t *c, op_emit_t *e);
// One output line: 0 to go on, 1 when a sample's frame could not be written.
int iostat_cb(void *ctx, int which, const char *line);
// Sends the pending sample, if any, and starts a new one; <0 when the frame
// was not written.
int iostat_flush_batch(iostat_ctx_t *c);

int op_iostat_stream(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                     int args_n, int stream);
