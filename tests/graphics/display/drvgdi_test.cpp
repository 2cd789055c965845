// The "gdi" driver under a private Xvfb: frames shown through each image
// road, window sizes, styles, moving, monitors, the window table, a lost
// server, and refused allocations.
#include "graphics/display/drvgdi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/os/os_process.h"
#include "runtime/os/os_system.h"
#include "runtime/str.h"
#include "support/allocfail.h"
#include "support/testutil.h"
#include "xdisplay_fixture.h"

namespace {

// The top byte stays 0, so on a 24-bit screen a word can be compared with the screen as it is.
// pattern(10, 20, 1) has red 31, green 100 and blue 10 ^ 20 = 30, which makes 0x1F641E. The seed
// moves red alone.
u32 pattern(u32 x, u32 y, u32 seed) { return ((x * 3 + seed) & 0xFF) << 16 | ((y * 5) & 0xFF) << 8 | ((x ^ y) & 0xFF); }

// Both words as the server keeps them: 565 on a 16-bit screen.
u32 onscreen(u32 p, u32 depth) { return depth == 16 ? (p & 0xF80000) | (p & 0xFC00) | (p & 0xF8) : p; }

struct GdiTest : XDisplayTest {
  // Draws a pattern into the next frame, shows it, and reads the screen.
  void showandcheck(rtgrwin* w, u32 seed, u32 depth) {
    // An ASSERT in here returns from this helper only; the calling test carries on with its next
    // line.
    void* p;
    u32 fmt, width, height, pitch;
    ASSERT_EQ(rtgrwin_nextframe(w, &p, &fmt, &width, &height, &pitch), 1);
    ASSERT_EQ(fmt, 888u);
    // pitch counts bytes and may exceed width * 4, so rows are stepped by pitch / 4 words.
    for (u32 y = 0; y < height; y++)
      for (u32 x = 0; x < width; x++) static_cast<u32*>(p)[y * (pitch / 4) + x] = pattern(x, y, seed);
    rtgrwin_showframe(w);
    std::vector<u32> got = grab(w->x, w->y, width, height);
    // Stops a short or empty grab before got is indexed below.
    ASSERT_EQ(got.size(), static_cast<size_t>(width) * height);
    u32 bad = 0;
    for (u32 y = 0; y < height; y++)
      for (u32 x = 0; x < width; x++) {
        // Both sides lose the bits a 16-bit screen cannot hold: 0x1F641E becomes 0x186418 there.
        // At depth 24 the comparison is exact.
        u32 want = onscreen(pattern(x, y, seed), depth), have = onscreen(got[y * width + x], depth);
        // bad goes up for each wrong pixel, but only the first three are printed; the check after
        // the loops reports the total.
        if (want != have && bad++ < 3) ADD_FAILURE() << "pixel " << x << "," << y << ": " << have << " not " << want;
      }
    EXPECT_EQ(bad, 0u);
  }
};

// The frame the window shows is the frame drawn, over each road an image
// takes to the server: a shared segment, the connection (no MIT-SHM, or an
// attach the server refuses), and a 16-bit screen the words are converted for.
TEST_F(GdiTest, ShowsTheFrameDrawn) {
  // shared is what the window should end up with, not what the server offers: it is false for the
  // refused attach and the 16-bit screen too, though neither turns the extension off.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool badsegment;
    bool shared;
    u32 depth;
  } cases[] = {
      {"shared memory", {"-screen", "0", "640x480x24"}, false, true, 24},
      {"no MIT-SHM", {"-screen", "0", "640x480x24", "-extension", "MIT-SHM"}, false, false, 24},
      {"attach refused", {"-screen", "0", "640x480x24"}, true, false, 24},
      {"16-bit screen", {"-screen", "0", "640x480x16"}, false, false, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.args);
    // The switch has to be set before the open, because the image is made there: shminfo is
    // checked below before any frame has been asked for.
    drvgdi_testbadsegment(c.badsegment);
    rtgrwin w{};
    testutil_capture log;
    ASSERT_EQ(rtgrwin_open(&w, "window,norealtime,x=10,y=20,xs=400,ys=300,title=frames", &mem), 1);
    std::string text = log.text();
    drvgdi_testbadsegment(false);
    EXPECT_STREQ(w.drivername, "gdi");
    EXPECT_EQ(w.dib.shminfo != nullptr, c.shared);
    // Xlib's default handler for a protocol error ends the process. This line in the log shows
    // that the driver handled the refusal itself, and the open still returned 1.
    if (c.badsegment) {
      EXPECT_NE(text.find("gdi: x error"), std::string::npos) << text;
    }
    // The client area is the size asked for.
    XWindowAttributes a = attributes(w.drvwin.handle);
    EXPECT_EQ(a.width, 400);
    EXPECT_EQ(a.height, 300);
    EXPECT_EQ(a.x, 10);
    EXPECT_EQ(a.y, 20);
    EXPECT_EQ(a.map_state, IsUnmapped) << "shown with the first frame";
    showandcheck(&w, 1, c.depth);
    EXPECT_EQ(attributes(w.drvwin.handle).map_state, IsViewable);
    // Seed 77 shifts every red value by 76, more than the 8 steps lost in 565, so the first frame
    // left on the screen would fail at each pixel on either depth.
    showandcheck(&w, 77, c.depth);
    rtgrwin_close(&w);
    rtgrwin_free(&w);
  }
}

