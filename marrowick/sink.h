// Output sinks and the NDJSON event stream.
//
// Every report of the engine goes through `emit` to the one active sink,
// chosen once at start-up. Only the main thread emits: `emit` drops events
// raised on offline-mode workers (`t_worker`). The JSON sink writes exactly
// one flushed line per event, built from the live run state at that moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum {
  EV_START = 0,
  EV_MAP = 1,
  EV_PHASE = 2,
  EV_PROGRESS = 3,
  EV_CELL = 4,
  EV_FAULT = 5,
  EV_PRESSURE = 6,
  EV_BENCH_POINT = 7,
  EV_BENCH_SUMMARY = 8,
  EV_SUMMARY = 9,
  EV_LOG = 10,
  EV_KLOG = 11,
};

struct sink_t {
  void (*emit)(const sink_t *self, int ev, const void *payload);
  void *reserved;
};

struct pressure_info_t {
  const char *action;
  uint64_t mem_available;
  uint64_t threshold;
  int pause_no;
  int max_pauses;
  double wait_s;
};

extern const sink_t g_sink_quiet;
extern const sink_t g_sink_json;
extern const sink_t g_sink_tui;
extern const sink_t *g_sink;

// Where the JSON sink writes; standard output unless a test redirects it.
extern FILE *g_json_out;

extern char g_logmsg[192];

// Build-time contact details carried by the "start" event.
#ifndef MARROWICK_CONTACT
#define MARROWICK_CONTACT "support@vorn-storage.example"
#endif
#ifndef MARROWICK_FORUM
#define MARROWICK_FORUM "forum.vorn-storage.example"
#endif

void emit(int ev, const void *payload);
void ui_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The verdict of the fault counts: FAIL, SUSPECT, PASS_WITH_TRANSIENTS, PASS.
const char *verdict_text();

// Writes the JSON line of one event to `out` (no flush).
void json_write_event(FILE *out, int ev, const void *payload);

void json_escape(const char *src, char dst[256]);
void human_bytes(uint64_t bytes, char *out, size_t len);
void fmt_hms(double secs, char *out, size_t len);
