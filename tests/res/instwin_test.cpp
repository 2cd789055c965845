// The installer window program of the archive, headless against a fake
// "installer": its window, terminal and buttons, the log, error, exitsoon and
// uninstall messages of this instance's installer, the same messages from
// anyone else ignored, the button clicks and ESC while the installer works.
#include <string>
#include <utility>
#include <vector>

#include "codecs/imagefile.h"
#include "image/image.h"
#include "res/winprogfix.h"
#include "support/golden.h"

namespace {

// Stand-in pictures under the program's image names, each one colour, so
// that the pictures show where the program puts them.
struct standin {
  const char* name;
  u32 w, h, colour;
};
const standin kImages[] = {
    {"ins/instwin.vx3", 600, 400, 0x506070},       {"ins/btn_install.vx3", 120, 40, 0x208020},
    {"ins/btn_install_mo.vx3", 120, 40, 0x40C040}, {"ins/btn_remove.vx3", 120, 40, 0x802020},
    {"ins/btn_remove_mo.vx3", 120, 40, 0xC04040},  {"ins/btn_exit.vx3", 120, 40, 0x202080},
    {"ins/btn_exit_mo.vx3", 120, 40, 0x4040C0},
};

class instwin : public winprogfix {
 public:
  void SetUp() override {
    winprogfix::SetUp();
    std::vector<std::pair<std::string, std::string>> entries;
    for (const standin& s : kImages) {
      image im{};
      image_init(&im, &mem);
      image_create(&im, s.w, s.h, PIXFMT_888, 0);
      image_clear(&im, s.colour);
      std::string path = tmp.file("i.vx3");
      ASSERT_TRUE(image_savevx3(&im, path.c_str()));
      image_free(&im);
      entries.emplace_back(s.name, testutil_readfile(path));
    }
    std::vector<resinput> in;
    for (const auto& e : entries)
      in.push_back({e.first.c_str(), reinterpret_cast<const u8*>(e.second.data()), static_cast<u32>(e.second.size())});
    images = resources_pack(&mem, in.data(), static_cast<u32>(in.size()), &imageslen);
    ASSERT_NE(images, nullptr);
    resources_initarchive(&imageres, &mem, images, imageslen);
    rt.res = &imageres;
    // 00:10:00 on the fake clock's day.
    vudifix_tick = 7000000;
  }
  void TearDown() override {
    done();
    init(nullptr, nullptr);
    resources_free(&imageres);
    memory_free(&mem, images);
    winprogfix::TearDown();
  }
  void start() {
    load("ins/installer.bin");
    frames(3);
  }
  // A message from this instance's installer.
  void owner(const char* name, const char* text = nullptr) {
    message* msg = from(peers["installer"], "instwin", name);
    if (text != nullptr) msg_addstring(msg, text);
    send(msg);
  }
  // The terminal's rows, blanks at their ends dropped, empty rows left out.
  std::vector<std::string> terminal() {
    std::vector<std::string> out;
    for (i32 i = 1; i < rt.highmark; i++) {
      rtgrobject* o = rt.objects[i];
      if (o == nullptr || o->type != RTGRT_TERMINAL || o->payload == nullptr) continue;
      const vuditerminal* t = static_cast<const vuditerminal*>(o->payload);
      if (t->cells == nullptr) continue;
      for (u32 r = 0; r < t->rows; r++) {
        std::string row(reinterpret_cast<const char*>(t->cells + r * t->columns), t->columns);
        while (!row.empty() && (row.back() == ' ' || row.back() == 0)) row.pop_back();
        if (!row.empty()) out.push_back(row);
      }
    }
    return out;
  }
  void click(i32 x, i32 y) {
    rtgrproc_injectevent(&rt, RTGREVENT_MOVE, static_cast<u32>(x), static_cast<u32>(y));
    rtgrproc_injectevent(&rt, RTGREVENT_LEFTDOWN, static_cast<u32>(x), static_cast<u32>(y));
    rtgrproc_injectevent(&rt, RTGREVENT_LEFTUP, static_cast<u32>(x), static_cast<u32>(y));
    frames(3);
  }
  u32 pixel(i32 x, i32 y) {
    image im = picture();
    u32 p = image_getpixel(&im, x, y) & 0xFFFFFF;
    image_free(&im);
    return p;
  }
  std::string quittext() const { return rt_quitting() ? g_rt.quittext : ""; }