// Styles are the properties a window manager reads, set before the first map.
TEST_F(GdiTest, StylesAsProperties) {
  start();
  // The class is the program's name alone, the same in every run, so that
  // window rules and a menu entry's StartupWMClass match; the process is
  // named by _NET_WM_PID.
  char prog[1000];
  os_programname(prog);
  const std::string wmclass = prog;
  // Bits of the test's own, so that the state atoms can be compared as a set, whatever their order
  // in the property.
  enum : u32 { ABOVE = 1, FULL = 2, SKIP = 4 };
  struct Case {
    const char* options;
    long decorations;  // -1: not asked
    long functions;    // -1: no function hints
    u32 states;
    bool utility, input, fixed, iconic;
  } cases[] = {
      // Caption and system menu: border, title, menu; moving and closing.
      {"window,norealtime,title=Hi", 2 | 8 | 16, 4 | 32, 0, false, true, true, false},
      // No title: no decorations, a utility window off the task bar.
      {"window,norealtime", 0, 4 | 32, SKIP, true, true, true, false},
      {"window,norealtime,title=T,stayontop", 2 | 8 | 16, 4 | 32, ABOVE, false, false, true, false},
      {"window,norealtime,title=T,minimizebutton", 2 | 8 | 16 | 32, 4 | 32 | 8, 0, false, true, true, false},
      {"window,norealtime,title=T,startminimized", 2 | 8 | 16, 4 | 32, 0, false, true, true, true},
      {"norealtime,title=T", 0, -1, FULL, false, true, true, false},
      {"norealtime,stayontop", 0, -1, FULL | ABOVE, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    rtgrwin w{};
    // The size is added to the full-screen rows as well, where it must not win: their window is
    // checked to be 640x480 further down.
    ASSERT_EQ(rtgrwin_open(&w, (std::string(c.options) + ",xs=120,ys=90").c_str(), &mem), 1);
    u64 win = w.drvwin.handle;
    XClassHint cls{};
    ASSERT_TRUE(XGetClassHint(oracle, win, &cls));
    EXPECT_EQ(std::string(cls.res_name), wmclass);
    EXPECT_EQ(std::string(cls.res_class), wmclass);
    // XGetClassHint allocates both strings and the caller frees them; the comparisons above work
    // on copies.
    XFree(cls.res_name);
    XFree(cls.res_class);
    EXPECT_EQ(prop32(win, "_NET_WM_PID"), std::vector<long>{static_cast<long>(os_processid())});
    std::vector<long> protocols = prop32(win, "WM_PROTOCOLS");
    ASSERT_EQ(protocols.size(), 1u);
    EXPECT_EQ(static_cast<Atom>(protocols[0]), atom("WM_DELETE_WINDOW"));
    std::vector<long> mwm = prop32(win, "_MOTIF_WM_HINTS");
    // The words are flags, functions, decorations, input mode and status. The size must be right
    // before any of them is indexed.
    ASSERT_EQ(mwm.size(), 5u);
    EXPECT_EQ(mwm[2], c.decorations);
    // Bit 0 of the flags says that the functions word counts. Full-screen windows leave it clear,
    // so that word is not looked at for them.
    EXPECT_EQ((mwm[0] & 1) != 0, c.functions >= 0);
    if (c.functions >= 0) {
      EXPECT_EQ(mwm[1], c.functions);
    }
    std::vector<long> st = prop32(win, "_NET_WM_STATE");
    u32 states = 0;
    for (long a : st) {
      if (static_cast<Atom>(a) == atom("_NET_WM_STATE_ABOVE")) states |= ABOVE;
      if (static_cast<Atom>(a) == atom("_NET_WM_STATE_FULLSCREEN")) states |= FULL;
      if (static_cast<Atom>(a) == atom("_NET_WM_STATE_SKIP_TASKBAR")) states |= SKIP;
    }
    // The loop skips atoms it does not know, and a repeated atom sets its bit once. Comparing the
    // counts catches both: FULL | ABOVE must come from exactly two atoms.
    EXPECT_EQ(st.size(), static_cast<size_t>(__builtin_popcount(states)));
    EXPECT_EQ(states, c.states);
    std::vector<long> type = prop32(win, "_NET_WM_WINDOW_TYPE");
    // For the rows without utility this passes with no type property at all as well as with a
    // different type.
    EXPECT_EQ(type.size() == 1 && static_cast<Atom>(type[0]) == atom("_NET_WM_WINDOW_TYPE_UTILITY"), c.utility);
    XWMHints* h = XGetWMHints(oracle, win);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->input != 0, c.input);
    EXPECT_EQ(h->initial_state, c.iconic ? IconicState : NormalState);
    XFree(h);
    XSizeHints sz{};
    long supplied;
    ASSERT_TRUE(XGetWMNormalHints(oracle, win, &sz, &supplied));
    // Equal minimum and maximum sizes are how a window manager is told not to resize a window.
    // Both flags must be present for the two sizes to mean anything.
    EXPECT_EQ((sz.flags & (PMinSize | PMaxSize)) == (PMinSize | PMaxSize), c.fixed);
    EXPECT_EQ(sz.min_width, sz.max_width);
    // No frame is shown in this test, so a viewable window can only have been mapped by the open
    // itself.
    EXPECT_EQ(attributes(win).map_state, c.iconic ? IsViewable : IsUnmapped) << "a minimised start is shown at once";
    if (c.states & FULL) {
      XWindowAttributes a = attributes(win);
      EXPECT_EQ(a.x, 0);
      EXPECT_EQ(a.width, 640);
      EXPECT_EQ(a.height, 480);
    }
    rtgrwin_close(&w);
    rtgrwin_free(&w);
  }
}

