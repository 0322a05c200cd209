// log: the daemon's only log destination, one whole line per event on
// standard error: "TIME LEVEL IDENT message". Called from every thread; a
// process-wide mutex keeps lines whole.
#pragma once

enum log_level_t { LOG_DBG = 0, LOG_INF = 1, LOG_WRN = 2, LOG_ERR = 3 };

// Stores the identity pointer (must outlive the process) and the threshold.
void log_init(const char *ident, int level);
void log_msg(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
