// ctrl: the command line, the lamp command it becomes, the choice of
// program and start mode, and the cycles of the modes that end by
// themselves, driven on the real messenger with the clock passed in.
#include "app/ctrl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/cfg.h"
#include "app/ctrl.h"
#include "app/guihost_fixture.h"
#include "app/lamps.h"
#include "modules/appctx.h"
#include "modules/messenger/messenger.h"
#include "modules/messenger/messenger_link.h"
#include "modules/module.h"
#include "runtime/dbg.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_net.h"
#include "storage/treestore.h"
#include "support/mainthread.h"
#include "support/testutil.h"
#include "support/vmtest.h"

namespace {

struct Sent {
  std::string to;
  std::string name;
  std::vector<u32> ints;
};

class Ctrl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.made());
    t_ = testsupport_mainthread("pelux", dir_.c_str());
    lamps_ = messenger_addreceiver(&g_messenger, t_, "lamps");
    c_ = new ctrlctx{};
    c_->hdr.mem = &g_app.mem;
    c_->hdr.thread = t_;
    c_->hdr.clock = &g_rt.clock;
    c_->hdr.datadir = const_cast<char*>(dir_.c_str());
    // Another process owns the lamps unless a test lets go.
    owner_ = os_lockfile((dir_ + "/" CTRL_LOCKNAME).c_str());
    ASSERT_GT(owner_, 0);
    ctrl_filltable(c_);
    c_->hdr.receiver = messenger_addreceiver(&g_messenger, t_, "ctrl");
    console_ = dir_ + "/console.txt";
    ASSERT_TRUE(os_redirectconsole(console_.c_str()));
  }

  void TearDown() override {
    os_unlockfile(owner_);
    os_consoletostdout();
    if (c_->outputinit) strbuf_free(&c_->output);
    delete c_;
    messenger_free(&g_messenger);
    app_free(&g_app);
  }

  void Args(std::vector<const char*> words) {
    words.insert(words.begin(), "pelux");
    app_parseargs(&g_app, static_cast<i32>(words.size()), words.data());
  }

  // A message to "ctrl" as the lamps or the messenger would send it.
  void ToCtrl(const char* name, std::vector<u32> ints = {}, const char* text = nullptr) {
    message* m = messenger_newmessage(&g_messenger, t_, lamps_, ctrlname_.c_str());
    msg_setname(m, name);
    for (u32 v : ints) msg_addint(m, v);
    if (text != nullptr) msg_addstring(m, text);
    messenger_sendmessage(&g_messenger, m);
  }

  // What reached the stand-in receivers, in order.
  std::vector<Sent> Drain() {
    std::vector<Sent> out;
    {
      while (message* m = messenger_getmessage(&g_messenger, t_, lamps_)) {
        Sent s;
        s.to = "lamps";
        s.name = m->name != nullptr ? m->name : "";
        for (u32 i = 0; i < m->count; i++)
          if (m->params[i].type == MSG_INT) s.ints.push_back(m->params[i].ival);
        out.push_back(s);
      }
    }
    return out;
  }

  std::string Console() {
    std::ifstream f(console_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string Quit() { return g_rt.quit.load() ? std::string(g_rt.quittext) : std::string("<running>"); }

  // This instance's own name stands in for a peer: addresses built from it
  // reach the local receivers.
  std::string Self() { return std::string(g_messenger.hostname); }

  testutil_tempdir tmp_{"ctrltest"};
  std::string dir_ = tmp_.path(), console_;
  std::string ctrlname_ = "ctrl";
  hostthread* t_ = nullptr;
  u32 lamps_ = 0;
  ctrlctx* c_ = nullptr;
  i64 owner_ = 0;
};

struct ParseCase {
  std::vector<const char*> args;
  u8 error;
  u8 given;
  // what the command line asks for: 's' set colours, 'i' by id, 't' set
  // states, 'g' get states, '-' nothing
  char kind;
  u32 mask;
  u32 lampid;
  std::vector<u32> states;
};

// The lamp command a case stands for: colours from the mask, a lamp ID
// and mode bytes from setstates' values.
lampcmd Expected(const ParseCase& pc) {
  lampcmd want{};
  switch (pc.kind) {
    case 's': want.kind = LAMPCMD_ALL; break;
    case 'i': want.kind = LAMPCMD_BYID; break;
    case 't': want.kind = pc.states[0] == 0 ? LAMPCMD_ALL : LAMPCMD_BYID; break;
    case 'g': want.kind = LAMPCMD_GET; break;
  }
  if (pc.kind == 's' || pc.kind == 'i') lampcmd_colours(pc.mask, want.values);
  want.lampid = pc.kind == 'i' ? pc.lampid : 0;
  if (pc.kind == 't') {
    want.lampid = pc.states[0];
    for (u32 k = 0; k < 5; k++) want.values[k] = pc.states[1 + k];
    want.beep = pc.states[6];
  }
  return want;
}

TEST_F(Ctrl, ParsesTheCommandLine) {
  const ParseCase cases[] = {
      {{}, 0, 0, '-', 0, 0, {}},
      {{"-setcolors=red,blue"}, 0, 1, 's', LAMPCMD_RED | LAMPCMD_BLUE, 0, {}},
      {{"-setcolors=red,off,blue"}, 0, 1, 's', LAMPCMD_BLUE, 0, {}},
      {{"-setcolors= white , yellow"}, 0, 1, 's', LAMPCMD_WHITE | LAMPCMD_YELLOW, 0, {}},
      {{"-setcolors=green,"}, 0, 1, 's', LAMPCMD_GREEN, 0, {}},
      {{"-setcolors=off"}, 0, 1, 's', 0, 0, {}},
      {{"-setcolors=Green"}, 1, 1, 's', 0, 0, {}},
      {{"-setcolors=red,,blue"}, 1, 1, 's', LAMPCMD_RED, 0, {}},
      {{"-setcolors="}, 1, 1, 's', 0, 0, {}},
      {{"-setcolorsid=3,red,blue"}, 0, 1, 'i', LAMPCMD_RED | LAMPCMD_BLUE, 3, {}},
      {{"-setcolorsid=1x,green"}, 0, 1, 'i', LAMPCMD_GREEN, 1, {}},
      {{"-setcolorsid=0,red"}, 1, 1, 'i', 0, 0, {}},
      {{"-setcolorsid=100,red"}, 1, 1, 'i', 0, 100, {}},
      {{"-setcolorsid=5"}, 1, 1, 'i', 0, 5, {}},
      // Exactly seven values: fewer, more or an empty one is a usage error.
      {{"-setstates=1,1"}, 1, 1, 't', 0, 0, {}},
      {{"-setstates=1,1,0,0,0,0,0,0"}, 1, 1, 't', 0, 0, {}},
      {{"-setstates=1,1,,0,0,0,0"}, 1, 1, 't', 0, 0, {}},
      {{"-setstates=1, 1,0,0,0,0,0"}, 0, 1, 't', 0, 0, {1, 0x01, 0, 0, 0, 0, 0}},
      {{"-setstates=0,4,0,0,0,0,0"}, 0, 1, 't', 0, 0, {0, 0x22, 0, 0, 0, 0, 0}},
      {{"-setstates=99,14,5,8,9,13,2"}, 0, 1, 't', 0, 0, {99, 0xB2, 0x42, 0xA2, 0x12, 0x92, 2}},
      {{"-setstates="}, 1, 1, 't', 0, 0, {}},
      {{"-setstates=1,15,0,0,0,0,0"}, 1, 1, 't', 0, 0, {}},
      {{"-setstates=1,0,0,0,0,0,3"}, 1, 1, 't', 0, 0, {}},
      {{"-setstates=100"}, 1, 1, 't', 0, 0, {}},
      {{"-setstates=1,-1"}, 1, 1, 't', 0, 0, {}},
      {{"-getstatesX"}, 0, 1, 'g', 0, 0, {}},
      // The first option in the order decides, not the first on the line.
      {{"-getstates", "-setcolors=red"}, 0, 1, 's', LAMPCMD_RED, 0, {}},
      {{"-setcolors=red", "-firststart"}, 0, 0, '-', 0, 0, {}},
      {{"-firststartnow"}, 0, 0, '-', 0, 0, {}},
      {{"-colors=red"}, 1, 1, '-', 0, 0, {}},
      {{"red"}, 1, 1, '-', 0, 0, {}},
  };
  for (const ParseCase& pc : cases) {
    std::string label = pc.args.empty() ? "(none)" : pc.args[0];
    Args(pc.args);
    ctrl_parsecmdline(c_);
    const ctrlcmdline& cl = c_->cl;
    EXPECT_EQ(cl.error, pc.error) << label;
    EXPECT_EQ(cl.given, pc.given) << label;
    if (!pc.error) {
      lampcmd want = Expected(pc);
      EXPECT_EQ(cl.cmd.kind, want.kind) << label;
      EXPECT_EQ(cl.cmd.lampid, want.lampid) << label;
      for (u32 k = 0; k < 5; k++) EXPECT_EQ(cl.cmd.values[k], want.values[k]) << label << " " << k;
      EXPECT_EQ(cl.cmd.beep, want.beep) << label;
    } else {
      EXPECT_EQ(cl.cmd.kind, LAMPCMD_NONE) << label;
    }
    EXPECT_EQ(cl.guiclient, nullptr) << label;
  }
}

TEST_F(Ctrl, GuiClientAddressWinsOverAMalformedOption) {
  Args({"-setcolors=Red", "-guiclient=127.0.0.1:5000"});
  ctrl_parsecmdline(c_);
  EXPECT_EQ(c_->cl.error, 0);
  ASSERT_NE(c_->cl.guiclient, nullptr);
  EXPECT_STREQ(c_->cl.guiclient, "127.0.0.1:5000");
  // A value is cut at 999 characters, never beyond.
  std::string longopt = "-setcolors=" + std::string(1500, 'r');
  Args({longopt.c_str()});
  ctrl_parsecmdline(c_);
  EXPECT_EQ(c_->cl.error, 1);
}

TEST_F(Ctrl, UsageTextLineByLine) {
  ctrl_usage();
  const std::string want =
      "error commandline args, these are defined:\n"
      "-setcolors=[red,green,yellow,blue,white,off]\n"
      "    examples:\n"
      "        -setcolors=green\n"
      "        -setcolors=red,blue\n"
      "        -setcolors=off\n"
      "-setcolorsid=ID,[red,green,yellow,blue,white,off]\n"
      "    examples:\n"
      "        -setcolorsid=1,green\n"
      "        -setcolorsid=3,red,blue\n"
      "        -setcolorsid=2,off\n"
      "-setstates=ID (0=all),code green,code yellow,code red,code blue,code white,beep\n"
      "    codes:\n"
      "       0 off\n"
      "       1 on\n"
      "       2 blink\n"
      "       3 flash\n"
      "       4 blink invers\n"
      "       5 blink 0.5 Hz\n"
      "       6 blink 0.5 Hz invers\n"
      "       7 blink 2 Hz\n"
      "       8 blink 2 Hz invers\n"
      "       9 blink soft\n"
      "      10 blink soft invers\n"
      "      11 blink soft 0.5 Hz\n"
      "      12 blink soft 0.5 Hz invers\n"
      "      13 blink soft 2 Hz\n"
      "      14 blink soft 2 Hz invers\n"
      "    examples:\n"
      "        -setstates=1,1,0,0,0,0,0\n"
      "        -setstates=0,0,0,2,0,0,2\n"
      "-getstates\n"
      "    show states\n" +
      std::string(67, '-') + "\n";
  EXPECT_EQ(Console(), want);
}

TEST_F(Ctrl, LampCommandOfEachOption) {
  struct Case {
    const char* arg;
    const char* name;
    std::vector<u32> ints;
  };
  const Case cases[] = {
      {"-setcolors=red,blue", "set", {0, 0, 0, 0, 1, 1, 0, 0, 0}},
      {"-setcolorsid=7,green,white", "set", {0, 7, 1, 0, 0, 0, 1, 0, 0}},
      {"-setstates=2,4,0,0,7,0,1", "set", {0, 2, 0x22, 0, 0, 0x82, 0, 0, 1}},
      {"-getstates", "printstates", {}},
  };
  for (const Case& k : cases) {
    Args({k.arg});
    ctrl_parsecmdline(c_);
    ctrl_sendcmdline(c_, "lamps");
    std::vector<Sent> got = Drain();
    ASSERT_EQ(got.size(), 1u) << k.arg;
    EXPECT_EQ(got[0].name, k.name) << k.arg;
    EXPECT_EQ(got[0].ints, k.ints) << k.arg;
  }
  Args({"-firststart"});
  ctrl_parsecmdline(c_);
  ctrl_sendcmdline(c_, "lamps");
  EXPECT_TRUE(Drain().empty());
}

TEST_F(Ctrl, ProgramAndStartModeChoice) {
  const std::pair<const char*, u32> names[] = {
      {"pelux", APPSTART_NORMAL},        {"pelux_install", APPSTART_INSTALL},
      {"uninstall", APPSTART_UNINSTALL}, {"pelux-uninstall", APPSTART_UNINSTALL},
      {"Uninstall", APPSTART_INSTALL},   {"install_uninstall", APPSTART_UNINSTALL},
      {"INSTALL", APPSTART_NORMAL},      {"", APPSTART_NORMAL},
  };
  for (auto& [name, want] : names) EXPECT_EQ(app_startchoice(name), want) << name;

  EXPECT_EQ(ctrl_choosemode(false, false, true), CTRLMODE_COMMAND);
  EXPECT_EQ(ctrl_choosemode(false, false, false), CTRLMODE_GUI);
  EXPECT_EQ(ctrl_choosemode(false, true, true), CTRLMODE_HANDOVER);
  EXPECT_EQ(ctrl_choosemode(false, true, false), CTRLMODE_GUIREQUEST);
  EXPECT_EQ(ctrl_choosemode(true, true, true), CTRLMODE_GUICLIENT);
}

std::atomic<u8> g_flag{0};
u32 g_sleeps = 0;
u32 g_setafter = 0;
void CountSleep(u32) {
  if (++g_sleeps == g_setafter) g_flag.store(1);
}

TEST_F(Ctrl, LampThreadWaitIsBounded) {
  g_flag = 0;
  g_sleeps = 0;
  g_setafter = 0;
  EXPECT_FALSE(ctrl_waitready(&g_flag, 500, CountSleep));
  EXPECT_EQ(g_sleeps, 500u);

  g_sleeps = 0;
  g_setafter = 20;
  EXPECT_TRUE(ctrl_waitready(&g_flag, 500, CountSleep));
  EXPECT_EQ(g_sleeps, 20u);

  // A quit request ends the wait at once.
  g_flag = 0;
  g_sleeps = 0;
  g_setafter = 0;
  app_quit(&g_app, "");
  EXPECT_FALSE(ctrl_waitready(&g_flag, 500, CountSleep));
  EXPECT_EQ(g_sleeps, 0u);
}

// Mode 1: the command goes out when the lamp count changes; only the last
// answer is printed, after 200 quiet cycles.
TEST_F(Ctrl, CommandModeSendsOnCountChangeAndPrintsTheLastAnswer) {
  Args({"-setcolors=red"});
  ctrl_parsecmdline(c_);
  c_->startmode = CTRLMODE_COMMAND;
  u64 now = 100;
  ToCtrl("lamps_intlist", {0});
  ctrl_cycle(c_, now);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(c_->phase, 1u);

  ToCtrl("lamps_intlist", {2});
  ctrl_cycle(c_, now += 10);
  std::vector<Sent> got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "set");
  EXPECT_EQ(got[1].name, "printstates");
  ToCtrl("lamps_intlist", {2});
  ToCtrl("lamps_changed");
  ToCtrl("ok");
  ctrl_cycle(c_, now += 10);
  EXPECT_TRUE(Drain().empty());

  // A lamp that connects gets the command again, without a states request.
  ToCtrl("lamp_connected");
  ctrl_cycle(c_, now += 10);
  got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "set");

  ToCtrl("stdout", {}, "first text");
  ToCtrl("stdout", {}, "ID 1:");
  ctrl_cycle(c_, now += 10);
  EXPECT_EQ(c_->phase, 2u);
  // Well past the ten seconds: with an answer in, no timeout applies.
  now = 60000;
  for (u32 i = 0; i < CTRL_QUIETCYCLES; i++) ctrl_cycle(c_, now += 10);
  EXPECT_EQ(Quit(), "<running>");
  ctrl_cycle(c_, now += 10);
  EXPECT_EQ(Quit(), "");
  EXPECT_EQ(Console(), "ID 1:\r\n");
  EXPECT_EQ(c_->phase, 3u);
}

