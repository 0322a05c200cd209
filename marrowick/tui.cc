#include "tui.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "run_config.h"

int g_tui_active = 0;
int g_raw = 0;
struct termios g_oldterm;
double g_tui_start = 0;
int g_show_legend = 0;
int g_show_info = 0;

static void tui_restore_at_exit() { tui_restore(); }

void tui_start() {
  g_tui_active = 1;
  g_tui_start = now_sec();
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_oldterm) == 0) {
    struct termios raw = g_oldterm;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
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

// The boxed screen frame is not drawn yet: the default output stays blank
// while running and the run ends with the text summary.
void ui_render() {}
