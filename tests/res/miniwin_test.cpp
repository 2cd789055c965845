// The mini window program of the archive, headless against fake peers: its
// start requests, the window's size and squares for the colours the lamps
// have, clicks, long presses, drags and the right click, and what it answers.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "image/image.h"
#include "res/winprogfix.h"
#include "support/golden.h"

namespace {

// Colour codes of lamp segments.
enum : i32 { GREEN = 1, YELLOW = 2, RED = 3, BLUE = 4, WHITE = 5 };

struct seg {
  i32 colour;
  i32 on;
};

class miniwin : public winprogfix {
 public:
  void SetUp() override {
    winprogfix::SetUp();
    settings(20, 3, 30, 40);
    std::vector<i32> gui;
    for (i32 k = 1; k <= 16; k++) gui.push_back(k * 10);
    answers["cfg getguisettings"] = {"guisettings", gui};
  }
  void settings(i32 size, i32 layout, i32 x, i32 y) {
    answers["cfg getminisettings"] = {"minisettings", {4, size, layout, 1, 255, x, y, 0}};
  }
  // A lamp list of one lamp per entry, each with up to four segments.
  static std::vector<i32> lamplist(std::initializer_list<std::vector<seg>> lamps) {
    std::vector<i32> v{static_cast<i32>(lamps.size())};
    for (const auto& segs : lamps) {
      v.insert(v.end(), {7, 1, 0});
      for (u32 s = 0; s < 4; s++) v.push_back(s < segs.size() ? segs[s].colour : 0);
      for (u32 s = 0; s < 4; s++) v.push_back(s < segs.size() ? segs[s].on : 0);
      v.insert(v.end(), {0, 0, 0, 0, 0});
    }
    return v;
  }
  void lamps(std::initializer_list<std::vector<seg>> l) { answers["lamps intlist"] = {"lamps_intlist", lamplist(l)}; }
  // A new list to the group "lamps", as the lamps module broadcasts it.
  void broadcast(std::initializer_list<std::vector<seg>> l) {
    message* msg = messenger_newgroupmessage(&g_messenger, thread, peers["lamps"], "lamps");
    msg_setname(msg, "lamps_intlist");
    for (i32 v : lamplist(l)) msg_addint(msg, static_cast<u32>(v));
    send(msg);
  }
  // Starts the program and lets the answers arrive; what reached the peers.
  std::vector<std::string> run() {
    load("gui/mini.bin");
    frames(20);
    return sent();
  }
  u32 pixel(i32 x, i32 y) {
    image im = picture();
    u32 p = image_getpixel(&im, x, y) & 0xFFFFFF;
    image_free(&im);
    return p;
  }
  void click(i32 x, i32 y, u32 holdframes) {
    rtgrproc_injectevent(&rt, RTGREVENT_LEFTDOWN, static_cast<u32>(x), static_cast<u32>(y));
    frames(holdframes);
    rtgrproc_injectevent(&rt, RTGREVENT_LEFTUP, static_cast<u32>(x), static_cast<u32>(y));
    frames(2);
  }
  void cursor(i32 x, i32 y) { rtgrproc_injectevent(&rt, RTGREVENT_CURSOR, static_cast<u32>(x), static_cast<u32>(y)); }
  // A press at (5, 5) with the pointer at (500, 300) on the screen, the
  // pointer's moves while it is held, the release.
  void gesture(std::initializer_list<std::pair<i32, i32>> moves) {
    cursor(500, 300);
    rtgrproc_injectevent(&rt, RTGREVENT_LEFTDOWN, 5, 5);
    frames(1);
    for (const auto& m : moves) cursor(m.first, m.second);
    rtgrproc_injectevent(&rt, RTGREVENT_LEFTUP, 5, 5);
    frames(2);
  }
  std::string info() {
    send(from(peers["ctrl"], "mini", "info"));
    frames(8);
    std::vector<std::string> s = sent();
    return s.size() == 1 ? s[0] : "(" + std::to_string(s.size()) + " messages)";
  }
};

TEST_F(miniwin, StartsWithItsFourRequestsAndOpensABlockForTwoColours) {
  lamps({{{RED, 1}, {GREEN, 0}}});
  std::vector<std::string> s = run();
  EXPECT_EQ(s, (std::vector<std::string>{"cfg getminisettings", "cfg getguisettings", "lamps intlist"}));
  msggroup* group = messenger_findgroup(&g_messenger, "lamps");
  ASSERT_NE(group, nullptr) << "the mini joins the group through the messenger's host receiver";
  std::vector<std::string> members;
  for (u32 i = 0; i < group->capacity; i++)
    if (group->members[i] != nullptr && group->members[i][0] != 0) members.push_back(group->members[i]);
  EXPECT_EQ(members, std::vector<std::string>{"mini"});
  EXPECT_STREQ(rt.window.options, "xs=40,ys=40,x=30,y=40,norealtime,window,title=,backbuffers=1,stayontop");
  // Red lit and green dark in the top row, the all-off cell and the one past
  // the colours black, the bevel light on top and left, dark right and below.
  EXPECT_EQ(pixel(10, 10), 0xFF0000u);
  EXPECT_EQ(pixel(30, 10), 0x008800u);
  EXPECT_EQ(pixel(10, 30), 0u);
  EXPECT_EQ(pixel(30, 30), 0u);
  EXPECT_EQ(pixel(20, 0), 0xCCCCCCu);
  EXPECT_EQ(pixel(0, 20), 0xCCCCCCu);
  EXPECT_EQ(pixel(39, 0), 0xCCCCCCu);
  EXPECT_EQ(pixel(39, 20), 0x444444u);
  EXPECT_EQ(pixel(20, 39), 0x444444u);
  EXPECT_EQ(pixel(0, 39), 0x444444u);
}

TEST_F(miniwin, LayoutsSizeTheWindowAndUnknownOnesAreARow) {
  struct {
    i32 layout;
    u32 colours;
    const char* size;
  } cases[] = {
      {1, 2, "xs=60,ys=20"}, {2, 2, "xs=20,ys=60"},   {3, 1, "xs=40,ys=20"}, {3, 2, "xs=40,ys=40"},
      {3, 3, "xs=40,ys=40"}, {3, 4, "xs=60,ys=40"},   {3, 5, "xs=60,ys=40"}, {0, 2, "xs=60,ys=20"},
      {4, 2, "xs=60,ys=20"}, {-1, 5, "xs=120,ys=20"},
  };
  const seg all[] = {{RED, 0}, {GREEN, 0}, {YELLOW, 0}, {BLUE, 0}, {WHITE, 0}};
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    settings(20, c.layout, 0, 0);
    std::vector<seg> first(all, all + (c.colours < 4 ? c.colours : 4));
    std::vector<seg> second(all + 4, all + (c.colours > 4 ? 5 : 4));
    lamps({first, second});
    run();
    EXPECT_EQ(std::string(rt.window.options).substr(0, std::string(c.size).size()), c.size)
        << "layout " << c.layout << ", " << c.colours << " colours";
  }
}

