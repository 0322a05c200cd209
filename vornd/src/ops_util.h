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

// Process list and kill-by-name; read /proc directly.
int op_procs_list(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                  int args_n, int stream);
int op_procs_kill(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                  int args_n, int stream);
