// ops_fio: "fio_run", the disk benchmark. Runs fio once per test of a
// preset (or one custom test) in a work directory of its own inside an
// allowlisted target directory, relays fio's output as log and progress
// events and each test's JSON report as a test_done event, and leaves
// nothing of the run behind. Called from the operation table.
#pragma once

#include "ops.h"

int op_fio_run(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok, int args_n,
               int stream);
