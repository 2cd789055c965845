// The lamp device layer against simulated lamps behind the HID layer. The
// sleeps between transfers advance the lamps' fake clock, so a controller
// that stays busy for 5000 polls costs no wall time.
#include "app/device/picusb.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "app/device/simlamp.h"
#include "runtime/memory.h"
#include "support/memhooks.h"

namespace {

// Milliseconds, shared by the lamps' clock and the driver's sleep hook, so a wait in the driver is
// the time that passes in the lamps. It is not set back between tests, so they work with
// differences and not with absolute times.
u64 g_now = 50000;
u64 fakeclock(void*) { return g_now; }
void fakesleep(u32 ms) { g_now += ms; }

// Comparable and printable, so that one EXPECT_EQ checks a whole command sequence including its
// order and length.
struct cmdrec {
  u8 cmd;
  u16 param;
  bool operator==(const cmdrec& o) const { return cmd == o.cmd && param == o.param; }
};
// gtest finds this by argument-dependent lookup and prints a mismatch as {10 2780} instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const cmdrec& c) {
  char b[32];
  snprintf(b, sizeof(b), "{%02X %04X}", c.cmd, c.param);
  return os << b;
}

// Drives the real picusb code through the HID layer down to simulated lamps. A test changes knobs
// first, then calls startlamps, which hands them over, and then open.
class PicUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_create(&m);
    // The HID layer keeps the outcome of its first load for the whole process, so it is dropped
    // here and again in TearDown.
    os_hidresetload();
    // Roots that do not exist keep real hidraw nodes of the test machine out of the tests.
    os_hidsetroots("/nonexistent-hidraw/", "/nonexistent-dev/");
    picusb_setsleep(fakesleep);
    simlamp_defaultknobs(&knobs);
    dev.reset(new picusb);
    picusb_init(dev.get(), &m);
  }
  // The order matters: the device is closed while its lamp still exists, and m goes last because
  // the program's pool takes its blocks from it.
  void TearDown() override {
    picusb_close(dev.get());
    vx3pl_freemem(&dev->program);
    simlamps_stop();
    picusb_setsleep(nullptr);
    os_hidsetroots(nullptr, nullptr);
    os_hidresetload();
    memory_freemem(&m);
  }
  // A failed ASSERT leaves this helper only, not the calling test. Loops call it once for each
  // case without a stop in between and get new lamps with the knobs as they are then.
  void startlamps(u32 n = 1) { ASSERT_TRUE(simlamps_start(n, nullptr, &knobs, fakeclock, nullptr)); }
  simlamp* lamp(u32 i = 0) { return simlamps_get(i); }
  bool open(const char* line = "sim:0,PELUXLAMP,manufacturer,04D8,F33B\r\n") { return picusb_open(dev.get(), line); }
  // Commands the lamp executed since mark().
  void mark() { marked = lamp()->logcount; }
  // Entry 0 is the newest, so the loop counts down to give the order of execution: with marked 5
  // and logcount 8, n is 3 and entries 2, 1, 0 are taken. The test comes before the decrement, so
  // the unsigned index ends cleanly at zero and an empty range gives an empty vector.
  std::vector<cmdrec> commands() {
    std::vector<cmdrec> v;
    u32 n = lamp()->logcount - marked;
    for (u32 i = n; i-- > 0;) {
      const simlogentry* e = simlamp_logentry(lamp(), i);
      v.push_back({e->cmd, e->param});
    }
    return v;
  }
  // Neighbouring blocks differ, so a block stored at its neighbour's address fails the comparison:
  // blocks of 64 bytes start with 1, 65, 129, 193 and then 1 again, because the pattern repeats
  // after 256 bytes.
  std::vector<u8> image(u32 len) {
    std::vector<u8> v(len);
    for (u32 i = 0; i < len; i++) v[i] = static_cast<u8>(i * 13 + 1);
    return v;
  }

  memory m{};
  simknobs knobs;
  std::unique_ptr<picusb> dev;
  u32 marked = 0;
};

