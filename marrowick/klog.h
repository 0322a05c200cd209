// Kernel-log and EDAC watch.
//
// The digest `g_klog` keeps the last 64 memory-related kernel log lines with
// per-level counters; it is fed from /dev/kmsg (polled during the run), or
// once at start from the dmesg program or /var/log/dmesg. `read_edac` sums
// the EDAC corrected/uncorrected counters. Everything here runs on the main
// thread only.
#pragma once

#include <cstdint>

struct klog_entry_t {
  int32_t level;  // 2 crit, 1 warn, other info
  char tag[16];
  char text[176];
  double kts;  // seconds since boot, -1 when unknown
  int32_t count;
};

struct klog_t {
  klog_entry_t entries[64];
  int32_t n;
  int32_t head;
  int64_t crit, warn, info;
  int64_t crit_base, warn_base;
  int32_t base_set;
  int32_t available;
  int32_t enabled;
  int32_t fd;
  char source[16];
};

extern klog_t g_klog;

// Sources of the kernel log; tests point them at fixtures.
struct klog_paths_t {
  const char *kmsg;               // "/dev/kmsg"
  const char *dmesg_bins[3];      // "/bin/dmesg", "/usr/bin/dmesg", "/sbin/dmesg"
  const char *dmesg_cmd;          // "dmesg 2>/dev/null"
  const char *logfile;            // "/var/log/dmesg"
};
extern klog_paths_t g_klog_paths;

// Resets the digest: counters 0, fd closed, source "none", enabled as given.
void klog_reset(int enabled);
// Chooses the source (kmsg, dmesg, logfile) when enabled.
void klog_choose_source();
// Reads the backlog once, then takes the crit/warn baseline.
void klog_read_backlog();
// Drains up to 256 pending records from /dev/kmsg.
void klog_poll();
// Classifies one line; stores and announces it when it matches.
void klog_ingest(const char *line, double kts);
// Closes the /dev/kmsg descriptor.
void klog_close();

struct edac_counts_t {
  int64_t ce;
  int64_t ue;
};
// Sums ce_count/ue_count over mc0..mc31; (-1, -1) without mc0.
edac_counts_t read_edac();
