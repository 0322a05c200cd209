/*
 * Tests the map-row builder, the spinner table and whole frames from ui_render. render() points
 * standard output at a temporary file for one call, so the frame sees no terminal and is drawn 100
 * x 30. It then splits the bytes into rows at each cursor move followed by a line clear. The
 * fixture sets up a fresh run and a 96 x 13 map before each frame test. The row numbers the tests
 * check follow from that 13-row map and the 30-row height.
 */
#include "tui_frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "faults.h"
#include "klog.h"
#include "live.h"
#include "memmap.h"
#include "run_config.h"
#include "sink.h"

namespace {

TEST(MapRow, ColourOnlyWhereTheStateChanges) {
  TH = &TH_UI;
  // Row 0 holds states 0, 0, 1, 7 and row 1 holds four 3s: three colour changes in the first row
  // and one in the second.
  const uint8_t cells[] = {0, 0, 1, 7, 3, 3, 3, 3};
  char buf[256];
  map_row_build(cells, 8, 4, 0, buf, sizeof buf);
  EXPECT_STREQ(buf, " \033[0m\033[100m\033[90m██\033[0m\033[107m\033[97m█\033[0m\033[101m\033[91m█\033[0m");
  map_row_build(cells, 8, 4, 1, buf, sizeof buf);
  EXPECT_STREQ(buf, " \033[0m\033[42m\033[32m████\033[0m");
}

TEST(MapRow, CellsBeyondTheMapAndUnknownStatesDrawAsUntested) {
  TH = &TH_UI2;
  // In row 1 of a 2-wide grid, index 2 holds state 9 and index 3 lies past ncells. In row 0, state
  // 12 is out of range. Both of those draw with the untested colour and glyph.
  const uint8_t cells[] = {8, 12, 9};
  char buf[256];
  map_row_build(cells, 3, 2, 1, buf, sizeof buf);  // cell 2 and a missing cell 3
  EXPECT_STREQ(buf, " \033[0m\033[48;5;236m\033[38;5;24m█\033[0m\033[48;5;236m\033[38;5;251m░\033[0m");
  map_row_build(cells, 3, 2, 0, buf, sizeof buf);
  EXPECT_STREQ(buf, " \033[0m\033[48;5;214m\033[38;5;232m▒\033[0m\033[48;5;236m\033[38;5;251m░\033[0m");
}

TEST(MapRow, StopsBeforeTheBufferRunsOut) {
  TH = &TH_UI;
  uint8_t cells[64];
  // Alternating states force a colour change at every cell. The row must stop with its reset
  // inside 100 bytes; state 7 comes first, so the row opens with "\033[101m".
  for (int i = 0; i < 64; i++) cells[i] = (uint8_t)(i % 2 ? 3 : 7);
  char buf[100];
  memset(buf, 'Z', sizeof buf);
  map_row_build(cells, 64, 64, 0, buf, sizeof buf);
  size_t n = strlen(buf);
  EXPECT_LT(n, sizeof buf);
  EXPECT_EQ(std::string(buf + n - 4), "\033[0m");
  EXPECT_EQ(std::string(buf, 11), " \033[0m\033[101m");
}

TEST(Spinner, EveryFrameIsOneOrTwoCodePoints) {
  for (int s = 0; s < SPIN_SETS; s++)
    for (int f = 0; f < SPIN_FRAMES; f++) {
      int n = vislen(g_spin[s][f]);
      EXPECT_TRUE(n == 1 || n == 2) << s << "/" << f;
    }
}

// Drops escape sequences, keeping what the terminal shows.
std::string visible(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Skips CSI sequences the same way vislen does, but keeps the visible bytes instead of
    // counting them.
    if (s[i] == '\033' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && (s[i] < 0x40 || s[i] > 0x7e)) i++;
      continue;
    }
    out += s[i];
  }
  return out;
}

// A frame drawn to a file (no terminal, so 100 x 30), split into the rows
// it draws: row number -> the raw bytes placed there.
struct frame_t {
  std::string raw;
  std::map<int, std::string> rows;
  std::string text(int row) const {
    auto it = rows.find(row);
    return it == rows.end() ? "<none>" : visible(it->second);
  }
  bool has(int row) const { return rows.count(row) != 0; }
};

