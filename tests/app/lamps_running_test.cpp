// The lamps module with simulated lamps: the whole module runs in host
// passes on the fake clock (discovery, the state machine, commands), and the
// tests look at the replies, the lamp lists, the store and the lamps.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/cfg.h"
#include "app/device/simlamp.h"
#include "app/lampcmd.h"
#include "app/lampdevice.h"
#include "app/lamps.h"
#include "app/lampstates.h"
#include "lamps_fixture.h"
#include "runtime/memory.h"
#include "runtime/os/os_hid.h"
#include "runtime/strbuf.h"
#include "storage/treestore.h"
#include "support/allocfail.h"
#include "support/testutil.h"

namespace {

using modtest::g_lamps;
using modtest::StartLamps;
u64 SimClock(void*) { return modtest::g_tick.load(); }
// The segment lines of lamp ID id in a states text.
std::string LampText(const std::string& states, u32 id) {
  std::string head = "ID " + std::to_string(id) + ":\r\n";
  size_t at = states.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  size_t end = states.find("ID ", at);
  return states.substr(at, end == std::string::npos ? std::string::npos : end - at);
}
void SimSleep(u32 ms) { modtest::g_tick += ms; }

class LampsRunning : public modtest::LampsHost {
 protected:
  void SetUp() override {
    LampsHost::SetUp();
    picusb_setsleep(SimSleep);
    simlamp_defaultknobs(&knobs_);
    cfg_ = {};
    cfg_.pic_ma = 500;
    cfg_.picbuiltnumber = 293;
    g_cfg = &cfg_;
    messenger_groupadd(&g_messenger, "lamps", "tester");
  }
  // A notice of the Modbus server as it sends one: unit, registers 8 on.
  void FromModbusServer(const char* name, u32 unit, const std::vector<u32>& regs) {
    message* m = messenger_newmessage(&g_messenger, t_, 1, "lamps");
    msg_setname(m, name);
    msg_addint(m, unit);
    msg_addpointer(m, nullptr);
    msg_addint(m, 8);
    msg_addint(m, static_cast<u32>(regs.size()));
    for (u32 v : regs) msg_addint(m, v);
    messenger_sendmessage(&g_messenger, m);
  }
  void TearDown() override {
    Stop();
    if (g_lamps != nullptr)
      for (u32 i = 0; i < g_lamps->capacity; i++)
        if (g_lamps->devices[i] != nullptr) picusb_close(&g_lamps->devices[i]->dev);
    lamps_setfirmwarearchive(nullptr, 0);
    LampsHost::TearDown();
    picusb_setsleep(nullptr);
    g_cfg = nullptr;
  }

  // Starts n lamps (lamp 1 with the layout-31 start values when asked),
  // the module, and runs until every lamp is running.
  void StartWith(u32 n, bool second31 = false) {
    ASSERT_TRUE(simlamps_start(n, nullptr, &knobs_, SimClock, nullptr));
    if (second31) {
      simlamp* l = simlamps_get(1);
      l->knobs.present[2] = 1010;
      l->knobs.segcount = 3;
      simlamp_restart(l, modtest::g_tick.load());
    }
    Start(StartLamps);
    ASSERT_TRUE(RunUntil([&] { return Running() == n; }, 30000)) << Running();
  }
  u32 Running() {
    u32 n = 0;
    for (u32 i = 0; i < g_lamps->capacity; i++)
      if (lamps_runningatindex(g_lamps, i) != nullptr) n++;
    return n;
  }
  template <class P>
  bool RunUntil(P pred, u32 ms) {
    for (u32 t = 0; t < ms; t += 10) {
      if (pred()) return true;
      Run(10);
    }
    return pred();
  }
  // The running record of simulated lamp i.
  lampdevice* Rec(u32 i) {
    std::string p = "sim:" + std::to_string(i) + ",";
    for (u32 k = 0; k < g_lamps->capacity; k++) {
      lampdevice* d = lamps_runningatindex(g_lamps, k);
      if (d != nullptr && std::string(d->path).rfind(p, 0) == 0) return d;
    }
    return nullptr;
  }
  u32 Writes(u32 i) {
    u32 n = 0;
    for (u32 k = 0; k < SIMLAMP_LOG; k++) {
      const simlogentry* e = simlamp_logentry(simlamps_get(i), k);
      if (e == nullptr) break;
      if (e->cmd == PICUSB_WRITEREGS) n++;
    }
    return n;
  }
  i16 Word(u32 i, u32 w) { return simlamp_word(simlamps_get(i), w, modtest::g_tick.load()); }
  std::string Text(const char* cmd, const char* reply) {
    Send("lamps", cmd);
    Run(50);
    auto got = Drain();
    return Only(got, reply).strings.at(0);
  }
  // Away from the running state's phase check (phase2s 5), so that a
  // command's writes are the only ones in the next cycles.
  void QuietPhase() {
    RunUntil([&] { return g_lamps->phase2s == 20; }, 3000);
  }
  u32 Field(u32 key, u32 f, u32 i) { return treestore_getint4(&g_lamps->store, LAMPS_PATHLAMP, key, f, i); }
  // "resetlamp" forgets the lamp's key; the lamp, given its firmware again,
  // comes back as the next new lamp.
  void ResetAndComeBackNew(u32 key) {
    Send("lamps", "resetlamp", {key});
    Run(50);
    u32 path[2] = {LAMPS_PATHLAMP, key};
    EXPECT_EQ(treestore_find(&g_lamps->store, path, 2), 0u);
    EXPECT_EQ(Running(), 0u);
    ASSERT_TRUE(RunUntil([&] { return Running() == 1; }, 60000));
    EXPECT_EQ(Rec(0)->key, g_lamps->userid * 65536 + 2) << "recorded as the next new lamp";
  }

