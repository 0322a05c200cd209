/*
 * Keeps the daemon's configuration as an immutable snapshot behind a shared pointer, and builds
 * new snapshots from an INI-style file. config_read starts from defaults and opens a file only if
 * its type, owner and mode pass. It then parses sections and keys into fields and allow lists and
 * loads the bearer token. config_load and config_reload install the result under a lock, and a
 * reload keeps the old snapshot on any failure. A snapshot can also be written back as file text,
 * checked by parsing that text again, and described as JSON with its preset level.
 */
#include "config.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "log.h"

// Guards only the pointer swap and the lazy default. Readers hold their own shared_ptr copies, so
// a snapshot stays alive while in use even after a newer one is installed.
static std::mutex g_cfg_mtx;
static std::shared_ptr<const vornd_config_t> g_cfg;

std::shared_ptr<const vornd_config_t> config_current(void) {
  std::lock_guard<std::mutex> lock(g_cfg_mtx);
  // Before any load, the first reader installs the defaults.
  if (!g_cfg) {
    auto c = std::make_shared<vornd_config_t>();
    config_defaults(c.get());
    g_cfg = c;
  }
  return g_cfg;
}

static void allow_set(cfg_allow_t *l, cfg_allow_mode_t mode) {
  // Clearing also sets n to zero and empties every entry.
  memset(l, 0, sizeof *l);
  l->mode = mode;
}

void config_defaults(vornd_config_t *c) {
  // memset first, so every string field not set below starts empty and the token length starts at
  // zero.
  memset(c, 0, sizeof *c);
  snprintf(c->socket_path, sizeof c->socket_path, "%s", CONFIG_DEFAULT_SOCKET);
  c->socket_mode = 0660;
  allow_set(&c->ops_enabled, CFG_ALLOW_ALL);
  allow_set(&c->paths_fio, CFG_ALLOW_ALL);
  allow_set(&c->paths_read_file, CFG_ALLOW_ALL);
  // Writing is the only list closed by default.
  allow_set(&c->paths_write_file, CFG_ALLOW_NONE);
  allow_set(&c->procs_kill, CFG_ALLOW_ALL);
  allow_set(&c->exec_binaries, CFG_ALLOW_ALL);
  allow_set(&c->pty_shells, CFG_ALLOW_ALL);
}

// An entry admits the value itself and what lies below it as a path: the
// value must continue after the entry with '/', unless the entry already
// ends with '/'. /share/Public admits /share/Public/x, not /share/PublicX.
int cfg_allow_check(const cfg_allow_t *l, const char *v) {
  // A null list admits everything.
  if (!l) return 1;
  if (l->mode == CFG_ALLOW_NONE) return 0;
  if (l->mode == CFG_ALLOW_ALL) return 1;
  for (int i = 0; i < l->n; i++) {
    const char *e = l->prefixes[i];
    size_t n = strlen(e);
    if (strncmp(v, e, n) != 0) continue;
    // With entry "/share/Public", the value "/share/PublicX" matches the prefix but has 'X' at
    // v[n], so it is refused. With entry "/data/", the value "/data/x" is admitted because the
    // entry ends in '/'.
    if (v[n] == 0 || v[n] == '/' || (n > 0 && e[n - 1] == '/')) return 1;
  }
  return 0;
}

// Whole-string match for names such as operations, with no prefix rule.
int cfg_allow_exact(const cfg_allow_t *l, const char *v) {
  if (!l) return 1;
  if (l->mode == CFG_ALLOW_NONE) return 0;
  if (l->mode == CFG_ALLOW_ALL) return 1;
  for (int i = 0; i < l->n; i++)
    if (strcmp(v, l->prefixes[i]) == 0) return 1;
  return 0;
}

int config_op_enabled(const char *name) {
  return cfg_allow_exact(&config_current()->ops_enabled, name);
}

