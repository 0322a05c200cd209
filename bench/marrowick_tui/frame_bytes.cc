// Bytes the terminal UI writes per frame on a 120 x 50 terminal, for a
// frame after a change and for one where nothing changed, in both themes.
//
// The frames go to a pseudo-terminal of that size whose other end is
// drained by a thread, so ui_render sees a real terminal and its real
// window size. g_rbn after a frame is the byte count of its one write.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "memmap.h"
#include "run_config.h"
#include "tui.h"

namespace {

std::atomic<long> g_drained{0};

size_t frame() {
  ui_render();
  return g_rbn;
}

void measure(int output, const char *name) {
  config_defaults();
  cfg.output = output;
  cfg.passes = 1;
  state.target = 256ull << 20;
  state.mem_total = 24ull << 30;
  state.pass = state.total_passes = 1;
  state.t_start = now_sec();
  frame();                                   // first frame sizes the map
  int32_t cols, rows;
  map_size_for_terminal(&cols, &rows);
  map_build(cols, rows);
  size_t built = frame();                    // map freshly built: every row
  size_t same = frame();                     // nothing changed
  state.covered = state.target / 3;
  map_progress_logical();
  size_t progress = frame();                 // logical repaint: changed rows only
  size_t same2 = frame();
  map_set_cell(g_map.cells / 2, CELL_SUSPECT);
  size_t dirty = frame();                    // a mark makes the whole map dirty
  size_t same3 = frame();
  fprintf(stderr,
          "%-5s map %dx%d  after a change: full map %zu B, progress step %zu B, fault mark %zu B;"
          "  unchanged: %zu / %zu / %zu B;  unchanged / full map = %.2f\n",
          name, g_map.cols, g_map.rows, built, progress, dirty, same, same2, same3,
          (double)same / (double)built);
}

}  // namespace

int main() {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) || unlockpt(master)) return perror("pty"), 1;
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) return perror("pty slave"), 1;
  struct termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  struct winsize ws = {50, 120, 0, 0};
  ioctl(slave, TIOCSWINSZ, &ws);
  std::thread drain([master] {
    char buf[65536];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) g_drained += n;
  });
  fflush(stdout);
  dup2(slave, STDOUT_FILENO);
  g_tui_active = 1;
  measure(OUT_UI, "--ui");
  measure(OUT_UI2, "--ui2");
  close(STDOUT_FILENO);
  close(slave);
  usleep(200000);
  close(master);
  drain.join();
  fprintf(stderr, "drained %ld bytes\n", g_drained.load());
  return 0;
}