  simknobs knobs_{};
  cfgctx cfg_{};
};

TEST_F(LampsRunning, ReachingRunningBroadcastsTheLampList) {
  StartWith(1);
  lampdevice* d = Rec(0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->key, g_lamps->userid * 65536 + 1);
  Run(50);
  std::vector<u32> last;
  for (auto& g : Drain())
    if (g.name == "lamps_intlist") last = g.ints;
  // n, then record id, key, layout, colours (blue, red, yellow, green),
  // on and stored mode of each segment (all off after the ritual), lamp ID.
  std::vector<u32> want = {1, d->id, d->key, 4, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, LAMPSWAIT_RUNNING};
  EXPECT_EQ(last, want);
}

TEST_F(LampsRunning, InfoAndStatesPrintTheLogicalSegmentsOfEveryLayout) {
  StartWith(2, true);
  ASSERT_EQ(Rec(1)->layout, 31u);
  u32 k0 = Rec(0)->key;
  u32 k1 = Rec(1)->key;
  // green on, red flash, blue blink soft; the layout-31 lamp (red, green,
  // white, yellow) gets red and white.
  Send("lamps", "set", {k0, 0, 0x01, 0, 0x03, 0x12, 0, 0, 0});
  Send("lamps", "set", {k1, 0, 0, 0, 0x82, 0, 0x01, 0, 0});
  Run(50);
  u32 i0 = 0, i1 = 0;
  for (u32 i = 0; i < g_lamps->capacity; i++) {
    if (lamps_runningatindex(g_lamps, i) == Rec(0)) i0 = i;
    if (lamps_runningatindex(g_lamps, i) == Rec(1)) i1 = i;
  }
  ASSERT_LT(i0, i1) << "table order follows discovery";
  std::string info = "ID 0 [" + std::to_string(i0) + "]:\r\n" +
                     "    blue    9\r\n"
                     "    red     3\r\n"
                     "    yellow  0\r\n"
                     "    green   1\r\n"
                     "    startad:  500  500  500  500\r\n"
                     "ID 0 [" +
                     std::to_string(i1) + "]:\r\n" +
                     "    red     7\r\n"
                     "    green   0\r\n"
                     "    white   1\r\n"
                     "    startad:  500  500 1010  500\r\n";
  EXPECT_EQ(Text("info", "reply_info"), info);
  std::string states =
      "ID 0:\r\n"
      "    blue    9\r\n"
      "    red     3\r\n"
      "    yellow  0\r\n"
      "    green   1\r\n"
      "ID 0:\r\n"
      "    red     7\r\n"
      "    green   0\r\n"
      "    white   1\r\n";
  EXPECT_EQ(Text("printstates", "stdout"), states);
}

// The answer says when the lamp ID named nobody; every lamp, or a lamp ID
// that a lamp has, gets a plain "ok".
TEST_F(LampsRunning, SetAnswersOkThenBroadcasts) {
  StartWith(1);
  Drain();
  Send("lamps", "set", {0, 7, 0x01, 0, 0, 0, 0, 0, 0});  // no lamp has ID 7
  Run(50);
  auto got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "ok");
  EXPECT_EQ(got[0].strings, (std::vector<std::string>{"no lamp has ID 7"}));
  EXPECT_EQ(got[1].name, "lamps_intlist");
  EXPECT_EQ(Word(0, LAMPREG_ON + 0), 0);
  Send("lamps", "setuserid", {Rec(0)->key, 5});
  Run(50);
  Drain();
  for (u32 id : {0u, 5u}) {
    Send("lamps", "set", {0, id, 0x01, 0, 0, 0, 0, 0, 0});
    Run(50);
    got = Drain();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].name, "ok");
    EXPECT_TRUE(got[0].strings.empty()) << id;
  }
}

TEST_F(LampsRunning, SegmentColourChangesOnlyExistingSegmentsAndValidColours) {
  StartWith(1);
  u32 key = Rec(0)->key;
  QuietPhase();
  u32 w = Writes(0);
  Send("lamps", "setsegmentcolor", {key, 5, 5});  // no segment 5
  Run(50);
  EXPECT_EQ(Writes(0), w + 1) << "the block is written anyway";
  EXPECT_EQ(static_cast<u16>(Word(0, LAMPREG_COLOURS)), 0x1234);
  EXPECT_EQ(Field(key, LAMPS_FIELDCOLOUR, 0), 4u);
  EXPECT_EQ(treestore_getint3(&g_lamps->store, LAMPS_PATHLAYOUT, 4, 4), 1u);

  QuietPhase();
  w = Writes(0);
  Send("lamps", "setsegmentcolor", {key, 1, 17});  // would spill into segment 1's nibble
  Send("lamps", "setsegmentcolor", {key, 2, 0});
  Run(50);
  EXPECT_EQ(Writes(0), w);
  EXPECT_EQ(static_cast<u16>(Word(0, LAMPREG_COLOURS)), 0x1234);

  Send("lamps", "setsegmentcolor", {key, 4, 5});
  Run(50);
  EXPECT_EQ(static_cast<u16>(Word(0, LAMPREG_COLOURS)), 0x5234);
  EXPECT_EQ(Field(key, LAMPS_FIELDCOLOUR, 3), 5u);
  EXPECT_EQ(treestore_getint3(&g_lamps->store, LAMPS_PATHLAYOUT, 4, 4), 5u) << "new lamps of the layout follow";
  u32 lists = 0;
  for (auto& g : Drain()) lists += g.name == "lamps_intlist";
  EXPECT_GE(lists, 4u) << "every setsegmentcolor broadcasts";
}