void config_parse_allow(cfg_allow_t *l, const char *text) {
  char t[1024];
  // The text is copied into a 1024-byte buffer, so values longer than 1023 bytes are cut.
  snprintf(t, sizeof t, "%s", text ? text : "");
  char *s = t;
  // One leading quote of either kind is dropped and the text is cut at the next matching quote, so
  // "'a, b'" becomes "a, b". An unclosed quote keeps the rest of the text.
  if (*s == '\'' || *s == '"') {
    char q = *s++;
    if (char *e = strchr(s, q)) *e = 0;
  }
  memset(l, 0, sizeof *l);
  // ALL and NONE match in any case, but only as the whole value.
  if (!strcasecmp(s, "ALL")) {
    l->mode = CFG_ALLOW_ALL;
    return;
  }
  if (!strcasecmp(s, "NONE")) {
    l->mode = CFG_ALLOW_NONE;
    return;
  }
  l->mode = CFG_ALLOW_LIST;
  char *save = nullptr;
  // Splits on commas and spaces and skips empty pieces; entries past CFG_ALLOW_MAX are dropped.
  // "a, b,,c" gives a, b and c. An empty value gives a LIST with no entries, which admits nothing.
  for (char *item = strtok_r(s, ", ", &save); item && l->n < CFG_ALLOW_MAX;
       item = strtok_r(nullptr, ", ", &save))
    snprintf(l->prefixes[l->n++], CFG_ENTRY_LEN, "%s", item);
}

// config_enforce_reversible adds these names to a LIST, and config_keeps_reversible checks that
// every one of them is admitted.
static const char *const k_reversible[] = {"ping", "info", "config_get", "config_apply"};

static const char *const k_safe_ops[] = {
    "ping",      "info",       "meminfo",   "services_check", "iostat_stream",
    "zpool_iostat_stream",     "zpool_list", "procs_list",    "read_file",
    "read_dir",  "dmesg",      "smart_get", "dmidecode",      "sysinfo",
    "net_addrs", "net_ports",  "bin_check", "mounts",         "config_get",
    "config_apply"};

// ALL and NONE lists are left as they are. Names are added only while room remains, so a full list
// may lack some of them.
void config_enforce_reversible(cfg_allow_t *ops) {
  if (ops->mode != CFG_ALLOW_LIST) return;
  for (const char *name : k_reversible) {
    if (cfg_allow_exact(ops, name) || ops->n >= CFG_ALLOW_MAX) continue;
    snprintf(ops->prefixes[ops->n++], CFG_ENTRY_LEN, "%s", name);
  }
}

// Works for any mode: ALL passes, NONE fails, and a LIST needs each name.
int config_keeps_reversible(const cfg_allow_t *ops) {
  for (const char *name : k_reversible)
    if (!cfg_allow_exact(ops, name)) return 0;
  return 1;
}

static void allow_list(cfg_allow_t *l, const char *const *names, size_t n) {
  allow_set(l, CFG_ALLOW_LIST);
  for (size_t i = 0; i < n && l->n < CFG_ALLOW_MAX; i++)
    snprintf(l->prefixes[l->n++], CFG_ENTRY_LEN, "%s", names[i]);
}

// Sets only the seven allow lists; socket and token settings are untouched. An unknown level
// returns -1 before anything changes. "dev" sets the same lists as config_defaults.
int config_preset(vornd_config_t *c, const char *level) {
  if (!strcmp(level, "dev")) {
    allow_set(&c->ops_enabled, CFG_ALLOW_ALL);
    allow_set(&c->exec_binaries, CFG_ALLOW_ALL);
    allow_set(&c->pty_shells, CFG_ALLOW_ALL);
    allow_set(&c->paths_read_file, CFG_ALLOW_ALL);
    allow_set(&c->paths_write_file, CFG_ALLOW_NONE);
    allow_set(&c->paths_fio, CFG_ALLOW_ALL);
    allow_set(&c->procs_kill, CFG_ALLOW_ALL);
    return 0;
  }
  bool safe = !strcmp(level, "safe");
  if (!safe && strcmp(level, "locked") != 0) return -1;
  if (safe) {
    allow_list(&c->ops_enabled, k_safe_ops, sizeof k_safe_ops / sizeof *k_safe_ops);
    config_enforce_reversible(&c->ops_enabled);
  } else {
    // "locked" enables only the four operations in k_reversible.
    allow_list(&c->ops_enabled, k_reversible, sizeof k_reversible / sizeof *k_reversible);
  }
  allow_set(&c->exec_binaries, CFG_ALLOW_NONE);
  allow_set(&c->pty_shells, CFG_ALLOW_NONE);
  // "safe" leaves read_file open; "locked" closes it.
  allow_set(&c->paths_read_file, safe ? CFG_ALLOW_ALL : CFG_ALLOW_NONE);
  allow_set(&c->paths_write_file, CFG_ALLOW_NONE);
  allow_set(&c->paths_fio, CFG_ALLOW_NONE);
  allow_set(&c->procs_kill, CFG_ALLOW_NONE);
  return 0;
}

