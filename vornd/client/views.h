// views: how vornctl shows one operation's answer to a person. A view is
// three callbacks over the decoded frames of one answer: the result of an
// "ok" reply, the data of each "chunk" event, and the "done" event (which
// gives the exit status). Frames the views do not see (error replies and
// events, "log" events) are rendered the same way for every operation by
// vc_render_frame.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "jv.h"

// Exit statuses of vornctl.
enum {
  VC_EXIT_OK = 0,
  VC_EXIT_DAEMON = 1,     // the daemon answered with an error
  VC_EXIT_USAGE = 2,      // bad command line
  VC_EXIT_TRANSPORT = 3,  // no connection, or it ended before the answer did
  VC_EXIT_SIGNALLED = 255,  // a program's "done" reports that a signal ended it
  VC_EXIT_INTERRUPTED = 130,  // Ctrl-C
};

// One answer's rendering state, owned by the caller for one request.
struct vc_render_t {
  FILE *out = stdout;
  FILE *err = stderr;
  bool bar_tty = false;         // progress bars are drawn (err is a terminal)
  bool bar_shown = false;       // a bar is on the terminal's last line
  bool interrupted = false;     // the user cancelled the job
  const char *out_path = nullptr;  // -o FILE: where a result that is a file goes
  int samples = 0;              // stream samples shown so far
  long last_pass = -1;
  int tests_total = 0;
  std::vector<std::vector<std::string>> rows;  // a summary table built while streaming
};

// result returns the exit status of an "ok" reply; done that of the "done".
struct vc_view_t {
  int (*result)(vc_render_t *r, const jv_t &result);
  void (*chunk)(vc_render_t *r, const jv_t &data);
  int (*done)(vc_render_t *r, int exit_code, const jv_t &result);
};

extern const vc_view_t vc_view_generic;  // results pretty-printed, chunks one line each
extern const vc_view_t vc_view_bytes;    // numbers shown as byte sizes
extern const vc_view_t vc_view_text;     // the result's "data" or "text" as plain output
extern const vc_view_t vc_view_exec;     // program lines to stdout/stderr, its exit status
extern const vc_view_t vc_view_lines;    // each chunk's "line"
extern const vc_view_t vc_view_iostat;   // a table per iostat sample
extern const vc_view_t vc_view_zpool;    // a table per zpool sample
extern const vc_view_t vc_view_fio;      // progress bar, then bandwidth, IOPS and latency per test
extern const vc_view_t vc_view_marrowick;  // progress, passes, faults, verdict, tester status
extern const vc_view_t vc_view_iperf3;       // output lines, and the rates of iperf3's JSON report
extern const vc_view_t vc_view_pcap_stream;   // the packets' bytes to stdout, as a pcap stream
extern const vc_view_t vc_view_pcap_capture;  // the capture file to -o FILE (or a piped stdout)

// Renders one decoded frame with view v; returns the exit status when the
// frame ends the answer, else -1.
int vc_render_frame(vc_render_t *r, const vc_view_t *v, const jv_t &frame);
// Prints "vornctl: CODE: message" on r->err (after clearing a bar).
void vc_print_error(vc_render_t *r, const std::string &code, const std::string &msg);
// The bytes of a base64 text ("" when it is not base64).
std::string vc_b64_bytes(const std::string &b64);
// Removes a progress bar from the terminal before other output.
void vc_bar_clear(vc_render_t *r);
