// The lamp road with simulated lamps that run what they were given: the
// firmware entry of the archive this program ships, uploaded by the host and
// run on each lamp's own interpreter. Lamps made at start hold a placeholder
// program, which does not answer, so the host uploads to them too.
#include <string.h>

#include <algorithm>

#include "lampscenario_fixture.h"
#include "support/memhooks.h"

using namespace lamptest;

namespace {

struct lights {
  bool on[4];
  bool operator==(const lights& o) const { return memcmp(on, o.on, sizeof(on)) == 0; }
};
std::ostream& operator<<(std::ostream& os, const lights& s) { return os << s.on[0] << s.on[1] << s.on[2] << s.on[3]; }

class LampScenarioBytecode : public LampRoad {
 protected:
  void SetUp() override {
    LampRoad::SetUp();
    knobs.bytecode = 1;
    resources r;
    resources_initarchive(&r, &m, resarchive_data, resarchive_size);
    u32 len = 0;
    const u8* p = resources_get(&r, "pelux.14k50", &len);
    if (p != nullptr) shipped.assign(p, p + len);
    resources_free(&r);
    ASSERT_FALSE(shipped.empty());
  }
  // The lights 10 ms on, once the lamp's program has had its pass after the
  // host's last write.
  lights shown(u32 i = 0, u32 later = 10) {
    lights s{};
    for (u32 p = 0; p < 4; p++) s.on[p] = simlamp_lit(lamp(i), p, g_now + later);
    return s;
  }
  bool holdsshipped(u32 i = 0) { return memcmp(lamp(i)->flash + 0x2800, shipped.data(), shipped.size()) == 0; }
  // How many of the 10-ms looks over ms each position was lit.
  std::vector<u32> litcounts(u32 ms, u32 i = 0) {
    std::vector<u32> n(4, 0);
    for (u32 t = 0; t < ms; t += 10) {
      g_now += 10;
      for (u32 p = 0; p < 4; p++) n[p] += simlamp_lit(lamp(i), p, g_now) ? 1 : 0;
    }
    return n;
  }
  std::vector<u8> shipped;
};

TEST_F(LampScenarioBytecode, BlankControllerTakesTheShippedFirmwareAndRunsTheRitual) {
  knobs.blank = 1;
  startlamps();
  memhooks_capture cap;
  std::vector<lights> seen;
  bool ok = until([&] {
    lampdevice* d = rec();
    if (d != nullptr && d->state >= LAMPST_NEWKEEP && d->state <= LAMPST_RUNNING) {
      lights s = shown();
      if (seen.empty() || !(seen.back() == s)) seen.push_back(s);
    }
    return isrunning();
  });
  std::string log = cap.text();
  ASSERT_TRUE(ok) << log;
  std::string upload = "1: write firmware " + std::to_string(shipped.size()) + " bytes\n1: firmware written\n";
  EXPECT_NE(log.find("1: wrong cfg data: 0 0 (293)\n" + upload), std::string::npos) << log;
  EXPECT_TRUE(holdsshipped());
  EXPECT_EQ(simlamp_config(lamp())[63], 0x28);

  // The lights themselves go through the ritual: positions 3, 2, 1, 0, then
  // 0 with the top, then all off.
  std::vector<lights> ritual = {{{0, 0, 0, 0}}, {{0, 0, 0, 1}}, {{0, 0, 1, 0}}, {{0, 1, 0, 0}},
                                {{1, 0, 0, 0}}, {{1, 0, 0, 1}}, {{0, 0, 0, 0}}};
  EXPECT_EQ(seen, ritual);
  bool beeped = false;
  for (u32 i = 0; i < lamp()->beepcount && i < SIMLAMP_BEEPS; i++)
    if (lamp()->beeps[i].value == 5) beeped = true;
  EXPECT_TRUE(beeped);

  lampdevice* d = rec();
  EXPECT_EQ(d->key, 777u * 65536u + 1u);
  EXPECT_EQ(d->layout, 4u);
  EXPECT_EQ(word(1), 0x5872);
  EXPECT_EQ(word(2), 293);
  EXPECT_EQ(word(13), 4);
  for (u32 p = 0; p < 4; p++) EXPECT_EQ(word(9 + p), 500) << p;
  // The program kept the identity the host gave it (command 1).
  const u8* ident = simlamp_identity(lamp());
  EXPECT_EQ(ident[3 * 2] | ident[3 * 2 + 1] << 8, 777);
  EXPECT_EQ(ident[4 * 2], 1);
  EXPECT_EQ(word(31), 0);
}

TEST_F(LampScenarioBytecode, KnownLampComesBackWithoutUploadAndShowsItsState) {
  startlamps();
  memhooks_capture cap;
  ASSERT_TRUE(until([&] { return isrunning(); }));
  EXPECT_NE(cap.text().find("1: wrong cfg data: 0 0 (293)\n"), std::string::npos) << "the placeholder does not answer";
  EXPECT_TRUE(holdsshipped());
  u32 key = rec()->key;
  // Logical segment 0 (position 3) on, blinking at 2 Hz.
  treestore_setint4(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDON, 0, 1);
  treestore_setint4(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDMODE, 0, 0x81);
  for (bool newpath : {false, true}) {
    SCOPED_TRACE(newpath);
    simlamp_unplug(lamp());
    ASSERT_TRUE(until([&] { return rec(lamp()->path) == nullptr || rec(lamp()->path)->state == LAMPST_AWAY; }));
    tick();
    u32 mark = lamp()->logcount;
    simlamp_replug(lamp(), newpath, g_now);
    ASSERT_TRUE(until([&] { return isrunning(lamp()->path); }));
    EXPECT_EQ(rec(lamp()->path)->key, key);
    EXPECT_EQ(count(PICUSB_BEGINUPLOAD, 0, mark), 0u);
    EXPECT_EQ(word(7), 1);
    EXPECT_EQ(word(21), 0x81);
    EXPECT_EQ(litcounts(2000), (std::vector<u32>{0, 0, 0, 100}));
  }
}

TEST_F(LampScenarioBytecode, SetStatesLightTheSegmentsAndBeep) {
  startlamps();
  ASSERT_TRUE(until([&] { return isrunning(); }));
  lampdevice* d = rec();
  u32 beeps = lamp()->beepcount;
  // Colours 0x1234: green at position 0, yellow 1, red 2, blue 3. Green on,
  // yellow blinking at 2 Hz, red flashing at 1 Hz, blue off; a beep of 3.
  lamps_setstates(c.get(), d->key, 0x01, 0x82, 0x03, 0, 0, 0, 3);
  EXPECT_EQ(litcounts(2000), (std::vector<u32>{200, 100, 20, 0}));
  ASSERT_EQ(lamp()->beepcount, beeps + 1);
  EXPECT_EQ(lamp()->beeps[beeps % SIMLAMP_BEEPS].value, 3);
  EXPECT_EQ(word(28), 0);
  // All off keeps the modes for the next "on".
  lamps_setstates(c.get(), d->key, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(litcounts(1000), (std::vector<u32>{0, 0, 0, 0}));
  EXPECT_EQ(word(19), 0x81);
}

TEST_F(LampScenarioBytecode, TwoLampsAreBroughtIntoStepAtTheNextCorrection) {
  startlamps(2);
  ASSERT_TRUE(until([&] { return isrunning("sim:0") && isrunning("sim:1"); }));
  lamps_set(c.get(), 0, 0, 0x02, 0x02, 0x02, 0x02, 0x02, 0, 0);
  ASSERT_TRUE(until([&] { return c->phase2s == 6; }, 50));
  // Lamp 1's counters slip by 7 and 13 steps, as after a missed interrupt.
  picvm* vm = lamp(1)->vm;
  ASSERT_NE(vm, nullptr);
  vm->vars[22] = static_cast<i16>((vm->vars[22] + 7) % 20);
  vm->vars[23] = static_cast<i16>((vm->vars[23] + 13) % 40);
  auto off = [&](u32 i, u32 w, u32 host, u32 mod) {
    i32 d = (static_cast<i32>(word(w, i)) - static_cast<i32>(host)) % static_cast<i32>(mod);
    if (d < 0) d += mod;
    return std::min<i32>(d, mod - d);
  };
  ASSERT_TRUE(until([&] { return c->phase2s == 4; }, 50));
  // Each lamp steps on its own 50-ms grid (it started at its upload), so a
  // look may fall between its step and the host's: one step apart is in step.
  EXPECT_LE(off(0, 22, c->phase1s, 20), 1);
  EXPECT_GE(off(1, 22, c->phase1s, 20), 6);
  EXPECT_GE(off(1, 23, c->phase2s, 40), 12);
  tick();
  ASSERT_EQ(c->phase2s, 5u);  // the correction is written in this tick
  tick();                     // and taken by the program at its next pass
  for (u32 i = 0; i < 2; i++) {
    EXPECT_LE(off(i, 22, c->phase1s, 20), 1) << i;
    EXPECT_LE(off(i, 23, c->phase2s, 40), 1) << i;
  }
  u32 compared = 0;
  for (u32 k = 0; k < 40; k++) {
    tick();
    // Lights as the counters now stand.
    if (word(22, 0) == word(22, 1)) {
      ASSERT_EQ(shown(0, 0), shown(1, 0)) << k;
      compared++;
    }
  }
  EXPECT_GE(compared, 30u);
}

}  // namespace
