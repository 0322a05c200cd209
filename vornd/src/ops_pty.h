// ops_pty: interactive shells on pseudo-terminals. "pty" starts a shell as a
// PTY job and streams its output; the job outlives the request, so
// "pty_attach" can follow it again from an output offset, "pty_input" types
// into it, "pty_resize" changes its window, "pty_list" lists the open ones
// and "pty_close" ends one. The job table (jobs) owns the shell, its ring and
// its reader thread; these handlers only start, feed and follow it.
#pragma once

#include "ops.h"

// Named in ENV for every shell; installed with the daemon.
#define PTY_SHELLRC "/opt/vorn/etc/vornd/shellrc.sh"

int op_pty(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok, int args_n,
           int stream);
int op_pty_attach(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                  int args_n, int stream);
int op_pty_list(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok, int args_n,
                int stream);
int op_pty_input(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                 int args_n, int stream);
int op_pty_resize(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                  int args_n, int stream);
int op_pty_close(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                 int args_n, int stream);
