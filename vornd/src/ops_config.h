// ops_config: "config_get" reports the live configuration; "config_apply"
// builds a changed configuration, persists it (temporary file, fsync,
// rename) and reloads it. Applies are serialised so that two never
// interleave their writes.
#pragma once

#include "ops.h"

int op_config_get(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                  int args_n, int stream);
int op_config_apply(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                    int args_n, int stream);