// What other starts send a command-line run (a window request, their links)
// leaves its standard output to the states; only debugging dumps a message
// nobody expects.
TEST_F(Ctrl, CommandModeTakesOtherStartsQuietly) {
  Args({"-setcolors=red"});
  ctrl_parsecmdline(c_);
  c_->startmode = CTRLMODE_COMMAND;
  ToCtrl("startgui");
  ToCtrl("clientconnected", {}, "77_pc:pelux");
  ToCtrl("clientdisconnected", {}, "77_pc:pelux");
  ToCtrl("bogus");
  ctrl_cycle(c_, 100);
  EXPECT_EQ(Console(), "");
  g_rt.dbgflags.userlevel.store(1);
  ToCtrl("bogus");
  ctrl_cycle(c_, 110);
  g_rt.dbgflags.userlevel.store(0);
  EXPECT_NE(Console().find("msg=bogus\n"), std::string::npos) << Console();
}

TEST_F(Ctrl, CommandModeEndsWithoutAnswerOrText) {
  Args({"-getstates"});
  ctrl_parsecmdline(c_);
  c_->startmode = CTRLMODE_COMMAND;
  ctrl_cycle(c_, 10999);
  EXPECT_EQ(Quit(), "<running>");
  ctrl_cycle(c_, 11000);
  EXPECT_EQ(Quit(), "error timeout");
  EXPECT_EQ(app_exitstatus(&g_app), 1);
}

