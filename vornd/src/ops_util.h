// ops_util: machine descriptions that come from the kernel or from an
// outside tool: "sysinfo" (uname and /proc/cpuinfo), "dmidecode" (the
// firmware tables as the tool prints them) and "dmesg" (the kernel log
// buffer). Each answers with one reply and keeps no state.
#pragma once

#include "ops.h"

int op_sysinfo(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok, int args_n,
               int stream);
int op_dmidecode(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                 int args_n, int stream);
int op_dmesg(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok, int args_n,
             int stream);

// The "max_bytes" rule of "dmesg": 0 .. 4194304 as given, anything else the
// default 262144.
long long dmesg_limit(long long max_bytes);

// Disk health: smartctl's report (or SeaChest_SMART's FARM log) for one
// device under /dev/.
int op_smart_get(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                 int args_n, int stream);
int op_smart_scan(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                  int args_n, int stream);

// Process list and kill-by-name; read /proc directly.
int op_procs_list(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                  int args_n, int stream);
int op_procs_kill(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                  int args_n, int stream);

// File operations: "read_file" returns a whole allowlisted file, "read_dir"
// lists an allowlisted directory, "dump_logs" collects the appliance's logs
// (the diagnostic tool, or a tar archive of /var/log). A client's path is
// judged by where it really leads and opened without following links.
int op_read_file(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                 int args_n, int stream);
int op_read_dir(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                int args_n, int stream);
int op_dump_logs(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                 int args_n, int stream);

// The "max_bytes" rule of "read_file": 0 .. 16777216 as given, anything
// else the default 1048576.
long long read_file_limit(long long max_bytes);
