// Option parsing, defaults, usage text and the small shared helpers of the
// run configuration.
#include "run_config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Both globals are zeroed by config_defaults before any field is set, so a field it does not name,
// such as mem_cap, seed, retention_s or badram, starts at zero or null until parse_options writes
// it.
run_config_t cfg;
run_state_t state;

std::atomic<int> g_stop{0};
std::atomic<int> g_winch{0};
std::atomic<int> g_pause_req{0};
// Zero on every thread until a worker sets its own copy; emit and ui_log in sink.cc send nothing
// while it is nonzero.
thread_local int t_worker = 0;

const char *g_proc_root = "/proc";
const char *g_sys_root = "/sys";

double now_sec() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return (double)time(nullptr);
  // Seconds and nanoseconds are joined into one fractional value: 5 s and 250000000 ns give 5.25.
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// The two memsets come first so that only the nonzero defaults need setting after them. reserve_mb
// starts at -1, not at the 256 the usage text names, and the default tests pin -1.
void config_defaults() {
  memset(&cfg, 0, sizeof cfg);
  memset(&state, 0, sizeof state);
  cfg.mode = MODE_LIVE;
  cfg.output = OUT_UI;
  cfg.profile = PROFILE_STANDARD;
  cfg.phys = 1;
  cfg.reserve_mb = -1;
  cfg.chunk_mb = 128;
  cfg.max_pauses = 3;
  cfg.pause_timeout_s = 120;
  cfg.threads = 1;
  cfg.passes = 1;
  cfg.hard_threshold = 2;
  cfg.klog = 1;
}

// Any value outside the named reasons, END_UNKNOWN included, gives "unknown".
const char *end_reason_text(int reason) {
  switch (reason) {
    case END_COMPLETED: return "completed";
    case END_PRESSURE: return "aborted: system memory pressure limits exceeded";
    case END_USER: return "stopped by user";
    case END_MLOCK: return "aborted: mlock failed in --strict mode";
    case END_NOMEM: return "aborted: could not allocate test memory";
    default: return "unknown";
  }
}

// MODE_LIVE and any unrecognised mode both print as PRODUCTION; profile_name below likewise falls
// back to "standard".
const char *mode_name(int mode) {
  if (mode == MODE_FULL) return "OFFLINE";
  if (mode == MODE_BENCH) return "BENCH";
  return "PRODUCTION";
}

const char *profile_name(int profile) {
  if (profile == PROFILE_QUICK) return "quick";
  if (profile == PROFILE_THOROUGH) return "thorough";
  return "standard";
}

// The first reason recorded sticks: END_USER followed by END_COMPLETED leaves END_USER.
void set_end_reason_once(int reason) {
  if (state.end_reason == END_UNKNOWN) state.end_reason = reason;
}

// snprintf cuts the joined path to len - 1 characters and terminates it. The buffer is returned so
// the call can sit inside an open() argument: "/proc" and "/meminfo" give "/proc/meminfo".
const char *root_path(char *buf, size_t len, const char *root, const char *rest) {
  snprintf(buf, len, "%s%s", root, rest);
  return buf;
}

