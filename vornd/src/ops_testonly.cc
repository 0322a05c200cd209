/*
 * Runs a client-given argument vector as a cancellable job, streams each output line back and ends
 * with a done frame carrying the exit code and terminating signal. on_line relays the lines
 * through the shared test_out_t until a write fails.
 */
#include "ops_testonly.h"

#include <stdio.h>

#include "exec.h"
#include "jobs.h"

struct test_out_t {
  op_emit_t *e;
  bool gone;  // a write failed: the connection is unusable, stop the child
};

static int on_line(void *ctx, int which, const char *line) {
  test_out_t *o = static_cast<test_out_t *>(ctx);
  // Lines from stream 1 go out as data chunks and those from other streams as log events; once
  // gone is set, no further writes are tried.
  if (!o->gone) o->gone = (which == 1 ? emit_chunk_str(o->e, line) : emit_log(o->e, which, line)) < 0;
  // A nonzero return asks exec_stream to stop the child.
  return o->gone ? 1 : 0;
}

int op_test_exec(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                 int) {
  char argvbuf[16][256];
  // At most 15 strings, so that argv[n] still has a slot for the terminating null among the 16.
  int n = arg_array_strs(js, args, args_n, "argv", argvbuf, 15);
  if (n < 1) return reply_err(fd, req_id, "EREQ", "argv required");
  char *argv[16];
  for (int i = 0; i < n; i++) argv[i] = argvbuf[i];
  argv[n] = nullptr;
  job_t *job = job_alloc();
  if (!job) return reply_err(fd, req_id, "EBUSY", "job table full");
  op_emit_t e = {fd, req_id, job, 0};
  // Announce the job id before the child starts, so a client can cancel a
  // child that prints nothing.
  emit_frame_with_jobid(&e, "started", nullptr);
  exec_spec_t spec = {argv, nullptr, nullptr, 0,
                      static_cast<int>(arg_get_int(js, args, args_n, "grace_ms", 0))};
  exec_result_t res;
  test_out_t out = {&e, false};
  // The job is released on both paths, before the error or done frame is sent.
  if (exec_stream(&spec, on_line, &out, job, &res) < 0) {
    job_release(job);
    return emit_stream_error(&e, "ESPAWN", "cannot start");
  }
  job_release(job);
  char result[64];
  snprintf(result, sizeof result, "{\"term_signal\":%d}", res.term_signal);
  return emit_done(&e, res.exit_code, result);
}
