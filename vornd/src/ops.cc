/*
 * Maps operation names to handlers and builds every JSON frame a handler sends back. A request's
 * name is looked up in g_ops through op_find. Its handler reads arguments with the arg_get_*
 * readers, which find keys in the parsed args object. It then answers once with reply_ok or
 * reply_err or, when streaming, with a run of event frames through the emit_* helpers, all of
 * which end in emit_frame_with_jobid. Each event frame carries the request id and event name, and
 * the first frame sent for a job also carries the job id, tracked in the op_emit_t that the
 * handler passes to every emit call.
 */
#include "ops.h"

#include <string.h>

#include "jobs.h"
#include "ops_basic.h"
#include "ops_config.h"
#include "ops_exec.h"
#include "ops_fio.h"
#include "ops_iostat.h"
#include "ops_iperf.h"
#include "ops_marrowick.h"
#include "ops_mem_suspend.h"
#include "ops_misc.h"
#include "ops_pty.h"
#include "ops_pulse.h"
#include "ops_util.h"
#include "ops_zpool.h"
#ifdef VORND_TEST_OPS
#include "ops_testonly.h"
#endif

// Operations not yet built have no row; their names answer "ENOOP" as any
// unknown name does.
const op_def_t g_ops[] = {
    {"ping", 0, 0, op_ping},
    {"info", 0, 0, op_info},
    {"meminfo", 0, 0, op_meminfo},
    {"services_check", 0, 0, op_services_check},
    {"iostat_stream", 1, 0, op_iostat_stream},
    {"marrowick_run", 1, 1, op_marrowick_run},
    {"marrowick_kill", 0, 1, op_marrowick_kill},
    {"mem_suspend_run", 0, 1, op_mem_suspend_run},
    {"mem_suspend_cancel", 0, 1, op_mem_suspend_cancel},
    {"fio_run", 1, 0, op_fio_run},
    {"iperf3_client", 1, 0, op_iperf3_client},
    {"iperf3_server", 1, 0, op_iperf3_server},
    {"iperf3_kill", 0, 0, op_iperf3_kill},
    {"zpool_iostat_stream", 1, 0, op_zpool_iostat_stream},
    {"zpool_list", 0, 0, op_zpool_list},
    {"procs_list", 0, 0, op_procs_list},
    {"procs_kill", 0, 1, op_procs_kill},
    {"read_file", 0, 0, op_read_file},
    {"read_dir", 0, 0, op_read_dir},
    {"dmesg", 0, 0, op_dmesg},
    {"smart_get", 0, 1, op_smart_get},
    {"smart_scan", 0, 1, op_smart_scan},
    {"dmidecode", 0, 1, op_dmidecode},
    {"sysinfo", 0, 0, op_sysinfo},
    {"dump_logs", 1, 1, op_dump_logs},
    {"exec", 1, 0, op_exec},
    {"pty", 1, 0, op_pty},
    {"pty_attach", 1, 0, op_pty_attach},
    {"pty_list", 0, 0, op_pty_list},
    {"pty_input", 0, 0, op_pty_input},
    {"pty_resize", 0, 0, op_pty_resize},
    {"pty_close", 0, 0, op_pty_close},
    {"net_addrs", 0, 0, op_net_addrs},
    {"net_ports", 0, 0, op_net_ports},
    {"bin_check", 0, 0, op_bin_check},
    {"mounts", 0, 0, op_mounts},
    {"write_file", 0, 1, op_write_file},
    {"exec_detached", 0, 1, op_exec_detached},
    {"config_get", 0, 0, op_config_get},
    {"config_apply", 0, 1, op_config_apply},
    {"proc_signal", 0, 1, op_proc_signal},
    {"proc_renice", 0, 1, op_proc_renice},
    {"cpufreq_set", 0, 1, op_cpufreq_set},
    {"drop_caches", 0, 1, op_drop_caches},
    {"proc_openfiles", 0, 1, op_proc_openfiles},
    {"proc_detail", 0, 1, op_proc_detail},
    {"cpu_limit", 0, 1, op_cpu_limit},
    {"log_tail", 1, 0, op_log_tail},
    {"strace_attach", 1, 1, op_strace_attach},
    {"pcap_capture", 0, 1, op_pcap_capture},
    {"pcap_stream", 1, 1, op_pcap_stream},
#ifdef VORND_TEST_OPS
    VORND_TEST_OPS_ROWS
#endif
    {nullptr, 0, 0, nullptr},
};

// Scans g_ops linearly up to the null-name row. Because name need not be NUL-terminated, a row
// matches only when its length equals len and its bytes equal the first len bytes of name, so
// "pin" with len 3 does not match "ping".
const op_def_t *op_find(const char *name, size_t len) {
  for (const op_def_t *op = g_ops; op->name; op++)
    if (strlen(op->name) == len && memcmp(op->name, name, len) == 0) return op;
  return nullptr;
}