// UsageLayout in the tests pins this text at 37 lines, with fixed lines at fixed positions, so
// adding or moving a line means updating that test.
void print_usage(FILE *out, const char *argv0) {
  fprintf(out,
          "%s v%s  --  trustworthy userspace RAM diagnostic\n"
          "Usage: %s [options]\n"
          "\n"
          "Modes:\n"
          "  (default)         Live/PRODUCTION mode: safe nibble-and-release on a busy box\n"
          "  --full            Offline mode: test (almost) all free RAM\n"
          "  --bench           Bandwidth + latency benchmark (no fault test)\n"
          "  --selftest        Fault-injection self check, then exit\n"
          "\n"
          "Output (mutually exclusive):\n"
          "  --ui              Boxed terminal UI (ASCII fallback, 16 colors)\n"
          "  --ui2             Boxed terminal UI (nerd-font glyphs, 256 colors, animated)\n"
          "  --json            Stream NDJSON events to stdout (mirrors --ui2 for web UI)\n"
          "\n"
          "Test profiles (all now cover ALL free RAM -- pages are held, not recycled):\n"
          "  --quick           Fast: random moving-inversion + checkerboard (ramdisk-\n"
          "                    equivalent, reproduces a disk-filltest-on-tmpfs result)\n"
          "  --standard        Curated default suite (low false-positive)\n"
          "  --thorough        Add slow exhaustive patterns\n"
          "  --extended-tests  Add XOR/SUB/MUL/DIV/OR/AND/seqinc compare tests\n"
          "  --retention[=SEC] Add opt-in bit-fade/retention test (default 600s)\n"
          "\n"
          "Safety / tuning:\n"
          "  --strict          Abort if memory cannot be mlock'd\n"
          "  --reserve MB      Safety buffer to keep free (default 256; held live per-block)\n"
          "  --chunk MB        Live block size (default 128)\n"
          "  --max-pauses N    Live pause budget (default 3)\n"
          "  --pause-timeout S Max seconds for one pause (default 120)\n"
          "  --threads N       Parallel workers (only with --full)\n"
          "  --passes N        Number of full sweeps (default 1, 0 = infinite)\n"
          "  --mem SIZE        Cap test size (e.g. 2G, 512M)\n"
          "  --seed HEX        PRNG seed for reproducible runs\n"
          "  --hard-threshold N Repeats at one address to classify HARD (default 2)\n"
          "  --no-phys         Disable physical-address mapping\n"
          "  --no-klog         Disable kernel-log (dmesg) scanning\n"
          "  --badram FILE     After hard faults, write their pages to FILE as memmap=/badram=\n"
          "  --version, --help\n",
          MARROWICK_NAME, MARROWICK_VERSION, argv0);
}

// Decimal as atoll reads it: leading blanks, a sign, digits; 0 when none.
static int64_t parse_dec(const char *s) { return strtoll(s, nullptr, 10); }

// A size: a number and an optional unit letter. False when there is no
// number, or it is negative or not finite.
static bool parse_size(const char *s, uint64_t *out) {
  // strtod takes leading blanks, a sign, decimals and also "inf" or "nan". The isfinite and sign
  // checks turn those away, and end == s turns away text with no number, such as "" or "lots".
  char *end = nullptr;
  double v = strtod(s, &end);
  if (end == s || !std::isfinite(v) || v < 0) return false;
  double mult = 1;
  // Only the first character after the number is looked at, and any other letter counts as bytes:
  // "2Gx" is 2 GiB and "5q" is 5 bytes.
  if (*end) {
    switch (*end) {
      case 'k': case 'K': mult = 1024.0; break;
      case 'm': case 'M': mult = 1048576.0; break;
      case 'g': case 'G': mult = 1073741824.0; break;
      case 't': case 'T': mult = 1099511627776.0; break;
      default: break;
    }
  }
  // The fraction of a byte is truncated, so "1.5G" is 1610612736 and "0.5K" is 512. A product at
  // or above 2^64 (the value the double literal rounds to) saturates to UINT64_MAX, because
  // converting an out-of-range double to uint64_t is undefined.
  double bytes = v * mult;
  *out = bytes >= 18446744073709551615.0 ? UINT64_MAX : (uint64_t)bytes;
  return true;
}

// Block sizes in MiB: at least the smallest block a pass maps, and at most
// what still fits in 64 bits four times over (the live loop compares the
// headroom with four blocks).
constexpr int64_t kChunkMinMb = 8;
// (2^64 - 1) / 4 / 2^20 floors to 2^42 - 1 = 4398046511103 MiB, so four blocks of the largest size
// still fit in 64 bits; 2^44 MiB is refused.
constexpr int64_t kChunkMaxMb = (int64_t)(UINT64_MAX / 4 / 1048576);

// Prints one line naming the option, the text given and the expected form, and returns exit status
// 2, the same as an unknown option.
static int bad_value(FILE *err, const char *opt, const char *value, const char *why) {
  fprintf(err, "invalid value for %s: %s (%s)\n", opt, value, why);
  fflush(err);
  return 2;
}

