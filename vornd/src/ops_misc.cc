#include "ops_misc.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "binfind.h"
#include "config.h"
#include "safepath.h"

enum { BIN_CHECK_MAX = 16 };

int op_bin_check(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                 int) {
  char names[BIN_CHECK_MAX][256];
  int n = arg_array_strs(js, args, args_n, "names", names, BIN_CHECK_MAX);
  if (n < 1) return reply_err(fd, req_id, "EREQ", "names array required");
  sb_guard g;
  sb_appendz(&g, "{\"results\":{");
  for (int i = 0; i < n; i++) {
    char path[512] = "";
    bool found = binfind(names[i], nullptr, path, sizeof path) == 0;
    if (!found) path[0] = 0;
    // The key is the name as received (its raw text, maybe cut), written so
    // that the client decodes the name it sent.
    sb_appendz(&g, i ? ",\"" : "\"");
    sb_json_escape_raw(&g, names[i], strlen(names[i]));
    sb_printf(&g, "\":{\"found\":%s,\"path\":\"", found ? "true" : "false");
    sb_json_escape(&g, path, strlen(path));
    sb_appendz(&g, "\"}");
  }
  sb_appendz(&g, "}}");
  return reply_ok(fd, req_id, sb_str(&g.sb));
}

// Next field of a /proc/mounts line: skips spaces, returns its start and
// length through *len, advances *p past it.
static const char *next_field(const char **p, const char *end, size_t *len) {
  const char *s = *p;
  while (s < end && *s == ' ') s++;
  const char *f = s;
  while (s < end && *s != ' ') s++;
  *len = static_cast<size_t>(s - f);
  *p = s;
  return f;
}

static void put_member(sb_t *out, const char *key, const char *v, size_t n, bool comma) {
  sb_printf(out, "%s\"%s\":\"", comma ? "," : "", key);
  sb_json_escape(out, v, n);
  sb_appendz(out, "\"");
}

void mounts_to_json(const char *text, size_t len, sb_t *out) {
  size_t start = out->len;
  sb_appendz(out, "{\"mounts\":[");
  bool first = true;
  const char *end = text + len;
  for (const char *line = text; line < end;) {
    const char *eol = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (!eol) eol = end;
    const char *p = line;
    line = eol + 1;
    size_t ls, lm, lt, lo;
    const char *src = next_field(&p, eol, &ls);
    const char *mnt = next_field(&p, eol, &lm);
    const char *type = next_field(&p, eol, &lt);
    const char *opts = next_field(&p, eol, &lo);
    if (!ls || !lm || !lt) continue;
    if (memmem(mnt, lm, "/.zfs/", 6)) continue;
    if (out->len - start >= MOUNTS_REPLY_MAX) continue;
    sb_appendz(out, first ? "{" : ",{");
    put_member(out, "src", src, ls, false);
    put_member(out, "mountpoint", mnt, lm, true);
    put_member(out, "fstype", type, lt, true);
    put_member(out, "opts", opts, lo, true);
    sb_appendz(out, "}");
    first = false;
  }
  sb_appendz(out, "]}");
}

int op_mounts(int fd, const char *req_id, const char *, const jsmntok_t *, int, int) {
  sb_guard text;
  if (read_file_all("/proc/mounts", &text, 16777216) < 0)
    return reply_err(fd, req_id, "EIO", "cannot read /proc/mounts");
  sb_guard g;
  mounts_to_json(sb_str(&text.sb), text.sb.len, &g);
  return reply_ok(fd, req_id, sb_str(&g.sb));
}

// ---- write_file ----

enum { WRITE_FILE_MAX = 4194304 };

// The "data" value of a flat argument object: the first string token whose
// text is exactly data, among the object's first 2 * members + 1 tokens,
// marks the key and the token after it is the value. Its raw text (a
// string's without the quotes) into *bytes / *n; 0, or -1 when absent.
static int write_file_data(const char *js, const jsmntok_t *args, int args_n, const char **bytes,
                           size_t *n) {
  int span = 2 * args->size + 1;
  if (span > args_n) span = args_n;
  for (int i = 0; i < span; i++) {
    const jsmntok_t *k = &args[i];
    if (k->type != JSMN_STRING || !json_tok_eq(js, k, "data")) continue;
    if (i + 1 >= args_n) return -1;
    const jsmntok_t *v = &args[i + 1];
    *bytes = js + v->start;
    *n = static_cast<size_t>(v->end - v->start);
    return 0;
  }
  return -1;
}

int op_write_file(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                  int) {
  char path[256] = {0};
  arg_get_str(js, args, args_n, "path", path, sizeof path);
  if (!path[0]) return reply_err(fd, req_id, "EREQ", "path required");
  auto cfg = config_current();
  const char *refused = "path not in write allowlist";
  if (strstr(path, "..") || !safepath_write_allowed(path, &cfg->paths_write_file))
    return reply_err(fd, req_id, "EFORBIDDEN", refused);
  if (!args || args->type != JSMN_OBJECT)
    return reply_err(fd, req_id, "EREQ", "args object required");
  const char *data;
  size_t n;
  if (write_file_data(js, args, args_n, &data, &n) < 0)
    return reply_err(fd, req_id, "EREQ", "data required");
  if (n > WRITE_FILE_MAX) return reply_err(fd, req_id, "ETOOBIG", "data too large");
  long long mode = arg_get_int(js, args, args_n, "mode", 420);
  int append = arg_get_bool(js, args, args_n, "append", 0);
  safepath_err_t why;
  unique_fd out(safepath_open_write(path, &cfg->paths_write_file,
                                    O_WRONLY | (append ? O_APPEND : O_TRUNC),
                                    static_cast<mode_t>(mode) & 0777, &why));
  if (out.get() < 0) {
    if (why == SAFEPATH_REFUSED) return reply_err(fd, req_id, "EFORBIDDEN", refused);
    return reply_err(fd, req_id, "EIO", "open failed");
  }
  if (write_all(out.get(), data, n) < 0) return reply_err(fd, req_id, "EIO", "write failed");
  out.reset();
  char result[64];
  snprintf(result, sizeof result, "{\"written\":%zu}", n);
  return reply_ok(fd, req_id, result);
}
