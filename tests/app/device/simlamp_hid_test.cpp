// The HID layer over its second backend (the simulated lamps): listing,
// opening by line or path, report transfers and the once-only load. The
// hidraw side is covered through /dev/uhid (simlamp_uhid_test) where allowed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "app/device/simlamp.h"
#include "runtime/memory.h"
#include "runtime/os/os_hid.h"
#include "runtime/strbuf.h"
#include "support/memhooks.h"
#include "support/testutil.h"

namespace {

// No test here moves this clock; the lamps only need some time to start from.
u64 g_now = 1000;
u64 fakeclock(void*) { return g_now; }

// Works on the HID layer directly, without the picusb driver and its retries.
class OsHid : public ::testing::Test {
 protected:
  void SetUp() override {
    // MissingLayerFailsEverythingAndIsNotRetried leaves a failed load behind, so both the forced
    // failure and the remembered outcome are cleared before each test.
    memory_create(&m);
    os_hidforcemissing(false);
    os_hidresetload();
    // No hidraw nodes: the listing holds the simulated lamps only.
    os_hidsetroots("/nonexistent-hidraw/", "/nonexistent-dev/");
    simlamp_defaultknobs(&knobs);
  }
  void TearDown() override {
    simlamps_stop();
    os_hidsetroots(nullptr, nullptr);
    os_hidresetload();
    memory_freemem(&m);
  }
  // Returns the text and leaves the number of devices in count. The buffer may be null when
  // nothing was listed, and the text is copied before strbuf_free releases it.
  std::string listing() {
    strbuf sb;
    strbuf_init(&sb, &m);
    count = os_hidenumerate(&sb);
    std::string s = sb.buf != nullptr ? sb.buf : "";
    strbuf_free(&sb);
    return s;
  }
  memory m{};
  simknobs knobs;
  u32 count = 0;
};

TEST_F(OsHid, ListsLampsWithUpperCaseIdsAndCrLf) {
  ASSERT_TRUE(simlamps_start(2, nullptr, &knobs, fakeclock, nullptr));
  // Only lamp 1 is made blank: it is initialised again in place after the start, so the listing
  // shows one lamp with a program and one without.
  knobs.blank = 1;
  simlamp_init(simlamps_get(1), 1, &knobs, g_now);
  EXPECT_EQ(listing(),
            "sim:0,PELUXLAMP,manufacturer,04D8,F33B\r\n"
            "sim:1,PICUSB1024,manufacturer,04D8,F33A\r\n");
  EXPECT_EQ(count, 2u);
}

// A listing line is split at its commas, so a comma inside the product would shift the ids. Each
// one becomes an underscore, while blanks stay as they are.
TEST_F(OsHid, CommaInProductKeepsFiveFields) {
  ASSERT_TRUE(simlamps_start(1, nullptr, nullptr, fakeclock, nullptr));
  simlamp* l = simlamps_get(0);
  u8* cfg = l->flash + simlamp_chip(1)->config;
  memset(cfg + 28, 0, 28);
  memcpy(cfg + 28, "Lamp, large,x", 13);
  // The listed name is taken when the lamp is plugged in, so a change in its flash shows only
  // after a re-plug.
  simlamp_replug(l, false, g_now);
  EXPECT_EQ(listing(), "sim:0,Lamp_ large_x,manufacturer,04D8,F33B\r\n");
}

// Everything from the first comma on is optional when opening. A report has 64 data bytes, then
// the command, two parameter bytes and the busy byte, 68 in all.
TEST_F(OsHid, OpensByLineOrBarePathAndExchangesReports) {
  ASSERT_TRUE(simlamps_start(1, nullptr, nullptr, fakeclock, nullptr));
  for (const char* line : {"sim:0,PELUXLAMP,manufacturer,04D8,F33B\r\n", "sim:0"}) {
    SCOPED_TRACE(line);
    oshid h;
    ASSERT_TRUE(os_hidopen(&m, line, &h));
    u8 report[68] = {0};
    report[64] = 0x01;
    ASSERT_TRUE(os_hidsetreport(&h, report, 68));
    u8 answer[68];
    // Filled with a pattern first, so that text and echo below must come from the lamp.
    memset(answer, 0xEE, sizeof(answer));
    ASSERT_TRUE(os_hidgetreport(&h, answer, 68));
    EXPECT_STREQ(reinterpret_cast<char*>(answer), "PIC18F14K50 V1.2");
    EXPECT_EQ(answer[64], 0x01);
    EXPECT_TRUE(os_hidclose(&h));
  }
  oshid h;
  EXPECT_FALSE(os_hidopen(&m, "sim:5,PELUXLAMP,manufacturer,04D8,F33B", &h));
}

TEST_F(OsHid, FailedTransfersLogAndLeaveTheBufferAlone) {
  ASSERT_TRUE(simlamps_start(1, nullptr, nullptr, fakeclock, nullptr));
  oshid h;
  ASSERT_TRUE(os_hidopen(&m, "sim:0", &h));
  simlamp_unplug(simlamps_get(0));
  u8 buf[68];
  memset(buf, 0x5A, sizeof(buf));
  memhooks_capture cap;
  EXPECT_FALSE(os_hidgetreport(&h, buf, 68));
  EXPECT_FALSE(os_hidsetreport(&h, buf, 68));
  // One line for each call: this layer does not try again, that is left to picusb, which logs
  // three lines for an unplugged lamp.
  EXPECT_EQ(cap.text(), "error getreport sim:0\nerror setreport sim:0\n");
  for (u8 b : buf) ASSERT_EQ(b, 0x5A);
  // A re-plugged device is a new device: the old handle stays dead.
  simlamp_replug(simlamps_get(0), false, g_now);
  memhooks_capture cap2;
  EXPECT_FALSE(os_hidgetreport(&h, buf, 68));
  cap2.text();
  os_hidclose(&h);
}

// A length above the limit is refused with a log text of its own, and the caller's buffer is not
// written even for a get.
TEST_F(OsHid, ReportLengthIsBounded) {
  ASSERT_TRUE(simlamps_start(1, nullptr, nullptr, fakeclock, nullptr));
  oshid h;
  ASSERT_TRUE(os_hidopen(&m, "sim:0", &h));
  u8 big[300];
  memset(big, 0x11, sizeof(big));
  memhooks_capture cap;
  EXPECT_FALSE(os_hidsetreport(&h, big, OSHID_MAXREPORT + 1));
  EXPECT_FALSE(os_hidgetreport(&h, big, OSHID_MAXREPORT + 1));
  EXPECT_EQ(cap.text(), "error setreport sim:0: report too long\nerror getreport sim:0: report too long\n");
  for (u8 b : big) ASSERT_EQ(b, 0x11);
  os_hidclose(&h);
}

// Once a load has failed, listing and opening find nothing although a lamp is running. Only
// os_hidresetload, as in SetUp, allows another attempt.
TEST_F(OsHid, MissingLayerFailsEverythingAndIsNotRetried) {
  ASSERT_TRUE(simlamps_start(1, nullptr, nullptr, fakeclock, nullptr));
  os_hidforcemissing(true);
  EXPECT_FALSE(os_hidload());
  os_hidforcemissing(false);
  // The outcome of the first load stands for the rest of the process.
  EXPECT_FALSE(os_hidload());
  EXPECT_EQ(os_hidloadstate(), static_cast<u32>(OSHID_FAILED));
  EXPECT_EQ(listing(), "");
  EXPECT_EQ(count, 0u);
  oshid h;
  EXPECT_FALSE(os_hidopen(&m, "sim:0", &h));
  u8 buf[68] = {0};
  memhooks_capture cap;
  // The handle comes from an open that failed. That open must leave it in a state in which
  // transfers fail and a close succeeds.
  EXPECT_FALSE(os_hidsetreport(&h, buf, 68));
  EXPECT_FALSE(os_hidgetreport(&h, buf, 68));
  cap.text();
  EXPECT_TRUE(os_hidclose(&h));
}

// Builds a small copy of the sysfs tree. The device link of hidraw3 leads to the HID directory,
// whose parent is the interface 1-1:1.0 and whose grandparent 1-1 holds the product file. hidraw4
// has no link, so its lookup fails and empties the buffer.
TEST_F(OsHid, ProductComesFromTheUsbDeviceTwoLevelsUp) {
  testutil_tempdir tmp("oshidsys");
  ASSERT_TRUE(tmp.made());
  const std::string& root = tmp.path();
  std::string usb = root + "/devices/usb1/1-1";
  std::string hid = usb + "/1-1:1.0/0003:04D8:F33B.0001";
  std::string cmd = "mkdir -p " + hid + " " + root + "/class/hidraw3 " + root + "/class/hidraw4 && ln -s " + hid + " " +
                    root + "/class/hidraw3/device && printf 'Lamp, big\\n' > " + usb + "/product";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::string cls = root + "/class/";
  os_hidsetroots(cls.c_str(), "/nonexistent-dev/");
  char product[64];
  EXPECT_TRUE(os_hidusbproduct("hidraw3", product, sizeof(product)));
  // The line end of the file is dropped but the comma stays; it is replaced only in the listing.
  EXPECT_STREQ(product, "Lamp, big");
  EXPECT_FALSE(os_hidusbproduct("hidraw4", product, sizeof(product)));
  EXPECT_STREQ(product, "");
  // Bounded by the caller's buffer.
  EXPECT_TRUE(os_hidusbproduct("hidraw3", product, 5));
  EXPECT_STREQ(product, "Lamp");
}

// The starter runs as part of the load, so the variables and the starter have to be set before
// os_hidload.
TEST_F(OsHid, LampsComeFromTheEnvironmentWithStateFiles) {
  testutil_tempdir tmp("oshidtest");
  ASSERT_TRUE(tmp.made());
  setenv("PELUX_SIMLAMPS", "2", 1);
  setenv("PELUX_SIMLAMPS_DIR", tmp.path().c_str(), 1);
  os_hidsetstarter(simlamps_startfromenv);
  EXPECT_TRUE(os_hidload());
  os_hidsetstarter(nullptr);
  unsetenv("PELUX_SIMLAMPS");
  unsetenv("PELUX_SIMLAMPS_DIR");
  EXPECT_EQ(simlamps_count(), 2u);
  std::string l = listing();
  EXPECT_NE(l.find("sim:1,PELUXLAMP,manufacturer,04D8,F33B\r\n"), std::string::npos);
  std::string state = tmp.file("simlamp1.state");
  EXPECT_TRUE(access(state.c_str(), R_OK) == 0);
  // Stopped here because TearDown runs only after tmp has gone out of scope. TearDown stops once
  // more, so stopping with no lamps running must do no harm.
  simlamps_stop();
}

}  // namespace
