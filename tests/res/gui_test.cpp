// The main GUI program of the archive (gui/gui.bin) run headless on the
// application's messenger, with fake "cfg", "lamps", "ctrl", "host" and "ws"
// receivers that record what reaches them and answer as the modules do;
// clicks go in through the runtime's event seam.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "modules/message.h"
#include "script/vudi/vudifix.h"
#include "storage/resources.h"
#include "support/golden.h"

namespace {

// Places in the window, as the program lays it out.
struct point {
  i32 x, y;
};
constexpr i32 LAMPY = 100, ROWH = 95, ALLY = 48;
// Menu button n of the top bar.
point menu(i32 n) { return {52 + n * 108 + 50, 24}; }
// The text line of segment seg in lamp row r.
point segment(i32 r, i32 seg) { return {250, LAMPY + r * ROWH + 10 + seg * 20 + 10}; }
point idminus(i32 r) { return {76, LAMPY + r * ROWH + 68}; }
point idplus(i32 r) { return {104, LAMPY + r * ROWH + 68}; }
point reset(i32 r) { return {144, LAMPY + r * ROWH + 68}; }
// The colour c (0 green .. 4 white) of the all-lamps row.
point allcolour(i32 c) { return {230 + c * 80, ALLY + 16}; }
// Entries of a right click's list opened at p: 15 states below it, for a
// segment the 5 colours in a second column; the list stays in the window.
constexpr i32 LISTW = 190, LISTH = 20;
point listat(point p, i32 columns) { return {std::min(p.x, 640 - columns * LISTW), std::min(p.y, 480 - 15 * LISTH)}; }
point liststate(point p, i32 code, i32 columns = 2) {
  point o = listat(p, columns);
  return {o.x + 10, o.y + code * LISTH + 10};
}
point listcolour(point p, i32 c) {
  point o = listat(p, 2);
  return {o.x + LISTW + 10, o.y + c * LISTH + 10};
}
constexpr point YES{250, 268}, NO{390, 268};
// Tab k of the interfaces page (3: Modbus).
point iftab(i32 k) { return {8 + k * 88 + 40, 48 + 20}; }
// The German flag in the top bar.
constexpr point GERMAN{548, 22};
// Settings page.
constexpr i32 SX = 24, SY = 72;
point tcpmode(i32 mode) { return {SX + mode * 130 + 20, SY + 18}; }
constexpr point APPLY{SX + 540, SY + 18};

// Two lamps as "lamps_intlist" sends them: record id, key, layout, the
// colours of segments 0-3, their on flags, their stored modes, lamp ID.
constexpr i32 KEYA = 0x10001, KEYB = 0x10002;
// clang-format off
const std::vector<i32> TWOLAMPS = {
    2,
    1, KEYA, 3, 3, 2, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1,     // red on, yellow (blink) and green off
    2, KEYB, 5, 3, 4, 5, 1, 0, 1, 0, 1, 0, 0x41, 0, 0, 0,  // blue blinking at 0.5 Hz, green on
};
// clang-format on

class gui : public vudimsgfix {
 public:
  void SetUp() override {
    vudimsgfix::SetUp();
    probing = false;
    memory_create(&resmem);
    resources_init(&res, &resmem);
    rt.res = &res;
    for (const char* name : {"cfg", "lamps", "ctrl", "ws"})
      fakes[name] = messenger_addreceiver(&g_messenger, thread, name);
    // "host" is the messenger's own receiver: its commands are recorded on
    // their way in and then served as always.
    current = this;
    hostcommand = g_messenger.layers.command;
    g_messenger.layers.command = [](messenger* mg, message* msg) {
      current->sent.push_back("host " + describe(msg));
      return hostcommand != nullptr && hostcommand(mg, msg);
    };
    settings.assign(16, 0);
    mini = {4, 20, 1, 1, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  }
  void TearDown() override {
    g_messenger.layers.command = hostcommand;
    vudimsgfix::TearDown();
    resources_free(&res);
    memory_freemem(&resmem);
  }

  // Starts the archive's program with the start parameter and runs it until
  // its window is open, answering what it asks.
  void open(u32 param = 1, bool minimized = false) {
    u32 len = 0;
    const u8* code = resources_get(&res, "gui/gui.bin", &len);
    ASSERT_NE(code, nullptr);
    program.assign(len / 4, 0);
    std::memcpy(program.data(), code, len);
    ASSERT_EQ(rtgrproc_loadprogram(&rt, program.data(), len), 1u);
    testutil_capture cap;
    rtgrproc_start(&rt, param);
    if (minimized) tell("ctrl", "startminimized", {});
    cycles(30);
    log += cap.text();
    ASSERT_EQ(rt.windowopen, 1) << log;
  }
  // Host cycles 4 ms apart, the fakes served before each; what they log
  // joins log.
  void cycles(u32 n) {
    for (u32 i = 0; i < n; i++) {
      serve();
      log += cycle();
      advance(4);
    }
    serve();
  }
  void click(point p, bool right = false) {
    rtgrproc_injectevent(&rt, right ? RTGREVENT_RIGHTDOWN : RTGREVENT_LEFTDOWN, static_cast<u32>(p.x),
                         static_cast<u32>(p.y));
    rtgrproc_injectevent(&rt, right ? RTGREVENT_RIGHTUP : RTGREVENT_LEFTUP, static_cast<u32>(p.x),
                         static_cast<u32>(p.y));
    cycles(10);
  }
  // A message from a fake receiver to the program.
  void tell(const char* from, const char* name, const std::vector<i32>& ints) {
    message* msg = messenger_newmessage(&g_messenger, thread, fakes[from], "gui");
    ASSERT_NE(msg, nullptr);
    msg_setname(msg, name);
    for (i32 v : ints) msg_addint(msg, static_cast<u32>(v));
    messenger_sendmessage(&g_messenger, msg);
  }
  // What reached the fakes, one line each: receiver, name, parameters.
  void serve() {
    for (auto& [name, id] : fakes) {
      while (message* msg = messenger_getmessage(&g_messenger, thread, id)) {
        sent.push_back(name + " " + describe(msg));
        answer(name, msg->name != nullptr ? msg->name : "");
      }
    }
  }
  // Name and parameters of a message.
  static std::string describe(const message* msg) {
    std::string line = msg->name != nullptr ? msg->name : "?";
    for (u32 i = 0; i < msg->count; i++) {
      const msgparam& p = msg->slots[i];
      line += " " + (p.type == MSG_INT      ? std::to_string(static_cast<i32>(p.ival))
                     : p.type == MSG_STRING ? std::string(p.str != nullptr ? p.str : "")
                                            : std::string("?"));
    }
    return line;
  }
  void answer(const std::string& to, const std::string& name) {
    if (to == "cfg" && name == "getguisettings") tell("cfg", "guisettings", settings);
    if (to == "cfg" && name == "getminisettings") tell("cfg", "minisettings", mini);
    if (to == "lamps" && name == "intlist") tell("lamps", "lamps_intlist", lamps);
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(sent);
    return out;
  }
  void golden(const char* name) {
    rtgrproc_renderto(&rt, &rt.window.frame);
    golden_check(&rt.window.frame, std::string(TEST_SOURCE_DIR) + "/tests/res/golden", name);
  }

  memory resmem{};
  resources res{};
  std::map<std::string, u32> fakes;
  std::vector<u32> program;
  std::vector<i32> settings, mini, lamps = TWOLAMPS;
  static inline gui* current = nullptr;
  static inline bool (*hostcommand)(messenger*, message*) = nullptr;
  std::vector<std::string> sent;
  std::string log;
};

using lines = std::vector<std::string>;

TEST_F(gui, StartMessagesAndTheWindow) {
  open();
  // The order between receivers is the fakes' serving order.
  lines got = take();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (lines{"cfg getguisettings", "cfg getminisettings", "host connectgroupreceiver lamps", "host getownip",
                        "host gettcpinfo", "lamps intlist"}));
  EXPECT_STREQ(rt.window.options,
               "xs=640,ys=480,x=0,y=0,norealtime,window,title=Pelux Lamp Console,backbuffers=1,minimizebutton");
  EXPECT_EQ(log, "");
}

TEST_F(gui, StartMinimizedWhenCtrlSaysSoBeforeTheWindowOpens) {
  open(1, true);
  EXPECT_NE(std::string(rt.window.options).find(",startminimized"), std::string::npos) << rt.window.options;
}

TEST_F(gui, LampsPageClicks) {
  settings[6] = 2;  // the flag for changes
  settings[8] = 1;  // beep
  open();
  take();
  // Left clicks toggle the clicked segment's colour; the others keep their
  // stored modes.
  click(segment(0, 0));
  click(segment(0, 1));
  // A right click's list: a state, then on another segment a colour.
  click(segment(1, 1), true);
  click(liststate(segment(1, 1), 7));
  click(segment(1, 2), true);
  click(listcolour(segment(1, 2), 1));
  // Lamp IDs, the reset with its question (no, then yes).
  click(idplus(0));
  click(idminus(0));
  click(idminus(1));
  click(reset(1));
  click(NO);
  click(reset(1));
  click(YES);
  // The all-lamps row: one colour alone, a state from its list.
  click(allcolour(2));
  click(allcolour(3), true);
  click(liststate(allcolour(3), 1, 1));
  EXPECT_EQ(take(), (lines{
                        "lamps set 65537 0 0 0 0 0 0 2 1",
                        "lamps set 65537 0 0 2 1 0 0 2 1",
                        "lamps set 65538 0 1 0 0 130 0 2 1",
                        "lamps setsegmentcolor 65538 3 2",
                        "lamps setuserid 65537 2",
                        "lamps setuserid 65537 0",
                        "lamps resetlamp 65538",
                        "lamps set 0 0 0 0 1 0 0 2 1",
                        "lamps set 0 0 0 0 0 1 0 2 1",
                    }));
}

TEST_F(gui, SettingsApplySavesThenRestartsTheServer) {
  settings[0] = 0;
  settings[5] = 7;
  settings[11] = 1;
  settings[15] = 9;
  open();
  click(menu(1));
  click(tcpmode(2));
  take();
  click(APPLY);
  // Keys 0 to 10 and 12 to 15; port 0 proposes the archive's webport.
  EXPECT_EQ(take(), (lines{"cfg saveguisettings 0 0 0 0 0 7 0 0 0 2 8885 0 0 0 9", "ctrl checktcp 2 8885"}));
}

// The window believes the hub it works for alone. From a TCP link or a
// page, settings that would put the server on every network at another
// port, a lamp list, the server's state and address, and a text for the
// log are refused with one line each and change nothing: the lamps page
// shows the hub's lamps, and the next save (a click on a language flag)
// carries the hub's server keys.
TEST_F(gui, ForgedHubMessagesFromLinksAndPagesChangeNothing) {
  settings[9] = 1;
  settings[10] = 8885;
  open();
  take();
  u32 page = messenger_addreceiver(&g_messenger, thread, "websess_0123456789abcdef0123456789abcd");
  struct door {
    const char* what;
    u8 origin;
    u32 sender;
  } doors[] = {{"tcp link", MSG_ORIGIN_REMOTE, fakes["cfg"]}, {"web session", MSG_ORIGIN_SESSION, page}};
  std::vector<i32> forged = settings;
  forged[9] = 2;
  forged[10] = 4444;
  const char* names[] = {"guisettings", "lamps_intlist", "tcpinfo", "ownip", "hello\x1b[2J"};
  const std::vector<i32> params[] = {
      forged, {1, 1, 0x10009, 3, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9}, {1, 4444, 0, 0}, {6, 6, 6, 6}, {}};
  log.clear();
  for (const door& d : doors) {
    for (u32 k = 0; k < 5; k++) {
      message* msg = messenger_newmessage(&g_messenger, thread, d.sender, "gui");
      ASSERT_NE(msg, nullptr);
      msg_setname(msg, names[k]);
      for (i32 v : params[k]) msg_addint(msg, static_cast<u32>(v));
      msg->origin = d.origin;
      if (d.origin == MSG_ORIGIN_REMOTE) msg_setsenderaddr(msg, "peer_pc:pelux.cfg");
      messenger_sendmessage(&g_messenger, msg);
    }
  }
  cycles(10);
  std::string got = log;
  for (const door& d : doors)
    for (const char* name : {"guisettings", "lamps_intlist", "tcpinfo", "ownip", "hello\\x1b[2J"})
      EXPECT_NE(got.find("gui: " + std::string(name) + " refused from " + d.what), std::string::npos) << name << got;
  EXPECT_EQ(got.find('\x1b'), std::string::npos) << got;
  golden("lamps.ppm");
  take();
  click(GERMAN);
  lines saved = take();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].substr(0, 22), "cfg saveguisettings 1 ") << saved[0];
  EXPECT_NE(saved[0].find(" 0 0 1 8885 0 "), std::string::npos) << saved[0];
  messenger_removereceiver(&g_messenger, thread, page);
}