// Writes s as a quoted, escaped JSON string; a null s gives the empty string "".
static void put_str(sb_t *sb, const char *s) {
  sb_appendz(sb, "\"");
  if (s) sb_json_escape(sb, s, strlen(s));
  sb_appendz(sb, "\"");
}

// The request id is the raw text of the request's value (escapes unresolved,
// cut to 63 bytes); it goes out so that the client decodes the string it sent.
static void put_id(sb_t *sb, const char *req_id) {
  sb_appendz(sb, "\"");
  if (req_id) sb_json_escape_raw(sb, req_id, strlen(req_id));
  sb_appendz(sb, "\"");
}

// Only the status of the final append is returned.
int reply_ok_head(sb_t *sb, const char *req_id) {
  sb_appendz(sb, "{\"id\":");
  put_id(sb, req_id);
  return sb_appendz(sb, ",\"ok\":true,\"result\":");
}

// A null result_json sends the literal null; otherwise result_json is inserted unquoted, so it
// must already be JSON text.
int reply_ok(int fd, const char *req_id, const char *result_json) {
  sb_guard g;
  reply_ok_head(&g.sb, req_id);
  sb_appendz(&g, result_json ? result_json : "null");
  sb_appendz(&g, "}");
  return proto_write_frame_sb(fd, &g);
}

// A missing code becomes "ERR" and a missing message an empty string, so every error frame has
// both keys, e.g. {"id":"7","ok":false,"code":"EIO","error":"cannot read /proc/meminfo"}.
int reply_err(int fd, const char *req_id, const char *code, const char *msg) {
  sb_guard g;
  sb_appendz(&g, "{\"id\":");
  put_id(&g, req_id);
  sb_appendz(&g, ",\"ok\":false,\"code\":");
  put_str(&g, code ? code : "ERR");
  sb_appendz(&g, ",\"error\":");
  put_str(&g, msg ? msg : "");
  sb_appendz(&g, "}");
  return proto_write_frame_sb(fd, &g);
}

// Returns -1 with nothing appended when the room cannot be reserved. Because job_id_sent stays set
// afterwards, the job id appears only in the first head written through e.
int emit_frame_head(op_emit_t *e, sb_t *sb, const char *event) {
  // Room for the head at its longest (every byte escaped as \u00XX), so
  // it is written whole or not at all. The job's id is read only when it is
  // due: after that the slot may be another thread's to clear.
  size_t most = 64 + 6 * ((e->req_id ? strlen(e->req_id) : 0) + strlen(event) +
                          sizeof e->job->id);
  if (sb_reserve(sb, most) < 0) return -1;
  sb_appendz(sb, "{\"id\":");
  put_id(sb, e->req_id);
  sb_appendz(sb, ",\"event\":");
  put_str(sb, event);
  if (e->job && !e->job_id_sent) {
    sb_appendz(sb, ",\"job_id\":");
    put_str(sb, e->job->id);
    e->job_id_sent = 1;
  }
  return sb_appendz(sb, ",");
}

// start marks where this frame begins in sb, which may already hold earlier frames gathered for
// one write.
int emit_frame_append(op_emit_t *e, sb_t *sb, const char *event, const char *body_kv,
                      size_t body_len) {
  size_t start = sb->len;
  if (emit_frame_head(e, sb, event) < 0) return -1;
  if (body_kv) sb_append(sb, body_kv, body_len);
  // Drops one trailing comma: the head's own when the body is empty or absent, or one the body
  // left. The sb->len > start test keeps this from touching an earlier frame. With no body and no
  // job the frame reads {"id":"r","event":"done"}.
  if (sb->len > start && sb->buf[sb->len - 1] == ',') sb->buf[--sb->len] = 0;
  return sb_appendz(sb, "}");
}

// Builds the frame in a local buffer and writes it as one frame; if building fails, nothing is
// sent.
int emit_frame_with_jobid(op_emit_t *e, const char *event, const char *body_kv) {
  sb_guard g;
  if (emit_frame_append(e, &g, event, body_kv, body_kv ? strlen(body_kv) : 0) < 0) return -1;
  return proto_write_frame_sb(e->fd, &g.sb);
}

// data is n bytes of ready JSON text placed unquoted after "data":, while emit_chunk_str is the
// one that quotes plain text.
int emit_chunk(op_emit_t *e, const char *data, size_t n) {
  sb_guard g;
  sb_appendz(&g, "\"data\":");
  sb_append(&g, data, n);
  return emit_frame_with_jobid(e, "chunk", sb_str(&g));
}

