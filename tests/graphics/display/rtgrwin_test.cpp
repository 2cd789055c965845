// The window layer without an X server: its option text, the choice of a
// driver, the ring of frame slots, opening in both modes and its faults,
// on the two fake drivers of rtgrwin_fixture.h.
#include "graphics/display/rtgrwin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtgrwin_fixture.h"
#include "runtime/str.h"
#include "support/allocfail.h"
#include "support/memcheck.h"
#include "support/testutil.h"

namespace {

// ---- options ----------------------------------------------------------------

struct Parsed {
  u8 windowed = 0;
  i32 x = 0, y = 0, xs = 0, ys = 0;
  u32 monitor = 0;
  std::string title, driver;
  u32 format = 0;
  u32 slots = 4;
  u8 linedrop = 0, coldrop = 0, smooth = 0, norealtime = 0, rotate90 = 0, stayontop = 0, minimize = 0, startmin = 0;
  bool operator==(const Parsed&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Parsed& p) {
  return o << "win" << int(p.windowed) << " " << p.x << "," << p.y << " " << p.xs << "x" << p.ys << " mon" << p.monitor
           << " title'" << p.title << "' driver'" << p.driver << "' fmt" << p.format << " slots" << p.slots << " ld"
           << int(p.linedrop) << " cd" << int(p.coldrop) << " aa" << int(p.smooth) << " nrt" << int(p.norealtime)
           << " rot" << int(p.rotate90) << " top" << int(p.stayontop) << " minb" << int(p.minimize) << " smin"
           << int(p.startmin);
}

Parsed parse(const std::string& text) {
  rtgrwin w{};
  w.slotcount = 4;
  char title[256] = "", driver[256] = "";
  rtgrwin_options(&w, text.c_str(), title, driver);
  Parsed p;
  p.windowed = w.windowed;
  p.x = w.x, p.y = w.y, p.xs = w.xs, p.ys = w.ys;
  p.monitor = w.monitor;
  p.title = title;
  p.driver = driver;
  p.format = w.format;
  p.slots = w.slotcount;
  p.linedrop = w.linedrop, p.coldrop = w.coldrop, p.smooth = w.smooth, p.norealtime = w.norealtime;
  p.rotate90 = w.rotate90, p.stayontop = w.stayontop, p.minimize = w.minimizebutton, p.startmin = w.startminimized;
  if (w.norealtime) {
    EXPECT_EQ(w.direct, 1) << text;
  }
  return p;
}

TEST(RtgrwinOptions, Table) {
  std::string longtitle(300, 'a');
  std::string umlauts;
  for (int i = 0; i < 128; i++) umlauts += "\xC3\xA4";  // 256 bytes: the last one is cut whole
  struct Case {
    std::string text;
    Parsed want;
  };
  auto with = [](auto f) {
    Parsed p;
    f(p);
    return p;
  };
  std::vector<Case> cases = {
      {"", {}},
      {"window", with([](Parsed& p) { p.windowed = 1; })},
      {"windowed,x=10,y=-20,xs=640,ys=-50",
       with([](Parsed& p) { p.windowed = 1, p.x = 10, p.y = -20, p.xs = 640, p.ys = -50; })},
      {"monitor=2,format=565", with([](Parsed& p) { p.monitor = 2, p.format = 565; })},
      {"title=Lamp control,driver=gdi", with([](Parsed& p) { p.title = "Lamp control", p.driver = "gdi"; })},
      // Split at the first '=' only.
      {"title=a=b", with([](Parsed& p) { p.title = "a=b"; })},
      {"title=", {}},
      // Keys are exact; a key that needs a value and has none is ignored.
      {"X=5,xs5,Window,x,title,driver,backbuffers", {}},
      {"norealtime", with([](Parsed& p) { p.norealtime = 1, p.format = 888; })},
      {"format=565,norealtime", with([](Parsed& p) { p.norealtime = 1, p.format = 888; })},
      {"linedrop,coldrop,rotate90,stayontop,minimizebutton,startminimized,fullscreen",
       with([](Parsed& p) { p.linedrop = p.coldrop = p.rotate90 = p.stayontop = p.minimize = p.startmin = 1; })},
      {"antialiasing=0", {}},
      {"antialiasing=3", with([](Parsed& p) { p.smooth = 1; })},
      // Slot counts below 4 and above 16 are clamped.
      {"backbuffers=6", with([](Parsed& p) { p.slots = 6; })},
      {"backbuffers=0", {}},
      {"backbuffers=3", {}},
      {"backbuffers=-7", {}},
      {"backbuffers=16", with([](Parsed& p) { p.slots = 16; })},
      {"backbuffers=17", with([](Parsed& p) { p.slots = 16; })},
      {"backbuffers=260", with([](Parsed& p) { p.slots = 16; })},
      // Titles keep 255 bytes, cut at a character's start.
      {"title=" + longtitle, with([&](Parsed& p) { p.title = longtitle.substr(0, 255); })},
      {"title=" + umlauts, with([&](Parsed& p) { p.title = umlauts.substr(0, 254); })},
      // An item is cut at 499 characters, and the rest of it is no item.
      {"title=" + std::string(493, 'b') + "x=5,y=7",
       with([&](Parsed& p) { p.title = std::string(249, 'b'), p.y = 7; })},
      {",,window,,", with([](Parsed& p) { p.windowed = 1; })},
      {"xs=12,xs=34", with([](Parsed& p) { p.xs = 34; })},
  };
  // The 499-character item's title is 493 characters, cut to 255 bytes.
  cases[22].want.title = std::string(255, 'b');
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.want) << "options '" << c.text.substr(0, 60) << "'";
}

TEST(RtgrwinOptions, DriverItemForgetsTheChosenDriver) {
  rtgrwin w{};
  char title[256] = "", driver[256] = "";
  str_copy(w.drivername, "gdi", 15);
  w.xs = 77;
  rtgrwin_options(&w, "title=x", title, driver);
  EXPECT_STREQ(w.drivername, "gdi");
  EXPECT_EQ(w.xs, 77) << "fields the text does not name keep their values";
  rtgrwin_options(&w, "driver=d3d", title, driver);
  EXPECT_STREQ(w.drivername, "");
  EXPECT_STREQ(driver, "d3d");
}

// ---- driver selection -------------------------------------------------------

TEST_F(FakeDrivers, SelectionTable) {
  struct Case {
    const char* what;
    u32 gdiopens, d3dopens;  // status each driver reaches on open
    const char* requested;
    u8 norealtime;
    const char* want;  // "" = none
    const char* log;
  } cases[] = {
      {"both open: a plain window is real-time", 1, 1, "", 0, "d3d", ""},
      {"norealtime goes to the direct driver", 1, 1, "", 1, "gdi", ""},
      {"a requested driver is taken first", 1, 1, "gdi", 0, "gdi", ""},
      {"a real-time driver may be requested with norealtime", 1, 1, "d3d", 1, "d3d", ""},
      {"an unknown name falls back", 1, 1, "vga", 0, "d3d", "didn't find driver vga, use default\n"},
      {"a failing real-time driver falls back", 1, 2, "d3d", 0, "gdi", "didn't find driver d3d, use default\n"},
      {"without a display nothing opens", 5, 2, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_reset();
    g_fakes[0].openstatus = c.gdiopens;
    g_fakes[1].openstatus = c.d3dopens;
    g_fakes[1].monw = 1280;
    rtgrwin w{};
    w.norealtime = c.norealtime;
    testutil_capture cap;
    bool ok = rtgrwin_selectdriver(&w, &mem, c.requested);
    EXPECT_EQ(cap.text(), c.log);
    EXPECT_EQ(ok, c.want[0] != 0);
    EXPECT_STREQ(w.drivername, c.want);
    if (!ok) continue;
    bool d3d = std::string(c.want) == "d3d";
    EXPECT_EQ(w.driver, d3d ? 1u : 0u);
    EXPECT_EQ(w.direct, d3d ? 0 : 1);
    EXPECT_EQ(w.threadpumps, 1);
    EXPECT_EQ(w.nowindowed, 0);
    // The chosen driver's monitor rectangle.
    EXPECT_EQ(w.monx, d3d ? 10 : 0);
    EXPECT_EQ(w.mony, d3d ? 20 : 0);
    EXPECT_EQ(w.monw, d3d ? 1280 : 1920);
    EXPECT_EQ(w.monh, 1080);
    EXPECT_EQ(w.blk.inptr[DRVPTR_WINDOW], &w.drvwin);
  }
}

// ---- the ring -----------------------------------------------------------------

TEST(RtgrwinRing, QueuedCounts) {
  struct Case {
    u32 wr, rd, slots, want;
  } cases[] = {{1, 0, 4, 1}, {2, 0, 4, 2}, {0, 1, 4, 3}, {3, 3, 4, 4}, {0, 5, 6, 1}, {4, 1, 6, 3}};
  for (const Case& c : cases) EXPECT_EQ(rtgrwin_queued(c.wr, c.rd, c.slots), c.want) << c.wr << "," << c.rd;
}

// A window as a real-time open leaves it, on the fake "d3d", over one-pixel
// slots: every slot ready, the write index at 1.
struct fakering {
  explicit fakering(u32 n) : slots(n), pix(n) {
    for (u32 i = 0; i < n; i++) {
      slots[i].pixels = &pix[i];
      slots[i].width = slots[i].height = 1;
      slots[i].pitch = 4;
      slots[i].format = 888;
      slots[i].ready.store(1);
    }
    w.driver = 1;
    w.slots = slots.data();
    w.slotcount = static_cast<u8>(n);
    w.wr.store(1);
  }
  std::vector<frameslot> slots;
  std::vector<u32> pix;
  rtgrwin w{};
};

// Steps on a fresh ring: 'n' asks for a frame, 'p' presents;
// the expected text holds the slot handed out ("1"), "-" for a refusal, "P"
// for a present and "." for none.
TEST_F(FakeDrivers, RingSequences) {
  struct Case {
    u32 slots;
    const char* steps;
    const char* want;
  } cases[] = {
      // Slot 1 once, then nothing until slot 0 is presented.
      {4, "nnnpnnpnn", "1--P2-P3-"},
      // Six slots: three frames ahead of the present thread.
      {6, "nnnnpnpn", "123-P4P5"},
      // Nothing to present before a frame is handed out; then slot 0, which
      // the opener never drew, goes first.
      {4, "pnp", ".1P"},
      // Wrapping: the slots come round in order.
      {4, "npnpnpnpnpn", "1P2P3P0P1P2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    fake_reset();
    fakering r(c.slots);
    rtgrwin& w = r.w;
    std::vector<u32>& pix = r.pix;
    g_fakes[1].create.in[DRVIN_SLOTCOUNT] = c.slots;
    std::string got;
    for (const char* s = c.steps; *s; s++) {
      if (*s == 'p') {
        got += rtgrwin_present(&w) ? "P" : ".";
        continue;
      }
      void* p;
      u32 fmt, width, height, pitch;
      if (!rtgrwin_nextframe(&w, &p, &fmt, &width, &height, &pitch)) {
        got += "-";
        continue;
      }
      got += std::to_string(static_cast<u32*>(p) - pix.data());
      EXPECT_EQ(pitch, 4u);
    }
    EXPECT_EQ(got, c.want);
  }
}

// The slot being presented is taken before the present runs: a drawing
// thread that asks during the present already gets its next slot (never the
// one presented nor the one before it) and need not catch the moment between
// two presents.
TEST_F(FakeDrivers, NextSlotFreeWhileAPresentRuns) {
  struct Case {
    u32 slots;
    const char* want;  // the slot handed out during each of 8 presents
  } cases[] = {{4, "23012301"}, {6, "45012345"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slots);
    fake_reset();
    fakering r(c.slots);
    rtgrwin& w = r.w;
    std::vector<u32>& pix = r.pix;
    void* p;
    u32 f, wd, h, pitch;
    while (rtgrwin_nextframe(&w, &p, &f, &wd, &h, &pitch)) {
    }
    std::string got;
    u32 clashes = 0;
    g_fakes[1].onpresent = [&](driverblock* b) {
      u32 s = b->in[0], prev = s == 0 ? c.slots - 1 : s - 1;
      if (rtgrwin_nextframe(&w, &p, &f, &wd, &h, &pitch)) {
        u32 k = static_cast<u32>(static_cast<u32*>(p) - pix.data());
        got += std::to_string(k);
        if (k == s || k == prev) clashes++;
      } else {
        got += "-";
      }
      fake_present(b, c.slots);
    };
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(rtgrwin_present(&w), 1);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(clashes, 0u);
  }
}

TEST_F(FakeDrivers, LowWaterWhenFewerThanHalfAreQueued) {
  fakering r(6);
  rtgrwin& w = r.w;
  void* p;
  u32 f, wd, h, pitch;
  std::string lows;
  for (int i = 0; i < 4; i++) {
    rtgrwin_nextframe(&w, &p, &f, &wd, &h, &pitch);
    lows += std::to_string(w.lowwater);
  }
  // Queued 1 and 2 of 6 are low; 3 is not, and 4 is refused.
  EXPECT_EQ(lows, "1100");
}

// ---- opening ----------------------------------------------------------------

TEST_F(FakeDrivers, DirectDriverWindowsDrawIntoTheOffscreenImage) {
  // "driver=gdi" without norealtime: the direct driver fills no slots, so the
  // window is handled as norealtime (frames come from the offscreen image).
  struct Case {
    const char* options;
    u8 driverbuffer;
  } cases[] = {{"window,xs=64,ys=48,driver=gdi", 0}, {"window,xs=64,ys=48,norealtime", 1}};
  u32 base = baseline();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    fake_reset();
    g_fakes[0].offscreenpixels = c.driverbuffer;
    rtgrwin w{};
    ASSERT_EQ(rtgrwin_open(&w, c.options, &mem), 1);
    EXPECT_STREQ(w.drivername, "gdi");
    EXPECT_EQ(w.norealtime, 1);
    EXPECT_EQ(w.direct, 1);
    EXPECT_EQ(w.format, 888u);
    EXPECT_EQ(w.wr.load(), 1);
    void* p;
    u32 fmt, width, height, pitch;
    ASSERT_EQ(rtgrwin_nextframe(&w, &p, &fmt, &width, &height, &pitch), 1);
    EXPECT_EQ(p, w.offscreen.pixels);
    EXPECT_EQ(p != g_fakes[0].buffer.data(), !c.driverbuffer) << "the driver's buffer when it gives one";
    EXPECT_EQ(fmt, 888u);
    EXPECT_EQ(width, 64u);
    EXPECT_EQ(height, 48u);
    EXPECT_EQ(pitch, 256u);
    rtgrwin_showframe(&w);
    rtgrwin_showframe(&w);
    std::vector<i32> want = {DRVOP_CREATEWINDOW, DRVOP_OFFSCREEN, DRVOP_FIRSTFRAME, DRVOP_BEGINPAINT,
                             DRVOP_SETSOURCE,    DRVOP_BLIT,      DRVOP_ENDPAINT,   DRVOP_BEGINPAINT,
                             DRVOP_SETSOURCE,    DRVOP_BLIT,      DRVOP_ENDPAINT};
    EXPECT_EQ(g_fakes[0].ops, want);
    rtgrwin_close(&w);
    EXPECT_EQ(g_fakes[0].ops.back(), DRVOP_CLOSE);
    rtgrwin_free(&w);
    EXPECT_EQ(memory_liveblocks(&mem), base);
  }
}

TEST_F(FakeDrivers, CreationInputs) {
  struct Case {
    const char* options;
    i32 monw;
    u32 full, x, y, w, h, caption;
  } cases[] = {
      {"window,x=5,y=6,xs=300,ys=200,title=T,norealtime", 1920, 0, 5, 6, 300, 200, 1},
      // An empty title: no caption, no system menu.
      {"window,x=5,y=6,xs=300,ys=200,title=,norealtime", 1920, 0, 5, 6, 300, 200, 0},
      // Full screen: the monitor's size, a width over 2000 halved.
      {"x=5,y=6,xs=300,ys=200,title=T,norealtime", 1920, 1, 0, 0, 1920, 1080, 0},
      {"norealtime", 3840, 1, 0, 0, 1920, 1080, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    fake_reset();
    g_fakes[0].monw = c.monw;
    rtgrwin w{};
    ASSERT_EQ(rtgrwin_open(&w, c.options, &mem), 1);
    const driverblock& b = g_fakes[0].create;
    EXPECT_EQ(b.in[DRVIN_FULLSCREEN], c.full);
    EXPECT_EQ(b.in[DRVIN_X], c.x);
    EXPECT_EQ(b.in[DRVIN_Y], c.y);
    EXPECT_EQ(b.in[DRVIN_WIDTH], c.w);
    EXPECT_EQ(b.in[DRVIN_HEIGHT], c.h);
    EXPECT_EQ(b.in[DRVIN_CAPTION], c.caption);
    EXPECT_EQ(b.in[DRVIN_SYSMENU], c.caption);
    EXPECT_EQ(b.inptr[DRVPTR_WINDOW], &w.drvwin);
    EXPECT_EQ(b.inptr[DRVPTR_EVENTS], &w.events);
    EXPECT_EQ(w.xs, static_cast<i32>(c.w));
    rtgrwin_close(&w);
    rtgrwin_free(&w);
  }
}

TEST_F(FakeDrivers, FailedCreationOpensNothing) {
  g_fakes[0].createresult = 0;
  u32 base = baseline();
  rtgrwin w{};
  EXPECT_EQ(rtgrwin_open(&w, "window,xs=64,ys=48,norealtime", &mem), 0);
  EXPECT_EQ(w.isopen, 0);
  void* p;
  u32 f, wd, h, pitch;
  EXPECT_EQ(rtgrwin_nextframe(&w, &p, &f, &wd, &h, &pitch), 0);
  EXPECT_EQ(memory_liveblocks(&mem), base);
  rtgrwin_free(&w);
}

// Real-time windows that cannot have a present thread open in direct mode
// on the direct driver: a monitor beyond the four threads, or an owner that
// keeps no shared records.
TEST_F(FakeDrivers, RealTimeWithoutAPresentThreadOpensDirect) {
  fakeowner owner(&mem);
  rtgrowner noseam{};
  noseam.mem = &mem;
  struct Case {
    const char* options;
    const rtgrowner* owner;
  } cases[] = {{"window,xs=32,ys=32,monitor=4", &owner.rec}, {"window,xs=32,ys=32", &noseam}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    fake_reset();
    rtgrwin w{};
    w.owner = c.owner;
    ASSERT_EQ(rtgrwin_open(&w, c.options, &mem), 1);
    EXPECT_STREQ(w.drivername, "gdi");
    EXPECT_EQ(w.norealtime, 1);
    EXPECT_EQ(w.presenter, nullptr);
    EXPECT_TRUE(owner.shared.empty());
    rtgrwin_close(&w);
    rtgrwin_free(&w);
  }
}

// The present thread fails to make the window: the opener makes it itself,
// in direct mode on "gdi".
TEST_F(FakeDrivers, FailedRealTimeCreationFallsBackToDirect) {
  fakeowner owner(&mem);
  g_fakes[1].createresult = 0;
  rtgrwin w{};
  w.owner = &owner.rec;
  ASSERT_EQ(rtgrwin_open(&w, "window,xs=32,ys=32,title=t", &mem), 1);
  EXPECT_STREQ(w.drivername, "gdi");
  EXPECT_EQ(w.norealtime, 1);
  EXPECT_EQ(w.presenter, nullptr);
  ASSERT_EQ(owner.shared.size(), 1u);
  rtgrmonitor* m = static_cast<rtgrmonitor*>(owner.shared[0].second);
  EXPECT_EQ(m->windows[0].load(), nullptr) << "the present thread let go of the window";
  EXPECT_EQ(g_fakes[0].create.in[DRVIN_CAPTION], 1u);
  rtgrwin_close(&w);
  rtgrwin_free(&w);
  owner.endthreads();
}

// A real-time window stays with its present thread: close leaves it, and
// free keeps it until the thread has ended.
TEST_F(FakeDrivers, RealTimeWindowLivesAsLongAsItsThread) {
  fakeowner owner(&mem);
  rtgrwin w{};
  w.owner = &owner.rec;
  testutil_capture cap;
  ASSERT_EQ(rtgrwin_open(&w, "window,xs=8,ys=8,backbuffers=5", &mem), 1);
  EXPECT_EQ(cap.text(), "vudi start thread for mon 0\n");
  EXPECT_STREQ(w.drivername, "d3d");
  EXPECT_EQ(w.slotcount, 5);
  EXPECT_EQ(w.wr.load(), 1);
  EXPECT_EQ(w.threadpumps, 1);
  rtgrwin_close(&w);
  rtgrwin_free(&w);
  EXPECT_EQ(w.isopen, 1);
  EXPECT_NE(w.slots, nullptr);
  // A second window on the same monitor shares the thread.
  rtgrwin w2{};
  w2.owner = &owner.rec;
  ASSERT_EQ(rtgrwin_open(&w2, "window,xs=8,ys=8", &mem), 1);
  EXPECT_EQ(w2.presenter, w.presenter);
  EXPECT_EQ(owner.shared.size(), 1u);
  owner.endthreads();
  rtgrwin_free(&w);
  rtgrwin_free(&w2);
  EXPECT_EQ(w.slots, nullptr);
  EXPECT_EQ(w.presenter, nullptr);
}

TEST_F(FakeDrivers, ScreenSizeHalvesA3840WideMonitorAndCaches) {
  g_fakes[0].monw = 3840;
  g_fakes[0].monh = 2160;
  rtgrwin w{};
  w.norealtime = 1;
  u32 sw = 1, sh = 1;
  rtgrwin_screensize(&w, &mem, 0, &sw, &sh);
  EXPECT_EQ(sw, 1920u);
  EXPECT_EQ(sh, 2160u);
  g_fakes[0].monw = 1024;
  rtgrwin_screensize(&w, &mem, 0, &sw, &sh);
  EXPECT_EQ(sw, 1920u) << "cached";
  rtgrwin_screensize(&w, &mem, 1, &sw, &sh);
  EXPECT_EQ(sw, 1024u);
  // Nothing opens: the caller's values stay.
  fake_reset();
  g_fakes[0].openstatus = g_fakes[1].openstatus = DRVSTATUS_NOMONITOR;
  rtgrwin w2{};
  sw = sh = 7;
  rtgrwin_screensize(&w2, &mem, 1, &sw, &sh);
  EXPECT_EQ(sw, 7u);
  EXPECT_EQ(sh, 7u);
}

TEST_F(FakeDrivers, EventsComeBackWhole) {
  rtgrwin w{};
  ASSERT_EQ(rtgrwin_open(&w, "window,xs=8,ys=8,norealtime", &mem), 1);
  u32 code, a, b;
  EXPECT_EQ(rtgrwin_getevent(&w, &code, &a, &b), 0);
  // The queue holds 341 whole events; the next is dropped whole.
  for (u32 i = 0; i < 342; i++) fifo_push3(&w.events, 4, i, ~i);
  for (u32 i = 0; i < 341; i++) {
    ASSERT_EQ(rtgrwin_getevent(&w, &code, &a, &b), 1);
    ASSERT_EQ(code, 4u);
    ASSERT_EQ(a, i);
    ASSERT_EQ(b, ~i);
  }
  EXPECT_EQ(rtgrwin_getevent(&w, &code, &a, &b), 0);
  rtgrwin_setpos(&w, 3, 4);
  EXPECT_EQ(g_fakes[0].ops.back(), DRVOP_MOVE);
  rtgrwin_close(&w);
  rtgrwin_free(&w);
}

// Every allocation of a direct-mode open refused in turn: the open fails
// cleanly and leaves nothing behind, or it works.
TEST_F(FakeDrivers, OpenUnderRefusedAllocations) {
  rtgrwin* win = nullptr;
  memory* wm = nullptr;
  u32 refused = allocfail_sweep({
      [&](memory* m) {
        wm = m;
        win = static_cast<rtgrwin*>(memory_allocz(m, sizeof(rtgrwin)));
        ASSERT_NE(win, nullptr);
      },
      [&] { return rtgrwin_open(win, "window,xs=300,ys=200,title=t,norealtime", wm) == 1; },
      [&](bool ok) {
        EXPECT_EQ(win->isopen, ok ? 1 : 0);
        void* p;
        u32 f, width, h, pitch;
        EXPECT_EQ(rtgrwin_nextframe(win, &p, &f, &width, &h, &pitch), ok ? 1 : 0);
        if (ok) static_cast<u32*>(p)[300 * 200 - 1] = 1;
      },
      [&] {
        rtgrwin_close(win);
        rtgrwin_free(win);
        memory_free(wm, win);
      },
  });
  EXPECT_GT(refused, 0u);
}

}  // namespace
