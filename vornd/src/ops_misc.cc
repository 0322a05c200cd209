#include "ops_misc.h"

#include <string.h>

#include "binfind.h"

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
