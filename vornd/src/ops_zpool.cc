/*
 * Runs the zpool tool and turns its output into replies. "zpool iostat -v [pool] 1" streams
 * samples: zp_cb parses each device line into a JSON batch and sends it when the next sample
 * header arrives, and once more after the tool ends. "zpool list -H -o name" is captured whole and
 * reduced to pool names. find_zpool caches the tool's path for every operation under a mutex.
 */
#include "ops_zpool.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>

#include "binfind.h"
#include "exec.h"
#include "jobs.h"

namespace {

// ZP_COLS is the number of tokens kept per line, and ZP_CELL is the bytes per token, terminator
// included.
enum { ZP_COLS = 8, ZP_CELL = 80 };

// The path of zpool found last, shared by the connection threads under
// g_zpool_mtx (every writer stores a path found by the same search).
std::mutex g_zpool_mtx;
// Empty means the tool has not been found yet, or the last search failed.
char g_zpool_path[256];

// Copies the path of zpool into out (256 bytes); -1 if there is none.
int find_zpool(char *out) {
  std::lock_guard<std::mutex> lock(g_zpool_mtx);
  // The cache is searched again when it is empty or its path is no longer executable.
  if (!g_zpool_path[0] || access(g_zpool_path, X_OK) != 0) {
    g_zpool_path[0] = 0;
    static const char *const fixed[] = {"/sbin/zpool", "/usr/sbin/zpool",
                                        "/usr/local/sbin/zpool"};
    for (const char *p : fixed)
      if (access(p, X_OK) == 0) {
        snprintf(g_zpool_path, sizeof g_zpool_path, "%s", p);
        break;
      }
    // PATH is searched last; if that also fails, the cache is left empty, so the next call
    // searches again.
    if (!g_zpool_path[0] && binfind("zpool", nullptr, g_zpool_path, sizeof g_zpool_path) < 0) {
      g_zpool_path[0] = 0;
      return -1;
    }
  }
  snprintf(out, 256, "%s", g_zpool_path);
  return 0;
}

bool is_tree_byte(unsigned char c) { return c == ' ' || c == '\t' || c == '|' || c == 0xE2; }

// Indentation of a vdev line: spaces and "|" count 1, tabs 8, a
// three-byte box-drawing character (lead byte 0xE2) 2. *rest: what follows.
int leading_indent(const char *line, const char **rest) {
  int n = 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(line);
  for (;;) {
    // For example, "  |   sda" scores 2+1+3 = 6. The p[1] and p[2] checks keep a truncated 0xE2
    // sequence from reading past the terminator.
    if (*p == ' ' || *p == '|') n += 1, p++;
    else if (*p == '\t') n += 8, p++;
    else if (*p == 0xE2 && p[1] && p[2]) n += 2, p += 3;
    else break;
  }
  *rest = reinterpret_cast<const char *>(p);
  return n;
}

// An empty line counts as a separator too, but zp_cb drops empty lines before this check.
bool is_sep_line(const char *line) {
  for (const char *p = line; *p; p++)
    if (*p != ' ' && *p != '\t' && *p != '-') return false;
  return true;
}

// Tokens split at spaces, tabs, "|" and 0xE2; a token longer than a cell
// continues as the next one.
int split_tokens(const char *s, char tok[ZP_COLS][ZP_CELL]) {
  int n = 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  while (n < ZP_COLS) {
    while (*p && is_tree_byte(*p)) p++;
    if (!*p) break;
    size_t k = 0;
    while (*p && !is_tree_byte(*p) && k < ZP_CELL - 1) tok[n][k++] = static_cast<char>(*p++);
    tok[n][k] = 0;
    n++;
  }
  return n;
}

// For example, "1.5K" gives 1500, "2M" gives 2000000, and "-" or an empty cell gives 0.
double parse_iops(const char *v) {
  if (!v[0] || !strcmp(v, "-")) return 0;
  char *end;
  double d = strtod(v, &end);
  if (*end == 'M' || *end == 'm') d *= 1000000;
  else if (*end == 'K' || *end == 'k') d *= 1000;
  return d;
}

// The result is in KB. For example, "2.5M" gives 2560, and a bare "512" is read as bytes, giving
// 0.5.
double parse_unit_kb(const char *v) {
  if (!v[0] || !strcmp(v, "-")) return 0;
  char *end;
  double d = strtod(v, &end);
  switch (*end) {
    case 'K': case 'k': return d;
    case 'M': case 'm': return d * 1024;
    case 'G': case 'g': return d * 1024 * 1024;
    case 'T': case 't': return d * 1024 * 1024 * 1024;
    default: return d / 1024;
  }
}

// Cuts the name at the first character outside letters, digits and "-._". For example, "tank;x"
// becomes "tank".
void sanitise_pool(char *pool) {
  size_t i = 0;
  while (pool[i] && ((pool[i] >= 'a' && pool[i] <= 'z') || (pool[i] >= 'A' && pool[i] <= 'Z') ||
                     (pool[i] >= '0' && pool[i] <= '9') || strchr("-._", pool[i])))
    i++;
  pool[i] = 0;
}

// Collects the whole output of a tool.
struct sb_cap_t {
  sb_t out;
};

int cap_cb(void *ctx, int, const char *line) {
  sb_t *out = &static_cast<sb_cap_t *>(ctx)->out;
  sb_appendz(out, line);
  sb_appendz(out, "\n");
  return 0;
}

}  // namespace