// The seven lists as the file and "config_apply" name them, in file order.
struct list_def {
  // A member pointer, so one table drives parsing, comparing, writing and length checks for every
  // list.
  cfg_allow_t vornd_config_t::*list;
  const char *section, *key, *knob;
};
static const list_def k_lists[] = {
    {&vornd_config_t::ops_enabled, "ops", "enabled", "ops"},
    {&vornd_config_t::paths_fio, "paths.fio_targets", "allow", "fio_targets"},
    {&vornd_config_t::paths_read_file, "paths.read_file", "allow", "read_file"},
    {&vornd_config_t::paths_write_file, "paths.write_file", "allow", "write_file"},
    {&vornd_config_t::procs_kill, "procs_kill", "allow", "procs_kill"},
    {&vornd_config_t::exec_binaries, "exec", "allow", "exec"},
    {&vornd_config_t::pty_shells, "pty", "allow", "pty"},
};

// Entries are compared in order, so the same entries in another order count as different. For ALL
// and NONE the mode alone decides.
static bool allow_equal(const cfg_allow_t *a, const cfg_allow_t *b) {
  if (a->mode != b->mode) return false;
  if (a->mode != CFG_ALLOW_LIST) return true;
  if (a->n != b->n) return false;
  for (int i = 0; i < a->n; i++)
    if (strcmp(a->prefixes[i], b->prefixes[i]) != 0) return false;
  return true;
}

static bool lists_equal(const vornd_config_t *a, const vornd_config_t *b) {
  for (const list_def &ld : k_lists)
    if (!allow_equal(&(a->*ld.list), &(b->*ld.list))) return false;
  return true;
}

// Applies each preset to a copy and returns the first whose lists equal c's; fields other than the
// lists are not compared. One copy can be reused because every preset rewrites all seven lists.
const char *config_level(const vornd_config_t *c) {
  static const char *const levels[] = {"dev", "safe", "locked"};
  auto copy = std::make_unique<vornd_config_t>(*c);
  for (const char *lv : levels) {
    config_preset(copy.get(), lv);
    if (lists_equal(copy.get(), c)) return lv;
  }
  return "custom";
}

// Moves *s past leading whitespace and writes NULs over trailing whitespace, changing the buffer
// in place.
static void trim(char **s) {
  while (isspace(static_cast<unsigned char>(**s))) (*s)++;
  size_t n = strlen(*s);
  while (n > 0 && isspace(static_cast<unsigned char>((*s)[n - 1]))) (*s)[--n] = 0;
}

// Section and key must both match exactly, case included; unknown sections and keys are ignored.
static void apply_key(vornd_config_t *c, const char *sec, const char *key, const char *val) {
  for (const list_def &ld : k_lists) {
    if (!strcmp(sec, ld.section) && !strcmp(key, ld.key)) {
      config_parse_allow(&(c->*ld.list), val);
      return;
    }
  }
  if (!strcmp(sec, "socket")) {
    if (!strcmp(key, "path")) {
      snprintf(c->socket_path, sizeof c->socket_path, "%s", val);
    } else if (!strcmp(key, "mode")) {
      char *end;
      // The mode is read as octal, and only the low 12 bits are kept. An empty value, trailing
      // text or a negative number gives mode 0: "0660" gives 0660, and "660x" gives 0.
      long m = strtol(val, &end, 8);
      c->socket_mode = (*val && *end == 0 && m >= 0) ? static_cast<int>(m & 07777) : 0;
    } else if (!strcmp(key, "group")) {
      // ALL or NONE clears the group.
      if (!strcasecmp(val, "ALL") || !strcasecmp(val, "NONE")) c->socket_group[0] = 0;
      else snprintf(c->socket_group, sizeof c->socket_group, "%s", val);
    }
  } else if (!strcmp(sec, "security") && !strcmp(key, "auth_token_file")) {
    snprintf(c->auth_token_file, sizeof c->auth_token_file, "%s", val);
  }
}

static void parse_file(vornd_config_t *c, FILE *f) {
  // A line longer than 1023 bytes is read in pieces, and each piece is parsed as a line of its
  // own. Keys that come before any section header belong to the section "".
  char line[1024], sec[64] = "";
  while (fgets(line, sizeof line, f)) {
    char *s = line;
    trim(&s);
    // '#' and ';' mark comments only at the start of a line; text after a value is part of the
    // value.
    if (!*s || *s == '#' || *s == ';') continue;
    if (*s == '[') {
      // A header without ']' is skipped, and the previous section stays in force.
      char *close = strchr(s, ']');
      if (!close) continue;
      *close = 0;
      snprintf(sec, sizeof sec, "%s", s + 1);
      continue;
    }
    // Splits at the first '=', so values may contain '='; lines without one are skipped.
    char *eq = strchr(s, '=');
    if (!eq) continue;
    *eq = 0;
    char *key = s, *val = eq + 1;
    trim(&key);
    trim(&val);
    apply_key(c, sec, key, val);
  }
}