TEST_F(miniwin, NoColourKeepsTheWindowClosed) {
  lamps({{{0, 1}, {0, 0}}, {}});
  run();
  EXPECT_EQ(rt.windowopen, 0);
  // A list with a colour opens it later.
  broadcast({{{BLUE, 1}}});
  frames(10);
  EXPECT_EQ(rt.windowopen, 1);
  EXPECT_STREQ(rt.window.options, "xs=40,ys=20,x=30,y=40,norealtime,window,title=,backbuffers=1,stayontop");
}

TEST_F(miniwin, ALampListEndsWithItsParametersAndUnknownColoursCountNot) {
  // Count 1000, one lamp given; colour codes 0, 6 and -1 are no colours.
  std::vector<i32> list = lamplist({{{BLUE, 1}, {6, 1}, {-1, 1}, {YELLOW, 0}}});
  list[0] = 1000;
  answers["lamps intlist"] = {"lamps_intlist", list};
  run();
  EXPECT_STREQ(rt.window.options, "xs=40,ys=40,x=30,y=40,norealtime,window,title=,backbuffers=1,stayontop");
  EXPECT_EQ(pixel(10, 10), 0xAAAA00u) << "yellow first, dark";
  EXPECT_EQ(pixel(30, 10), 0xAAAAFFu) << "then blue, lit";
  EXPECT_EQ(pixel(10, 30), 0u);
}

TEST_F(miniwin, ClicksLightAColourAloneLongPressesToggleIt) {
  lamps({{{RED, 0}, {GREEN, 1}}, {{YELLOW, 1}}});
  run();
  // Block of 2 x 2: red, yellow / green, all-off.
  click(5, 5, 1);
  EXPECT_EQ(sent(), std::vector<std::string>{"lamps set 0 0 0 0 1 0 0 70 90"});
  click(25, 5, 59);
  EXPECT_EQ(sent(), std::vector<std::string>{"lamps set 0 0 0 1 0 0 0 70 90"}) << "59 frames are short";
  click(5, 25, 60);
  EXPECT_EQ(sent(), std::vector<std::string>{"lamps set 0 0 1 1 0 0 0 70 90"}) << "60 frames toggle green on";
  click(25, 5, 70);
  EXPECT_EQ(sent(), std::vector<std::string>{"lamps set 0 0 1 0 0 0 0 70 90"}) << "and yellow off";
  click(25, 25, 1);
  EXPECT_EQ(sent(), std::vector<std::string>{"lamps set 0 0 0 0 0 0 0 70 90"}) << "the all-off cell";
}

