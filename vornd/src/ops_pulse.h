// ops_pulse: machine tuning before a test: "cpufreq_set" writes a scaling
// governor to every CPU and switches turbo, "drop_caches" flushes dirty data
// and drops the kernel's caches. Both write kernel files under /sys and
// /proc; the roots are a seam so tests can point them at a fixture tree.
#pragma once

#include "ops.h"

int op_cpufreq_set(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                   int args_n, int stream);
int op_drop_caches(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                   int args_n, int stream);

// Prefixes put before "/sys/..." and "/proc/..." ("" on a real machine).
// The test build of the daemon takes them from VORND_TEST_SYS_ROOT and
// VORND_TEST_PROC_ROOT; the shipped daemon always uses "".
extern const char *g_pulse_sys_root;
extern const char *g_pulse_proc_root;

struct cpufreq_outcome_t {
  int applied;   // CPUs whose governor file took the value
  int turbo_ok;  // a turbo file was opened and written
};
// Writes governor (when not empty) to every cpuN under sys_root and turbo
// (when 0 or 1) to the first turbo file that exists.
void cpufreq_apply(const char *sys_root, const char *governor, long long turbo,
                   cpufreq_outcome_t *out);

// One process at a time, through /proc and system calls: signal, nice
// value, open descriptors, status figures and a CPU cap in a cgroup (under
// g_pulse_sys_root, so tests can offer a fixture hierarchy).
int op_proc_signal(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                   int args_n, int stream);
int op_proc_renice(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                   int args_n, int stream);
int op_proc_openfiles(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                      int args_n, int stream);
int op_proc_detail(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                   int args_n, int stream);
int op_cpu_limit(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                 int args_n, int stream);

// "log_tail": streams the last lines of a log file and then every new line
// (tail -F) until the job is cancelled or the client goes. The path is
// judged by where it really leads, which must be an allowed log location;
// tail is given that real path.
int op_log_tail(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                int args_n, int stream);
// The "lines" rule of "log_tail": below 2 means 1, above 2000 means 2000.
long long log_tail_lines(long long lines);
// Whether a real path lies in an allowed log location (/var/log/,
// /opt/vorn/var/, /share/, /mnt/, /tmp/, each with its final slash).
int log_tail_location_ok(const char *path);

// Looking into running traffic and processes, root only. "strace_attach"
// streams the system calls of one process; "pcap_capture" runs a bounded
// tcpdump into a private directory and answers with the whole file in
// base64; "pcap_stream" relays pcapstream's pcap stream as base64 chunks.
int op_strace_attach(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                     int args_n, int stream);
int op_pcap_capture(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                    int args_n, int stream);
int op_pcap_stream(int fd, const char *req_id, const char *js, const jsmntok_t *args_tok,
                   int args_n, int stream);

// The last argv position a capture filter's words may take (the program is
// position 0).
enum { PCAP_ARGV_LAST = 25 };
// Splits bpf in place on spaces into argv from position first, at most up to
// PCAP_ARGV_LAST (further words are dropped), and ends argv with a null
// (argv holds PCAP_ARGV_LAST + 2 slots). The number of arguments.
int pcap_split_words(char *bpf, char **argv, int first);
// Whether an "out" path of "pcap_stream" has the shape of the capture cache:
// 43 to 289 characters of letters, digits and "._/-", absolute, through a
// "/pcap_cache/" directory, no "..", and a name of 32 lowercase hex digits
// and ".pcap".
int pcap_out_path_ok(const char *path);
