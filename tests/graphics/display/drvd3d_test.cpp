// The "d3d" driver under a private Xvfb with Mesa's software GL: real-time
// windows present their frames one frame late, so each check submits frames
// until the screen shows the expected picture (or many tries have passed),
// and checks that nothing else showed meanwhile.
#include "graphics/display/drvd3d.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "owner_fixture.h"
#include "runtime/os/os_system.h"
#include "support/testutil.h"
#include "xdisplay_fixture.h"

namespace {

// Tries of submit-and-look before a picture counts as never shown.
constexpr u32 ktries = 20000;

struct D3dTest : XDisplayTest {
  fakeowner owner{&mem};
  std::vector<rtgrwin*> windows;

  void TearDown() override {
    owner.endthreads();
    for (rtgrwin* w : windows) {
      rtgrwin_free(w);
      delete w;
    }
    drvd3d_setlibglmissing(false);
    XDisplayTest::TearDown();
  }
  rtgrwin* open(const char* options, bool realtime = true) {
    rtgrwin* w = new rtgrwin{};
    w->owner = &owner.rec;
    windows.push_back(w);
    if (rtgrwin_open(w, options, &mem) != 1) return nullptr;
    if (!realtime) return w;
    // The present thread maps the window; once the server has done so the
    // window shows its black background, never the screen behind it.
    for (u32 i = 0; i < ktries; i++) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(oracle, w->drvwin.handle, &a) && a.map_state == IsViewable) return w;
      os_sleep(1);
    }
    ADD_FAILURE() << "the window was never shown";
    return nullptr;
  }

  struct frame {
    void* pixels;
    u32 format, width, height, pitch;
    u32& at(u32 x, u32 y) { return static_cast<u32*>(pixels)[y * (pitch / 4) + x]; }
  };
  // Submits frames drawn by draw until look accepts the window's picture
  // (x, y, w, h on the screen); every picture seen before must pass seen.
  bool showuntil(rtgrwin* win, u32 w, u32 h, const std::function<void(frame&)>& draw,
                 const std::function<bool(const std::vector<u32>&)>& look,
                 const std::function<bool(const std::vector<u32>&)>& seen = nullptr) {
    for (u32 i = 0; i < ktries; i++) {
      frame f;
      if (rtgrwin_nextframe(win, &f.pixels, &f.format, &f.width, &f.height, &f.pitch)) draw(f);
      std::vector<u32> got = xvfb_grab(oracle, win->drvwin.x, win->drvwin.y, w, h);
      if (look(got)) return true;
      if (seen && !seen(got)) {
        ADD_FAILURE() << "an unexpected picture showed after " << i << " tries";
        return false;
      }
      os_sleep(1);
    }
    return false;
  }
};

TEST_F(D3dTest, DistinctColoursInOrder) {
  start();
  testutil_capture log;
  rtgrwin* w = open("window,x=0,y=0,xs=64,ys=48");
  ASSERT_NE(w, nullptr);
  EXPECT_NE(log.text().find("d3d: backbuffers=2\n"), std::string::npos);
  EXPECT_STREQ(w->drivername, "d3d");
  EXPECT_EQ(w->direct, 0);
  EXPECT_EQ(w->slotcount, 4);
  EXPECT_EQ(w->xs, 64);
  EXPECT_EQ(w->ys, 48);
  const u32 colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0x808080, 0xFFFFFF, 0x123456};
  u32 before = 0;  // the colour shown before (black at first)
  for (u32 c : colours) {
    SCOPED_TRACE(c);
    auto all = [](const std::vector<u32>& px, u32 v) {
      for (u32 p : px)
        if (p != v) return false;
      return true;
    };
    EXPECT_TRUE(showuntil(
        w, 64, 48,
        [&](frame& f) {
          EXPECT_EQ(f.format, 888u);
          EXPECT_EQ(f.pitch, drvd3d_pitch(64, 888));
          for (u32 y = 0; y < f.height; y++)
            for (u32 x = 0; x < f.width; x++) f.at(x, y) = c;
        },
        [&](const std::vector<u32>& px) { return all(px, c); },
        [&](const std::vector<u32>& px) { return all(px, before); }));
    before = c;
  }
}