TEST_F(Ctrl, CommandModeGetStatesAsksOnlyForTheText) {
  Args({"-getstates"});
  ctrl_parsecmdline(c_);
  c_->startmode = CTRLMODE_COMMAND;
  ToCtrl("lamps_intlist", {1});
  ToCtrl("stdout", {}, "");
  ctrl_cycle(c_, 10);
  std::vector<Sent> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "printstates");
  for (u32 i = 0; i <= CTRL_QUIETCYCLES; i++) ctrl_cycle(c_, 20 + 10 * i);
  // An empty answer is still a line of output.
  EXPECT_EQ(Quit(), "");
  EXPECT_EQ(Console(), "\r\n");
  EXPECT_EQ(app_exitstatus(&g_app), 0);
}

TEST_F(Ctrl, HandOverToARunningInstance) {
  Args({"-setcolors=green"});
  ctrl_parsecmdline(c_);
  c_->startmode = CTRLMODE_HANDOVER;
  // A peer under another program name is no instance of ours.
  ToCtrl("clientconnected", {}, "12_pc:other");
  ctrl_cycle(c_, 10);
  EXPECT_TRUE(Drain().empty());
  ToCtrl("clientconnected", {}, Self().c_str());
  ctrl_cycle(c_, 20);
  std::vector<Sent> got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "set");
  EXPECT_EQ(got[0].ints, (std::vector<u32>{0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(got[1].name, "printstates");
  // The command's "ok" and the states it asked for may come in different
  // cycles: the start ends with both printed.
  ToCtrl("ok");
  ctrl_cycle(c_, 30);
  EXPECT_EQ(Quit(), "<running>");
  ToCtrl("stdout", {}, "ID 0:\r\n    green   1\r\n");
  ctrl_cycle(c_, 40);
  EXPECT_EQ(Quit(), "ok");
  EXPECT_EQ(Console(), "ID 0:\r\n    green   1\r\n");
  EXPECT_EQ(app_exitstatus(&g_app), 0);
}

// The states never come after the command's "ok" (the owner ended): the
// start says so after a bounded wait, the command itself was done.
TEST_F(Ctrl, HandOverWithoutTheStatesSaysSo) {
  Args({"-setcolors=green"});
  ctrl_parsecmdline(c_);
  c_->startmode = CTRLMODE_HANDOVER;
  ToCtrl("clientconnected", {}, Self().c_str());
  ctrl_cycle(c_, 9000);
  Drain();
  ToCtrl("ok");
  ctrl_cycle(c_, 9990);
  ctrl_cycle(c_, 11000);
  EXPECT_EQ(Quit(), "<running>") << "no timeout once the command is answered";
  ctrl_cycle(c_, 9990 + CTRL_STATESMS);
  EXPECT_EQ(Quit(), "ok");
  EXPECT_EQ(Console(), "lamp states not received\n");
  EXPECT_EQ(app_exitstatus(&g_app), 0);
}

// A start that has waited a second says once, on standard error, what it
// waits for; before that, and once an answer is in, it says nothing.
TEST_F(Ctrl, AWaitingStartSaysOnceWhatItWaitsFor) {
  struct Case {
    u32 mode;
    u8 lamps;   // g_lampswait; in mode 3 what the owner's "lamps_wait" said (RUNNING: nothing)
    u32 phase;  // mode 1: 2 once an answer is in
    const char* line;
  } cases[] = {
      {CTRLMODE_COMMAND, LAMPSWAIT_NODEVICE, 1, "no lamp found, waiting for one (CTRL-C ends)\n"},
      {CTRLMODE_COMMAND, LAMPSWAIT_NEWLAMP, 0, "setting up new lamps, the first time takes a few seconds\n"},
      {CTRLMODE_COMMAND, LAMPSWAIT_STARTING, 1, "waiting for the lamps to start\n"},
      {CTRLMODE_COMMAND, LAMPSWAIT_NODEVICE, 2, ""},
      {CTRLMODE_HANDOVER, LAMPSWAIT_RUNNING, 0, "waiting for the running instance to answer\n"},
      // The owner holds the command while its lamps are set up.
      {CTRLMODE_HANDOVER, LAMPSWAIT_NEWLAMP, 0, "setting up new lamps, the first time takes a few seconds\n"},
      {CTRLMODE_HANDOVER, LAMPSWAIT_STARTING, 0, "waiting for the lamps to start\n"},
      // No lamp there: the owner answers that after its next look.
      {CTRLMODE_HANDOVER, LAMPSWAIT_NODEVICE, 0, ""},
      {CTRLMODE_GUIREQUEST, LAMPSWAIT_RUNNING, 1,
       "waiting for the running instance to open its window (CTRL-C ends)\n"},
  };
  Args({"-getstates"});
  ctrl_parsecmdline(c_);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    c_->startmode = k.mode;
    c_->phase = k.phase;
    c_->modesince = 500;
    c_->waitsaid = 0;
    // Linked already: the hand-over modes wait for the answer only.
    c_->linked = 1;
    g_lampswait.store(k.lamps);
    c_->hubtold = 0;
    if (k.mode == CTRLMODE_HANDOVER && k.lamps != LAMPSWAIT_RUNNING) {
      ToCtrl("lamps_wait", {k.lamps});
      ctrl_messages(c_, [](ctrlctx*, message*, i32) {});
      c_->hubtold = 1;
      c_->hubwait = k.lamps;
    }
    testutil_capture err(2);
    ctrl_cycle(c_, 1499);
    EXPECT_EQ(err.text(), "");
    testutil_capture again(2);
    for (u64 now = 1500; now < 1600; now += 10) ctrl_cycle(c_, now);
    EXPECT_EQ(again.text(), k.line);
  }
  g_lampswait.store(LAMPSWAIT_STARTING);
}

// The lamps' word that no lamp has the lamp ID ends the start as an error:
// in mode 1 the last answer counts (a lamp that comes up later may have it).
TEST_F(Ctrl, UnknownLampIdEndsWithItsNotice) {
  Args({"-setcolorsid=3,green"});
  ctrl_parsecmdline(c_);
  c_->startmode = CTRLMODE_COMMAND;
  u64 now = 100;
  ToCtrl("lamps_intlist", {1});
  ToCtrl("ok", {}, "no lamp has ID 3");
  ToCtrl("stdout", {}, "ID 0:");
  ctrl_cycle(c_, now);
  for (u32 i = 0; i <= CTRL_QUIETCYCLES; i++) ctrl_cycle(c_, now += 10);
  EXPECT_EQ(Quit(), "no lamp has ID 3");
  EXPECT_EQ(Console(), "ID 0:\r\n");
  EXPECT_EQ(app_exitstatus(&g_app), 1);
}

TEST_F(Ctrl, HandOverOfAnUnknownLampIdFails) {
  Args({"-setcolorsid=3,green"});
  ctrl_parsecmdline(c_);
  c_->startmode = CTRLMODE_HANDOVER;
  ToCtrl("clientconnected", {}, Self().c_str());
  ctrl_cycle(c_, 10);
  Drain();
  ToCtrl("ok", {}, "no lamp has ID 3");
  ctrl_cycle(c_, 20);
  EXPECT_EQ(Quit(), "no lamp has ID 3");
  EXPECT_EQ(app_exitstatus(&g_app), 1);
}

// The owner holds a command while its lamps are set up: no time limit then
// (the first start takes longer than the usual one), and the states once
// the lamps run. With no lamp at all the owner says so, and the start fails.
TEST_F(Ctrl, HandOverWaitsWhileTheOwnersLampsAreSetUp) {
  Args({"-setcolors=blue"});
  ctrl_parsecmdline(c_);
  c_->startmode = CTRLMODE_HANDOVER;
  ToCtrl("clientconnected", {}, Self().c_str());
  ctrl_cycle(c_, 100);
  Drain();
  ToCtrl("lamps_wait", {LAMPSWAIT_NEWLAMP});
  for (u64 now = 200; now < 30000; now += 100) ctrl_cycle(c_, now);
  EXPECT_EQ(Quit(), "<running>");
  ToCtrl("ok");
  ToCtrl("stdout", {}, "ID 0:\r\n    blue    1\r\n");
  ctrl_cycle(c_, 30000);
  EXPECT_EQ(Quit(), "ok");
  EXPECT_EQ(Console(), "ID 0:\r\n    blue    1\r\n");
}

TEST_F(Ctrl, HandOverToAnOwnerWithoutALampFails) {
  for (const char* arg : {"-getstates", "-setcolors=blue"}) {
    SCOPED_TRACE(arg);
    rt_init();
    Args({arg});
    ctrl_parsecmdline(c_);
    c_->startmode = CTRLMODE_HANDOVER;
    c_->gotok = 0;
    ToCtrl("clientconnected", {}, Self().c_str());
    ctrl_cycle(c_, 100);
    Drain();
    ToCtrl("lamps_wait", {LAMPSWAIT_NODEVICE});
    if (std::string(arg) != "-getstates") ToCtrl("ok");
    ctrl_cycle(c_, 200);
    EXPECT_EQ(Quit(), "<running>");
    message* m = messenger_newmessage(&g_messenger, t_, lamps_, ctrlname_.c_str());
    msg_setname(m, "stdout");
    msg_addstring(m, "");
    msg_addstring(m, "no lamp found");
    messenger_sendmessage(&g_messenger, m);
    ctrl_cycle(c_, 1200);
    EXPECT_EQ(Quit(), "no lamp found");
    EXPECT_EQ(app_exitstatus(&g_app), 1);
  }
  rt_init();
}

TEST_F(Ctrl, HandOverPrintsTheStates) {
  Args({"-getstates"});
  ctrl_parsecmdline(c_);
  c_->startmode = CTRLMODE_HANDOVER;
  ToCtrl("clientconnected", {}, Self().c_str());
  ctrl_cycle(c_, 10);
  std::vector<Sent> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "printstates");
  ToCtrl("stdout", {}, "ID 0:\r\n    red     1\r\n");
  ctrl_cycle(c_, 20);
  EXPECT_EQ(Quit(), "");
  EXPECT_EQ(Console(), "ID 0:\r\n    red     1\r\n");
}

