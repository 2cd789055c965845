// The simulated controller alone, driven report by report with a fake clock.
#include "app/device/simlamp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/strbuf.h"
#include "support/testutil.h"

namespace {

// The 68 bytes of an answer taken apart: the data, the echoed command and parameter, and the busy
// byte.
struct answer {
  u8 data[64];
  u8 cmd;
  u16 param;
  u8 busy;
};

// No HID layer and no driver here. The time is passed in with each call, so it stands still unless
// a test changes now.
class SimLamp : public ::testing::Test {
 protected:
  void SetUp() override {
    simlamp_defaultknobs(&knobs);
    lamp.reset(new simlamp);
  }
  // Makes the lamp from the current knobs. Calling it again gives a new lamp, which the loops over
  // cases rely on.
  void start() { simlamp_init(lamp.get(), 0, &knobs, now); }
  // The parameter goes out with the low byte first. Without data the block is all zeros, which
  // matters for the writing commands.
  bool set(u8 cmd, u16 param, const u8* data = nullptr) {
    u8 r[68] = {0};
    if (data != nullptr) memcpy(r, data, 64);
    r[64] = cmd;
    r[65] = static_cast<u8>(param);
    r[66] = static_cast<u8>(param >> 8);
    return simlamp_set(lamp.get(), r, now);
  }
  answer get() {
    u8 r[68];
    answer a;
    memset(&a, 0, sizeof(a));
    EXPECT_TRUE(simlamp_get(lamp.get(), r, now));
    memcpy(a.data, r, 64);
    a.cmd = r[64];
    a.param = static_cast<u16>(r[65] | (r[66] << 8));
    a.busy = r[67];
    return a;
  }
  // A command until it is no longer busy; the answer.
  answer run(u8 cmd, u16 param, const u8* data = nullptr) {
    // Polls without moving the clock, since busy is counted in polls and not in time. After 100
    // busy answers the last one is returned as it is.
    EXPECT_TRUE(set(cmd, param, data));
    answer a;
    for (int i = 0; i < 100; i++) {
      a = get();
      if (!a.busy) break;
    }
    return a;
  }
  // Reads the register straight from the lamp, without a report that would add to its log or meet
  // a fault.
  i16 word(u32 w) { return simlamp_word(lamp.get(), w, now); }
  // Low byte first, negative values in two's complement: -5 is stored as FB FF. Only the mirror
  // changes; the lamp sees it with writemirror.
  void writeword(u32 w, i32 v) {
    regs[w * 2] = static_cast<u8>(v);
    regs[w * 2 + 1] = static_cast<u8>(static_cast<u32>(v) >> 8);
  }
  // The host's way: read page 0, change words, write it all back.
  void readmirror() { memcpy(regs, run(0x03, 0).data, 64); }
  // Sends all 32 words, so whatever is in the mirror replaces the lamp's values. Without a fresh
  // readmirror, old counters and settings would be written back.
  void writemirror() { run(0x22, 0, regs); }

