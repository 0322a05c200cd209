// main: the daemon's entry. Parses the command line, loads the
// configuration, binds the listening socket and runs the accept loop, which
// wakes at least once a second to act on SIGTERM/SIGINT (stop) and SIGHUP
// (reload); each accepted connection gets a detached thread (conn).
#pragma once

#include <signal.h>

extern volatile sig_atomic_t g_stop;
extern volatile sig_atomic_t g_reload;
extern const char *g_cfg_path;

#define VORND_VERSION "0.1.0"