  resources imageres{};
  u8* images = nullptr;
  u32 imageslen = 0;
};

TEST_F(instwin, WindowTerminalAndButtons) {
  start();
  EXPECT_STREQ(rt.window.options, "xs=600,ys=400,x=100,y=100,norealtime,window,title=PELUX Installer,backbuffers=1");
  // Install and remove shown, exit hidden; the terminal's frame at (8, 258)
  // in the terminal's colour, its right edge under the terminal.
  EXPECT_EQ(pixel(25, 190), 0x208020u);
  EXPECT_EQ(pixel(325, 190), 0x802020u);
  EXPECT_EQ(pixel(175, 190), 0x506070u);
  EXPECT_EQ(pixel(8, 300), 0x000088u);
  EXPECT_EQ(pixel(300, 258), 0x000088u);
  EXPECT_EQ(pixel(300, 389), 0x000088u);
  EXPECT_EQ(pixel(9, 300), 0x506070u);
  image im = picture();
  golden_check(&im, TEST_SOURCE_DIR "/tests/res/golden", "instwin_fresh.ppm");
  image_free(&im);
  // The pointer over a button shows its mouse-over picture.
  rtgrproc_injectevent(&rt, RTGREVENT_MOVE, 330, 200);
  frames(2);
  EXPECT_EQ(pixel(325, 190), 0xC04040u);
  rtgrproc_injectevent(&rt, RTGREVENT_MOVE, 300, 100);
  frames(2);
  EXPECT_EQ(pixel(325, 190), 0x802020u);
  EXPECT_TRUE(sent().empty());
}

TEST_F(instwin, LogLinesAreTimeStampedAndErrorsOfferTheExit) {
  start();
  owner("log", "copying 100%s");
  owner("log", "done");
  frames(4);
  EXPECT_EQ(terminal(), (std::vector<std::string>{"00:10:00 copying 100%s", "00:10:00 done"}));
  owner("error");
  frames(2);
  EXPECT_EQ(terminal().back(), "*** error ****   Are you admin?");
  EXPECT_EQ(pixel(175, 190), 0x202080u) << "the exit button";
  click(175, 190);
  EXPECT_EQ(quittext(), "vx3pl break");
}

TEST_F(instwin, InstallWorksUntilExitSoonThenTheWindowCloses) {
  start();
  owner("log", "old line");
  frames(2);
  click(25, 190);
  EXPECT_EQ(sent(), std::vector<std::string>{"installer start"});
  EXPECT_TRUE(terminal().empty()) << "cleared for the installer's lines";
  EXPECT_EQ(pixel(25, 190), 0x506070u);
  EXPECT_EQ(pixel(325, 190), 0x506070u);
  // Busy: neither ESC nor the window's close button ends it, nor do clicks
  // where the buttons were.
  rtgrproc_injectevent(&rt, RTGREVENT_KEYDOWN, VS_KEY_ESC, 0);
  rtgrproc_injectevent(&rt, RTGREVENT_CLOSE, 0, 0);
  frames(3);
  click(25, 190);
  click(325, 190);
  EXPECT_FALSE(rt_quitting());
  EXPECT_TRUE(sent().empty());
  owner("exitsoon");
  frames(2);
  EXPECT_EQ(pixel(175, 190), 0x202080u);
  frames(296);
  EXPECT_FALSE(rt_quitting());
  frames(5);
  EXPECT_EQ(quittext(), "vx3pl break") << "300 frames after exitsoon";
}

TEST_F(instwin, EscapeEndsTheIdleWindow) {
  start();
  rtgrproc_injectevent(&rt, RTGREVENT_KEYDOWN, VS_KEY_ESC, 0);
  frames(2);
  EXPECT_EQ(quittext(), "vx3pl break");
}

TEST_F(instwin, UninstallMovesTheRemoveButton) {
  start();
  owner("uninstall");
  frames(3);
  EXPECT_EQ(pixel(25, 190), 0x506070u);
  EXPECT_EQ(pixel(325, 190), 0x506070u);
  EXPECT_EQ(pixel(175, 190), 0x802020u);
  image im = picture();
  golden_check(&im, TEST_SOURCE_DIR "/tests/res/golden", "instwin_uninstall.ppm");
  image_free(&im);
  click(25, 190);
  click(325, 190);
  EXPECT_TRUE(sent().empty());
  click(175, 190);
  EXPECT_EQ(sent(), std::vector<std::string>{"installer remove"});
}

TEST_F(instwin, ControlMessagesFromAnyoneElseAreIgnored) {
  start();
  u32 session = messenger_addreceiver(&g_messenger, thread, "websess_0123456789abcdef0123456789abcd");
  struct {
    const char* who;
    u32 id;
    const char* senderaddr;  // NULL: as the messenger addresses it
    u8 origin;
  } senders[] = {
      {"a local receiver", peers["ctrl"], nullptr, MSG_ORIGIN_MODULE},
      {"a browser session", session, nullptr, MSG_ORIGIN_SESSION},
      {"another instance's installer", peers["installer"], "1a2b_otherpc:pelux.installer", MSG_ORIGIN_REMOTE},
      {"a linked instance's installer", peers["installer"], "77_pc:pelux2.installer", MSG_ORIGIN_LINK},
  };
  for (const auto& s : senders) {
    for (const char* name : {"log", "error", "exitsoon", "uninstall"}) {
      message* msg = from(s.id, "instwin", name);
      msg_addstring(msg, "text");
      if (s.senderaddr != nullptr) msg_setsenderaddr(msg, s.senderaddr);
      msg->origin = s.origin;
      send(msg);
    }
    std::string log = frames(8);
    EXPECT_NE(log.find("msg=uninstall"), std::string::npos) << s.who << ": dumped";
  }
  frames(310);
  EXPECT_FALSE(rt_quitting());
  EXPECT_TRUE(terminal().empty());
  EXPECT_EQ(pixel(25, 190), 0x208020u);
  EXPECT_EQ(pixel(325, 190), 0x802020u);
  // The installer itself is obeyed.
  owner("log", "mine");
  frames(2);
  std::vector<std::string> t = terminal();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].substr(8), " mine");
}

}  // namespace
