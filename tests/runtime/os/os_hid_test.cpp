// The HID listing over a fake hidraw tree: a node of the watched ids that
// cannot be opened is named once, with its error and the hint, until it
// opens or goes away.
#include "runtime/os/os_hid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "runtime/memory.h"
#include "runtime/strbuf.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

class OsHidWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.made());
    memory_create(&m_);
    fs::create_directories(cls_);
    fs::create_directories(dev_);
    os_hidresetload();
    os_hidsetroots(cls_.c_str(), dev_.c_str());
    const u16 pids[2] = {0xF33B, 0xF33A};
    os_hidwatchids(0x04D8, pids, 2, "install the rule");
  }
  void TearDown() override {
    os_hidwatchids(0, nullptr, 0, nullptr);
    os_hidsetroots(nullptr, nullptr);
    os_hidresetload();
    memory_freemem(&m_);
  }

  // A node in the class folder with the ids its uevent gives.
  void Node(const char* name, const char* hidid) {
    fs::create_directories(cls_ + name + "/device");
    testutil_writefile(cls_ + name + "/device/uevent",
                       std::string("DRIVER=hid-generic\nHID_ID=") + hidid + "\nHID_NAME=x\n");
  }

  // What one listing logs.
  std::string List() {
    testutil_capture cap;
    strbuf sb;
    strbuf_init(&sb, &m_);
    EXPECT_EQ(os_hidenumerate(&sb), 0u);
    strbuf_free(&sb);
    return cap.text();
  }

  testutil_tempdir tmp_{"oshidwatch"};
  std::string cls_ = tmp_.path() + "/class/", dev_ = tmp_.path() + "/dev/";
  memory m_;
};

TEST_F(OsHidWatch, UnopenableLampNodeIsNamedOnce) {
  Node("hidraw3", "0003:000004D8:0000F33B");  // a lamp
  Node("hidraw4", "0003:0000046D:0000C52B");  // something else
  Node("hidraw5", "0003:000004D8:0000F33A");  // a blank controller
  // No device node can be opened: a folder where the node should be, or
  // none at all.
  fs::create_directories(dev_ + "hidraw3");
  fs::create_directories(dev_ + "hidraw4");
  std::string first = List();
  EXPECT_NE(first.find("hidraw " + dev_ + "hidraw3 (04D8:F33B) cannot be opened: Is a directory; install the rule\n"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("hidraw " + dev_ +
                       "hidraw5 (04D8:F33A) cannot be opened: No such file or directory; "
                       "install the rule\n"),
            std::string::npos)
      << first;
  EXPECT_EQ(first.find("hidraw4"), std::string::npos) << "not one of the lamp's ids\n" << first;
  EXPECT_EQ(List(), "") << "once per node, not at every listing";

  // Unplugged, and plugged in again with the same number: named again.
  fs::remove_all(cls_ + "hidraw3");
  EXPECT_EQ(List(), "");
  Node("hidraw3", "0003:000004D8:0000F33B");
  std::string again = List();
  EXPECT_NE(again.find(dev_ + "hidraw3 (04D8:F33B)"), std::string::npos) << again;
  EXPECT_EQ(again.find("hidraw5"), std::string::npos) << again;

  // A node that opens (here a plain file, which is no HID device and is not
  // listed) is not named; should it fail later, it is named anew.
  testutil_writefile(dev_ + "hidraw5", "");
  EXPECT_EQ(List(), "");
  unlink((dev_ + "hidraw5").c_str());
  EXPECT_NE(List().find(dev_ + "hidraw5 (04D8:F33A)"), std::string::npos);

  // Nothing watched, nothing named.
  os_hidwatchids(0, nullptr, 0, nullptr);
  Node("hidraw6", "0003:000004D8:0000F33B");
  EXPECT_EQ(List(), "");
}

}  // namespace
