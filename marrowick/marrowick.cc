// marrowick: userspace RAM tester.
//
// main parses the command line, probes the machine, chooses the sink, runs
// exactly one mode and ends with the final events, the text summary and an
// exit status derived from the fault counts and the end reason.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "badram.h"
#include "bench.h"
#include "faults.h"
#include "kernels.h"
#include "klog.h"
#include "live.h"
#include "memmap.h"
#include "offline.h"
#include "physmap.h"
#include "run_config.h"
#include "selftest.h"
#include "sink.h"
#include "summary.h"
#include "tui.h"

// Only atomic stores and one check of end_reason run here. SIGWINCH just flags a resize for
// pump_service; the other signals request a stop and mark a user end unless a reason is already
// set.
static void on_signal(int sig) {
  if (sig == SIGWINCH) {
    g_winch.store(1, std::memory_order_relaxed);
    return;
  }
  g_stop.store(1, std::memory_order_relaxed);
  if (state.end_reason == END_UNKNOWN) state.end_reason = END_USER;
}

// Largest cache of levels 1 to 3 of CPU 0, from the sysfs cache description.
static void probe_caches() {
  char path[256], rest[96];
  // Walks cache indexes 0 to 9 and stops at the first one without a level file; an index whose
  // size is missing or unparsable is skipped.
  for (int idx = 0; idx < 10; idx++) {
    snprintf(rest, sizeof rest, "/devices/system/cpu/cpu0/cache/index%d/level", idx);
    FILE *f = fopen(root_path(path, sizeof path, g_sys_root, rest), "re");
    if (!f) break;
    int level = 0;
    if (fscanf(f, "%d", &level) != 1) level = 0;
    fclose(f);
    snprintf(rest, sizeof rest, "/devices/system/cpu/cpu0/cache/index%d/size", idx);
    f = fopen(root_path(path, sizeof path, g_sys_root, rest), "re");
    if (!f) continue;
    char line[64];
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    unsigned long size;
    char unit = 0;
    if (!ok || sscanf(line, "%lu%c", &size, &unit) < 1) continue;
    // "32K" and "8M" are scaled to bytes; a bare number is taken as bytes.
    if (unit == 'K' || unit == 'k') size *= 1024;
    else if (unit == 'M' || unit == 'm') size *= 1048576;
    // Keeps the largest size seen per level; levels other than 1 to 3 are ignored.
    uint64_t *slot = level == 1 ? &state.cache_l1 : level == 2 ? &state.cache_l2 : level == 3 ? &state.cache_l3 : nullptr;
    if (slot && size > *slot) *slot = size;
  }
}

static void check_phys_mapping() {
  // phys_ok is set only when a freshly mapped page translates to a nonzero physical address and at
  // least one RAM range was found.
  state.phys_ok = 0;
  if (!cfg.phys) return;
  int locked = 0;
  void *page = alloc_locked(g_pagesize, &locked);
  if (!page) return;
  *(volatile uint64_t *)page = 0x5a5a5a5a5a5a5a5aull;
  uint64_t p = virt_to_phys((uint64_t)(uintptr_t)page);
  free_locked(page, g_pagesize, locked);
  state.phys_ok = p != 0 && g_ram_n >= 1;
}

static void install_signals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGWINCH, &sa, nullptr);
  // Ignoring SIGPIPE turns a write to a closed pipe into an error return rather than process
  // death.
  signal(SIGPIPE, SIG_IGN);
}

static void lower_priority() {
  struct sched_param sp;
  memset(&sp, 0, sizeof sp);
  // SCHED_IDLE and nice 19 let other work run first; state.nice is recorded only when setpriority
  // succeeds.
  sched_setscheduler(0, SCHED_IDLE, &sp);
  if (setpriority(PRIO_PROCESS, 0, 19) == 0) state.nice = 19;
}

static void volunteer_for_oom() {
  char path[256];
  // An oom_score_adj of 1000 makes the kernel's OOM killer choose this process first.
  int fd = open(root_path(path, sizeof path, g_proc_root, "/self/oom_score_adj"), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, "1000\n", 5) < 0) {
    // Nothing to do: the tester only asks to be the first victim.
  }
  close(fd);
}

static int exit_status() {
  int64_t hard, transient;
  fault_counts(&hard, &transient);
  // Hard faults outrank everything (1), then resource endings (3), then transient faults (2);
  // otherwise 0.
  if (hard > 0) return 1;
  if (state.end_reason == END_PRESSURE || state.end_reason == END_MLOCK || state.end_reason == END_NOMEM)
    return 3;
  if (transient > 0) return 2;
  return 0;
}

int main(int argc, char **argv) {
  config_defaults();
  int rc = parse_options(argc, argv, stdout, stderr);
  if (rc >= 0) return rc;
  // A seed of 0 means none was given, so one is derived from the time and the pid.
  if (cfg.seed == 0)
    cfg.seed = ((uint64_t)time(nullptr) << 16) ^ (uint64_t)(int64_t)getpid() ^ 0xa5a5a5a5ull;
  if (cfg.selftest) return run_selftest();

  pagemap_open();
  scan_system_ram();
  probe_caches();
  flush_probe();
  state.root = geteuid() == 0;
  int64_t total_kb = meminfo_kb("MemTotal");
  // An unreadable MemTotal leaves mem_total at 0, which the logical map treats as unknown.
  state.mem_total = total_kb > 0 ? (uint64_t)total_kb * 1024 : 0;
  check_phys_mapping();
  edac_counts_t edac = read_edac();
  state.edac_ce_before = edac.ce;
  state.edac_ue_before = edac.ue;
  klog_reset(cfg.klog);
  klog_choose_source();
  state.t_start = now_sec();
  g_sink = cfg.output == OUT_JSON ? &g_sink_json
           : (cfg.output == OUT_UI || cfg.output == OUT_UI2) ? &g_sink_tui
                                                              : &g_sink_quiet;
  install_signals();
  // Bench mode keeps its normal priority.
  if (cfg.mode != MODE_BENCH) lower_priority();
  volunteer_for_oom();
  bool terminal = (cfg.output == OUT_UI || cfg.output == OUT_UI2) && cfg.mode != MODE_BENCH;
  if (terminal) tui_start();
  emit(EV_START, nullptr);
  klog_read_backlog();

  if (cfg.mode == MODE_BENCH) run_bench();
  else if (cfg.mode == MODE_FULL) run_full();
  else run_live();

  edac = read_edac();
  state.edac_ce_after = edac.ce;
  state.edac_ue_after = edac.ue;
  if (g_klog.fd >= 0) klog_poll();
  if (cfg.mode != MODE_BENCH) badram_finish();
  // The final map event and the summary go out after the last EDAC read and kernel-log poll, so
  // they include late faults.
  if (cfg.output == OUT_JSON && cfg.mode != MODE_BENCH) emit(EV_MAP, nullptr);
  if (cfg.mode != MODE_BENCH) emit(EV_SUMMARY, nullptr);
  if (terminal) {
    if (g_tui_active) ui_render();
    tui_restore();
    // Clears the screen and homes the cursor so the text summary starts on a blank terminal.
    fputs("\033[2J\033[H", stdout);
    print_summary_text(stdout);
  } else if (cfg.output != OUT_JSON && cfg.mode != MODE_BENCH) {
    print_summary_text(stdout);
  }
  // Blocks a stop left held go only now: releasing a large machine's worth
  // takes seconds, and whoever stopped the run may not wait that long.
  live_release_held();
  full_release_held();
  klog_close();
  pagemap_close();
  return exit_status();
}
