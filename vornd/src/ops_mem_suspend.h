// ops_mem_suspend: the machine-wide memory test run by the orchestrator
// script. "mem_suspend_run" claims the sentinel directory in /tmp, prepares
// the run's work directory and starts the script fully detached, answering
// at once; "mem_suspend_cancel" sends SIGTERM to the orchestrator recorded
// in a run's work directory. The script owns everything after the launch,
// removing the sentinel included; the daemon keeps no state between
// requests. Both run on their connection's thread; two claims race only on
// the atomic creation of the sentinel directory.
//
// The sentinel lies where any local user can create things first, so it is
// trusted only as a real directory owned by the daemon's user (root);
// anything else in its place is moved aside and removed, and its files are
// read and written through the directory's descriptor without following
// links.
#pragma once

#include "ops.h"

int op_mem_suspend_run(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                       int args_n, int stream);
int op_mem_suspend_cancel(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                          int args_n, int stream);