// While another process holds the lamps, a start that has not reached it
// never takes them, and ends with an error once the wait is over; a link
// that ends before the answer sends it looking again.
TEST_F(Ctrl, HandOverWithoutTheOwnersLinkNeverTakesTheLamps) {
  struct {
    u32 mode;
    bool linked;       // the owner's link came up (and stayed)
    bool lost;         // ... and ended again before the answer
    const char* quit;  // at 11 s
  } rows[] = {
      {CTRLMODE_HANDOVER, false, false, "error instance not reachable"},
      {CTRLMODE_HANDOVER, true, false, "error timeout"},
      {CTRLMODE_HANDOVER, true, true, "error instance not reachable"},
      {CTRLMODE_GUIREQUEST, false, false, "error instance not reachable"},
      {CTRLMODE_GUIREQUEST, true, false, "<running>"},  // no limit once linked
      {CTRLMODE_GUIREQUEST, true, true, "error instance not reachable"},
  };
  for (auto& r : rows) {
    rt_init();
    Args({"-setcolors=red"});
    ctrl_parsecmdline(c_);
    c_->startmode = r.mode;
    c_->linked = 0;
    c_->unlinkedsince = 0;
    c_->phase = 0;
    if (r.linked) ToCtrl("clientconnected", {}, Self().c_str());
    if (r.lost) ToCtrl("clientdisconnected", {}, Self().c_str());
    for (u64 now = 10; now <= 10990; now += 10) ctrl_cycle(c_, now);
    EXPECT_EQ(Quit(), "<running>") << r.mode << r.linked << r.lost;
    EXPECT_EQ(c_->startmode, r.mode);
    EXPECT_EQ(c_->lock, 0);
    EXPECT_EQ(g_cfgstore, nullptr);
    ctrl_cycle(c_, 11000);
    EXPECT_EQ(Quit(), r.quit) << r.mode << r.linked << r.lost;
    if (std::string(r.quit) != "<running>") {
      EXPECT_EQ(app_exitstatus(&g_app), 1);
    }
    Drain();
    while (message* m = messenger_getmessage(&g_messenger, t_, c_->hdr.receiver)) (void)m;
  }
  rt_init();
}

