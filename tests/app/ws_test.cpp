// ws: web requests routed to the lamps or answered "not found", the lamps'
// page passed on, sessions logged by a short id, an archive text as a PDF,
// on the real messenger.
#include "app/ws.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/pdf_fixture.h"
#include "modules/appctx.h"
#include "modules/messenger/messenger.h"
#include "runtime/base64.h"
#include "runtime/cal.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "support/mainthread.h"
#include "support/testutil.h"

namespace {

struct Got {
  std::string name;
  std::vector<u32> ints;
  std::vector<std::string> strs;
};
std::vector<Got> g_host;
Got Of(message* m) {
  Got g;
  g.name = m->name != nullptr ? m->name : "";
  for (u32 i = 0; i < m->count; i++) {
    if (m->params[i].type == MSG_INT) g.ints.push_back(m->params[i].ival);
    if (m->params[i].type == MSG_STRING) g.strs.push_back(m->params[i].str != nullptr ? m->params[i].str : "");
  }
  return g;
}
bool CaptureHost(messenger*, message* m) {
  g_host.push_back(Of(m));
  return true;
}

class Ws : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = testsupport_mainthread("pelux", tmp_.path().c_str());
    lamps_ = messenger_addreceiver(&g_messenger, t_, "lamps");
    c_ = new wsctx{};
    c_->hdr.mem = &g_app.mem;
    c_->hdr.thread = t_;
    g_host.clear();
    g_messenger.layers.command = CaptureHost;
    ws_handler(&c_->hdr, MODULE_INIT, nullptr);
    messenger_cycle(&g_messenger);
    // Subscribed to the web events at init.
    EXPECT_EQ(g_host.size(), 1u);
    EXPECT_EQ(g_host.at(0).name, "getwebconnections");
    g_host.clear();
  }
  void TearDown() override {
    host_removecyclic(t_, &c_->hdr);
    delete c_;
    messenger_free(&g_messenger);
    app_free(&g_app);
  }
  // A message to "ws" from the stand-in for "lamps" (as the messenger's
  // notices and the lamps' answers arrive).
  void ToWs(const char* name, std::vector<std::pair<char, std::string>> params) {
    message* m = messenger_newmessage(&g_messenger, t_, lamps_, "ws");
    msg_setname(m, name);
    for (auto& [type, v] : params) {
      if (type == 'i') msg_addint(m, static_cast<u32>(std::stoul(v)));
      if (type == 's') msg_addstring(m, v.c_str());
    }
    messenger_sendmessage(&g_messenger, m);
    ws_handler(&c_->hdr, MODULE_CYCLE, nullptr);
    messenger_cycle(&g_messenger);
  }
  std::vector<Got> ToLamps() {
    std::vector<Got> out;
    while (message* m = messenger_getmessage(&g_messenger, t_, lamps_)) out.push_back(Of(m));
    return out;
  }

  testutil_tempdir tmp_{"wstest"};
  hostthread* t_ = nullptr;
  u32 lamps_ = 0;
  wsctx* c_ = nullptr;
};