// The identify answer is split at the blank before the V into name and version. A known name
// without a version fails, as does an unknown name with a good one, and the name that was read
// stays in procname even then. Without the blank the whole text counts as the name and the version
// is 0.0.
TEST_F(PicUsb, OpenIdentifiesAndReadsTheConfiguration) {
  struct {
    u32 chip;
    const char* identify;
    bool ok;
    u32 expchip;
    const char* procname;
    u32 major, minor;
  } cases[] = {
      {1, "", true, 1, "PIC18F14K50", 1, 2},
      {2, "", true, 2, "PIC18F46J50", 1, 0},
      {1, "PIC18F14K50", false, 0, "PIC18F14K50", 0, 0},
      {1, "PIC16F1455 V3.1", false, 0, "PIC16F1455", 3, 1},
      {1, "PIC18F14K50V1.2", false, 0, "PIC18F14K50V1.2", 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.identify);
    knobs.chip = c.chip;
    strcpy(knobs.identify, c.identify);
    knobs.power = 250;
    startlamps();
    // Closing sets chip back to 0 and drops the handle to the previous case's lamp, so the values
    // checked below can only come from this open.
    picusb_close(dev.get());
    EXPECT_EQ(open(), c.ok);
    EXPECT_EQ(dev->open, c.ok ? 1 : 0);
    EXPECT_EQ(dev->chip, c.expchip);
    EXPECT_STREQ(dev->procname, c.procname);
    EXPECT_EQ(dev->vermajor, c.major);
    EXPECT_EQ(dev->verminor, c.minor);
    EXPECT_STREQ(dev->devname, "PELUXLAMP");
    EXPECT_EQ(dev->vid, 0x04D8);
    EXPECT_EQ(dev->pid, 0xF33B);
    if (c.ok) {
      EXPECT_EQ(dev->power, 250u);
      // A successful open has already read the 64 bytes of the configuration block; the upload and
      // the identity setters work on this copy.
      EXPECT_EQ(memcmp(dev->config, simlamp_config(lamp()), 64), 0);
    }
  }
}

// A second open without a close in between has to work too, and so does an open after a close,
// which must leave a record that is as good as a newly initialised one.
TEST_F(PicUsb, OpenFailsOnAMissingDeviceAndCanBeRepeated) {
  startlamps();
  EXPECT_FALSE(open("sim:3,PELUXLAMP,manufacturer,04D8,F33B"));
  EXPECT_EQ(dev->open, 0);
  ASSERT_TRUE(open("sim:0"));
  ASSERT_TRUE(open("sim:0"));
  // Closing gives back a fresh object with a constructed program context,
  // whose pieces went back to the memory object.
  ASSERT_NE(pool_alloc(&dev->program.pool, 100), nullptr);
  picusb_close(dev.get());
  EXPECT_EQ(dev->program.pool.cur, nullptr);
  EXPECT_EQ(dev->program.pool.mem, &m);
  EXPECT_EQ(dev->program.pool.blocksize, 65536u);
  EXPECT_EQ(dev->open, 0);
  EXPECT_EQ(dev->chip, 0u);
  EXPECT_EQ(dev->mem, &m);
  EXPECT_EQ(dev->program.compileoption, 1);
  EXPECT_TRUE(open());
}

