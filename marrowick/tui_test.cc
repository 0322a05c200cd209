/*
 * Tests the terminal UI helpers through the globals they share: vislen's count of visible
 * characters, box_row and box_div drawing into the frame buffer g_rb/g_rbn, the buffer's fill
 * limits, key handling in tui_poll_keys, and terminal mode changes by tui_start and tui_restore.
 * Globals live for the whole test process, so each test resets the ones it reads before it runs
 * and clears g_stop or g_tui_active when it is done.
 */
#include "tui.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "run_config.h"

namespace {

// The bytes written to the frame buffer so far, g_rbn of them.
std::string frame() { return std::string(g_rb, g_rbn); }

struct VislenCase {
  const char *text;
  int want;
};

TEST(Vislen, CountsCodePointsAndSkipsEscapes) {
  const VislenCase cases[] = {
      {"", 0},
      {"plain", 5},
      {"\033[1;33m 42%\033[0m", 4},
      {"\033[48;5;236m\033[38;5;251m░\033[0m", 1},
      {"▌", 1},
      {"⠋⠁", 2},
      {"\033x", 1},          // a lone ESC is skipped, the next byte counts
      {"a\033[12", 1},       // an unfinished sequence swallows the rest
      {"\033[7m q:Quit \033[0m", 8},
  };
  for (const VislenCase &c : cases) EXPECT_EQ(vislen(c.text), c.want) << c.text;
}

class Box : public ::testing::Test {
 protected:
  // A fixed interior of 10 columns and an empty buffer make each drawn frame an exact string.
  void SetUp() override {
    TH = &TH_UI;
    g_inner = 10;
    g_rbn = 0;
  }
};

// "ab" is 2 visible characters, since escapes are not counted, so 8 spaces pad it to g_inner of
// 10.
TEST_F(Box, RowPadsToInnerWidthByVisibleLength) {
  box_row(3, "\033[1mab\033[0m");
  EXPECT_EQ(frame(),
            "\033[3;1H\033[K\033[1;30m│\033[0m\033[1mab\033[0m        \033[0m\033[1;30m│\033[0m");
}

// 12 visible characters exceed g_inner of 10: no padding is added and nothing is cut.
TEST_F(Box, RowWiderThanBoxIsDrawnWholeWithBorderRightAfter) {
  box_row(7, "0123456789AB");
  EXPECT_EQ(frame(), "\033[7;1H\033[K\033[1;30m│\033[0m0123456789AB\033[0m\033[1;30m│\033[0m");
}

TEST_F(Box, DividerFillsToFullWidth) {
  box_div(4, nullptr, "MAP");
  // "├─ " (3) + "MAP" (3) + " ────" (5) + "┤" (1) is 12 columns, which is g_inner + 2.
  EXPECT_EQ(frame(), "\033[4;1H\033[K\033[1;30m├─ \033[1;37mMAP\033[0m\033[1;30m ────┤\033[0m");
  EXPECT_EQ(vislen(frame().c_str()), g_inner + 2);
}

TEST_F(Box, DividerWithLongTitleDrawsNoFill) {
  TH = &TH_UI2;
  // 3 + 7 + 1 + 1 columns already make g_inner + 2, so no dash is left to fill.
  box_div(9, "\033[1;91m", "1234567");  // g_inner - 3 visible characters
  EXPECT_EQ(frame(), "\033[9;1H\033[K\033[38;5;240m├─ \033[1;91m1234567\033[0m\033[38;5;240m ┤\033[0m");
}

TEST(FrameBuffer, StringThatDoesNotFitIsDroppedWhole) {
  // With 3 bytes left, "abc" would reach RB_SIZE and is refused, while "ab" fits, so the test
  // expects at least one byte to stay unused.
  g_rbn = RB_SIZE - 3;
  rb_puts("abc");
  EXPECT_EQ(g_rbn, (size_t)RB_SIZE - 3);
  rb_puts("ab");
  EXPECT_EQ(g_rbn, (size_t)RB_SIZE - 1);
  EXPECT_EQ(std::string(g_rb + RB_SIZE - 3, 2), "ab");
}

TEST(FrameBuffer, PrintfCutsAt767Characters) {
  g_rbn = 0;
  rb_printf("%s", std::string(1000, 'x').c_str());
  EXPECT_EQ(g_rbn, 767u);
}

// Runs `fn` with standard input reading from a pipe that holds `input`.
template <class Fn>
void with_stdin(const std::string &input, Fn fn) {
  // The write end is closed before fn runs, so reads past the input end return at once; the saved
  // duplicate restores the real standard input afterwards.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], input.data(), input.size()), (ssize_t)input.size());
  close(p[1]);
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  int saved = dup(STDIN_FILENO);
  dup2(p[0], STDIN_FILENO);
  close(p[0]);
  fn();
  dup2(saved, STDIN_FILENO);
  close(saved);
}

struct KeyCase {
  const char *keys;
  int stop, pause, legend, info, end_reason;
};

// Every key sets or toggles a flag: "QQ" still stops, "pP" and "lL" toggle back to 0, and the
// escape sequence bytes in "\033[A" change nothing.
TEST(Keys, ActOnEveryPendingByte) {
  const KeyCase cases[] = {
      {"q", 1, 0, 0, 0, END_USER},
      {"QQ", 1, 0, 0, 0, END_USER},
      {"p", 0, 1, 0, 0, END_UNKNOWN},
      {"pP", 0, 0, 0, 0, END_UNKNOWN},
      {"lLi", 0, 0, 0, 1, END_UNKNOWN},
      {"Ix\033[A l", 0, 0, 1, 1, END_UNKNOWN},
  };
  for (const KeyCase &c : cases) {
    // tui_poll_keys toggles these flags, so each case starts from zero.
    config_defaults();
    g_stop = 0;
    g_pause_req = 0;
    g_show_legend = g_show_info = 0;
    with_stdin(c.keys, [] { tui_poll_keys(); });
    EXPECT_EQ(g_stop.load(), c.stop) << c.keys;
    EXPECT_EQ(g_pause_req.load(), c.pause) << c.keys;
    EXPECT_EQ(g_show_legend, c.legend) << c.keys;
    EXPECT_EQ(g_show_info, c.info) << c.keys;
    EXPECT_EQ(state.end_reason, c.end_reason) << c.keys;
  }
  g_stop = 0;
}

// A quit records END_USER only when no earlier end reason was set.
TEST(Keys, QuitKeepsAnEarlierEndReason) {
  config_defaults();
  state.end_reason = END_MLOCK;
  with_stdin("q", [] { tui_poll_keys(); });
  EXPECT_EQ(state.end_reason, END_MLOCK);
  g_stop = 0;
}

// Standard input on a pseudo-terminal: raw mode while the UI runs, the
// original attributes afterwards.
TEST(Terminal, RawModeOnATerminalAndGivenBackExactly) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  struct termios before;
  ASSERT_EQ(tcgetattr(slave, &before), 0);

