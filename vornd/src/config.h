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

// The live snapshot; never null after the first config_load.
std::shared_ptr<const vornd_config_t> config_current(void);

void config_defaults(vornd_config_t *cfg);
// Rebuilds the live configuration from the defaults and the file; always 0.
int config_load(const char *path);
// Reads the file (and then the token) into cfg without touching the live
// snapshot: 0 when a file was read, -1 when none was.
int config_read(vornd_config_t *cfg, const char *path);

int cfg_allow_check(const cfg_allow_t *list, const char *value);
int cfg_allow_exact(const cfg_allow_t *list, const char *value);
int config_op_enabled(const char *name);
void config_parse_allow(cfg_allow_t *list, const char *text);
void config_enforce_reversible(cfg_allow_t *ops);
int config_preset(vornd_config_t *cfg, const char *level);
const char *config_level(const vornd_config_t *cfg);
int config_serialize(const vornd_config_t *cfg, char *buf, size_t cap);
// Appends the configuration as the JSON object both operations report.
void config_to_json(const vornd_config_t *cfg, sb_t *sb);
// Compares a client's token with the configured one in time that does not
// depend on where they differ. 1 when equal.
int config_token_matches(const vornd_config_t *cfg, const char *tok, size_t len);