TEST_F(gui, ClosingAndMinimisingTellCtrl) {
  open();
  take();
  rtgrproc_injectevent(&rt, RTGREVENT_MINIMIZED, 0, 0);
  cycles(10);
  rtgrproc_injectevent(&rt, RTGREVENT_RESTORED, 0, 0);
  cycles(10);
  rtgrproc_injectevent(&rt, RTGREVENT_CLOSE, 0, 0);
  cycles(10);
  EXPECT_EQ(take(), (lines{"ctrl guiminimized", "ctrl guiclosed"}));
}

TEST_F(gui, Pictures) {
  open();
  golden("lamps.ppm");
  click(segment(1, 1), true);
  golden("rightclick.ppm");
  click(segment(1, 1), true);  // a second right click closes the list
  click(menu(1));
  // The server's state as "host" tells it: listening on this computer.
  tell("ctrl", "tcpinfo", {1, 8885, 1, 0});
  cycles(10);
  golden("settings.ppm");
  // Not listening: the port another program holds, and that reason.
  tell("ctrl", "tcpinfo", {0, 1, 8885, 1});
  cycles(10);
  golden("settings_portinuse.ppm");
  tell("ctrl", "tcpinfo", {1, 8885, 1, 0, 0});
  click(menu(3));
  golden("help.ppm");
  // The browser's test shows these pages as drawn here.
  click(menu(2));
  golden("interfaces.ppm");
  // A blank after a bold word, and blocks inside blocks, as written.
  click(iftab(3));
  golden("interfaces_mb.ppm");
  click(iftab(0));
  click(GERMAN);
  golden("interfaces_de.ppm");
  // The German words fit their buttons and lists.
  click(menu(1));
  golden("settings_de.ppm");
  click(menu(0));
  click(segment(1, 1), true);
  golden("rightclick_de.ppm");
}

TEST_F(gui, PictureWithoutLamps) {
  lamps = {0};
  open();
  golden("nolamp.ppm");
}

// Lamps found and being set up: a wait, not the hints for a missing lamp;
// those come when the lamps say none is there.
TEST_F(gui, PictureWhileLampsAreSetUp) {
  lamps = {0, 2};
  open();
  golden("settingup.ppm");
  tell("lamps", "lamps_intlist", {0, 1});
  cycles(10);
  golden("nolamp.ppm");
}

}  // namespace
