/*
 * Holds the terminal state and the frame buffer the UI shares. tui_start puts standard input into
 * raw keys that never block and registers tui_restore at exit. tui_poll_keys turns pending keys
 * into the run's stop and pause flags. Each frame is appended to g_rb through rb_puts and
 * rb_printf and sent by rb_write. The box primitives pad every row to g_inner with vislen, so the
 * right border lines up however many escape bytes and multi-byte glyphs a row holds.
 */
#include "tui.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run_config.h"

int g_tui_active = 0;
int g_raw = 0;
struct termios g_oldterm;
double g_tui_start = 0;
int g_show_legend = 0;
int g_show_info = 0;

char g_rb[RB_SIZE];
size_t g_rbn = 0;
// Matches the 100-column fallback in ui_render: 100 minus the two vertical borders.
int g_inner = 98;

// cell_color and cell_glyph are indexed by the cell state, so their entries must stay in the order
// of the cell-state values.
const theme_t TH_UI = {
    0,
    "┌", "┐", "└", "┘", "─", "│", "├", "┤",
    {"\033[100m\033[90m", "\033[107m\033[97m", "\033[44m\033[34m", "\033[42m\033[32m",
     "\033[102m\033[92m", "\033[46m\033[36m", "\033[36m\033[42m", "\033[101m\033[91m",
     "\033[43m\033[103m", "\033[44m\033[34m"},
    {"█", "█", "█", "█", "█", "█", "█", "█", "█", "█"},
    "X", "!", "*", "o",
    "\033[44m", "\033[100m",
    "\033[1;30m",
};

const theme_t TH_UI2 = {
    1,
    "┌", "┐", "└", "┘", "─", "│", "├", "┤",
    {"\033[48;5;236m\033[38;5;236m", "\033[48;5;236m\033[38;5;251m", "\033[48;5;236m\033[38;5;17m",
     "\033[48;5;236m\033[38;5;40m", "\033[48;5;236m\033[38;5;118m", "\033[48;5;236m\033[38;5;45m",
     "\033[48;5;236m\033[38;5;36m", "\033[48;5;236m\033[38;5;203m", "\033[48;5;214m\033[38;5;232m",
     "\033[48;5;236m\033[38;5;24m"},
    {"▒", "░", "█", "█", "█", "█", "█", "█", "▒", "█"},
    "✖", "⚠", "•", "✓",
    "\033[48;5;34m", "\033[48;5;236m",
    "\033[38;5;240m",
};

const theme_t *TH = &TH_UI;

static void tui_restore_at_exit() { tui_restore(); }

void tui_start() {
  g_tui_active = 1;
  g_tui_start = now_sec();
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_oldterm) == 0) {
    struct termios raw = g_oldterm;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    // With VMIN and VTIME both 0, a read with no key pending returns 0 bytes at once, which ends
    // the loop in tui_poll_keys instead of blocking.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    g_raw = 1;
    fputs("\033[?25l", stdout);
    fflush(stdout);
  }
  atexit(tui_restore_at_exit);
  fputs("\033[2J\033[H", stdout);
  fflush(stdout);
}

void tui_restore() {
  if (g_raw) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_oldterm);
    g_raw = 0;
  }
  fputs("\033[?25h\033[0m\n", stdout);
  fflush(stdout);
}

void tui_poll_keys() {
  unsigned char c;
  while (read(STDIN_FILENO, &c, 1) == 1) {
    switch (c) {
      case 'q': case 'Q':
        g_stop = 1;
        set_end_reason_once(END_USER);
        break;
      case 'p': case 'P':
        // XOR with 1 flips the requested pause, so each press toggles it.
        g_pause_req.fetch_xor(1, std::memory_order_relaxed);
        break;
      case 'l': case 'L':
        g_show_legend = !g_show_legend;
        break;
      case 'i': case 'I':
        g_show_info = !g_show_info;
        break;
      default:
        break;
    }
  }
}

void rb_puts(const char *s) {
  size_t n = strlen(s);
  // A string that would take the total past RB_SIZE-1 is dropped whole, never cut, so no escape
  // sequence is left half written.
  if (g_rbn + n > RB_SIZE - 1) return;
  memcpy(g_rb + g_rbn, s, n);
  g_rbn += n;
}

void rb_printf(const char *fmt, ...) {
  char buf[768];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  rb_puts(buf);
}

void rb_write() {
  // Anything still buffered in stdio must reach the terminal before the frame.
  fflush(stdout);
  if (write(STDOUT_FILENO, g_rb, g_rbn) < 0) {
    // A frame that cannot be written is simply lost; the next one redraws.
  }
}

int vislen(const char *s) {
  int n = 0;
  const unsigned char *p = (const unsigned char *)s;
  while (*p) {
    // An ESC not followed by '[' is skipped alone; a CSI sequence is skipped through its final
    // byte (0x40..0x7e), so "\033[1;37m" counts 0.
    if (*p == 0x1b) {
      if (p[1] != '[') {
        p++;
        continue;
      }
      p += 2;
      while (*p && (*p < 0x40 || *p > 0x7e)) p++;
      if (*p) p++;
      continue;
    }
    // Only bytes that are not UTF-8 continuation bytes (10xxxxxx) are counted, so the three-byte
    // "─" counts 1.
    if ((*p & 0xc0) != 0x80) n++;
    p++;
  }
  return n;
}

static void rb_repeat(const char *s, int times) {
  for (int i = 0; i < times; i++) rb_puts(s);
}

void box_row(int row, const char *text) {
  rb_printf("\033[%d;%dH\033[K", row, 1);
  rb_printf("%s%s\033[0m", TH->border, TH->v);
  rb_puts(text);
  // A text wider than g_inner gives a negative count, and then no padding is added.
  rb_repeat(" ", g_inner - vislen(text));
  rb_printf("\033[0m%s%s\033[0m", TH->border, TH->v);
}

void box_div(int row, const char *color, const char *title) {
  rb_printf("\033[%d;%dH\033[K", row, 1);
  rb_printf("%s%s%s ", TH->border, TH->lt, TH->h);
  rb_printf("%s%s\033[0m%s ", color ? color : "\033[1;37m", title, TH->border);
  // Corner, rule and space take 3 columns, and the space after the title and the right corner take
  // 2 more. With g_inner 98 and "PROGRESS", 87 rules fill the row to 100 columns.
  rb_repeat(TH->h, g_inner - (vislen(title) + 3));
  rb_printf("%s\033[0m", TH->rt);
}
