// ops_basic: liveness, identity and quick machine facts: "ping", "info",
// "meminfo" and "services_check". Each answers with one reply and keeps no
// state between requests.
#pragma once

#include <stddef.h>

#include "ops.h"

int op_ping(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok, int args_n,
            int stream);
int op_info(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok, int args_n,
            int stream);
int op_meminfo(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok, int args_n,
               int stream);
int op_services_check(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                      int args_n, int stream);

// Reads /proc/<pid>/comm without its trailing newline: 0, or -1 when it
// cannot be read or is empty.
int read_proc_comm(int pid, char *out, size_t cap);
// Whether any process of the system has one of the names (null-terminated
// list) as its comm; false when /proc cannot be read.
bool proc_running(const char *const *names);
// The four totals of a /proc/meminfo text, in bytes; missing keys stay 0.
struct meminfo_t {
  long long mem_total, mem_available, mem_free, swap_total;
};
void meminfo_parse(const char *text, meminfo_t *out);
