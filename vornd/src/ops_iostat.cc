#include "ops_iostat.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "binfind.h"
#include "exec.h"
#include "jobs.h"

namespace {

enum { IOSTAT_COLS = 24, IOSTAT_CELL = 32 };

typedef char cols_t[IOSTAT_COLS][IOSTAT_CELL];

// Cuts a line at spaces and tabs; a column longer than a cell continues as
// the next column. Returns the number of columns.
int split_cols(const char *line, cols_t cols) {
  int n = 0;
  const char *p = line;
  while (n < IOSTAT_COLS) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) break;
    size_t k = 0;
    while (*p && *p != ' ' && *p != '\t' && k < IOSTAT_CELL - 1) cols[n][k++] = *p++;
    cols[n][k] = 0;
    n++;
  }
  return n;
}

int find_col(cols_t cols, int n, const char *a, const char *b = nullptr) {
  for (int i = 0; i < n; i++)
    if (!strcmp(cols[i], a)) return i;
  if (b)
    for (int i = 0; i < n; i++)
      if (!strcmp(cols[i], b)) return i;
  return -1;
}

const char *dev_class(const char *name) {
  if (!strncmp(name, "nvme", 4)) return strchr(name, 'p') ? "nvme_part" : "nvme";
  if (!strncmp(name, "dm-", 3)) return "dm";
  if (!strncmp(name, "md", 2)) return "md";
  if (!strncmp(name, "sd", 2)) return "sata";
  return "other";
}

void set_cols(iostat_ctx_t *c, const char *line) {
  cols_t cols;
  int n = split_cols(line, cols);
  c->col_rps = find_col(cols, n, "r/s");
  c->col_wps = find_col(cols, n, "w/s");
  c->col_krs = find_col(cols, n, "rkB/s", "kr/s");
  c->col_kws = find_col(cols, n, "wkB/s", "kw/s");
  c->col_await = find_col(cols, n, "await");
  c->col_util = find_col(cols, n, "%util");
  c->col_svct = find_col(cols, n, "svctm");
  c->col_queue = find_col(cols, n, "aqu-sz", "avgqu-sz");
  c->col_rawait = find_col(cols, n, "r_await");
  c->col_wawait = find_col(cols, n, "w_await");
  c->reading = 1;
  c->have_cols = 1;
}

double col_val(cols_t cols, int n, int idx) {
  if (idx < 0 || idx >= n) return 0;
  return strtod(cols[idx], nullptr);
}

bool is_header(const char *line) {
  return !strncmp(line, "Device", 6) || !strncmp(line, "device", 6);
}

void add_row(iostat_ctx_t *c, const char *line) {
  cols_t cols;
  int n = split_cols(line, cols);
  if (n < 2 || !strncmp(cols[0], "loop", 4)) return;
  double rps = col_val(cols, n, c->col_rps), wps = col_val(cols, n, c->col_wps);
  double await = col_val(cols, n, c->col_await);
  if (c->col_await < 0 && rps + wps > 0) {
    // Tools without an "await" column give one per direction; the mean
    // over all requests is what "await" used to be.
    await = (col_val(cols, n, c->col_rawait) * rps + col_val(cols, n, c->col_wawait) * wps) /
            (rps + wps);
  }
  sb_t *b = &c->batch;
  sb_appendz(b, c->first_in_batch ? "\"" : ",\"");
  sb_json_escape(b, cols[0], strlen(cols[0]));
  sb_printf(b,
            "\":{\"dev_class\":\"%s\",\"read_iops\":%.2f,\"write_iops\":%.2f,\"read_kb\":%.2f,"
            "\"write_kb\":%.2f,\"await\":%.2f,\"util\":%.2f,\"svc_t\":%.2f,\"queue\":%.2f}",
            dev_class(cols[0]), rps, wps, col_val(cols, n, c->col_krs),
            col_val(cols, n, c->col_kws), await, col_val(cols, n, c->col_util),
            col_val(cols, n, c->col_svct), col_val(cols, n, c->col_queue));
  c->first_in_batch = 0;
}

}  // namespace

void iostat_ctx_init(iostat_ctx_t *c, op_emit_t *e) {
  *c = {};
  c->e = e;
  c->first_in_batch = 1;
}

int iostat_flush_batch(iostat_ctx_t *c) {
  int r = 0;
  if (!c->first_in_batch && c->batch.len > 0) {
    sb_guard data;
    sb_printf(&data, "{\"ts\":%llu,\"mode\":\"iostat\",\"disks\":{%.*s}}",
              static_cast<unsigned long long>(now_ms()), static_cast<int>(c->batch.len),
              c->batch.buf);
    r = emit_chunk(c->e, data.sb.buf, data.sb.len);
  }
  c->batch.len = 0;
  if (c->batch.buf) c->batch.buf[0] = 0;
  c->first_in_batch = 1;
  return r < 0 ? r : 0;
}

// States (have_cols, reading): (0,0) waiting for a header, (1,1) device
// rows, (1,0) between blocks. Tools that print no "extended device
// statistics" marker repeat the header before every sample, so a header
// between blocks also ends the sample: one chunk per interval.
int iostat_cb(void *ctx, int, const char *line) {
  iostat_ctx_t *c = static_cast<iostat_ctx_t *>(ctx);
  if (strstr(line, "extended device statistics")) {
    int r = iostat_flush_batch(c);
    c->reading = 0;
    c->have_cols = 0;
    return r < 0 ? 1 : 0;
  }
  if (!c->have_cols) {
    if (is_header(line)) set_cols(c, line);
    return 0;
  }
  if (!line[0]) {
    c->reading = 0;
    return 0;
  }
  if (!c->reading) {
    if (!is_header(line)) return 0;
    int r = iostat_flush_batch(c);
    set_cols(c, line);
    return r < 0 ? 1 : 0;
  }
  add_row(c, line);
  return 0;
}

int op_iostat_stream(int fd, const char *req_id, const char *, const jsmntok_t *, int, int) {
  job_t *job = job_alloc();
  op_emit_t e = {fd, req_id, job, 0};
  static const char *const fixed[] = {"/sbin/iostat", "/usr/sbin/iostat", "/usr/bin/iostat",
                                      "/usr/local/bin/iostat", "/bin/iostat"};
  char path[256] = "";
  for (const char *p : fixed)
    if (access(p, X_OK) == 0) {
      snprintf(path, sizeof path, "%s", p);
      break;
    }
  if (!path[0] && binfind("iostat", nullptr, path, sizeof path) < 0) {
    emit_stream_error(&e, "ENOENT", "iostat not found");
    job_release(job);
    return 0;
  }
  exec_kill_own_children_named("iostat");
  char opt_x[] = "-x", one[] = "1";
  char *argv[] = {path, opt_x, one, nullptr};
  exec_spec_t spec = {argv, nullptr, nullptr, 1, 250};
  spec.peer_fd = fd;  // a client that hangs up stops the tool
  iostat_ctx_t c;
  iostat_ctx_init(&c, &e);
  exec_result_t res;
  int rc = exec_stream(&spec, iostat_cb, &c, job, &res);
  iostat_flush_batch(&c);
  if (rc < 0) emit_stream_error(&e, "ESPAWN", "iostat spawn failed");
  else emit_done(&e, res.exit_code, nullptr);
  sb_free(&c.batch);
  job_release(job);
  return 0;
}
