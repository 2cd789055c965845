// The GUI runtime in a real window under a private X server: a norealtime
// "gdi" window shows exactly the headless frame, and input given through
// the server (XTEST, window-manager requests) reaches the script's
// callbacks and globals.
// clang-format off
#include "graphics/display/xdisplay_fixture.h"
// clang-format on
#include "script/vudi/vudifix.h"

namespace {

constexpr auto m = vudifix_setm;

// display (object 1), a picture (object 2) and a callback with a click
// rectangle (10, 10, 60, 40) that also takes the pointer's screen moves;
// the probe is object 3.
std::string scene(bool window) {
  std::string p = "varmem 16; declobj 0 0.16; declobj 1 1.21; declobj 13 3.11; ";
  if (window)
    p += m(1, VM_GRAPHIC_NOREALTIME, 1) + "setmtext \"gdi\" 1." + std::to_string(VM_GRAPHIC_DRIVER) + "; " +
         m(1, VM_GRAPHIC_X, 30) + m(1, VM_GRAPHIC_Y, 40);
  p += m(1, VM_GRAPHIC_XS, 160) + m(1, VM_GRAPHIC_YS, 120) + "call 0 1.1; ";
  p += vudifix_decl(VC_OBJECT, 2, VM_OBJECT_COUNT) + "; " + m(2, VM_OBJECT_XS, 100) + m(2, VM_OBJECT_YS, 60) +
       m(2, VM_OBJECT_X, 20) + m(2, VM_OBJECT_Y, 30) + m(2, VM_OBJECT_Z, 2) + "call 23 2.2; " +
       m(2, VM_OBJECT_P1, 0x3366CC) + "call 3 2.2; " + m(2, VM_OBJECT_P1, 5) + m(2, VM_OBJECT_P2, 5) +
       m(2, VM_OBJECT_P3, 30) + m(2, VM_OBJECT_P4, 20) + m(2, VM_OBJECT_P5, 0xFFCC00) + "call 10 2.2; call 5 2.2; ";
  p += "callback 1 12 13 14; jump 0 @after\n"
       "setm 3.0 1; setmv 12 3.1; setmv 13 3.2; setmv 14 3.3; call 0 3.13; " +
       m(0, 0, 10) + m(0, 1, 10) + m(0, 2, 60) + m(0, 3, 40) +
       "call 24 0.0; call 33 0.0; call 37 0.0; return\n"
       "after: call 1 1.1; end";
  return p;
}

// The runtime's fixture as a plain object beside the X server's.
struct vudirunner : vudifix {
  void TestBody() override {}
};

struct vudiwindow : XDisplayTest {
  vudirunner run;  // the runtime, its clock and its probe
  void SetUp() override {
    XDisplayTest::SetUp();
    start();
    run.SetUp();
    run.done();
    rtgrproc_init(&run.rt, vudifix::host, &run, nullptr, nullptr, &run.mem, &run.clock, "w");
  }
  void TearDown() override {
    run.TearDown();
    XDisplayTest::TearDown();
  }
  // Two 16-ms steps of the norealtime clock and what the server did.
  void frames() {
    for (u32 i = 0; i < 2; i++) {
      run.advance(16);
      run.cycle();
    }
    syncdriver();
  }
  void input() {
    XSync(oracle, False);
    syncdriver();
    run.probes.clear();
    run.cycle();
  }
  u64 window() const { return run.rt.win.drvwin.handle; }
};

TEST_F(vudiwindow, ShowsTheHeadlessFrameAndTakesInput) {
  run.start(scene(true));
  ASSERT_EQ(run.rt.windowopen, 1);
  EXPECT_NE(std::string(run.rt.window.options).find(",norealtime,window,driver=gdi,backbuffers=1"), std::string::npos);
  frames();
  std::vector<u32> shown = grab(30, 40, 160, 120);
  // The same program headless.
  vudirunner head;
  head.SetUp();
  head.done();
  rtgrproc_init(&head.rt, nullptr, nullptr, nullptr, nullptr, &head.mem, &head.clock, "h");
  rtgrproc_setheadless(&head.rt, 0, 0);
  head.start(scene(false));
  head.cycle();
  rtgrproc_renderto(&head.rt, &head.rt.window.frame);
  std::vector<u32> expected;
  for (u32 y = 0; y < 120; y++)
    for (u32 x = 0; x < 160; x++) expected.push_back(image_getpixel(&head.rt.window.frame, x, y) & 0xFFFFFF);
  head.TearDown();
  ASSERT_EQ(shown.size(), expected.size());
  EXPECT_TRUE(shown == expected) << "the window shows the headless frame";

  XSetInputFocus(oracle, static_cast<Window>(window()), RevertToParent, CurrentTime);
  XTestFakeMotionEvent(oracle, 0, 30 + 25, 40 + 35, CurrentTime);
  input();
  bool seen = false;
  for (const auto& p : run.probes) seen |= p == std::vector<i32>{1, VS_CB_MOUSEMOVEABS, 55, 75};
  EXPECT_TRUE(seen) << "the pointer's screen position";
  XTestFakeButtonEvent(oracle, 1, True, 0);
  XTestFakeButtonEvent(oracle, 1, False, 0);
  input();
  std::vector<std::vector<i32>> clicks;
  for (const auto& p : run.probes)
    if (p[1] != VS_CB_MOUSEMOVEABS) clicks.push_back(p);
  EXPECT_EQ(clicks, (std::vector<std::vector<i32>>{{1, VS_CB_MOUSECLICK, 15, 25}, {1, VS_CB_MOUSEUP, 15, 25}}));
  XTestFakeButtonEvent(oracle, 3, True, 0);
  XTestFakeButtonEvent(oracle, 3, False, 0);
  input();
  ASSERT_FALSE(run.probes.empty());
  EXPECT_EQ(run.probes[0], (std::vector<i32>{1, VS_CB_MOUSERIGHTCLICK, 15, 25}));

  XTestFakeKeyEvent(oracle, XKeysymToKeycode(oracle, XK_Escape), True, 0);
  XTestFakeKeyEvent(oracle, XKeysymToKeycode(oracle, XK_Escape), False, 0);
  input();
  EXPECT_EQ(run.G(VG_ESCPRESSED), 1);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<Window>(window());
  e.xclient.message_type = atom("WM_PROTOCOLS");
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
  XSendEvent(oracle, static_cast<Window>(window()), False, NoEventMask, &e);
  input();
  EXPECT_EQ(run.G(VG_WINDOWCLOSED), 1);
  XUnmapWindow(oracle, static_cast<Window>(window()));
  input();
  EXPECT_EQ(run.G(VG_WINDOWMINIMIZED), 1);
  XMapWindow(oracle, static_cast<Window>(window()));
  input();
  EXPECT_EQ(run.G(VG_WINDOWMINIMIZED), 0);

  // display.setpos() moves the window.
  run.start("varmem 16; " + m(1, VM_GRAPHIC_X, 200) + m(1, VM_GRAPHIC_Y, 150) + "call 2 1.1; end");
  syncdriver();
  Window child;
  int rx = 0, ry = 0;
  XTranslateCoordinates(oracle, static_cast<Window>(window()), DefaultRootWindow(oracle), 0, 0, &rx, &ry, &child);
  EXPECT_EQ(rx, 200);
  EXPECT_EQ(ry, 150);
}

}  // namespace