// The order protects the lamp from starting half a program. The configuration goes out first
// without its marker, then the blocks, the cleared identity block and the read-back, and only
// after that the configuration with the marker. Command 0x20 opens the sequence and 0x21 ends it.
TEST_F(PicUsb, UploadOnTheLampChip) {
  startlamps();
  ASSERT_TRUE(open());
  // The marker equals the high byte of the program's start address: 0x28 for 0x2800 here, 0x38 for
  // 0x3800 on chip 2. The upload invalidates the configuration first only because the marker is
  // set.
  ASSERT_EQ(dev->config[63], 0x28);
  std::vector<u8> img = image(1181);
  mark();
  ASSERT_TRUE(picusb_upload(dev.get(), img.data(), 1181));

  // 1181 bytes are 18 full blocks and 29 bytes, so 19 blocks go out, the last one at 0x2800 + 1152
  // = 0x2C80. Verifying starts after the last write, not block by block.
  std::vector<cmdrec> want = {{0x20, 0}, {0x10, 0x2780}};
  for (u32 off = 0; off < 1181; off += 64) want.push_back({0x10, static_cast<u16>(0x2800 + off)});
  want.push_back({0x10, 0x27C0});
  for (u32 off = 0; off < 1181; off += 64) want.push_back({0x02, static_cast<u16>(0x2800 + off)});
  want.push_back({0x10, 0x2780});
  want.push_back({0x21, 0});
  EXPECT_EQ(commands(), want);
  EXPECT_EQ(want.size(), 2u + 19 + 1 + 19 + 2);

  // The short last block went out padded with erased flash.
  EXPECT_EQ(memcmp(lamp()->flash + 0x2800, img.data(), 1181), 0);
  // 19 blocks end at 1216, which leaves 35 bytes of padding.
  for (u32 i = 1181; i < 1216; i++) ASSERT_EQ(lamp()->flash[0x2800 + i], 0xFF) << i;
  EXPECT_EQ(simlamp_config(lamp())[63], 0x28);
  EXPECT_EQ(simlamp_config(lamp())[62], 0);
  // Stage 6 stands for a finished upload; a failed one keeps the number of the step it stopped in.
  EXPECT_EQ(dev->upload.stage, 6u);
  EXPECT_EQ(dev->upload.writepct, 100u);
  EXPECT_EQ(dev->upload.verifypct, 100u);
  EXPECT_EQ(dev->upload.error, 0u);
  EXPECT_EQ(dev->open, 1);
  // The controller started the new program with an empty identity.
  g_now += 1000;
  EXPECT_EQ(simlamp_word(lamp(), 1, g_now), 0x5872);
  EXPECT_EQ(simlamp_word(lamp(), 16, g_now), 0);
}

// On this chip 0x10 erases a whole kilobyte before it writes, while 0x11 only writes. The first
// block of each kilobyte therefore needs 0x10 and the others must not use it, or they would wipe
// the blocks before them. Identity and configuration lie in kilobytes of their own, at 0x3000 and
// 0x3400.
TEST_F(PicUsb, UploadOnTheLargeChipErasesEveryKilobyte) {
  knobs.chip = 2;
  startlamps();
  // A configuration without marker and flag is not rewritten first.
  lamp()->flash[0x3400 + 62] = 0;
  lamp()->flash[0x3400 + 63] = 0;
  // Opened only after the flash was changed: the upload sends no read of the configuration, so it
  // decides from the copy that open took.
  ASSERT_TRUE(open());
  std::vector<u8> img = image(2100);
  mark();
  ASSERT_TRUE(picusb_upload(dev.get(), img.data(), 2100));
  std::vector<cmdrec> want = {{0x20, 0}};
  // 2100 bytes make 33 blocks, of which those at offsets 0, 1024 and 2048 carry the erase.
  for (u32 off = 0; off < 2100; off += 64)
    want.push_back({static_cast<u8>(off % 1024 == 0 ? 0x10 : 0x11), static_cast<u16>(0x3800 + off)});
  want.push_back({0x10, 0x3000});
  for (u32 off = 0; off < 2100; off += 64) want.push_back({0x02, static_cast<u16>(0x3800 + off)});
  want.push_back({0x10, 0x3400});
  want.push_back({0x21, 0});
  EXPECT_EQ(commands(), want);
  EXPECT_EQ(simlamp_config(lamp())[63], 0x38);
  EXPECT_EQ(memcmp(lamp()->flash + 0x3800, img.data(), 2100), 0);
}

