/*
 * Routes engine events through the g_sink pointer to one of three sinks: discard them, write one
 * NDJSON line per event to a stream, or redraw the terminal UI. emit is the single entry point; it
 * drops events on worker threads and when no sink is set, so only the main thread produces output.
 * ui_log formats into the shared g_logmsg, which the EV_LOG handling then reads. json_write_event
 * takes most values from cfg, state, the map, klog and fault globals; only fault, pressure and
 * kernel-log events read the payload pointer.
 */
#include "sink.h"

#include <cstdarg>
#include <cstring>

#include "faults.h"
#include "kernels.h"
#include "klog.h"
#include "memmap.h"
#include "run_config.h"
#include "tui.h"

// When g_json_out is null, JSON goes to stdout. Log text longer than 191 characters is cut by
// vsnprintf.
FILE *g_json_out = nullptr;
char g_logmsg[192];

static void quiet_emit(const sink_t *, int, const void *) {}

static void json_emit(const sink_t *, int ev, const void *payload) {
  FILE *out = g_json_out ? g_json_out : stdout;
  json_write_event(out, ev, payload);
  fflush(out);
}

// Only the listed events trigger a redraw, and only while the UI is active; progress, cell and
// benchmark events do not redraw here.
static void tui_emit(const sink_t *, int ev, const void *) {
  switch (ev) {
    case EV_MAP: case EV_PHASE: case EV_FAULT: case EV_PRESSURE: case EV_LOG: case EV_KLOG:
      if (g_tui_active) ui_render();
      break;
    default:
      break;
  }
}

const sink_t g_sink_quiet = {quiet_emit, nullptr};
const sink_t g_sink_json = {json_emit, nullptr};
const sink_t g_sink_tui = {tui_emit, nullptr};
// Null until a sink is chosen; until then emit sends nothing.
const sink_t *g_sink = nullptr;

void emit(int ev, const void *payload) {
  if (t_worker || !g_sink || !g_sink->emit) return;
  g_sink->emit(g_sink, ev, payload);
}

// On a worker thread the text is still formatted into g_logmsg, but no event is sent.
void ui_log(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(g_logmsg, sizeof g_logmsg, fmt, ap);
  va_end(ap);
  if (!t_worker) emit(EV_LOG, nullptr);
}

// The order sets the priority: any hard fault gives FAIL even if addressing is also suspect, and
// transients alone give PASS_WITH_TRANSIENTS.
const char *verdict_text() {
  int64_t hard, transient;
  fault_counts(&hard, &transient);
  if (hard > 0) return "FAIL";
  if (g_addr_suspect) return "SUSPECT";
  if (transient > 0) return "PASS_WITH_TRANSIENTS";
  return "PASS";
}

// Quotes and backslashes get a backslash, newline becomes \n, other control characters are
// dropped, and bytes from 0x80 up are copied unchanged. The loop stops while at least 3 bytes
// remain, enough for a two-byte escape plus the terminator, so longer input is cut at 255
// characters.
void json_escape(const char *src, char dst[256]) {
  size_t o = 0;
  for (size_t i = 0; src[i]; i++) {
    if (i > 0 && 256 - o < 3) break;
    unsigned char c = (unsigned char)src[i];
    if (c == '"' || c == '\\') {
      dst[o++] = '\\';
      dst[o++] = (char)c;
    } else if (c == '\n') {
      dst[o++] = '\\';
      dst[o++] = 'n';
    } else if (c < 0x20) {
      continue;
    } else {
      dst[o++] = (char)c;
    }
  }
  dst[o] = 0;
}

// Below 1024 the count is printed whole ("512B"). Otherwise it is divided by 1024 until under 1024
// or at PiB: 1536 gives "1.50KiB", and 2^60 stops at PiB as "1024.00PiB".
void human_bytes(uint64_t bytes, char *out, size_t len) {
  static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) {
    snprintf(out, len, "%lu%s", (unsigned long)bytes, units[0]);
    return;
  }
  double v = (double)bytes;
  int u = 0;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    u++;
  }
  snprintf(out, len, "%.2f%s", v, units[u]);
}

