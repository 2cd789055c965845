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

class instwin : public winprogfix {
 public:
  void SetUp() override {
    winprogfix::SetUp();
    // 00:10:00 on the fake clock's day.
    vudifix_tick = 7000000;
  }
  // Every call the program makes at its start is one the runtime serves
  // (a refused one logs "vx3pl call ..."); the tests then show that the
  // installer's messages arrive.
  void start() {
    std::string log = load("ins/installer.bin");
    log += frames(3);
    EXPECT_EQ(log.find("vx3pl call"), std::string::npos) << log;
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
  // A pixel of one of the archive's images, as the window shows it.
  u32 art(const char* name, i32 x, i32 y) {
    u32 len = 0;
    const u8* data = static_cast<const u8*>(resources_get(&res, name, &len));
    image im{};
    image_init(&im, &mem);
    u32 p = data != nullptr && image_loadvx3(&im, data, len) == 1 ? image_getpixel(&im, x, y) & 0xFFFFFF : 0xBAD;
    image_free(&im);
    return p;
  }
  // The installer's art, as the program places it: the background and the
  // buttons at y 185 (install x 20, exit x 170, remove x 320).
  u32 background(i32 x, i32 y) { return art("ins/instwin.vx3", x, y); }
  u32 install() { return art("ins/btn_install.vx3", 5, 5); }
  u32 remove() { return art("ins/btn_remove.vx3", 5, 5); }
  u32 removeover() { return art("ins/btn_remove_mo.vx3", 5, 5); }
  u32 exitbutton() { return art("ins/btn_exit.vx3", 5, 5); }
  std::string quittext() const { return rt_quitting() ? g_rt.quittext : ""; }
};

TEST_F(instwin, WindowTerminalAndButtons) {
  start();
  EXPECT_STREQ(rt.window.options, "xs=600,ys=380,x=100,y=100,norealtime,window,title=PELUX Installer,backbuffers=1");
  // Install and remove shown, exit hidden; the terminal's frame at (8, 238)
  // in the terminal's colour, its right edge under the terminal.
  ASSERT_NE(install(), background(25, 190));
  ASSERT_NE(remove(), removeover());
  ASSERT_NE(exitbutton(), background(175, 190));
  EXPECT_EQ(pixel(25, 190), install());
  EXPECT_EQ(pixel(325, 190), remove());
  EXPECT_EQ(pixel(175, 190), background(175, 190));
  EXPECT_EQ(pixel(8, 300), 0x000088u);
  EXPECT_EQ(pixel(300, 238), 0x000088u);
  EXPECT_EQ(pixel(300, 369), 0x000088u);
  EXPECT_EQ(pixel(9, 300), background(9, 300));
  image im = picture();
  golden_check(&im, TEST_SOURCE_DIR "/tests/res/golden", "instwin_fresh.ppm");
  image_free(&im);
  // The pointer over a button shows its mouse-over picture.
  rtgrproc_injectevent(&rt, RTGREVENT_MOVE, 330, 200);
  frames(2);
  EXPECT_EQ(pixel(325, 190), removeover());
  rtgrproc_injectevent(&rt, RTGREVENT_MOVE, 300, 100);
  frames(2);
  EXPECT_EQ(pixel(325, 190), remove());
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
  EXPECT_EQ(pixel(175, 190), exitbutton()) << "the exit button";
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
  EXPECT_EQ(pixel(25, 190), background(25, 190));
  EXPECT_EQ(pixel(325, 190), background(325, 190));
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
  EXPECT_EQ(pixel(175, 190), exitbutton());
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
  // Sent before the window's receiver exists, as the uninstaller may: held
  // by the messenger until the program registers it.
  testutil_capture quiet;
  owner("uninstall");
  quiet.text();
  start();
  EXPECT_EQ(pixel(25, 190), background(25, 190));
  EXPECT_EQ(pixel(325, 190), background(325, 190));
  EXPECT_EQ(pixel(175, 190), remove());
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
    // This instance's other modules are dumped by the window; anyone else
    // never reaches it.
    if (s.origin == MSG_ORIGIN_MODULE)
      EXPECT_NE(log.find("msg=uninstall"), std::string::npos) << s.who << ": dumped" << log;
    else
      EXPECT_NE(log.find("instwin: uninstall refused from "), std::string::npos) << s.who << log;
  }
  frames(310);
  EXPECT_FALSE(rt_quitting());
  EXPECT_TRUE(terminal().empty());
  EXPECT_EQ(pixel(25, 190), install());
  EXPECT_EQ(pixel(325, 190), remove());
  // The installer itself is obeyed.
  owner("log", "mine");
  frames(2);
  std::vector<std::string> t = terminal();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].substr(8), " mine");
}

}  // namespace