TEST_F(LampsRunning, SetUserIdSetsTheLampIdInLampAndStore) {
  StartWith(1);
  u32 key = Rec(0)->key;
  Send("lamps", "setuserid", {key, 12});
  Run(50);
  EXPECT_EQ(Word(0, LAMPREG_LAMPID), 12);
  EXPECT_EQ(treestore_getint3(&g_lamps->store, LAMPS_PATHLAMP, key, LAMPS_FIELDID), 12u);
  EXPECT_EQ(Rec(0)->lampid, 12u);
  EXPECT_EQ(Rec(0)->key, key) << "the owner stays";
  EXPECT_EQ(Text("printstates", "stdout").rfind("ID 12:\r\n", 0), 0u);
}

TEST_F(LampsRunning, SetVarWritesOneRegisterOfARunningRecordOnly) {
  StartWith(1);
  u32 idx = 0;
  while (lamps_runningatindex(g_lamps, idx) == nullptr) idx++;
  QuietPhase();
  u32 w = Writes(0);
  Send("lamps", "setvar", {idx, 32, 1});
  Send("lamps", "setvar", {idx + 1, 4, 1});
  Send("lamps", "setvar", {1000000, 4, 1});
  Run(50);
  EXPECT_EQ(Writes(0), w);
  Send("lamps", "setvar", {idx, 6, 1});
  Run(50);
  EXPECT_EQ(Writes(0), w + 1);
  EXPECT_EQ(Word(0, LAMPREG_ON + 2), 1);
}

TEST_F(LampsRunning, BeepWritesTheValueOnceAndClearsItInTheMirror) {
  StartWith(1);
  u32 key = Rec(0)->key;
  QuietPhase();
  u32 before = simlamps_get(0)->beepcount;
  Send("lamps", "beep", {key, 3});
  Run(50);
  EXPECT_EQ(simlamps_get(0)->beepcount, before + 1);
  EXPECT_EQ(Rec(0)->regs[LAMPREG_BEEP], 0);
}

TEST_F(LampsRunning, ResetLampForgetsTheKeyAndTheLampComesBackNew) {
  std::vector<u8> fw(3000);
  for (u32 i = 0; i < fw.size(); i++) fw[i] = static_cast<u8>(i * 7 + 1);
  resinput in[1] = {{"pelux.14k50", fw.data(), static_cast<u32>(fw.size())}};
  u32 alen = 0;
  u8* archive = resources_pack(&g_app.mem, in, 1, &alen);
  ASSERT_NE(archive, nullptr);
  lamps_setfirmwarearchive(archive, alen);
  StartWith(1);
  u32 key = Rec(0)->key;
  treestore_setint4(&g_lamps->store, LAMPS_PATHLAMP, key, LAMPS_FIELDON, 0, 1);
  ResetAndComeBackNew(key);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Word(0, LAMPREG_BUILD), 293);
}

