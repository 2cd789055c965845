// State codes and mode bytes, the phase clock, stored states, the targets of
// "set" and the lamp list. Records here are running but have no controller:
// what a write would send is read from their register mirror.
#include "app/lampstates.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "app/lampdevice.h"
#include "app/lamps.h"
#include "modules/message.h"
#include "runtime/memory.h"
#include "storage/resources.h"
#include "storage/treestore.h"
#include "support/testutil.h"

// The state machine reads the linked archive; the archive's library comes
// before the main library on the link line, so this object names it.
[[gnu::used]] static const u8* const linkedarchive = resarchive_data;

namespace {

TEST(LampCodes, CodeModeStoredAndBack) {
  struct {
    i32 code;
    u32 mode;
    const char* text;
  } cases[] = {
      {-1, 0, nullptr},
      {0, 0, "off"},
      {1, 0x01, "on"},
      {2, 0x02, "blink"},
      {3, 0x03, "flash"},
      {4, 0x22, "blink invers"},
      {5, 0x42, "blink 0.5 Hz"},
      {6, 0x62, "blink 0.5 Hz invers"},
      {7, 0x82, "blink 2 Hz"},
      {8, 0xA2, "blink 2 Hz invers"},
      {9, 0x12, "blink soft"},
      {10, 0x32, "blink soft invers"},
      {11, 0x52, "blink soft 0.5 Hz"},
      {12, 0x72, "blink soft 0.5 Hz invers"},
      {13, 0x92, "blink soft 2 Hz"},
      {14, 0xB2, "blink soft 2 Hz invers"},
      {15, 0, nullptr},
      {-100000, 0, nullptr},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.code);
    EXPECT_EQ(lamps_codetomode(k.code), k.mode);
    if (k.text == nullptr) {
      EXPECT_EQ(lamps_codetext(k.code), nullptr);
    } else {
      EXPECT_STREQ(lamps_codetext(k.code), k.text);
    }
    // Stored as mode - 1, shown as the same code again; off has no mode.
    i32 back = k.mode == 0 ? lamps_statecode(0, 0) : lamps_statecode(1, static_cast<i32>(k.mode) - 1);
    EXPECT_EQ(back, k.code >= 1 && k.code <= 14 ? k.code : 0);
  }
}

TEST(LampCodes, StateCodeOfUnusualStoredModes) {
  struct {
    i32 on, stored, code;
  } cases[] = {
      {0, 0x81, 0},                // off keeps its mode but shows nothing
      {1, 0xF2, 3},                // flash ignores the high bits
      {1, 0xC1, 2},                // blink beyond the known variants
      {1, 0x03, 0},                // no such kind
      {1, 0x0F, 0}, {5, 0x00, 1},  // any on value counts
  };
  for (auto& k : cases) EXPECT_EQ(lamps_statecode(k.on, k.stored), k.code) << k.on << " " << k.stored;
}

TEST(LampCodes, OptionCodeOfTheFlag) {
  struct {
    i32 flag;
    u32 option;
  } cases[] = {{0, 8}, {1, 0}, {2, 32}, {5, 0}, {-1, 0}};
  for (auto& k : cases) EXPECT_EQ(lamps_optioncode(k.flag), k.option) << k.flag;
}

TEST(LampPhase, WholeStepsOfFiftyMilliseconds) {
  struct {
    const char* name;
    u64 start;   // lasttick before (0: the first cycle)
    u32 p1, p2;  // counters before
    u64 now;
    u64 lasttick;
    u32 e1, e2;
  } cases[] = {
      {"first cycle only takes the time", 0, 7, 7, 123456, 123456, 7, 7},
      {"same tick", 1000, 7, 7, 1000, 1000, 7, 7},
      {"49 ms", 1000, 7, 7, 1049, 1000, 7, 7},
      {"50 ms", 1000, 7, 7, 1050, 1050, 8, 8},
      {"160 ms keeps 10", 1000, 7, 7, 1160, 1150, 10, 10},
      {"wraps at 20 and 40", 1000, 19, 39, 1050, 1050, 0, 0},
      {"clock went back", 5000, 3, 3, 4000, 5000, 3, 3},
      {"an hour late", 1000, 0, 0, 1000 + 3600000 + 20, 1000 + 3600000, 0, 0},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    lampsctx* c = static_cast<lampsctx*>(calloc(1, sizeof(lampsctx)));
    c->lasttick = k.start;
    c->phase1s = k.p1;
    c->phase2s = k.p2;
    lamps_phasestep(c, k.now);
    EXPECT_EQ(c->lasttick, k.lasttick);
    EXPECT_EQ(c->phase1s, k.e1);
    EXPECT_EQ(c->phase2s, k.e2);
    free(c);
  }
}

