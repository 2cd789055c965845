// The hidraw path end to end: a simulated lamp is made a kernel HID device
// through /dev/uhid, found in the listing like real hardware and driven by
// the lamp device layer. Needs /dev/uhid (root); skipped without it.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "app/device/picusb.h"
#include "app/device/simlamp.h"
#include "runtime/memory.h"
#include "runtime/os/os_hid.h"
#include "runtime/os/os_system.h"
#include "runtime/strbuf.h"
#include "support/memhooks.h"
#include "support/simuhid.h"

namespace {

class OsHidUhid : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_create(&m);
    os_hidresetload();
    ASSERT_TRUE(simlamps_start(1, nullptr, nullptr, nullptr, nullptr));
    if (!simuhid_start(0)) {
      skipped = true;
      GTEST_SKIP() << "no usable /dev/uhid: the hidraw path is checked by hand on hardware";
    }
  }
  void TearDown() override {
    if (!skipped) simuhid_stop(0);
    simlamps_stop();
    os_hidresetload();
    memory_freemem(&m);
  }
  // The kernel's line of the lamp, once udev or devtmpfs has made its node.
  std::string findline() {
    for (int tries = 0; tries < 200; tries++) {
      strbuf sb;
      strbuf_init(&sb, &m);
      os_hidenumerate(&sb);
      std::string all = sb.buf != nullptr ? sb.buf : "";
      strbuf_free(&sb);
      size_t at = 0;
      while ((at = all.find("/dev/hidraw", at)) != std::string::npos) {
        size_t end = all.find("\r\n", at);
        std::string line = all.substr(at, end - at);
        if (line.find(",PELUXLAMP,manufacturer,04D8,F33B") != std::string::npos) return line;
        at = end;
      }
      os_sleep(10);
    }
    return "";
  }
  memory m{};
  bool skipped = false;
};

TEST_F(OsHidUhid, LampOnHidrawIdentifiesAndTakesAnUpload) {
  std::string line = findline();
  ASSERT_FALSE(line.empty());
  picusb dev;
  picusb_init(&dev, &m);
  ASSERT_TRUE(picusb_open(&dev, line.c_str()));
  EXPECT_EQ(dev.chip, 1u);
  EXPECT_EQ(dev.verminor, 2u);
  std::vector<u8> img(300);
  for (size_t i = 0; i < img.size(); i++) img[i] = static_cast<u8>(i * 5);
  ASSERT_TRUE(picusb_upload(&dev, img.data(), 300));
  simlamps_lock();
  EXPECT_EQ(memcmp(simlamps_get(0)->flash + 0x2800, img.data(), 300), 0);
  simlamps_unlock();

  // A lamp that stops answering: the input report fails and the caller's
  // bytes stay as they were.
  simlamps_lock();
  simlamp_unplug(simlamps_get(0));
  simlamps_unlock();
  u8 buf[68];
  memset(buf, 0x77, sizeof(buf));
  memhooks_capture cap;
  EXPECT_FALSE(os_hidgetreport(&dev.hid, buf, 68));
  // The line names the node and the kernel's errno.
  std::string log = cap.text();
  std::string want = "error getreport " + line.substr(0, line.find(',')) + ": ";
  EXPECT_EQ(log.compare(0, want.size(), want), 0) << log;
  EXPECT_NE(log.find(" (errno "), std::string::npos) << log;
  for (u8 b : buf) ASSERT_EQ(b, 0x77);
  picusb_close(&dev);
  vx3pl_freemem(&dev.program);
}

}  // namespace
