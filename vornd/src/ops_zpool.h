// ops_zpool: the storage-pool operations. "zpool_iostat_stream" sends the
// per-vdev view of "zpool iostat -v" as one "chunk" event per sample until
// the tool ends, the job is cancelled or the client goes; "zpool_list"
// answers with the names of the imported pools. Called from the operation
// table; the line parser is declared here for its unit test.
#pragma once

#include "ops.h"
#include "util.h"

// Line-callback context of one stream; pool is the sanitised argument.
struct zp_ctx_t {
  op_emit_t *e;
  sb_t batch;
  int in_sample;
  int first;
  char pool[64];
};

// One output line: 0 to go on, 1 when a sample's frame could not be written.
int zp_cb(void *ctx, int which, const char *line);
// Sends the pending sample, if any; <0 when the frame was not written.
int zp_flush_batch(zp_ctx_t *c);

int op_zpool_iostat_stream(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                           int args_n, int stream);
int op_zpool_list(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                  int args_n, int stream);