// A window request linked to a command-line run waits for it to end; an
// owner that ends late (a first lamp set-up on a busy machine) lets its lock
// go a while after its link, so the wait for the lock is counted from the
// link's end, not from the start's own (the e2e tests take over for real).
TEST_F(Ctrl, AGuiRequestWaitsForTheLockOfAnOwnerThatEndsLate) {
  Args({});
  ctrl_parsecmdline(c_);
  c_->startmode = CTRLMODE_GUIREQUEST;
  c_->phase = 0;
  ToCtrl("clientconnected", {}, Self().c_str());
  for (u64 now = 10; now <= 30000; now += 10) ctrl_cycle(c_, now);
  ToCtrl("clientdisconnected", {}, Self().c_str());
  for (u64 now = 30010; now <= 40000; now += 10) ctrl_cycle(c_, now);
  EXPECT_EQ(Quit(), "<running>");
  EXPECT_EQ(c_->lock, 0);
  ctrl_cycle(c_, 41010);
  EXPECT_EQ(Quit(), "error instance not reachable");
}

// A start whose pipe to an owner is open waits for that owner's answer: the
// owner may keep its lock in another data folder, so a free lock here makes
// no owner of this start.
TEST_F(Ctrl, OpenPipeToTheOwnerKeepsTheStartFromTheLock) {
  testutil_savedenv env("XDG_RUNTIME_DIR");
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  os_unlockfile(owner_);
  owner_ = 0;
  u64 server = os_createpipeserver(CTRL_PIPENAME);
  ASSERT_NE(server, 0u);
  ASSERT_TRUE(messenger_connectpipe(&g_messenger, CTRL_PIPENAME));
  Args({"-setcolors=red"});
  ctrl_parsecmdline(c_);
  c_->startmode = CTRLMODE_HANDOVER;
  for (u64 now = 10; now < 1000; now += 10) ctrl_cycle(c_, now);
  EXPECT_EQ(c_->startmode, CTRLMODE_HANDOVER);
  EXPECT_EQ(c_->lock, 0);
  EXPECT_EQ(Quit(), "<running>");
  messenger_linkdisconnectall(&g_messenger);
  os_closepipeserver(server);
}

// What a start finds before it decides: an unusable pipe folder or lock file
// ends it before it opens anything; a held lock makes it wait for the
// owner's pipe.
TEST_F(Ctrl, InitRefusesOrWaitsButNeverOwnsWithoutTheLock) {
  testutil_savedenv env("XDG_RUNTIME_DIR");
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  struct {
    const char* what;
    std::function<void()> prepare;
    const char* quit;  // "<running>": waits in mode 3
  } rows[] = {
      {"pipe folder is a file", [&] { testutil_writefile(dir_ + "/pelux", ""); }, "error pipe folder"},
      {"pipe folder open to others",
       [&] {
         mkdir((dir_ + "/pelux").c_str(), 0700);
         chmod((dir_ + "/pelux").c_str(), 0755);
       },
       "error pipe folder"},
      {"lock held", [] {}, "<running>"},
      {"lock file is a folder",
       [&] {
         os_unlockfile(owner_);
         owner_ = 0;
         unlink((dir_ + "/" CTRL_LOCKNAME).c_str());
         mkdir((dir_ + "/" CTRL_LOCKNAME).c_str(), 0700);
       },
       "error lock file"},
  };
  for (auto& r : rows) {
    rt_init();
    std::filesystem::remove_all(dir_ + "/pelux");
    r.prepare();
    Args({"-setcolors=red"});
    ctrl_handler(&c_->hdr, MODULE_INIT, nullptr);
    EXPECT_EQ(Quit(), r.quit) << r.what;
    EXPECT_EQ(c_->lock, 0) << r.what;
    EXPECT_EQ(g_cfgstore, nullptr) << r.what;
    EXPECT_EQ(messenger_findname(&g_messenger, "cfg", false, nullptr), nullptr) << r.what;
    linkstate* ls = messenger_links(&g_messenger);
    EXPECT_EQ(ls->servercount, 0u) << r.what;
    if (std::string(r.quit) == "<running>") {
      EXPECT_EQ(c_->startmode, CTRLMODE_HANDOVER) << r.what;
      // Subscribed to link notices, and the pipe is tried again and again.
      receiver* rec = messenger_findreceiver(&g_messenger, c_->hdr.receiver);
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->flags, RCV_TCPNOTICES | RCV_PIPENOTICES);
      ASSERT_EQ(ls->pipecount, 1u);
      EXPECT_EQ(ls->pipes[0]->hs.state, static_cast<u32>(LINKHS_RETRYOPEN));
    }
    host_removecyclic(t_, &c_->hdr);
    messenger_linkdisconnectall(&g_messenger);
    messenger_removereceiver(&g_messenger, t_, c_->hdr.receiver);
  }
  messenger_close(&g_messenger);
  rt_init();
}

TEST_F(Ctrl, GuiRequestAsksThePeersCtrl) {
  c_->startmode = CTRLMODE_GUIREQUEST;
  // A receiver "ctrl" stands in for the peer's; ours goes by another name.
  messenger_removereceiver(&g_messenger, t_, c_->hdr.receiver);
  u32 peer = messenger_addreceiver(&g_messenger, t_, "ctrl");
  ctrlname_ = "me";
  c_->hdr.receiver = messenger_addreceiver(&g_messenger, t_, "me");
  ctrl_cycle(c_, 10);
  EXPECT_EQ(Console(), "already running, request gui window...\n");
  EXPECT_EQ(c_->phase, 1u);
  ToCtrl("clientconnected", {}, Self().c_str());
  ctrl_cycle(c_, 20);
  message* m = messenger_getmessage(&g_messenger, t_, peer);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->name, "startgui");
  // No time limit in this mode; the answer ends it.
  ctrl_cycle(c_, 1000000);
  EXPECT_EQ(Quit(), "<running>");
  ToCtrl("ok");
  ctrl_cycle(c_, 1000010);
  EXPECT_EQ(Quit(), "ok");
}

