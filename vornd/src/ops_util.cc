#include "ops_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "binfind.h"
#include "config.h"
#include "exec.h"
#include "jobs.h"
#include "safepath.h"
#include "procfs.h"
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

// Runs argv and collects its merged output into out: 0, or -1 when the
// child could not be created. With a client's connection as peer_fd the
// tool is stopped when that client hangs up.
static int run_collect(char *const *argv, sb_t *out, int peer_fd = -1) {
  exec_spec_t spec = {argv, nullptr, nullptr, 1, 0};
  spec.peer_fd = peer_fd;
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

// ---- Disk health ("smart_get", "smart_scan") ----

static bool smart_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The device argument of both operations: 0 when it passes, else the reply
// already sent (a negative value when sending failed).
static int smart_device(int fd, const char *req_id, const char *js, const jsmntok_t *args,
                        int args_n, char *dev, size_t cap, int *replied) {
  *replied = 1;
  arg_get_str(js, args, args_n, "device", dev, cap);
  if (!dev[0]) return reply_err(fd, req_id, "EREQ", "device required");
  if (strncmp(dev, "/dev/", 5) != 0)
    return reply_err(fd, req_id, "EBADDEV", "device must start with /dev/");
  // A longer name is refused rather than cut to some other device's name.
  bool bad = strlen(dev) > 63;
  for (const char *p = dev + 5; *p && !bad; p++) bad = !smart_name_char(*p) && *p != '_' && *p != '-';
  if (bad) return reply_err(fd, req_id, "EBADDEV", "invalid device name");
  *replied = 0;
  return 0;
}

// smartctl's -d value: letters, digits and commas only, else none at all.
static void smart_type(const char *js, const jsmntok_t *args, int args_n, char type[24]) {
  arg_get_str(js, args, args_n, "type", type, 24);
  for (const char *p = type; *p; p++) {
    if (!smart_name_char(*p) && *p != ',') {
      type[0] = 0;
      return;
    }
  }
}

// smartctl's report goes through as it is only when it is one complete JSON
// object; anything else (plain text of an old version, a cut report) is
// returned as text.
static int smart_reply(int fd, const char *req_id, const sb_t *out) {
  const char *s = sb_str(out);
  if (out->len > 0 && s[0] == '{' && json_is_value(s, out->len)) return reply_ok(fd, req_id, s);
  sb_guard g;
  sb_appendz(&g, "{\"text\":\"");
  sb_json_escape(&g, s, out->len);
  sb_appendz(&g, "\"}");
  return reply_ok(fd, req_id, sb_str(&g.sb));
}

static const char SMARTCTL_MISSING[] =
    "smartctl not found (bundle smartctl-<arch> in /opt/vorn/bin)";

// Runs smartctl with opt1 [opt2] -j [-d type] device and replies. A disk
// that stops answering can hold the tool for minutes: it runs only while
// its client waits.
static int smart_ctl(int fd, const char *req_id, const char *opt1, const char *opt2,
                     const char *type, const char *dev) {
  char prog[PATH_MAX];
  if (binfind("smartctl", "smartmontools", prog, sizeof prog) < 0)
    return reply_err(fd, req_id, "ENOENT", SMARTCTL_MISSING);
  const char *argv[10];
  int n = 0;
  argv[n++] = prog;
  argv[n++] = opt1;
  if (opt2) argv[n++] = opt2;
  argv[n++] = "-j";
  if (type[0]) {
    argv[n++] = "-d";
    argv[n++] = type;
  }
  argv[n++] = dev;
  argv[n] = nullptr;
  sb_guard out;
  if (run_collect(const_cast<char *const *>(argv), &out, fd) < 0)
    return reply_err(fd, req_id, "ENOENT", "smartctl not found");
  return smart_reply(fd, req_id, &out.sb);
}

int op_smart_get(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                 int) {
  char dev[256] = {0};
  int replied;
  int rc = smart_device(fd, req_id, js, args, args_n, dev, sizeof dev, &replied);
  if (replied) return rc;
  char type[24] = {0};
  smart_type(js, args, args_n, type);
  return smart_ctl(fd, req_id, "-a", nullptr, type, dev);
}

int op_smart_scan(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                  int) {
  char dev[256] = {0};
  int replied;
  int rc = smart_device(fd, req_id, js, args, args_n, dev, sizeof dev, &replied);
  if (replied) return rc;
  char tool[16] = {0};
  arg_get_str(js, args, args_n, "tool", tool, sizeof tool);
  if (strcmp(tool, "seachest") == 0) {
    char prog[PATH_MAX];
    if (binfind("SeaChest_SMART", "seachest", prog, sizeof prog) < 0)
      return reply_err(fd, req_id, "ENOENT",
                       "SeaChest_SMART not found (bundle SeaChest_SMART-<arch> in /opt/vorn/bin)");
    char opt_d[] = "-d", opt_farm[] = "--showFARM";
    char *argv[] = {prog, opt_d, dev, opt_farm, nullptr};
    sb_guard out;
    if (run_collect(argv, &out, fd) < 0)
      return reply_err(fd, req_id, "ENOENT", "SeaChest_SMART not runnable");
    sb_guard g;
    sb_appendz(&g, "{\"tool\":\"seachest\",\"text\":\"");
    sb_json_escape(&g, sb_str(&out.sb), out.sb.len);
    sb_appendz(&g, "\"}");
    return reply_ok(fd, req_id, sb_str(&g.sb));
  }
  char log[16] = {0};
  arg_get_str(js, args, args_n, "log", log, sizeof log);
  char type[24] = {0};
  smart_type(js, args, args_n, type);
  if (strcmp(log, "farm") == 0 || strcmp(log, "devstat") == 0)
    return smart_ctl(fd, req_id, "-l", log, type, dev);
  return smart_ctl(fd, req_id, "-x", nullptr, type, dev);
}

// ---- Process list and kill-by-name ("procs_list", "procs_kill") ----

// A /proc entry naming a process: a decimal pid of at least min, else 0.
static int proc_entry_pid(const char *name, long min) {
  if (name[0] < '0' || name[0] > '9') return 0;
  char *end;
  long v = strtol(name, &end, 10);
  return *end == 0 && v >= min && v <= INT_MAX ? static_cast<int>(v) : 0;
}

int op_procs_list(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                  int) {
  int full = arg_get_bool(js, args, args_n, "full", 1);
  DIR *d = opendir("/proc");
  if (!d) return reply_err(fd, req_id, "EIO", "cannot open /proc");
  sb_guard g;
  sb_appendz(&g, "{\"procs\":[");
  int first = 1;
  char path[64], comm[64], cmdline[4096], status[4096];
  while (struct dirent *e = readdir(d)) {
    int pid = proc_entry_pid(e->d_name, 1);
    if (!pid) continue;
    snprintf(path, sizeof path, "/proc/%d/%s", pid, "comm");
    size_t comm_n = proc_read_name(path, comm, sizeof comm);
    if (comm_n == 0) continue;
    sb_printf(&g, "%s{\"pid\":%d,\"comm\":\"", first ? "" : ",", pid);
    first = 0;
    sb_json_escape(&g, comm, comm_n);
    if (!full) {
      sb_appendz(&g, "\"}");
      continue;
    }
    snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    size_t cmd_n = proc_read_cmdline(path, cmdline, sizeof cmdline, 1);
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    proc_read(path, status, sizeof status);
    sb_appendz(&g, "\",\"cmdline\":\"");
    sb_json_escape(&g, cmdline, cmd_n);
    sb_printf(&g, "\",\"rss_kb\":%lld}", proc_status_int(status, "\nVmRSS:", 0));
  }
  closedir(d);
  sb_appendz(&g, "]}");
  return reply_ok(fd, req_id, sb_str(&g.sb));
}

int op_procs_kill(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                  int) {
  char name[64] = {0};
  arg_get_str(js, args, args_n, "name", name, sizeof name);
  if (!name[0]) return reply_err(fd, req_id, "EREQ", "name required");
  if (!cfg_allow_exact(&config_current()->procs_kill, name))
    return reply_err(fd, req_id, "EFORBIDDEN", "name not in allowlist");
  int sig = static_cast<int>(arg_get_int(js, args, args_n, "signal", 15));
  DIR *d = opendir("/proc");
  if (!d) return reply_err(fd, req_id, "EIO", "cannot open /proc");
  // The daemon never signals itself: a name it shares would otherwise end
  // it in the middle of this request, with every client's connection.
  pid_t self = getpid();
  int killed = 0;
  char path[64], comm[64];
  while (struct dirent *e = readdir(d)) {
    int pid = proc_entry_pid(e->d_name, 2);
    if (!pid || pid == self) continue;
    snprintf(path, sizeof path, "/proc/%d/%s", pid, "comm");
    proc_read_name(path, comm, sizeof comm);
    if (strcmp(comm, name) == 0 && kill(pid, sig) == 0) killed++;
  }
  closedir(d);
  char out[32];
  snprintf(out, sizeof out, "{\"killed\":%d}", killed);
  return reply_ok(fd, req_id, out);
}

// ---- file operations: read_file, read_dir, dump_logs ----

static const long long READ_FILE_DEFAULT = 1048576, READ_FILE_MAX = 16777216;

long long read_file_limit(long long max_bytes) {
  return max_bytes >= 0 && max_bytes <= READ_FILE_MAX ? max_bytes : READ_FILE_DEFAULT;
}

// A path holding ".." anywhere is refused by every file operation.
static bool path_has_dotdot(const char *path) { return strstr(path, "..") != nullptr; }

// Reads the file block by block and escapes each block straight into the
// reply frame, so that its bytes are held once, as reply text. The result's
// "size" comes before its "data" but is known only at the end: the frame's
// head is written last, right-aligned in the room left before the data.
// -1 on a read error, when more than limit bytes come (a descriptor that
// would block counts as an error) or when memory runs out; nothing has been
// sent then.
static int read_file_reply(int fd, const char *req_id, const char *path, int file, size_t limit,
                           int *sent) {
  static const char data_key[] = ",\"data\":\"";
  const size_t data_key_len = sizeof data_key - 1, block = 65536;
  sb_guard head;
  reply_ok_head(&head.sb, req_id);
  sb_appendz(&head, "{\"path\":\"");
  sb_json_escape(&head, path, strlen(path));
  sb_appendz(&head, "\",\"size\":");
  size_t room = head.sb.len + 20 + data_key_len;
  struct stat st;
  size_t expect = 0;
  if (fstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    expect = static_cast<size_t>(st.st_size) < limit ? static_cast<size_t>(st.st_size) : limit;
  sb_guard g;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[block + 4]);
  if (!buf || sb_reserve(&g, room + expect + expect / 8 + 6 * block) < 0) return -1;
  g.sb.len = room;
  size_t total = 0, held = 0;
  for (;;) {
    ssize_t r = read(file, buf.get() + held, block);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    total += static_cast<size_t>(r);
    if (total > limit) return -1;
    size_t n = held + static_cast<size_t>(r);
    long left = sb_json_escape_piece(&g, buf.get(), n, r == 0);
    if (left < 0) return -1;
    if (r == 0) break;
    held = static_cast<size_t>(left);
    memmove(buf.get(), buf.get() + n - held, held);
  }
  if (sb_appendz(&g, "\"}}") < 0) return -1;
  char digits[24];
  size_t nd = static_cast<size_t>(snprintf(digits, sizeof digits, "%zu", total));
  char *at = g.sb.buf + room - data_key_len - nd - head.sb.len;
  memcpy(at, head.sb.buf, head.sb.len);
  memcpy(at + head.sb.len, digits, nd);
  memcpy(at + head.sb.len + nd, data_key, data_key_len);
  *sent = 1;
  return proto_write_frame(fd, at, g.sb.len - static_cast<size_t>(at - g.sb.buf));
}

int op_read_file(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                 int) {
  char path[256] = {0};
  arg_get_str(js, args, args_n, "path", path, sizeof path);
  if (!path[0]) return reply_err(fd, req_id, "EREQ", "path required");
  size_t limit = static_cast<size_t>(
      read_file_limit(arg_get_int(js, args, args_n, "max_bytes", READ_FILE_DEFAULT)));
  auto cfg = config_current();
  safepath_err_t why;
  unique_fd file(path_has_dotdot(path)
                     ? -1
                     : safepath_open_real(path, &cfg->paths_read_file, O_RDONLY, &why));
  if (path_has_dotdot(path) || why == SAFEPATH_REFUSED)
    return reply_err(fd, req_id, "EFORBIDDEN", "path not in allowlist");
  int sent = 0;
  if (file.get() < 0) return reply_err(fd, req_id, "EIO", "read failed");
  int rc = read_file_reply(fd, req_id, path, file.get(), limit, &sent);
  return sent ? rc : reply_err(fd, req_id, "EIO", "read failed");
}

int op_read_dir(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                int) {
  char path[256] = {0};
  arg_get_str(js, args, args_n, "path", path, sizeof path);
  if (!path[0]) return reply_err(fd, req_id, "EREQ", "path required");
  auto cfg = config_current();
  safepath_err_t why;
  int dfd = path_has_dotdot(path) ? -1
                                  : safepath_open_real(path, &cfg->paths_read_file,
                                                       O_RDONLY | O_DIRECTORY, &why);
  if (path_has_dotdot(path) || why == SAFEPATH_REFUSED)
    return reply_err(fd, req_id, "EFORBIDDEN", "path not in allowlist");
  DIR *d = dfd >= 0 ? fdopendir(dfd) : nullptr;
  if (!d) {
    if (dfd >= 0) close(dfd);
    return reply_err(fd, req_id, "EIO", "opendir failed");
  }
  sb_guard g;
  sb_appendz(&g, "{\"entries\":[");
  int first = 1;
  for (struct dirent *ent; (ent = readdir(d)) != nullptr;) {
    if (!strcmp(ent->d_name, ".") || !strcmp(ent->d_name, "..")) continue;
    // Entries are looked at as the directory shows them: links followed,
    // but only to where the allowlist reaches.
    struct stat st;
    bool ok = safepath_stat_entry(dirfd(d), ent->d_name, &cfg->paths_read_file, &st) == 0;
    sb_appendz(&g, first ? "{\"name\":\"" : ",{\"name\":\"");
    first = 0;
    sb_json_escape(&g, ent->d_name, strlen(ent->d_name));
    sb_printf(&g, "\",\"is_dir\":%s,\"size\":%lld}", ok && S_ISDIR(st.st_mode) ? "true" : "false",
              ok ? static_cast<long long>(st.st_size) : -1LL);
  }
  closedir(d);
  sb_appendz(&g, "]}");
  return reply_ok(fd, req_id, sb_str(&g.sb));
}

// The diagnostic tool's places, in the order they are tried. The test
// build of the daemon puts VORND_TEST_DIAG_ROOT before them.
static void dump_logs_tool(char *out, size_t cap) {
  static const char *const places[] = {"/etc/init.d/diag_ZRT",
                                       "/opt/vorn/dist/plinth/diagnostic_tool/diag_ZRT"};
  const char *root = "";
#ifdef VORND_TEST_OPS
  if (getenv("VORND_TEST_DIAG_ROOT")) root = getenv("VORND_TEST_DIAG_ROOT");
#endif
  out[0] = 0;
  for (const char *p : places) {
    snprintf(out, cap, "%s%s", root, p);
    if (access(out, X_OK) == 0) return;
  }
  out[0] = 0;
}

// Each output line of the tool is one log event.
static int dump_logs_cb(void *ctx, int which, const char *line) {
  emit_log(static_cast<op_emit_t *>(ctx), which, line);
  return 0;
}

int op_dump_logs(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                 int) {
  job_t *job = job_alloc();
  op_emit_t e = {fd, req_id, job, 0};
  char dir[256] = "/opt/vorn/var/dumps", given[256] = {0};
  arg_get_str(js, args, args_n, "output_dir", given, sizeof given);
  if (given[0]) snprintf(dir, sizeof dir, "%s", given);
  mkdir(dir, 0755);  // an existing directory is fine
  char tool[PATH_MAX];
  dump_logs_tool(tool, sizeof tool);
  char archive[320];
  snprintf(archive, sizeof archive, "%s/vorn_logs_%lu.tar.gz", dir,
           static_cast<unsigned long>(now_ms()));
  char opt_o[] = "-o", tar[] = "/bin/tar", opt_czf[] = "-czf", var_log[] = "/var/log";
  char *tool_argv[] = {tool, opt_o, dir, nullptr};
  char *tar_argv[] = {tar, opt_czf, archive, var_log, nullptr};
  // The tool reports its two streams apart; tar's are merged.
  exec_spec_t spec = {tool[0] ? tool_argv : tar_argv, nullptr, nullptr, tool[0] ? 0 : 1, 1000};
  exec_result_t res;
  if (exec_stream(&spec, dump_logs_cb, &e, job, &res) < 0) {
    emit_stream_error(&e, "ESPAWN", tool[0] ? "diag_ZRT spawn failed" : "tar spawn failed");
  } else {
    sb_guard r;
    sb_appendz(&r, tool[0] ? "{\"output_dir\":\"" : "{\"output_file\":\"");
    const char *where = tool[0] ? dir : archive;
    sb_json_escape(&r, where, strlen(where));
    sb_appendz(&r, "\"}");
    emit_done(&e, res.exit_code, sb_str(&r.sb));
  }
  job_release(job);
  return 0;
}
