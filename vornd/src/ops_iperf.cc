/*
 * Runs iperf3 as a client or server and relays its output lines through an iperf_frame_t. The
 * frame passes a line that is whole JSON unchanged, gathers a report spread over many lines into
 * one compacted JSON chunk, and wraps every other line as an escaped text frame. Lines arrive
 * through iperf_cb from exec_stream; a report is held in doc, and doc_stream names its stream.
 * release_doc turns a held report back into text lines when it proves not to be JSON or grows past
 * IPERF_DOC_MAX. iperf_frame_end must follow the last line and come before the done frame.
 */
#include "ops_iperf.h"

#include <stdio.h>
#include <string.h>

#include "binfind.h"
#include "exec.h"
#include "jobs.h"
#include "ops_marrowick.h"

namespace {

// Closes the report, since doc_stream 0 means none is open; the buffer's memory stays allocated
// until iperf_frame_end frees it.
void doc_clear(iperf_frame_t *f) {
  f->doc.len = 0;
  if (f->doc.buf) f->doc.buf[0] = 0;
  f->doc_stream = 0;
}

void put_text_line(iperf_frame_t *f, int which, const char *line, size_t n) {
  sb_guard g;
  sb_printf(&g, "{\"type\":\"line\",\"stream\":%d,\"text\":\"", which);
  sb_json_escape(&g, line, n);
  sb_appendz(&g, "\"}");
  f->put(f->ctx, sb_str(&g.sb), g.sb.len);
}

// A held report that is not one JSON value after all goes out as the text
// lines it came as.
void release_doc(iperf_frame_t *f) {
  const char *p = sb_str(&f->doc), *end = p + f->doc.len;
  while (p < end) {
    // hold_line ends every held line with a newline, so memchr always finds one before end, and
    // each line goes out in the order it was held.
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    put_text_line(f, f->doc_stream, p, static_cast<size_t>(nl - p));
    p = nl + 1;
  }
  doc_clear(f);
}

// Copies a valid JSON text without the white space outside its strings, so
// that the report travels as one line.
void append_compact(sb_t *out, const char *s, size_t n) {
  bool in_str = false, esc = false;
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    if (in_str) {
      // The escape flag keeps a backslash-quote inside a string from ending it, so spaces after it
      // still count as string content.
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // Whitespace outside strings is dropped by copying the run before it and restarting the run
      // just after it: { "a": 1} becomes {"a":1}.
      sb_append(out, s + run, i - run);
      run = i + 1;
    } else if (c == '"') {
      in_str = true;
    }
  }
  sb_append(out, s + run, n - run);
}

void hold_line(iperf_frame_t *f, const char *line, size_t n) {
  sb_append(&f->doc, line, n);
  sb_appendz(&f->doc, "\n");
}

}  // namespace

void iperf_frame_line(iperf_frame_t *f, int which, const char *line) {
  // Empty lines give no chunk at all, even while a report is open.
  if (!line[0]) return;
  size_t n = strlen(line);
  if (f->doc_stream) {
    // The other stream does not interrupt the report.
    if (which != f->doc_stream) return put_text_line(f, which, line, n);
    // Indented lines are the inner lines of a report; the size check hands it back as text instead
    // of holding it without end.
    if (line[0] == ' ' || line[0] == '\t') {
      hold_line(f, line, n);
      if (f->doc.len > IPERF_DOC_MAX) release_doc(f);
      return;
    }
    // Only an unindented closing bracket can end the top-level value, so the JSON check runs here
    // and not on every held line; on failure the closing line goes back out with the rest.
    if (line[0] == '}' || line[0] == ']') {
      hold_line(f, line, n);
      if (f->doc.len > IPERF_DOC_MAX || !json_is_value(f->doc.buf, f->doc.len))
        return release_doc(f);
      sb_guard one;
      append_compact(&one, f->doc.buf, f->doc.len);
      doc_clear(f);
      f->put(f->ctx, sb_str(&one.sb), one.sb.len);
      return;
    }
    // Anything else at column 0 ends the report unfinished; the line itself
    // is judged on its own.
    release_doc(f);
  }
  // A line that only begins like JSON, such as "[ 5] 0.00-1.00 sec", opens a report; it goes out
  // as text when the next unindented line arrives or at the end.
  if (line[0] == '{' || line[0] == '[') {
    if (json_is_value(line, n)) return f->put(f->ctx, line, n);
    f->doc_stream = which;
    hold_line(f, line, n);
    return;
  }
  put_text_line(f, which, line, n);
}

void iperf_frame_end(iperf_frame_t *f) {
  // An open report is flushed as text lines, then the buffer is freed.
  if (f->doc_stream) release_doc(f);
  sb_free(&f->doc);
}