// Refusing closes the device and counts as a failure of the begin step. The lamp hears nothing of
// it, so its marker stays and the old program can still start.
TEST_F(PicUsb, EmptyImageIsRefusedBeforeAnyCommand) {
  startlamps();
  ASSERT_TRUE(open());
  mark();
  u8 one = 0;
  EXPECT_FALSE(picusb_upload(dev.get(), &one, 0));
  EXPECT_FALSE(picusb_upload(dev.get(), nullptr, 64));
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(dev->upload.error, static_cast<u32>(PICUSB_ERR_BEGIN));
  EXPECT_EQ(dev->open, 0);
  EXPECT_EQ(simlamp_config(lamp())[63], 0x28);
}

// The driver tries a transfer three times, so a fault that hits twice is survived and one that
// hits three times ends the upload. An answer with a wrong echo is not tried again. Each failure
// closes the device and reports its step: 1 begin and invalidate, 2 write, 3 clear the identity, 4
// verify, 5 final configuration and end.
TEST_F(PicUsb, UploadFaults) {
  const u32 forever = 0xFFFFFFFFu;
  // The fault's fields are kind, command, a flag for any parameter, the parameter, how many
  // matches to let pass, and how many to hit. The wrong command echo lets three reads pass and so
  // hits 0x2800 + 3 * 64 = 0x28C0. The final configuration fault lets one write to 0x2780 pass,
  // because the invalidating write goes to the same address.
  struct {
    const char* name;
    simfault fault;
    bool ok;
    u32 error;
    const char* log;
  } cases[] = {
      {"busy for ever", {SIMFAULT_BUSY, 0x20, 1, 0, 0, forever}, false, 1, ""},
      {"begin never answers",
       {SIMFAULT_GETFAIL, 0x20, 1, 0, 0, forever},
       false,
       1,
       "error getreport sim:0\nerror getreport sim:0\nerror getreport sim:0\n"},
      {"invalidating write fails",
       {SIMFAULT_SETFAIL, 0x10, 0, 0x2780, 0, forever},
       false,
       1,
       "error setreport sim:0\nerror setreport sim:0\nerror setreport sim:0\n"},
      {"block send fails three times",
       {SIMFAULT_SETFAIL, 0x10, 0, 0x2840, 0, 3},
       false,
       2,
       "error setreport sim:0\nerror setreport sim:0\nerror setreport sim:0\n"},
      {"block send fails twice",
       {SIMFAULT_SETFAIL, 0x10, 0, 0x2840, 0, 2},
       true,
       0,
       "error setreport sim:0\nerror setreport sim:0\n"},
      {"clearing fails",
       {SIMFAULT_SETFAIL, 0x10, 0, 0x27C0, 0, forever},
       false,
       3,
       "error setreport sim:0\nerror setreport sim:0\nerror setreport sim:0\n"},
      {"wrong echo on verify",
       {SIMFAULT_ECHOPARAM, 0x02, 0, 0x2A00, 0, 1},
       false,
       4,
       "getreport error: c=02 p=2A00  ret=02 2A01\n"},
      {"wrong command echo",
       {SIMFAULT_ECHOCMD, 0x02, 1, 0, 3, 1},
       false,
       4,
       "getreport error: c=02 p=28C0  ret=42 28C0\n"},
      {"flipped flash bit", {SIMFAULT_FLIPBIT, 0x10, 0, 0x2900, 0, 1}, false, 4, ""},
      {"final configuration fails",
       {SIMFAULT_SETFAIL, 0x10, 0, 0x2780, 1, forever},
       false,
       5,
       "error setreport sim:0\nerror setreport sim:0\nerror setreport sim:0\n"},
      {"end of upload fails",
       {SIMFAULT_GETFAIL, 0x21, 1, 0, 0, forever},
       false,
       5,
       "error getreport sim:0\nerror getreport sim:0\nerror getreport sim:0\n"},
  };
  std::vector<u8> img = image(1181);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New lamps for each case, because the one before may have left its flash without a marker or
    // with a flipped bit.
    startlamps();
    picusb_close(dev.get());
    ASSERT_TRUE(open());
    // Set after the open, so that the transfers of the open neither run into the fault nor use up
    // its count.
    simlamp_setfault(lamp(), &c.fault);
    memhooks_capture cap;
    bool ok = picusb_upload(dev.get(), img.data(), 1181);
    std::string log = cap.text();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(dev->open, c.ok ? 1 : 0);
    EXPECT_EQ(dev->upload.error, c.error);
    // A failed upload stops with the stage equal to the error number.
    EXPECT_EQ(dev->upload.stage, c.ok ? 6u : (c.error == 1 ? 1u : c.error));
    EXPECT_EQ(log, c.log);
    // In these steps the marker is already gone and not yet back, so the lamp cannot start the
    // partial program. Errors 1 and 5 are left out because there the old marker may never have
    // been removed, or the new one may already be written.
    if (c.error >= 2 && c.error <= 4) {
      EXPECT_NE(simlamp_config(lamp())[63], 0x28);
    }
  }
}