// In a build whose archive holds no lamp firmware a reset would leave the
// lamp failing its build check for good, so it is refused and nothing
// changes.
TEST_F(LampsRunning, ResetLampWithoutAFirmwareEntryChangesNothing) {
  const u8 text[] = "picbuiltnumber=293\r\n";
  resinput in[1] = {{"settings.txt", text, sizeof(text) - 1}};
  u32 alen = 0;
  u8* archive = resources_pack(&g_app.mem, in, 1, &alen);
  ASSERT_NE(archive, nullptr);
  lamps_setfirmwarearchive(archive, alen);
  StartWith(1);
  lampdevice* d = Rec(0);
  u32 key = d->key;
  u32 id = d->id;
  treestore_setint4(&g_lamps->store, LAMPS_PATHLAMP, key, LAMPS_FIELDON, 0, 1);
  u32 writes = Writes(0);
  testutil_capture cap;
  Send("lamps", "resetlamp", {key});
  Run(50);
  std::string log = cap.text();
  EXPECT_NE(log.find("lamps: resetlamp"), std::string::npos) << log;
  EXPECT_NE(log.find("refused: this build carries no lamp firmware\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(Field(key, LAMPS_FIELDON, 0), 1u) << "the store keeps the lamp";
  EXPECT_EQ(Writes(0), writes) << "nothing written to the lamp";
  EXPECT_EQ(Word(0, LAMPREG_BUILD), 293);
  // It stays the running lamp it was, not one found again.
  Run(3000);
  ASSERT_EQ(Running(), 1u);
  EXPECT_EQ(Rec(0)->id, id);
  EXPECT_EQ(Rec(0)->key, key);
  lamps_setfirmwarearchive(nullptr, 0);
  memory_free(&g_app.mem, archive);
}

// What a waiting start is told: no lamp device at all; a blank lamp that is
// given its identity and recorded as new, then runs.
TEST_F(LampsRunning, WaitStateWithoutALamp) {
  Start(StartLamps);
  Run(1100);
  EXPECT_EQ(lamps_waitstate(g_lamps), LAMPSWAIT_NODEVICE);
  EXPECT_EQ(g_lampswait.load(), LAMPSWAIT_NODEVICE);
}

TEST_F(LampsRunning, WaitStateOfANewLamp) {
  knobs_.blank = 1;
  ASSERT_TRUE(simlamps_start(1, nullptr, &knobs_, SimClock, nullptr));
  Start(StartLamps);
  std::set<u8> seen;
  ASSERT_TRUE(RunUntil(
      [&] {
        seen.insert(lamps_waitstate(g_lamps));
        return Running() == 1;
      },
      30000));
  EXPECT_TRUE(seen.count(LAMPSWAIT_NEWLAMP)) << "a lamp of a fresh store is set up as new";
  Run(50);
  EXPECT_EQ(g_lampswait.load(), LAMPSWAIT_RUNNING);
  // Once the store knows a lamp, one that starts again is no new one.
  Rec(0)->state = LAMPST_STARTWAIT;
  EXPECT_EQ(lamps_waitstate(g_lamps), LAMPSWAIT_STARTING);
}

// The firmware this program ships, run by the lamp itself: a reset makes it
// fail the build check, the host loads the image again and records the lamp
// as new.
TEST_F(LampsRunning, ResetLampReloadsTheShippedFirmware) {
  knobs_.bytecode = 1;
  StartWith(1);  // the placeholder program of a lamp made at start does not answer: uploaded
  resources r;
  resources_initarchive(&r, &g_app.mem, resarchive_data, resarchive_size);
  u32 len = 0;
  const u8* image = resources_get(&r, "pelux.14k50", &len);
  ASSERT_NE(image, nullptr);
  std::vector<u8> shipped(image, image + len);
  resources_free(&r);
  EXPECT_EQ(memcmp(simlamps_get(0)->flash + 0x2800, shipped.data(), shipped.size()), 0);
  u32 key = Rec(0)->key;
  ResetAndComeBackNew(key);
  ASSERT_FALSE(HasFatalFailure());
  u32 uploads = 0;
  for (u32 k = 0; k < SIMLAMP_LOG; k++) {
    const simlogentry* e = simlamp_logentry(simlamps_get(0), k);
    if (e != nullptr && e->cmd == PICUSB_BEGINUPLOAD) uploads++;
  }
  EXPECT_EQ(uploads, 2u);
  EXPECT_EQ(Word(0, LAMPREG_MAGIC), 0x5872);
  EXPECT_EQ(Word(0, LAMPREG_BUILD), 293);
}

TEST_F(LampsRunning, AnnouncedUnitsGetTheStatesAndCountOfTheirLampsAsValues) {
  StartWith(1);
  u32 key = Rec(0)->key;
  modtest::g_tohost.clear();
  g_messenger.layers.command = modtest::CaptureHost;
  Send("lamps", "setuserid", {key, 2});
  Send("lamps", "set", {key, 0, 0, 0, 0x03, 0, 0, 0, 0});  // red flash
  Run(50);
  EXPECT_TRUE(modtest::ToHost("modbusregs").empty()) << "no unit announced yet";

  message* m = messenger_newmessage(&g_messenger, t_, 1, "lamps");  // as the server sends it
  msg_setname(m, "modbusconnected");
  msg_addint(m, 2);
  messenger_sendmessage(&g_messenger, m);
  Run(100);
  // The whole mirror in one message: red's bit and code, one running lamp.
  auto regs = modtest::ToHost("modbusregs");
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].ints, (std::vector<u32>{2, 0, 4, 0, 0, 3, 0, 0, 0, 1}));

  Send("lamps", "set", {key, 0, 0x01, 0, 0x01, 0, 0, 0, 0});  // green and red on
  Run(100);
  regs = modtest::ToHost("modbusregs");
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[1].ints, (std::vector<u32>{2, 0, 5, 1, 0, 1, 0, 0}));

  // Announced again (a new block): the values go out again.
  m = messenger_newmessage(&g_messenger, t_, 1, "lamps");
  msg_setname(m, "modbusconnected");
  msg_addint(m, 2);
  messenger_sendmessage(&g_messenger, m);
  Run(100);
  regs = modtest::ToHost("modbusregs");
  ASSERT_EQ(regs.size(), 3u);
  EXPECT_EQ(regs[2].ints, (std::vector<u32>{2, 0, 5, 1, 0, 1, 0, 0, 0, 1}));
}

// A unit a Modbus client asks for while the lamps are set up gets its
// values once they run (the server holds the request meanwhile), never the
// zeros of no lamp.
TEST_F(LampsRunning, ANewUnitsValuesWaitForTheLampsToRun) {
  ASSERT_TRUE(simlamps_start(1, nullptr, &knobs_, SimClock, nullptr));
  WatchHost();
  Start(StartLamps);
  Run(10);
  EXPECT_EQ(modtest::ToHost("getmodbusinfo").at(0).ints, (std::vector<u32>{8, 8, 0, 8, LAMPS_MBVALUEWAITMS}));
  message* m = messenger_newmessage(&g_messenger, t_, 1, "lamps");  // as the server sends it
  msg_setname(m, "modbusconnected");
  msg_addint(m, 0);
  messenger_sendmessage(&g_messenger, m);
  ASSERT_TRUE(RunUntil(
      [&] {
        EXPECT_TRUE(Running() > 0 || modtest::ToHost("modbusregs").empty()) << "values before a lamp ran";
        return Running() == 1;
      },
      30000));
  Run(100);
  auto regs = modtest::ToHost("modbusregs");
  ASSERT_FALSE(regs.empty());
  // The whole mirror: one running lamp with lamp ID 0.
  ASSERT_EQ(regs[0].ints.size(), 10u);
  EXPECT_EQ(regs[0].ints[0], 0u);
  EXPECT_EQ(regs[0].ints[9], 1u);
}