TEST_F(Ws, RequestsGoToTheLampsOrAreNotFound) {
  // A HEAD (1) goes to the lamps as a look, which carries nothing out.
  struct Case {
    const char* path;
    const char* head;
    bool lamps;
  };
  const Case cases[] = {
      {"command.cgi", "0", true},    {"command", "0", true},  {"command.cgi", "1", true}, {"command", "1", true},
      {"command.cgi/x", "0", false}, {"Command", "0", false}, {"index.htm", "1", false},
  };
  u32 request = 40;
  for (const Case& k : cases) {
    request++;
    g_host.clear();
    ToWs("webgetfile", {{'s', k.path},
                        {'i', std::to_string(request)},
                        {'s', "localhost"},
                        {'i', "2130706433"},
                        {'i', "8885"},
                        {'s', "setcolors=green"},
                        {'i', k.head}});
    std::vector<Got> lamps = ToLamps();
    if (k.lamps) {
      ASSERT_EQ(lamps.size(), 1u) << k.path;
      EXPECT_EQ(lamps[0].name, "cgi");
      EXPECT_EQ(lamps[0].ints, (std::vector<u32>{request, k.head[0] == '1' ? 1u : 0u})) << k.path << k.head;
      EXPECT_EQ(lamps[0].strs, std::vector<std::string>{"setcolors=green"});
      EXPECT_TRUE(g_host.empty());
    } else {
      EXPECT_TRUE(lamps.empty()) << k.path;
      ASSERT_EQ(g_host.size(), 1u) << k.path;
      EXPECT_EQ(g_host[0].name, "web404");
      EXPECT_EQ(g_host[0].ints, std::vector<u32>{request});
    }
  }
  g_host.clear();
  ToWs("cgi", {{'i', "41"}, {'s', "<pre>page</pre>"}});
  ASSERT_EQ(g_host.size(), 1u);
  EXPECT_EQ(g_host[0].name, "webhtml");
  EXPECT_EQ(g_host[0].ints, std::vector<u32>{41});
  EXPECT_EQ(g_host[0].strs, std::vector<std::string>{"<pre>page</pre>\r\n"});
}

TEST_F(Ws, SessionsAreLoggedByAShortIdAndTheBufferNoticeIsQuiet) {
  testutil_capture cap;
  ToWs("webconnected", {{'s', "abcdefghijklmnopqrstuvwxyz0123"}, {'s', "localhost"}, {'i', "3232235777"}});
  ToWs("websessionsendbuffer", {{'i', "1"}});
  ToWs("webdisconnected", {{'s', "abcdefghijklmnopqrstuvwxyz0123"}});
  EXPECT_EQ(cap.text(), "webconnection sid=abcdef from ip 192.168.1.1\nwebsession disconnected sid=abcdef\n");
  EXPECT_TRUE(ToLamps().empty());
  ToWs("getguiprogram", {});
  std::vector<Got> r = ToLamps();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, "guiprogram");
}

// Pages that post as fast as they are answered keep the web host's queue
// full while it reads it (each fetch runs the messenger's pass, which reads
// their next posts): a call takes only what waited when it began, and the
// thread is stirred to come back for the rest, so that its sleep, which
// serves every other client, comes between calls.
TEST_F(Ws, ACallTakesOnlyWhatWaitedWhenItBegan) {
  static u32 lamps;
  static hostthread* thread;
  static u32 sent;
  static bool sending;
  lamps = lamps_;
  thread = t_;
  sent = 0;
  sending = false;
  auto crowd = [](messenger* m) {
    if (sending || sent >= 1000) return;
    sending = true;
    message* msg = messenger_newmessage(m, thread, lamps, "ws");
    msg_setname(msg, "cgi");
    msg_addint(msg, ++sent);
    msg_addstring(msg, "<pre>page</pre>");
    messenger_sendmessage(m, msg);
    sending = false;
  };
  for (int i = 0; i < 3; i++) crowd(&g_messenger);
  void (*step)(messenger*) = g_messenger.layers.modbus.step;
  g_messenger.layers.modbus.step = crowd;
  t_->stirred.store(0);
  ws_handler(&c_->hdr, MODULE_CYCLE, nullptr);
  g_messenger.layers.modbus.step = step;
  for (int i = 0; i < 3; i++) messenger_cycle(&g_messenger);
  EXPECT_EQ(g_host.size(), 3u) << "pages answered in one call";
  EXPECT_EQ(t_->stirred.load(), 1) << "the rest waits for the next call";
  ws_handler(&c_->hdr, MODULE_CYCLE, nullptr);
  for (int i = 0; i < 3; i++) messenger_cycle(&g_messenger);
  EXPECT_EQ(g_host.size(), sent) << "the next call takes the rest";
}

