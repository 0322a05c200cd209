#include "ops_config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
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

// Writes text to path through a fresh temporary file beside it, created
// exclusively (so nothing planted in the directory beforehand, file or link,
// is ever opened), with mode 0644 whatever the umask; fsync, rename, then
// fsync of the directory so that the rename itself is durable. On failure
// the temporary file is removed, errno kept, and -1 returned.
static int persist(const char *path, const char *text, size_t len) {
  char tmp[300];
  snprintf(tmp, sizeof tmp, "%s.XXXXXX", path);
  int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) return -1;
  int err = fchmod(fd, 0644) < 0 ? errno : 0;
  if (!err && write_all(fd, text, len) < 0) err = errno;
  if (!err && fsync(fd) < 0) err = errno;
  if (close(fd) < 0 && !err) err = errno;
  if (!err && rename(tmp, path) < 0) err = errno;
  if (err) {
    unlink(tmp);
    errno = err;
    return -1;
  }
  char dir[300];
  snprintf(dir, sizeof dir, "%s", path);
  char *slash = strrchr(dir, '/');
  if (slash) *slash = 0;
  int dfd = open(slash ? (dir[0] ? dir : "/") : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

// A knob's value token; null when absent, not a string or primitive, or
// null (which leaves the setting unchanged).
static const jsmntok_t *knob_value(const char *js, const jsmntok_t *args, int args_n,
                                   const char *key) {
  if (!args || args_n < 1 || args->type != JSMN_OBJECT) return nullptr;
  int i = json_obj_idx(js, args, args_n, key);
  if (i < 0) return nullptr;
  const jsmntok_t *v = &args[i];
  if (v->type == JSMN_PRIMITIVE && json_tok_eq(js, v, "null")) return nullptr;
  return v->type == JSMN_STRING || v->type == JSMN_PRIMITIVE ? v : nullptr;
}

// Checks a knob's raw text before it is parsed: a control byte could start
// a new line in the file, and text past what the parser takes would be lost
// without notice. 0, or -1 with the message in why.
static int knob_text_ok(const char *key, const char *raw, size_t len, char *why, size_t cap) {
  for (size_t i = 0; i < len; i++) {
    unsigned char ch = static_cast<unsigned char>(raw[i]);
    if (ch < 0x20 || ch == 0x7f) {
      snprintf(why, cap, "%s: control characters are not allowed", key);
      return -1;
    }
  }
  if (len > CONFIG_LINE_MAX) {
    snprintf(why, cap, "%s: list text longer than %d bytes", key, CONFIG_LINE_MAX);
    return -1;
  }
  return 0;
}

int op_config_apply(int fd, const char *req_id, const char *js, const jsmntok_t *args,
                    int args_n, int) {
  std::lock_guard<std::mutex> lock(g_apply_mtx);
  auto cand = std::make_unique<vornd_config_t>(*config_current());
  char level[16] = "";
  char why[160];
  if (const jsmntok_t *lv = knob_value(js, args, args_n, "level")) json_tok_copy(js, lv, level, sizeof level);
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
      const jsmntok_t *v = knob_value(js, args, args_n, k.key);
      if (!v) continue;
      if (knob_text_ok(k.key, js + v->start, static_cast<size_t>(v->end - v->start), why, sizeof why) < 0)
        return reply_err(fd, req_id, "EREQ", why);
      char text[CONFIG_LINE_MAX + 1];
      json_tok_copy(js, v, text, sizeof text);
      config_parse_allow(&(cand.get()->*k.list), text);
      applied++;
    }
    if (!applied) return reply_err(fd, req_id, "EBADREQ", "level or knob overrides required");
    config_enforce_reversible(&cand->ops_enabled);
  }
  // Nothing is persisted that would lock the client out or read back as
  // something else.
  if (!config_keeps_reversible(&cand->ops_enabled))
    return reply_err(fd, req_id, "EREQ",
                     "ops: ping, info, config_get and config_apply must stay enabled (32 entries at most)");
  if (config_lists_fit(cand.get(), why, sizeof why) < 0) return reply_err(fd, req_id, "EREQ", why);
  char text[4096];
  int len = config_serialize(cand.get(), text, sizeof text);
  if (len < 0) return reply_err(fd, req_id, "EINTERNAL", "serialize overflow");
  if (config_reads_back(cand.get(), text, static_cast<size_t>(len)) < 0)
    return reply_err(fd, req_id, "EINTERNAL", "configuration would not read back as written");
  char path[256];
  snprintf(path, sizeof path, "%s", cand->config_path[0] ? cand->config_path : CONFIG_DEFAULT_PATH);
  make_parents(path);
  if (persist(path, text, static_cast<size_t>(len)) < 0) {
    const char *err = strerror(errno);
    log_msg(LOG_WRN, "config_apply: write %s failed: %s", path, err);
    return reply_err(fd, req_id, "EPERSIST", err);
  }
  if (config_reload(path) < 0)
    return reply_err(fd, req_id, "EPERSIST", "written, but refused at reload (see the daemon log)");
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