// Opens a file the configuration rests on, if the daemon can trust it: a
// regular file owned by root (or by the daemon's own user) that neither
// group nor others may write. Otherwise null, with the reason logged under
// what, except that with missing given, nothing at path only sets *missing.
static FILE *open_trusted(const char *what, const char *path, bool *missing) {
  if (missing) *missing = false;
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY stops a terminal from becoming
  // the controlling terminal. The checks run fstat on this descriptor, so they apply to the file
  // that is then read.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT && missing) *missing = true;
    else log_msg(LOG_ERR, "%s %s not readable: %s", what, path, strerror(errno));
    return nullptr;
  }
  struct stat st;
  const char *bad = nullptr;
  if (fstat(fd, &st) < 0) bad = strerror(errno);
  else if (!S_ISREG(st.st_mode)) bad = "not a regular file";
  else if (st.st_uid != 0 && st.st_uid != geteuid()) bad = "not owned by root";
  else if (st.st_mode & (S_IWGRP | S_IWOTH)) bad = "writable by group or others";
  // On refusal, or if fdopen fails, the descriptor is closed here; on success the FILE owns it.
  FILE *f = bad ? nullptr : fdopen(fd, "r");
  if (!f) {
    if (bad) log_msg(LOG_ERR, "%s %s refused: %s", what, path, bad);
    close(fd);
  }
  return f;
}

// Loads the token of a configured token file: 0, or -1 (logged) when the
// file cannot be trusted or holds no token.
static int load_token(vornd_config_t *c) {
  c->auth_token[0] = 0;
  c->auth_token_len = 0;
  // No configured token file is not an error; the token stays empty.
  if (!c->auth_token_file[0]) return 0;
  FILE *f = open_trusted("auth_token_file", c->auth_token_file, nullptr);
  if (!f) return -1;
  char line[256];
  // Only the first line is read, up to 255 bytes. Trailing spaces, tabs, CR and LF are removed;
  // leading ones are kept.
  if (fgets(line, sizeof line, f)) {
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r' ||
                     line[n - 1] == '\n'))
      n--;
    memcpy(c->auth_token, line, n);
    c->auth_token[n] = 0;
    c->auth_token_len = static_cast<int>(n);
  }
  fclose(f);
  // An empty first line, or an empty file, counts as holding no token.
  if (c->auth_token_len == 0) {
    log_msg(LOG_ERR, "auth_token_file %s holds no token", c->auth_token_file);
    return -1;
  }
  log_msg(LOG_INF, "auth token loaded (%d bytes)", c->auth_token_len);
  return 0;
}

void config_abs_path(const char *path, char *out, size_t cap) {
  char cwd[4096];
  // An absolute path, or any path when getcwd fails, is copied unchanged.
  if (path[0] == '/' || !getcwd(cwd, sizeof cwd)) {
    snprintf(out, cap, "%s", path);
    return;
  }
  // A leading "./" is dropped: "./vornd.conf" run from /etc gives "/etc/vornd.conf", and from "/"
  // gives "/vornd.conf" without a doubled slash.
  if (path[0] == '.' && path[1] == '/') path += 2;
  snprintf(out, cap, "%s%s%s", cwd, strcmp(cwd, "/") ? "/" : "", path);
}

int config_read(vornd_config_t *c, const char *path) {
  config_defaults(c);
  static const char *const search[] = {"./vornd.conf", CONFIG_DEFAULT_PATH};
  char used[256] = "";
  bool missing = true;
  FILE *f = nullptr;
  // With an explicit path the loop stops after that one path. Otherwise it tries the search list
  // in order and stops at the first file that exists, even if that file is refused.
  for (const char *p : search) {
    config_abs_path(path ? path : p, used, sizeof used);
    f = open_trusted("config", used, &missing);
    if (path || !missing) break;
  }
  // missing reflects only the last path tried.
  if (missing) return CONFIG_READ_NONE;
  if (!f) return CONFIG_READ_REFUSED;
  parse_file(c, f);
  fclose(f);
  // Records the absolute path that was actually read.
  snprintf(c->config_path, sizeof c->config_path, "%s", used);
  // A token file that is refused or empty refuses the whole configuration.
  if (load_token(c) < 0) return CONFIG_READ_REFUSED;
  log_msg(LOG_INF, "loaded config: %s", used);
  return CONFIG_READ_FILE;
}

