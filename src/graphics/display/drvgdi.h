// drvgdi: display driver 0, "gdi": monitors, windows, their events and
// 32-bit images shown in them, over the X window system (Xlib, with shared
// memory images and Xinerama where the server offers them).
//
// Each thread talks to the server over a connection of its own, opened by
// its first need; a window belongs to the thread that made it, which alone
// pumps its events (op 14) and draws into it. A lost server marks the
// thread's connection dead: every window of it gets one close event, and
// later operations on it do nothing.
#pragma once
#include "graphics/display/driver.h"
#include "runtime/types.h"

struct drvmonitor {
  i32 x, y, width, height;  // in the virtual screen
  u32 handle;               // the monitor's index in the server's list
};

// The driver's one state record, made on its first call from the block's
// memory; it lives until the process ends.
struct drvgdistate {
  struct memory* memory;
  void* owner;
  char classname[64];  // the program name: window rules and menu entries find it
  drvmonitor* monitors;
  u8 opened;
  u32 status;
  u32 monitorcount;
};

i32 drvgdi_entry(i32 op, driverblock* b);

// The window height for a requested height below 10: a negative percentage
// of the monitor's height; a negative result becomes 100. Heights of 10 and
// more are kept.
i32 drvgdi_percentheight(i32 height, i32 monitorheight);

// Sizes a window may have after the percentage rule.
constexpr i32 DRVGDI_MAXSIDE = 16384;

// Test hooks: the server is handed a segment it cannot attach (so that the
// fall-back to images sent over the connection runs), and the state record
// forgotten together with the calling thread's connection.
void drvgdi_testbadsegment(bool on);
void drvgdi_testforget();
