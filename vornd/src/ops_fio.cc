#include "ops_fio.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "binfind.h"
#include "config.h"
#include "exec.h"
#include "jobs.h"
#include "util.h"

namespace {

enum { FIO_REPORT_MAX = 4194304, FIO_TESTS_MAX = 4 };

const char WORK_PREFIX[] = "___vorn_disk_test___";

struct t_t {
  char name[40];
  const char *rw;
  char bs[16];
  int iodepth;
  int numjobs;
  const char *size_override;
};

struct preset_t {
  const char *name;
  int n;
  t_t tests[FIO_TESTS_MAX];
};

const preset_t k_presets[] = {
    {"seq1m", 2, {{"SEQ1M_Q8T1_W", "write", "1M", 8, 1, nullptr},
                  {"SEQ1M_Q8T1_R", "read", "1M", 8, 1, nullptr}}},
    {"rnd4k", 2, {{"RND4K_Q32_W", "randwrite", "4k", 32, 1, nullptr},
                  {"RND4K_Q32_R", "randread", "4k", 32, 1, nullptr}}},
    {"full", 4, {{"SEQ1M_Q8_W", "write", "1M", 8, 1, nullptr},
                 {"SEQ1M_Q8_R", "read", "1M", 8, 1, nullptr},
                 {"RND4K_Q32_W", "randwrite", "4k", 32, 1, nullptr},
                 {"RND4K_Q32_R", "randread", "4k", 32, 1, nullptr}}},
};

const char *const k_rw[] = {"randrw", "rw", "randwrite", "write", "randread", "read"};

struct failure_t {
  const char *code;
  const char *msg;
};

// Keeps the leading characters of s that are digits or in extra.
void keep_size_chars(char *s, const char *extra) {
  size_t i = 0;
  while (s[i] && ((s[i] >= '0' && s[i] <= '9') || strchr(extra, s[i]))) i++;
  s[i] = 0;
}

struct fio_req_t {
  char real[4096];
  char size[16];
  int direct;
  long long runtime;
  int n;
  t_t tests[FIO_TESTS_MAX];
};

int read_request(const char *js, const jsmntok_t *args, int args_n, fio_req_t *r,
                 failure_t *f) {
  char target[256] = {0};
  arg_get_str(js, args, args_n, "target_dir", target, sizeof target);
  if (!target[0]) return *f = {"EREQ", "target_dir required"}, -1;
  if (!realpath(target, r->real)) return *f = {"EBADPATH", "target_dir not resolvable"}, -1;
  if (!cfg_allow_check(&config_current()->paths_fio, r->real))
    return *f = {"EFORBIDDEN", "target_dir not in allowlist"}, -1;
  struct stat st;
  if (stat(r->real, &st) < 0 || !S_ISDIR(st.st_mode))
    return *f = {"ENOTDIR", "target_dir not a directory"}, -1;

  char test[16] = "seq1m";
  arg_get_str(js, args, args_n, "test", test, sizeof test);
  snprintf(r->size, sizeof r->size, "2G");
  arg_get_str(js, args, args_n, "size", r->size, sizeof r->size);
  keep_size_chars(r->size, "KMGkmg");
  if (!r->size[0]) snprintf(r->size, sizeof r->size, "2G");
  r->direct = arg_get_int(js, args, args_n, "direct", 0) != 0;
  r->runtime = arg_get_int(js, args, args_n, "runtime", 0);
  if (r->runtime < 0) r->runtime = 0;
  if (r->runtime > 86400) r->runtime = 86400;

  if (!strcmp(test, "custom")) {
    char rw[24] = "read";
    arg_get_str(js, args, args_n, "rw", rw, sizeof rw);
    const char *pattern = nullptr;
    for (const char *p : k_rw)
      if (!strcmp(rw, p)) pattern = p;
    if (!pattern) return *f = {"EREQ", "invalid rw"}, -1;
    t_t *t = &r->tests[0];
    *t = {};
    snprintf(t->name, sizeof t->name, "CUSTOM_%s", pattern);
    t->rw = pattern;
    snprintf(t->bs, sizeof t->bs, "1M");
    arg_get_str(js, args, args_n, "bs", t->bs, sizeof t->bs);
    keep_size_chars(t->bs, "KkMmGg");
    if (!t->bs[0]) snprintf(t->bs, sizeof t->bs, "1M");
    long long depth = arg_get_int(js, args, args_n, "iodepth", strstr(pattern, "rand") ? 32 : 8);
    t->iodepth = static_cast<int>(depth < 1 ? 1 : depth > 1024 ? 1024 : depth);
    t->numjobs = 1;
    r->n = 1;
    return 0;
  }
  for (const preset_t &p : k_presets)
    if (!strcmp(test, p.name)) {
      r->n = p.n;
      for (int i = 0; i < p.n; i++) r->tests[i] = p.tests[i];
      return 0;
    }
  return *f = {"EREQ", "unknown test preset"}, -1;
}

// Calls fn with each name in the directory dfd (not "." or ".."), read
// through a descriptor of its own so that dfd's position is untouched.
template <typename F>
void for_each_name(int dfd, F fn) {
  int fd = openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR *d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  while (struct dirent *ent = readdir(d))
    if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0) fn(ent->d_name);
  closedir(d);
}