// The debug log opens in the data folder and is remembered for the next start.
TEST_F(Ctrl, DebugLogStartsInTheDataFolder) {
  treestore store;
  treestore_init(&store, &g_app.mem);
  ASSERT_TRUE(treestore_open(&store, (dir_ + "/CFG").c_str(), 64, 64, 4096));
  g_cfgstore = &store;
  c_->hdr.datadir = const_cast<char*>(dir_.c_str());
  ctrl_startdebuglog(c_);
  EXPECT_EQ(treestore_getint2(&store, CFG_GROUPGUI, CFG_GUIDEBUG), 1u);
  EXPECT_EQ(g_rt.dbgflags.userlevel.load(), 1u);
  std::string log;
  for (auto& e : std::filesystem::directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    if (name.rfind("dbg_", 0) == 0 && name.size() == 23 && name.substr(19) == ".txt") log = e.path().string();
  }
  dbg_debugoff(&g_rt.dbgflags);
  os_consoletostdout();
  g_cfgstore = nullptr;
  treestore_close(&store);
  ASSERT_FALSE(log.empty());
  std::ifstream f(log);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_NE(ss.str().find("debug on os=LINUX64 built="), std::string::npos) << ss.str();
  EXPECT_EQ(Console(), "");
}

TEST_F(Ctrl, GuiClientGivesUpWithTheAddressCut) {
  Args({"-guiclient=127.0.0.1:39999"});
  ctrl_parsecmdline(c_);
  c_->startmode = CTRLMODE_GUICLIENT;
  ctrl_cycle(c_, 10000);
  EXPECT_EQ(Quit(), "<running>");
  ctrl_cycle(c_, 11000);
  // The quit text holds 34 characters.
  EXPECT_EQ(Quit(), "error connecting to 127.0.0.1:3999");
  EXPECT_EQ(app_exitstatus(&g_app), 1);
}

// A GUI client asks the messenger itself: the subscription lands on ctrl's
// receiver, and an address without a colon opens the pipe of that name.
TEST_F(Ctrl, GuiClientInitSubscribesAndConnectsThroughTheMessenger) {
  testutil_savedenv env("XDG_RUNTIME_DIR");
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  Args({"-guiclient=otherpipe"});
  ctrl_handler(&c_->hdr, MODULE_INIT, nullptr);
  EXPECT_EQ(c_->startmode, CTRLMODE_GUICLIENT);
  receiver* r = messenger_findreceiver(&g_messenger, c_->hdr.receiver);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->flags, RCV_TCPNOTICES | RCV_PIPENOTICES);
  linkstate* ls = messenger_links(&g_messenger);
  EXPECT_EQ(ls->outgoing, 1u);
  ASSERT_EQ(ls->pipecount, 1u);
  EXPECT_STREQ(ls->pipes[0]->pipename, "otherpipe");
  EXPECT_EQ(Console().find("msg="), std::string::npos) << Console();
  host_removecyclic(t_, &c_->hdr);
  messenger_close(&g_messenger);
}

}  // namespace

namespace {

// The hub (start mode 2) with a settings store, a stand-in for "host" that
// records its commands, a receiver "gui" for the GUI program and the real
// window hosts, headless, running tiny programs of the test's archive that
// tell "winlog" when they start.
std::vector<Sent> g_hostcmds;
bool CaptureHost(messenger*, message* m) {
  Sent s;
  s.to = "host";
  s.name = m->name != nullptr ? m->name : "";
  for (u32 i = 0; i < m->count; i++)
    if (m->params[i].type == MSG_INT) s.ints.push_back(m->params[i].ival);
  g_hostcmds.push_back(s);
  return true;
}

class Hub : public Ctrl {
 protected:
  void SetUp() override {
    // A quit requested before would stop the programs' compiler and VM.
    vmtest_clearquit();
    archive_ = std::make_unique<guihostfix_archive>(std::vector<std::pair<std::string, std::string>>{
        {"gui/gui.bin", guihostfix_compile(guihostfix_upsource("gp"))},
        {"gui/mini.bin", guihostfix_compile(guihostfix_upsource("mp"))}});
    Ctrl::SetUp();
    treestore_init(&store_, &g_app.mem);
    ASSERT_TRUE(treestore_open(&store_, (dir_ + "/CFG").c_str(), 64, 64, 4096));
    g_cfgstore = &store_;
    gui_ = messenger_addreceiver(&g_messenger, t_, "gui");
    c_->hdr.ids = &g_app.ids;
    c_->startmode = CTRLMODE_GUI;
    winlog_ = messenger_addreceiver(&g_messenger, t_, "winlog");
    g_hostcmds.clear();
    g_messenger.layers.command = CaptureHost;
  }
  void TearDown() override {
    ctrl_closewindow(c_, CTRLWIN_GUI);
    ctrl_closewindow(c_, CTRLWIN_MINI);
    dbg_debugoff(&g_rt.dbgflags);
    g_cfgstore = nullptr;
    treestore_close(&store_);
    Ctrl::TearDown();
  }
  void Set(u32 group, u32 key, u32 v) { treestore_setint2(&store_, group, key, v); }
  void Cycle() {
    ctrl_cycle(c_, now_ += 10);
    messenger_cycle(&g_messenger);
  }
  // The names and first strings of what reached the stand-in for the
  // sender of ToCtrl.
  std::vector<std::pair<std::string, std::string>> Replies() {
    std::vector<std::pair<std::string, std::string>> out;
    while (message* m = messenger_getmessage(&g_messenger, t_, lamps_))
      out.emplace_back(m->name != nullptr ? m->name : "", m->count > 0 ? msg_getstring(m, 0) : "");
    return out;
  }
  std::vector<std::string> ToGui() {
    std::vector<std::string> out;
    while (message* m = messenger_getmessage(&g_messenger, t_, gui_)) out.push_back(m->name != nullptr ? m->name : "");
    return out;
  }
  // The windows started since the last call ("+gui" and "+mini" by their
  // programs' start parameters), then the windows open now: the hub's
  // pointers and its live children agree.
  std::vector<std::string> Windows() {
    std::vector<std::string> out;
    while (message* m = messenger_getmessage(&g_messenger, t_, winlog_))
      if (m->name != nullptr && std::string(m->name) == "up") out.push_back(msg_getint(m, 0) == 1 ? "+gui" : "+mini");
    u32 live = 0;
    for (i32 i = 0; i < c_->hdr.childcap; i++)
      if (c_->hdr.children[i] != nullptr && c_->hdr.children[i]->id != 0) live++;
    std::string open = c_->guichild != nullptr ? "gui" : "";
    if (c_->minichild != nullptr) open += open.empty() ? "mini" : " mini";
    EXPECT_EQ(live, (c_->guichild != nullptr ? 1u : 0u) + (c_->minichild != nullptr ? 1u : 0u));
    out.push_back("open:" + open);
    return out;
  }
  std::vector<Sent> HostCmds() { return std::exchange(g_hostcmds, {}); }