// A crowd's burst beside one getstates: the notices of the crowd's sessions
// wait in the web host's queue before the request, and under the crowd a
// step of the transports costs more than its pace (here 25 ms of the hub's
// clock against a pace of 10). The request is passed on to the lamps
// within a pace or two of the hub's clock, not a step after each notice.
std::atomic<u64> g_wsTick{0};
TEST_F(Ws, ACrowdsNoticesDoNotHoldARequestForAStepEach) {
  u64 real = 0;
  u32 seconds = 0;
  os_localtime(&real, &seconds);
  g_wsTick = real + 1000;
  os_settimesource(testutil_faketime<g_wsTick>);
  messenger_cycle(&g_messenger);
  static u32 steps;
  steps = 0;
  auto costly = [](messenger*) {
    steps++;
    g_wsTick += 25;
  };
  for (int i = 0; i < 40; i++) {
    message* m = messenger_newmessage(&g_messenger, t_, lamps_, "ws");
    msg_setname(m, "websessionsendbuffer");
    msg_addstring(m, "abcdefghijklmnopqrstuvwxyz0123");
    msg_addint(m, 70000);
    messenger_sendmessage(&g_messenger, m);
  }
  message* m = messenger_newmessage(&g_messenger, t_, lamps_, "ws");
  msg_setname(m, "webgetfile");
  for (const char* v : {"command.cgi", "77", "localhost", "2130706433", "8885", "getstates", "0"})
    if (v[0] >= '0' && v[0] <= '9') {
      msg_addint(m, static_cast<u32>(std::stoul(v)));
    } else {
      msg_addstring(m, v);
    }
  messenger_sendmessage(&g_messenger, m);
  void (*step)(messenger*) = g_messenger.layers.modbus.step;
  g_messenger.layers.modbus.step = costly;
  const u64 t0 = messenger_now(&g_messenger);
  ws_handler(&c_->hdr, MODULE_CYCLE, nullptr);
  const u64 took = messenger_now(&g_messenger) - t0;
  g_messenger.layers.modbus.step = step;
  std::vector<Got> lamps = ToLamps();
  os_settimesource(nullptr);
  ASSERT_EQ(lamps.size(), 1u);
  EXPECT_EQ(lamps[0].name, "cgi");
  EXPECT_EQ(lamps[0].ints, (std::vector<u32>{77, 0}));
  EXPECT_LE(steps, 2u) << "steps of the transports before the request went on";
  EXPECT_LE(took, 50u) << "ms of the hub's clock";
}

// "showwebpdf": the archive text as a PDF in the asked size (0: 12), one
// line of Base64; no reply for a name the archive does not hold, whatever
// the file system holds under it.
TEST_F(Ws, ShowWebPdfRendersAnArchiveText) {
  testutil_writefile(tmp_.path() + "/notes.txt", "a file, not an entry");
  for (const char* name : {"missing.txt", "notes.txt", "../settings.txt", "/etc/hostname", ""}) {
    ToWs("showwebpdf", {{'s', name}, {'i', "0"}});
    EXPECT_TRUE(ToLamps().empty()) << name;
  }
  for (const char* size : {"0", "9"}) {
    ToWs("showwebpdf", {{'s', "settings.txt"}, {'i', size}});
    std::vector<Got> r = ToLamps();
    ASSERT_EQ(r.size(), 1u) << size;
    EXPECT_EQ(r[0].name, "showpdf");
    ASSERT_EQ(r[0].strs.size(), 1u);
    const std::string& text = r[0].strs[0];
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    base64 b;
    base64_init(&b, &g_app.mem);
    u32 len = 0;
    u8* bytes = base64_decodealloc(&b, text.c_str(), static_cast<u32>(text.size()), &len);
    ASSERT_NE(bytes, nullptr);
    std::string pdf(reinterpret_cast<char*>(bytes), len);
    memory_tfree(&g_app.mem, bytes);
    base64_clear(&b);
    ASSERT_GT(pdftest_structure(pdf), 0u);
    const std::string pt = std::string(size) == "0" ? "12" : size;
    EXPECT_NE(pdftest_content(pdf, 1).find("/F1 " + pt + " Tf"), std::string::npos) << size;
    std::string path = pdftest_oracles(tmp_, pdf, 1, "show.pdf");
    pdftest_wordsinorder(pdftest_text(path), {"webport=8885", "pic_ma=500", "picbuiltnumber=293"});
  }
}

}  // namespace