frame_t render() {
  // Flushing first keeps earlier stdio output out of the file. The frame itself goes through write
  // on the redirected descriptor.
  fflush(stdout);
  FILE *f = tmpfile();
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(f), STDOUT_FILENO);
  ui_render();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  frame_t fr;
  rewind(f);
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) fr.raw.append(buf, n);
  fclose(f);
  // Every row starts with a cursor move and a line clear; it runs up to the
  // next such move, or to the final clear of the screen's rest.
  std::vector<std::pair<int, size_t>> starts;
  std::vector<size_t> moves;
  for (size_t pos = fr.raw.find("\033["); pos != std::string::npos; pos = fr.raw.find("\033[", pos + 1)) {
    int row, col, used = 0;
    // sscanf returns 2 as soon as both numbers are read; used is set only if "H\033[K" matched
    // too, so only whole row openers count.
    if (sscanf(fr.raw.c_str() + pos, "\033[%d;%dH\033[K%n", &row, &col, &used) == 2 && used > 0) {
      moves.push_back(pos);
      starts.push_back({row, pos + used});
    }
  }
  size_t tail = fr.raw.rfind("\033[J");
  for (size_t i = 0; i < starts.size(); i++) {
    // The last row ends at the final "\033[J", so the closing bytes do not count as part of the
    // key bar.
    size_t end = i + 1 < moves.size() ? moves[i + 1] : tail;
    fr.rows[starts[i].first] = fr.raw.substr(starts[i].second, end - starts[i].second);
  }
  return fr;
}

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    config_defaults();
    cfg.output = OUT_UI;
    klog_reset(0);
    faults_reset();
    g_logmsg[0] = 0;
    g_show_info = g_show_legend = 0;
    g_pause_on = 0;
    g_pause_accum = 0;
    state.t_start = now_sec();
    g_tui_start = now_sec();
    state.target = 1ull << 30;
    state.pass = 1;
    state.total_passes = 1;
    // The first frame records the 100 x 30 size and rebuilds the map. Later frames keep that size,
    // so the 96 x 13 map built next is not rebuilt under the tests.
    render();  // the first frame of the process rebuilds the map for its size
    map_build(96, 13);
  }
};

TEST_F(Frame, LayoutOfA100x30Frame) {
  frame_t fr = render();
  // 17 bytes: the 8-byte "\033[?2026h", the 6-byte cursor hide and the 3-byte home. The closing 11
  // are "\033[J" and "\033[?2026l".
  EXPECT_EQ(fr.raw.substr(0, 17), "\033[?2026h\033[?25l\033[H");
  EXPECT_EQ(fr.raw.substr(fr.raw.size() - 11), "\033[J\033[?2026l");
  EXPECT_EQ(fr.text(2).find("│ MARROWICK v0.4.0 ---"), 0u) << fr.text(2);
  EXPECT_NE(fr.text(2).find("- PRODUCTION │"), std::string::npos);
  // 96 x 13 = 1248 cells, which puts map rows at 5..17 and the progress title at 18.
  EXPECT_NE(fr.text(4).find("MEMORY MAP 1248 cells - 840.21KiB/cell (logical)"), std::string::npos) << fr.text(4);
  for (int r = 5; r <= 17; r++) EXPECT_TRUE(fr.has(r)) << r;
  EXPECT_NE(fr.text(18).find("├─ PROGRESS ─"), std::string::npos);
  EXPECT_NE(fr.text(19).find("Pass 1/1"), std::string::npos);
  EXPECT_NE(fr.text(20).find("Hard 0   Trans 0   Time 00:00:00"), std::string::npos);
  EXPECT_NE(fr.text(21).find("├─ STATUS ─"), std::string::npos);
  EXPECT_NE(fr.text(22).find("[   0%: init        ]   Window 0   NOLOCK   IDLE+0   Running "),
            std::string::npos)
      << fr.text(22);
  // avail = 30 - 23 - 1 = 6: three rows each for the kernel log and faults
  EXPECT_NE(fr.text(23).find("KERNEL LOG (unavailable — run as root for for /dev/kmsg)"), std::string::npos);
  // The empty kernel-log placeholder, a single space, is padded to g_inner 98 between the borders.
  EXPECT_EQ(fr.text(24), "│ " + std::string(97, ' ') + "│");
  EXPECT_NE(fr.text(25).find("FAULTS 0 hard - 0 suspected (transient)"), std::string::npos);
  EXPECT_NE(fr.text(26).find("o no faults detected so far"), std::string::npos);
  EXPECT_EQ(fr.text(27).find("└─  q:Quit   p:Pause   i:Info   l:Legend    ──"), 0u) << fr.text(27);
  EXPECT_FALSE(fr.has(28));
  // Every full-width row measures W = 100 visible columns.
  for (int r : {1, 2, 3, 4, 18, 22, 23, 27}) EXPECT_EQ(vislen(fr.text(r).c_str()), 100) << r;
}