// Rounds to the nearest second and does not cap hours: 3725.6 gives "01:02:06", and 360000 gives
// "100:00:00".
void fmt_hms(double secs, char *out, size_t len) {
  long s = (long)(secs + 0.5);
  snprintf(out, len, "%02ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
}

static const char *tf(int v) { return v ? "true" : "false"; }

static double elapsed() { return now_sec() - state.t_start; }

// A physical address of 0 is taken as unknown, so the fault is placed in the current coverage cell
// instead.
static int fault_cell(const fault_t *f) {
  return f->paddr ? map_cell_of_phys(f->paddr) : map_coverage_cell();
}

// A negative count on either side marks a reading that was not taken, and gives -1. For example,
// before 3 and after 5 give 2.
static int64_t edac_delta(int64_t before, int64_t after) {
  return before >= 0 && after >= 0 ? after - before : -1;
}

// Writes each event as one JSON object ending in a newline; unknown event kinds write nothing.
void json_write_event(FILE *out, int ev, const void *payload) {
  typedef unsigned long ul;
  switch (ev) {
    case EV_START:
      fprintf(out,
              "{\"event\":\"start\",\"ts\":%.3f,\"version\":\"%s\",\"name\":\"%s\",\"contact\":\"%s\","
              "\"forum\":\"%s\",\"mode\":\"%s\",\"profile\":\"%s\",\"mem_total\":%lu,\"reserved\":%lu,"
              "\"phys\":%s,\"root\":%s,\"seed\":\"0x%016lx\",\"flush\":%s,\"cache\":{\"l1\":%lu,"
              "\"l2\":%lu,\"l3\":%lu},\"klog\":{\"available\":%s,\"source\":\"%s\"},\"cell_legend\":"
              "[\"reserved\",\"untested\",\"active\",\"ok1\",\"ok2\",\"ok3\",\"ok4\",\"fault\","
              "\"suspect\",\"system\"],\"edac_before\":{\"ce\":%ld,\"ue\":%ld}}\n",
              now_sec(), MARROWICK_VERSION, MARROWICK_NAME, MARROWICK_CONTACT, MARROWICK_FORUM,
              mode_name(cfg.mode), profile_name(cfg.profile), (ul)state.mem_total, (ul)state.reserved,
              tf(state.phys_ok), tf(state.root), (ul)cfg.seed, tf(g_flush_ok), (ul)state.cache_l1,
              (ul)state.cache_l2, (ul)state.cache_l3, tf(g_klog.available), g_klog.source,
              (long)state.edac_ce_before, (long)state.edac_ue_before);
      break;
    case EV_MAP:
      fprintf(out,
              "{\"event\":\"map\",\"cols\":%d,\"rows\":%d,\"cells\":%d,\"bytes_per_cell\":%lu,"
              "\"logical\":%s,\"base\":%lu,\"span\":%lu,",
              g_map.cols, g_map.rows, g_map.cells, (ul)g_map.bytes_per_cell, tf(g_map.logical),
              (ul)g_map.base, (ul)g_map.span);
      fputs("\"cell_states\":\"", out);
      // Each cell becomes one character, '0' plus its state value. The value is read with a
      // relaxed load because workers may update the map meanwhile.
      for (int i = 0; i < g_map.cells; i++) fputc('0' + relaxed_load(g_map.data[i]), out);
      fputs("\"}\n", out);
      break;
    case EV_PHASE:
      fprintf(out, "{\"event\":\"phase\",\"test\":\"%s\",\"pass\":%ld,\"total_passes\":%ld,\"pct\":%d}\n",
              state.algo, (long)state.pass, (long)state.total_passes, relaxed_load(state.algo_pct));
      break;
    case EV_PROGRESS: {
      int64_t hard, transient;
      fault_counts(&hard, &transient);
      // Offline workers update these while this thread reads them.
      uint64_t covered = relaxed_load(state.covered);
      char algo[24];
      algo_load(algo);
      // A target of 0 shows 0 percent instead of dividing by zero; 512 MiB covered of 2 GiB gives
      // 25.0.
      double pct = state.target ? (double)covered * 100.0 / (double)state.target : 0;
      // spin is the monotonic time in eighths of a second, masked to 0..3, so it steps eight times
      // per second: at 10.3 s it is 82 & 3 = 2.
      fprintf(out,
              "{\"event\":\"progress\",\"covered\":%lu,\"total\":%lu,\"win\":%d,\"hard\":%ld,"
              "\"trans\":%ld,\"elapsed\":%.1f,\"pct\":%.1f,\"algo\":\"%s\",\"algo_pct\":%d,"
              "\"pass\":%ld,\"total_passes\":%ld,\"paused\":%s,\"mlock\":%s,\"sched_nice\":%d,"
              "\"spin\":%d,\"klog\":{\"crit\":%ld,\"warn\":%ld,\"info\":%ld}}\n",
              (ul)covered, (ul)state.target, state.win, (long)hard, (long)transient, elapsed(),
              pct, algo, relaxed_load(state.algo_pct), (long)state.pass, (long)state.total_passes,
              tf(state.paused), tf(relaxed_load(state.mlock)), state.nice, (int)((int64_t)(now_sec() * 8) & 3),
              (long)g_klog.crit, (long)g_klog.warn, (long)g_klog.info);
      break;
    }
    case EV_CELL:
      fprintf(out, "{\"event\":\"cell\",\"active_lo\":%d,\"active_hi\":%d,\"win\":%d}\n",
              g_map.active_lo, g_map.active_hi, state.win);
      break;
    case EV_FAULT: {
      const fault_t *f = (const fault_t *)payload;
      // A fault, pressure or kernel-log event without its payload writes no line at all.
      if (!f) break;
      char dimm[256];
      json_escape(f->dimm, dimm);
      // Values are printed as 16-digit zero-padded hex. Any is_hard value other than 1 is written
      // as transient.
      fprintf(out,
              "{\"event\":\"fault\",\"vaddr\":\"0x%lx\",\"paddr\":\"0x%lx\",\"region\":%d,\"cell\":%d,"
              "\"dimm\":\"%s\",\"expected\":\"0x%0*lx\",\"actual\":\"0x%0*lx\",\"xor\":\"0x%0*lx\","
              "\"bits\":%d,\"test\":\"%s\",\"pass\":%d,\"class\":\"%s\",\"count\":%d,\"ts\":%.1f}\n",
              (ul)f->vaddr, (ul)f->paddr, f->region, fault_cell(f), dimm, 16, (ul)f->expected, 16,
              (ul)f->actual, 16, (ul)f->xor_mask, f->bits, f->test, f->pass,
              f->is_hard == 1 ? "hard" : "transient", f->count, f->ts);
      break;
    }
    case EV_PRESSURE: {
      const pressure_info_t *p = (const pressure_info_t *)payload;
      if (!p) break;
      fprintf(out,
              "{\"event\":\"pressure\",\"action\":\"%s\",\"mem_available\":%lu,\"threshold\":%lu,"
              "\"pause_no\":%d,\"max_pauses\":%d,\"wait_s\":%.1f}\n",
              p->action, (ul)p->mem_available, (ul)p->threshold, p->pause_no, p->max_pauses, p->wait_s);
      break;
    }
    case EV_BENCH_POINT:
      fprintf(out, "{\"event\":\"bench_point\",\"size\":%lu,\"op\":\"%s\",\"value\":%.3f}\n",
              (ul)state.bench_size, state.bench_op, state.bench_value);
      break;
    case EV_BENCH_SUMMARY:
      fputs("{\"event\":\"bench_summary\",\"note\":\"see bench_point series for L1/L2/L3/DRAM edges\"}\n",
            out);
      break;
    case EV_SUMMARY: {
      int64_t hard, transient;
      fault_counts(&hard, &transient);
      // The edac deltas are -1 when either reading is missing. The during-run kernel-log counts
      // subtract the base counts from the current ones.
      fprintf(out,
              "{\"event\":\"summary\",\"verdict\":\"%s\",\"hard\":%ld,\"transient\":%ld,"
              "\"covered_total\":%lu,\"duration\":%.1f,\"end_reason\":\"%s\",\"addressing_suspect\":%s,"
              "\"edac_after\":{\"ce\":%ld,\"ue\":%ld},\"edac_delta\":{\"ce\":%ld,\"ue\":%ld},"
              "\"klog\":{\"source\":\"%s\",\"crit\":%ld,\"warn\":%ld,\"info\":%ld,\"crit_during\":%ld,"
              "\"warn_during\":%ld},\"caveat\":\"userspace test exercises CPU/cache/controller too; a "
              "fault means the memory subsystem misbehaved, not provably a single DRAM chip\"}\n",
              verdict_text(), (long)hard, (long)transient, (ul)state.covered_total, elapsed(),
              end_reason_text(state.end_reason), tf(g_addr_suspect), (long)state.edac_ce_after,
              (long)state.edac_ue_after, (long)edac_delta(state.edac_ce_before, state.edac_ce_after),
              (long)edac_delta(state.edac_ue_before, state.edac_ue_after), g_klog.source,
              (long)g_klog.crit, (long)g_klog.warn, (long)g_klog.info,
              (long)(g_klog.crit - g_klog.crit_base), (long)(g_klog.warn - g_klog.warn_base));
      break;
    }
    case EV_LOG: {
      char msg[256];
      // g_logmsg holds at most 191 characters, so its escaped form fits the 256-byte buffer unless
      // it contains many characters that need escaping.
      json_escape(g_logmsg, msg);
      fprintf(out, "{\"event\":\"log\",\"msg\":\"%s\",\"ts\":%.1f}\n", msg, elapsed());
      break;
    }
    case EV_KLOG: {
      const klog_entry_t *e = (const klog_entry_t *)payload;
      if (!e) break;
      char text[256];
      json_escape(e->text, text);
      fprintf(out, "{\"event\":\"klog\",\"level\":\"%s\",\"tag\":\"%s\",\"text\":\"%s\",\"count\":%d,\"kts\":%.3f}\n",
              e->level == 2 ? "crit" : e->level == 1 ? "warn" : "info", e->tag, text, e->count, e->kts);
      break;
    }
    default:
      break;
  }
}
