// config: the daemon's configuration (socket settings, optional bearer token
// and seven allowlists), its INI-style file, the three permission levels and
// the allowlist matching that operations call.
//
// The live configuration is an immutable snapshot. config_load builds a
// complete new record and swaps it in, so a reader holding config_current()
// sees the old or the new configuration, never a mixture. Called by main at
// start-up and on SIGHUP, and by "config_apply".
#pragma once

#include <stddef.h>

#include <memory>

#include "util.h"

enum cfg_allow_mode_t { CFG_ALLOW_NONE = 0, CFG_ALLOW_LIST = 1, CFG_ALLOW_ALL = 2 };

enum { CFG_ALLOW_MAX = 32, CFG_ENTRY_LEN = 128 };

struct cfg_allow_t {
  cfg_allow_mode_t mode;
  char prefixes[CFG_ALLOW_MAX][CFG_ENTRY_LEN];
  int n;
};

struct vornd_config_t {
  char socket_path[256];
  int socket_mode;
  char socket_group[64];
  cfg_allow_t ops_enabled;
  char auth_token_file[256];
  char auth_token[256];
  int auth_token_len;
  cfg_allow_t paths_fio;
  cfg_allow_t paths_read_file;
  cfg_allow_t paths_write_file;
  cfg_allow_t procs_kill;
  cfg_allow_t exec_binaries;
  cfg_allow_t pty_shells;
  char config_path[256];
};

#define CONFIG_DEFAULT_PATH "/opt/vorn/etc/vornd.conf"
#define CONFIG_DEFAULT_SOCKET "/opt/vorn/var/run/vornd.sock"

// The longest line the file reader takes whole; the writer never writes a
// longer one.
enum { CONFIG_LINE_MAX = 1023 };

// The live snapshot; never null after the first config_load.
std::shared_ptr<const vornd_config_t> config_current(void);

void config_defaults(vornd_config_t *cfg);

// Outcome of config_read.
enum { CONFIG_READ_REFUSED = -1, CONFIG_READ_FILE = 0, CONFIG_READ_NONE = 1 };
// Reads the file (and then the token) into cfg without touching the live
// snapshot. CONFIG_READ_NONE: no file exists there (or, without a path, at
// either default place) and cfg holds the defaults. CONFIG_READ_REFUSED,
// with the reason logged as an error: the file or the configured token file
// cannot be read, is not a regular file owned by root (or by the daemon's
// own user), is writable by group or others, or the token file holds no
// token. A configured token file is never skipped: authentication is off
// only when no token file is configured.
int config_read(vornd_config_t *cfg, const char *path);
// Start-up: installs the file's configuration, or the defaults when no file
// exists (logged as the defaults in force). -1, with nothing installed, when
// the file is refused; the daemon then does not start.
int config_load(const char *path);
// SIGHUP and "config_apply": installs the file's configuration only when it
// was read whole, token included; otherwise keeps the live one and logs an
// error. 0 or -1.
int config_reload(const char *path);
// path made absolute against the working directory (unchanged when it
// already is), cut to cap - 1 bytes.
void config_abs_path(const char *path, char *out, size_t cap);

int cfg_allow_check(const cfg_allow_t *list, const char *value);
int cfg_allow_exact(const cfg_allow_t *list, const char *value);
int config_op_enabled(const char *name);
void config_parse_allow(cfg_allow_t *list, const char *text);
void config_enforce_reversible(cfg_allow_t *ops);
// 1 when ops enables all of ping, info, config_get and config_apply, the
// operations a client needs to look at and restore the configuration.
int config_keeps_reversible(const cfg_allow_t *ops);
int config_preset(vornd_config_t *cfg, const char *level);
const char *config_level(const vornd_config_t *cfg);
// The file text; its length, or -1 when it does not fit in cap or a line
// would be longer than the reader takes (CONFIG_LINE_MAX).
int config_serialize(const vornd_config_t *cfg, char *buf, size_t cap);
// 0 when every list fits on its line of the file; otherwise -1 and a message
// naming the first list that does not (by its "config_apply" knob) in why.
int config_lists_fit(const vornd_config_t *cfg, char *why, size_t cap);
// 0 when text, read back as the loader reads a file, gives cfg's socket,
// token file and lists again; -1 otherwise.
int config_reads_back(const vornd_config_t *cfg, const char *text, size_t len);
// Appends the configuration as the JSON object both operations report.
void config_to_json(const vornd_config_t *cfg, sb_t *sb);
// Compares a client's token with the configured one in time that does not
// depend on where they differ. 1 when equal.
int config_token_matches(const vornd_config_t *cfg, const char *tok, size_t len);
