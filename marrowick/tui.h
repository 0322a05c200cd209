// Terminal base of the full-screen UI: taking over and giving back the
// terminal, the keys, the two themes, the frame buffer and the boxed-row
// primitives the screen frame (tui_frame.cc) is drawn with.
//
// Main thread only: `pump` reads the keys, and every frame is built in
// `g_rb` and written to standard output with one write.
#pragma once

#include <termios.h>

#include <cstddef>

extern int g_tui_active;
extern int g_raw;
extern struct termios g_oldterm;
extern double g_tui_start;
extern int g_show_legend;
extern int g_show_info;

// A colour theme: box glyphs, one colour and glyph per map cell state
// (CELL_RESERVED .. CELL_SYSTEM), icons, progress-bar and border colours.
struct theme_t {
  int fancy;  // title-bar style and paused glyph
  const char *tl, *tr, *bl, *br, *h, *v, *lt, *rt;
  const char *cell_color[10];
  const char *cell_glyph[10];
  const char *icon_fault, *icon_warn, *icon_bullet, *icon_ok;
  const char *bar_fill, *bar_empty;
  const char *border;
};

extern const theme_t TH_UI;   // "--ui": 16 colours, plain blocks
extern const theme_t TH_UI2;  // "--ui2": 256 colours, shades and icons
extern const theme_t *TH;     // the theme of the current frame

enum { RB_SIZE = 524288 };
extern char g_rb[RB_SIZE];
extern size_t g_rbn;
extern int g_inner;  // inner box width of the current frame

// Takes over the terminal: raw input when standard input is a terminal,
// cursor hidden, restore registered at exit, screen cleared.
void tui_start();
// Gives the terminal back; safe to call more than once.
void tui_restore();
// Reads pending keys: q stops, p toggles the pause, l and i toggle panels.
void tui_poll_keys();

// Appends a string to the frame, or drops it whole when it does not fit.
void rb_puts(const char *s);
// Formats up to 767 characters and appends them with rb_puts.
void rb_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes the frame buffer to standard output in one write (not retried).
void rb_write();

// Visible characters of a string: escape sequences count 0, every UTF-8
// code point counts 1.
int vislen(const char *s);
// One content row between the vertical borders, padded to `g_inner`; a
// longer text is drawn whole and pushes the right border out.
void box_row(int row, const char *text);
// One divider row with a title; `color` null means bold white.
void box_div(int row, const char *color, const char *title);

// Draws one frame (tui_frame.cc).
void ui_render();