  // Flushing first keeps buffered output on the real standard output, and /dev/null takes whatever
  // tui_start and tui_restore write.
  fflush(stdout);
  int saved_in = dup(STDIN_FILENO), saved_out = dup(STDOUT_FILENO);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(slave, STDIN_FILENO);
  dup2(devnull, STDOUT_FILENO);
  tui_start();
  struct termios during;
  tcgetattr(slave, &during);
  int raw = g_raw;
  tui_restore();
  // A second restore must leave the attributes that the first one put back.
  tui_restore();
  fflush(stdout);
  dup2(saved_in, STDIN_FILENO);
  dup2(saved_out, STDOUT_FILENO);
  close(saved_in);
  close(saved_out);
  close(devnull);

  struct termios after;
  tcgetattr(slave, &after);
  EXPECT_EQ(raw, 1);
  EXPECT_EQ(g_raw, 0);
  EXPECT_EQ(g_tui_active, 1);
  // Raw mode means no line editing, no echo, and VMIN and VTIME of 0, so reads return at once.
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(during.c_cc[VMIN], 0);
  EXPECT_EQ(during.c_cc[VTIME], 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  close(slave);
  close(master);
  g_tui_active = 0;
}

// A regular file is not a terminal, so g_raw must stay 0.
TEST(Terminal, NoRawModeWhenStandardInputIsAFile) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  fflush(stdout);
  int saved_in = dup(STDIN_FILENO), saved_out = dup(STDOUT_FILENO);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(fileno(f), STDIN_FILENO);
  dup2(devnull, STDOUT_FILENO);
  g_raw = 0;
  tui_start();
  int raw = g_raw;
  tui_restore();
  fflush(stdout);
  dup2(saved_in, STDIN_FILENO);
  dup2(saved_out, STDOUT_FILENO);
  close(saved_in);
  close(saved_out);
  close(devnull);
  fclose(f);
  EXPECT_EQ(raw, 0);
  g_tui_active = 0;
}

}  // namespace