// Commands that come while new lamps are set up (a fresh store: none has
// its key yet) wait for the first lamp to run and then land on every lamp,
// in the order they came; a waiting "printstates" hears what it waits for.
TEST_F(LampsRunning, CommandsDuringSetUpLandOnceTheLampsRun) {
  ASSERT_TRUE(simlamps_start(2, nullptr, &knobs_, SimClock, nullptr));
  Start(StartLamps);
  auto cgi = [&](u32 request, const char* query) {
    message* m = New("lamps", "cgi");
    msg_addint(m, request);
    msg_addstring(m, query);
    messenger_sendmessage(&g_messenger, m);
  };
  const std::vector<u32> blue = {0, 0, 0, 0, 0, 0x01, 0, 0, 0};
  // Before the first look for lamps, and later while they are set up.
  Send("lamps", "set", {0, 0, 0x01, 0, 0, 0, 0, 0, 0});
  Send("lamps", "printstates");
  std::vector<modtest::Got> got;
  ASSERT_TRUE(RunUntil(
      [&] {
        for (auto& g : Drain()) got.push_back(g);
        return g_lamps->discoveries > 0 && g_lamps->devices != nullptr && Running() == 0;
      },
      5000));
  Run(500);
  cgi(4, "getstates");
  Send("lamps", "set", blue);
  ASSERT_TRUE(RunUntil(
      [&] {
        for (auto& g : Drain()) {
          bool answer = g.name == "ok" || g.name == "stdout" || g.name == "cgi";
          EXPECT_TRUE(!answer || Running() > 0) << g.name << " before a lamp ran";
          got.push_back(g);
        }
        return Running() == 2;
      },
      30000));
  Run(100);
  for (auto& g : Drain()) got.push_back(g);
  // Told at once, and again when the wait changes: the first look found
  // lamps that a fresh store does not know.
  std::vector<std::string> names;
  std::vector<u32> waits;
  for (auto& g : got) {
    if (g.name == "lamps_wait") waits.insert(waits.end(), g.ints.begin(), g.ints.end());
    if (g.name != "lamps_intlist" && g.name != "lamps_wait") names.push_back(g.name);
  }
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], LAMPSWAIT_STARTING);
  EXPECT_EQ(waits[1], LAMPSWAIT_NEWLAMP);
  for (u32 w : waits) EXPECT_NE(w, LAMPSWAIT_RUNNING);
  // The answers in order; the last command wins.
  EXPECT_EQ(names, (std::vector<std::string>{"ok", "stdout", "cgi", "ok"}));
  EXPECT_EQ(Only(got, "stdout").strings.size(), 1u) << "the states, no failure";
  EXPECT_EQ(Only(got, "cgi").ints, (std::vector<u32>{4, 200}));
  std::string states = Text("printstates", "stdout");
  EXPECT_EQ(std::count(states.begin(), states.end(), ':'), 2) << states;
  size_t at = 0;
  for (u32 i = 0; i < 2; i++) {
    at = states.find("    blue    1\r\n", at);
    ASSERT_NE(at, std::string::npos) << states;
    at++;
  }
  EXPECT_EQ(states.find("    green   1"), std::string::npos) << states;
}

// Without a lamp a command waits for one more look for lamps, then fails as
// it does at either door.
TEST_F(LampsRunning, WithoutALampCommandsFailAfterALook) {
  Start(StartLamps);
  Run(1100);
  Drain();
  const u32 looks = g_lamps->discoveries;
  Send("lamps", "printstates");
  Send("lamps", "set", {0, 3, 0x01, 0, 0, 0, 0, 0, 0});
  for (u32 request : {5u, 6u}) {
    message* m = New("lamps", "cgi");
    msg_addint(m, request);
    msg_addstring(m, request == 5 ? "setcolors=red" : "setcolorsid=4,red");
    messenger_sendmessage(&g_messenger, m);
  }
  std::vector<modtest::Got> got;
  ASSERT_TRUE(RunUntil(
      [&] {
        for (auto& g : Drain()) {
          EXPECT_TRUE(g.name == "lamps_wait" || g_lamps->discoveries > looks) << g.name << " before the next look";
          got.push_back(g);
        }
        return g_lamps->discoveries > looks;
      },
      2000));
  Run(10);
  for (auto& g : Drain()) got.push_back(g);
  EXPECT_EQ(Only(got, "lamps_wait").ints, (std::vector<u32>{LAMPSWAIT_NODEVICE}));
  EXPECT_EQ(Only(got, "stdout").strings, (std::vector<std::string>{"", "no lamp found"}));
  // No lamp at all, whatever lamp ID a command names.
  EXPECT_EQ(Only(got, "ok").strings, (std::vector<std::string>{"no lamp found"}));
  std::vector<modtest::Got> pages;
  for (auto& g : got)
    if (g.name == "cgi") pages.push_back(g);
  ASSERT_EQ(pages.size(), 2u);
  for (u32 i = 0; i < 2; i++) {
    EXPECT_EQ(pages[i].ints, (std::vector<u32>{5 + i, 503}));
    EXPECT_EQ(pages[i].strings.at(0), "<pre>no lamp found\r\n-----\r\n</pre>\r\n");
  }
}