// Polls are 1 ms apart, so the limit of 5000 polls is also a limit of 5 seconds for one command.
TEST_F(PicUsb, BusyPollsUntilReadyAndGivesUpAfterFiveThousand) {
  knobs.busypolls = 40;
  startlamps();
  ASSERT_TRUE(open());
  u32 gets = lamp()->getcount;
  EXPECT_TRUE(picusb_sendcmd(dev.get(), 0x20, 0));
  // 40 busy answers and the one that is ready.
  EXPECT_EQ(lamp()->getcount - gets, 41u);
  // One hit is enough: a command under this fault stays busy through all its polls.
  simfault f = {SIMFAULT_BUSY, 0x21, 1, 0, 0, 1};
  simlamp_setfault(lamp(), &f);
  gets = lamp()->getcount;
  u64 t = g_now;
  EXPECT_FALSE(picusb_sendcmd(dev.get(), 0x21, 0));
  EXPECT_EQ(lamp()->getcount - gets, 5000u);
  EXPECT_EQ(g_now - t, 5000u);
  EXPECT_EQ(dev->open, 0);
}

// The wait asked for lies between sending the command and reading the answer, and it passes in
// full even when sending has failed.
TEST_F(PicUsb, GetreportWaitsAndChecksTheEcho) {
  startlamps();
  ASSERT_TRUE(open());
  u64 t = g_now;
  ASSERT_TRUE(picusb_getreport(dev.get(), PICUSB_READFLASH, 0x2800, 10));
  EXPECT_EQ(g_now - t, 10u);
  EXPECT_EQ(memcmp(dev->report, lamp()->flash + 0x2800, 64), 0);
  // A failed send still waits, then fails without reading.
  simfault f = {SIMFAULT_SETFAIL, 0x02, 1, 0, 0, 3};
  simlamp_setfault(lamp(), &f);
  u32 gets = lamp()->getcount;
  t = g_now;
  memhooks_capture cap;
  EXPECT_FALSE(picusb_getreport(dev.get(), PICUSB_READFLASH, 0x2800, 5));
  cap.text();
  // The three failed sends take 2 ms, then the 5 ms asked for still run.
  EXPECT_EQ(g_now - t, 2u + 5u);
  EXPECT_EQ(lamp()->getcount, gets);
  EXPECT_EQ(dev->open, 0);
}

