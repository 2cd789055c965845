// The record table (reuse, ids, order, growth), discovery, and the
// controllers the state machine refuses.
#include "app/lampdevice.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "app/lamps.h"
#include "lampscenario_fixture.h"
#include "modules/messenger_fixture.h"
#include "support/memhooks.h"

using namespace lamptest;

namespace {

// Works on the bare record table: no discovery and no simulated lamps, only a context with its
// memory set.
class LampTable : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_create(&m);
    // Zeroed memory gives an empty table with capacity 0 and the id counter at 0, so the first
    // record gets id 1.
    c = static_cast<lampsctx*>(calloc(1, sizeof(lampsctx)));
    c->hdr.mem = &m;
  }
  void TearDown() override {
    free(c);
    memory_freemem(&m);
  }
  lampdevice* add(const char* line) { return lamps_adddevice(c, line); }
  // Lists every slot up to the capacity. 999 stands for an empty slot, while 0 is a record that
  // exists but is free.
  std::vector<u32> ids() {
    std::vector<u32> v;
    for (u32 i = 0; i < c->capacity; i++) v.push_back(c->devices[i] != nullptr ? c->devices[i]->id : 999);
    return v;
  }
  memory m{};
  lampsctx* c = nullptr;
};

TEST_F(LampTable, FreeRecordsAreReusedWithNewIdsAndTheTableStaysSorted) {
  lampdevice* a = add("sim:0,PELUXLAMP,manufacturer,04D8,F33B");
  lampdevice* b = add("sim:1,PELUXLAMP,manufacturer,04D8,F33B");
  lampdevice* d3 = add("sim:2,PICUSB1024,manufacturer,04D8,F33A");
  EXPECT_EQ(ids(), (std::vector<u32>{1, 2, 3, 999, 999, 999, 999, 999}));
  EXPECT_EQ(b->state, LAMPST_OPEN);
  EXPECT_STREQ(b->path, "sim:1,PELUXLAMP,manufacturer,04D8,F33B");
  // regs points into the record itself, so a record has to stay at its address when the table is
  // sorted or grown.
  EXPECT_EQ(b->regs, reinterpret_cast<i16*>(b->dev.regs));

  // Id 0 is what marks a record as free. The next add takes this one, gives it the new id 4 rather
  // than the old 2, and sorting moves it behind 3.
  b->id = 0;  // freed by 98 or 99
  lampdevice* e = add("sim:3,PELUXLAMP,manufacturer,04D8,F33B");
  EXPECT_EQ(e, b);  // the record is reused before any empty slot
  EXPECT_EQ(e->id, 4u);
  EXPECT_STREQ(e->path, "sim:3,PELUXLAMP,manufacturer,04D8,F33B");
  EXPECT_EQ(ids(), (std::vector<u32>{1, 3, 4, 999, 999, 999, 999, 999}));

  // Slots 0 and 1 are now free and slot 2 holds id 4. The add takes slot 0 and numbers it 5, and
  // the sort then puts the remaining free record first.
  a->id = 0;
  d3->id = 0;
  lampdevice* f = add("sim:4,PELUXLAMP,manufacturer,04D8,F33B");
  EXPECT_EQ(f, a);  // the first free one in table order
  EXPECT_EQ(ids(), (std::vector<u32>{0, 4, 5, 999, 999, 999, 999, 999}));
  EXPECT_EQ(c->devices[0], d3);

  // Growth by 8, the records keep their addresses.
  for (int i = 0; i < 7; i++) add(("sim:x" + std::to_string(i) + ",PELUXLAMP,m,0,0").c_str());
  // The first of the seven adds takes the free record as id 6. The other six, ids 7 to 12, need
  // new slots, which makes nine records and outgrows the eight slots.
  EXPECT_EQ(c->capacity, 16u);
  EXPECT_EQ(c->devices[0], b);
  EXPECT_EQ(c->devices[2], d3);  // the free one was taken first
  EXPECT_EQ(ids(), (std::vector<u32>{4, 5, 6, 7, 8, 9, 10, 11, 12, 999, 999, 999, 999, 999, 999, 999}));

  // With its ending zero this line is one byte longer than LAMPDEV_PATH, and it is refused instead
  // of cut short.
  std::string longline(LAMPDEV_PATH, 'P');
  EXPECT_EQ(add(longline.c_str()), nullptr);
}

TEST_F(LampTable, ReusingARecordGivesBackItsProgramContext) {
  lampdevice* a = add("sim:0,PELUXLAMP,manufacturer,04D8,F33B");
  a->id = 0;
  // Counted while the record is free and before its pool gets a block, so a return to this number
  // shows that reuse released the pool's memory.
  u32 before = msgtest::LiveBlocks(&m);
  ASSERT_NE(pool_alloc(&a->dev.program.pool, 100), nullptr);
  EXPECT_GT(msgtest::LiveBlocks(&m), before);
  EXPECT_EQ(add("sim:1,PELUXLAMP,manufacturer,04D8,F33B"), a);
  EXPECT_EQ(msgtest::LiveBlocks(&m), before);
  // The program context must be ready for use again after the release, with its memory pointer
  // set.
  EXPECT_EQ(a->dev.program.mem, &m);
}