  std::unique_ptr<guihostfix_archive> archive_;
  treestore store_{};
  u32 gui_ = 0;
  u32 winlog_ = 0;
  u64 now_ = 1000;
};

// The first cycle: the window by GUI settings 1 and 2, the TCP server by 9
// and 10.
TEST_F(Hub, FirstCycleOpensTheWindowAndTheServerBySettings) {
  struct Case {
    u32 s1, s2, s9, s10;
    std::vector<std::string> windows;
    bool minimized;
    std::vector<std::string> host;
    u8 tcpall;
  };
  const Case cases[] = {
      {0, 0, 0, 0, {"+gui", "open:gui"}, false, {}, 0},
      {1, 0, 1, 8890, {"+gui", "open:gui"}, false, {"tcpserverlocal 8890"}, 0},
      {0, 1, 2, 8891, {"+gui", "open:gui"}, true, {"tcpserver 8891"}, 1},
      {1, 1, 3, 8892, {"open:"}, false, {}, 0},
  };
  for (const Case& k : cases) {
    Set(CFG_GROUPGUI, 1, k.s1);
    Set(CFG_GROUPGUI, 2, k.s2);
    Set(CFG_GROUPGUI, CFG_GUITCPMODE, k.s9);
    Set(CFG_GROUPGUI, CFG_GUITCPPORT, k.s10);
    ctrl_closewindow(c_, CTRLWIN_GUI);
    Windows();
    c_->phase = 0;
    messenger_settcpall(&g_messenger, false);
    Cycle();
    EXPECT_EQ(c_->phase, 1u);
    EXPECT_EQ(Windows(), k.windows) << k.s1 << k.s2;
    std::vector<std::string> gui;
    if (k.minimized) gui = {"startminimized"};
    EXPECT_EQ(ToGui(), gui);
    std::vector<std::string> host;
    for (const Sent& h : HostCmds())
      if (h.name != "getwebconnections") host.push_back(h.name + " " + std::to_string(h.ints.at(0)));
    EXPECT_EQ(host, k.host) << k.s9;
    EXPECT_EQ(g_messenger.tcpall, k.tcpall);
  }
}

// A hub without a lamp says so once, and again only after lamps came.
TEST_F(Hub, SaysOnceThatItHasNoLamp) {
  Set(CFG_GROUPGUI, 1, 1);
  Set(CFG_GROUPGUI, 2, 1);
  Cycle();
  const std::string before = Console();
  for (u32 wait : {LAMPSWAIT_STARTING, LAMPSWAIT_NODEVICE, LAMPSWAIT_NODEVICE, LAMPSWAIT_NEWLAMP, LAMPSWAIT_NODEVICE}) {
    ToCtrl("lamps_intlist", {0, wait});
    Cycle();
  }
  EXPECT_EQ(Console().substr(before.size()), "no lamp found, waiting for one\nno lamp found, waiting for one\n");
}

// Every hand-over links and unlinks another instance: the hub's log stays
// quiet about it.
TEST_F(Hub, LinksOfHandOversLeaveTheLogQuiet) {
  Set(CFG_GROUPGUI, 1, 1);
  Set(CFG_GROUPGUI, 2, 1);
  Cycle();
  const std::string before = Console();
  ToCtrl("clientconnected", {}, "77_pc:pelux");
  ToCtrl("clientdisconnected", {}, "77_pc:pelux");
  ToCtrl("stdout", {}, "text");
  ToCtrl("bogus");
  Cycle();
  EXPECT_EQ(Console().substr(before.size()), "");
}

// The mini window follows the lamp count while mini setting 2 allows it.
TEST_F(Hub, MiniWindowFollowsTheLampCount) {
  Set(CFG_GROUPGUI, 1, 1);
  Set(CFG_GROUPGUI, 2, 1);
  Cycle();
  for (u32 allowed : {1u, 0u}) {
    Set(CFG_GROUPMINI, 2, allowed);
    ToCtrl("startmini");
    ToCtrl("restartmini");
    Cycle();
    EXPECT_EQ(Windows(), std::vector<std::string>{"open:"}) << "no lamp runs";
    ToCtrl("lamps_intlist", {1});
    Cycle();
    ToCtrl("lamps_intlist", {2});
    ToCtrl("startmini");
    Cycle();
    ToCtrl("lamps_intlist", {0});
    Cycle();
    std::vector<std::string> want = {"open:"};
    if (allowed) want = {"+mini", "open:"};
    EXPECT_EQ(Windows(), want);
  }
}

// The mini settings are stored before the window reopens; "checktcp" with
// mode 0 only stops the server, and every "checktcp" stores the server's
// mode and port for the next start.
TEST_F(Hub, MiniSettingsAndTcpRestart) {
  Set(CFG_GROUPGUI, 2, 1);
  Set(CFG_GROUPGUI, 1, 1);
  Set(CFG_GROUPMINI, 2, 1);
  Cycle();
  ToCtrl("lamps_intlist", {1});
  Cycle();
  EXPECT_EQ(Windows(), (std::vector<std::string>{"+mini", "open:mini"}));
  ToCtrl("setminipos", {100, 200});
  ToCtrl("setminisize", {30});
  Cycle();
  EXPECT_EQ(treestore_getint2(&store_, CFG_GROUPMINI, 5), 100u);
  EXPECT_EQ(treestore_getint2(&store_, CFG_GROUPMINI, 6), 200u);
  EXPECT_EQ(treestore_getint2(&store_, CFG_GROUPMINI, 1), 30u);
  // Each restart a new host, the old one gone.
  EXPECT_EQ(Windows(), (std::vector<std::string>{"+mini", "+mini", "open:mini"}));
  ToCtrl("setminimode", {0});
  Cycle();
  EXPECT_EQ(Windows(), std::vector<std::string>{"open:"});

  HostCmds();
  ToCtrl("checktcp", {0, 8885});
  Cycle();
  std::vector<Sent> host = HostCmds();
  ASSERT_EQ(host.size(), 1u);
  EXPECT_EQ(host[0].name, "stoptcpserver");
  EXPECT_EQ(treestore_getint2(&store_, CFG_GROUPGUI, CFG_GUITCPMODE), 0u);
  EXPECT_EQ(treestore_getint2(&store_, CFG_GROUPGUI, CFG_GUITCPPORT), 8885u);
  ToCtrl("checktcp", {2, 8886});
  Cycle();
  host = HostCmds();
  ASSERT_EQ(host.size(), 2u);
  EXPECT_EQ(host[1].name, "tcpserver");
  EXPECT_EQ(host[1].ints, std::vector<u32>{8886});
  EXPECT_EQ(g_messenger.tcpall, 1);
  EXPECT_EQ(treestore_getint2(&store_, CFG_GROUPGUI, CFG_GUITCPMODE), 2u);
  EXPECT_EQ(treestore_getint2(&store_, CFG_GROUPGUI, CFG_GUITCPPORT), 8886u);
  EXPECT_TRUE(Replies().empty()) << "checktcp is not answered";
}

// A window asked for is opened anew (a new host, its program from the
// start) and answered; closing frees the runtime and its receivers with the
// host.
TEST_F(Hub, WindowRequestsAreAnswered) {
  Set(CFG_GROUPGUI, 1, 1);
  Set(CFG_GROUPGUI, 2, 1);
  Cycle();
  ToCtrl("startgui");
  ToCtrl("minirightclicked");
  Cycle();
  EXPECT_EQ(Windows(), (std::vector<std::string>{"+gui", "+gui", "open:gui"}));
  using R = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Replies(), (R{{"ok", ""}, {"ok", ""}}));
  for (const char* name : {"guihost", "gui_rt", "gui_w", "gp"})
    EXPECT_NE(messenger_findname(&g_messenger, name, false, nullptr), nullptr) << name;
  ToCtrl("guiminimized");
  Cycle();
  EXPECT_EQ(Windows(), std::vector<std::string>{"open:"});
  EXPECT_EQ(c_->guichild, nullptr);
  for (const char* name : {"guihost", "gui_rt", "gui_w", "gp"})
    EXPECT_EQ(messenger_findname(&g_messenger, name, false, nullptr), nullptr) << name;
  EXPECT_EQ(Console().find("no window"), std::string::npos) << Console();
}

