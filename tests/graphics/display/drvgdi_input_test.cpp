// Input through the server, as a user gives it (XTEST over the test's own
// connection), and the window events it becomes. After each step both
// connections are synced: the server has handled the input, and every event
// it caused is queued on the driver's connection before the pump reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/os/os_system.h"
#include "xdisplay_fixture.h"

namespace {

struct Ev {
  u32 code, a, b;
  bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Ev& e) {
  return o << "{" << e.code << "," << static_cast<i32>(e.a) << "," << static_cast<i32>(e.b) << "}";
}

constexpr i32 kwx = 30, kwy = 40;  // the window's place on the screen

struct InputTest : XDisplayTest {
  rtgrwin w{};

  void SetUp() override {
    XDisplayTest::SetUp();
    start();
    ASSERT_EQ(rtgrwin_open(&w, "window,norealtime,x=30,y=40,xs=200,ys=150,title=input", &mem), 1);
    rtgrwin_showframe(&w);
    XSetInputFocus(oracle, w.drvwin.handle, RevertToParent, CurrentTime);
    events();  // the first paint
  }
  void TearDown() override {
    rtgrwin_close(&w);
    rtgrwin_free(&w);
    XDisplayTest::TearDown();
  }

  std::vector<Ev> events() {
    XSync(oracle, False);
    syncdriver();
    rtgrwin_pumpmessages(&w);
    std::vector<Ev> out;
    Ev e;
    while (rtgrwin_getevent(&w, &e.code, &e.a, &e.b)) out.push_back(e);
    return out;
  }
  void moveto(i32 x, i32 y) { XTestFakeMotionEvent(oracle, 0, kwx + x, kwy + y, CurrentTime); }
  void button(u32 b, bool down, u32 delay = 0) { XTestFakeButtonEvent(oracle, b, down, delay); }
  KeyCode keycode(KeySym k) { return XKeysymToKeycode(oracle, k); }
  void key(KeySym k, bool down) { XTestFakeKeyEvent(oracle, keycode(k), down, 0); }
  u32 keydata(KeySym k) { return 1u | static_cast<u32>(keycode(k) - 8) << 16; }
};

const u32 kup = 3u << 30, krepeat = 1u << 30;

TEST_F(InputTest, Mouse) {
  moveto(50, 60);
  EXPECT_EQ(events(), (std::vector<Ev>{{4, 50, 60}, {13, 80, 100}}));
  struct Case {
    const char* what;
    std::vector<std::pair<u32, bool>> buttons;  // button, down
    u32 slowsecond;                             // ms before the second press
    std::vector<Ev> want;
  } cases[] = {
      {"click", {{1, true}, {1, false}}, 0, {{2, 50, 60}, {3, 50, 60}}},
      // The double click comes as a press and a release of its own.
      {"double click",
       {{1, true}, {1, false}, {1, true}, {1, false}},
       0,
       {{2, 50, 60}, {3, 50, 60}, {2, 50, 60}, {3, 50, 60}, {3, 50, 60}}},
      {"slow second click",
       {{1, true}, {1, false}, {1, true}, {1, false}},
       600,
       {{2, 50, 60}, {3, 50, 60}, {2, 50, 60}, {3, 50, 60}}},
      {"right button", {{3, true}, {3, false}}, 0, {{11, 50, 60}, {12, 50, 60}}},
      {"wheel", {{4, true}, {4, false}, {5, true}, {5, false}}, 0, {{14, 50, 60}, {15, 50, 60}}},
      {"middle button", {{2, true}, {2, false}}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u32 presses = 0;
    for (auto [b, down] : c.buttons) {
      if (down && presses++ == 1) {
        button(b, down, c.slowsecond);
        continue;
      }
      button(b, down);
    }
    EXPECT_EQ(events(), c.want);
    // Apart from the next case's clicks, in time and place.
    moveto(150, 10);
    button(3, true, 600);
    button(3, false);
    moveto(50, 60);
    events();
  }
}

// Moves are signed: while a button is held the pointer may leave the window.
TEST_F(InputTest, MovesOutsideTheWindowWhileHeld) {
  moveto(10, 10);
  button(1, true);
  moveto(-20, -5);
  button(1, false);
  EXPECT_EQ(events(), (std::vector<Ev>{
                          {4, 10, 10},
                          {13, 40, 50},
                          {2, 10, 10},
                          {4, static_cast<u32>(-20), static_cast<u32>(-5)},
                          {13, 10, 35},
                          {3, static_cast<u32>(-20) & 0xFFFF, static_cast<u32>(-5) & 0xFFFF},
                      }));
}

TEST_F(InputTest, Keys) {
  // An expected event; a key event's data is worked out from its key: 'd'
  // down, 'r' down again (a repeat), 'u' up; '0' for a character.
  struct K {
    u32 code, a;
    char data;
    KeySym sym;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<KeySym, bool>> keys;  // key, down
    std::vector<K> want;
  } cases[] = {
      {"Return",
       {{XK_Return, true}, {XK_Return, false}},
       {{5, 13, 'd', XK_Return}, {5, 13, '0', 0}, {6, 13, 'u', XK_Return}}},
      {"BackSpace",
       {{XK_BackSpace, true}, {XK_BackSpace, false}},
       {{5, KEY_BACKSPACE, 'd', XK_BackSpace}, {5, 8, '0', 0}, {6, KEY_BACKSPACE, 'u', XK_BackSpace}}},
      // Delete has its key code only; Tab its character only.
      {"Delete", {{XK_Delete, true}, {XK_Delete, false}}, {{5, KEY_DEL, 'd', XK_Delete}, {6, KEY_DEL, 'u', XK_Delete}}},
      {"Tab", {{XK_Tab, true}, {XK_Tab, false}}, {{5, 9, '0', 0}}},
      {"Shift", {{XK_Shift_L, true}, {XK_Shift_L, false}}, {}},
      {"Shift a", {{XK_Shift_L, true}, {XK_a, true}, {XK_a, false}, {XK_Shift_L, false}}, {{5, 'A', '0', 0}}},
      {"Escape",
       {{XK_Escape, true}, {XK_Escape, false}},
       {{5, 27, 'd', XK_Escape}, {5, 27, '0', 0}, {6, 27, 'u', XK_Escape}}},
      {"arrows and paging",
       {{XK_Left, true},
        {XK_Up, true},
        {XK_Right, true},
        {XK_Down, true},
        {XK_Home, true},
        {XK_End, true},
        {XK_Prior, true},
        {XK_Next, true}},
       {{5, KEY_LEFT, 'd', XK_Left},
        {5, KEY_UP, 'd', XK_Up},
        {5, KEY_RIGHT, 'd', XK_Right},
        {5, KEY_DOWN, 'd', XK_Down},
        {5, KEY_HOME, 'd', XK_Home},
        {5, KEY_END, 'd', XK_End},
        {5, KEY_PAGEUP, 'd', XK_Prior},
        {5, KEY_PAGEDOWN, 'd', XK_Next}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto [sym, down] : c.keys) key(sym, down);
    std::vector<Ev> want;
    for (const K& k : c.want) {
      u32 data = k.data == 'd'   ? keydata(k.sym)
                 : k.data == 'r' ? keydata(k.sym) | krepeat
                 : k.data == 'u' ? keydata(k.sym) | kup
                                 : 0;
      want.push_back({k.code, k.a, data});
    }
    EXPECT_EQ(events(), want);
  }
  // A key held down repeats (the server's own repeat): presses with the
  // repeat bit, each with its character, and one release.
  XAutoRepeatOn(oracle);
  key(XK_space, true);
  EXPECT_EQ(events(), (std::vector<Ev>{{5, 32, keydata(XK_space)}, {5, 32, 0}}));
  std::vector<Ev> held;
  for (int i = 0; i < 2000 && held.size() < 4; i++) {
    os_sleep(5);
    for (const Ev& e : events()) held.push_back(e);
  }
  key(XK_space, false);
  ASSERT_GE(held.size(), 2u) << "no repeat from the server";
  held.resize(2);
  EXPECT_EQ(held, (std::vector<Ev>{{5, 32, keydata(XK_space) | krepeat}, {5, 32, 0}}));
  std::vector<Ev> up = events();
  ASSERT_FALSE(up.empty());
  EXPECT_EQ(up.back(), (Ev{6, 32, keydata(XK_space) | kup}));

  // Keys left down by the arrows case go up without events of their own.
  for (KeySym k : {XK_Left, XK_Up, XK_Right, XK_Down, XK_Home, XK_End, XK_Prior, XK_Next}) key(k, false);
  std::vector<Ev> ups = events();
  EXPECT_EQ(ups.size(), 8u);
}

// A close request from outside gives event 1; the window stays.
TEST_F(InputTest, CloseRequestKeepsTheWindow) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w.drvwin.handle;
  e.xclient.message_type = atom("WM_PROTOCOLS");
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(oracle, w.drvwin.handle, False, NoEventMask, &e);
  EXPECT_EQ(events(), (std::vector<Ev>{{1, 0, 0}}));
  EXPECT_EQ(attributes(w.drvwin.handle).map_state, IsViewable);
}

// Hidden and shown again from outside (as a window manager minimises and
// restores), and an exposed area.
TEST_F(InputTest, MinimiseRestoreAndPaint) {
  XUnmapWindow(oracle, w.drvwin.handle);
  EXPECT_EQ(events(), (std::vector<Ev>{{16, 0, 0}}));
  XMapWindow(oracle, w.drvwin.handle);
  std::vector<Ev> got = events();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], (Ev{17, 0, 0}));
  XClearArea(oracle, w.drvwin.handle, 0, 0, 10, 10, True);
  EXPECT_EQ(events(), (std::vector<Ev>{{10, 0, 0}}));
}

}  // namespace
