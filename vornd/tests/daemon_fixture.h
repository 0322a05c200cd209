// A vornd process on a private socket and configuration in a temporary
// directory, for tests that talk to the real daemon.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "client.h"

struct daemon_proc {
  std::string dir;   // temporary directory holding socket, config and log
  std::string sock;  // socket path
  std::string conf;  // configuration file path
  pid_t pid = -1;
  int exit_status = -1;               // wait status when start() saw the daemon end
  std::string conf_arg;               // "-c" argument when not conf
  std::function<void()> in_child;     // runs in the child just before exec

  // Creates the directory and writes the configuration: [socket] with the
  // private path, then extra (more sections).
  void prepare(const std::string &extra = "");
  // Starts bin with "-c conf"; waits until the socket accepts. false on
  // failure, with exit_status set when the daemon ended.
  bool start(const char *bin, const std::vector<std::string> &more_args = {});
  // Sends sig and waits up to wait_ms for the exit; the wait status or -1.
  int stop(int sig, int wait_ms);
  std::string log() const;
  // Waits up to wait_ms until the log holds more than n lines containing
  // part; true if it did.
  bool wait_log(const std::string &part, size_t n, int wait_ms) const;
  // Writes dir/name, mode 0600 (as the daemon wants its files).
  void write_file(const std::string &name, const std::string &text) const;
  std::string read_file(const std::string &name) const;
  ~daemon_proc();
};

// A connection to the daemon: frames in and out.
struct conn_t {
  int fd = -1;
  explicit conn_t(const std::string &sock);
  ~conn_t();
  // Sends the payload as one frame and returns the next frame, or "<closed>".
  std::string ask(const std::string &payload);
  std::string next();
  int send_raw(const void *bytes, size_t n);
};

// Runs a program with arguments, returning its exit status and standard output.
int run_capture(const std::vector<std::string> &argv, std::string *out);
// Children of pid (zombies included), from /proc/*/stat.
int count_children(pid_t pid);
// How many times part occurs in s.
size_t occurrences(const std::string &s, const std::string &part);