// Windows, settings, the server and the end of the program are not for
// linked instances over TCP; a browser page may switch the debug log,
// nothing else: its settings page cannot stop or move the server it came
// through.
TEST_F(Hub, AdministrativeCommandsOnlyFromThisUser) {
  Set(CFG_GROUPGUI, 1, 1);
  Set(CFG_GROUPGUI, 2, 1);
  Set(CFG_GROUPMINI, 2, 1);
  Cycle();
  u32 page = messenger_addreceiver(&g_messenger, t_, "websess_0123456789abcdef0123456789abcd");
  auto from = [&](u32 sender, u8 origin, const char* name, std::vector<u32> ints) {
    message* m = messenger_newmessage(&g_messenger, t_, sender, "ctrl");
    msg_setname(m, name);
    for (u32 v : ints) msg_addint(m, v);
    m->origin = origin;
    messenger_sendmessage(&g_messenger, m);
  };
  for (const char* name : {"startgui", "minirightclicked", "guiquit", "setminimode", "debugon", "checktcp"})
    from(lamps_, MSG_ORIGIN_REMOTE, name, {2, 8890});
  for (const char* name : {"startgui", "guiquit", "lamps_intlist"}) from(page, MSG_ORIGIN_MODULE, name, {1});
  HostCmds();
  Cycle();
  EXPECT_EQ(Windows(), std::vector<std::string>{"open:"});
  EXPECT_EQ(Quit(), "<running>");
  EXPECT_EQ(treestore_getint2(&store_, CFG_GROUPMINI, 2), 1u);
  EXPECT_EQ(g_rt.dbgflags.userlevel.load(), 0u);
  EXPECT_TRUE(HostCmds().empty());
  EXPECT_TRUE(Replies().empty());
  EXPECT_NE(Console().find("ctrl: guiquit refused from "), std::string::npos) << Console();

  for (u32 mode : {0u, 2u}) from(page, MSG_ORIGIN_MODULE, "checktcp", {mode, 8891});
  Cycle();
  EXPECT_TRUE(HostCmds().empty()) << "the server stays as it is";
  EXPECT_NE(treestore_getint2(&store_, CFG_GROUPGUI, CFG_GUITCPPORT), 8891u) << "and so do its settings";
  EXPECT_NE(Console().find("ctrl: checktcp refused from web session "), std::string::npos) << Console();
  messenger_removereceiver(&g_messenger, t_, page);
}

// Mode 5: once the hub's link is up its lamps and settings become ours and
// the GUI window opens on them; a new link opens it anew.
TEST_F(Hub, GuiClientOpensItsWindowOnceLinked) {
  c_->startmode = CTRLMODE_GUICLIENT;
  Cycle();
  EXPECT_EQ(Windows(), std::vector<std::string>{"open:"});
  ToCtrl("clientconnected", {}, Self().c_str());
  Cycle();
  EXPECT_EQ(Windows(), (std::vector<std::string>{"+gui", "open:gui"}));
  std::vector<std::string> host;
  for (const Sent& h : HostCmds()) host.push_back(h.name);
  EXPECT_EQ(host,
            (std::vector<std::string>{"connectexternalmodules", "connectexternalmodules", "connect2externalgroup"}));
  ToCtrl("clientconnected", {}, Self().c_str());
  Cycle();
  EXPECT_EQ(Windows(), (std::vector<std::string>{"+gui", "open:gui"}));
  ToCtrl("guiclosed");
  Cycle();
  EXPECT_EQ(Quit(), "");
  rt_init();
}

TEST_F(Hub, HelpListsTheTableAndDebugLogSwitches) {
  Cycle();
  ToCtrl("help");
  ToCtrl("info");
  Cycle();
  auto r = Replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, "reply_help");
  EXPECT_EQ(r[0].second,
            "help\r\ninfo\r\nstartgui\r\nstopgui\r\nstartmini\r\nstopmini\r\nguiclosed\r\nminirightclicked\r\n"
            "restartmini\r\nlamps_changed\r\nlamp_connected\r\nlamp_disconnected\r\nlamps_intlist\r\n"
            "clientconnected\r\nok\r\nguiquit\r\nclientdisconnected\r\nchecktcp\r\nsetminimode\r\nsetminisize\r\n"
            "setminipos\r\nguiminimized\r\nstdout\r\ndebugon\r\ndebugoff\r\nlamps_wait\r\n");
  EXPECT_EQ(r[1], std::make_pair(std::string("reply_info"), std::string("info...\n")));

  ToCtrl("debugon");
  Cycle();
  EXPECT_EQ(treestore_getint2(&store_, CFG_GROUPGUI, CFG_GUIDEBUG), 1u);
  EXPECT_EQ(g_rt.dbgflags.userlevel.load(), 1u);
  ToCtrl("debugoff");
  Cycle();
  EXPECT_EQ(treestore_getint2(&store_, CFG_GROUPGUI, CFG_GUIDEBUG), 0u);
  EXPECT_EQ(g_rt.dbgflags.userlevel.load(), 0u);
  EXPECT_EQ(g_rt.dbgflags.withtime.load(), 1u) << "the prefix switches stay";
  // The log has ended: what follows goes to standard output.
  EXPECT_EQ(g_rt.dbgflags.logpath, nullptr);
  struct stat out {
  }, one{};
  ASSERT_EQ(fstat(os_consolefd(), &out), 0);
  ASSERT_EQ(fstat(1, &one), 0);
  EXPECT_TRUE(out.st_dev == one.st_dev && out.st_ino == one.st_ino);
  dbg_print("after debugoff\n");
  os_consoletostdout();
  std::vector<std::string> logs;
  for (auto& e : std::filesystem::directory_iterator(dir_))
    if (e.path().filename().string().rfind("dbg_", 0) == 0) logs.push_back(e.path().string());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(testutil_readfile(logs[0]).find("after debugoff"), std::string::npos);
}

}  // namespace
