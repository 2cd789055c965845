// Without an X server: no display named, or one that refuses. Both drivers
// report themselves unusable, a window does not open, one line says why,
// and nothing crashes. No Xvfb runs here.
#include <gtest/gtest.h>

#include <string>

#include "graphics/display/driver.h"
#include "graphics/display/rtgrwin.h"
#include "runtime/memory.h"
#include "support/testutil.h"

namespace {

TEST(DisplayHeadless, NoDisplayNoWindow) {
  struct Case {
    const char* display;  // NULL: unset
    const char* line;
  } cases[] = {
      {nullptr, "display: no X display (DISPLAY not set)\n"},
      {"", "display: no X display (DISPLAY not set)\n"},
      // A display number no server listens on (the socket is missing).
      {":65531", "display: cannot open X display :65531\n"},
  };
  testutil_savedenv saved("DISPLAY");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display ? c.display : "unset");
    if (c.display != nullptr)
      setenv("DISPLAY", c.display, 1);
    else
      unsetenv("DISPLAY");
    driver_testforget();
    memory mem;
    memory_create(&mem);
    rtgrwin w{};
    testutil_capture cap;
    EXPECT_EQ(rtgrwin_open(&w, "window,xs=100,ys=100,title=x", &mem), 0);
    EXPECT_EQ(cap.text(), c.line);
    driverblock b;
    driver_initblock(&b);
    b.memory = &mem;
    ASSERT_EQ(driver_call(DRVOP_DESCRIBE, DRIVER_GDI, &b), 1);
    EXPECT_EQ(b.out[0], DRVSTATUS_NOMONITOR);
    ASSERT_EQ(driver_call(DRVOP_DESCRIBE, DRIVER_D3D, &b), 1);
    EXPECT_EQ(b.out[0], DRVSTATUS_FAILED);
    // Nothing is tried again, and the other calls do nothing.
    testutil_capture again;
    EXPECT_EQ(driver_call(DRVOP_OPEN, DRIVER_GDI, &b), 0);
    EXPECT_EQ(driver_call(DRVOP_OPEN, DRIVER_D3D, &b), 0);
    EXPECT_EQ(driver_call(DRVOP_PUMP, DRIVER_GDI, nullptr), 1);
    b.in[0] = 0;
    EXPECT_EQ(driver_call(DRVOP_MONITOR, DRIVER_GDI, &b), 0);
    b.inptr[DRVPTR_WINDOW] = &w.drvwin;
    EXPECT_EQ(driver_call(DRVOP_CREATEWINDOW, DRIVER_GDI, &b), 0);
    EXPECT_EQ(again.text(), "");
    u32 sw = 5, sh = 6;
    rtgrwin_screensize(&w, &mem, 1, &sw, &sh);
    EXPECT_EQ(sw, 5u);
    EXPECT_EQ(sh, 6u);
    rtgrwin_free(&w);
    driver_testforget();
    memory_freemem(&mem);
  }
}

}  // namespace
