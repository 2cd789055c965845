// The lamp firmware of the archive, run by a simulated lamp in bytecode mode
// beside a lamp of the native model, the reference for what the host
// expects: both get the same register writes at the same instants of a fake
// clock and must show the same words and the same lights.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "app/device/picusb.h"
#include "app/device/simlamp.h"
#include "pic/piccomp.h"
#include "pic/picvm.h"
#include "runtime/memory.h"
#include "script/compiler/compiler.h"
#include "storage/resources.h"
#include "support/testutil.h"

namespace {

using words = std::vector<i16>;

std::vector<u8> shippedentry(memory* m, const char* name) {
  resources r;
  resources_initarchive(&r, m, resarchive_data, resarchive_size);
  u32 len = 0;
  const u8* p = resources_get(&r, name, &len);
  std::vector<u8> out;
  if (p != nullptr) out.assign(p, p + len);
  resources_free(&r);
  return out;
}

class LampFirmware : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_create(&m);
    fw = shippedentry(&m, "pelux.14k50");
    ASSERT_GT(fw.size(), 0u) << "the archive carries no lamp firmware";
    std::vector<u8> settings = shippedentry(&m, "settings.txt");
    std::string s(settings.begin(), settings.end());
    size_t at = s.find("picbuiltnumber=");
    ASSERT_NE(at, std::string::npos);
    build = static_cast<i16>(atoi(s.c_str() + at + 15));

    simknobs k;
    simlamp_defaultknobs(&k);
    const i32 present[4] = {500, 1005, 300, 1010};
    memcpy(k.present, present, sizeof present);
    native.reset(new simlamp);
    simlamp_init(native.get(), 0, &k, now);
    k.bytecode = 1;
    lamp.reset(new simlamp);
    simlamp_init(lamp.get(), 0, &k, now);
    lamp->mem = &m;
    const simchip* c = simlamp_chip(1);
    memset(lamp->flash + c->program, 0xFF, c->flashsize - c->program);
    memcpy(lamp->flash + c->program, fw.data(), fw.size());
    // The same identity in both: lamp ID, layout, colours, owner, number.
    const i16 ident[5] = {42, 4, 0x1234, 7, 3};
    for (simlamp* l : {native.get(), lamp.get()}) {
      memcpy(l->flash + c->identity, ident, sizeof ident);
      simlamp_restart(l, now);
    }
  }
  void TearDown() override {
    if (lamp->vm != nullptr) picvm_free(lamp->vm);
    memory_freemem(&m);
  }
  words regs(simlamp* l) {
    words w;
    for (u32 i = 0; i < 32; i++) w.push_back(simlamp_word(l, i, now));
    return w;
  }
  // Words 1-31 of both lamps, and every position's light.
  void same(const char* what) {
    words a = regs(native.get()), b = regs(lamp.get());
    for (u32 i = 1; i < 32; i++) ASSERT_EQ(b[i], a[i]) << what << ": word " << i << " at " << now - t0 << " ms";
    for (u32 p = 0; p < 4; p++)
      ASSERT_EQ(simlamp_lit(lamp.get(), p, now), simlamp_lit(native.get(), p, now))
          << what << ": position " << p << " at " << now - t0 << " ms";
  }
  // Both lamps the same for ms, looked at every 10 ms.
  void sameover(u32 ms, const char* what) {
    for (u32 t = 0; t < ms; t += 10) {
      now += 10;
      same(what);
      if (HasFatalFailure()) return;
    }
  }
  // The host's write of the whole block (the words of the native lamp with
  // changes), to both lamps at once.
  void write(const std::vector<std::pair<u32, i16>>& changes) {
    words w = regs(native.get());
    for (auto& c : changes) w[c.first] = c.second;
    u8 r[SIMLAMP_REPORT] = {0};
    for (u32 i = 0; i < 32; i++) {
      r[i * 2] = static_cast<u8>(w[i]);
      r[i * 2 + 1] = static_cast<u8>(static_cast<u16>(w[i]) >> 8);
    }
    r[64] = 0x22;
    ASSERT_TRUE(simlamp_set(native.get(), r, now));
    ASSERT_TRUE(simlamp_set(lamp.get(), r, now));
  }

  memory m{};
  std::vector<u8> fw;
  i16 build = 0;
  std::unique_ptr<simlamp> native, lamp;
  const u64 t0 = 500000;
  u64 now = t0;
};

