/*
 * Draws one full-screen frame from the run state into the frame buffer and sends it with one
 * write. ui_render measures the terminal, rebuilds the map when the size changes, and then draws
 * the rows top-down. Each draw_* helper gets the row it starts at and returns the next free row,
 * so the rows for the kernel log and faults come from whatever height is left. Fault counts and
 * records are copied once, under the fault mutex, before drawing. Map rows are compared with a
 * snapshot in g_map_prev, so an unchanged map costs no bytes.
 */
#include "tui_frame.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "faults.h"
#include "kernels.h"
#include "klog.h"
#include "live.h"
#include "memmap.h"
#include "run_config.h"
#include "sink.h"

const char *const g_spin[SPIN_SETS][SPIN_FRAMES] = {
    {"✶", "✸", "✹", "✺", "✹", "✷", "✶", "✸", "✹", "✺", "✹", "✷", "✶", "✸", "✹", "✺"},
    {"⠋", "⠙", "⠹", "⠸", "⠼", "⠤", "⠦", "⠧", "⠇", "⠏", "⠋", "⠙", "⠹", "⠸", "⠼", "⠴"},
    {"⢹", "⢺", "⢼", "⣈", "⣇", "⡧", "⡗", "⡏", "⢹", "⢺", "⢼", "⣸", "⣇", "⡧", "⡗", "⡏"},
    {"←", "↖", "↑", "↗", "→", "↘", "↓", "↙", "←", "↖", "↑", "↗", "→", "↘", "↓", "↙"},
    {"◐", "◓", "◑", "◒", "◐", "◓", "◑", "◒", "◐", "◓", "◑", "◒", "◐", "◓", "◑", "◒"},
    {"◴", "◷", "◶", "◵", "◴", "◷", "◶", "◵", "◴", "◷", "◶", "◵", "◴", "◷", "◶", "◵"},
    {"┤", "┘", "┴", "└", "├", "┌", "┬", "┐", "┤", "┘", "┴", "└", "├", "┌", "┬", "┐"},
    {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█", "▇", "▆", "▅", "▄", "▃", "▂", "▁", "▁"},
    {"▖", "▘", "▝", "▗", "▖", "▘", "▝", "▗", "▖", "▘", "▝", "▗", "▖", "▘", "▝", "▗"},
    {"◢", "◣", "◤", "◥", "◢", "◣", "◤", "◥", "◢", "◣", "◤", "◥", "◢", "◣", "◤", "◥"},
    {"|", "/", "-", "\\", "|", "/", "-", "\\", "|", "/", "-", "\\", "|", "/", "-", "\\"},
    {"⣾", "⣽", "⣻", "⢿", "⡿", "⣟", "⣯", "⣷", "⣾", "⣽", "⣻", "⢿", "⡿", "⣟", "⣯", "⣷"},
    {"·", "•", "●", "•", "·", "•", "●", "•", "·", "•", "●", "•", "·", "•", "●", "•"},
    {"◇", "◈", "◆", "◈", "◇", "◈", "◆", "◈", "◇", "◈", "◆", "◈", "◇", "◈", "◆", "◈"},
    {"○", "◔", "◑", "◕", "●", "◕", "◑", "◔", "○", "◔", "◑", "◕", "●", "◕", "◑", "◔"},
    {"▏", "▎", "▍", "▌", "▋", "▊", "▉", "█", "▉", "▊", "▋", "▌", "▍", "▎", "▏", "▏"},
    {"⠋⠁", "⠙⠂", "⠹⠄", "⠸⡀", "⠼⢀", "⠴⠠", "⠦⠐", "⠧⠈", "⠋⠁", "⠙⠂", "⠹⠄", "⠸⡀", "⠼⢀", "⠴⠠", "⠦⠐", "⠧⠈"},
};

// add() clamps each piece to cap - n - 1 bytes, so the terminator always has room even when a
// piece is cut.
void map_row_build(const uint8_t *cells, int ncells, int cols, int r, char *buf, size_t cap) {
  size_t n = 0;
  auto add = [&](const char *s) {
    size_t len = strlen(s);
    if (len > cap - n - 1) len = cap - n - 1;
    memcpy(buf + n, s, len);
    n += len;
  };
  if (cap == 0) return;
  add(" ");
  int prev = -1;
  for (int c = 0; c < cols; c++) {
    // Keeps more than 32 bytes spare for the next colour change, glyph and the closing reset. In
    // the 100-byte test with alternating states, cells stop well before the end of the row.
    if (cap - n <= 32) break;
    int64_t i = (int64_t)r * cols + c;
    // Cells past ncells, in the last partial row, draw as untested.
    int s = i < ncells ? (int)cells[i] : (int)CELL_UNTESTED;
    if (s >= 10) s = CELL_UNTESTED;
    // A colour is sent only when the state differs from the previous cell's, so a row of one state
    // carries one colour sequence.
    if (s != prev) {
      add("\033[0m");
      add(TH->cell_color[s]);
    }
    add(TH->cell_glyph[s]);
    prev = s;
  }
  add("\033[0m");
  buf[n] = 0;
}

namespace {

const char *mode_title() {
  return cfg.mode == MODE_FULL ? "OFFLINE" : cfg.mode == MODE_BENCH ? "BENCH" : "PRODUCTION";
}

// Seconds the run has been testing: pauses, the current one included, do
// not count, so the clock stands still while paused.
double active_seconds(double now) {
  // Example: started 200 s ago and paused for the last 100 s with nothing earlier in g_pause_accum
  // gives 100 s, shown as 00:01:40.
  double t = now - state.t_start - g_pause_accum;
  if (g_pause_on) t -= now - g_pause_t0;
  return t < 0 ? 0 : t;
}

void draw_top_border() {
  rb_printf("\033[%d;%dH\033[K", 1, 1);
  rb_printf("%s%s", TH->border, TH->tl);
  for (int i = 0; i < g_inner; i++) rb_puts(TH->h);
  rb_printf("%s\033[0m", TH->tr);
}

void draw_title_bar() {
  char t1[64], t2[32];
  snprintf(t1, sizeof t1, " MARROWICK v%s ", MARROWICK_VERSION);
  snprintf(t2, sizeof t2, " %s ", mode_title());
  // The two labels plus fill make up exactly g_inner columns.
  int fill = g_inner - vislen(t1) - vislen(t2);
  rb_printf("\033[%d;%dH\033[K", 2, 1);
  rb_printf("%s%s\033[0m", TH->border, TH->v);
  if (TH->fancy) {
    rb_printf("\033[48;5;32m\033[38;5;255m\033[1m%s\033[0m", t1);
    rb_puts("\033[38;5;32m\033[48;5;235m▌\033[0m");
    rb_puts("\033[48;5;235m\033[38;5;238m");
    // The two "▌" caps take one column each, so the rule is two shorter than in the plain style.
    for (int i = 0; i < fill - 2; i++) rb_puts("─");
    rb_puts("\033[38;5;208m\033[48;5;235m▌\033[0m");
    rb_printf("\033[48;5;208m\033[38;5;232m\033[1m%s\033[0m", t2);
  } else {
    rb_printf("\033[44m\033[97m\033[1m%s\033[0m", t1);
    rb_puts("\033[90m");
    for (int i = 0; i < fill; i++) rb_puts("-");
    rb_printf("\033[43m\033[30m\033[1m%s\033[0m", t2);
  }
  rb_printf("%s%s\033[0m", TH->border, TH->v);
}

void draw_info_line() {
  char total[24], target[24], reserved[24], line[1024];
  human_bytes(state.mem_total, total, sizeof total);
  human_bytes(state.target, target, sizeof target);
  human_bytes(state.reserved, reserved, sizeof reserved);
  snprintf(line, sizeof line,
           " \033[37mMemTotal\033[0m \033[1;36m%s\033[0m   \033[37mTested\033[0m \033[1;36m%s\033[0m   "
           "\033[37mReserved\033[0m \033[1;36m%s\033[0m   \033[37mphys\033[0m \033[1;%sm%s\033[0m   "
           "\033[37mroot\033[0m \033[1;%sm%s\033[0m",
           total, target, reserved, state.phys_ok ? "32" : "33", state.phys_ok ? "yes" : "no",
           state.root ? "32" : "33", state.root ? "yes" : "no");
  box_row(3, line);
}

// Map rows from row 5. A dirty map is drawn whole; a clean one only where a
// row differs from the snapshot of what was last drawn, so a frame in
// which nothing changed sends no map row. The snapshot takes each drawn
// cell as it is read, so a cell that changes while the frame is built is
// drawn again next time.
void draw_map_rows(const char *sep) {
  static char maprow[6144];
  char title[256], per_cell[24];
  human_bytes(g_map.bytes_per_cell, per_cell, sizeof per_cell);
  snprintf(title, sizeof title, "MEMORY MAP \033[37m%d cells %s %s/cell %s", g_map.cells, sep, per_cell,
           g_map.logical ? "(logical)" : "(physical)");
  box_div(4, "\033[1;37m", title);

  int dirty = relaxed_load(g_map.dirty);
  // A change in cell count replaces the snapshot buffer. If malloc fails, cells becomes 0, so the
  // snapshot is unusable and only a dirty map is drawn.
  if (dirty && g_map.cells > 0 && g_map_prev.cells != g_map.cells) {
    free(g_map_prev.data);
    g_map_prev.data = (uint8_t *)malloc((size_t)g_map.cells);
    g_map_prev.cells = g_map_prev.data ? g_map.cells : 0;
  }
  if (dirty && g_map.cells > 0) {
    g_map_prev.cols = g_map.cols;
    g_map_prev.rows = g_map.rows;
  }
  // Without a usable snapshot, a clean map draws nothing and a dirty map draws straight from the
  // live cells.
  bool usable = g_map_prev.data && g_map_prev.cols == g_map.cols && g_map_prev.cells >= g_map.cells;
  int cols = g_map.cols, ncells = g_map.cells;
  for (int r = 0; r < g_map.rows; r++) {
    int64_t lo = (int64_t)r * cols, hi = lo + cols;
    if (hi > ncells) hi = ncells;
    bool draw = dirty;
    if (!draw && usable) {
      // The first difference in the row is enough to redraw it.
      for (int64_t i = lo; i < hi && !draw; i++) draw = relaxed_load(g_map.data[i]) != g_map_prev.data[i];
    }
    if (!draw) continue;
    const uint8_t *src = g_map.data;
    if (usable) {
      // Copying the row before building it means the snapshot holds exactly the bytes drawn. A
      // cell that changes after its copy differs next frame and gets redrawn.
      for (int64_t i = lo; i < hi; i++) g_map_prev.data[i] = relaxed_load(g_map.data[i]);
      src = g_map_prev.data;
    }
    map_row_build(src, ncells, cols, r, maprow, sizeof maprow);
    box_row(5 + r, maprow);
  }
  // The dirty flag is cleared only after every row has been sent.
  if (dirty && g_map.cells > 0) relaxed_store(g_map.dirty, 0);
}

void draw_progress(int row) {
  box_div(row, "\033[1;37m", "PROGRESS");
  uint64_t covered = relaxed_load(state.covered);
  double pct = state.target ? (double)covered * 100.0 / (double)state.target : 0;
  char label[64], line[1024];
  if (cfg.passes > 0)
    snprintf(label, sizeof label, "Pass %ld/%ld", (long)state.pass, (long)state.total_passes);
  else
    snprintf(label, sizeof label, "Pass %ld/∞", (long)state.pass);
  // Clamped to 8..240 columns. With g_inner 98 and "Pass 1/1", the bar is 80 columns, and 50%
  // fills 40 of them.
  int bw = g_inner - vislen(label) - 10;
  bw = bw < 8 ? 8 : bw > 240 ? 240 : bw;
  int filled = (int)(pct / 100.0 * bw);
  int n = snprintf(line, sizeof line, " \033[1;37m%s\033[0m %s", label, TH->bar_fill);
  // Each step checks n against the buffer, since snprintf returns the length it wanted to write,
  // not what it wrote.
  for (int k = 0; k < bw && n < (int)sizeof line; k++) {
    // The empty colour starts at the first unfilled column. At 100% filled equals bw, so the empty
    // colour never appears.
    if (k == filled) n += snprintf(line + n, sizeof line - n, "%s", TH->bar_empty);
    if (n < (int)sizeof line) n += snprintf(line + n, sizeof line - n, " ");
  }
  if (n < (int)sizeof line) snprintf(line + n, sizeof line - n, "\033[0m \033[1;33m%3.0f%%\033[0m", pct);
  box_row(row + 1, line);
}

void draw_figures(int row, double now, int64_t hard, int64_t transient) {
  char covered[24], target[24], hms[32], line[1024];
  human_bytes(relaxed_load(state.covered), covered, sizeof covered);
  human_bytes(state.target, target, sizeof target);
  fmt_hms(active_seconds(now), hms, sizeof hms);
  snprintf(line, sizeof line,
           " \033[37mCovered\033[0m \033[1;36m%s\033[37m/\033[36m%s\033[0m   \033[37mWin\033[0m "
           "\033[1;37m%d\033[0m   \033[37mHard\033[0m \033[1;%dm%ld\033[0m   \033[37mTrans\033[0m "
           "\033[1;%dm%ld\033[0m   \033[37mTime\033[0m \033[1;37m%s\033[0m",
           covered, target, state.win, hard > 0 ? 91 : 32, (long)hard, transient > 0 ? 93 : 32,
           (long)transient, hms);
  box_row(row, line);
}

void draw_status(int row, double now) {
  box_div(row, "\033[1;37m", "STATUS");
  const char *word, *glyph;
  if (state.paused) {
    word = "\033[1;33mPAUSED";
    glyph = TH->fancy ? "⏸" : "=";
  } else {
    word = "\033[1;32mRunning";
    // The set changes every 2.5 s and the frame 8 times a second. At now = 10 s, set 4 and frame 0
    // are shown.
    int set = (int)((int64_t)(now / 2.5) % SPIN_SETS);
    int frame = (int)((int64_t)(now * 8) % SPIN_FRAMES);
    glyph = g_spin[set][frame];
  }
  char algo[24], line[1024];
  algo_load(algo);
  snprintf(line, sizeof line,
           " \033[1;35m[%4d%%: %-12s]\033[0m   \033[37mWindow\033[0m \033[1;37m%d\033[0m   %s   "
           "\033[36mIDLE+%d\033[0m   %s %s\033[0m",
           relaxed_load(state.algo_pct), algo[0] ? algo : "init", state.win,
           relaxed_load(state.mlock) ? "\033[1;32mmlock\033[0m" : "\033[1;31mNOLOCK\033[0m", state.nice, word, glyph);
  box_row(row + 1, line);
}

// Notice rows from `next`; returns the first row after them.
int draw_notices(int next, const char *sep) {
  char line[1024];
  // A user pause wins over the pressure notice; the log message, if any, takes the next row after
  // either.
  if (state.user_paused) {
    snprintf(line, sizeof line,
             " \033[1;33mPAUSED by user %s clock frozen %s press \033[7m p \033[0m\033[1;33m to resume or "
             "\033[7m q \033[0m\033[1;33m to quit\033[0m",
             sep, sep);
    box_row(next++, line);
  } else if (state.paused && state.pressure_wait_s > 0) {
    snprintf(line, sizeof line,
             " \033[33mmemory pressure %s auto-resume when RAM frees, else abort in %.0fs (pause %d/%d)\033[0m",
             sep, state.pressure_wait_s, state.pressure_pause_no, cfg.max_pauses);
    box_row(next++, line);
  }
  if (g_logmsg[0]) {
    snprintf(line, sizeof line, " \033[37m%s\033[0m", g_logmsg);
    box_row(next++, line);
  }
  return next;
}

int draw_klog(int next, int rows) {
  const char *title_color = g_klog.crit > 0 ? "\033[1;91m" : g_klog.warn > 0 ? "\033[1;93m" : "\033[1;37m";
  char title[96];
  if (g_klog.available)
    snprintf(title, sizeof title,
             "KERNEL LOG \033[37m(%s)  \033[1;91m%s %ld crit\033[0m \033[1;93m%s %ld warn\033[0m \033[37m%ld info",
             g_klog.source, TH->icon_fault, (long)g_klog.crit, TH->icon_warn, (long)g_klog.warn,
             (long)g_klog.info);
  else
    snprintf(title, sizeof title, "KERNEL LOG \033[37m(unavailable — run as root for for /dev/kmsg)");
  box_div(next++, title_color, title);

  // Leaves room for the icon, the tag column and padding; text is cut to between 8 and 900
  // characters.
  int width = g_inner - 14;
  width = width > 900 ? 900 : width;
  width = width < 8 ? 8 : width;
  char line[1024];
  int drawn = 0;
  // Walks backwards from head, newest first, through the 64 slots; the +128 keeps the dividend
  // non-negative. Empty slots are skipped, and at most `rows` entries are drawn.
  for (int k = 1; k <= 64 && drawn < rows; k++) {
    const klog_entry_t *e = &g_klog.entries[(g_klog.head - k + 128) % 64];
    if (!e->text[0]) continue;
    const char *color = e->level == 2 ? "\033[1;91m" : e->level == 1 ? "\033[1;93m" : "\033[37m";
    const char *icon = e->level == 2 ? TH->icon_fault : e->level == 1 ? TH->icon_warn : TH->icon_bullet;
    char count[32] = "";
    if (e->count > 1) snprintf(count, sizeof count, " \033[37m(x%d)", e->count);
    snprintf(line, sizeof line, " %s%s \033[37m%-9.9s\033[0m %s%.*s\033[0m%s", color, icon, e->tag, color,
             width, e->text, count);
    box_row(next++, line);
    drawn++;
  }
  // Keeps at least one row under the title, a placeholder when no entry was drawn.
  if (drawn == 0) {
    if (g_klog.available)
      snprintf(line, sizeof line, " \033[37m%s no memory-related kernel events seen\033[0m", TH->icon_ok);
    else
      snprintf(line, sizeof line, " ");
    box_row(next++, line);
  }
  return next;
}

struct fault_view_t {
  int64_t hard, transient;
  int n;
  fault_t recs[8];
};

// The counts and the first records, copied under the fault mutex: offline
// workers may add records while the frame is drawn.
void read_faults(fault_view_t *v) {
  std::lock_guard<std::mutex> lk(g_fault_mtx);
  v->hard = g_faults.hard;
  v->transient = g_faults.transient;
  // At most 8 records are copied, the size of recs.
  v->n = g_faults.n < 8 ? g_faults.n : 8;
  memcpy(v->recs, g_faults.records, sizeof(fault_t) * (size_t)v->n);
}

int draw_faults(int next, int rows, const fault_view_t *fv, const char *sep) {
  const char *title_color = fv->hard > 0 ? "\033[1;91m" : fv->transient > 0 ? "\033[1;93m" : "\033[1;37m";
  char title[64], line[1024];
  snprintf(title, sizeof title, "FAULTS \033[37m%ld hard %s %ld suspected (transient)", (long)fv->hard, sep,
           (long)fv->transient);
  box_div(next++, title_color, title);
  int shown = rows < fv->n ? rows : fv->n;
  for (int i = 0; i < shown; i++) {
    const fault_t *f = &fv->recs[i];
    // Only is_hard equal to 1 counts as hard; every other value is shown as a suspect.
    bool hard = f->is_hard == 1;
    snprintf(line, sizeof line,
             " %s%s %-9s\033[0m \033[37m%-9s\033[0m v=\033[36m0x%010lx\033[0m p=\033[36m0x%010lx\033[0m "
             "xor=\033[35m0x%0*lx\033[0m \033[37mbits\033[0m %d \033[37mx%d %s",
             hard ? "\033[1;91m" : "\033[1;93m", hard ? TH->icon_fault : TH->icon_warn, hard ? "HARD" : "suspect",
             f->test, (unsigned long)f->vaddr, (unsigned long)f->paddr, 16, (unsigned long)f->xor_mask, f->bits,
             f->count, f->dimm);
    box_row(next++, line);
  }
  if (shown == 0) {
    snprintf(line, sizeof line, " \033[37m%s no faults detected so far\033[0m", TH->icon_ok);
    box_row(next++, line);
  }
  return next;
}

void draw_legend(int row) {
  // Nine legend states in display order; cell_color and cell_glyph have ten entries, so one state
  // has no legend entry.
  static const int order[9] = {CELL_RESERVED, CELL_UNTESTED, CELL_ACTIVE, CELL_OK1,  CELL_OK2,
                               CELL_OK3,      CELL_OK4,      CELL_SUSPECT, CELL_FAULT};
  const char *c[9], *g[9];
  for (int i = 0; i < 9; i++) {
    c[i] = TH->cell_color[order[i]];
    g[i] = TH->cell_glyph[order[i]];
  }
  char line[1024];
  snprintf(line, sizeof line,
           " %s%s\033[0m reserved  %s%s\033[0m untested  %s%s\033[0m active  %s%s\033[0m ok-1  %s%s\033[0m ok-2  "
           "%s%s\033[0m ok-3  %s%s\033[0m ok-4  %s%s\033[0m suspect  %s%s\033[0m FAULT",
           c[0], g[0], c[1], g[1], c[2], g[2], c[3], g[3], c[4], g[4], c[5], g[5], c[6], g[6], c[7], g[7], c[8],
           g[8]);
  box_row(row, line);
}

void draw_info_row(int row) {
  char l1[16], l2[16], l3[16], line[1024];
  human_bytes(state.cache_l1, l1, sizeof l1);
  human_bytes(state.cache_l2, l2, sizeof l2);
  human_bytes(state.cache_l3, l3, sizeof l3);
  snprintf(line, sizeof line, " \033[37mseed 0x%016lx  flush %s  cache L1=%s L2=%s L3=%s  hard-thr=%d%s\033[0m",
           (unsigned long)cfg.seed, g_flush_ok ? "on" : "off", l1, l2, l3, cfg.hard_threshold,
           g_addr_suspect ? "  \033[1;93m[ADDRESSING SUSPECT]" : "");
  box_row(row, line);
}

void draw_key_bar(int row, double now) {
  char text[260];
  snprintf(text, sizeof text,
           "\033[7m q:Quit \033[0m \033[7m %s \033[0m \033[7m i:Info \033[0m \033[7m l:Legend \033[0m  \033[37m%s",
           state.paused ? "p:Resume" : "p:Pause", now - g_tui_start >= 120 ? MARROWICK_FORUM : "");
  rb_printf("\033[%d;%dH\033[K", row, 1);
  rb_printf("%s%s%s ", TH->border, TH->bl, TH->h);
  rb_printf("\033[0m%s%s ", text, TH->border);
  // Corner, rule and space before the text and the space after it take 3 columns inside g_inner,
  // so the rules end exactly where the corner goes.
  for (int k = vislen(text) + 3; k < g_inner; k++) rb_puts(TH->h);
  rb_printf("%s\033[0m", TH->br);
}

}  // namespace

void ui_render() {
  // Start at 0 so the first frame always rebuilds the map.
  static int last_w = 0, last_h = 0;
  TH = cfg.output == OUT_UI2 ? &TH_UI2 : &TH_UI;
  const char *sep = cfg.output == OUT_UI2 ? "·" : "-";
  int W = 100, H = 30;
  struct winsize ws;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    // Sizes are held to at least 24 columns and 12 rows. Without a terminal, as when standard
    // output is a file, the frame stays 100 x 30.
    W = ws.ws_col < 24 ? 24 : ws.ws_col;
    H = ws.ws_row < 12 ? 12 : ws.ws_row;
  }
  g_inner = W - 2;
  g_rbn = 0;
  // Resets the buffer, hides the cursor and homes it; the matching "\033[?2026l" closes the frame
  // below.
  rb_puts("\033[?2026h\033[?25l\033[H");
  double now = now_sec();
  fault_view_t fv;
  read_faults(&fv);

  draw_top_border();
  draw_title_bar();
  draw_info_line();
  if (W != last_w || H != last_h) {
    last_w = W;
    last_h = H;
    // Offline workers paint fault cells under the fault mutex; the rebuild
    // frees the old cells, so it must not run beside them.
    std::lock_guard<std::mutex> lk(g_fault_mtx);
    // The map gets W - 4 columns and keeps its row count, or 16 rows when it has none.
    map_build(W - 4, g_map.rows > 0 ? g_map.rows : 16);
  }
  draw_map_rows(sep);
  // With R map rows, the fixed rows are: progress at 5+R and 6+R, figures at 7+R, status at 8+R
  // and 9+R, notices from 10+R. With R = 13, progress starts at 18.
  int R = g_map.rows;
  draw_progress(5 + R);
  draw_figures(7 + R, now, fv.hard, fv.transient);
  draw_status(8 + R, now);
  int next = draw_notices(10 + R, sep);

  // One row is kept for the key bar and one each for the open legend and info rows.
  int avail = H - next - 1 - (g_show_info ? 1 : 0) - (g_show_legend ? 1 : 0);
  int K, F;
  // K and F are entry rows under the kernel-log and fault titles. A short screen splits what is
  // left, the extra row going to faults: 6 gives 3 and 3, 5 gives 2 and 3.
  if (avail > 13) {
    K = 6;
    F = 8;
  } else {
    int e = avail > 0 ? avail : 0;
    K = e / 2;
    F = e - K;
  }
  if (K > 0) next = draw_klog(next, K);
  if (F > 0) next = draw_faults(next, F, &fv, sep);
  if (g_show_legend) draw_legend(next++);
  if (g_show_info) draw_info_row(next++);
  // The key bar is held to the last screen row when the panels run past it.
  draw_key_bar(next < H ? next : H, now);
  // "\033[J" clears whatever an earlier, taller frame left below the key bar.
  rb_puts("\033[J\033[?2026l");
  rb_write();
}
