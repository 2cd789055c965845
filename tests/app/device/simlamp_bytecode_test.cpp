// The simulated lamp in bytecode mode: the program in its flash runs on the
// lamp's interpreter, with the register block as its variables and the pins
// as its registers.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "app/device/simlamp.h"
#include "pic/picvm.h"
#include "runtime/memory.h"
#include "support/memhooks.h"

namespace {

using bytes = std::vector<u8>;

class SimLampBytecode : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_create(&m);
    simlamp_defaultknobs(&knobs);
    knobs.bytecode = 1;
    const i32 present[4] = {500, 1005, 300, 1010};
    memcpy(knobs.present, present, sizeof present);
    lamp.reset(new simlamp);
    simlamp_init(lamp.get(), 0, &knobs, now);
    lamp->mem = &m;
  }
  void TearDown() override { memory_freemem(&m); }
  // The program and the identity's lamp number in flash, then a start.
  void program(const bytes& img, i16 lampid = 42) {
    memset(lamp->flash + 0x2800, 0xFF, 0x1800);
    memcpy(lamp->flash + 0x2800, img.data(), img.size());
    lamp->flash[0x27C0] = static_cast<u8>(lampid);
    lamp->flash[0x27C1] = static_cast<u8>(lampid >> 8);
    simlamp_restart(lamp.get(), now);
  }
  i16 word(u32 w) { return simlamp_word(lamp.get(), w, now); }
  void write(u32 word, const bytes& words16) {
    u8 r[68] = {0};
    for (size_t i = 0; i < words16.size(); i++) r[i] = words16[i];
    r[64] = 0x22;
    r[65] = static_cast<u8>(word * 2);
    ASSERT_TRUE(simlamp_set(lamp.get(), r, now));
  }
  memory m{};
  simknobs knobs{};
  std::unique_ptr<simlamp> lamp;
  u64 now = 100000;
};

// Magic and build, a measurement of position 2, positions 0 and 2 lit, and
// word 22 counted every 50 ms.
const bytes CONTRACT = {0x16, 1,    0x72, 0x58, 0x16, 2,    0x25, 0x01, 0x14, 0xC2, 0x0B, 0x12, 9,
                        0xC4, 0x12, 10,   0xC3, 0x14, 0x82, 0x05, 0x1B, 22,   0x4E, 50,   0x35, 6};

TEST_F(SimLampBytecode, ProgramRunsOnTheLampsClockAndPins) {
  program(CONTRACT);
  EXPECT_EQ(word(1), 0x5872);
  EXPECT_EQ(word(2), 293);
  EXPECT_EQ(word(3), 42);  // the identity block's word
  EXPECT_EQ(word(9), 300 >> 8);
  EXPECT_EQ(word(10), 300 & 0xFF);
  EXPECT_EQ(word(22), 1);
  bool lit[4];
  for (u32 p = 0; p < 4; p++) lit[p] = simlamp_lit(lamp.get(), p, now);
  EXPECT_TRUE(lit[0]);
  EXPECT_FALSE(lit[1]);
  EXPECT_TRUE(lit[2]);
  EXPECT_FALSE(lit[3]);
  // A late look catches up step by step.
  now += 1000;
  EXPECT_EQ(word(22), 21);
  now += 49;
  EXPECT_EQ(word(22), 21);
  now += 1;
  EXPECT_EQ(word(22), 22);
}

TEST_F(SimLampBytecode, HostWritesKeepAPendingCommand) {
  program({0x4E, 100, 0x35, 2});  // sleeps, touches nothing
  write(31, {2, 0, 7, 0});
  EXPECT_EQ(word(31), 2);
  EXPECT_EQ(word(32), 7);
  write(31, {0, 0, 8, 0});  // a mirror read before the command was taken
  EXPECT_EQ(word(31), 2);
  EXPECT_EQ(word(32), 8);
  write(4, {1, 0});
  EXPECT_EQ(lamp->vm->vars[4], 1);
}

TEST_F(SimLampBytecode, SaveStoresTheIdentityAndThePwmBeeps) {
  program({0x17, 3, 77, 0x17, 14, 5, 0x52, 0x14, 0xBB, 100, 0x14, 0xBA, 0x0C, 0x36});
  EXPECT_EQ(lamp->flash[0x27C0], 77);
  EXPECT_EQ(lamp->flash[0x27C2], 5);
  ASSERT_EQ(lamp->beepcount, 1u);
  EXPECT_EQ(lamp->beeps[0].value, 100);
}

TEST_F(SimLampBytecode, AFaultingProgramDoesNotAnswer) {
  memhooks_capture cap;
  program({0x16, 1, 0x72, 0x58, 0x4E, 10, 0x00});
  EXPECT_EQ(word(1), 0x5872);
  now += 10;
  EXPECT_EQ(word(1), 0);
  EXPECT_EQ(cap.text(), "vm error at 6: 0\n");
  write(4, {1, 0});
  EXPECT_EQ(word(4), 0);
  // The placeholder program of a lamp made at start is no program at all.
  simknobs k = knobs;
  simlamp_init(lamp.get(), 0, &k, now);
  EXPECT_EQ(word(1), 0);  // no interpreter yet: nothing answers
  EXPECT_TRUE(simlamp_parseknobs(&k, "blank,bytecode"));
  EXPECT_EQ(k.bytecode, 1);
}

}  // namespace