// Lamps the store remembers, none running (unplugged): every door's
// command fails and changes nothing, now or when the lamps come back; a
// Modbus write is dropped. A lamp ID that no lamp has fails the same way
// (nothing runs to show it), and a look (HEAD) answers as the command.
TEST_F(LampsRunning, RefusedCommandsChangeNothingNowOrLater) {
  StartWith(2);
  const u32 key3 = Rec(1)->key;
  Send("lamps", "setuserid", {key3, 3});
  Send("lamps", "set", {0, 0, 0x01, 0, 0, 0, 0, 0, 0});  // green on both
  Run(50);
  // A unit announced while the lamps ran, and one announced once they are
  // gone.
  FromModbusServer("modbusconnected", 3, {});
  Run(50);
  for (u32 i = 0; i < 2; i++) simlamp_unplug(simlamps_get(i));
  ASSERT_TRUE(RunUntil([&] { return Running() == 0 && lamps_waitstate(g_lamps) == LAMPSWAIT_NODEVICE; }, 5000));
  FromModbusServer("modbusconnected", 0, {});
  Run(1100);
  Drain();
  strbuf before;
  strbuf_init(&before, &g_app.mem);
  treestore_dump(&g_lamps->store, &before, 0, 0);

  struct Case {
    const char* door;  // "set" (a start's command), "cgi" (the web path), "mb" (a Modbus write)
    std::vector<u32> ints;
    const char* query;
    std::string line;  // the answer's line; "" for a Modbus write
    u32 http;
  } cases[] = {
      {"set", {0, 0, 0, 0, 0x01, 0, 0, 0, 0}, "", "no lamp found", 0},
      {"set", {0, 3, 0, 0, 0x01, 0, 0, 0, 0}, "", "no lamp found", 0},
      {"set", {0, 9, 0, 0, 0x01, 0, 0, 0, 0}, "", "no lamp found", 0},
      {"set", {key3, 0, 0, 0, 0x01, 0, 0, 0, 0}, "", "no lamp found", 0},
      {"cgi", {0}, "setcolors=red", "no lamp found", 503},
      {"cgi", {0}, "setcolorsid=3,red", "no lamp found", 503},
      {"cgi", {0}, "setcolorsid=9,red", "no lamp found", 503},
      {"cgi", {1}, "setcolors=red", "no lamp found", 503},
      {"cgi", {0}, "setcolors=pink", "pelux error: setcolors=pink<br>", 400},
      {"mb", {0}, "", "", 0},
      {"mb", {3}, "", "", 0},
  };
  u32 request = 60;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.door) + " " + k.query + " " + std::to_string(k.ints[0]));
    const u32 looks = g_lamps->discoveries;
    if (std::string(k.door) == "set") {
      Send("lamps", "set", k.ints);
    } else if (std::string(k.door) == "cgi") {
      message* m = New("lamps", "cgi");
      msg_addint(m, ++request);
      msg_addstring(m, k.query);
      msg_addint(m, k.ints[0]);
      messenger_sendmessage(&g_messenger, m);
    } else {
      FromModbusServer("modbuswritten", k.ints[0], {4, 0, 0, 0, 0, 0, 0, 0});  // red
    }
    std::vector<modtest::Got> got;
    RunUntil(
        [&] {
          for (auto& g : Drain())
            if (g.name != "lamps_intlist") got.push_back(g);
          return g_lamps->discoveries > looks + 1;
        },
        3000);
    if (k.line.empty()) {
      EXPECT_TRUE(got.empty()) << got.at(0).name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    if (k.http == 0) {
      EXPECT_EQ(got[0].name, "ok");
      EXPECT_EQ(got[0].strings, std::vector<std::string>{k.line});
    } else {
      EXPECT_EQ(got[0].name, "cgi");
      EXPECT_EQ(got[0].ints, (std::vector<u32>{request, k.http}));
      EXPECT_EQ(got[0].strings.at(0).rfind("<pre>" + k.line, 0), 0u) << got[0].strings.at(0);
    }
  }
  strbuf after;
  strbuf_init(&after, &g_app.mem);
  treestore_dump(&g_lamps->store, &after, 0, 0);
  EXPECT_EQ(std::string(after.buf, after.len), std::string(before.buf, before.len));
  strbuf_free(&before);
  strbuf_free(&after);

  // Back: they show what they showed before, never a refused command.
  for (u32 i = 0; i < 2; i++) simlamp_replug(simlamps_get(i), false, modtest::g_tick.load());
  ASSERT_TRUE(RunUntil([&] { return Running() == 2; }, 30000));
  Run(100);
  std::string green = "    blue    0\r\n    red     0\r\n    yellow  0\r\n    green   1\r\n";
  std::string states = Text("printstates", "stdout");
  EXPECT_EQ(LampText(states, 0), green) << states;
  EXPECT_EQ(LampText(states, 3), green) << states;
}

