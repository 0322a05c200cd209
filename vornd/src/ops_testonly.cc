#include "ops_testonly.h"

#include <stdio.h>

#include "exec.h"
#include "jobs.h"

static int on_line(void *ctx, int which, const char *line) {
  op_emit_t *e = static_cast<op_emit_t *>(ctx);
  int r = which == 1 ? emit_chunk_str(e, line) : emit_log(e, which, line);
  return r < 0 ? 1 : 0;
}

int op_test_exec(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                 int) {
  char argvbuf[16][256];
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
  if (exec_stream(&spec, on_line, &e, job, &res) < 0) {
    job_release(job);
    return emit_stream_error(&e, "ESPAWN", "cannot start");
  }
  job_release(job);
  char result[64];
  snprintf(result, sizeof result, "{\"term_signal\":%d}", res.term_signal);
  return emit_done(&e, res.exit_code, result);
}