// Removes the entries of the directory dfd that are not directories (with
// only_regular, only regular files) whose names begin with prefix; an empty
// prefix means every name not beginning with ".". Names are taken inside
// dfd, and no link is followed: a link is removed itself.
void remove_files(int dfd, const char *prefix, bool only_regular) {
  size_t plen = strlen(prefix);
  for_each_name(dfd, [&](const char *name) {
    if (plen ? strncmp(name, prefix, plen) != 0 : name[0] == '.') return;
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) < 0 || S_ISDIR(st.st_mode)) return;
    if (only_regular && !S_ISREG(st.st_mode)) return;
    unlinkat(dfd, name, 0);
  });
}

// Empties and removes the work directory name inside the target dfd.
void remove_work_dir(int dfd, const char *name) {
  int wfd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (wfd >= 0) {
    remove_files(wfd, "", true);
    close(wfd);
  }
  unlinkat(dfd, name, AT_REMOVEDIR);
}

// Work directories of daemons that no longer run: their name carries the
// pid. Only regular files inside are removed, then the directory if empty.
void fio_sweep_stale(int dfd) {
  for_each_name(dfd, [dfd](const char *name) {
    int pid = 0;
    if (sscanf(name, "___vorn_disk_test___%d", &pid) != 1 || pid <= 0) return;
    if (kill(pid, 0) == 0 || errno != ESRCH) return;
    remove_work_dir(dfd, name);
  });
}

// fio's report, read through the work directory without following a link.
int read_report(int wfd, const char *name, sb_t *out) {
  unique_fd fd(openat(wfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode)) return -1;
  char block[4096];
  size_t total = 0;
  for (;;) {
    ssize_t r = read(fd.get(), block, sizeof block);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    total += static_cast<size_t>(r);
    if (total > FIO_REPORT_MAX || sb_append(out, block, static_cast<size_t>(r)) < 0) return -1;
  }
}

// fio's output arrives in status lines ended by a carriage return (asked
// for with --eta=always, one a second) and ordinary lines; both end a
// line here. carry holds the unfinished line of each stream.
struct fio_ctx_t {
  op_emit_t *e;
  int idx;
  char carry[2][EXEC_LINE_MAX];
  size_t carry_len[2];
};

// The percentage of a status line: the number between a "[" and "%]"
// (current fio: "[W(1)][45.5%][...]") or "% done" (older fio: "[W(1)]
// [45.5% done]"). -1 when the line carries none.
double status_pct(const char *line) {
  for (const char *p = strchr(line, '%'); p; p = strchr(p + 1, '%')) {
    if (p[1] != ']' && strncmp(p + 1, " done", 5) != 0) continue;
    const char *q = p;
    while (q > line && q[-1] != '[') q--;
    if (q == line || q == p) continue;
    char *end;
    double v = strtod(q, &end);
    if (end == p) return v;
  }
  return -1;
}

