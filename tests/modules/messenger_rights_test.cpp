// The rights table: where a message came from, and what each origin may do
// with the commands that matter (the receivers' own tests show that a
// refused command changes nothing).
#include "modules/messenger/messenger_rights.h"

#include <gtest/gtest.h>

#include <string>

#include "messenger_fixture.h"

namespace {

class Rights : public msgtest::Fixture {
 protected:
  message* From(u8 origin, const char* rec, const std::string& addr) {
    message* msg = Named(Main(), 0, "lamps", "x");
    msg->origin = origin;
    if (rec != nullptr) msg_setsender(msg, rec);
    if (!addr.empty()) msg_setsenderaddr(msg, addr.c_str());
    return msg;
  }
  std::string Own(const char* rec) { return std::string(m_.hostname) + "." + rec; }
};

// The door a message came through decides, never the names it carries.
TEST_F(Rights, OriginComesFromTheDoor) {
  const std::string session = "websess_" + std::string(30, 'a');
  struct Case {
    const char* what;
    u8 origin;
    std::string rec, addr;
    u32 want;
  } cases[] = {
      {"own module", MSG_ORIGIN_MODULE, "gui", Own("gui"), RIGHTS_OWN},
      {"module in another name", MSG_ORIGIN_MODULE, "gui", "other.gui", RIGHTS_TCP},
      {"session's sub-messenger", MSG_ORIGIN_MODULE, session + "_gui", Own((session + "_gui").c_str()), RIGHTS_WEB},
      {"pipe instance", MSG_ORIGIN_LINK, "ctrl", "peer.ctrl", RIGHTS_PIPE},
      {"tcp link in our name", MSG_ORIGIN_REMOTE, "gui", Own("gui"), RIGHTS_TCP},
      {"page in our name", MSG_ORIGIN_SESSION, "gui", Own("gui"), RIGHTS_WEB},
      {"no origin", MSG_ORIGIN_NONE, "gui", Own("gui"), RIGHTS_TCP},
  };
  for (const Case& c : cases) {
    message* msg = From(c.origin, c.rec.c_str(), c.addr);
    EXPECT_EQ(rights_origin(&m_, msg), c.want) << c.what;
    EXPECT_EQ(messenger_fromlocal(&m_, msg), c.want == RIGHTS_OWN || c.want == RIGHTS_PIPE) << c.what;
    messenger_releasemsg(&m_, m_.threads[0].load(), msg);
  }
}

// Origin x command. A TCP link does what the remote GUI sends, a page what
// the browser GUI sends; raw register writes, dumps, lamp reset and
// identity stay with this user unless the page sends them; the server's
// settings and the log file stay with this user (the file with this very
// process); a command nobody named is this user's. The windows take the
// hub's answers over links ('a': only from the hub they work for) and
// nothing else from outside.
TEST_F(Rights, WhatEachOriginMayDo) {
  struct Case {
    const char* receiver;
    const char* command;
    const char* want;  // own, pipe, tcp, web: 'y', 'a' or '-'
  } cases[] = {
      {"gui", "guisettings", "yaa-"},
      {"gui", "lamps_intlist", "yaa-"},
      {"gui", "tcpinfo", "y---"},
      {"gui", "ownip", "y---"},
      {"gui", "anything", "y---"},
      {"mini", "minisettings", "yaa-"},
      {"mini", "info", "y---"},
      {"instwin", "uninstall", "y---"},
      {"_rt", "run", "y---"},
      {"_w", "loadimage", "y---"},
      {"lamps", "set", "yyyy"},
      {"lamps", "intlist", "yyyy"},
      {"lamps", "setsegmentcolor", "yyyy"},
      {"lamps", "setuserid", "yy-y"},
      {"lamps", "resetlamp", "yy-y"},
      {"lamps", "setvar", "yy--"},
      {"lamps", "memdump", "yy--"},
      {"lamps", "listsettings", "yy--"},
      {"lamps", "modbuswritten", "y---"},
      {"lamps", "nosuch", "yy--"},
      {"cfg", "getguisettings", "yyyy"},
      {"cfg", "saveguisettings", "yyyy"},
      {"cfg", "listsettings", "yy--"},
      {"ctrl", "checktcp", "yy--"},
      {"ctrl", "debugon", "yy-y"},
      {"ctrl", "guiquit", "yy--"},
      {"ctrl", "startgui", "yy--"},
      {"ws", "getguiprogram", "yy-y"},
      {"ws", "webgetfile", "y---"},
      {"guihost", "memdump", "yy--"},
      {"host", "connectgroupreceiver", "yyyy"},
      {"host", "list_receivers", "yyy-"},
      {"host", "gettcpinfo", "yy-y"},
      {"host", "getresfile", "yy-y"},
      {"host", "getreceivers", "yy--"},
      {"host", "tcpserver", "yy--"},
      {"host", "memdump", "yy--"},
      {"host", "debugfile", "y---"},
  };
  for (const Case& c : cases) {
    std::string got;
    for (u32 o = 0; o < RIGHTS_ORIGINS; o++) {
      u8 g = rights_grant(c.receiver, c.command, o);
      got += g == RIGHT_YES ? 'y' : g == RIGHT_ANSWER ? 'a' : '-';
      EXPECT_EQ(rights_allowed(c.receiver, c.command, o), g == RIGHT_YES);
    }
    EXPECT_EQ(got, c.want) << c.receiver << " " << c.command;
  }
}

// A window's answer comes over a link only from the instance that this
// program's own aliases name (the hub a remote GUI works for), never from
// another one, not even one whose name begins alike.
TEST_F(Rights, AnswersComeOnlyFromTheInstanceTheAliasesName) {
  auto check = [&](u8 origin, const char* from, const char* command) {
    message* msg = From(origin, nullptr, from);
    testutil_capture cap;
    bool ok = rights_check(&m_, msg, "gui", command);
    EXPECT_EQ(cap.text().empty(), ok) << from;
    messenger_releasemsg(&m_, m_.threads[0].load(), msg);
    return ok;
  };
  EXPECT_FALSE(check(MSG_ORIGIN_REMOTE, "hub_pc:pelux.cfg", "guisettings")) << "no alias: no hub";
  static char alias[] = "hub_pc:pelux.cfg";
  receiver* r = messenger_addmainreceiver(&m_, m_.rcvcounter.fetch_add(1) + 1, "cfg");
  ASSERT_NE(r, nullptr);
  r->alias = alias;
  EXPECT_TRUE(check(MSG_ORIGIN_REMOTE, "hub_pc:pelux.cfg", "guisettings"));
  EXPECT_TRUE(check(MSG_ORIGIN_LINK, "hub_pc:pelux.lamps", "lamps_intlist"));
  EXPECT_FALSE(check(MSG_ORIGIN_REMOTE, "hub_pc:pelux2.cfg", "guisettings"));
  EXPECT_FALSE(check(MSG_ORIGIN_REMOTE, "other_pc:pelux.cfg", "guisettings"));
  EXPECT_FALSE(check(MSG_ORIGIN_SESSION, "hub_pc:pelux.cfg", "guisettings"));
  EXPECT_FALSE(check(MSG_ORIGIN_REMOTE, "hub_pc:pelux.host", "tcpinfo")) << "not an answer the hub gives";
}

TEST_F(Rights, ARefusalIsOneLineWithCommandAndOrigin) {
  message* msg = From(MSG_ORIGIN_REMOTE, "gui", "peer_pc:pelux.gui");
  testutil_capture cap;
  EXPECT_FALSE(rights_check(&m_, msg, "lamps", "setvar"));
  EXPECT_TRUE(rights_check(&m_, msg, "lamps", "set"));
  EXPECT_EQ(cap.text(), "lamps: setvar refused from tcp link peer_pc:pelux.gui\n");
  messenger_releasemsg(&m_, m_.threads[0].load(), msg);
  // A page's line names six characters of its session id (the whole id
  // lets anyone post as the page), and what a peer wrote stays one line.
  msg = From(MSG_ORIGIN_SESSION, nullptr, Own(("websess_" + std::string(30, 'q') + "_x\n\x1b[1m").c_str()));
  testutil_capture page;
  EXPECT_FALSE(rights_check(&m_, msg, "lamps", "setvar\nfake"));
  EXPECT_EQ(page.text(), "lamps: setvar\\nfake refused from web session " + Own("websess_qqqqqq_x\\n\\x1b[1m") + "\n");
  messenger_releasemsg(&m_, m_.threads[0].load(), msg);
}

}  // namespace