// A start that ended while its command waited for the lamps (CTRL-C, its
// time limit) has its command withdrawn when its link ends; the commands of
// others, and of an instance whose name merely begins the same, stay.
TEST_F(LampsRunning, ACommandWaitingForTheLampsIsWithdrawnWithItsLink) {
  ASSERT_TRUE(simlamps_start(1, nullptr, &knobs_, SimClock, nullptr));
  Start(StartLamps);
  ASSERT_TRUE(RunUntil([&] { return g_lamps->discoveries > 0 && g_lamps->devices != nullptr; }, 5000));
  ASSERT_EQ(Running(), 0u);
  Send("lamps", "set", {0, 0, 0x01, 0, 0, 0, 0, 0, 0});  // green: ours
  message* m = New("lamps", "set");                      // blue: from a start of another instance
  msg_setsenderaddr(m, "peer:pelux.ctrl");
  for (u32 v : {0u, 0u, 0u, 0u, 0u, 1u, 0u, 0u, 0u}) msg_addint(m, v);
  messenger_sendmessage(&g_messenger, m);
  Run(50);
  ASSERT_EQ(g_lamps->heldcount, 2u);
  for (const char* peer : {"peer:pel", "peer:pelux"}) {
    message* n = messenger_newmessage(&g_messenger, t_, 1, "lamps");  // as the messenger sends it
    msg_setname(n, "clientdisconnected");
    msg_addstring(n, peer);
    messenger_sendmessage(&g_messenger, n);
  }
  Run(50);
  EXPECT_EQ(g_lamps->heldcount, 1u);
  std::vector<modtest::Got> got;
  ASSERT_TRUE(RunUntil(
      [&] {
        for (auto& g : Drain()) got.push_back(g);
        return Running() == 1;
      },
      30000));
  Run(100);
  for (auto& g : Drain()) got.push_back(g);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const modtest::Got& g) { return g.name == "ok"; }), 1);
  EXPECT_EQ(LampText(Text("printstates", "stdout"), 0),
            "    blue    0\r\n    red     0\r\n    yellow  0\r\n    green   1\r\n");
}

// A web command whose lamps take longer to set up than the web path waits
// is answered as a failure before the web path gives up, and never lands.
// (The module's clock jumps past the wait while the lamp is being set up.)
TEST_F(LampsRunning, AWebCommandGivesUpBeforeTheWebPathDoes) {
  ASSERT_TRUE(simlamps_start(1, nullptr, &knobs_, SimClock, nullptr));
  Start(StartLamps);
  message* m = New("lamps", "cgi");
  msg_addint(m, 8);
  msg_addstring(m, "setcolors=red");
  messenger_sendmessage(&g_messenger, m);
  Run(10);
  ASSERT_EQ(g_lamps->heldcount, 1u);
  std::vector<modtest::Got> got;
  auto collect = [&] {
    for (auto& g : Drain())
      if (g.name == "cgi") got.push_back(g);
  };
  modtest::g_tick += LAMPS_WEBHOLDMS - 1000;
  Run(10);
  collect();
  ASSERT_TRUE(got.empty()) << "answered before the wait was over";
  ASSERT_EQ(Running(), 0u);
  modtest::g_tick += 1000;
  Run(10);
  collect();
  ASSERT_EQ(Running(), 0u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ints, (std::vector<u32>{8, 503}));
  EXPECT_EQ(got[0].strings.at(0), "<pre>no lamp found\r\n-----\r\n</pre>\r\n");
  ASSERT_TRUE(RunUntil([&] { return Running() == 1; }, 60000));
  Run(100);
  collect();
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(Text("printstates", "stdout").find("    red     1"), std::string::npos);
}

// A page that cannot grow is cut short, never left half in its buffer.
TEST(LampsCgi, PagesUnderRefusedMemory) {
  lampsctx* c = new lampsctx{};
  c->hdr.mem = memory_new();
  strbuf page{};
  strbuf_init(&page, c->hdr.mem);
  lamps_cgipage(c, "setcolors=<b>", LAMPOUT_MALFORMED, 0, &page);
  const std::string whole(page.buf, page.len);
  strbuf_free(&page);
  memory_freemem(c->hdr.mem);
  delete c;
  allocfail_sweep({
      [&](memory* m) {
        c = new lampsctx{};
        c->hdr.mem = m;
        allocfail_fill(m);
        strbuf_init(&page, m);
      },
      [&] {
        lamps_cgipage(c, "setcolors=<b>", LAMPOUT_MALFORMED, 0, &page);
        return (page.buf != nullptr ? std::string(page.buf, page.len) : "") == whole;
      },
      [&](bool) {
        strbuf_reset(&page);
        lamps_cgipage(c, "", LAMPOUT_DONE, 0, &page);
        EXPECT_EQ(std::string(page.buf != nullptr ? page.buf : ""), "<pre>pelux lamps:\r\n-----\r\n</pre>\r\n");
      },
      [&] {
        strbuf_free(&page);
        delete c;
      },
  });
  EXPECT_NE(whole.find("    show status\r\n"), std::string::npos);
}