void fio_line(fio_ctx_t *c, const char *line) {
  if (!line[0]) return;
  sb_guard g;
  sb_appendz(&g, "{\"type\":\"log\",\"line\":\"");
  sb_json_escape(&g, line, strlen(line));
  sb_appendz(&g, "\"}");
  emit_chunk(c->e, g.sb.buf, g.sb.len);
  double pct = status_pct(line);
  if (pct >= 0) {
    char data[96];
    int n = snprintf(data, sizeof data, "{\"type\":\"progress\",\"index\":%d,\"pct\":%.2f}", c->idx,
                     pct);
    emit_chunk(c->e, data, static_cast<size_t>(n));
  }
}

// A frame that cannot be written does not stop fio: only cancellation, a
// client that has gone or fio's own end does.
int fio_cb(void *ctx, int which, const void *bytes, size_t n) {
  fio_ctx_t *c = static_cast<fio_ctx_t *>(ctx);
  int s = which == 2 ? 1 : 0;
  const char *p = static_cast<const char *>(bytes);
  for (size_t i = 0; i < n; i++) {
    char ch = p[i];
    if (ch == '\n' || ch == '\r' || c->carry_len[s] == EXEC_LINE_MAX - 1) {
      c->carry[s][c->carry_len[s]] = 0;
      fio_line(c, c->carry[s]);
      c->carry_len[s] = 0;
      if (ch == '\n' || ch == '\r') continue;
    }
    c->carry[s][c->carry_len[s]++] = ch;
  }
  return 0;
}

void fio_cb_end(fio_ctx_t *c) {
  for (int s = 0; s < 2; s++) {
    c->carry[s][c->carry_len[s]] = 0;
    fio_line(c, c->carry[s]);
    c->carry_len[s] = 0;
  }
}

// One fio run; the exec result, or -1 when the child did not start.
int run_test(const char *fio, const fio_req_t *r, const t_t *t, int idx, const char *work,
             op_emit_t *e, fio_ctx_t *ctx, exec_result_t *res) {
  char name[64], rw[48], bs[32], size[32], numjobs[32], iodepth[32], direct[16], runtime[48],
      output[4200], directory[4200];
  snprintf(name, sizeof name, "--name=%s", t->name);
  snprintf(rw, sizeof rw, "--rw=%s", t->rw);
  snprintf(bs, sizeof bs, "--bs=%s", t->bs);
  snprintf(size, sizeof size, "--size=%s", t->size_override ? t->size_override : r->size);
  snprintf(numjobs, sizeof numjobs, "--numjobs=%d", t->numjobs);
  snprintf(iodepth, sizeof iodepth, "--iodepth=%d", t->iodepth);
  snprintf(direct, sizeof direct, "--direct=%d", r->direct);
  snprintf(runtime, sizeof runtime, "--runtime=%lld", r->runtime);
  snprintf(output, sizeof output, "--output=%s/%s.json", work, t->name);
  snprintf(directory, sizeof directory, "--directory=%s", work);
  char ioengine[] = "--ioengine=libaio", scramble[] = "--scramble_buffers=1",
       unlink_opt[] = "--unlink=1", time_based[] = "--time_based",
       format[] = "--output-format=json", eta[] = "--eta=always";
  char *argv[20];
  int n = 0;
  argv[n++] = const_cast<char *>(fio);
  for (char *a : {name, ioengine, rw, bs, size, numjobs, iodepth, scramble, direct}) argv[n++] = a;
  if (!strncmp(t->name, "CUSTOM_", 7)) argv[n++] = unlink_opt;
  if (r->runtime > 0) {
    argv[n++] = runtime;
    argv[n++] = time_based;
  }
  for (char *a : {format, output, directory, eta}) argv[n++] = a;
  argv[n] = nullptr;
  exec_spec_t spec = {argv, nullptr, work, 1, 500};
  spec.peer_fd = e->fd;  // a client that hangs up stops the benchmark
  ctx->idx = idx;
  int rc = exec_stream_raw(&spec, fio_cb, ctx, e->job, res);
  fio_cb_end(ctx);
  return rc;
}

