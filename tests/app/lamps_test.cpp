// The lamps module without lamps: init (store, user id, subscription),
// the command table, replies, the origin checks and the Modbus unit counts
// that travel to the server by message.
#include "app/lamps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/device/simlamp.h"
#include "app/lampdevice.h"
#include "lamps_fixture.h"
#include "runtime/os/os_hid.h"
#include "runtime/str.h"
#include "storage/resources.h"
#include "storage/treestore.h"

namespace {

using modtest::g_lamps;
using modtest::StartLamps;

class LampsModule : public modtest::LampsHost {
 protected:
  void SetUp() override {
    LampsHost::SetUp();
    // No simulated lamps either: discovery finds nothing.
    WatchHost();
    g_picready = 0;
    Start(StartLamps);
  }
  void TearDown() override {
    if (fw_ != nullptr) {
      lamps_setfirmwarearchive(nullptr, 0);
      memory_free(&g_app.mem, fw_);
    }
    LampsHost::TearDown();
  }
  // An archive with a firmware image to give the lamps (a reset needs one).
  void WithFirmware() {
    const u8 fw[4] = {1, 2, 3, 4};
    resinput in[1] = {{"pelux.14k50", fw, sizeof(fw)}};
    u32 alen = 0;
    fw_ = resources_pack(&g_app.mem, in, 1, &alen);
    ASSERT_NE(fw_, nullptr);
    lamps_setfirmwarearchive(fw_, alen);
  }
  u8* fw_ = nullptr;
  // A message as the messenger itself makes it: from "host" of this instance.
  message* FromHost(const char* name) {
    message* m = messenger_newmessage(&g_messenger, t_, 1, "lamps");
    msg_setname(m, name);
    return m;
  }
};

TEST_F(LampsModule, InitRegistersSubscribesAndDrawsAUserIdOnce) {
  EXPECT_EQ(g_picready.load(), 1);
  ASSERT_NE(g_lamps, nullptr);
  EXPECT_STREQ(g_lamps->hdr.name, "lamps");
  EXPECT_EQ(g_lamps->tickscale, 2u);
  u32 id = g_lamps->userid;
  EXPECT_GE(id, 1u);
  EXPECT_LE(id, 32001u);
  EXPECT_EQ(treestore_getint1(&g_lamps->store, LAMPS_PATHUSERID), id);
  Run(10);
  EXPECT_EQ(modtest::ToHost("getmodbusinfo").size(), 1u);

  // A restart reads the id back instead of drawing another.
  Stop();
  treestore s;
  treestore_init(&s, &g_app.mem);
  ASSERT_TRUE(treestore_open(&s, (std::string(t_->datadir) + "/LAMPS").c_str(), 64, 64, 4096));
  treestore_setint1(&s, LAMPS_PATHUSERID, 4242);
  treestore_close(&s);
  Start(StartLamps);
  EXPECT_EQ(g_lamps->userid, 4242u);
}

// The lamp rule that the first screen and a refused lamp node name is there,
// in the data folder, as the archive carries it; a changed copy is put
// right at the next start.
TEST_F(LampsModule, TheRuleItNamesIsInTheDataFolder) {
  const std::string path = std::string(t_->datadir) + "/" LAMPS_RULEFILE;
  const std::string shipped = testutil_readfile(std::string(TEST_SOURCE_DIR) + "/res/udev/" LAMPS_RULEFILE);
  ASSERT_FALSE(shipped.empty());
  EXPECT_EQ(testutil_readfile(path), shipped);
  EXPECT_EQ(std::string(g_lamps->rulehint),
            "install the lamp rule: sudo install -m 644 " + path +
                " /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger");
  Stop();
  testutil_writefile(path, "changed");
  Start(StartLamps);
  EXPECT_EQ(testutil_readfile(path), shipped);
}

TEST_F(LampsModule, TextRepliesWithoutLamps) {
  Send("lamps", "help");
  Send("lamps", "printstates");
  Send("lamps", "info");
  Send("lamps", "memdump");
  Send("lamps", "listsettings");
  Run(50);
  auto got = Drain();
  EXPECT_NE(Only(got, "settingsfile").strings.at(0).find(std::to_string(g_lamps->userid)), std::string::npos);
  EXPECT_EQ(Only(got, "reply_help").strings[0],
            "help\r\ninfo\r\nmemdump\r\nintlist\r\nbeep\r\nset\r\nlistsettings\r\nsetsegmentcolor\r\n"
            "setuserid\r\nmodbusconnected\r\nmodbuswritten\r\ncgi\r\nprintstates\r\nresetlamp\r\nsetvar\r\n"
            "clientconnected\r\nclientdisconnected\r\ncgigone\r\n");
  // No lamp to show: no states, and the line that says why.
  EXPECT_EQ(Only(got, "stdout").strings, (std::vector<std::string>{"", "no lamp found"}));
  EXPECT_EQ(Only(got, "reply_info").strings, std::vector<std::string>{""});
  EXPECT_FALSE(Only(got, "reply_memdump").strings.at(0).empty());
  for (auto& g : got) EXPECT_EQ(g.from, "lamps");
}

TEST_F(LampsModule, UnknownAndWrongCaseCommandsGetNoAnswer) {
  Send("lamps", "Help");
  Send("lamps", "helpx");
  Send("lamps", "");
  Run(50);
  EXPECT_TRUE(Drain().empty());
}

// What each origin may do: a TCP link what the remote GUI sends, a page
// also the identity change and reset its GUI offers, this user's instances
// everything; a refusal changes nothing and says so in one line.
TEST_F(LampsModule, CommandsByOrigin) {
  WithFirmware();
  treestore* s = &g_lamps->store;
  const u32 key = 0x00070002;
  struct Command {
    const char* name;
    std::vector<u32> ints;
    bool tcp, web;
    const char* reply;  // its answer when obeyed, or NULL
  } commands[] = {
      {"setuserid", {key, 12}, false, true, nullptr},     {"resetlamp", {key}, false, true, nullptr},
      {"setvar", {0, 4, 1}, false, false, nullptr},       {"memdump", {}, false, false, "reply_memdump"},
      {"listsettings", {}, false, false, "settingsfile"}, {"intlist", {}, true, true, "lamps_intlist"},
  };
  struct Origin {
    const char* what;
    u8 origin;
  } origins[] = {
      {"tcp link", MSG_ORIGIN_REMOTE}, {"web session", MSG_ORIGIN_SESSION}, {"pipe instance", MSG_ORIGIN_LINK}};
  for (const Origin& o : origins) {
    for (const Command& c : commands) {
      treestore_setint3(s, LAMPS_PATHLAMP, key, LAMPS_FIELDID, 5);
      bool obeyed = o.origin == MSG_ORIGIN_LINK || (o.origin == MSG_ORIGIN_REMOTE ? c.tcp : c.web);
      message* m = New("lamps", c.name);
      m->origin = o.origin;
      for (u32 v : c.ints) msg_addint(m, v);
      messenger_sendmessage(&g_messenger, m);
      testutil_capture cap;
      Run(50);
      std::string log = cap.text();
      std::string what = std::string(c.name) + " from " + o.what;
      std::string line = "lamps: " + std::string(c.name) + " refused from " + o.what + " ";
      EXPECT_EQ(log.find(line) != std::string::npos, !obeyed) << what << log;
      u32 path[2] = {LAMPS_PATHLAMP, key};
      u32 id = treestore_getint3(s, LAMPS_PATHLAMP, key, LAMPS_FIELDID);
      if (str_equal(c.name, "setuserid")) {
        EXPECT_EQ(id, obeyed ? 12u : 5u) << what;
      }
      if (str_equal(c.name, "resetlamp")) {
        EXPECT_EQ(treestore_find(s, path, 2) == 0, obeyed) << what;
      }
      auto got = Drain();
      EXPECT_EQ(got.size(), c.reply != nullptr && obeyed ? 1u : 0u) << what;
      if (!got.empty() && c.reply != nullptr) {
        EXPECT_EQ(got[0].name, c.reply) << what;
      }
    }
  }
}

TEST_F(LampsModule, ModbusNoticesCountOnlyFromTheOwnServer) {
  for (u8 origin : {MSG_ORIGIN_MODULE, MSG_ORIGIN_LINK, MSG_ORIGIN_SESSION}) {
    message* m = New("lamps", "modbusconnected");
    m->origin = origin;
    msg_addint(m, 3);
    messenger_sendmessage(&g_messenger, m);
  }
  Run(100);
  EXPECT_FALSE(g_lamps->units[3].announced) << "a module that is not host";
  EXPECT_FALSE(g_lamps->modbus);
  EXPECT_TRUE(modtest::ToHost("modbusregs").empty());

  message* bad = FromHost("modbusconnected");
  msg_addint(bad, 100000);  // no such unit
  messenger_sendmessage(&g_messenger, bad);
  message* m = FromHost("modbusconnected");
  msg_addint(m, 3);
  messenger_sendmessage(&g_messenger, m);
  // Without a lamp the values go out after the next look for one.
  Run(2100);
  EXPECT_TRUE(g_lamps->units[3].announced);
  // The unit's mirrored registers (0-7: no lamp with that ID, none
  // running) reach the server once, as values, and are sent again only when
  // they change.
  auto regs = modtest::ToHost("modbusregs");
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].ints, (std::vector<u32>{3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(LampsModule, UnitRegistersAreSentOnlyWhenTheyChange) {
  g_lamps->modbus = 1;
  g_lamps->units[5].announced = 1;
  const u16 a[3] = {1, 2, 3};
  const u16 b[3] = {1, 9, 3};
  lamps_sendunitregs(g_lamps, 5, 0, a, 3);
  lamps_sendunitregs(g_lamps, 5, 0, a, 3);
  lamps_sendunitregs(g_lamps, 5, 1, b + 1, 1);
  lamps_sendunitregs(g_lamps, 5, 0, b, 3);
  lamps_sendunitregs(g_lamps, 300, 0, a, 1);
  Run(10);
  std::vector<modtest::Got> regs;
  for (auto& g : modtest::ToHost("modbusregs"))
    if (g.ints.at(1) != 7) regs.push_back(g);  // the cycle's count
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].ints, (std::vector<u32>{5, 0, 1, 2, 3}));
  EXPECT_EQ(regs[1].ints, (std::vector<u32>{5, 1, 9}));
}

TEST_F(LampsModule, KeyCommandsWithoutARunningLampChangeOnlyTheStore) {
  treestore* s = &g_lamps->store;
  const u32 key = 0x00070002;
  treestore_setint4(s, LAMPS_PATHLAMP, key, LAMPS_FIELDON, 0, 1);
  treestore_setint3(s, LAMPS_PATHLAYOUT, 4, 1, 4);
  Send("lamps", "setuserid", {key, 12});
  Run(50);
  EXPECT_EQ(treestore_getint3(s, LAMPS_PATHLAMP, key, LAMPS_FIELDID), 12u);

  // With a firmware image to give it, a reset forgets the lamp.
  WithFirmware();
  Send("lamps", "resetlamp", {key});
  Send("lamps", "setsegmentcolor", {key, 1, 3});
  Send("lamps", "setvar", {0, 4, 1});
  Send("lamps", "beep", {key, 5});
  Run(50);
  u32 path[2] = {LAMPS_PATHLAMP, key};
  EXPECT_EQ(treestore_find(s, path, 2), 0u) << "the lamp's entry is gone";
  EXPECT_EQ(treestore_getint3(s, LAMPS_PATHLAYOUT, 4, 1), 4u) << "layout colours untouched";
  EXPECT_EQ(treestore_getint1(s, LAMPS_PATHUSERID), g_lamps->userid);
}

TEST_F(LampsModule, ExitClosesTheStoreOnce) {
  Stop();
  EXPECT_FALSE(g_lamps->store.isopen);
  lamps_handler(&g_lamps->hdr, MODULE_EXIT, nullptr);
  EXPECT_FALSE(g_lamps->store.isopen);
}

}  // namespace