// One texel to a pixel: every pixel of a picture with a value of its own,
// upright, with each drop, and turned by 90 degrees.
TEST_F(D3dTest, EachPixelWhereTheFramePutsIt) {
  start();
  struct Case {
    const char* options;
    u32 framew, frameh;  // what nextframe hands out
    u32 winw, winh;      // the window on the screen
    u8 cd, ld, rot;
  } cases[] = {
      {"window,x=0,y=0,xs=96,ys=64", 96, 64, 96, 64, 0, 0, 0},
      {"window,x=0,y=0,xs=96,ys=64,linedrop", 96, 32, 96, 64, 0, 1, 0},
      {"window,x=0,y=0,xs=96,ys=64,coldrop", 48, 64, 96, 64, 1, 0, 0},
      {"window,x=0,y=0,xs=96,ys=64,rotate90", 96, 64, 64, 96, 0, 0, 1},
      // A side above 256 needs a texture of 512.
      {"window,x=0,y=0,xs=300,ys=20", 300, 20, 300, 20, 0, 0, 0},
  };
  // A value per frame pixel that no other pixel of the frame has.
  auto value = [](u32 x, u32 y) { return (x & 0xFF) << 16 | (y & 0xFF) << 8 | ((x >> 8) << 4 | (y >> 8)); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    rtgrwin* w = open(c.options);
    ASSERT_NE(w, nullptr);
    XWindowAttributes a = attributes(w->drvwin.handle);
    EXPECT_EQ(static_cast<u32>(a.width), c.winw);
    EXPECT_EQ(static_cast<u32>(a.height), c.winh);
    EXPECT_EQ(w->linedrop, c.ld);
    EXPECT_EQ(w->coldrop, c.cd);
    std::vector<u32> want(c.winw * c.winh);
    for (u32 sy = 0; sy < c.winh; sy++)
      for (u32 sx = 0; sx < c.winw; sx++) {
        u32 fx = c.rot ? c.framew - 1 - sy / (c.cd + 1) : sx / (c.cd + 1);
        u32 fy = c.rot ? sx / (c.ld + 1) : sy / (c.ld + 1);
        want[sy * c.winw + sx] = value(fx, fy);
      }
    std::vector<u32> last;
    bool shown = showuntil(
        w, c.winw, c.winh,
        [&](frame& f) {
          ASSERT_EQ(f.width, c.framew);
          ASSERT_EQ(f.height, c.frameh);
          for (u32 y = 0; y < f.height; y++)
            for (u32 x = 0; x < f.width; x++) f.at(x, y) = value(x, y);
        },
        [&](const std::vector<u32>& px) {
          last = px;
          return px == want;
        });
    if (!shown && last.size() == want.size()) {
      for (u32 i = 0, n = 0; i < want.size() && n < 5; i++)
        if (last[i] != want[i] && ++n)
          ADD_FAILURE() << "pixel " << i % c.winw << "," << i / c.winw << ": " << std::hex << last[i] << " not "
                        << want[i];
    }
    EXPECT_TRUE(shown);
  }
}

TEST_F(D3dTest, Frames565) {
  start();
  rtgrwin* w = open("window,x=0,y=0,xs=40,ys=30,format=565");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->format, 565u);
  // 5-6-5 values whose top bits the screen keeps.
  auto value = [](u32 x, u32 y) { return static_cast<u16>((x & 31) << 11 | (y & 63) << 5 | ((x + y) & 31)); };
  EXPECT_TRUE(showuntil(
      w, 40, 30,
      [&](frame& f) {
        ASSERT_EQ(f.format, 565u);
        ASSERT_EQ(f.pitch, drvd3d_pitch(40, 565));
        for (u32 y = 0; y < f.height; y++)
          for (u32 x = 0; x < f.width; x++) static_cast<u16*>(f.pixels)[y * (f.pitch / 2) + x] = value(x, y);
      },
      [&](const std::vector<u32>& px) {
        for (u32 y = 0; y < 30; y++)
          for (u32 x = 0; x < 40; x++) {
            u32 p = px[y * 40 + x];
            u16 v = value(x, y);
            if ((p >> 19) != (v >> 11u) || ((p >> 10) & 63) != ((v >> 5) & 63u) || ((p >> 3) & 31) != (v & 31u))
              return false;
          }
        return true;
      }));
}

TEST_F(D3dTest, FullScreenCoversTheMonitor) {
  start();
  rtgrwin* w = open("title=full");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->xs, 640);
  EXPECT_EQ(w->ys, 480);
  EXPECT_TRUE(showuntil(
      w, 640, 480,
      [](frame& f) {
        for (u32 y = 0; y < f.height; y++)
          for (u32 x = 0; x < f.width; x++) f.at(x, y) = x < 320 ? 0x00FF8000 : 0x000080FF;
      },
      [](const std::vector<u32>& px) { return px[0] == 0xFF8000 && px[639] == 0x80FF && px[479 * 640] == 0xFF8000; }));
}

// Without GL the window opens on "gdi", after the line that names the driver
// asked for.
TEST_F(D3dTest, WithoutGlTheWindowOpensOnGdi) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool libglmissing;
    const char* reason;
  } cases[] = {
      {"no GLX", {"-screen", "0", "640x480x24", "-extension", "GLX"}, false, "d3d: no GLX on the X display\n"},
      {"no libGL", {"-screen", "0", "640x480x24"}, true, "d3d: cannot load libGL.so.1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.args);
    drvd3d_setlibglmissing(c.libglmissing);
    testutil_capture log;
    rtgrwin* w = open("window,driver=d3d,x=0,y=0,xs=32,ys=32", false);
    EXPECT_EQ(log.text(), std::string(c.reason) + "didn't find driver d3d, use default\n");
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->drivername, "gdi");
    EXPECT_EQ(w->norealtime, 1);
    driverblock b;
    driver_initblock(&b);
    b.memory = &mem;
    driver_call(DRVOP_DESCRIBE, DRIVER_D3D, &b);
    EXPECT_EQ(b.out[0], DRVSTATUS_FAILED);
    void* p;
    u32 fmt, width, height, pitch;
    ASSERT_EQ(rtgrwin_nextframe(w, &p, &fmt, &width, &height, &pitch), 1);
    for (u32 i = 0; i < 32 * 32; i++) static_cast<u32*>(p)[i] = 0x00336699;
    rtgrwin_showframe(w);
    EXPECT_EQ(xvfb_grab(oracle, 0, 0, 32, 32), std::vector<u32>(32 * 32, 0x00336699));
    rtgrwin_close(w);
    drvd3d_setlibglmissing(false);
  }
}

}  // namespace