// A page is 64 bytes or 32 words, so page 2 is read at byte offset 0x80. A number from 4 on means
// all four pages, read in ascending order.
TEST_F(PicUsb, RegisterPages) {
  // Without a measuring time word 9 has its value at the first read.
  knobs.measurems = 0;
  startlamps();
  ASSERT_TRUE(open());
  mark();
  ASSERT_TRUE(picusb_readregs(dev.get(), 2));
  ASSERT_TRUE(picusb_readregs(dev.get(), 9));
  EXPECT_EQ(commands(), (std::vector<cmdrec>{{3, 0x80}, {3, 0}, {3, 0x40}, {3, 0x80}, {3, 0xC0}}));
  // The lamp sends words with the low byte first, so this view needs a little-endian host. It
  // points into the record and shows what later reads bring.
  i16* regs = reinterpret_cast<i16*>(dev->regs);
  EXPECT_EQ(regs[1], 0x5872);
  EXPECT_EQ(regs[9], 500);

  // Word writes: the mirror from the word on, at its byte offset.
  regs[4] = 1;
  regs[18] = 0x41;
  mark();
  ASSERT_TRUE(picusb_writeregs(dev.get(), 0));
  EXPECT_EQ(simlamp_word(lamp(), 4, g_now), 1);
  EXPECT_EQ(simlamp_word(lamp(), 18, g_now), 0x41);
  regs[5] = 1;
  ASSERT_TRUE(picusb_writeregs(dev.get(), 5));
  EXPECT_EQ(commands(), (std::vector<cmdrec>{{0x22, 0}, {0x22, 10}}));
  EXPECT_EQ(simlamp_word(lamp(), 5, g_now), 1);

  // All pages stop at the first failure, which has closed the device.
  simfault f = {SIMFAULT_GETFAIL, 0x03, 0, 0x40, 0, 0xFFFFFFFFu};
  simlamp_setfault(lamp(), &f);
  mark();
  memhooks_capture cap;
  EXPECT_FALSE(picusb_readregs(dev.get(), 4));
  cap.text();
  // The lamp logged page 0x40 because the command reached it; only the answer was refused. Pages
  // 0x80 and 0xC0 were no longer asked for.
  EXPECT_EQ(commands(), (std::vector<cmdrec>{{3, 0}, {3, 0x40}}));
  EXPECT_EQ(dev->open, 0);
}

// The block holds the manufacturer from byte 0, the product from 28, the two ids at 56 and 58 and
// the power at 60, numbers with the low byte first. The setters change only the record;
// writeconfig sends it.
TEST_F(PicUsb, IdentityAndPowerOfTheConfigurationBlock) {
  knobs.blank = 1;
  startlamps();
  ASSERT_TRUE(open("sim:0,PICUSB1024,manufacturer,04D8,F33A"));
  EXPECT_EQ(dev->config[0], 0xFF);
  picusb_setproduct(dev.get(), "PELUXLAMP", 0xF33B);
  picusb_setmanufacturer(dev.get(), "A maker whose name is far too long to fit", 0x04D8);
  // Power is held between 100 and 500: 50 is raised to 100 and 600 is cut to 500.
  struct {
    u32 in, stored;
  } power[] = {{50, 100}, {100, 100}, {250, 250}, {500, 500}, {600, 500}};
  for (auto& p : power) {
    picusb_setpower(dev.get(), p.in);
    EXPECT_EQ(dev->config[60] | (dev->config[61] << 8), static_cast<int>(p.stored)) << p.in;
  }
  // Only the object's copy changed so far.
  EXPECT_EQ(simlamp_config(lamp())[28], 0xFF);
  mark();
  ASSERT_TRUE(picusb_writeconfig(dev.get()));
  EXPECT_EQ(commands(), (std::vector<cmdrec>{{0x10, 0x2780}}));
  const u8* cfg = simlamp_config(lamp());
  // Cut to 27 characters, so that byte 27 stays the closing zero and the text does not run into
  // the product.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cfg)), "A maker whose name is far t");
  EXPECT_EQ(cfg[27], 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(cfg + 28), "PELUXLAMP");
  EXPECT_EQ(cfg[56] | (cfg[57] << 8), 0x04D8);
  EXPECT_EQ(cfg[58] | (cfg[59] << 8), 0xF33B);
  EXPECT_EQ(cfg[60] | (cfg[61] << 8), 500);
  // The flag bytes were left as they were: still erased, so no program.
  EXPECT_EQ(cfg[62], 0xFF);
  EXPECT_EQ(cfg[63], 0xFF);

  // After a re-plug the controller is listed under its new identity.
  simlamp_replug(lamp(), false, g_now);
  EXPECT_STREQ(lamp()->product, "PELUXLAMP");
  EXPECT_EQ(lamp()->pid, 0xF33B);
}