TEST_F(Frame, UnchangedMapIsNotSentAgain) {
  frame_t first = render();
  for (int r = 5; r <= 17; r++) EXPECT_TRUE(first.has(r));
  // The first frame sent every row, so it has cleared the dirty flag set by map_build.
  EXPECT_EQ(g_map.dirty, 0);
  frame_t same = render();
  for (int r = 5; r <= 17; r++) EXPECT_FALSE(same.has(r)) << r;

  map_set_cell(96 * 2 + 5, CELL_SUSPECT);  // marks the map dirty: all rows again
  frame_t dirty = render();
  for (int r = 5; r <= 17; r++) EXPECT_TRUE(dirty.has(r)) << r;

  // A logical repaint changes cells without marking the map dirty: only the
  // rows that differ from what was drawn, and only once.
  state.covered = state.target / 13 + 1;
  map_progress_logical();
  frame_t moved = render();
  EXPECT_TRUE(moved.has(5));
  EXPECT_TRUE(moved.has(6));
  EXPECT_TRUE(moved.has(7));  // the suspect cell was painted over
  EXPECT_FALSE(moved.has(8));
  frame_t again = render();
  for (int r = 5; r <= 17; r++) EXPECT_FALSE(again.has(r)) << r;
  // With no map rows sent, the frame is less than half the size of one that sends them.
  EXPECT_LT(again.raw.size(), first.raw.size() / 2);
}

TEST_F(Frame, PausedRunShowsNoticeResumeKeyAndFrozenClock) {
  double now = now_sec();
  // Started 200 s ago and paused for the last 100 s: the clock shows 100 s.
  state.t_start = now - 200;
  g_pause_on = 1;
  g_pause_t0 = now - 100;
  state.paused = state.user_paused = 1;
  frame_t fr = render();
  // The notice row pushes the kernel log down to 24. avail = 30 - 24 - 1 = 5 gives two kernel-log
  // rows and three fault rows, so the key bar lands on 28.
  EXPECT_NE(fr.text(20).find("Time 00:01:40"), std::string::npos) << fr.text(20);
  EXPECT_NE(fr.text(22).find("PAUSED ="), std::string::npos) << fr.text(22);
  EXPECT_NE(fr.text(23).find(" PAUSED by user - clock frozen - press  p  to resume or  q  to quit"),
            std::string::npos);
  EXPECT_NE(fr.text(24).find("KERNEL LOG"), std::string::npos);
  EXPECT_NE(fr.text(28).find("p:Resume"), std::string::npos);

  cfg.output = OUT_UI2;
  fr = render();
  EXPECT_NE(fr.text(22).find("PAUSED ⏸"), std::string::npos) << fr.text(22);
  EXPECT_NE(fr.text(23).find("press  p  to resume"), std::string::npos);
  EXPECT_NE(fr.text(23).find("clock frozen · press"), std::string::npos);
}

TEST_F(Frame, ProgressBarColoursAtTheEnds) {
  const char *empty = "\033[100m";
  state.covered = 0;
  frame_t fr = render();
  // At 0% the empty colour follows the fill colour before the first column.
  EXPECT_NE(fr.rows[19].find(std::string("\033[44m") + empty + " "), std::string::npos);
  EXPECT_NE(fr.text(19).find("  0%"), std::string::npos);
  state.covered = state.target;
  fr = render();
  // At 100% filled equals the bar width, so the empty colour is never sent.
  EXPECT_EQ(fr.rows[19].find(empty), std::string::npos);
  EXPECT_NE(fr.text(19).find("100%"), std::string::npos);
  cfg.passes = 0;
  fr = render();
  EXPECT_NE(fr.text(19).find("Pass 1/∞"), std::string::npos);
}