  simknobs knobs;
  std::unique_ptr<simlamp> lamp;
  u64 now = 10000;
  u8 regs[64] = {0};
};

// Identify answers at the first get, while a register write reports busy for as many gets as the
// knob says, here two, and is ready at the third.
TEST_F(SimLamp, DataAnswersAreReadyAtOnceOthersStayBusy) {
  knobs.busypolls = 2;
  start();
  ASSERT_TRUE(set(0x01, 0));
  answer a = get();
  EXPECT_EQ(a.busy, 0);
  EXPECT_EQ(a.cmd, 0x01);
  EXPECT_STREQ(reinterpret_cast<char*>(a.data), "PIC18F14K50 V1.2");
  u8 zero[64] = {0};
  ASSERT_TRUE(set(0x22, 0x40, zero));
  EXPECT_EQ(get().busy, 1);
  EXPECT_EQ(get().busy, 1);
  a = get();
  EXPECT_EQ(a.busy, 0);
  EXPECT_EQ(a.cmd, 0x22);
  EXPECT_EQ(a.param, 0x40);
  // Unknown commands are only echoed.
  a = run(0x55, 0x1234);
  EXPECT_EQ(a.cmd, 0x55);
  EXPECT_EQ(a.param, 0x1234);
}

TEST_F(SimLamp, IdentifyTextFollowsChipAndKnob) {
  struct {
    u32 chip;
    const char* knob;
    const char* expect;
  } cases[] = {
      {1, "", "PIC18F14K50 V1.2"},
      {2, "", "PIC18F46J50 V1.0"},
      {1, "PIC18F14K50", "PIC18F14K50"},
      {1, "PIC16F1455 V3.1", "PIC16F1455 V3.1"},
  };
  for (auto& c : cases) {
    knobs.chip = c.chip;
    strcpy(knobs.identify, c.knob);
    start();
    EXPECT_STREQ(reinterpret_cast<char*>(run(0x01, 0).data), c.expect);
  }
}

// Words 9 to 12 hold the measured positions and word 13 the number of those present. All are 0
// until the measuring time is over; 1023 means that nothing is connected, so three of four count
// here.
TEST_F(SimLamp, StartsRunningWithMeasurementAfterItsTime) {
  knobs.measurems = 800;
  knobs.present[2] = 1023;
  start();
  EXPECT_EQ(word(1), 0x5872);
  EXPECT_EQ(word(2), 293);
  for (u32 w = 9; w <= 13; w++) EXPECT_EQ(word(w), 0) << w;
  now += 799;
  EXPECT_EQ(word(9), 0);
  now += 1;
  EXPECT_EQ(word(9), 500);
  EXPECT_EQ(word(11), 1023);
  EXPECT_EQ(word(13), 3);
  // Command 2 measures again.
  readmirror();
  // Command 2 clears the results at once and starts the time again, and the lamp sets word 31 back
  // to 0 as soon as it has taken the command.
  writeword(31, 2);
  writemirror();
  EXPECT_EQ(word(31), 0);
  EXPECT_EQ(word(9), 0);
  now += 800;
  EXPECT_EQ(word(12), 500);
}

// Without a program nothing fills the registers however long one waits, and the erased flash reads
// as 0xFF.
TEST_F(SimLamp, BlankControllerHasBootloaderOnly) {
  knobs.blank = 1;
  start();
  EXPECT_STREQ(lamp->product, "PICUSB1024");
  EXPECT_EQ(lamp->pid, SIMLAMP_BLANKPID);
  now += 5000;
  for (u32 w = 0; w < 32; w++) EXPECT_EQ(word(w), 0) << w;
  answer a = run(0x02, 0x2780);
  for (u8 b : a.data) ASSERT_EQ(b, 0xFF);
}

TEST_F(SimLamp, UploadRunsTheNewBuildWithAnEmptyIdentity) {
  knobs.buildafterupload = 294;
  start();
  // A known lamp: its identity words come from the identity block.
  now += 1000;
  readmirror();
  writeword(3, 7);
  writeword(14, 4);
  writeword(16, 1234);
  writeword(17, 9);
  // Command 1 copies the identity words into flash. The restart that follows shows that they come
  // back from there and not from the old registers.
  writeword(31, 1);
  writemirror();
  simlamp_restart(lamp.get(), now);
  EXPECT_EQ(word(3), 7);
  EXPECT_EQ(word(16), 1234);
  EXPECT_EQ(word(17), 9);

  // Beginning an upload stops the program, so the magic in word 1 disappears.
  run(0x20, 0);
  EXPECT_EQ(word(1), 0);
  u8 zero[64] = {0};
  run(0x10, 0x27C0, zero);
  // No program block was sent and the configuration kept its marker, so the end of the upload
  // starts the program, now with the build number meant for after an upload.
  run(0x21, 0);
  EXPECT_EQ(word(1), 0x5872);
  EXPECT_EQ(word(2), 294);
  EXPECT_EQ(word(3), 0);
  EXPECT_EQ(word(16), 0);
}

// The same configuration with only its last byte cleared: the upload ends normally, but nothing
// starts. This is what the driver relies on when it removes the marker first.
TEST_F(SimLamp, WithoutMarkerTheFirmwareDoesNotStart) {
  start();
  u8 cfg[64];
  memcpy(cfg, simlamp_config(lamp.get()), 64);
  cfg[63] = 0;
  run(0x10, 0x2780, cfg);
  run(0x21, 0);
  EXPECT_EQ(word(1), 0);
  EXPECT_EQ(word(2), 0);
}

TEST_F(SimLamp, FlashReadsBackWhatWasWritten) {
  struct {
    u32 chip;
    u16 first;
    u16 next;
  } cases[] = {{1, 0x2800, 0x2840}, {2, 0x3800, 0x3840}};
  for (auto& c : cases) {
    knobs.chip = c.chip;
    start();
    u8 a[64];
    u8 b[64];
    for (int i = 0; i < 64; i++) {
      a[i] = static_cast<u8>(i);
      b[i] = static_cast<u8>(255 - i);
    }
    run(0x10, c.first, a);
    // On chip 2 the second block needs 0x11, which does not erase, so that the first block in the
    // same kilobyte survives.
    run(c.chip == 2 ? 0x11 : 0x10, c.next, b);
    EXPECT_EQ(memcmp(run(0x02, c.first).data, a, 64), 0);
    EXPECT_EQ(memcmp(run(0x02, c.next).data, b, 64), 0);
  }
}

TEST_F(SimLamp, ChipTwoNeedsAnEraseAtEveryKilobyte) {
  // A further block written without its erase can only clear bits, so a
  // host that gets the command wrong fails its verify.
  knobs.chip = 2;
  start();
  u8 zero[64] = {0};
  u8 ones[64];
  memset(ones, 0xA5, sizeof(ones));
  run(0x10, 0x3800, zero);
  run(0x11, 0x3840, zero);
  run(0x11, 0x3840, ones);
  // Writing without an erase can only turn ones into zeros: 0x00 and 0xA5 give 0x00.
  EXPECT_EQ(run(0x02, 0x3840).data[0], 0x00);
  // This erases the whole kilobyte, 0x3840 included, so the next 0x11 meets 0xFF there and 0xA5 is
  // stored unchanged.
  run(0x10, 0x3800, zero);
  run(0x11, 0x3840, ones);
  EXPECT_EQ(run(0x02, 0x3840).data[0], 0xA5);
  // The small chip has no such command.
  knobs.chip = 1;
  start();
  u8 before = run(0x02, 0x2840).data[0];
  // The block written next is all zeros, so an old value of 0 could not show that the command was
  // ignored.
  ASSERT_NE(before, 0);
  run(0x11, 0x2840, zero);
  EXPECT_EQ(run(0x02, 0x2840).data[0], before);
}

// Both counters take a step every 50 ms; word 22 wraps at 20 and word 23 at 40.
TEST_F(SimLamp, PhaseCountersRunAndTakeCorrections) {
  knobs.phaseoffset = 18;
  start();
  EXPECT_EQ(word(22), 18);
  // 149 ms are two whole steps, and the remaining 49 ms are kept: one more millisecond completes
  // the third step.
  now += 149;
  EXPECT_EQ(word(22), 0);  // two steps, wrapped at 20
  EXPECT_EQ(word(23), 20);
  now += 1;
  EXPECT_EQ(word(22), 1);
  // Command 3 adds signed corrections, normalised into range.
  readmirror();
  writeword(25, -5);
  writeword(26, 30);
  writeword(31, 3);
  writemirror();
  // Word 22 goes from 1 to 1 - 5 = -4, which becomes 16; word 23 goes from 21 to 21 + 30 = 51,
  // which becomes 11. The correction words themselves stay as written.
  EXPECT_EQ(word(22), 16);
  EXPECT_EQ(word(23), 11);
  EXPECT_EQ(word(25), -5);
}

// A drift point comes every driftms. The 40 regular steps bring word 23 round to 0, so what is
// left is the drift alone: two points of +1 give 2, two of -1 give -2, wrapped to 38.
TEST_F(SimLamp, DriftAddsOrSkipsSteps) {
  struct {
    i32 drift;
    i16 expect;
  } cases[] = {{0, 0}, {1, 2}, {-1, 38}};
  for (auto& c : cases) {
    knobs.driftms = 1000;
    knobs.drift = c.drift;
    now = 10000;
    start();
    now += 2000;  // 40 steps and two drift points
    EXPECT_EQ(word(23), c.expect) << c.drift;
  }
}

// Writes to words 8 and 28 are recorded as beeps in word order. Word 31 is cleared even for a
// command number that does nothing else here.
TEST_F(SimLamp, WordThirtyOneIsClearedAndBeepsAreRecorded) {
  start();
  now += 1000;
  readmirror();
  writeword(8, 5);
  writeword(28, 2);
  writeword(31, 7);
  writemirror();
  EXPECT_EQ(word(31), 0);
  ASSERT_EQ(lamp->beepcount, 2u);
  EXPECT_EQ(lamp->beeps[0].word, 8);
  EXPECT_EQ(lamp->beeps[0].value, 5);
  EXPECT_EQ(lamp->beeps[1].word, 28);
  // Odd offsets are not register writes.
  writeword(4, 1);
  // The lamp accepts and answers the odd offset but changes no register.
  run(0x22, 1, regs);
  EXPECT_EQ(word(4), 0);
}

// Uses position 1, whose switch is word 5 and whose mode is word 19. Blinking is lit for the first
// half of its period: 10 of 20 steps of word 22, with 0x40 20 of 40 steps of word 23, with 0x80 5
// of every 10, so that 14 is lit like 4. The bit 0x20 swaps lit and dark, and mode 2 is lit for
// two steps only.
TEST_F(SimLamp, LitFollowsModeAndPhase) {
  start();
  now += 1000;
  struct {
    i32 on;
    i32 mode;
    i32 w22;
    i32 w23;
    bool lit;
  } cases[] = {
      {0, 0, 0, 0, false},    {1, 0, 15, 0, true},                              // steady
      {1, 1, 9, 0, true},     {1, 1, 10, 0, false},                             // blink 1 Hz
      {1, 0x21, 10, 0, true},                                                   // inverted
      {1, 0x41, 0, 19, true}, {1, 0x41, 0, 20, false},                          // 0.5 Hz
      {1, 0x81, 4, 0, true},  {1, 0x81, 5, 0, false},  {1, 0x81, 14, 0, true},  // 2 Hz
      {1, 2, 1, 0, true},     {1, 2, 2, 0, false},                              // flash
      {1, 0x10, 3, 0, true},                                                    // soft is drawn like on
  };
  for (auto& c : cases) {
    readmirror();
    writeword(5, c.on);
    writeword(19, c.mode);
    writeword(22, c.w22);
    writeword(23, c.w23);
    // The clock does not move before the check, so the counters are still those just written.
    writemirror();
    EXPECT_EQ(simlamp_lit(lamp.get(), 1, now), c.lit) << c.mode << " " << c.w22 << " " << c.w23;
  }
}

TEST_F(SimLamp, FaultsHitTheChosenCommand) {
  start();
  // Lets one 0x10 pass and fails the next two. The 0x02 sent first does not match and is not
  // counted, and after the second hit the fault is spent.
  simfault f = {SIMFAULT_SETFAIL, 0x10, 1, 0, 1, 2};
  simlamp_setfault(lamp.get(), &f);
  u8 zero[64] = {0};
  EXPECT_TRUE(set(0x02, 0));
  EXPECT_TRUE(set(0x10, 0x2800, zero));  // skipped
  EXPECT_FALSE(set(0x10, 0x2840, zero));
  EXPECT_FALSE(set(0x10, 0x2840, zero));
  EXPECT_TRUE(set(0x10, 0x2840, zero));

  // Bound to the parameter 0x2800. The data is right and only the echo is one too high, once.
  f = {SIMFAULT_ECHOPARAM, 0x02, 0, 0x2800, 0, 1};
  simlamp_setfault(lamp.get(), &f);
  EXPECT_EQ(run(0x02, 0x2800).param, 0x2801);
  EXPECT_EQ(run(0x02, 0x2800).param, 0x2800);

  f = {SIMFAULT_FLIPBIT, 0x10, 1, 0, 0, 1};
  simlamp_setfault(lamp.get(), &f);
  u8 data[64];
  memset(data, 0x33, sizeof(data));
  run(0x10, 0x2900, data);
  EXPECT_NE(memcmp(run(0x02, 0x2900).data, data, 64), 0);
}

// Names and ids are read from the configuration block when the lamp is plugged in. With true it
// also gets a new path, as if it were put into another port; with false the path stays.
TEST_F(SimLamp, ReplugTakesTheConfiguredIdentity) {
  knobs.blank = 1;
  start();
  u8 cfg[64] = {0};
  memcpy(cfg + 28, "PELUXLAMP", 9);
  cfg[56] = 0xD8;
  cfg[57] = 0x04;
  cfg[58] = 0x3B;
  cfg[59] = 0xF3;
  run(0x10, 0x2780, cfg);
  // The line of a device does not change while it stays plugged.
  EXPECT_STREQ(lamp->product, "PICUSB1024");
  simlamp_replug(lamp.get(), true, now);
  EXPECT_STREQ(lamp->product, "PELUXLAMP");
  EXPECT_EQ(lamp->pid, 0xF33B);
  EXPECT_STREQ(lamp->path, "sim:0.1");
  simlamp_unplug(lamp.get());
  EXPECT_FALSE(set(0x01, 0));
}

// Only what is in flash survives, so command 1 has to store the identity words before the save.
TEST_F(SimLamp, StateFileKeepsFlashAndRefusesOthers) {
  testutil_tempdir dir("simlamp");
  ASSERT_TRUE(dir.made());
  const std::string path = dir.file("lamp.state");
  start();
  now += 1000;
  readmirror();
  writeword(3, 42);
  writeword(16, 77);
  writeword(31, 1);
  writemirror();
  ASSERT_TRUE(simlamp_save(lamp.get(), path.c_str()));

  std::unique_ptr<simlamp> other(new simlamp);
  simlamp_init(other.get(), 0, &knobs, now);
  ASSERT_TRUE(simlamp_load(other.get(), path.c_str(), now));
  EXPECT_EQ(simlamp_word(other.get(), 3, now), 42);
  EXPECT_EQ(simlamp_word(other.get(), 16, now), 77);
  EXPECT_EQ(memcmp(other->flash, lamp->flash, 0x4000), 0);

  // Another chip's state, or a cut file, is not loaded.
  knobs.chip = 2;
  simlamp_init(other.get(), 0, &knobs, now);
  EXPECT_FALSE(simlamp_load(other.get(), path.c_str(), now));
  knobs.chip = 1;
  simlamp_init(other.get(), 0, &knobs, now);
  ASSERT_EQ(truncate(path.c_str(), 1000), 0);
  EXPECT_FALSE(simlamp_load(other.get(), path.c_str(), now));
  // A refused file leaves the lamp as it was initialised, with no identity taken over from the
  // part that could be read.
  EXPECT_EQ(simlamp_word(other.get(), 3, now), 0);
}

// Positions are listed from 3 down to 0 and an absent one is left out. Word 15 holds one colour
// digit for each position, the lowest for position 0: in 0x4321 that is 1 for red, 2 for yellow
// and 4 for green at position 3. A star marks lit and a dot dark.
TEST_F(SimLamp, ViewShowsEverySegment) {
  memory m{};
  memory_create(&m);
  knobs.present[2] = 1023;
  start();
  now += 1000;
  readmirror();
  writeword(3, 5);
  writeword(15, 0x4321);
  writeword(7, 1);
  writeword(5, 1);
  writeword(20, 0x41);  // position 2 is absent
  writeword(19, 1);
  // Step 3 is in the first ten of the 1 Hz period, so position 1 shows as lit.
  writeword(22, 3);
  writemirror();
  strbuf sb;
  strbuf_init(&sb, &m);
  simlamp_view(lamp.get(), &sb, now);
  EXPECT_STREQ(sb.buf, "sim:0 lamp 5 build 293: [3 green on *] [1 yellow blink 1 Hz *] [0 red off .]\r\n");
  strbuf_free(&sb);
  memory_freemem(&m);
}

}  // namespace

