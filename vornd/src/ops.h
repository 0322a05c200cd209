// ops: the operation table g_ops, the reply envelopes, the event-frame
// emitters and the argument readers. Handlers write to their connection only
// through these, and only from the thread serving that connection.
//
// Adding an operation: write op_NAME in the file its theme belongs to and
// add one row to g_ops in ops.cc.
#pragma once

#include <stddef.h>

#include "proto.h"

struct job_t;

// fd: connection socket; req_id: the request's id (<= 63 bytes); js: the
// whole payload; args_tok: the "args" token or null; args_n: tokens from
// args_tok to the end of the array (0 when absent); stream: 0 or 1.
// A handler has written its final frame when it returns.
typedef int (*op_fn_t)(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                       int args_n, int stream);

struct op_def_t {
  const char *name;
  int streaming;
  int needs_root;
  op_fn_t fn;
};

// Rows in table order, ended by a row whose name is null.
extern const op_def_t g_ops[];
const op_def_t *op_find(const char *name, size_t len);

// Per streamed request; lives on the handler's stack and owns nothing.
struct op_emit_t {
  int fd;
  const char *req_id;
  job_t *job;
  int job_id_sent;
};

int reply_ok(int fd, const char *req_id, const char *result_json);
// Appends the start of a reply_ok frame, up to its result; the frame ends
// with the result and "}". For a handler that builds a large result in the
// frame's own buffer.
int reply_ok_head(sb_t *sb, const char *req_id);
int reply_err(int fd, const char *req_id, const char *code, const char *msg);
int emit_frame_with_jobid(op_emit_t *e, const char *event, const char *body_kv);
// Appends the JSON text of the event frame that emit_frame_with_jobid would
// send (body_kv of body_len bytes) to out, without sending it: for handlers
// that gather many frames into one write. Marks the job id as sent.
int emit_frame_append(op_emit_t *e, sb_t *out, const char *event, const char *body_kv,
                      size_t body_len);
// Appends the start of an event frame, up to and including the ',' after the
// event name (and the job id when it is due, which it marks as sent); the
// caller adds the body and the closing '}'. For a handler that builds a large
// body in the frame's own buffer.
int emit_frame_head(op_emit_t *e, sb_t *out, const char *event);
int emit_chunk(op_emit_t *e, const char *data, size_t n);
int emit_chunk_kv(op_emit_t *e, const char *key, const char *raw_json);
int emit_chunk_str(op_emit_t *e, const char *s);
int emit_log(op_emit_t *e, int which, const char *msg);
int emit_done(op_emit_t *e, int exit_code, const char *result_json);
int emit_stream_error(op_emit_t *e, const char *code, const char *msg);

int arg_get_str(const char *js, const jsmntok_t *args, int avail, const char *key, char *out,
                size_t cap);
long long arg_get_int(const char *js, const jsmntok_t *args, int avail, const char *key,
                      long long defv);
int arg_get_bool(const char *js, const jsmntok_t *args, int avail, const char *key, int defv);
// out: max slots of 256 bytes each.
int arg_array_strs(const char *js, const jsmntok_t *args, int avail, const char *key,
                   char (*out)[256], int max);
