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
// process); a command nobody named is this user's.
TEST_F(Rights, WhatEachOriginMayDo) {
  struct Case {
    const char* receiver;
    const char* command;
    const char* want;  // own, pipe, tcp, web: 'y' or '-'
  } cases[] = {
      {"lamps", "set", "yyyy"},           {"lamps", "intlist", "yyyy"},      {"lamps", "setsegmentcolor", "yyyy"},
      {"lamps", "setuserid", "yy-y"},     {"lamps", "resetlamp", "yy-y"},    {"lamps", "setvar", "yy--"},
      {"lamps", "memdump", "yy--"},       {"lamps", "listsettings", "yy--"}, {"lamps", "modbuswritten", "y---"},
      {"lamps", "nosuch", "yy--"},        {"cfg", "getguisettings", "yyyy"}, {"cfg", "saveguisettings", "yyyy"},
      {"cfg", "listsettings", "yy--"},    {"ctrl", "checktcp", "yy--"},      {"ctrl", "debugon", "yy-y"},
      {"ctrl", "guiquit", "yy--"},        {"ctrl", "startgui", "yy--"},      {"ws", "getguiprogram", "yy-y"},
      {"ws", "webgetfile", "y---"},       {"guihost", "memdump", "yy--"},    {"host", "connectgroupreceiver", "yyyy"},
      {"host", "list_receivers", "yyy-"}, {"host", "gettcpinfo", "yy-y"},    {"host", "getresfile", "yy-y"},
      {"host", "getreceivers", "yy--"},   {"host", "tcpserver", "yy--"},     {"host", "memdump", "yy--"},
      {"host", "debugfile", "y---"},
  };
  for (const Case& c : cases) {
    std::string got;
    for (u32 o = 0; o < RIGHTS_ORIGINS; o++) got += rights_allowed(c.receiver, c.command, o) ? 'y' : '-';
    EXPECT_EQ(got, c.want) << c.receiver << " " << c.command;
  }
}

TEST_F(Rights, ARefusalIsOneLineWithCommandAndOrigin) {
  message* msg = From(MSG_ORIGIN_REMOTE, "gui", "peer_pc:pelux.gui");
  testutil_capture cap;
  EXPECT_FALSE(rights_check(&m_, msg, "lamps", "setvar"));
  EXPECT_TRUE(rights_check(&m_, msg, "lamps", "set"));
  EXPECT_EQ(cap.text(), "lamps: setvar refused from tcp link peer_pc:pelux.gui\n");
  messenger_releasemsg(&m_, m_.threads[0].load(), msg);
}

}  // namespace
