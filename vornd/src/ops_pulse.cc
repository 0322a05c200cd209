#include "ops_pulse.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "util.h"

#ifdef VORND_TEST_OPS
static const char *env_or_empty(const char *name) {
  const char *v = getenv(name);
  return v ? v : "";
}
const char *g_pulse_sys_root = env_or_empty("VORND_TEST_SYS_ROOT");
const char *g_pulse_proc_root = env_or_empty("VORND_TEST_PROC_ROOT");
#else
const char *g_pulse_sys_root = "";
const char *g_pulse_proc_root = "";
#endif

// 0 when the whole text went into the file.
static int write_text(const char *path, const char *text) {
  unique_fd fd(open(path, O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  size_t n = strlen(text);
  ssize_t w = write(fd.get(), text, n);
  if (w == static_cast<ssize_t>(n)) return 0;
  if (w >= 0) errno = EIO;
  return -1;
}

void cpufreq_apply(const char *root, const char *governor, long long turbo,
                   cpufreq_outcome_t *out) {
  *out = cpufreq_outcome_t{};
  char path[768], line[40];
  if (governor[0]) {
    snprintf(path, sizeof path, "%s/sys/devices/system/cpu", root);
    snprintf(line, sizeof line, "%s\n", governor);
    if (DIR *d = opendir(path)) {
      while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "cpu", 3) != 0 || e->d_name[3] < '0' || e->d_name[3] > '9')
          continue;
        snprintf(path, sizeof path, "%s/sys/devices/system/cpu/%s/cpufreq/scaling_governor",
                 root, e->d_name);
        if (access(path, F_OK) == 0 && write_text(path, line) == 0) out->applied++;
      }
      closedir(d);
    }
  }
  if (turbo == 0 || turbo == 1) {
    // no_turbo says the opposite of boost.
    snprintf(path, sizeof path, "%s/sys/devices/system/cpu/intel_pstate/no_turbo", root);
    const char *value = turbo ? "0\n" : "1\n";
    if (access(path, F_OK) != 0) {
      snprintf(path, sizeof path, "%s/sys/devices/system/cpu/cpufreq/boost", root);
      value = turbo ? "1\n" : "0\n";
      if (access(path, F_OK) != 0) return;
    }
    out->turbo_ok = write_text(path, value) == 0;
  }
}

int op_cpufreq_set(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                   int) {
  char governor[32] = {0};
  arg_get_str(js, args, args_n, "governor", governor, sizeof governor);
  long long turbo = arg_get_int(js, args, args_n, "turbo", -1);
  bool set_turbo = turbo == 0 || turbo == 1;
  if (!governor[0] && !set_turbo) return reply_err(fd, req_id, "EREQ", "nothing to set");
  for (const char *p = governor; *p; p++)
    if (!((*p >= 'a' && *p <= 'z') || *p == '_'))
      return reply_err(fd, req_id, "EREQ", "invalid governor");
  cpufreq_outcome_t o;
  cpufreq_apply(g_pulse_sys_root, governor, turbo, &o);
  sb_guard g;
  sb_printf(&g, "{\"applied\":%d", o.applied);
  if (governor[0]) {
    sb_appendz(&g, ",\"governor\":\"");
    sb_json_escape(&g, governor, strlen(governor));
    sb_appendz(&g, "\"");
  }
  if (set_turbo)
    sb_printf(&g, ",\"turbo\":%s,\"turbo_ok\":%s", turbo ? "true" : "false",
              o.turbo_ok ? "true" : "false");
  sb_appendz(&g, "}");
  return reply_ok(fd, req_id, sb_str(&g.sb));
}

int op_drop_caches(int fd, const char *req_id, const char *js, const jsmntok_t *args, int args_n,
                   int) {
  long long level = arg_get_int(js, args, args_n, "level", 3);
  if (level < 1 || level > 3) return reply_err(fd, req_id, "EREQ", "level must be 1-3");
  sync();
  char path[600], line[32];
  snprintf(path, sizeof path, "%s/proc/sys/vm/drop_caches", g_pulse_proc_root);
  snprintf(line, sizeof line, "%lld\n", level);
  if (write_text(path, line) < 0) {
    char msg[128];
    return reply_err(fd, req_id, "EIO", strerror_r(errno, msg, sizeof msg));
  }
  snprintf(line, sizeof line, "{\"level\":%lld}", level);
  return reply_ok(fd, req_id, line);
}
