// Helpers shared by the operation tests: requests, whole streamed answers,
// string values of a frame, tool scripts in a temporary directory and a
// daemon alone in its own PID namespace.
#pragma once

#include <string>
#include <vector>

#include "daemon_fixture.h"

// {"id":"t","op":op,"args":args} (args omitted when empty).
std::string op_req(const std::string &op, const std::string &args = "");
// Sends the request and collects frames up to and including the final one
// (reply, "done" or "error"); the last element is "<closed>" if the daemon
// closed the connection first.
std::vector<std::string> stream_all(conn_t &c, const std::string &payload);
// Reads frames until the final one.
std::vector<std::string> read_rest(conn_t &c);
// The unescaped string value of the first "key":"..." in a JSON text, or
// "<none>".
std::string json_str(const std::string &js, const std::string &key);
// The number after the first "key": in a JSON text, or -999999.
long long json_num(const std::string &js, const std::string &key);
// Decoded "out" bytes of a PTY stream's frames.
std::string pty_output(const std::vector<std::string> &frames);
bool has(const std::string &s, const std::string &part);
// The exact reply frames of a request with id "t".
std::string ok(const std::string &result);
std::string err(const char *code, const std::string &msg);
// s escaped for the inside of a JSON string, as the daemon escapes it.
std::string esc(const std::string &s);
// Whether s is exactly one JSON value.
bool valid_json(const std::string &s);
// A whole file's bytes ("" when it cannot be read).
std::string slurp(const std::string &path);
// "exec" arguments running script with sh -c; more: further pairs, each
// after a comma.
std::string exec_args(const std::string &script, const std::string &more = "");

// Writes an executable file dir/name holding text.
std::string write_tool(const std::string &dir, const std::string &name, const std::string &text);

// Sets an environment variable for the scope (the daemon started inside it
// inherits it), restoring the old value afterwards.
struct scoped_env {
  std::string name, old;
  bool had;
  scoped_env(const char *n, const std::string &value);
  ~scoped_env();
};

// Starts bin in a new PID namespace with its own /proc, so that operations
// which act on every process of "the machine" see only the daemon and what
// it started. The namespace (and everything in it) ends with the daemon.
bool start_in_pid_namespace(daemon_proc &d, const char *bin);
// Whether this machine lets the tests create PID namespaces (root with
// unshare from util-linux).
bool pid_namespace_available();

// Makes reads on the connection give up after secs instead of hanging.
void conn_timeout(conn_t &c, int secs);

// A text unique to one test, placed in the command lines of the processes
// it has the daemon start, so that they can be found in /proc. Whatever
// still carries it when the marker goes out of scope is killed.
struct proc_marker {
  std::string text;
  proc_marker();
  ~proc_marker();
  // How many processes carry the marker now.
  int count() const;
  // Waits up to ms for at least n (or, with gone, none) to carry it.
  bool wait_count(int n, int ms) const;
  bool wait_gone(int ms) const;
};
