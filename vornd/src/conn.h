// conn: one connection's request loop. Reads frames one after another,
// validates each in a fixed order (JSON object, id, op, token, "_cancel",
// known op, enabled) and calls the handler from g_ops. Started by main on a
// detached thread per accepted connection.
#pragma once

// Thread entry; arg is the accepted socket (intptr_t). Closes it at the end.
void *conn_thread(void *arg);
// Serves requests read from rfd, answering on wfd, until a frame read fails.
// The daemon passes the socket twice; the fuzzer separates them.
void conn_serve(int rfd, int wfd);
