// A private X server for the display tests and benchmark: Xvfb started with
// -displayfd (it picks a free display number and tells us), without TCP and
// without starting over when its last client leaves, stopped by its pid. While one runs, DISPLAY names it. The oracle
// of what a window shows is the server's own copy of the screen, read over a second connection of the test's.
#pragma once
#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "runtime/types.h"

class xvfbserver {
 public:
  // args: the server's own arguments besides -displayfd and -nolisten, for
  // example {"-screen", "0", "640x480x24"}. started() says whether it runs.
  explicit xvfbserver(const std::vector<std::string>& args);
  ~xvfbserver();
  xvfbserver(const xvfbserver&) = delete;
  xvfbserver& operator=(const xvfbserver&) = delete;
  bool started() const { return pid_ > 0; }
  const std::string& name() const { return name_; }  // ":N"
  int pid() const { return pid_; }
  // Ends the server at once (SIGKILL), as a crash would, and reaps it.
  void kill();

 private:
  int pid_ = -1;
  std::string name_;
  std::string olddisplay_;
  bool hadold_ = false;
};

// The pixels of a root-window rectangle as 0x00RRGGBB words (row by row),
// read with XGetImage and widened from the screen's visual; empty when the
// read fails.
std::vector<u32> xvfb_grab(Display* d, i32 x, i32 y, u32 w, u32 h);
// One pixel of the root window, 0x00RRGGBB (0xFFFFFFFF when the read fails).
u32 xvfb_pixel(Display* d, i32 x, i32 y);
// The connection's default screen depth and its red, green and blue widths.
void xvfb_channelbits(Display* d, u32* r, u32* g, u32* b);
