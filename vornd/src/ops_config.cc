#include "ops_config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "config.h"
#include "log.h"

static std::mutex g_apply_mtx;

int op_config_get(int fd, const char *req_id, const char *, const jsmntok_t *, int, int) {
  sb_guard g;
  config_to_json(config_current().get(), &g);
  return reply_ok(fd, req_id, sb_str(&g));
}

// Creates every directory above path's file, ignoring failures (most often
// "exists").
static void make_parents(const char *path) {
  char dir[256];
  snprintf(dir, sizeof dir, "%s", path);
  char *slash = strrchr(dir, '/');
  if (!slash || slash == dir) return;
  *slash = 0;
  for (char *p = dir + 1; *p; p++) {
    if (*p != '/') continue;
    *p = 0;
    mkdir(dir, 0755);
    *p = '/';
  }
  mkdir(dir, 0755);
}

// Writes text to path through path.tmp, fsync and rename. On failure the
// temporary file is removed, errno is kept, and -1 returned.
static int persist(const char *path, const char *text, size_t len) {
  char tmp[300];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int err = write_all(fd, text, len) < 0 ? errno : 0;
  if (!err && fsync(fd) < 0) err = errno;
  if (close(fd) < 0 && !err) err = errno;
  if (!err && rename(tmp, path) < 0) err = errno;
  if (err) {
    unlink(tmp);
    errno = err;
    return -1;
  }
  return 0;
}

int op_config_apply(int fd, const char *req_id, const char *js, const jsmntok_t *args,
                    int args_n, int) {
  std::lock_guard<std::mutex> lock(g_apply_mtx);
  auto cand = std::make_unique<vornd_config_t>(*config_current());
  char level[16] = "";
  arg_get_str(js, args, args_n, "level", level, sizeof level);
  if (level[0]) {
    if (config_preset(cand.get(), level) < 0)
      return reply_err(fd, req_id, "EBADREQ", "unknown level");
  } else {
    struct knob {
      const char *key;
      cfg_allow_t vornd_config_t::*list;
    };
    static const knob knobs[] = {
        {"ops", &vornd_config_t::ops_enabled},
        {"exec", &vornd_config_t::exec_binaries},
        {"pty", &vornd_config_t::pty_shells},
        {"read_file", &vornd_config_t::paths_read_file},
        {"write_file", &vornd_config_t::paths_write_file},
        {"fio_targets", &vornd_config_t::paths_fio},
        {"procs_kill", &vornd_config_t::procs_kill},
    };
    int applied = 0;
    for (const knob &k : knobs) {
      char text[1100];
      if (arg_get_str(js, args, args_n, k.key, text, sizeof text) < 0) continue;
      config_parse_allow(&(cand.get()->*k.list), text);
      applied++;
    }
    if (!applied) return reply_err(fd, req_id, "EBADREQ", "level or knob overrides required");
    config_enforce_reversible(&cand->ops_enabled);
  }
  char text[4096];
  int len = config_serialize(cand.get(), text, sizeof text);
  if (len < 0) return reply_err(fd, req_id, "EINTERNAL", "serialize overflow");
  char path[256];
  snprintf(path, sizeof path, "%s", cand->config_path[0] ? cand->config_path : CONFIG_DEFAULT_PATH);
  make_parents(path);
  if (persist(path, text, static_cast<size_t>(len)) < 0) {
    const char *why = strerror(errno);
    log_msg(LOG_WRN, "config_apply: write %s failed: %s", path, why);
    return reply_err(fd, req_id, "EPERSIST", why);
  }
  config_load(path);
  auto now = config_current();
  log_msg(LOG_INF, "config_apply: level=%s persisted to %s", config_level(now.get()), path);
  sb_guard g;
  sb_t *sb = &g;
  sb_appendz(sb, "{");
  sb_kv_bool(sb, "persisted", 1, 1);
  sb_kv_str(sb, "persisted_path", path, 1);
  sb_kv_bool(sb, "socket_restart_required", 0, 1);
  sb_appendz(sb, "\"config\":");
  config_to_json(now.get(), sb);
  sb_appendz(sb, "}");
  return reply_ok(fd, req_id, sb_str(sb));
}