// raw_json goes in unquoted under key; a null sends the literal null.
int emit_chunk_kv(op_emit_t *e, const char *key, const char *raw_json) {
  sb_guard g;
  sb_kv_raw(&g, key, raw_json ? raw_json : "null", 0);
  return emit_frame_with_jobid(e, "chunk", sb_str(&g));
}

int emit_chunk_str(op_emit_t *e, const char *s) {
  sb_guard g;
  sb_kv_str(&g, "data", s, 0);
  return emit_frame_with_jobid(e, "chunk", sb_str(&g));
}

// which is sent as the numeric "stream" field as given; msg is escaped as a string.
int emit_log(op_emit_t *e, int which, const char *msg) {
  sb_guard g;
  sb_kv_int(&g, "stream", which, 1);
  sb_kv_str(&g, "msg", msg ? msg : "", 0);
  return emit_frame_with_jobid(e, "log", sb_str(&g));
}

// exit_code is followed by a comma only when a result follows, so the body never ends on a
// dangling comma; result_json is inserted unquoted.
int emit_done(op_emit_t *e, int exit_code, const char *result_json) {
  sb_guard g;
  sb_kv_bool(&g, "ok", 1, 1);
  sb_kv_int(&g, "exit_code", exit_code, result_json != nullptr);
  if (result_json) sb_kv_raw(&g, "result", result_json, 0);
  return emit_frame_with_jobid(e, "done", sb_str(&g));
}

// Ends a stream with an "error" event whose ok is false, with the same defaults as reply_err.
int emit_stream_error(op_emit_t *e, const char *code, const char *msg) {
  sb_guard g;
  sb_kv_bool(&g, "ok", 0, 1);
  sb_kv_str(&g, "code", code ? code : "ERR", 1);
  sb_kv_str(&g, "error", msg ? msg : "", 0);
  return emit_frame_with_jobid(e, "error", sb_str(&g));
}

// Searches for key only when args is present, non-empty and an object token; returns the value
// token, or null.
static const jsmntok_t *arg_value(const char *js, const jsmntok_t *args, int avail,
                                  const char *key) {
  if (!args || avail < 1 || args->type != JSMN_OBJECT) return nullptr;
  int i = json_obj_idx(js, args, avail, key);
  return i < 0 ? nullptr : &args[i];
}

int arg_get_str(const char *js, const jsmntok_t *args, int avail, const char *key, char *out,
                size_t cap) {
  const jsmntok_t *v = arg_value(js, args, avail, key);
  // Objects and arrays count as absent and give -1; numbers and true/false are accepted along with
  // strings.
  if (!v || (v->type != JSMN_STRING && v->type != JSMN_PRIMITIVE)) return -1;
  json_tok_copy(js, v, out, cap);
  return 0;
}

long long arg_get_int(const char *js, const jsmntok_t *args, int avail, const char *key,
                      long long defv) {
  const jsmntok_t *v = arg_value(js, args, avail, key);
  // A missing key gives defv; a present key of any type is handed to json_tok_int.
  return v ? json_tok_int(js, v) : defv;
}

int arg_get_bool(const char *js, const jsmntok_t *args, int avail, const char *key, int defv) {
  const jsmntok_t *v = arg_value(js, args, avail, key);
  if (!v) return defv;
  int b = json_tok_bool(js, v);
  // A missing key, or a value json_tok_bool rejects with a negative result, gives defv.
  return b < 0 ? defv : b;
}

int arg_array_strs(const char *js, const jsmntok_t *args, int avail, const char *key,
                   char (*out)[256], int max) {
  const jsmntok_t *v = arg_value(js, args, avail, key);
  // Returns -1 when key is missing or its value is not an array; otherwise returns the number of
  // slots written, at most max. An empty array returns 0 and leaves out untouched.
  if (!v || v->type != JSMN_ARRAY) return -1;
  int count = v->size < max ? v->size : max;
  if (count < 1) return count;
  int left = avail - static_cast<int>(v - args);  // tokens from v to the end
  int i = 1;
  // i walks element tokens relative to v; json_tok_span steps past an element and all its nested
  // tokens, so a nested array or object fills one slot with an empty string. For example,
  // ["a",[1,2],"b"] gives "a", "", "b".
  for (int k = 0; k < count; k++) {
    // If the token array ends before count elements, the remaining slots are emptied instead of
    // being read past the end.
    if (i >= left) {
      out[k][0] = 0;
      continue;
    }
    const jsmntok_t *el = &v[i];
    if (el->type == JSMN_STRING || el->type == JSMN_PRIMITIVE) json_tok_copy(js, el, out[k], 256);
    else out[k][0] = 0;
    i += json_tok_span(el, left - i);
  }
  return count;
}
