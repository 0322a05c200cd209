// shell: vornctl's interactive session on a daemon PTY job, as ssh gives
// one: the local terminal in raw mode, keystrokes sent with "pty_input" on
// a second connection, output written as it arrives, window size changes
// sent with "pty_resize", and the terminal restored on every way out.
// Ctrl-] detaches and leaves the shell running for "vornctl attach JOB".
// When the shell ends, the session closes its job and exits with the
// shell's exit code.
#pragma once

#include <string>

#define VC_DETACH_KEY 0x1d  // Ctrl-]

// Opens a shell ("pty"): cmd may be null for the daemon's default; argv_json
// is a JSON array of the shell's arguments, or empty. Returns vornctl's
// exit status.
int vc_shell_open(const char *sock, const std::string &token, const char *cmd, const std::string &argv_json);
// Attaches to an open shell, its ring's output replayed from the start.
int vc_shell_attach(const char *sock, const std::string &token, const char *job_id);