TEST_F(Frame, KernelLogNewestFirstWithRepeatCount) {
  klog_reset(1);
  g_klog.available = 1;
  snprintf(g_klog.source, sizeof g_klog.source, "kmsg");
  // The repeated line shows as one entry with "(x2)", below the newer machine-check entry.
  klog_ingest("EDAC MC0: 1 CE corrected error on DIMM_A1", 1.0);
  klog_ingest("EDAC MC0: 1 CE corrected error on DIMM_A1", 2.0);
  klog_ingest("Hardware Error: machine check", 3.0);
  frame_t fr = render();
  EXPECT_NE(fr.text(23).find("KERNEL LOG (kmsg)  X 1 crit ! 1 warn 0 info"), std::string::npos) << fr.text(23);
  // The first red code on the row must be the title's, which is red because a critical entry
  // exists.
  EXPECT_EQ(fr.rows[23].find("\033[1;91mKERNEL LOG"), fr.rows[23].find("\033[1;91m"));
  EXPECT_EQ(fr.text(24).find("│ X mce       Hardware Error: machine check"), 0u) << fr.text(24);
  EXPECT_NE(fr.text(25).find("! edac      EDAC MC0: 1 CE corrected error on DIMM_A1 (x2)"), std::string::npos)
      << fr.text(25);
  EXPECT_NE(fr.text(26).find("FAULTS"), std::string::npos);
  klog_reset(0);
}

TEST_F(Frame, FaultRowsAndCounts) {
  fault_t *f = &g_faults.records[0];
  snprintf(f->test, sizeof f->test, "movinv");
  f->vaddr = 0x7f00deadbeef;
  f->paddr = 0x12345000;
  f->xor_mask = 0x10;
  f->bits = 1;
  f->is_hard = 1;
  f->count = 3;
  snprintf(f->dimm, sizeof f->dimm, "DIMM_A1");
  g_faults.n = 1;
  g_faults.hard = 1;
  frame_t fr = render();
  EXPECT_NE(fr.text(20).find("Hard 1   Trans 0"), std::string::npos);
  EXPECT_NE(fr.text(25).find("FAULTS 1 hard - 0 suspected (transient)"), std::string::npos);
  EXPECT_NE(fr.rows[25].find("\033[1;91mFAULTS"), std::string::npos);
  // vaddr and paddr are shown with 10 hex digits and the XOR mask with 16. The row is padded to
  // the right border.
  EXPECT_EQ(fr.text(26),
            "│ X HARD      movinv    v=0x7f00deadbeef p=0x0012345000 xor=0x0000000000000010 bits 1 x3 DIMM_A1"
            "   │");
  faults_reset();
}

TEST_F(Frame, LegendInfoAndForumTakeTheirRows) {
  g_show_legend = g_show_info = 1;
  ui_log("allocating block 3");
  g_tui_start = now_sec() - 121;
  frame_t fr = render();
  // The log message takes row 23. avail = 30 - 24 - 1 - 2 = 3 gives one kernel-log row and two
  // fault rows, then the legend at 28, the info row at 29 and the key bar at 30.
  EXPECT_NE(fr.text(23).find(" allocating block 3"), std::string::npos);
  // avail = 30 - 24 - 1 - 2 = 3: one kernel-log row, two fault rows
  EXPECT_NE(fr.text(24).find("KERNEL LOG"), std::string::npos);
  EXPECT_NE(fr.text(26).find("FAULTS"), std::string::npos);
  EXPECT_NE(fr.text(28).find("█ reserved  █ untested  █ active"), std::string::npos) << fr.text(28);
  EXPECT_NE(fr.text(29).find("seed 0x"), std::string::npos);
  // g_tui_start lies 121 s back, past the 120 s after which the key bar shows the forum text.
  EXPECT_NE(fr.text(30).find("l:Legend   " MARROWICK_FORUM " ─"), std::string::npos) << fr.text(30);
  g_logmsg[0] = 0;
}

}  // namespace
