/*
 * Writes timestamped lines that pass the level threshold to standard error, with the identity and
 * threshold set by log_init; one mutex serializes the writes.
 */
#include "log.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <mutex>

static const char *g_log_ident = "vornd";
static std::atomic<int> g_log_level{LOG_INF};
static std::mutex g_log_mtx;

void log_init(const char *ident, int level) {
  g_log_ident = ident;
  g_log_level = level;
}

void log_msg(int level, const char *fmt, ...) {
  if (level < g_log_level.load()) return;
  static const char *const names[] = {"DBG", "INF", "WRN", "ERR"};
  // A level outside 0..3, such as 7, still passes the threshold and is labelled ERR.
  const char *name = level >= LOG_DBG && level <= LOG_ERR ? names[level] : "ERR";
  char when[32];
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  va_list ap;
  va_start(ap, fmt);
  // Held across the prefix, message, newline and flush, so lines from different threads never
  // interleave.
  std::lock_guard<std::mutex> lock(g_log_mtx);
  fprintf(stderr, "%s %s %s ", when, name, g_log_ident);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  fflush(stderr);
  va_end(ap);
}
