#include "conn.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "config.h"
#include "jobs.h"
#include "log.h"
#include "ops.h"
#include "proto.h"

// Handles one request payload; every failure is answered and the caller
// goes on with the next frame.
static void serve_request(int fd, const char *js, size_t len, jsmntok_t *toks) {
  int n = proto_parse_request(js, len, toks, PROTO_MAX_TOKENS);
  if (n < 0) {
    reply_err(fd, "", "EPROTO", "invalid JSON");
    return;
  }
  char id[64] = "";
  int i = json_obj_idx(js, toks, n, "id");
  if (i >= 0) json_tok_copy(js, &toks[i], id, sizeof id);

  int op_i = json_obj_idx(js, toks, n, "op");
  if (op_i < 0 || toks[op_i].type != JSMN_STRING) {
    reply_err(fd, id, "EBADREQ", "op required");
    return;
  }
  const jsmntok_t *op = &toks[op_i];
  // One snapshot serves every check of this request.
  std::shared_ptr<const vornd_config_t> cfg = config_current();
  if (cfg->auth_token_len > 0) {
    int t = json_obj_idx(js, toks, n, "token");
    if (t < 0 || toks[t].type != JSMN_STRING ||
        !config_token_matches(cfg.get(), js + toks[t].start,
                              static_cast<size_t>(toks[t].end - toks[t].start))) {
      reply_err(fd, id, "EAUTH", "bad or missing token");
      return;
    }
  }
  int args_i = json_obj_idx(js, toks, n, "args");
  if (json_tok_eq(js, op, "_cancel")) {
    if (args_i < 0 || toks[args_i].type != JSMN_OBJECT) {
      reply_err(fd, id, "EBADREQ", "args required");
      return;
    }
    int j = json_obj_idx(js, &toks[args_i], n - args_i, "job_id");
    if (j < 0) {
      reply_err(fd, id, "EBADREQ", "job_id required");
      return;
    }
    char job_id[32];
    json_tok_copy(js, &toks[args_i + j], job_id, sizeof job_id);
    if (job_cancel(job_id) < 0) reply_err(fd, id, "ENOENT", "no such job");
    else reply_ok(fd, id, "{\"cancelled\":true}");
    return;
  }
  const op_def_t *def = op_find(js + op->start, static_cast<size_t>(op->end - op->start));
  if (!def) {
    reply_err(fd, id, "ENOOP", "unknown op");
    return;
  }
  char name[64];
  json_tok_copy(js, op, name, sizeof name);
  if (!cfg_allow_exact(&cfg->ops_enabled, name)) {
    reply_err(fd, id, "EDISABLED", "op disabled by config");
    return;
  }
  cfg.reset();  // the handler takes its own snapshot; a reload may happen meanwhile
  int s = json_obj_idx(js, toks, n, "stream");
  int stream = (s >= 0 && json_tok_eq(js, &toks[s], "true")) ? 1 : def->streaming;
  const jsmntok_t *args = args_i >= 0 ? &toks[args_i] : nullptr;
  def->fn(fd, id, js, args, args_i >= 0 ? n - args_i : 0, stream);
}

void conn_serve(int rfd, int wfd) {
  sb_guard frame;
  jsmntok_t toks[PROTO_MAX_TOKENS];
  while (proto_read_frame(rfd, &frame) == 0)
    serve_request(wfd, frame.sb.buf, frame.sb.len, toks);
}

static std::atomic<int> g_conns{0};

int conn_active(void) { return g_conns.load(); }

// The test build lets tests shorten the deadline.
static int send_timeout_ms(void) {
#ifdef VORND_TEST_OPS
  if (const char *s = getenv("VORND_TEST_SEND_TIMEOUT_MS")) return atoi(s);
#endif
  return CONN_SEND_TIMEOUT_MS;
}

void conn_start(int fd) {
  static const int ms = send_timeout_ms();
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0)
    log_msg(LOG_WRN, "setsockopt(SO_SNDTIMEO): %s", strerror(errno));
  g_conns++;
  pthread_t th;
  int err = pthread_create(&th, nullptr, conn_thread, reinterpret_cast<void *>(intptr_t{fd}));
  if (err != 0) {
    log_msg(LOG_WRN, "pthread_create: %s", strerror(err));
    close(fd);
    g_conns--;
  }
}

void *conn_thread(void *arg) {
  pthread_detach(pthread_self());
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  conn_serve(fd, fd);
  close(fd);
  g_conns--;
  return nullptr;
}