static void install(std::shared_ptr<const vornd_config_t> c) {
  std::lock_guard<std::mutex> lock(g_cfg_mtx);
  g_cfg = std::move(c);
}

// Held from reading a file to installing what it gave, so that a reload and
// a "config_apply" never install an older file over a newer one.
static std::mutex g_reload_mtx;

// A refused file installs nothing and returns -1. A missing file installs the defaults and returns
// 0.
int config_load(const char *path) {
  std::lock_guard<std::mutex> lock(g_reload_mtx);
  auto c = std::make_shared<vornd_config_t>();
  int r = config_read(c.get(), path);
  if (r == CONFIG_READ_REFUSED) return -1;
  if (r == CONFIG_READ_NONE && path)
    log_msg(LOG_WRN, "config not found at %s — using dev-permissive defaults", path);
  else if (r == CONFIG_READ_NONE)
    log_msg(LOG_INF, "no config found — using dev-permissive defaults (socket %s mode 0%o, all ops open)",
            c->socket_path, static_cast<unsigned>(c->socket_mode));
  install(std::move(c));
  return 0;
}

// Unlike config_load, this installs only a file that was found and accepted; a missing file keeps
// the current snapshot.
int config_reload(const char *path) {
  std::lock_guard<std::mutex> lock(g_reload_mtx);
  auto c = std::make_shared<vornd_config_t>();
  int r = config_read(c.get(), path);
  if (r == CONFIG_READ_FILE) {
    install(std::move(c));
    return 0;
  }
  if (r == CONFIG_READ_NONE)
    log_msg(LOG_ERR, "config not found at %s — keeping the previous configuration",
            path ? path : "./vornd.conf or " CONFIG_DEFAULT_PATH);
  else
    log_msg(LOG_ERR, "reload failed — keeping the previous configuration");
  return -1;
}

// Appends a list as the file writes it: "ALL", "NONE" or the entries joined
// by "," (nothing for a LIST without entries).
static void allow_text(const cfg_allow_t *l, sb_t *sb) {
  // A LIST with no entries writes an empty value, which config_parse_allow reads back as an empty
  // LIST.
  if (l->mode == CFG_ALLOW_ALL) sb_appendz(sb, "ALL");
  else if (l->mode == CFG_ALLOW_NONE) sb_appendz(sb, "NONE");
  for (int i = 0; l->mode == CFG_ALLOW_LIST && i < l->n; i++) {
    if (i) sb_appendz(sb, ",");
    sb_appendz(sb, l->prefixes[i]);
  }
}

// Appends "key = text" for one list; the length of that line.
static size_t list_line(const vornd_config_t *c, const list_def &ld, sb_t *sb) {
  // Returns only the bytes this call added, measured from sb's length on entry.
  size_t start = sb->len;
  sb_printf(sb, "%s = ", ld.key);
  allow_text(&(c->*ld.list), sb);
  return sb->len - start;
}

int config_lists_fit(const vornd_config_t *c, char *why, size_t cap) {
  for (const list_def &ld : k_lists) {
    sb_guard g;
    size_t line = list_line(c, ld, &g);
    if (line <= CONFIG_LINE_MAX) continue;
    // head is the "key = " prefix, the key's length plus three. For the key "allow", a 600-byte
    // line reports a 592-byte list.
    size_t head = strlen(ld.key) + 3;
    snprintf(why, cap, "%s: list text of %zu bytes is longer than the configuration file holds (%zu at most)",
             ld.knob, line - head, static_cast<size_t>(CONFIG_LINE_MAX) - head);
    return -1;
  }
  return 0;
}