// Sends only when the batch holds at least one device (first == 0), then empties the batch and
// resets first. A failed send comes back as a negative value.
int zp_flush_batch(zp_ctx_t *c) {
  int r = 0;
  if (!c->first && c->batch.len > 0) {
    sb_guard data;
    sb_printf(&data, "{\"ts\":%llu,\"mode\":\"zpool\",\"pool\":\"",
              static_cast<unsigned long long>(now_ms()));
    sb_json_escape(&data, c->pool, strlen(c->pool));
    sb_printf(&data, "\",\"disks\":{%.*s}}", static_cast<int>(c->batch.len), c->batch.buf);
    r = emit_chunk(c->e, data.sb.buf, data.sb.len);
    c->batch.len = 0;
    c->batch.buf[0] = 0;
    c->first = 1;
  }
  return r < 0 ? r : 0;
}

int zp_cb(void *ctx, int, const char *line) {
  zp_ctx_t *c = static_cast<zp_ctx_t *>(ctx);
  if (!line[0]) return 0;
  // A new sample's header: the previous sample's devices go out first. A failed send returns 1 to
  // stop the tool.
  if (strstr(line, "capacity") && strstr(line, "operations")) {
    int r = zp_flush_batch(c);
    c->in_sample = 1;
    return r < 0 ? 1 : 0;
  }
  // Skips the second header row that names the columns.
  if (c->in_sample && strstr(line, "alloc") && strstr(line, "free")) return 0;
  // Lines before the first header are ignored.
  if (is_sep_line(line) || !c->in_sample) return 0;
  const char *rest;
  int indent = leading_indent(line, &rest);
  if (!*rest) return 0;
  char tok[ZP_COLS][ZP_CELL];
  int n = split_tokens(rest, tok);
  // Columns are name, alloc, free, read ops, write ops, read bandwidth and write bandwidth, so
  // tok[3..6] are used. A missing seventh column counts as 0.
  if (n < 6 || !tok[0][0] || !strcmp(tok[0], "pool")) return 0;
  // With indent 0–1 the line is a pool, 2–3 a vdev and 4 or more a disk. For example, indent 6
  // gives zfs_disk at level 2.
  const char *cls = indent < 2 ? "zfs_pool" : indent < 4 ? "zfs_vdev" : "zfs_disk";
  int level = indent < 2 ? 0 : indent < 4 ? 1 : 2;
  sb_t *b = &c->batch;
  sb_appendz(b, c->first ? "\"" : ",\"");
  sb_json_escape(b, tok[0], strlen(tok[0]));
  sb_printf(b,
            "\":{\"dev_class\":\"%s\",\"level\":%d,\"read_iops\":%.2f,\"write_iops\":%.2f,"
            "\"read_kb\":%.2f,\"write_kb\":%.2f}",
            cls, level, parse_iops(tok[3]), parse_iops(tok[4]), parse_unit_kb(tok[5]),
            n > 6 ? parse_unit_kb(tok[6]) : 0.0);
  c->first = 0;
  return 0;
}