// Unlike writeconfig, which sends the copy as it stands, saveconfig first sets the two flag bytes
// itself and then ends the upload with 0x21.
TEST_F(PicUsb, SaveconfigMarksTheProgramAndEndsTheUpload) {
  startlamps();
  ASSERT_TRUE(open());
  // Values that saveconfig has to replace, so that the lamp ends up with 0 and 0x28.
  dev->config[62] = 9;
  dev->config[63] = 0;
  mark();
  ASSERT_TRUE(picusb_saveconfig(dev.get()));
  EXPECT_EQ(commands(), (std::vector<cmdrec>{{0x10, 0x2780}, {0x21, 0}}));
  EXPECT_EQ(simlamp_config(lamp())[62], 0);
  EXPECT_EQ(simlamp_config(lamp())[63], 0x28);
  // An unknown chip sends nothing for the block.
  dev->chip = 0;
  mark();
  EXPECT_TRUE(picusb_writeconfig(dev.get()));
  ASSERT_TRUE(picusb_saveconfig(dev.get()));
  EXPECT_EQ(commands(), (std::vector<cmdrec>{{0x21, 0}}));
  EXPECT_EQ(dev->config[63], 0);
}

// A lamp that comes back on a new path cannot be reached by the old one, so the host has to list
// the devices again before it opens.
TEST_F(PicUsb, UnpluggedLampClosesTheDevice) {
  startlamps(2);
  ASSERT_TRUE(open("sim:1"));
  simlamp_unplug(lamp(1));
  memhooks_capture cap;
  EXPECT_FALSE(picusb_readregs(dev.get(), 0));
  EXPECT_EQ(cap.text(), "error setreport sim:1\nerror setreport sim:1\nerror setreport sim:1\n");
  EXPECT_EQ(dev->open, 0);
  simlamp_replug(lamp(1), true, g_now);
  EXPECT_FALSE(open("sim:1"));
  EXPECT_TRUE(open("sim:1.2"));
}

}  // namespace

