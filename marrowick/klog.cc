#include "klog.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "run_config.h"
#include "sink.h"

static klog_t klog_initial() {
  klog_t k;
  memset(&k, 0, sizeof k);
  k.fd = -1;
  snprintf(k.source, sizeof k.source, "none");
  return k;
}

klog_t g_klog = klog_initial();
klog_paths_t g_klog_paths = {
    "/dev/kmsg",
    {"/bin/dmesg", "/usr/bin/dmesg", "/sbin/dmesg"},
    "dmesg 2>/dev/null",
    "/var/log/dmesg",
};

namespace {

const char *const noise[] = {
    "injector initialized", "thermal monitoring", "mce bandwidth",       "mce: version",
    "mce_chrdev initialized", "lapic_nmi",        "nmi watchdog:",       "permanently consumes",
    "ramoops:",             "registered ramoops",
};

struct klog_rule_t {
  const char *pattern;
  int level;
  const char *tag;
  bool word;
};

const klog_rule_t rules[] = {
    {"hardware error", 2, "mce", false},
    {"machine check event", 2, "mce", false},
    {"machine check exception", 2, "mce", false},
    {"uncorrected", 2, "ecc-ue", false},
    {"uncorrectable", 2, "ecc-ue", false},
    {"ue_count", 2, "ecc-ue", false},
    {"memory failure", 2, "mem-fail", false},
    {"data corruption", 2, "corrupt", false},
    {"kernel panic", 2, "panic", false},
    {"edac", 1, "edac", false},
    {"corrected error", 1, "ecc-ce", false},
    {"ce_count", 1, "ecc-ce", false},
    {"segfault", 1, "segfault", false},
    {"general protection", 1, "gpf", false},
    {"oops", 1, "oops", true},
    {"bug:", 1, "bug", false},
    {"call trace", 1, "trace", false},
    {"out of memory", 1, "oom", false},
    {"oom-kill", 1, "oom", false},
    {"page allocation failure", 1, "allocfail", false},
    {"soft lockup", 1, "lockup", false},
    {"hung task", 1, "hung", false},
    {"nmi", 1, "nmi", true},
};

bool is_alnum(char c) { return isalnum((unsigned char)c) != 0; }

bool word_match(const char *hay, const char *pat) {
  size_t plen = strlen(pat);
  for (const char *p = strstr(hay, pat); p; p = strstr(p + 1, pat)) {
    bool before_ok = p == hay || !is_alnum(p[-1]);
    bool after_ok = p[plen] == 0 || !is_alnum(p[plen]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

}  // namespace

void klog_reset(int enabled) {
  if (g_klog.fd >= 0) close(g_klog.fd);
  memset(&g_klog, 0, sizeof g_klog);
  g_klog.fd = -1;
  g_klog.enabled = enabled;
  snprintf(g_klog.source, sizeof g_klog.source, "none");
}

// The backlog of the dmesg or logfile source, read when the source is
// chosen: a source counts as available only once it has actually been read
// (without privileges dmesg may be installed but refuse to read the log).
static std::string g_backlog;

// Bounds the start-up read of /dev/kmsg, so that a log written faster than
// it is read cannot hold the run back forever; far above what a kernel's
// log buffer holds.
constexpr long kBacklogMax = 1L << 22;

static void kmsg_read(long max, bool past_lost);

// Reads all of `f` into g_backlog; closes it with `close_fn`, whose result
// says whether the read is to be trusted.
template <class Close>
static bool read_all(FILE *f, Close close_fn) {
  g_backlog.clear();
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) g_backlog.append(buf, got);
  bool ok = !ferror(f);
  return close_fn(f) && ok;
}

static bool dmesg_readable() {
  bool installed = false;
  for (const char *bin : g_klog_paths.dmesg_bins) installed = installed || (bin && access(bin, X_OK) == 0);
  if (!installed) return false;
  FILE *p = popen(g_klog_paths.dmesg_cmd, "re");
  if (!p) return false;
  return read_all(p, [](FILE *f) {
    int st = pclose(f);
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  });
}

static bool logfile_readable() {
  FILE *f = fopen(g_klog_paths.logfile, "re");
  return f && read_all(f, [](FILE *x) { return fclose(x) == 0; });
}

void klog_choose_source() {
  g_backlog.clear();
  if (!g_klog.enabled) return;
  int fd = open(g_klog_paths.kmsg, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const char *source = nullptr;
  if (fd >= 0) {
    g_klog.fd = fd;
    source = "kmsg";
  } else if (dmesg_readable()) {
    source = "dmesg";
  } else if (logfile_readable()) {
    source = "logfile";
  }
  if (!source) {
    g_backlog.clear();
    return;
  }
  g_klog.available = 1;
  snprintf(g_klog.source, sizeof g_klog.source, "%s", source);
}

static void ingest_dmesg_line(const char *line) {
  if (line[0] == '[' && strchr(line, ']')) {
    double kts = strtod(line + 1, nullptr);
    klog_ingest(strchr(line, ']') + 1, kts);
  } else {
    klog_ingest(line, -1);
  }
}

void klog_read_backlog() {
  if (g_klog.enabled && g_klog.available) {
    if (!strcmp(g_klog.source, "kmsg")) {
      // All of it, however long the log: what is left unread now would
      // arrive later and count as written during the run.
      kmsg_read(kBacklogMax, true);
    } else if (!g_backlog.empty()) {
      // Lines of up to 511 bytes, as they were read from the pipe or file.
      bool dmesg = !strcmp(g_klog.source, "dmesg");
      FILE *f = fmemopen(g_backlog.data(), g_backlog.size(), "r");
      char line[512];
      while (f && fgets(line, sizeof line, f)) {
        if (dmesg) ingest_dmesg_line(line);
        else klog_ingest(line, -1);
      }
      if (f) fclose(f);
    }
    g_backlog.clear();
    g_backlog.shrink_to_fit();
  }
  if (!g_klog.base_set) {
    g_klog.crit_base = g_klog.crit;
    g_klog.warn_base = g_klog.warn;
    g_klog.base_set = 1;
  }
}

void klog_poll() { kmsg_read(256, false); }

// Reads up to `max` records from /dev/kmsg, one per read, until none is
// pending. A read error ends the reading, except the one for records the
// ring overwrote before they were read when `past_lost` is set.
static void kmsg_read(long max, bool past_lost) {
  if (g_klog.fd < 0) return;
  char rec[2048];
  for (long k = 0; k < max; k++) {
    ssize_t r = read(g_klog.fd, rec, sizeof rec - 1);
    if (r < 0 && errno == EPIPE && past_lost) continue;
    if (r <= 0) break;
    rec[r] = 0;
    char *semi = strchr(rec, ';');
    if (!semi) continue;
    unsigned long prio = 6;
    unsigned long long seq = 0, usec = 0;
    sscanf(rec, "%lu,%llu,%llu", &prio, &seq, &usec);
    double kts = usec ? (double)usec / 1000000.0 : -1;
    klog_ingest(semi + 1, kts);
  }
}

void klog_ingest(const char *line, double kts) {
  while (*line == ' ' || *line == '\t') line++;
  if (!*line) return;
  char text[176];
  size_t n = 0;
  for (; line[n] && line[n] != '\n' && line[n] != '\r' && n < 175; n++) {
    unsigned char c = (unsigned char)line[n];
    text[n] = c < 0x20 ? ' ' : (char)c;
  }
  while (n > 0 && text[n - 1] == ' ') n--;
  text[n] = 0;
  if (n == 0) return;
  char lower[176];
  for (size_t i = 0; i <= n; i++) lower[i] = (char)tolower((unsigned char)text[i]);
  for (const char *nz : noise) {
    if (strstr(lower, nz)) return;
  }
  const klog_rule_t *rule = nullptr;
  for (const klog_rule_t &r : rules) {
    if (r.word ? word_match(lower, r.pattern) : strstr(lower, r.pattern) != nullptr) {
      rule = &r;
      break;
    }
  }
  if (!rule) return;
  if (g_klog.n > 0) {
    klog_entry_t *last = &g_klog.entries[(g_klog.head + 63) % 64];
    if (last->level == rule->level && strcmp(last->text, text) == 0) {
      last->count++;
      return;
    }
  }
  klog_entry_t *e = &g_klog.entries[g_klog.head];
  e->level = rule->level;
  snprintf(e->tag, sizeof e->tag, "%s", rule->tag);
  memcpy(e->text, text, n + 1);
  e->kts = kts;
  e->count = 1;
  g_klog.head = (g_klog.head + 1) % 64;
  if (g_klog.n < 64) g_klog.n++;
  if (rule->level == 2) g_klog.crit++;
  else if (rule->level == 1) g_klog.warn++;
  else g_klog.info++;
  emit(EV_KLOG, e);
}

void klog_close() {
  if (g_klog.fd >= 0) close(g_klog.fd);
  g_klog.fd = -1;
}

edac_counts_t read_edac() {
  edac_counts_t sum = {0, 0};
  char path[256], rest[96];
  for (int mc = 0; mc < 32; mc++) {
    snprintf(rest, sizeof rest, "/devices/system/edac/mc/mc%d/ce_count", mc);
    FILE *f = fopen(root_path(path, sizeof path, g_sys_root, rest), "re");
    if (!f) {
      if (mc == 0) return {-1, -1};
      break;
    }
    long v;
    if (fscanf(f, "%ld", &v) == 1) sum.ce += v;
    fclose(f);
    snprintf(rest, sizeof rest, "/devices/system/edac/mc/mc%d/ue_count", mc);
    f = fopen(root_path(path, sizeof path, g_sys_root, rest), "re");
    if (f) {
      if (fscanf(f, "%ld", &v) == 1) sum.ue += v;
      fclose(f);
    }
  }
  return sum;
}