// Three stored lamps: A (ID 7, running twice: two records with one key),
// B (ID 7, not running), C (ID 0, running). Colours of each: green, yellow,
// red, blue; all four positions present.
class LampStates : public ::testing::Test {
 protected:
  static constexpr u32 A = 0x10001, B = 0x10002, C = 0x10003;

  void SetUp() override {
    memory_create(&m);
    c = static_cast<lampsctx*>(calloc(1, sizeof(lampsctx)));
    c->hdr.mem = &m;
    c->tickscale = LAMPS_TICKSCALE;
    ASSERT_TRUE(tmp.made());
    treestore_init(&c->store, &m);
    ASSERT_TRUE(treestore_open(&c->store, tmp.file("LAMPS").c_str(), 64, 64, 4096));
    for (u32 key : {A, B, C}) {
      for (u32 i = 0; i < 4; i++) {
        treestore_setint4(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDCOLOUR, i, i + 1);
        treestore_setint4(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDSTART, i, 500);
      }
      treestore_setint3(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDID, key == C ? 0 : 7);
    }
    a1 = running(A, 7);
    a2 = running(A, 7);
    crec = running(C, 0);
    lampdevice* b = running(B, 7);
    b->state = LAMPST_SENSEWAIT;
  }
  void TearDown() override {
    for (u32 i = 0; i < c->capacity; i++)
      if (c->devices[i] != nullptr) picusb_close(&c->devices[i]->dev);
    treestore_close(&c->store);
    free(c);
    memory_freemem(&m);
  }
  lampdevice* running(u32 key, u32 lampid) {
    std::string line = "nowhere:" + std::to_string(c->idcounter) + ",PELUXLAMP";
    lampdevice* d = lamps_adddevice(c, line.c_str());
    d->state = LAMPST_RUNNING;
    d->key = key;
    d->lampid = lampid;
    d->layout = 4;
    d->segcount = 4;
    for (u32 i = 0; i < 4; i++) d->colours[i] = i + 1;
    return d;
  }
  u32 on(u32 key, u32 i) { return treestore_getint4(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDON, i); }
  u32 mode(u32 key, u32 i) { return treestore_getint4(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDMODE, i); }

  memory m{};
  lampsctx* c = nullptr;
  testutil_tempdir tmp{"lampstates"};
  lampdevice* a1 = nullptr;
  lampdevice* a2 = nullptr;
  lampdevice* crec = nullptr;
};