void send_report(op_emit_t *e, int wfd, const t_t *t, int idx) {
  char report[64];
  snprintf(report, sizeof report, "%s.json", t->name);
  sb_guard raw;
  if (read_report(wfd, report, &raw.sb) < 0) return;
  sb_guard g;
  sb_printf(&g, "{\"type\":\"test_done\",\"index\":%d,\"raw\":", idx);
  // A cut or garbled report still gives a valid frame: as text.
  if (json_is_value(sb_str(&raw.sb), raw.sb.len)) {
    sb_append(&g, raw.sb.buf, raw.sb.len);
  } else {
    sb_appendz(&g, "\"");
    sb_json_escape(&g, sb_str(&raw.sb), raw.sb.len);
    sb_appendz(&g, "\"");
  }
  sb_appendz(&g, "}");
  emit_chunk(e, g.sb.buf, g.sb.len);
  unlinkat(wfd, report, 0);
}

}  // namespace

int op_fio_run(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
               int) {
  job_t *job = job_alloc();
  op_emit_t e = {fd, req_id, job, 0};
  char fio[512];
  fio_req_t r;
  failure_t f;
  if (binfind("fio", "fio", fio, sizeof fio) < 0) {
    emit_stream_error(&e, "ENOENT", "fio not found");
    job_release(job);
    return 0;
  }
  if (read_request(js, args, args_n, &r, &f) < 0) {
    emit_stream_error(&e, f.code, f.msg);
    job_release(job);
    return 0;
  }
  // The target is held open and every name below is taken inside it, so
  // a link planted in the target never leads a delete elsewhere.
  unique_fd dfd(open(r.real, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.get() < 0) {
    emit_stream_error(&e, "ENOTDIR", "target_dir not a directory");
    job_release(job);
    return 0;
  }
  fio_sweep_stale(dfd.get());

  // One work directory per run: the pid (for the sweep) and the job id.
  char id[17];
  if (job) snprintf(id, sizeof id, "%s", job->id);
  else gen_id(id);
  char wname[64], work[4200];
  snprintf(wname, sizeof wname, "%s%d_%s", WORK_PREFIX, static_cast<int>(getpid()), id);
  snprintf(work, sizeof work, "%s/%s", strcmp(r.real, "/") ? r.real : "", wname);
  unique_fd wfd;
  if (mkdirat(dfd.get(), wname, 0755) == 0 || errno == EEXIST)
    wfd.reset(openat(dfd.get(), wname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (wfd.get() < 0) {
    emit_stream_error(&e, "EIO", "cannot create work dir");
    job_release(job);
    return 0;
  }
  sb_guard start;
  sb_printf(&start, "{\"type\":\"start\",\"total\":%d,\"work_dir\":\"", r.n);
  sb_json_escape(&start, work, strlen(work));
  sb_appendz(&start, "\"}");
  emit_chunk(&e, start.sb.buf, start.sb.len);

  auto ctx = std::make_unique<fio_ctx_t>();
  ctx->e = &e;
  int exit_code = 0;
  for (int i = 0; i < r.n && !(job && job->cancel.load()); i++) {
    const t_t *t = &r.tests[i];
    sb_guard ts;
    sb_printf(&ts, "{\"type\":\"test_start\",\"index\":%d,\"name\":\"%s\",\"rw\":\"%s\","
              "\"bs\":\"%s\",\"size\":\"%s\"}",
              i, t->name, t->rw, t->bs, t->size_override ? t->size_override : r.size);
    emit_chunk(&e, ts.sb.buf, ts.sb.len);
    exec_result_t res;
    if (run_test(fio, &r, t, i, work, &e, ctx.get(), &res) < 0) {
      emit_stream_error(&e, "ESPAWN", "fio spawn failed");
      break;
    }
    send_report(&e, wfd.get(), t, i);
    if (exit_code == 0) exit_code = res.exit_code;
    remove_files(wfd.get(), t->name, false);
  }
  wfd.reset();
  remove_work_dir(dfd.get(), wname);
  emit_done(&e, exit_code, nullptr);
  job_release(job);
  return 0;
}