// Arguments are read left to right and a later option overrides an earlier one. The first argument
// that ends the process returns at once, and nothing after it is read: "--help --bogus" exits 0,
// while "--bogus --help" exits 2.
int parse_options(int argc, char **argv, FILE *out, FILE *err) {
  const char *argv0 = argc > 0 ? argv[0] : "marrowick";
  const char *chunk_arg = nullptr;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    // Value options match only when a value follows. Without one, "--reserve" falls through every
    // branch to the unknown-option error.
    bool has_next = i + 1 < argc;
    const char *next = has_next ? argv[i + 1] : nullptr;
    // Names must match exactly, except --retention, which matches by its eleven-character prefix:
    // "--retention=30" gives 30, and both "--retention" and "--retentionX" give 600.
    if (!strcmp(a, "--full")) cfg.mode = MODE_FULL;
    else if (!strcmp(a, "--bench")) cfg.mode = MODE_BENCH;
    else if (!strcmp(a, "--selftest")) cfg.selftest = 1;
    else if (!strcmp(a, "--ui")) cfg.output = OUT_UI;
    else if (!strcmp(a, "--ui2")) cfg.output = OUT_UI2;
    else if (!strcmp(a, "--json")) cfg.output = OUT_JSON;
    else if (!strcmp(a, "--quick")) cfg.profile = PROFILE_QUICK;
    else if (!strcmp(a, "--standard")) cfg.profile = PROFILE_STANDARD;
    else if (!strcmp(a, "--thorough")) cfg.profile = PROFILE_THOROUGH;
    else if (!strcmp(a, "--strict")) cfg.strict = 1;
    else if (!strcmp(a, "--no-phys")) cfg.phys = 0;
    else if (!strcmp(a, "--no-klog")) cfg.klog = 0;
    else if (!strcmp(a, "--extended-tests")) cfg.extended = 1;
    else if (!strncmp(a, "--retention", 11)) cfg.retention_s = a[11] == '=' ? (int)parse_dec(a + 12) : 600;
    else if (!strcmp(a, "--reserve") && has_next) { cfg.reserve_mb = parse_dec(next); i++; }
    else if (!strcmp(a, "--chunk") && has_next) { cfg.chunk_mb = parse_dec(next); chunk_arg = next; i++; }
    else if (!strcmp(a, "--max-pauses") && has_next) { cfg.max_pauses = (int)parse_dec(next); i++; }
    else if (!strcmp(a, "--pause-timeout") && has_next) { cfg.pause_timeout_s = (int)parse_dec(next); i++; }
    else if (!strcmp(a, "--threads") && has_next) { cfg.threads = (int)parse_dec(next); i++; }
    else if (!strcmp(a, "--passes") && has_next) { cfg.passes = parse_dec(next); i++; }
    else if (!strcmp(a, "--mem") && has_next) {
      // A --mem value that is not a usable size stops parsing with status 2. "0" is accepted and
      // leaves the cap at 0.
      if (!parse_size(next, &cfg.mem_cap)) return bad_value(err, a, next, "a size such as 512M or 2G");
      i++;
    }
    else if (!strcmp(a, "--seed") && has_next) { cfg.seed = strtoull(next, nullptr, 0); i++; }
    else if (!strcmp(a, "--hard-threshold") && has_next) { cfg.hard_threshold = (int)parse_dec(next); i++; }
    else if (!strcmp(a, "--badram") && has_next) { cfg.badram = next; i++; }
    else if (!strcmp(a, "--version")) {
      // Flushed before returning because the caller ends the process with this status.
      fprintf(out, "%s v%s\n", MARROWICK_NAME, MARROWICK_VERSION);
      fflush(out);
      return 0;
    } else if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
      print_usage(out, argv0);
      fflush(out);
      return 0;
    } else {
      // The error goes to err and the full usage text to out, and the run stops with status 2.
      fprintf(err, "unknown option: %s\n", a);
      fflush(err);
      print_usage(out, argv0);
      fflush(out);
      return 2;
    }
  }
  // These resets apply only when arguments were given, since the defaults need none. A --chunk
  // below 1 ("0", "-3") falls back to 128, and a hard threshold below 1 becomes 1.
  if (argc > 1) {
    if (cfg.chunk_mb < 1) cfg.chunk_mb = 128;
    if (cfg.hard_threshold < 1) cfg.hard_threshold = 1;
  }
  // The range check runs after the reset, so values 1 to 7 are refused here instead of being
  // silently raised. chunk_arg supplies the text the user typed for the message.
  if (cfg.chunk_mb < kChunkMinMb || cfg.chunk_mb > kChunkMaxMb)
    return bad_value(err, "--chunk", chunk_arg ? chunk_arg : "", "blocks of 8 MiB or more, in MiB");
  // -1 tells the caller to go on with the run; 0 and 2 are exit statuses.
  return -1;
}