TEST_F(LampStates, SetStoresThenWritesTheFirstRunningRecord) {
  c->phase1s = 13;
  c->phase2s = 33;
  // Green 2 Hz blink, red on; yellow and blue off.
  lamps_setstates(c, A, 0x82, 0, 0x01, 0, 0, 2, 4);
  EXPECT_EQ(on(A, 0), 1u);
  EXPECT_EQ(mode(A, 0), 0x81u);
  EXPECT_EQ(on(A, 1), 0u);
  EXPECT_EQ(on(A, 2), 1u);
  EXPECT_EQ(mode(A, 2), 0u);
  EXPECT_EQ(treestore_getint3(&c->store, LAMPS_PATHLAMP, A, LAMPS_FIELDOPTION), 32u);
  // Logical segment 0 is position 3.
  i16* r = a1->regs;
  EXPECT_EQ(r[7], 1);
  EXPECT_EQ(r[21], 0x81);
  EXPECT_EQ(r[6], 0);
  EXPECT_EQ(r[5], 1);
  EXPECT_EQ(r[22], 13);
  EXPECT_EQ(r[23], 33);
  EXPECT_EQ(r[27], 32);
  EXPECT_EQ(r[28], 0);  // the beep went with the write only
  EXPECT_EQ(a2->regs[7], 0);
  EXPECT_EQ(lamps_segmentcode(c, a1, 0), 7);
  EXPECT_EQ(lamps_segmentcode(c, a1, 1), 0);
  EXPECT_EQ(lamps_segmentcode(c, a1, 2), 1);

  // Off keeps the mode for the next "on".
  lamps_setstates(c, A, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(on(A, 0), 0u);
  EXPECT_EQ(mode(A, 0), 0x81u);
  EXPECT_EQ(r[7], 0);
  EXPECT_EQ(r[21], 0x81);

  // A segment with no valid colour keeps its states.
  treestore_setint4(&c->store, LAMPS_PATHLAMP, A, LAMPS_FIELDCOLOUR, 0, 6);
  treestore_setint4(&c->store, LAMPS_PATHLAMP, A, LAMPS_FIELDCOLOUR, 1, 0);
  lamps_setstates(c, A, 0x02, 0x02, 0x02, 0x02, 0x02, 0, 0);
  EXPECT_EQ(on(A, 0), 0u);
  EXPECT_EQ(on(A, 1), 0u);
  EXPECT_EQ(on(A, 2), 1u);
  EXPECT_EQ(mode(A, 2), 1u);

  // Key 0 is nobody.
  lamps_setstates(c, 0, 0x01, 0x01, 0x01, 0x01, 0x01, 0, 0);
  EXPECT_EQ(treestore_find(&c->store, std::vector<u32>{LAMPS_PATHLAMP, 0}.data(), 2), 0u);
}

TEST_F(LampStates, SetChoosesItsTargetsByKeyAndLampId) {
  struct {
    const char* name;
    u32 key, lampid;
    bool a, b, c;
  } cases[] = {
      {"all", 0, 0, true, true, true},
      {"by id", 0, 7, true, true, false},
      {"id wins over key", C, 7, true, true, false},
      {"id nobody has", 0, 9, false, false, false},
      {"by key", B, 0, false, true, false},
      {"id 100 and up: all", 0, 100, true, true, true},
      {"id 100 and up: the key", C, 250, false, false, true},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (u32 key : {A, B, C}) treestore_setint4(&c->store, LAMPS_PATHLAMP, key, LAMPS_FIELDON, 0, 0);
    a1->regs[7] = 0;
    crec->regs[7] = 0;
    lamps_set(c, k.key, k.lampid, 0x01, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(on(A, 0), k.a ? 1u : 0u);
    EXPECT_EQ(on(B, 0), k.b ? 1u : 0u);
    EXPECT_EQ(on(C, 0), k.c ? 1u : 0u);
    EXPECT_EQ(a1->regs[7], k.a ? 1 : 0);
    EXPECT_EQ(crec->regs[7], k.c ? 1 : 0);
  }
}

TEST_F(LampStates, LampListOfTheRunningLamps) {
  // The top segment on.
  lamps_setstates(c, A, 0x01, 0, 0, 0, 0, 0, 0);
  crec->segcount = 3;
  crec->layout = 31;
  treestore_setint4(&c->store, LAMPS_PATHLAMP, C, LAMPS_FIELDSTART, 2, 1010);
  auto msg = std::make_unique<message>();
  msg->mem = &m;
  msg_init(msg.get());
  lamps_intlist(c, msg.get());
  std::vector<u32> got;
  for (u32 i = 0; i < msg->count; i++) got.push_back(msg_getint(msg.get(), i));
  msg_clear(msg.get());
  // Last, what the lamps do: running.
  std::vector<u32> want = {3, a1->id, A, 4, 1, 2, 3, 4, 1,        0, 0,  0, 0, 0, 0, 0, 7, a2->id, A, 4, 1, 2, 3, 4, 0,
                           0, 0,      0, 0, 0, 0, 0, 7, crec->id, C, 31, 1, 2, 3, 0, 0, 0, 0,      0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(got, want);

  for (u32 i = 0; i < c->capacity; i++)
    if (c->devices[i] != nullptr) c->devices[i]->state = LAMPST_SENSEWAIT;
  auto none = std::make_unique<message>();
  none->mem = &m;
  msg_init(none.get());
  c->discoveries = 1;
  lamps_intlist(c, none.get());
  // No lamp runs, and they are being set up.
  ASSERT_EQ(none->count, 2u);
  EXPECT_EQ(msg_getint(none.get(), 0), 0u);
  EXPECT_EQ(lamps_listwait(none.get()), LAMPSWAIT_NEWLAMP);
  msg_clear(none.get());
}

}  // namespace