TEST_F(miniwin, TenPixelsAreAClickElevenADrag) {
  lamps({{{RED, 0}}});
  run();
  EXPECT_EQ(info(), "ctrl mini_info \"miniwin 30.40 40x20\"");
  // The pointer at (500, 300) on the screen when the button goes down.
  gesture({{510, 290}, {490, 310}});
  EXPECT_EQ(sent(), std::vector<std::string>{"lamps set 0 0 0 0 1 0 0 70 90"});
  EXPECT_EQ(info(), "ctrl mini_info \"miniwin 30.40 40x20\"");
  gesture({{505, 311}, {520, 290}});
  EXPECT_EQ(sent(), std::vector<std::string>{"cfg setminipos 50 30"});
  EXPECT_EQ(info(), "ctrl mini_info \"miniwin 50.30 40x20\"");
  // A release outside the window ends the press without a colour, and later
  // moves do not drag the window; left of it, the X driver gives -3 as the
  // unsigned 16-bit 65533.
  for (i32 x : {45, -3, 65533}) {
    rtgrproc_injectevent(&rt, RTGREVENT_LEFTDOWN, 38, 5);
    frames(1);
    rtgrproc_injectevent(&rt, RTGREVENT_LEFTUP, static_cast<u32>(x), 5);
    frames(2);
  }
  EXPECT_TRUE(sent().empty());
  // Moves without the button pressed only follow the pointer.
  cursor(700, 700);
  frames(2);
  EXPECT_EQ(info(), "ctrl mini_info \"miniwin 50.30 40x20\"");
}

TEST_F(miniwin, RightClickNewColoursAndOtherMessages) {
  lamps({{{RED, 0}, {GREEN, 0}}});
  run();
  rtgrproc_injectevent(&rt, RTGREVENT_RIGHTDOWN, 25, 5);
  frames(2);
  EXPECT_EQ(sent(), std::vector<std::string>{"ctrl minirightclicked"});
  // The same colours, now lit: drawn again.
  broadcast({{{RED, 1}, {GREEN, 1}}});
  frames(10);
  EXPECT_EQ(pixel(30, 10), 0x00FF00u);
  EXPECT_TRUE(sent().empty());
  // Another set of colours needs another window.
  broadcast({{{RED, 1}, {BLUE, 1}}});
  frames(10);
  EXPECT_EQ(sent(), std::vector<std::string>{"ctrl restartmini"});
  send(from(peers["ctrl"], "mini", "ok"));
  EXPECT_EQ(frames(8), "");
  send(from(peers["ctrl"], "mini", "whatever"));
  EXPECT_NE(frames(8).find("msg=whatever"), std::string::npos);
}

// Where the window is, and its lamp list, stay with this instance: "info"
// and a lamp list from a TCP link or a page are refused with one line and
// answered with nothing.
TEST_F(miniwin, LinksAndPagesNeitherReadNorSetTheWindow) {
  lamps({{{RED, 1}, {GREEN, 0}}});
  run();
  u32 page = messenger_addreceiver(&g_messenger, thread, "websess_0123456789abcdef0123456789abcd");
  for (u8 origin : {MSG_ORIGIN_REMOTE, MSG_ORIGIN_SESSION}) {
    message* msg = from(origin == MSG_ORIGIN_SESSION ? page : peers["ctrl"], "mini", "info");
    msg->origin = origin;
    send(msg);
    msg = from(origin == MSG_ORIGIN_SESSION ? page : peers["lamps"], "mini", "lamps_intlist");
    for (i32 v : lamplist({{{BLUE, 1}}})) msg_addint(msg, static_cast<u32>(v));
    msg->origin = origin;
    send(msg);
  }
  std::string log = frames(8);
  EXPECT_NE(log.find("mini: info refused from tcp link"), std::string::npos) << log;
  EXPECT_NE(log.find("mini: lamps_intlist refused from web session"), std::string::npos) << log;
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(pixel(10, 10), 0xFF0000u) << "red lit, as the lamps said";
  messenger_removereceiver(&g_messenger, thread, page);
}

TEST_F(miniwin, GoldenPictures) {
  const std::vector<seg> four = {{RED, 1}, {YELLOW, 0}, {GREEN, 1}, {BLUE, 0}};
  struct {
    i32 layout;
    const char* name;
  } cases[] = {{1, "mini_row.ppm"}, {2, "mini_column.ppm"}, {3, "mini_block.ppm"}};
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    settings(24, c.layout, 0, 0);
    lamps({four, {{WHITE, 1}}});
    run();
    image im = picture();
    golden_check(&im, TEST_SOURCE_DIR "/tests/res/golden", c.name);
    image_free(&im);
  }
}

// The window the end-to-end test sees: two simulated lamps of four colours,
// blue lit alone; squares of 20 in a row. Its window shows these pixels.
TEST_F(miniwin, GoldenPictureOfTheSimulatedLamps) {
  const std::vector<seg> lamp = {{BLUE, 1}, {RED, 0}, {YELLOW, 0}, {GREEN, 0}};
  settings(20, 1, 0, 0);
  lamps({lamp, lamp});
  run();
  image im = picture();
  golden_check(&im, TEST_SOURCE_DIR "/tests/res/golden", "mini_simlamps.ppm");
  image_free(&im);
}

}  // namespace
