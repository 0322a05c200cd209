// Terminal control for the full-screen UI: taking over and giving back the
// terminal, the keys, and drawing a frame. Main thread only.
#pragma once

#include <termios.h>

extern int g_tui_active;
extern int g_raw;
extern struct termios g_oldterm;
extern double g_tui_start;
extern int g_show_legend;
extern int g_show_info;

// Takes over the terminal: raw input when standard input is a terminal,
// cursor hidden, restore registered at exit, screen cleared.
void tui_start();
// Gives the terminal back; safe to call more than once.
void tui_restore();
// Reads pending keys: q stops, p toggles the pause, l and i toggle panels.
void tui_poll_keys();
// Draws one frame.
void ui_render();