namespace {

// A state file that is there but unusable is replaced by a new lamp's state,
// and the user is told once; a missing file is simply made.
TEST(SimLampState, DamagedFileIsReplacedWithALine) {
  testutil_tempdir dir("simstate");
  ASSERT_TRUE(dir.made());
  testutil_writefile(dir.file("simlamp0.state"), "not a lamp");
  testutil_capture out;
  ASSERT_TRUE(simlamps_start(2, dir.path().c_str(), nullptr, nullptr, nullptr));
  simlamps_stop();
  std::string text = out.text();
  // Only the damaged file is reported; lamp 1 had none, and its file is made without a word.
  EXPECT_EQ(text, "simlamps: damaged state file " + dir.file("simlamp0.state") + " replaced\n");
  for (const char* name : {"simlamp0.state", "simlamp1.state"}) {
    std::string state = testutil_readfile(dir.file(name));
    EXPECT_EQ(state.substr(0, 8), "SIMLAMP1") << name;
  }
  testutil_capture again;
  // Both files are good now, so the same start prints nothing.
  ASSERT_TRUE(simlamps_start(2, dir.path().c_str(), nullptr, nullptr, nullptr));
  simlamps_stop();
  EXPECT_EQ(again.text(), "");
}

// Knobs that the text does not name keep their values, here the build after an upload and p1. A
// name without a value switches the knob on.
TEST(SimLampKnobs, ParsedFromText) {
  simknobs k;
  simlamp_defaultknobs(&k);
  EXPECT_TRUE(simlamp_parseknobs(&k, "blank,chip=2,build=290,p2=1023,drift=-1,power=300,resetonend=0"));
  EXPECT_EQ(k.blank, 1);
  EXPECT_EQ(k.chip, 2u);
  EXPECT_EQ(k.buildinitial, 290);
  EXPECT_EQ(k.buildafterupload, 293);
  EXPECT_EQ(k.present[2], 1023);
  EXPECT_EQ(k.present[1], 500);
  EXPECT_EQ(k.drift, -1);
  EXPECT_EQ(k.power, 300);
  EXPECT_EQ(k.resetonend, 0);
  // Parsing stops at the first unknown name. What came before it stays applied, so p1 is 7 while
  // p3 keeps its 500.
  EXPECT_FALSE(simlamp_parseknobs(&k, "p1=7,colour=3,p3=9"));
  EXPECT_EQ(k.present[1], 7);
  EXPECT_EQ(k.present[3], 500);
  EXPECT_TRUE(simlamp_parseknobs(&k, ""));

  // Each lamp of the backend starts its phase counters further on by its
  // index times the step.
  EXPECT_TRUE(simlamp_parseknobs(&k, "blank=0,chip=1,phase=7,phasestep=10"));
  EXPECT_EQ(k.phaseoffset, 7u);
  EXPECT_EQ(k.phasestep, 10u);
  auto l = std::make_unique<simlamp>();
  for (u32 index : {0u, 1u, 2u}) {
    simlamp_init(l.get(), index, &k, 1000);
    // For index 2 the start is 7 + 20 = 27, which is 7 in word 22 and 27 in word 23.
    EXPECT_EQ(simlamp_word(l.get(), 22, 1000), static_cast<i16>((7 + 10 * index) % 20)) << index;
    EXPECT_EQ(simlamp_word(l.get(), 23, 1000), static_cast<i16>((7 + 10 * index) % 40)) << index;
  }
}

}  // namespace