TEST_F(LampFirmware, StartsMeasuresAndStepsItsPhasesAsTheModel) {
  words w = regs(lamp.get());
  EXPECT_EQ(w[1], 0x5872);
  EXPECT_EQ(w[2], build);
  EXPECT_EQ(w[3], 42);
  EXPECT_EQ(w[15], 0x1234);
  for (u32 i = 9; i <= 13; i++) EXPECT_EQ(w[i], 0) << i;
  same("start");
  // Words 9-13 stay 0 for the measurement's 500 ms, then hold the start
  // values and the count; the phase counters step every 50 ms.
  sameover(4000, "running");
  w = regs(lamp.get());
  EXPECT_EQ(w[9], 500);
  EXPECT_EQ(w[10], 1005);
  EXPECT_EQ(w[13], 2);
  EXPECT_EQ(w[22], 0);  // 80 steps
  EXPECT_EQ(w[23], 0);
  now += 50;
  EXPECT_EQ(simlamp_word(lamp.get(), 22, now), 1);
}

TEST_F(LampFirmware, CommandsAsTheModelAndTakenOnce) {
  sameover(600, "measured");
  struct {
    const char* name;
    std::vector<std::pair<u32, i16>> block;
  } cases[] = {
      {"no command", {{4, 1}, {18, 1}}},
      {"keep the identity", {{3, 17}, {14, 3}, {15, 0x2531}, {16, 900}, {17, 12}, {31, 1}}},
      {"phase correction", {{25, 3}, {26, 5}, {31, 3}}},
      {"negative correction", {{25, -7}, {26, -33}, {31, 3}}},
      {"correction beyond a cycle", {{25, -25}, {26, -45}, {31, 3}}},
      {"largest correction", {{25, 19}, {26, 39}, {31, 3}}},
      {"unknown command", {{31, 9}}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    write(k.block);
    // The program takes a command at its next pass, 10 ms later.
    sameover(500, k.name);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(simlamp_word(lamp.get(), 31, now), 0);
    EXPECT_EQ(memcmp(simlamp_identity(lamp.get()), simlamp_identity(native.get()), 10), 0);
  }
  EXPECT_EQ(simlamp_identity(lamp.get())[8], 12);

  // Measuring again: words 9-13 read 0 until the new values are there,
  // 500 ms after the command.
  write({{31, 2}});
  now += 10;
  for (u32 i = 9; i <= 13; i++) EXPECT_EQ(simlamp_word(lamp.get(), i, now), 0) << i;
  EXPECT_EQ(simlamp_word(lamp.get(), 31, now), 0);
  lamp->knobs.present[1] = 700;
  native->knobs.present[1] = 700;
  now += 480;
  EXPECT_EQ(simlamp_word(lamp.get(), 9, now), 0);
  now += 10;
  EXPECT_EQ(simlamp_word(lamp.get(), 10, now), 700);
  EXPECT_EQ(simlamp_word(lamp.get(), 13, now), 3);
  same("measured again");
}

TEST_F(LampFirmware, LightsAsTheModelForEveryMode) {
  sameover(600, "measured");
  // Stored modes (the mode byte minus 1): on, blink, flash; 0.5 Hz, 2 Hz;
  // inverse; soft (shown as its plain form); unknown low nibbles.
  struct {
    const char* name;
    i16 on[4];
    i16 mode[4];
  } cases[] = {
      {"on, blink, flash, inverse", {1, 1, 1, 1}, {0x00, 0x01, 0x02, 0x21}},
      {"blink rates", {1, 1, 1, 1}, {0x41, 0x61, 0x81, 0xA1}},
      {"flash rates", {1, 1, 1, 1}, {0x42, 0x82, 0x22, 0x62}},
      {"soft and odd modes", {1, 1, 1, 1}, {0x11, 0xB1, 0x05, -1}},
      {"some off", {0, 1, 0, 1}, {0x01, 0x81, 0x00, 0x42}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::pair<u32, i16>> block;
    for (u32 p = 0; p < 4; p++) {
      block.push_back({4 + p, k.on[p]});
      block.push_back({18 + p, k.mode[p]});
    }
    write(block);
    now += 10;  // the program's next pass
    sameover(4000, k.name);
    ASSERT_FALSE(HasFatalFailure());
  }
}

TEST_F(LampFirmware, BeepsFromBothRequestWords) {
  sameover(100, "started");
  struct {
    u32 word;
    i16 value;
    i16 duty;
  } cases[] = {{8, 5, 5}, {28, 1, 1}, {28, 300, 255}, {8, -2, 255}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.value);
    u32 before = lamp->beepcount;
    write({{k.word, k.value}});
    now += 10;
    EXPECT_EQ(simlamp_word(lamp.get(), k.word, now), 0) << "taken once";
    ASSERT_EQ(lamp->beepcount, before + 1);
    EXPECT_EQ(lamp->beeps[before % SIMLAMP_BEEPS].value, k.duty);
    EXPECT_EQ(lamp->ccp1con & 0x0C, 0x0C);
    now += 200;
    EXPECT_EQ(simlamp_word(lamp.get(), 1, now), 0x5872);
    EXPECT_EQ(lamp->ccp1con & 0x0C, 0) << "the tone ends";
    EXPECT_EQ(lamp->beepcount, before + 1);
  }
}

// The source names every register word before any other variable, so that
// each is the controller variable of its word; the archive holds exactly
// what the source compiles to.
TEST(LampFirmwareSource, RegisterWordsAreItsFirstVariables) {
  memory m;
  memory_create(&m);
  picusb rec;
  picusb_init(&rec, &m);
  std::string src = testutil_readfile(std::string(TEST_SOURCE_DIR) + "/res/firmware/lamp.psc");
  ASSERT_FALSE(src.empty());
  piccomp* c = picusb_compiler(&rec);
  ASSERT_NE(c, nullptr);
  c->strict = 1;
  std::vector<u8> img(0x10000 - PICVM_BASE14K50);
  u32 len = static_cast<u32>(img.size());
  ASSERT_TRUE(piccomp_compile(&rec, src.c_str(), img.data(), &len, PICUSB_CHIP14K50, nullptr, nullptr, nullptr, 1))
      << c->error;
  img.resize(len);
  EXPECT_EQ(img, shippedentry(&m, "pelux.14k50"));
  struct {
    const char* name;
    i32 word;
  } words[] = {{"processor", 0}, {"magic", 1},     {"build", 2},     {"lampid", 3},     {"on", 4},
               {"beep", 8},      {"startad", 9},   {"segcount", 13}, {"layout", 14},    {"colours", 15},
               {"owner", 16},    {"lampno", 17},   {"mode", 18},     {"phase1", 22},    {"phase2", 23},
               {"correct1", 25}, {"correct2", 26}, {"option", 27},   {"statebeep", 28}, {"command", 31}};
  u32 below32 = 0;
  for (u32 i = 0; i < c->varcount; i++)
    if (c->vars[i].picvar >= 0 && c->vars[i].picvar < 32) below32 += c->vars[i].size;
  EXPECT_EQ(below32, 32u) << "words 0-31 are the register words and nothing else";
  for (auto& w : words) {
    SCOPED_TRACE(w.name);
    u32 vmvar = 0;
    ASSERT_EQ(vx3pl_resolvename(&rec.program, w.name, static_cast<u32>(strlen(w.name)), &vmvar), VX3PL_VAR);
    i32 picvar = -1000;
    for (u32 i = 0; i < c->varcount; i++)
      if (c->vars[i].vmvar == vmvar) picvar = c->vars[i].picvar;
    EXPECT_EQ(picvar, w.word);
  }
  picusb_close(&rec);
  vx3pl_free(&rec.program);
  memory_freemem(&m);
}

}  // namespace
