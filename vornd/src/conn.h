// conn: one connection's request loop. Reads frames one after another,
// validates each in a fixed order (JSON object, id, op, token, "_cancel",
// known op, enabled) and calls the handler from g_ops. Started by main on a
// detached thread per accepted connection.
//
// Every connection socket gets a send deadline: a write that makes no
// progress for CONN_SEND_TIMEOUT_MS fails, so a client that stops reading
// holds its handler for a bounded time. At most CONN_MAX connections are
// served at once; main leaves further ones waiting in the listen backlog
// until one ends.
#pragma once

enum { CONN_MAX = 512, CONN_SEND_TIMEOUT_MS = 30000 };

// Sets the send deadline on an accepted socket and starts its thread. When
// the thread cannot be started the socket is closed and the error logged.
void conn_start(int fd);
// Connections whose threads have not yet ended.
int conn_active(void);
// Thread entry; arg is the accepted socket (intptr_t). Closes it at the end.
void *conn_thread(void *arg);
// Serves requests read from rfd, answering on wfd, until a frame read fails.
// The daemon passes the socket twice; the fuzzer separates them.
void conn_serve(int rfd, int wfd);