int config_serialize(const vornd_config_t *c, char *buf, size_t cap) {
  sb_guard g;
  sb_t *sb = &g;
  sb_appendz(sb, "# vornd configuration — generated by config_apply; managed by the Preferences UI.\n\n");
  sb_printf(sb, "[socket]\npath  = %s\nmode  = 0%o\n", c->socket_path,
            static_cast<unsigned>(c->socket_mode));
  if (c->socket_group[0]) sb_printf(sb, "group = %s\n", c->socket_group);
  sb_appendz(sb, "\n");
  if (c->auth_token_file[0]) sb_printf(sb, "[security]\nauth_token_file = %s\n\n", c->auth_token_file);
  for (const list_def &ld : k_lists) {
    // List sections are separated by one blank line; the first comes after the blank line that
    // ends the [socket] or [security] block.
    if (&ld != k_lists) sb_appendz(sb, "\n");
    sb_printf(sb, "[%s]\n", ld.section);
    // Fails at the first list line longer than CONFIG_LINE_MAX, the same limit that
    // config_lists_fit reports against.
    if (list_line(c, ld, sb) > CONFIG_LINE_MAX) return -1;
    sb_appendz(sb, "\n");
  }
  // The text and its NUL must fit in cap; the returned length leaves out the NUL.
  if (!sb->buf || sb->len >= cap) return -1;
  memcpy(buf, sb->buf, sb->len + 1);
  return static_cast<int>(sb->len);
}

// Parses the generated text from memory on top of defaults and compares socket path, mode, group,
// token file and lists with c. A value that does not survive a round trip is caught, such as an
// entry holding a space or comma, which splits, or one starting with a quote, which is stripped.
int config_reads_back(const vornd_config_t *c, const char *text, size_t len) {
  FILE *f = fmemopen(const_cast<char *>(text), len, "r");
  if (!f) return -1;
  auto back = std::make_unique<vornd_config_t>();
  config_defaults(back.get());
  parse_file(back.get(), f);
  fclose(f);
  if (strcmp(back->socket_path, c->socket_path) || back->socket_mode != c->socket_mode ||
      strcmp(back->socket_group, c->socket_group) || strcmp(back->auth_token_file, c->auth_token_file))
    return -1;
  return lists_equal(back.get(), c) ? 0 : -1;
}

static void allow_json(sb_t *sb, const char *key, const cfg_allow_t *l, int comma) {
  // The mode value indexes this table directly.
  static const char *const modes[] = {"NONE", "LIST", "ALL"};
  sb_printf(sb, "\"%s\":{\"mode\":\"%s\",\"list\":[", key, modes[l->mode]);
  // list is an empty array unless the mode is LIST.
  for (int i = 0; l->mode == CFG_ALLOW_LIST && i < l->n; i++) {
    sb_appendz(sb, i ? ",\"" : "\"");
    sb_json_escape(sb, l->prefixes[i], strlen(l->prefixes[i]));
    sb_appendz(sb, "\"");
  }
  sb_appendz(sb, comma ? "]}," : "]}");
}

void config_to_json(const vornd_config_t *c, sb_t *sb) {
  char mode[16];
  // The socket mode is sent as an octal string such as "0660".
  snprintf(mode, sizeof mode, "0%o", static_cast<unsigned>(c->socket_mode));
  sb_appendz(sb, "{");
  sb_kv_str(sb, "level", config_level(c), 1);
  sb_kv_str(sb, "config_path", c->config_path, 1);
  // Path and group are escaped like every other string value: a quote in a
  // path must not break the reply.
  sb_appendz(sb, "\"socket\":{");
  sb_kv_str(sb, "path", c->socket_path, 1);
  sb_kv_str(sb, "mode", mode, 1);
  sb_kv_str(sb, "group", c->socket_group, 0);
  sb_appendz(sb, "},");
  allow_json(sb, "ops", &c->ops_enabled, 1);
  allow_json(sb, "exec", &c->exec_binaries, 1);
  allow_json(sb, "pty", &c->pty_shells, 1);
  allow_json(sb, "read_file", &c->paths_read_file, 1);
  allow_json(sb, "write_file", &c->paths_write_file, 1);
  allow_json(sb, "fio_targets", &c->paths_fio, 1);
  allow_json(sb, "procs_kill", &c->procs_kill, 0);
  sb_appendz(sb, "}");
}

int config_token_matches(const vornd_config_t *c, const char *tok, size_t len) {
  size_t want = static_cast<size_t>(c->auth_token_len);
  // A length mismatch alone makes diff nonzero.
  unsigned char diff = len == want ? 0 : 1;
  // Always walk the configured token's full length.
  for (size_t i = 0; i < want; i++) {
    unsigned char a = static_cast<unsigned char>(c->auth_token[i]);
    // Bytes past the given length are compared against zero, so the loop length depends on the
    // configured token alone, never on the given length or on where the first difference lies.
    unsigned char b = i < len ? static_cast<unsigned char>(tok[i]) : 0;
    diff |= static_cast<unsigned char>(a ^ b);
  }
  return diff == 0;
}
