// The cfg module: program constants from the settings text, and the
// commands on a store in a temporary folder, served by host passes.
#include "app/cfg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lamps_fixture.h"
#include "runtime/str.h"
#include "storage/resources.h"
#include "storage/treestore.h"

namespace {

// A 0 or an empty version in a row means that the text must not set that constant.
struct ParseCase {
  const char* what;
  std::string text;
  i32 webport, pic_ma, build;
  const char* version;
};

// The rows fix the line syntax: a key counts only at the start of a line with "=" directly behind
// it, blanks after "=" are skipped, and a number ends at the first other character, so "  250x"
// gives 250. A version that is too long is shortened, not rejected.
TEST(CfgSettings, ParsesTheConstantsLineByLine) {
  const ParseCase cases[] = {
      {"shipped", "webport=8885\r\npic_ma=500\r\nversion=1.1\r\npicbuiltnumber=293\r\n", 8885, 500, 293, "1.1"},
      {"blank before =", "pic_ma = 500\r\npicbuiltnumber =293\r\n", 0, 0, 0, ""},
      {"no last line end, blanks after =", "pic_ma=  250x\npicbuiltnumber=7", 0, 250, 7, ""},
      {"long version cut", "version=" + std::string(40, 'v') + "\r\n", 0, 0, 0, "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"},
      {"prefix must start the line", " webport=1\r\nxpic_ma=2\r\n", 0, 0, 0, ""},
      {"empty", "", 0, 0, 0, ""},
  };
  for (const auto& tc : cases) {
    // A zeroed context per row, so that a value left by the row before can't pass for a parsed
    // one.
    cfgctx c{};
    cfg_parsesettings(&c, tc.text.c_str());
    EXPECT_EQ(c.webport, tc.webport) << tc.what;
    EXPECT_EQ(c.pic_ma, tc.pic_ma) << tc.what;
    EXPECT_EQ(c.picbuiltnumber, tc.build) << tc.what;
    EXPECT_STREQ(c.version, tc.version) << tc.what;
  }
}

TEST(CfgSettings, ReadsTheArchiveEntryAndLeavesZerosWithoutOne) {
  memory m{};
  memory_create(&m);
  const char text[] = "pic_ma=100\r\npicbuiltnumber=290\r\n";
  // The length leaves out the terminating zero of the array, so the entry holds the text alone, as
  // a file would.
  resinput with[] = {{"settings.txt", reinterpret_cast<const u8*>(text), static_cast<u32>(sizeof(text) - 1)}};
  resinput without[] = {{"other.txt", reinterpret_cast<const u8*>(text), static_cast<u32>(sizeof(text) - 1)}};
  // Pass 0 packs the entry under the name the module looks for; pass 1 packs the same text under
  // another name, so zeros there show that the name decides.
  for (int pass = 0; pass < 2; pass++) {
    u32 len = 0;
    u8* img = resources_pack(&m, pass == 0 ? with : without, 1, &len);
    ASSERT_NE(img, nullptr);
    resources r;
    resources_initarchive(&r, &m, img, len);
    cfgctx c{};
    c.hdr.mem = &m;
    cfg_loadsettings(&c, &r);
    EXPECT_EQ(c.pic_ma, pass == 0 ? 100 : 0);
    EXPECT_EQ(c.picbuiltnumber, pass == 0 ? 290 : 0);
    // Released in reverse order of creation: the reader set up on the image, the image, and after
    // the loop the memory both came from.
    resources_free(&r);
    memory_free(&m, img);
  }
  memory_freemem(&m);
}

// These values repeat the "shipped" row of the parse test, but come from the archive built into
// the program: a change of the shipped settings has to be made here too.
TEST(CfgSettings, TheShippedArchiveHoldsTheLampConstants) {
  memory m{};
  memory_create(&m);
  resources r;
  resources_initarchive(&r, &m, resarchive_data, resarchive_size);
  cfgctx c{};
  c.hdr.mem = &m;
  cfg_loadsettings(&c, &r);
  EXPECT_EQ(c.webport, 8885);
  EXPECT_EQ(c.pic_ma, 500);
  EXPECT_EQ(c.picbuiltnumber, 293);
  EXPECT_STREQ(c.version, "1.1");
  resources_free(&r);
  memory_freemem(&m);
}

// The module as ctrl sets it up in the first instance: receiver "cfg" and
// the store "CFG" in cfg's memory.
cfgctx* g_started = nullptr;
void StartCfg(hostthread* t) {
  g_started = reinterpret_cast<cfgctx*>(host_addmodule(t, "cfg", cfg_handler, 0, 0));
  g_cfg = g_started;
}

// SetUp leaves the module running without a store or a receiver. A test adds both with OpenStore,
// or only the receiver to see how the module acts without a store.
class CfgModule : public modtest::ModuleHost {
 protected:
  void SetUp() override {
    ModuleHost::SetUp();
    Start(StartCfg);
    ASSERT_NE(g_cfg, nullptr);
    EXPECT_EQ(g_cfgstore, nullptr) << "init clears the store pointer";
  }
  void TearDown() override {
    // The globals outlive the fixture, so they are cleared once the host is down; otherwise the
    // next test would start with pointers into this one's module.
    ModuleHost::TearDown();
    g_cfg = nullptr;
    g_cfgstore = nullptr;
  }
  // The store lives in the module's own memory and is published in g_cfgstore only after it has
  // opened. A failed ASSERT here leaves this helper only, not the calling test, which then goes on
  // with g_cfgstore still null.
  void OpenStore() {
    g_cfg->hdr.receiver = messenger_addreceiver(&g_messenger, t_, "cfg");
    store_ = static_cast<treestore*>(memory_allocstaticz(g_cfg->hdr.mem, sizeof(treestore)));
    treestore_init(store_, g_cfg->hdr.mem);
    ASSERT_TRUE(treestore_open(store_, (dir_ + "/CFG").c_str(), 64, 64, 4096));
    g_cfgstore = store_;
  }
  std::vector<u32> Ints(std::initializer_list<u32> v) { return v; }
  treestore* store_ = nullptr;
};

TEST_F(CfgModule, MiniSettingsGetTheirDefaultsOnceAndKeepStoredValues) {
  OpenStore();
  Send("cfg", "getminisettings");
  Run(100);
  auto first = Only(Drain(), "minisettings");
  // Position k of the answer is key k of group 3: the 255 at position 4 is read back below as key
  // 4.
  std::vector<u32> want = {4, 20, 1, 1, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(first.ints, want);
  EXPECT_EQ(first.from, "cfg");
  EXPECT_EQ(treestore_getint2(store_, 3, 4), 255u) << "defaults are written";

  // The first request has already written the defaults. Changing key 1 behind the module's back
  // shows that the second request reads the store and doesn't write 20 over it again; setminipos
  // fills keys 5 and 6.
  treestore_setint2(store_, 3, 1, 33);
  Send("cfg", "setminipos", {640, 480});
  Send("cfg", "getminisettings");
  Run(100);
  want[1] = 33;
  want[5] = 640;
  want[6] = 480;
  EXPECT_EQ(Only(Drain(), "minisettings").ints, want);
}

TEST_F(CfgModule, GuiSettingsRoundTripLeavesTheServerAndDebugKeysAndZeroFillsShortSaves) {
  OpenStore();
  treestore_setint2(store_, 2, 9, 1);      // "checktcp" wrote the server's
  treestore_setint2(store_, 2, 10, 8885);  // mode and port,
  treestore_setint2(store_, 2, 11, 1);     // "debugon" the debug key
  // Fifteen values go in, sixteen come back. Values 0 to 8 land in the keys of the same number,
  // values 9 and 10 (2 and 8080) are dropped in favour of the stored 1 and 8885, and key 11 isn't
  // part of a save, so value 11 (20) lands in key 12.
  Send("cfg", "saveguisettings", {10, 11, 12, 13, 14, 15, 16, 17, 18, 2, 8080, 20, 21, 22, 23});
  Send("cfg", "getguisettings");
  Run(100);
  std::vector<u32> want = {10, 11, 12, 13, 14, 15, 16, 17, 18, 1, 8885, 1, 20, 21, 22, 23};
  EXPECT_EQ(Only(Drain(), "guisettings").ints, want);

  // Keys the short message doesn't reach become 0 instead of keeping 12 to 18 and 20 to 23, while
  // keys 9 to 11 still stay.
  Send("cfg", "saveguisettings", {5, 6});
  Send("cfg", "getguisettings");
  Run(100);
  want = {5, 6, 0, 0, 0, 0, 0, 0, 0, 1, 8885, 1, 0, 0, 0, 0};
  EXPECT_EQ(Only(Drain(), "guisettings").ints, want);
}

// Whoever saves, the server keys stay (a TCP link or a page that tried to
// change them is named in one line) and the store's dump goes to this
// user's instances only.
TEST_F(CfgModule, ServerKeysStayAndTheStoreDumpStaysWithThisUser) {
  OpenStore();
  struct Case {
    const char* what;
    u8 origin;
    bool user;
  } cases[] = {{"tcp link", MSG_ORIGIN_REMOTE, false},
               {"web session", MSG_ORIGIN_SESSION, false},
               {"pipe instance", MSG_ORIGIN_LINK, true},
               {"own module", MSG_ORIGIN_MODULE, true}};
  for (const Case& c : cases) {
    // Key 0 is reset in each round, so the 7 found later proves that this sender's save went
    // through.
    treestore_setint2(store_, 2, 0, 0);
    treestore_setint2(store_, 2, 9, 1);
    treestore_setint2(store_, 2, 10, 8885);
    message* m = New("cfg", "saveguisettings");
    // Set by hand after the message is made, so that one local sender can play each of the four
    // origins.
    m->origin = c.origin;
    // Value 9 asks for mode 2 and value 10 for port 7, so both server keys would change if the
    // save reached them.
    for (u32 k = 0; k < 15; k++) msg_addint(m, k == 9 ? 2 : 7);
    messenger_sendmessage(&g_messenger, m);
    m = New("cfg", "listsettings");
    m->origin = c.origin;
    messenger_sendmessage(&g_messenger, m);
    testutil_capture cap;
    Run(100);
    std::string log = cap.text();
    EXPECT_EQ(treestore_getint2(store_, 2, 0), 7u) << c.what << ": the GUI's own settings are saved";
    EXPECT_EQ(treestore_getint2(store_, 2, 9), 1u) << c.what;
    EXPECT_EQ(treestore_getint2(store_, 2, 10), 8885u) << c.what;
    // The one message expected is the dump: a save sends no answer.
    EXPECT_EQ(Drain().size(), c.user ? 1u : 0u) << c.what;
    std::string refused = std::string("cfg: saveguisettings of the server settings refused from ") + c.what;
    // A sender of this user gets no refusal line either, although its server values are dropped
    // just the same.
    EXPECT_EQ(log.find(refused) != std::string::npos, !c.user) << c.what << log;
    EXPECT_EQ(log.find("cfg: listsettings refused from " + std::string(c.what)) != std::string::npos, !c.user)
        << c.what << log;
  }
  // Unchanged server keys are no refusal.
  message* m = New("cfg", "saveguisettings");
  m->origin = MSG_ORIGIN_SESSION;
  // Sends the stored mode 1 and port 8885 back, as a page does that saves its whole form; even
  // from a web session this must log nothing.
  for (u32 k = 0; k < 15; k++) msg_addint(m, k == 9 ? 1 : k == 10 ? 8885 : 7);
  messenger_sendmessage(&g_messenger, m);
  testutil_capture cap;
  Run(100);
  EXPECT_EQ(cap.text(), "");
}

TEST_F(CfgModule, HelpListAndUnknownCommands) {
  OpenStore();
  treestore_setint2(store_, 3, 5, 77);
  Send("cfg", "help");
  Send("cfg", "listsettings");
  // Command names are case-sensitive: this spelling is answered with "error" carrying the name as
  // it was sent.
  Send("cfg", "getGuiSettings");
  Run(100);
  auto got = Drain();
  EXPECT_EQ(Only(got, "reply_help").strings,
            std::vector<std::string>{
                "help\r\nlistsettings\r\ngetguisettings\r\nsaveguisettings\r\ngetminisettings\r\nsetminipos\r\n"});
  auto list = Only(got, "settingsfile");
  ASSERT_EQ(list.strings.size(), 1u);
  // Looks only for the value set above, so the layout of the dump may change without breaking the
  // test.
  EXPECT_NE(list.strings[0].find("77"), std::string::npos) << list.strings[0];
  EXPECT_EQ(Only(got, "error").strings, std::vector<std::string>{"getGuiSettings"});
}

TEST_F(CfgModule, WithoutAStoreOnlyHelpAndErrorsAreAnswered) {
  // Only the receiver is added, so messages arrive while g_cfgstore is still null.
  g_cfg->hdr.receiver = messenger_addreceiver(&g_messenger, t_, "cfg");
  for (const char* n : {"listsettings", "getguisettings", "saveguisettings", "getminisettings", "setminipos"})
    Send("cfg", n);
  Send("cfg", "help");
  Send("cfg", "nosuch");
  Run(100);
  auto got = Drain();
  // Seven commands went out and two answers come back, in sending order: the five that need the
  // store are dropped without an error message.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "reply_help");
  EXPECT_EQ(got[1].name, "error");
}

TEST_F(CfgModule, ExitClosesTheStore) {
  OpenStore();
  Stop();
  EXPECT_EQ(g_cfgstore, nullptr);
  // Reads the store after the module has stopped, so its memory has to last until TearDown.
  EXPECT_FALSE(store_->isopen);
}

}  // namespace
