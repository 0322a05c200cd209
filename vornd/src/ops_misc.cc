#include "ops_misc.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "binfind.h"
#include "config.h"
#include "exec.h"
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

// Next field of a line: skips the bytes in seps, returns the field's start
// and length through *len, advances *p past it.
static const char *next_field(const char **p, const char *end, const char *seps, size_t *len) {
  size_t nseps = strlen(seps);
  const char *s = *p;
  while (s < end && memchr(seps, *s, nseps)) s++;
  const char *f = s;
  while (s < end && !memchr(seps, *s, nseps)) s++;
  *len = static_cast<size_t>(s - f);
  *p = s;
  return f;
}

// The first four fields of a line; a missing field has length 0.
struct line_fields_t {
  const char *f[4];
  size_t len[4];
};

// Calls fn(fields) for every line of text, fields split at runs of the
// bytes in seps.
template <typename F>
static void each_line_fields(const char *text, size_t len, const char *seps, F fn) {
  const char *end = text + len;
  for (const char *line = text; line < end;) {
    const char *eol = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (!eol) eol = end;
    line_fields_t lf;
    const char *p = line;
    for (int i = 0; i < 4; i++) lf.f[i] = next_field(&p, eol, seps, &lf.len[i]);
    line = eol + 1;
    fn(lf);
  }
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
  each_line_fields(text, len, " ", [&](const line_fields_t &lf) {
    if (!lf.len[0] || !lf.len[1] || !lf.len[2]) return;
    if (memmem(lf.f[1], lf.len[1], "/.zfs/", 6)) return;
    if (out->len - start >= MOUNTS_REPLY_MAX) return;
    sb_appendz(out, first ? "{" : ",{");
    put_member(out, "src", lf.f[0], lf.len[0], false);
    put_member(out, "mountpoint", lf.f[1], lf.len[1], true);
    put_member(out, "fstype", lf.f[2], lf.len[2], true);
    put_member(out, "opts", lf.f[3], lf.len[3], true);
    sb_appendz(out, "}");
    first = false;
  });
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

// ---- net_addrs, net_ports ----

// Collects every line of a tool's merged output, each followed by "\n".
static int net_collect_cb(void *ctx, int, const char *line) {
  sb_t *sb = static_cast<sb_t *>(ctx);
  sb_appendz(sb, line);
  sb_appendz(sb, "\n");
  return 0;
}

// Runs argv[0] (a fixed path) and collects its output: 0, or -1 when the
// child could not be created. A path that does not exist makes the child
// exit without output.
static int net_run_collect(int fd, char *const *argv, sb_t *out) {
  exec_spec_t spec = {argv, nullptr, nullptr, 1, 0};
  spec.peer_fd = fd;
  exec_result_t res;
  return exec_stream(&spec, net_collect_cb, out, nullptr, &res);
}

// The first of paths that is executable, else the last.
static const char *first_executable(const char *const *paths, int n) {
  for (int i = 0; i < n - 1; i++)
    if (access(paths[i], X_OK) == 0) return paths[i];
  return paths[n - 1];
}

void net_addrs_to_json(const char *text, size_t len, sb_t *out) {
  sb_appendz(out, "{\"addrs\":[");
  bool first = true;
  // index, name, family, address
  each_line_fields(text, len, " \t", [&](const line_fields_t &lf) {
    if (!lf.len[1] || !lf.len[3]) return;
    sb_appendz(out, first ? "{" : ",{");
    put_member(out, "iface", lf.f[1], lf.len[1] < 63 ? lf.len[1] : 63, false);
    put_member(out, "addr", lf.f[3], lf.len[3] < 63 ? lf.len[3] : 63, true);
    sb_appendz(out, "}");
    first = false;
  });
  sb_appendz(out, "]}");
}

int op_net_addrs(int fd, const char *req_id, const char *, const jsmntok_t *, int, int) {
  static const char *const ips[] = {"/sbin/ip", "/usr/sbin/ip", "/bin/ip"};
  char prog[32], o4[] = "-4", oo[] = "-o", addr[] = "addr", show[] = "show";
  snprintf(prog, sizeof prog, "%s", first_executable(ips, 3));
  char *argv[] = {prog, o4, oo, addr, show, nullptr};
  sb_guard text;
  if (net_run_collect(fd, argv, &text) < 0) return reply_err(fd, req_id, "ENOENT", "ip(8) not found");
  sb_guard g;
  net_addrs_to_json(sb_str(&text.sb), text.sb.len, &g);
  return reply_ok(fd, req_id, sb_str(&g.sb));
}

int op_net_ports(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                 int) {
  char kind[16] = "listen";
  arg_get_str(js, args, args_n, "kind", kind, sizeof kind);
  int proc = arg_get_bool(js, args, args_n, "proc", 0) == 1;
  bool listen = strcmp(kind, "listen") == 0;
  static const char *const sss[] = {"/usr/sbin/ss", "/sbin/ss", "/usr/bin/ss"};
  static const char *const netstats[] = {"/bin/netstat", "/usr/bin/netstat"};
  const char *ss = nullptr;
  for (const char *p : sss)
    if (!ss && access(p, X_OK) == 0) ss = p;
  char prog[32];
  snprintf(prog, sizeof prog, "%s", ss ? ss : first_executable(netstats, 2));
  char opts[8], state[] = "state", established[] = "established";
  snprintf(opts, sizeof opts, "-%stn%s%s", listen ? "l" : "", ss ? "H" : "", proc ? "p" : "");
  char *argv[] = {prog, opts, nullptr, nullptr, nullptr};
  if (ss && !listen) {
    argv[2] = state;
    argv[3] = established;
  }
  sb_guard text;
  if (net_run_collect(fd, argv, &text) < 0)
    return reply_err(fd, req_id, "ENOENT", "neither ss nor netstat found");
  sb_guard g;
  sb_printf(&g, "{\"tool\":\"%s\",\"kind\":\"", ss ? "ss" : "netstat");
  sb_json_escape_raw(&g, kind, strlen(kind));
  sb_appendz(&g, "\",\"text\":\"");
  sb_json_escape(&g, sb_str(&text.sb), text.sb.len);
  sb_appendz(&g, "\"}");
  return reply_ok(fd, req_id, sb_str(&g.sb));
}
