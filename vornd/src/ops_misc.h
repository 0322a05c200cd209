// ops_misc: inventory of the machine: "bin_check" tells for each tool name
// whether and where tool discovery finds it, "mounts" lists the mounted file
// systems. Both answer with one reply and keep no state.
#pragma once

#include "ops.h"
#include "util.h"

int op_bin_check(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                 int args_n, int stream);
int op_mounts(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok, int args_n,
              int stream);

enum { MOUNTS_REPLY_MAX = 921600 };

// Appends the {"mounts":[...]} object for a /proc/mounts text to out.
void mounts_to_json(const char *text, size_t len, sb_t *out);

// "write_file": creates, replaces or appends to a file in the write
// allowlist, judged by where its path leads; data goes in as its raw JSON
// text. Existing files are written in place (kernel tunables under /sys
// and /proc are written so); new ones are created exclusively.
int op_write_file(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                  int args_n, int stream);

// "net_addrs" lists the IPv4 addresses of the interfaces as ip(8) prints
// them; "net_ports" returns the text of ss (or netstat) for the listening
// or the established TCP sockets. Both run their tool as a child of the
// request and answer with one reply.
int op_net_addrs(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                 int args_n, int stream);
int op_net_ports(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                 int args_n, int stream);

// Appends the {"addrs":[...]} object for the text of "ip -4 -o addr show"
// to out: interface name and address of each line, in order, escaped.
void net_addrs_to_json(const char *text, size_t len, sb_t *out);