namespace {

struct iperf_ctx_t {
  op_emit_t *e;
  iperf_frame_t frame;
};

// A frame that cannot be written does not stop iperf3; a client that has
// gone does, through the runner.
void put_chunk(void *ctx, const char *data, size_t n) {
  emit_chunk(static_cast<op_emit_t *>(ctx), data, n);
}

int iperf_cb(void *ctx, int which, const char *line) {
  iperf_frame_line(&static_cast<iperf_ctx_t *>(ctx)->frame, which, line);
  return 0;
}

int run_iperf(int fd, const char *req_id, char *const *argv) {
  job_t *job = job_alloc();
  op_emit_t e = {fd, req_id, job, 0};
  // The frame's put context is the emitter, so every chunk goes out on this request; doc starts
  // empty with no report open.
  iperf_ctx_t ctx = {&e, {put_chunk, &e, {}, 0}};
  exec_spec_t spec = {argv, nullptr, nullptr, 1, 500};
  // The client's socket is handed to the runner, which is how a departed client stops iperf3;
  // iperf_cb itself always returns 0.
  spec.peer_fd = fd;
  exec_result_t res;
  int rc = exec_stream(&spec, iperf_cb, &ctx, job, &res);
  // Flushed before the final frame, so held report lines reach the client ahead of done or the
  // error.
  iperf_frame_end(&ctx.frame);
  // Spawn failure is sent as a stream error rather than a reply, the job is released on both
  // paths, and the handler returns 0 either way.
  if (rc < 0) emit_stream_error(&e, "ESPAWN", "iperf3 spawn failed");
  else emit_done(&e, res.exit_code, nullptr);
  job_release(job);
  return 0;
}

}  // namespace

int op_iperf3_client(int fd, const char *req_id, const char *js, const jsmntok_t *args,
                     int args_n, int) {
  char path[512];
  // Tool discovery comes before any job is allocated, so a missing iperf3 is a plain error reply.
  if (binfind("iperf3", "iperf3", path, sizeof path) < 0)
    return reply_err(fd, req_id, "ENOENT", "iperf3 not found");
  char host[128] = {0};
  // The host is cut to 127 bytes; an absent or empty host is rejected.
  arg_get_str(js, args, args_n, "host", host, sizeof host);
  if (!host[0]) return reply_err(fd, req_id, "EREQ", "host required");
  char port[24], secs[24], parallel[24];
  // Defaults are port 5201, 10 seconds and 1 parallel stream, each passed on as decimal text.
  snprintf(port, sizeof port, "%lld", arg_get_int(js, args, args_n, "port", 5201));
  snprintf(secs, sizeof secs, "%lld", arg_get_int(js, args, args_n, "time", 10));
  snprintf(parallel, sizeof parallel, "%lld", arg_get_int(js, args, args_n, "parallel", 1));
  // These are writable arrays because argv holds char *, and string literals are const.
  char o_c[] = "-c", o_p[] = "-p", o_t[] = "-t", o_par[] = "-P", o_i[] = "-i", one[] = "1",
       o_u[] = "-u", o_r[] = "-R", o_j[] = "-J";
  // The 11 fixed entries, at most three flags and the terminating null fill 15 of the 16 slots;
  // "-i 1" asks for one report each second.
  char *argv[16] = {path, o_c, host, o_p, port, o_t, secs, o_par, parallel, o_i, one};
  int n = 11;
  if (arg_get_bool(js, args, args_n, "udp", 0) == 1) argv[n++] = o_u;
  if (arg_get_bool(js, args, args_n, "reverse", 0) == 1) argv[n++] = o_r;
  // A flag is added only when arg_get_bool gives 1; JSON output defaults to on here but to off for
  // the server.
  if (arg_get_bool(js, args, args_n, "json", 1) == 1) argv[n++] = o_j;
  argv[n] = nullptr;
  return run_iperf(fd, req_id, argv);
}

int op_iperf3_server(int fd, const char *req_id, const char *js, const jsmntok_t *args,
                     int args_n, int) {
  char path[512];
  if (binfind("iperf3", "iperf3", path, sizeof path) < 0)
    return reply_err(fd, req_id, "ENOENT", "iperf3 not found");
  char port[24];
  snprintf(port, sizeof port, "%lld", arg_get_int(js, args, args_n, "port", 5201));
  char o_s[] = "-s", o_p[] = "-p", o_1[] = "-1", o_j[] = "-J";
  // The 4 fixed entries, up to 2 flags and the null use 7 of the 8 slots.
  char *argv[8] = {path, o_s, o_p, port};
  int n = 4;
  if (arg_get_bool(js, args, args_n, "one_off", 0) == 1) argv[n++] = o_1;
  if (arg_get_bool(js, args, args_n, "json", 0) == 1) argv[n++] = o_j;
  argv[n] = nullptr;
  return run_iperf(fd, req_id, argv);
}

int op_iperf3_kill(int fd, const char *req_id, const char *, const jsmntok_t *, int, int) {
  char result[32];
  // The count covers processes named iperf3 or iperf3- with a suffix; the request's arguments are
  // ignored.
  snprintf(result, sizeof result, "{\"killed\":%d}", kill_by_name_suffixed("iperf3"));
  return reply_ok(fd, req_id, result);
}