TEST_F(LampsRunning, WebCommandsAnswerThePageAndChangeOnlyTheirLamps) {
  StartWith(2);
  Send("lamps", "setuserid", {Rec(1)->key, 3});
  Run(50);
  Drain();
  // The answer: the request number, the page and the status it goes out
  // with.
  auto cgi = [&](u32 request, const char* query, u32 status = 200, u32 look = 0) {
    message* m = New("lamps", "cgi");
    msg_addint(m, request);
    msg_addstring(m, query);
    msg_addint(m, look);
    messenger_sendmessage(&g_messenger, m);
    Run(50);
    auto got = Drain();
    modtest::Got page = Only(got, "cgi");
    EXPECT_EQ(page.ints, (std::vector<u32>{request, status})) << query;
    return page.strings.at(0);
  };
  std::string lamp = "    blue    1\r\n    red     1\r\n    yellow  0\r\n    green   0\r\n";
  EXPECT_EQ(cgi(7, "setcolors=red,blue"),
            "<pre>pelux lamps:\r\nID 0:\r\n" + lamp + "ID 3:\r\n" + lamp + "-----\r\n</pre>\r\n");
  for (u32 i = 0; i < 2; i++) {
    u32 on = 0;
    for (u32 pos = 0; pos < 4; pos++) on += Word(i, LAMPREG_ON + pos) != 0;
    EXPECT_EQ(on, 2u) << "lamp " << i << " shows red and blue";
  }

  cgi(8, "setcolorsid=3,green");
  EXPECT_EQ(Text("printstates", "stdout"),
            "ID 0:\r\n" + lamp + "ID 3:\r\n    blue    0\r\n    red     0\r\n    yellow  0\r\n    green   1\r\n");

  // An error quotes the query, escaped, and changes nothing.
  u32 w0 = Writes(0), w1 = Writes(1);
  std::string err = cgi(9, "setcolors=<b>red</b>", 400);
  EXPECT_EQ(err.rfind("<pre>pelux error: setcolors=&#60;b&#62;red&#60;/b&#62;<br>\navailable commands:\r\n"
                      "-setcolors=[red,green,yellow,blue,white,off]\r\n",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("\r\n-setstates=ID (0=all),code green,code yellow,code red,code blue,code white,beep\r\n"
                     "    codes:\r\n       0 off\r\n"),
            std::string::npos);
  EXPECT_NE(err.find("\r\n      14 blink soft 2 Hz invers\r\n    examples:\r\n"), std::string::npos);
  std::string tail = "        -setstates=0,0,0,2,0,0,2\r\n-getstates\r\n    show status\r\n-----\r\n</pre>\r\n";
  ASSERT_GT(err.size(), tail.size());
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
  EXPECT_EQ(err.find("<b>"), std::string::npos);
  // A lamp ID that no lamp has fails as on the command line, with its line;
  // one out of range is malformed.
  EXPECT_EQ(cgi(10, "setcolorsid=5,red", 404), "<pre>no lamp has ID 5\r\n-----\r\n</pre>\r\n");
  EXPECT_EQ(cgi(11, "setstates=5,1,0,0,0,0,0", 404), "<pre>no lamp has ID 5\r\n-----\r\n</pre>\r\n");
  for (const char* q : {"setcolorsid=0,red", "setcolorsid=100,red"}) cgi(12, q, 400);
  EXPECT_EQ(Writes(0), w0);
  EXPECT_EQ(Writes(1), w1);
  // A look (HEAD) gets the page and status the command would get, and the
  // lamps stay as they are.
  std::string now = cgi(13, "getstates");
  EXPECT_EQ(cgi(14, "setcolors=white", 200, 1), now);
  EXPECT_EQ(cgi(15, "setcolorsid=3,white", 200, 1), now);
  EXPECT_EQ(cgi(16, "setcolorsid=5,red", 404, 1), "<pre>no lamp has ID 5\r\n-----\r\n</pre>\r\n");
  cgi(17, "setcolors=<b>", 400, 1);
  EXPECT_EQ(Writes(0), w0);
  EXPECT_EQ(Writes(1), w1);
}

TEST_F(LampsRunning, ModbusWritesSetTheLampsOfTheirUnit) {
  StartWith(2);
  Send("lamps", "setuserid", {Rec(0)->key, 2});
  Run(50);
  auto fromserver = [&](const char* name, u32 unit, std::vector<u32> regs) {
    FromModbusServer(name, unit, regs);
    Run(50);
  };
  fromserver("modbuswritten", 2, {4, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Text("printstates", "stdout").find(" 1\r\n"), std::string::npos) << "a unit never announced";
  fromserver("modbusconnected", 2, {});
  fromserver("modbusconnected", 0, {});
  fromserver("modbuswritten", 2, {4, 0, 0, 0, 0, 0, 0, 0});
  std::string off = "    blue    0\r\n    red     0\r\n    yellow  0\r\n    green   0\r\n";
  EXPECT_EQ(Text("printstates", "stdout"),
            "ID 2:\r\n    blue    0\r\n    red     1\r\n    yellow  0\r\n    green   0\r\nID 0:\r\n" + off);
  // Register 8 at 0: the codes of 9-13 (red blinks) on every lamp of unit 0.
  fromserver("modbuswritten", 0, {0, 0, 0, 2, 0, 0, 0, 0});
  std::string blink = "    blue    0\r\n    red     2\r\n    yellow  0\r\n    green   0\r\n";
  EXPECT_EQ(Text("printstates", "stdout"), "ID 2:\r\n" + blink + "ID 0:\r\n" + blink);
  // All of 8-13 at 0: the unit's lamps go off.
  fromserver("modbuswritten", 2, {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Text("printstates", "stdout"), "ID 2:\r\n" + off + "ID 0:\r\n" + blink);
}

}  // namespace