// Discovery on simulated lamps. Unlike the helper above, ids_in_order skips empty slots, so a
// freed record would still show up as 0.
class LampDiscovery : public LampRoad {
 protected:
  std::vector<u32> ids_in_order() {
    std::vector<u32> v;
    for (u32 i = 0; i < c->capacity; i++)
      if (c->devices[i] != nullptr) v.push_back(c->devices[i]->id);
    return v;
  }
};

TEST_F(LampDiscovery, EachLampLineGetsOneRecord) {
  startlamps(3);
  lamps_discover(c.get());
  // The second pass sees the same three lines and must add nothing, which the counter still at 3
  // proves.
  lamps_discover(c.get());
  ASSERT_EQ(c->capacity, 8u);
  EXPECT_EQ(c->idcounter, 3u);
  for (u32 i = 0; i < 3; i++) {
    std::string line = "sim:" + std::to_string(i) + ",PELUXLAMP,manufacturer,04D8,F33B";
    EXPECT_STREQ(c->devices[i]->path, line.c_str());
    EXPECT_EQ(c->devices[i]->id, i + 1);
  }
  EXPECT_EQ(c->devices[3], nullptr);
  // A lamp that is gone is found again once its record is free.
  simlamp_unplug(lamp(1));
  // Giving up a lost lamp takes two steps: the first sees the failure and sets LAMPST_ERROR, the
  // second frees the record by setting its id to 0. Only then can discovery list the same line
  // again, now as id 4, sorted behind 3.
  lamps_devicestep(c.get(), c->devices[1]);
  EXPECT_EQ(c->devices[1]->state, LAMPST_ERROR);
  lamps_devicestep(c.get(), c->devices[1]);
  EXPECT_EQ(c->devices[1]->id, 0u);
  simlamp_replug(lamp(1), false, g_now);
  lamps_discover(c.get());
  EXPECT_EQ(c->idcounter, 4u);
  EXPECT_EQ(ids_in_order(), (std::vector<u32>{1, 3, 4}));
}

// Each case differs from the lamp in chip or identify text. The device is also made blank, the
// condition in which a real lamp would be offered firmware, so the zero counts show that the
// refusal comes before any flash write or upload.
TEST_F(LampDiscovery, ControllersThatAreNotTheLampAreLeftAlone) {
  struct {
    const char* name;
    u32 chip;
    const char* identify;
  } cases[] = {{"larger chip", 2, ""}, {"no version", 1, "PIC18F14K50"}, {"other name", 1, "PIC16F1455 V1.0"}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    knobs.chip = k.chip;
    strcpy(knobs.identify, k.identify);
    knobs.blank = 1;
    startlamps();
    lamps_discover(c.get());
    lampdevice* d = rec();
    ASSERT_NE(d, nullptr);
    lamps_devicestep(c.get(), d);
    EXPECT_EQ(d->state, LAMPST_ERROR);
    lamps_devicestep(c.get(), d);
    EXPECT_EQ(d->id, 0u);
    EXPECT_EQ(d->dev.open, 0);
    EXPECT_EQ(count(PICUSB_WRITEFLASH), 0u);
    EXPECT_EQ(count(PICUSB_BEGINUPLOAD), 0u);
    // A refused controller also leaves no messages behind.
    EXPECT_EQ(drain().size(), 0u);
    restart();
  }
}

// A controller behind any path but "sim:" counts as real hardware: our image
// reaches it only when the user asks for it.
TEST_F(LampDiscovery, RealLampsTakeFirmwareOnlyWhenTheUserAllowsIt) {
  testutil_savedenv keep("PELUX_ALLOW_FIRMWARE_UPLOAD");
  for (const char* allow : {"", "0", "1"}) {
    SCOPED_TRACE(allow);
    // The empty entry stands for the variable not being set at all.
    if (*allow != 0)
      setenv("PELUX_ALLOW_FIRMWARE_UPLOAD", allow, 1);
    else
      unsetenv("PELUX_ALLOW_FIRMWARE_UPLOAD");
    firmware(300);
    knobs.blank = 1;
    startlamps();
    lamps_discover(c.get());
    lampdevice* d = rec();
    ASSERT_NE(d, nullptr);
    // This step must come before the path is changed: the device is opened under its "sim:" path,
    // and only the later upload decision sees a path that looks like real hardware.
    lamps_devicestep(c.get(), d);  // opened through the simulated backend
    ASSERT_EQ(d->state, LAMPST_BLANK);
    strcpy(d->path, "/dev/hidraw9,PICUSB1024,manufacturer,04D8,F33A");
    memhooks_capture cap;
    // Stops at either outcome. The limit of 400 ticks turns a stuck state machine into a failed
    // check instead of an endless loop.
    for (u32 i = 0; i < 400 && d->state != LAMPST_ERROR && d->state != LAMPST_UPLOADWAIT; i++) tick();
    std::string log = cap.text();
    // Only "1" allows the upload; "0" is refused just like an unset variable.
    bool allowed = strcmp(allow, "1") == 0;
    EXPECT_EQ(d->state, allowed ? LAMPST_UPLOADWAIT : LAMPST_ERROR);
    EXPECT_EQ(count(PICUSB_BEGINUPLOAD), allowed ? 1u : 0u);
    std::string line = std::to_string(d->id) + ": firmware upload to real lamps is off (PELUX_ALLOW_FIRMWARE_UPLOAD)\n";
    // Checked both ways: the line must be logged when the upload is refused and must be absent
    // when it is allowed.
    EXPECT_EQ(log.find(line) != std::string::npos, !allowed) << log;
    restart();
  }
}

}  // namespace
