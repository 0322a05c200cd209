// ops_exec: running a client's program under the exec allowlist. "exec" runs
// it as a cancellable child of the request and streams its output lines;
// "exec_detached" starts it fully detached with its output appended to a log
// file and answers at once.
#pragma once

#include <stddef.h>

#include "ops.h"

int op_exec(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok, int args_n,
            int stream);
int op_exec_detached(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                     int args_n, int stream);
