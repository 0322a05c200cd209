#include "ops_exec.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "binfind.h"
#include "config.h"
#include "exec.h"
#include "jobs.h"
#include "safepath.h"
#include "util.h"

namespace {

enum { EXEC_ARGS_MAX = 31 };

// The first frame of an "exec" stream that has a job: it announces the job
// id before the program has written anything.
const char EXEC_START_DATA[] = "{\"type\":\"start\"}";

// The program's argument vector: the resolved path, then the client's
// "argv" strings; storage lives here so that argv can point into it.
struct exec_cmd_t {
  char path[512];
  char args[EXEC_ARGS_MAX][256];
  char *argv[EXEC_ARGS_MAX + 2];
};

struct failure_t {
  const char *code;
  const char *msg;
};

// Checks "cmd" against the allowlist (as sent) and resolves it; 0, or -1
// with the failure to report.
int resolve_cmd(const char *js, const jsmntok_t *args, int args_n, exec_cmd_t *c,
                failure_t *f) {
  char cmd[256] = "";
  arg_get_str(js, args, args_n, "cmd", cmd, sizeof cmd);
  if (!cmd[0]) {
    *f = {"EREQ", "cmd required"};
    return -1;
  }
  if (!cfg_allow_exact(&config_current()->exec_binaries, cmd)) {
    *f = {"EFORBIDDEN", "cmd not in exec allowlist"};
    return -1;
  }
  if (cmd[0] == '/') {
    if (!binfind_is_tool(cmd)) {
      *f = {"ENOENT", "cmd not executable"};
      return -1;
    }
    snprintf(c->path, sizeof c->path, "%s", cmd);
    return 0;
  }
  if (binfind(cmd, nullptr, c->path, sizeof c->path) < 0) {
    *f = {"ENOENT", "cmd not found"};
    return -1;
  }
  return 0;
}

void read_argv(const char *js, const jsmntok_t *args, int args_n, exec_cmd_t *c) {
  int n = arg_array_strs(js, args, args_n, "argv", c->args, EXEC_ARGS_MAX);
  c->argv[0] = c->path;
  int k = 1;
  for (int i = 0; i < n; i++) c->argv[k++] = c->args[i];
  c->argv[k] = nullptr;
}

// Output lines of one "exec" request. Each line becomes a complete frame in
// batch; the runner has the batch sent, without blocking, after each round
// of pipe reads, so a busy child costs one write per read instead of one
// per line and a quiet one still sees each line at once. Bytes before sent
// have gone out. Once the client is gone (gone), lines are dropped and the
// child is stopped. Once the job id has been announced, every line frame of
// a stream starts with the same text: it is built once (prefix) and copied
// per line.
struct exec_out_t {
  op_emit_t *e;
  sb_t batch;
  size_t sent;
  bool gone;
  sb_t prefix[2];
};

// Sends what it can of the batch without blocking: the bytes still queued,
// or -1 once the client is gone.
long exec_flush(void *ctx) {
  exec_out_t *o = static_cast<exec_out_t *>(ctx);
  if (o->gone) return -1;
  while (o->sent < o->batch.len) {
    ssize_t n = send(o->e->fd, o->batch.buf + o->sent, o->batch.len - o->sent,
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      o->sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      o->gone = true;
      o->batch.len = o->sent = 0;
      return -1;
    }
  }
  if (o->sent == o->batch.len) o->batch.len = o->sent = 0;
  return static_cast<long>(o->batch.len - o->sent);
}

// The rest of the batch, waiting as long as the connection lets a write wait.
void exec_flush_all(exec_out_t *o) {
  if (!o->gone && write_all(o->e->fd, o->batch.buf + o->sent, o->batch.len - o->sent) < 0)
    o->gone = true;
  o->batch.len = o->sent = 0;
}

const char *line_body_start(int which) {
  return which == 2 ? "\"data\":{\"type\":\"line\",\"stream\":2,\"text\":\""
                    : "\"data\":{\"type\":\"line\",\"stream\":1,\"text\":\"";
}

void append_text(sb_t *sb, const char *line) {
  // Most lines are plain ASCII that needs no escaping; copying them whole is
  // the hot path. One pass finds the end or the first byte that needs a
  // closer look (an escape, or UTF-8 that the escaper checks).
  const unsigned char *p = reinterpret_cast<const unsigned char *>(line);
  while (*p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') p++;
  size_t len = static_cast<size_t>(reinterpret_cast<const char *>(p) - line);
  if (*p == 0) sb_append(sb, line, len);
  else sb_json_escape(sb, line, len + strlen(line + len));
}

int exec_line_cb(void *ctx, int which, const char *line) {
  exec_out_t *o = static_cast<exec_out_t *>(ctx);
  if (o->gone) return 1;
  if (!line[0]) return 0;
  // Frame: 4-byte big-endian length, then the event's JSON text.
  size_t start = o->batch.len;
  static const char no_length[4] = {0, 0, 0, 0};
  if (sb_append(&o->batch, no_length, 4) < 0) return 0;
  sb_t *prefix = &o->prefix[which == 2 ? 1 : 0];
  if (o->e->job && !o->e->job_id_sent) {
    // The first frame also announces the job id.
    sb_guard body;
    sb_appendz(&body, line_body_start(which));
    append_text(&body, line);
    sb_appendz(&body, "\"}");
    if (emit_frame_append(o->e, &o->batch, "chunk", body.sb.buf, body.sb.len) < 0) {
      o->batch.len = start;  // no memory: the line is dropped
      return 0;
    }
  } else {
    if (prefix->len == 0) {
      // The frame of an empty text, without its closing "\"}}".
      const char *b = line_body_start(which);
      if (emit_frame_append(o->e, prefix, "chunk", b, strlen(b)) < 0) {
        prefix->len = 0;
        o->batch.len = start;
        return 0;
      }
      prefix->buf[--prefix->len] = 0;
    }
    sb_append(&o->batch, prefix->buf, prefix->len);
    append_text(&o->batch, line);
    sb_appendz(&o->batch, "\"}}");
  }
  size_t n = o->batch.len - start - 4;
  unsigned char *h = reinterpret_cast<unsigned char *>(o->batch.buf + start);
  h[0] = static_cast<unsigned char>(n >> 24);
  h[1] = static_cast<unsigned char>(n >> 16);
  h[2] = static_cast<unsigned char>(n >> 8);
  h[3] = static_cast<unsigned char>(n);
  return 0;
}

}  // namespace

int op_exec(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n, int) {
  job_t *job = job_alloc();
  op_emit_t e = {fd, req_id, job, 0};
  exec_cmd_t c;
  failure_t f;
  if (resolve_cmd(js, args, args_n, &c, &f) < 0) {
    emit_stream_error(&e, f.code, f.msg);
    job_release(job);
    return 0;
  }
  read_argv(js, args, args_n, &c);
  int merge = arg_get_bool(js, args, args_n, "merge_stderr", 1);
  // The job id goes out before anything runs, so that a program that
  // prints nothing can still be cancelled.
  if (job && emit_chunk(&e, EXEC_START_DATA, strlen(EXEC_START_DATA)) < 0) {
    job_release(job);
    return 0;
  }
  exec_spec_t spec = {c.argv, nullptr, nullptr, merge, 500};
  spec.peer_fd = fd;
  spec.out_flush = exec_flush;
  exec_out_t out = {&e, {}, 0, false, {{}, {}}};
  exec_result_t res;
  int rc = exec_stream(&spec, exec_line_cb, &out, job, &res);
  exec_flush_all(&out);
  sb_free(&out.batch);
  sb_free(&out.prefix[0]);
  sb_free(&out.prefix[1]);
  if (rc < 0) emit_stream_error(&e, "ESPAWN", "spawn failed");
  else emit_done(&e, res.exit_code, nullptr);
  job_release(job);
  return 0;
}

int op_exec_detached(int fd, const char *req_id, const char *js, const jsmntok_t *args,
                     int args_n, int) {
  exec_cmd_t c;
  failure_t f;
  if (resolve_cmd(js, args, args_n, &c, &f) < 0) return reply_err(fd, req_id, f.code, f.msg);
  char log_path[512] = "", cwd[512] = "";
  arg_get_str(js, args, args_n, "log_path", log_path, sizeof log_path);
  if (!log_path[0]) return reply_err(fd, req_id, "EREQ", "log_path required");
  // The log goes only where files may be written, and is opened here, as
  // checked. A log that cannot be opened for other reasons (no such
  // directory) leaves the program's output as inherited.
  safepath_err_t why;
  unique_fd log_fd(safepath_open(log_path, &config_current()->paths_write_file,
                                 O_WRONLY | O_CREAT | O_APPEND, 0644, &why));
  if (why == SAFEPATH_REFUSED)
    return reply_err(fd, req_id, "EFORBIDDEN", "log_path not in write_file allowlist");
  if (why == SAFEPATH_BAD_NAME || why == SAFEPATH_NOT_REGULAR)
    return reply_err(fd, req_id, "EFORBIDDEN", "log_path not a regular file");
  arg_get_str(js, args, args_n, "cwd", cwd, sizeof cwd);
  read_argv(js, args, args_n, &c);

  exec_detach_t spec = {c.argv, log_fd.get(), cwd, false};
  pid_t mid = exec_detach(&spec);
  if (mid < 0) return reply_err(fd, req_id, "EFORK", "fork failed");
  sb_guard g;
  sb_appendz(&g, "{");
  sb_kv_str(&g, "resolved", c.path, 1);
  sb_kv_str(&g, "log_path", log_path, 1);
  sb_kv_int(&g, "intermediate_pid", mid, 0);
  sb_appendz(&g, "}");
  return reply_ok(fd, req_id, sb_str(&g.sb));
}
