#include "ops_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "exec.h"
#include "util.h"

static const long long DMESG_DEFAULT = 262144, DMESG_MAX = 4194304;

int op_sysinfo(int fd, const char *req_id, const char *, const jsmntok_t *, int, int) {
  struct utsname u;
  if (uname(&u) < 0) memset(&u, 0, sizeof u);
  // A failed or oversized read still leaves what was read in full blocks.
  sb_guard cpu;
  read_file_all("/proc/cpuinfo", &cpu, 65536);
  sb_guard g;
  sb_appendz(&g, "{");
  sb_kv_str(&g, "machine", u.machine, 1);
  sb_kv_str(&g, "release", u.release, 1);
  sb_kv_str(&g, "sysname", u.sysname, 1);
  sb_kv_str(&g, "version", u.version, 1);
  sb_kv_str(&g, "nodename", u.nodename, 1);
  sb_appendz(&g, "\"cpuinfo\":\"");
  sb_json_escape(&g, sb_str(&cpu.sb), cpu.sb.len);
  sb_appendz(&g, "\"}");
  return reply_ok(fd, req_id, sb_str(&g.sb));
}

// Collects every line of a tool's output, each followed by "\n".
static int dmesg_cap_cb(void *ctx, int, const char *line) {
  sb_t *sb = static_cast<sb_t *>(ctx);
  sb_appendz(sb, line);
  sb_appendz(sb, "\n");
  return 0;
}

// Runs prog (no arguments but extra) and collects its merged output into
// out: 0, or -1 when the child could not be created.
static int run_collect(char *const *argv, sb_t *out) {
  exec_spec_t spec = {argv, nullptr, nullptr, 1, 0};
  exec_result_t res;
  return exec_stream(&spec, dmesg_cap_cb, out, nullptr, &res);
}

int op_dmidecode(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                 int) {
  char type[16] = {0};
  arg_get_str(js, args, args_n, "type", type, sizeof type);
  for (const char *p = type; *p; p++) {
    if (*p < '0' || *p > '9') {
      type[0] = 0;
      break;
    }
  }
  char prog[64];
  snprintf(prog, sizeof prog, "%s",
           access("/usr/sbin/dmidecode", X_OK) == 0 ? "/usr/sbin/dmidecode"
                                                    : "/usr/local/sbin/dmidecode");
  char opt_t[] = "-t";
  char *argv[] = {prog, type[0] ? opt_t : nullptr, type[0] ? type : nullptr, nullptr};
  sb_guard text;
  if (run_collect(argv, &text) < 0) return reply_err(fd, req_id, "ENOENT", "dmidecode not found");
  sb_guard g;
  sb_appendz(&g, "{\"text\":\"");
  sb_json_escape(&g, sb_str(&text.sb), text.sb.len);
  sb_appendz(&g, "\"}");
  return reply_ok(fd, req_id, sb_str(&g.sb));
}

long long dmesg_limit(long long max_bytes) {
  return max_bytes >= 0 && max_bytes <= DMESG_MAX ? max_bytes : DMESG_DEFAULT;
}

int op_dmesg(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n, int) {
  size_t limit =
      static_cast<size_t>(dmesg_limit(arg_get_int(js, args, args_n, "max_bytes", DMESG_DEFAULT)));
  sb_guard data;
  {
    unique_fd kmsg(open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // One read returns one record; the end of the buffer answers EAGAIN.
    char rec[4096];
    while (kmsg.get() >= 0 && data.sb.len < limit) {
      ssize_t r = read(kmsg.get(), rec, sizeof rec);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      size_t n = static_cast<size_t>(r);
      if (n > limit - data.sb.len) n = limit - data.sb.len;
      sb_append(&data, rec, n);
    }
  }
  if (data.sb.len == 0) {
    char prog[32];
    snprintf(prog, sizeof prog, "%s",
             access("/bin/dmesg", X_OK) == 0 ? "/bin/dmesg" : "/usr/bin/dmesg");
    char *argv[] = {prog, nullptr};
    sb_guard out;
    if (run_collect(argv, &out) == 0)
      sb_append(&data, sb_str(&out.sb), out.sb.len < limit ? out.sb.len : limit);
  }
  sb_guard g;
  sb_appendz(&g, "{\"data\":\"");
  sb_json_escape(&g, sb_str(&data.sb), data.sb.len);
  sb_appendz(&g, "\"}");
  return reply_ok(fd, req_id, sb_str(&g.sb));
}
