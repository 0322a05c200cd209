// ops_testonly: operations compiled only into the test build of the daemon
// (vornd-testd), never into the shipped table. "test_exec" runs the argument
// vector given in "argv" as a cancellable job and streams its lines, so the
// integration tests can cancel a running child through "_cancel".
#pragma once

#include "ops.h"

int op_test_exec(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                 int args_n, int stream);

#define VORND_TEST_OPS_ROWS {"test_exec", 1, 0, op_test_exec},