TEST_F(GdiTest, TitleInBothNameProperties) {
  start();
  // oldtype is the type expected on WM_NAME. STRING means Latin-1, which has no euro sign, so the
  // second title needs UTF8_STRING. Its literal is split because the e after \x9F would otherwise
  // be read as another hex digit.
  struct Case {
    const char* title;
    const char* oldtype;
  } cases[] = {{"Lamps", "STRING"},
               {"Gr\xC3\xBC\xC3\x9F"
                "e \xE2\x82\xAC",
                "UTF8_STRING"}};
  for (const Case& c : cases) {
    rtgrwin w{};
    ASSERT_EQ(rtgrwin_open(&w, (std::string("window,norealtime,xs=50,ys=40,title=") + c.title).c_str(), &mem), 1);
    Atom type;
    EXPECT_EQ(propbytes(w.drvwin.handle, "_NET_WM_NAME", &type), c.title);
    EXPECT_EQ(type, atom("UTF8_STRING"));
    EXPECT_EQ(propbytes(w.drvwin.handle, "WM_NAME", &type), c.title);
    EXPECT_EQ(type, atom(c.oldtype));
    rtgrwin_close(&w);
    rtgrwin_free(&w);
  }
}

TEST_F(GdiTest, SizesAndPosition) {
  start();
  // Heights below 10 are percentages with the sign turned: -50 gives 480 * 50 / 100 = 240, while 5
  // counts as -5 percent and falls back to 100 pixels.
  struct Case {
    const char* options;
    i32 x, y, w, h;  // w 0: refused
    const char* log;
  } cases[] = {
      {"window,norealtime,x=7,y=9,xs=100,ys=-50", 7, 9, 100, 240, ""},  // half the 480-pixel monitor
      {"window,norealtime,xs=100,ys=5", 0, 0, 100, 100, ""},
      {"window,norealtime,xs=20000,ys=100", 0, 0, 0, 0, "gdi: window size 20000x100 refused\n"},
      {"window,norealtime,xs=100,ys=0", 0, 0, 0, 0, "gdi: window size 100x0 refused\n"},
      {"window,norealtime,xs=100,ys=100,monitor=3", 0, 0, 0, 0, "gdi: no monitor 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    rtgrwin w{};
    testutil_capture log;
    u8 ok = rtgrwin_open(&w, c.options, &mem);
    // The whole log is compared, so a window that opens must not write a line.
    EXPECT_EQ(log.text(), c.log);
    ASSERT_EQ(ok, c.w != 0);
    if (!ok) continue;
    XWindowAttributes a = attributes(w.drvwin.handle);
    EXPECT_EQ(a.x, c.x);
    EXPECT_EQ(a.y, c.y);
    EXPECT_EQ(a.width, c.w);
    EXPECT_EQ(a.height, c.h);
    // The record holds the height in pixels that was worked out, not the percentage in the
    // options.
    EXPECT_EQ(w.ys, c.h);
    // The negative y puts the top edge above the screen, so the position has to stay signed all
    // the way to the server.
    rtgrwin_setpos(&w, 123, -45);
    a = attributes(w.drvwin.handle);
    EXPECT_EQ(a.x, 123);
    EXPECT_EQ(a.y, -45);
    rtgrwin_close(&w);
    rtgrwin_free(&w);
  }
}

// Resized from outside, a window keeps its frame at the top left over black.
TEST_F(GdiTest, ResizedFromOutsideKeepsTheFrameTopLeft) {
  start();
  rtgrwin w{};
  ASSERT_EQ(rtgrwin_open(&w, "window,norealtime,xs=64,ys=48,title=r", &mem), 1);
  void* p;
  u32 fmt, width, height, pitch;
  ASSERT_EQ(rtgrwin_nextframe(&w, &p, &fmt, &width, &height, &pitch), 1);
  // Running straight through the words relies on a pitch of 64 * 4 = 256 bytes, with no padding
  // between rows.
  for (u32 i = 0; i < 64 * 48; i++) static_cast<u32*>(p)[i] = 0x00C08040;
  rtgrwin_showframe(&w);
  XResizeWindow(oracle, w.drvwin.handle, 100, 80);
  // The two connections have no order between them. The sync makes sure the server has resized the
  // window before the driver draws into it.
  XSync(oracle, False);
  // Shown again without a nextframe in between, so the picture must still be the one filled above.
  rtgrwin_showframe(&w);
  std::vector<u32> got = grab(0, 0, 100, 80);
  ASSERT_EQ(got.size(), 8000u);
  // Of the 8000 pixels, 64 * 48 = 3072 carry the frame and the other 4928 must be black.
  for (u32 y = 0; y < 80; y++)
    for (u32 x = 0; x < 100; x++) ASSERT_EQ(got[y * 100 + x], x < 64 && y < 48 ? 0x00C08040u : 0u) << x << "," << y;
  rtgrwin_close(&w);
  rtgrwin_free(&w);
}

TEST_F(GdiTest, TwoMonitorsFromXinerama) {
  start({"+xinerama", "-screen", "0", "640x480x24", "-screen", "1", "800x600x24"});
  driverblock b;
  driver_initblock(&b);
  b.memory = &mem;
  ASSERT_EQ(driver_call(DRVOP_OPEN, DRIVER_GDI, &b), 1);
  EXPECT_EQ(b.out[16], 2u);
  EXPECT_EQ(b.out[17], 1u);
  const u32 sizes[2][2] = {{640, 480}, {800, 600}};
  for (u32 i = 0; i < 2; i++) {
    // The reset clears inputs and outputs but keeps memory, which is why memory is set only once,
    // before the open.
    driver_resetblock(&b);
    b.in[0] = i;
    ASSERT_EQ(driver_call(DRVOP_MONITOR, DRIVER_GDI, &b), 1);
    EXPECT_EQ(b.out[2], sizes[i][0]);
    EXPECT_EQ(b.out[3], sizes[i][1]);
  }
  driver_resetblock(&b);
  b.in[0] = 2;
  // Monitor 2 is one past the last. The 9 is planted so that the 0 found afterwards proves the
  // refused call cleared its outputs.
  b.out[2] = 9;
  EXPECT_EQ(driver_call(DRVOP_MONITOR, DRIVER_GDI, &b), 0);
  EXPECT_EQ(b.out[2], 0u);
  // This window is never opened; its monitor number alone selects which size comes back.
  rtgrwin w{};
  w.monitor = 1;
  u32 sw = 0, sh = 0;
  rtgrwin_screensize(&w, &mem, 1, &sw, &sh);
  EXPECT_EQ(sw, 800u);
  EXPECT_EQ(sh, 600u);
}

// Windows are found by their X window; the table goes with the last one.
TEST_F(GdiTest, WindowTableFollowsTheWindows) {
  start();
  rtgrwin a{}, b{};
  ASSERT_EQ(rtgrwin_open(&a, "window,norealtime,xs=40,ys=30", &mem), 1);
  ASSERT_EQ(rtgrwin_open(&b, "window,norealtime,xs=40,ys=30", &mem), 1);
  EXPECT_NE(a.drvwin.handle, b.drvwin.handle);
  drvgdiconn* c = drvgdi_conn();
  EXPECT_EQ(drvgdi_findwindow(c, a.drvwin.handle), &a.drvwin);
  EXPECT_EQ(drvgdi_findwindow(c, b.drvwin.handle), &b.drvwin);
  rtgrwin_close(&a);
  // Removing one window must leave the other one findable.
  EXPECT_EQ(drvgdi_findwindow(c, b.drvwin.handle), &b.drvwin);
  EXPECT_NE(c->table, nullptr);
  // Taken before the close, so the lookups below do not depend on what closing leaves in the
  // record.
  u64 gone = b.drvwin.handle;
  rtgrwin_close(&b);
  EXPECT_EQ(c->table, nullptr);
  EXPECT_EQ(c->cap, 0u);
  // With the table gone and its capacity 0, a lookup must still answer null.
  EXPECT_EQ(drvgdi_findwindow(c, gone), nullptr);
  XWindowAttributes attr;
  // The oracle asks over another connection, so the driver's destroy request must have reached the
  // server first.
  syncdriver();
  testutil_capture quiet;  // the oracle's own error for the window that is gone
  EXPECT_EQ(XGetWindowAttributes(oracle, gone, &attr), 0);
  quiet.text();
  rtgrwin_free(&a);
  rtgrwin_free(&b);
  // A window opened after the table has gone must get a new one, reached through the same
  // connection record c.
  rtgrwin n{};
  ASSERT_EQ(rtgrwin_open(&n, "window,norealtime,xs=40,ys=30", &mem), 1);
  EXPECT_EQ(drvgdi_findwindow(c, n.drvwin.handle), &n.drvwin);
  rtgrwin_close(&n);
  rtgrwin_free(&n);
}

// The frame image shared by the connection's windows follows the size of
// the window it is asked for.
TEST_F(GdiTest, SharedFrameIsMadeAgainForAnotherSize) {
  start();
  rtgrwin a{}, b{};
  ASSERT_EQ(rtgrwin_open(&a, "window,norealtime,x=0,y=0,xs=64,ys=48", &mem), 1);
  ASSERT_EQ(rtgrwin_open(&b, "window,norealtime,x=100,y=0,xs=100,ys=80", &mem), 1);
  // The sizes go up and back down, so the expected row lengths are 256, 400 and 256 bytes. An
  // image kept from the larger window would show up in the third step. The windows do not overlap,
  // so each grab sees its own.
  struct Step {
    rtgrwin* w;
    u32 width, height, colour;
  } steps[] = {{&a, 64, 48, 0x112233}, {&b, 100, 80, 0x445566}, {&a, 64, 48, 0x778899}};
  for (const Step& s : steps) {
    driverblock* blk = &s.w->blk;
    ASSERT_EQ(driver_call(DRVOP_BEGINSHARED, DRIVER_GDI, blk), 1);
    EXPECT_EQ(blk->out[0], s.width * 4);
    EXPECT_EQ(blk->out[1], 888u);
    u32* px = static_cast<u32*>(blk->outptr[0]);
    for (u32 i = 0; i < s.width * s.height; i++) px[i] = s.colour;
    // Nothing here calls rtgrwin_showframe, so this call has to bring the window onto the screen
    // as well as the picture.
    ASSERT_EQ(driver_call(DRVOP_ENDSHARED, DRIVER_GDI, blk), 1);
    std::vector<u32> got = grab(s.w->x, s.w->y, s.width, s.height);
    EXPECT_EQ(got, std::vector<u32>(s.width * s.height, s.colour));
  }
  rtgrwin_close(&a);
  rtgrwin_close(&b);
  rtgrwin_free(&a);
  rtgrwin_free(&b);
}

// A server that goes away: the window's thread lives on, each window gets
// one close event, and later calls do nothing.
TEST_F(GdiTest, LostServerClosesTheWindows) {
  start();
  XCloseDisplay(oracle);  // the test's own connection would end the process
  oracle = nullptr;
  // The handshake between the threads: 0 while opening, -1 if that failed, 1 once the window is
  // shown, 2 once the server is killed, 3 when the owner has finished.
  std::atomic<int> stage{0};
  // Filled by the owner thread and read here only after the join, so it needs no lock.
  std::vector<u32> closes;
  std::thread owner([&] {
    rtgrwin w{};
    memory tm;
    memory_create(&tm);
    if (rtgrwin_open(&w, "window,norealtime,xs=40,ys=30,title=gone", &tm) != 1) {
      stage = -1;
      return;
    }
    rtgrwin_showframe(&w);
    stage = 1;
    while (stage.load() != 2) os_sleep(1);
    testutil_capture log;
    for (int i = 0; i < 100; i++) {  // later pumps find a dead connection
      rtgrwin_pumpmessages(&w);
      u32 code, a, b;
      while (rtgrwin_getevent(&w, &code, &a, &b))
        if (code == RTGREVENT_CLOSE) closes.push_back(code);
    }
    rtgrwin_showframe(&w);
    rtgrwin_setpos(&w, 5, 5);
    rtgrwin_close(&w);
    rtgrwin_free(&w);
    EXPECT_NE(log.text().find("display: connection to the X server lost\n"), std::string::npos);
    memory_freemem(&tm);
    stage = 3;
  });
  while (stage.load() == 0) os_sleep(1);
  if (stage.load() != 1) {
    // A std::thread destroyed while still joinable ends the process, so the join must come before
    // FAIL leaves the test.
    owner.join();
    FAIL() << "the window did not open";
  }
  // The owner waits for stage 2, so the server is killed before its first pump.
  server->kill();
  stage = 2;
  owner.join();
  EXPECT_EQ(stage.load(), 3);
  // One close event in all, although the owner pumped a hundred times.
  EXPECT_EQ(closes, std::vector<u32>{RTGREVENT_CLOSE});
}

// Window creation and its image with each allocation refused in turn.
TEST_F(GdiTest, CreationUnderRefusedAllocations) {
  start({"-screen", "0", "640x480x24", "-extension", "MIT-SHM"});
  driverblock open;
  driver_initblock(&open);
  open.memory = &mem;  // the state record outlives the sweep's memory objects
  // Opened ahead of the sweep, so that the refusals fall on the window and its image, not on
  // setting up the connection.
  ASSERT_EQ(driver_call(DRVOP_OPEN, DRIVER_GDI, &open), 1);
  drvwindow win;
  dibrecord dib;
  fifo events;
  driverblock b;
  u32 refused = allocfail_sweep({
      [&](memory* m) {
        // Both records start zeroed, so the cleanup finds defined values even when an attempt
        // stops before filling them.
        memset(&win, 0, sizeof win);
        memset(&dib, 0, sizeof dib);
        fifo_init(&events, m);
        fifo_setfixed(&events, 30);
        driver_initblock(&b);
        b.memory = m;
      },
      [&] {
        b.in[DRVIN_WIDTH] = 200;
        b.in[DRVIN_HEIGHT] = 100;
        b.inptr[DRVPTR_WINDOW] = &win;
        b.inptr[DRVPTR_EVENTS] = &events;
        if (!driver_call(DRVOP_CREATEWINDOW, DRIVER_GDI, &b)) return false;
        // The reset drops the sizes and pointers of the first call but keeps memory, so the
        // allocations of the second call still go through m.
        driver_resetblock(&b);
        b.in[0] = 200;
        b.in[1] = 100;
        b.inptr[DRVPTR_WINDOW] = &win;
        b.inptr[1] = &dib;
        return driver_call(DRVOP_OFFSCREEN, DRIVER_GDI, &b) == 1;
      },
      [&](bool ok) {
        // A failed attempt must not leave pixels behind.
        EXPECT_EQ(dib.pixels != nullptr, ok);
        // Writes the last pixel, index 19999, to show that the image really has room for all 200 *
        // 100 words.
        if (ok) static_cast<u32*>(dib.pixels)[200 * 100 - 1] = 7;
      },
      [&] {
        driver_resetblock(&b);
        b.inptr[DRVPTR_WINDOW] = &win;
        driver_call(DRVOP_CLOSE, DRIVER_GDI, &b);
        drvgdi_freedib(&dib);
        fifo_free(&events);
      },
  });
  // Guards against a sweep that refused nothing and so proved nothing.
  EXPECT_GT(refused, 0u);
  // No window may stay registered after the sweep, whichever step its creation stopped at.
  EXPECT_EQ(drvgdi_conn()->table, nullptr);
}

}  // namespace
