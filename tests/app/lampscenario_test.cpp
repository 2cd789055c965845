// The lamp road on simulated lamps: a blank controller on its way to a
// running lamp, known lamps, re-flashing, measurements that never settle,
// lamps that go away and come back.
#include <string.h>

#include <algorithm>

#include "lampscenario_fixture.h"
#include "support/memhooks.h"

using namespace lamptest;

namespace {

struct snapshot {
  i16 on[4];
  bool operator==(const snapshot& o) const { return memcmp(on, o.on, sizeof(on)) == 0; }
};
std::ostream& operator<<(std::ostream& os, const snapshot& s) { return os << s.on[0] << s.on[1] << s.on[2] << s.on[3]; }

class LampScenario : public LampRoad {
 protected:
  // Steps the record spent in each state, in order of entry.
  std::vector<std::pair<u32, u32>> statelog;
  void logstate() {
    lampdevice* d = rec();
    if (d == nullptr) return;
    if (statelog.empty() || statelog.back().first != d->state)
      statelog.push_back({d->state, 1});
    else
      statelog.back().second++;
  }
  u32 stepsin(u32 state) {
    for (auto& s : statelog)
      if (s.first == state) return s.second;
    return 0;
  }
};

TEST_F(LampScenario, BlankControllerGetsIdentityFirmwareAndTheNewLampRitual) {
  knobs.blank = 1;
  startlamps();
  firmware(1181);
  memhooks_capture cap;
  std::vector<snapshot> shown;
  std::vector<u32> changedat;
  bool ok = until([&] {
    logstate();
    lampdevice* d = rec();
    if (d != nullptr && d->state >= LAMPST_NEWKEEP && d->state <= LAMPST_RUNNING) {
      snapshot s{{word(4), word(5), word(6), word(7)}};
      if (shown.empty() || !(shown.back() == s)) {
        shown.push_back(s);
        changedat.push_back(ticks);
      }
    }
    return isrunning();
  });
  std::string log = cap.text();
  ASSERT_TRUE(ok);

  // The identity of a blank controller, written into its configuration.
  const u8* config = simlamp_config(lamp());
  EXPECT_STREQ(reinterpret_cast<const char*>(config), "Microchip Technology, Inc.");
  EXPECT_STREQ(reinterpret_cast<const char*>(config + 28), "PELUXLAMP");
  EXPECT_EQ(config[56] | config[57] << 8, 0x04D8);
  EXPECT_EQ(config[58] | config[59] << 8, 0xF33B);
  EXPECT_EQ(config[60] | config[61] << 8, 500);
  EXPECT_EQ(config[63], 0x28);

  EXPECT_EQ(stepsin(LAMPST_STARTWAIT), 41u);
  EXPECT_EQ(stepsin(LAMPST_UPLOADWAIT), 41u);
  EXPECT_NE(log.find("1: wrong cfg data: 0 0 (293)\n1: write firmware 1181 bytes\n1: firmware written\n"),
            std::string::npos)
      << log;

  // Positions 3, 2, 1, 0 one after the other, then 0 with the top, then all
  // off with the beep, then the stored states (none yet: all off); about a
  // second each.
  std::vector<snapshot> ritual = {{{0, 0, 0, 0}}, {{0, 0, 0, 1}}, {{0, 0, 1, 0}}, {{0, 1, 0, 0}},
                                  {{1, 0, 0, 0}}, {{1, 0, 0, 1}}, {{0, 0, 0, 0}}};
  EXPECT_EQ(shown, ritual);
  std::vector<u32> gaps;
  for (size_t i = 2; i < changedat.size(); i++) gaps.push_back(changedat[i] - changedat[i - 1]);
  EXPECT_EQ(gaps, (std::vector<u32>{21, 21, 21, 22, 20}));
  bool beeped = false;
  for (u32 i = 0; i < lamp()->beepcount && i < SIMLAMP_BEEPS; i++)
    if (lamp()->beeps[i].word == 8 && lamp()->beeps[i].value == 5) beeped = true;
  EXPECT_TRUE(beeped);

  lampdevice* d = rec();
  EXPECT_EQ(d->key, 777u * 65536u + 1u);
  EXPECT_EQ(d->layout, 4u);
  EXPECT_EQ(d->segcount, 4u);
  EXPECT_EQ(static_cast<u16>(word(15)), 0x1234);
  EXPECT_EQ(word(16), 777);
  EXPECT_EQ(word(17), 1);
  EXPECT_EQ(word(1), 0x5872);
  EXPECT_EQ(word(2), 293);
  EXPECT_EQ(treestore_getint1(&c->store, LAMPS_PATHCOUNTER), 1u);
  EXPECT_EQ(lampfield(d->key, LAMPS_FIELDLAYOUT), 4u);
  EXPECT_EQ(lampfield(d->key, LAMPS_FIELDOPTION), 8u);
  for (u32 i = 0; i < 4; i++) {
    EXPECT_EQ(lampfield(d->key, LAMPS_FIELDCOLOUR, i), 4u - i);
    EXPECT_EQ(lampfield(d->key, LAMPS_FIELDSTART, i), 500u);
  }
  // The identity survives in the controller (command 1).
  const u8* ident = simlamp_identity(lamp());
  EXPECT_EQ(ident[3 * 2] | ident[3 * 2 + 1] << 8, 777);  // words 3, 14, 15, 16, 17

  auto lists = drain();
  ASSERT_EQ(lists.size(), 1u);
  std::vector<u32> want = {1, d->id, d->key, 4, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, LAMPSWAIT_RUNNING};
  EXPECT_EQ(lists[0], want);
}

TEST_F(LampScenario, NoFirmwareEntryLeavesTheControllerAlone) {
  for (i32 len : {-1, 0}) {
    SCOPED_TRACE(len);
    knobs.blank = 1;
    startlamps();
    firmware(len);
    memhooks_capture cap;
    bool errored = until([&] {
      lampdevice* d = rec();
      return d != nullptr && d->state == LAMPST_ERROR;
    });
    std::string log = cap.text();
    ASSERT_TRUE(errored);
    EXPECT_NE(log.find(": no firmware pelux.14k50\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("write firmware"), std::string::npos);
    EXPECT_EQ(count(PICUSB_BEGINUPLOAD), 0u);
    EXPECT_NE(simlamp_config(lamp())[63], 0x28);  // no program marked valid
    u32 writes = count(PICUSB_WRITEFLASH);
    tick();
    EXPECT_EQ(drain().size(), 0u);
    // Found again every few seconds, it keeps the identity it was given: its
    // configuration flash is not written again on every visit.
    for (int k = 0; k < 400; k++) tick();
    EXPECT_EQ(count(PICUSB_WRITEFLASH), writes);
    restart();
  }
}

TEST_F(LampScenario, WrongBuildIsFlashedAndTheExpectedBuildWritten) {
  knobs.buildinitial = 290;
  knobs.buildafterupload = 291;  // the host writes the build it expects anyway
  startlamps();
  firmware(1181);
  memhooks_capture cap;
  ASSERT_TRUE(until([&] { return isrunning(); }));
  std::string log = cap.text();
  EXPECT_NE(log.find("1: wrong cfg data: 5872 290 (293)\n1: write firmware 1181 bytes\n"), std::string::npos) << log;
  EXPECT_EQ(count(PICUSB_BEGINUPLOAD), 1u);
  EXPECT_EQ(word(1), 0x5872);
  EXPECT_EQ(word(2), 293);
}

TEST_F(LampScenario, KnownLampComesBackWithItsKeyAndWithoutUpload) {
  startlamps();
  ASSERT_TRUE(until([&] { return isrunning(); }));
  u32 key = rec()->key;
  u32 firstid = rec()->id;
  // A stored state that the lamp must show when it comes back.
  treestore_setint4(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDON, 0, 1);
  treestore_setint4(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDMODE, 0, 0x81);
  EXPECT_EQ(drain().size(), 1u);

  struct {
    const char* name;
    bool newpath;
    bool restart;  // the controller restarts instead of going away
  } cases[] = {{"same path", false, false}, {"new path", true, false}, {"restart", false, true}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.restart) {
      // Long enough for the two-second check to see the lost measurement.
      lamp()->knobs.measurems = 2200;
      simlamp_restart(lamp(), g_now);
    } else {
      simlamp_unplug(lamp());
    }
    ASSERT_TRUE(until([&] { return rec(lamp()->path) != nullptr && rec(lamp()->path)->state == LAMPST_AWAY; }));
    drain();
    tick();
    auto lists = drain();
    ASSERT_EQ(lists.size(), 1u);  // leaving through 98 is announced
    EXPECT_EQ(lists[0], (std::vector<u32>{0, LAMPSWAIT_NODEVICE}));
    u32 mark = lamp()->logcount;
    if (!k.restart) simlamp_replug(lamp(), k.newpath, g_now);
    u32 from = ticks;
    ASSERT_TRUE(until([&] { return isrunning(lamp()->path); }));
    lampdevice* d = rec(lamp()->path);
    EXPECT_LE(ticks - from, 20u + 41u + 60u);  // discovery, the start wait, a measurement
    EXPECT_EQ(d->key, key);
    EXPECT_NE(d->id, firstid);
    EXPECT_EQ(count(PICUSB_BEGINUPLOAD, 0, mark), 0u);
    EXPECT_EQ(count(PICUSB_WRITEFLASH, 0, mark), 0u);  // the current was set at the first start
    EXPECT_EQ(treestore_getint1(&c->store, LAMPS_PATHCOUNTER), 1u);
    EXPECT_EQ(word(7), 1);  // logical segment 0 is position 3
    EXPECT_EQ(word(21), 0x81);
    EXPECT_EQ(drain().size(), 1u);
  }
}

TEST_F(LampScenario, MeasurementThatNeverSettlesEndsAfterTheEleventhEvaluation) {
  struct {
    const char* name;
    i32 p[4];
    u32 measurems;
  } cases[] = {
      {"no segment", {1023, 1023, 1023, 1023}, 500},
      {"a zero", {0, 500, 500, 500}, 500},
      // Valid only at the eleventh evaluation, which still ends the record.
      {"late", {500, 500, 500, 500}, 28000},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    memcpy(knobs.present, k.p, sizeof(k.p));
    knobs.measurems = k.measurems;
    startlamps();
    statelog.clear();
    u32 evaluations = 0, waits = 0;
    bool valid = false;
    ASSERT_TRUE(until([&] {
      lampdevice* d = rec();
      if (d == nullptr) return false;
      if (d->state == LAMPST_SENSERETRY) {
        evaluations++;
        valid = d->regs[LAMPREG_START] != 0 && d->regs[LAMPREG_START] <= 1001;
      }
      if (d->state == LAMPST_SENSEWAIT) waits++;
      return d->state == LAMPST_ERROR;
    }));
    EXPECT_EQ(evaluations, 11u);
    EXPECT_EQ(waits, 11u * 51u);
    EXPECT_EQ(valid, k.measurems > 1000);
    EXPECT_EQ(count(PICUSB_WRITEREGS), 2u);  // the block, then one command 2
    // Discovery takes the lamp up again within a second.
    u32 id = rec()->id;
    tick();
    ASSERT_TRUE(until([&] { return rec() != nullptr; }, 20));
    EXPECT_GT(rec()->id, id);
    EXPECT_EQ(drain().size(), 0u);
    restart();
  }
}

TEST_F(LampScenario, LayoutsFromTheMeasuredSegments) {
  struct {
    const char* name;
    i32 p[4];
    i32 count;     // word 13; -1: as measured
    u32 layout;    // 0: the count disagrees, measured again until the limit
    u16 colours;   // word 15 of a new lamp
    i32 pos[4];    // position of logical segments 0-3
    i32 codes[4];  // after the "set" below
  } cases[] = {
      {"four", {500, 500, 500, 500}, -1, 4, 0x1234, {3, 2, 1, 0}, {0, 1, 0, 7}},
      {"position 2 missing", {500, 500, 1010, 500}, -1, 31, 0x2513, {3, 1, 0, -1}, {1, 7, 3, -1}},
      {"1002 is no segment but no gap", {500, 500, 1002, 500}, -1, 3, 0x1234, {3, 1, 0, -1}, {0, 1, 0, -1}},
      {"two", {1023, 1023, 500, 500}, -1, 2, 0x1321, {3, 2, -1, -1}, {7, 0, -1, -1}},
      {"one", {1023, 1023, 1023, 500}, -1, 1, 0x3333, {3, -1, -1, -1}, {1, -1, -1, -1}},
      {"count disagrees", {500, 500, 500, 500}, 3, 0, 0, {}, {}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    memcpy(knobs.present, k.p, sizeof(k.p));
    knobs.segcount = k.count;
    startlamps();
    if (k.layout == 0) {
      u32 remeasured = 0;
      bool ended = until([&] {
        lampdevice* d = rec();
        if (d != nullptr && d->state == LAMPST_LAYOUT) remeasured++;
        return d != nullptr && d->state == LAMPST_ERROR;
      });
      EXPECT_TRUE(ended);
      EXPECT_EQ(remeasured, 11u);  // the first check and every evaluation but the last
      EXPECT_EQ(count(PICUSB_WRITEREGS), 1u + 11u);
      restart();
      continue;
    }
    std::vector<snapshot> shown;
    ASSERT_TRUE(until([&] {
      lampdevice* d = rec();
      if (d != nullptr && d->state >= LAMPST_NEWLIGHTWAIT && d->state < LAMPST_KNOWN) {
        snapshot s{{word(4), word(5), word(6), word(7)}};
        if (shown.empty() || !(shown.back() == s)) shown.push_back(s);
      }
      return isrunning();
    }));
    lampdevice* d = rec();
    EXPECT_EQ(d->layout, k.layout);
    EXPECT_EQ(static_cast<u16>(word(15)), k.colours);
    EXPECT_EQ(word(14), static_cast<i16>(k.layout));
    // The ritual lights the positions of the logical segments in turn.
    std::vector<snapshot> lit;
    for (i32 pos : k.pos)
      if (pos >= 0) {
        snapshot s{{0, 0, 0, 0}};
        s.on[pos] = 1;
        lit.push_back(s);
      }
    snapshot top = lit.back();
    top.on[3] = 1;
    if (!(top == lit.back())) lit.push_back(top);
    lit.push_back({{0, 0, 0, 0}});
    EXPECT_EQ(shown, lit);

    for (u32 i = 0; i < 4; i++) EXPECT_EQ(lamps_segpos(c.get(), d->key, i), k.pos[i]) << i;
    // green 2 Hz blink, red on, white flash; yellow and blue off.
    lamps_setstates(c.get(), d->key, 0x82, 0, 0x01, 0, 0x03, 0, 0);
    for (u32 i = 0; i < 4; i++) {
      EXPECT_EQ(lamps_segmentcode(c.get(), d, i), k.codes[i]) << i;
      if (k.pos[i] >= 0) {
        EXPECT_EQ(lamps_statecode(word(4 + k.pos[i]), word(18 + k.pos[i])), k.codes[i]) << "device " << i;
      }
    }
    restart();
  }
}

TEST_F(LampScenario, TwoLampsAreBroughtIntoStepAtTheNextCorrection) {
  startlamps(2);
  struct {
    u32 offset, driftms;
    i32 drift;
  } own[2] = {{3, 700, 1}, {11, 900, -1}};
  for (u32 i = 0; i < 2; i++) {
    lamp(i)->knobs.phaseoffset = own[i].offset;
    lamp(i)->knobs.driftms = own[i].driftms;
    lamp(i)->knobs.drift = own[i].drift;
    simlamp_restart(lamp(i), g_now);
  }
  ASSERT_TRUE(until([&] { return isrunning("sim:0") && isrunning("sim:1"); }));
  // Every segment of both lamps blinks at 1 Hz.
  lamps_set(c.get(), 0, 0, 0x02, 0x02, 0x02, 0x02, 0x02, 0, 0);
  ASSERT_TRUE(until([&] { return c->phase2s == 6; }, 50));  // a full period of drift before the first look
  auto off = [&](u32 i, u32 w, u32 host, u32 mod) {
    i32 d = (static_cast<i32>(word(w, i)) - static_cast<i32>(host)) % static_cast<i32>(mod);
    if (d < 0) d += mod;
    return std::min<i32>(d, mod - d);
  };
  for (u32 round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(until([&] { return c->phase2s == 4; }, 50));
    i32 before = std::max(off(0, 22, c->phase1s, 20), off(1, 22, c->phase1s, 20));
    EXPECT_GE(before, 2);  // the drift has shown since the last correction
    tick();
    ASSERT_EQ(c->phase2s, 5u);  // the correction ran in this tick
    for (u32 i = 0; i < 2; i++) {
      EXPECT_LE(off(i, 22, c->phase1s, 20), 1) << i;
      EXPECT_LE(off(i, 23, c->phase2s, 40), 1) << i;
    }
    if (word(22, 0) == word(22, 1)) {
      for (u32 pos = 0; pos < 4; pos++) EXPECT_EQ(simlamp_lit(lamp(0), pos, g_now), simlamp_lit(lamp(1), pos, g_now));
    }
    tick();
  }
}

TEST_F(LampScenario, KnownByLayoutAndOwner) {
  struct {
    const char* name;
    i16 layout, owner;
    bool known;
  } cases[] = {
      {"known", 4, 5, true},     {"highest owner", 4, 32100, true}, {"owner out of range", 4, 32101, false},
      {"no owner", 4, 0, false}, {"other layout", 3, 5, false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    startlamps();
    // The controller's identity block: words 3, 14, 15, 16, 17.
    u8* ident = lamp()->flash + simlamp_chip(1)->identity;
    const i16 words[5] = {9, k.layout, 0x5432, k.owner, 3};
    for (u32 i = 0; i < 5; i++) {
      ident[2 * i] = static_cast<u8>(words[i]);
      ident[2 * i + 1] = static_cast<u8>(static_cast<u16>(words[i]) >> 8);
    }
    simlamp_restart(lamp(), g_now);
    bool ritual = false;
    ASSERT_TRUE(until([&] {
      if (rec() != nullptr && rec()->state == LAMPST_NEWLIGHT) ritual = true;
      return isrunning();
    }));
    lampdevice* d = rec();
    EXPECT_EQ(ritual, !k.known);
    u32 counter = treestore_getint1(&c->store, LAMPS_PATHCOUNTER);
    if (k.known) {
      EXPECT_EQ(d->key, static_cast<u32>(static_cast<u16>(k.owner)) * 65536u + 3u);
      EXPECT_EQ(d->lampid, 9u);
      EXPECT_EQ(lampfield(d->key, LAMPS_FIELDID), 9u);
      EXPECT_EQ(d->colours[0], 2u);
      EXPECT_EQ(d->colours[3], 5u);
      EXPECT_EQ(lampfield(d->key, LAMPS_FIELDCOLOUR, 3), 5u);
    } else {
      EXPECT_EQ(d->key, 777u * 65536u + counter);
      EXPECT_EQ(static_cast<u16>(word(15)), 0x1234);
      EXPECT_EQ(word(16), 777);
    }
    EXPECT_EQ(lampfield(d->key, LAMPS_FIELDOPTION), 8u);
    restart();
  }
}

TEST_F(LampScenario, FailedUploadEndsTheRecordAndTheNextStartTriesAgain) {
  knobs.blank = 1;
  startlamps();
  firmware(1181);
  simfault f{};
  f.kind = SIMFAULT_FLIPBIT;
  f.cmd = PICUSB_WRITEFLASH;
  f.anyparam = 1;
  f.skip = 3;  // the identity, the invalidation... then a program block
  f.count = 1;
  simlamp_setfault(lamp(), &f);
  u32 firstid = 0;
  ASSERT_TRUE(until([&] {
    lampdevice* d = rec();
    if (d != nullptr && firstid == 0) firstid = d->id;
    return d != nullptr && d->state == LAMPST_ERROR;
  }));
  EXPECT_EQ(rec()->dev.upload.error, PICUSB_ERR_VERIFY);
  EXPECT_EQ(drain().size(), 0u);
  ASSERT_TRUE(until([&] { return isrunning(); }));
  EXPECT_GT(rec()->id, firstid);
  EXPECT_EQ(count(PICUSB_BEGINUPLOAD), 2u);
  EXPECT_EQ(simlamp_config(lamp())[63], 0x28);
}

TEST_F(LampScenario, TracesOnlyWithTheUserLevel) {
  knobs.present[0] = 1023;
  knobs.present[1] = 1023;
  knobs.present[2] = 1023;
  knobs.present[3] = 1023;
  for (u32 level : {0u, 1u}) {
    SCOPED_TRACE(level);
    g_rt.dbgflags.userlevel = level;
    startlamps();
    memhooks_capture cap;
    bool ended = until([&] { return rec() != nullptr && rec()->state == LAMPST_ERROR; });
    tick();
    std::string log = cap.text();
    g_rt.dbgflags.userlevel = 0;
    EXPECT_TRUE(ended);
    const char* traces[] = {"lamps new dev sim:0,PELUXLAMP,manufacturer,04D8,F33B\n",
                            "lamps s32: 1023 1023 1023 1023\n", "lamps s321: 1023 1023 1023 1023\n",
                            "lamps dev error: sim:0,PELUXLAMP,manufacturer,04D8,F33B\n"};
    for (const char* t : traces) EXPECT_EQ(log.find(t) != std::string::npos, level != 0) << t << log;
    restart();
  }
}

}  // namespace
