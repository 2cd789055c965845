// rtgrwin (browser build): there is no window layer in the page; the GUI
// runtime runs headless there and the page shows its frames.
#include "graphics/display/rtgrwin.h"
#include "runtime/dbg.h"

u8 rtgrwin_open(rtgrwin*, const char*, memory*) {
  dbg_println("no windows in the browser");
  return 0;
}
void rtgrwin_screensize(rtgrwin*, memory*, u8, u32* width, u32* height) {
  *width = 0;
  *height = 0;
}
u8 rtgrwin_nextframe(rtgrwin*, void**, u32*, u32*, u32*, u32*) { return 0; }
void rtgrwin_showframe(rtgrwin*) {}
void rtgrwin_pumpmessages(rtgrwin*) {}
u8 rtgrwin_getevent(rtgrwin*, u32*, u32*, u32*) { return 0; }
void rtgrwin_setpos(rtgrwin*, i32, i32) {}
void rtgrwin_close(rtgrwin*) {}
void rtgrwin_free(rtgrwin*) {}
