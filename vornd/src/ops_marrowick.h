// ops_marrowick: the memory-test operations. "marrowick_run" starts one run
// of the memory tester found by tool discovery and relays its NDJSON events
// as "chunk" frames until it exits; "marrowick_kill" stops every process on
// the machine whose command name is exactly "marrowick".
#pragma once

#include "ops.h"

int op_marrowick_run(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                     int args_n, int stream);
int op_marrowick_kill(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                      int args_n, int stream);

// SIGTERM, 100 ms, then SIGKILL to every process whose comm equals name;
// returns how many were signalled.
int kill_by_name(const char *name);
// As kill_by_name, also for a comm of name followed by "-" (the
// architecture-suffixed copy that tool discovery may find).
int kill_by_name_suffixed(const char *name);