namespace {

// With resetonend the controller leaves the bus after it has answered 0x21 and returns on the same
// path with the names from its configuration block.
TEST_F(PicUsb, ResetAfterUploadComesBackUnderTheConfiguredIdentity) {
  knobs.blank = 1;
  knobs.resetonend = 1;
  startlamps();
  ASSERT_TRUE(open("sim:0,PICUSB1024,manufacturer,04D8,F33A"));
  picusb_setproduct(dev.get(), "PELUXLAMP", 0xF33B);
  picusb_setmanufacturer(dev.get(), "maker", 0x04D8);
  ASSERT_TRUE(picusb_writeconfig(dev.get()));
  std::vector<u8> img = image(200);
  ASSERT_TRUE(picusb_upload(dev.get(), img.data(), 200));
  // The end of the upload was answered; then the controller left the bus.
  EXPECT_EQ(dev->open, 1);
  EXPECT_STREQ(lamp()->path, "sim:0");
  EXPECT_STREQ(lamp()->product, "PELUXLAMP");
  memhooks_capture cap;
  // The open flag still says 1 although the handle is dead; only this failing transfer closes the
  // device, and a new open is needed.
  EXPECT_FALSE(picusb_readregs(dev.get(), 0));
  cap.text();
  ASSERT_TRUE(open("sim:0,PELUXLAMP,manufacturer,04D8,F33B"));
  g_now += 1000;
  ASSERT_TRUE(picusb_readregs(dev.get(), 0));
  EXPECT_EQ(reinterpret_cast<i16*>(dev->regs)[1], 0x5872);
}

// A restart begins the measuring time anew: 2000 ms after it the 2100 ms are not over and word 9
// is 0, and another 100 ms bring the value.
TEST_F(PicUsb, RestartedLampReadsNoMeasurementForAWhile) {
  knobs.measurems = 2100;
  startlamps();
  ASSERT_TRUE(open());
  g_now += 3000;
  ASSERT_TRUE(picusb_readregs(dev.get(), 0));
  i16* regs = reinterpret_cast<i16*>(dev->regs);
  EXPECT_EQ(regs[9], 500);
  simlamp_restart(lamp(), g_now);
  g_now += 2000;
  ASSERT_TRUE(picusb_readregs(dev.get(), 0));
  EXPECT_EQ(regs[9], 0);
  g_now += 100;
  ASSERT_TRUE(picusb_readregs(dev.get(), 0));
  EXPECT_EQ(regs[9], 500);
}

TEST_F(PicUsb, TwoLampsKeepTheirOwnState) {
  startlamps(2);
  simknobs k = knobs;
  k.phaseoffset = 7;
  k.present[0] = 1023;
  // Makes lamp 1 anew with its own knobs while lamp 0 keeps those it was started with. The 1023
  // marks position 0 as absent, so lamp 1 counts three positions in word 13.
  simlamp_init(lamp(1), 1, &k, g_now);
  std::unique_ptr<picusb> other(new picusb);
  picusb_init(other.get(), &m);
  ASSERT_TRUE(open("sim:0"));
  ASSERT_TRUE(picusb_open(other.get(), "sim:1"));
  g_now += 1000;
  ASSERT_TRUE(picusb_readregs(dev.get(), 0));
  ASSERT_TRUE(picusb_readregs(other.get(), 0));
  i16* a = reinterpret_cast<i16*>(dev->regs);
  i16* b = reinterpret_cast<i16*>(other->regs);
  // Word 22 wraps at 20, so the difference is taken modulo 20: with a at 15 and b at 2 it is (2 -
  // 15 + 20) % 20 = 7.
  EXPECT_EQ((b[22] - a[22] + 20) % 20, 7);
  EXPECT_EQ(a[13], 4);
  EXPECT_EQ(b[13], 3);
  a[4] = 1;
  // Command 1 in word 31 makes the lamp store its identity words in flash; word 16 lands in bytes
  // 6 and 7 of the block, 321 as 0x41 and 0x01.
  a[31] = 1;
  a[16] = 321;
  ASSERT_TRUE(picusb_writeregs(dev.get(), 0));
  EXPECT_EQ(simlamp_word(lamp(0), 4, g_now), 1);
  EXPECT_EQ(simlamp_word(lamp(1), 4, g_now), 0);
  EXPECT_EQ(simlamp_identity(lamp(0))[6] | (simlamp_identity(lamp(0))[7] << 8), 321);
  EXPECT_EQ(simlamp_identity(lamp(1))[6], 0);
  // TearDown looks after dev only, so the second record has to give its pieces back here, before m
  // is freed.
  picusb_close(other.get());
  vx3pl_freemem(&other->program);
}

// Packs an event into one number, the code above the byte: code 3 with byte 7 becomes 0x307.
void collect(void* ctx, u32 code, u8 b) { static_cast<std::vector<u32>*>(ctx)->push_back(code << 8 | b); }

// The interpreter's functions without an instance act on the record the
// last load bound; its close drops the code buffer and the binding.
TEST_F(PicUsb, DefaultInterpreterFollowsTheBoundRecord) {
  std::vector<u32> bus;
  picvm_setcallback(dev.get(), collect, &bus);
  const u8 img[] = {0x43, 0x41, 7, 0x42, 0x17, 1, 9, 0x36};
  ASSERT_TRUE(picvm_load(dev.get(), 1, img, sizeof img));
  EXPECT_EQ(dev->chip, 1u);
  EXPECT_EQ(picvm_schedule(), 0);
  EXPECT_EQ(bus, (std::vector<u32>{0x100, 0x307, 0x200}));
  EXPECT_EQ(dev->vm.vars[1], 9);
  picusb_close(dev.get());
  EXPECT_EQ(dev->vm.code, nullptr);
  // The return value -1 reports that no record is bound. The close has to drop the binding, or the
  // interpreter would go on with a record whose code buffer is gone.
  EXPECT_EQ(picvm_schedule(), -1);
  picvm_run();  // nothing bound: nothing runs
}

}  // namespace
