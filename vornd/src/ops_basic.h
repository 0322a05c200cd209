// ops_basic: liveness and identity operations ("ping").
#pragma once

#include "ops.h"

int op_ping(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok, int args_n,
            int stream);