int op_zpool_iostat_stream(int fd, const char *req_id, const char *js, const jsmntok_t *args,
                           int args_n, int) {
  job_t *job = job_alloc();
  op_emit_t e = {fd, req_id, job, 0};
  // Zero-initialising leaves the batch empty and the pool name blank.
  zp_ctx_t c = {};
  c.e = &e;
  c.first = 1;
  arg_get_str(js, args, args_n, "pool", c.pool, sizeof c.pool);
  sanitise_pool(c.pool);
  char path[256];
  if (find_zpool(path) < 0) {
    emit_stream_error(&e, "ENOENT",
                      "zpool not found (tried /sbin/zpool, /usr/sbin/zpool, "
                      "/usr/local/sbin/zpool, PATH)");
    job_release(job);
    return 0;
  }
  char iostat[] = "iostat", opt_v[] = "-v", one[] = "1";
  char *argv[6];
  int n = 0;
  argv[n++] = path;
  argv[n++] = iostat;
  argv[n++] = opt_v;
  // If the name is empty after sanitising, no pool is given, so every pool is reported.
  if (c.pool[0]) argv[n++] = c.pool;
  argv[n++] = one;
  argv[n] = nullptr;
  exec_spec_t spec = {argv, nullptr, nullptr, 1, 250};
  spec.peer_fd = fd;  // a client that hangs up stops the tool
  exec_result_t res;
  if (exec_stream(&spec, zp_cb, &c, job, &res) < 0) {
    emit_stream_error(&e, "ENOENT", "zpool not found");
  } else {
    // Sends the last sample, which no further header followed.
    zp_flush_batch(&c);
    emit_done(&e, res.exit_code, nullptr);
  }
  // The batch is a plain sb_t inside zp_ctx_t, so it must be freed by hand.
  sb_free(&c.batch);
  job_release(job);
  return 0;
}

int op_zpool_list(int fd, const char *req_id, const char *, const jsmntok_t *, int, int) {
  char path[256], list[] = "list", opt_h[] = "-H", opt_o[] = "-o", name[] = "name";
  if (find_zpool(path) < 0) return reply_err(fd, req_id, "ENOENT", "zpool not found");
  char *argv[] = {path, list, opt_h, opt_o, name, nullptr};
  exec_spec_t spec = {argv, nullptr, nullptr, 1, 250};
  spec.peer_fd = fd;
  sb_cap_t cap = {};
  sb_guard out;
  exec_result_t res;
  if (exec_stream(&spec, cap_cb, &cap, nullptr, &res) < 0) {
    sb_free(&cap.out);
    return reply_err(fd, req_id, "ENOENT", "zpool not found");
  }
  sb_appendz(&out, "{\"pools\":[");
  int first = 1;
  char *save = nullptr;
  // strtok_r splits the captured text in place.
  char *text = cap.out.buf ? cap.out.buf : const_cast<char *>("");
  for (char *l = strtok_r(text, "\n", &save); l; l = strtok_r(nullptr, "\n", &save)) {
    char *tab = strchr(l, '\t');
    // With -H the fields are tab-separated; only the first is kept. A line holding a space is
    // skipped, so text that is not a bare name is never listed as a pool.
    if (tab) *tab = 0;
    if (!l[0] || strchr(l, ' ')) continue;
    sb_appendz(&out, first ? "{\"name\":\"" : ",{\"name\":\"");
    sb_json_escape(&out, l, strlen(l));
    sb_appendz(&out, "\"}");
    first = 0;
  }
  sb_appendz(&out, "]}");
  sb_free(&cap.out);
  return reply_ok(fd, req_id, sb_str(&out.sb));
}
