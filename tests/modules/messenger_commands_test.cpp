// The commands to "host": subscriptions, receiver lists, the texts it
// answers, groups, links and the debug switches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "messenger_fixture.h"
#include "modules/messenger/messenger_link.h"
#include "modules/messenger/messenger_modbus.h"
#include "modules/messenger/messenger_rights.h"
#include "modules/messenger/messenger_tcp.h"
#include "runtime/glyph6x13.h"
#include "runtime/os/os_net.h"
#include "storage/resources.h"

namespace {

// A copy of a message's parameters sorted by type. The order within each type is kept, but not how
// integers and strings were mixed, so ints {3, 1} beside strs {"settings.txt"} does not say which
// came first.
struct Reply {
  std::string name;
  std::vector<u32> ints;
  std::vector<std::string> strs;
  std::string data;
};

// Copies everything out of the message, so a Reply can still be compared after the message itself
// is gone. A null name becomes "", since a std::string must not be built from a null pointer.
Reply Read(const message* msg) {
  Reply r;
  r.name = msg->name != nullptr ? msg->name : "";
  for (u32 i = 0; i < msg->count; i++) {
    const msgparam& p = msg->params[i];
    if (p.type == MSG_INT) r.ints.push_back(p.ival);
    if (p.type == MSG_STRING) r.strs.push_back(p.str);
    // For a data parameter ival is the length in bytes. Passing it to assign keeps zero bytes
    // inside the data, which the font comparison relies on.
    if (p.type == MSG_DATA) r.data.assign(static_cast<const char*>(p.ptr), p.ival);
  }
  return r;
}

// What went to other instances.
struct Sent {
  std::string dest, sender;
  Reply msg;
};
// SetUp empties this list before each test, but not g_paged: a test that counts pages has to clear
// that one itself.
std::vector<Sent> g_sent;
// Stands in for the layer that sends on a link. It copies what it needs during the call and keeps
// no pointer to the message.
void CaptureLink(messenger*, message* msg) { g_sent.push_back({msg->destaddr, msg->senderaddr, Read(msg)}); }
// What went to browser sessions.
std::vector<Reply> g_paged;
void CapturePage(messenger*, message* msg, u8) { g_paged.push_back(Read(msg)); }

class HostCommands : public msgtest::Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // "probe" is added before a test adds its own receivers, and the expected receiver lists below
    // depend on that order.
    probe_ = messenger_addreceiver(&m_, Main(), "probe");
    g_sent.clear();
  }

  // Builds the command without sending it, so a test can still add parameters or change its origin
  // before handing it to Run.
  message* Cmd(const char* name) { return Named(Main(), probe_, "host", name); }
  // Sends the command and returns what "probe" got back.
  std::vector<Reply> Run(message* cmd) {
    // One send and one cycle, then the probe's queue is emptied. Whatever was already waiting
    // there, or was broadcast in that cycle, comes back too and in queue order. Tests do not touch
    // a message again after passing it in.
    messenger_sendmessage(&m_, cmd);
    messenger_cycle(&m_);
    std::vector<Reply> got;
    while (message* msg = messenger_getmessage(&m_, Main(), probe_)) got.push_back(Read(msg));
    return got;
  }
  std::vector<Reply> Run(const char* name) { return Run(Cmd(name)); }
  // For commands that answer with one text. Any other shape gives "?", so the caller's comparison
  // fails instead of reading an element that is not there.
  std::string Text(const char* name) {
    auto got = Run(name);
    return got.size() == 1 && got[0].strs.size() == 1 ? got[0].strs[0] : "?";
  }
  // A host link to "peerinst" whose transport the tests do not drive.
  hostlink* AddPeer() {
    // Call this before FromPeer, which takes the link's id from peerlink_. The step hook is
    // cleared after the link is added, so the cycles in Run do not try to move data over a link
    // with nothing behind it.
    hostlink* l = messenger_addhostlink(&m_, 0, LINK_PIPEOPENED, 0, "peerinst", "pelux", 0);
    m_.layers.link.step = nullptr;
    peerlink_ = l->id;
    return l;
  }
  // A command as the peer's "host" sends it over the link.
  message* FromPeer(const char* name) {
    // The local sender id is 0, as no receiver here sent it. Sender address, origin and link id
    // together make it a genuine peer message; the tests for forged messages change one of them at
    // a time.
    message* msg = Named(Main(), 0, "host", name);
    msg_setsenderaddr(msg, "peerinst.host");
    msg->origin = MSG_ORIGIN_LINK;
    msg->originid = peerlink_;
    return msg;
  }
  u32 peerlink_ = 0;
  std::string Addr(const char* rec) { return std::string(m_.hostname) + "." + rec; }
  // A group that does not exist gives the same empty vector as one without members. Tests that
  // care about the difference ask messenger_findgroup.
  std::vector<std::string> Members(const char* group) {
    std::vector<std::string> v;
    msggroup* g = messenger_findgroup(&m_, group);
    // Walks the whole capacity, not a member count, because slots may be free in between: a null
    // pointer or an empty name marks one.
    for (u32 i = 0; g != nullptr && i < g->capacity; i++)
      if (g->members[i] != nullptr && g->members[i][0] != 0) v.push_back(g->members[i]);
    return v;
  }

  u32 probe_ = 0;
};

// Each row sends one command and compares the whole flag byte, so a command that set an extra bit
// would fail as well as one that set none.
TEST_F(HostCommands, SubscriptionsSetTheSendersFlags) {
  struct Case {
    const char* cmd;
    u8 flags;
  } cases[] = {
      {"gettcpconnections", RCV_TCPNOTICES},
      {"getsocketconnections", RCV_PIPENOTICES},
      {"getexternalconnections", RCV_TCPNOTICES | RCV_PIPENOTICES},
      {"getwebconnections", RCV_WEBEVENTS},
      {"gettcpinfo", RCV_TCPINFO},
      {"getmodbusinfo", RCV_MODBUS},
  };
  u32 other = messenger_addreceiver(&m_, Main(), "other");
  for (const Case& c : cases) {
    receiver* r = messenger_findreceiver(&m_, probe_);
    // Cleared for each row, otherwise the bits of earlier commands would add up and the exact
    // comparison below would fail.
    r->flags = 0;
    // "gettcpinfo" answers at once as well.
    EXPECT_EQ(Run(c.cmd).size(), c.flags == RCV_TCPINFO ? 1u : 0u) << c.cmd;
    EXPECT_EQ(r->flags, c.flags) << c.cmd;
    EXPECT_EQ(messenger_findreceiver(&m_, other)->flags, 0) << c.cmd;
  }
  // A linked instance's command has no local sender to subscribe.
  u8 before = messenger_findreceiver(&m_, probe_)->flags;
  // The peer's command has sender id 0, so there is no receiver to mark. The probe must keep the
  // flags left by the last row and not be taken for the sender.
  AddPeer();
  Run(FromPeer("getexternalconnections"));
  EXPECT_EQ(messenger_findreceiver(&m_, probe_)->flags, before);
}

TEST_F(HostCommands, ReceiverListsAndPeerNames) {
  messenger_addreceiver(&m_, Main(), "ctrl");
  hostlink* l = AddPeer();
  // The peer reports its receivers; a later report replaces the first, and
  // both line ends are taken.
  Run(FromPeer("list_receivers"));  // no names: an empty list
  message* first = FromPeer("list_receivers");
  msg_addstring(first, "old\r\n");
  Run(first);
  message* report = FromPeer("list_receivers");
  // Splits into "gui", "lamps" and an empty last line. The empty line is dropped, hence a count of
  // 2, and "old" from the report before is gone.
  msg_addstring(report, "gui\r\nlamps\n\r\n");
  Run(report);
  ASSERT_EQ(l->peerreceivercount, 2u);
  EXPECT_STREQ(l->peerreceivers[0], "gui");
  EXPECT_STREQ(l->peerreceivers[1], "lamps");
  // A sender without a link changes nothing, and neither does a list that
  // names this peer but came over another link or from a module here.
  message* stranger = FromPeer("list_receivers");
  msg_setsenderaddr(stranger, "nobody.host");
  msg_addstring(stranger, "x\r\n");
  Run(stranger);
  message* forged = FromPeer("list_receivers");
  // The address still says peerinst.host, but the link id belongs to another link. The address
  // alone must not be enough to replace a peer's list.
  forged->originid = l->id + 1;
  msg_addstring(forged, "x\r\n");
  Run(forged);
  message* local = FromPeer("list_receivers");
  // Here the link id is right and only the origin is wrong, so the origin has to be checked as
  // well as the id.
  local->origin = MSG_ORIGIN_MODULE;
  msg_addstring(local, "x\r\n");
  Run(local);
  EXPECT_EQ(l->peerreceivercount, 2u);

  // The list commands differ in what they add to this instance's receivers: getreceivers adds the
  // peer's instance name, list_getreceivers adds nothing, getlocalreceivers puts "host" in front,
  // and getallreceivers adds the peer's receivers with their full addresses.
  auto got = Run("getreceivers");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "receivers");
  EXPECT_EQ(got[0].strs, std::vector<std::string>{"probe\r\nctrl\r\npeerinst\r\n"});
  got = Run("list_getreceivers");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "list_receivers");
  EXPECT_EQ(got[0].strs, std::vector<std::string>{"probe\r\nctrl\r\n"});
  got = Run("getlocalreceivers");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "localreceivers");
  EXPECT_EQ(got[0].strs, std::vector<std::string>{"host\r\nprobe\r\nctrl\r\n"});
  // The peers' lines end in LF alone, in the answer and in the broadcast.
  const std::string all = "host\r\nprobe\r\nctrl\r\npeerinst.host\npeerinst.gui\npeerinst.lamps\n";
  got = Run("getallreceivers");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "allreceivers");
  EXPECT_EQ(got[0].strs, std::vector<std::string>{all});
  messenger_groupadd(&m_, "receiverchanges", "probe");
  // receiverchanges holds the time at which a pending change is broadcast. The test sets it by
  // hand and then moves the fake clock one past it, so the next cycle finds it due.
  m_.receiverchanges = messenger_now(&m_) + MESSENGER_CHANGEDELAY;
  msgtest::fakeTick += MESSENGER_CHANGEDELAY + 1;
  got = Run("getlocalreceivers");  // any pass; its answer comes after the broadcast
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "allreceivers");
  EXPECT_EQ(got[0].strs, std::vector<std::string>{all});
}

// A session's receiver name is its key (whoever knows it posts as that
// page): the lists that go to another instance or a page leave the sessions
// out; this user's modules still see them.
TEST_F(HostCommands, SessionNamesStayWithThisUser) {
  // The checks below look for "websess_" alone, so a name that was cut short or partly masked
  // would still be found.
  const std::string session = "websess_" + std::string(30, 'k');
  messenger_addreceiver(&m_, Main(), session.c_str());
  hostlink* tcp = messenger_addhostlink(&m_, 0, LINK_TCPACCEPTED, 0, "tcppeer", nullptr, 0x7F000001);
  ASSERT_NE(tcp, nullptr);
  m_.layers.link.step = nullptr;
  m_.layers.linksend = CaptureLink;
  m_.layers.sessionsend = CapturePage;
  g_paged.clear();
  message* ask = Cmd("list_getreceivers");
  // Address, origin and link id all name the TCP peer, so the answer leaves through linksend into
  // g_sent and the probe's queue gets nothing.
  msg_setsenderaddr(ask, "tcppeer.host");
  ask->origin = MSG_ORIGIN_REMOTE;
  ask->originid = tcp->id;
  Run(ask);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].msg.name, "list_receivers");
  EXPECT_EQ(g_sent[0].msg.strs, std::vector<std::string>{"probe\r\n"});
  // The same command from a module here does show the session, so the name was left out because of
  // who asked and not because the list lacks it.
  auto got = Run("list_getreceivers");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].strs, std::vector<std::string>{"probe\r\n" + session + "\r\n"});

  // The broadcast of changes: a member of another instance or a page gets
  // the list without them.
  g_sent.clear();
  // One member for each way out: the probe's queue, the link (g_sent) and the page (g_paged). The
  // broadcast has to choose its text per member.
  messenger_groupadd(&m_, "receiverchanges", "probe");
  messenger_groupadd(&m_, "receiverchanges", "tcppeer.gui");
  messenger_groupadd(&m_, "receiverchanges", session.c_str());
  m_.receiverchanges = messenger_now(&m_) + MESSENGER_CHANGEDELAY;
  msgtest::fakeTick += MESSENGER_CHANGEDELAY + 1;
  got = Run("getlocalreceivers");
  // The first entry is the broadcast. The answer to getlocalreceivers comes after it and is of no
  // interest here, hence "at least one".
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0].name, "allreceivers");
  ASSERT_EQ(got[0].strs.size(), 1u);
  EXPECT_NE(got[0].strs[0].find(session), std::string::npos);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].msg.strs.at(0).find("websess_"), std::string::npos) << g_sent[0].msg.strs.at(0);
  ASSERT_EQ(g_paged.size(), 1u);
  EXPECT_EQ(g_paged[0].strs.at(0).find("websess_"), std::string::npos) << g_paged[0].strs.at(0);
}

TEST_F(HostCommands, SystemInfo) {
  messenger_addreceiver(&m_, Main(), "lamps");
  message* ext = Cmd("connectexternalmodules");
  // The remote address comes first and the local name second. The text below shows this pair as
  // "cfg ... ==> peerinst.cfg".
  msg_addstring(ext, "peerinst.cfg");
  msg_addstring(ext, "cfg");
  Run(ext);
  messenger_groupadd(&m_, "lamps", "probe");
  hostlink* l = AddPeer();
  message* report = FromPeer("list_receivers");
  msg_addstring(report, "gui\r\n");
  Run(report);
  (void)l;
  // 86400000 ms is the day. The remaining 3723000 ms are 3723 s = 3600 + 2 * 60 + 3.
  msgtest::fakeTick += 86400000ull + 3723000ull;  // 1 day, 01:02:03

  std::string text = Text("info");
  // Taken from the running values, as user and directories differ between machines. Each may be
  // null, and then stands as an empty text.
  std::string head = std::string("program:       prog\nuser@computer: ") + (g_app.user ? g_app.user : "") +
                     "@PC.local\nbindir:        " + (g_app.bindir ? g_app.bindir : "") +
                     "\nappdata:       " + (Main()->datadir ? Main()->datadir : "") +
                     "\nos:            WIN64\nname:          " + std::string(m_.hostname) +
                     "\nrunning:       1d 01:02:03\n";
  // The formatter fills a text field behind the text.
  std::string body = "receivers:\n    probe" + std::string(35, ' ') + " thread 0\r\n    lamps" + std::string(35, ' ') +
                     " thread 0\r\n    cfg" + std::string(37, ' ') + " thread 0 ==> peerinst.cfg\r\n" +
                     "    peerinst\n        gui\ngroups:\n    lamps\n        probe\n";
  // Names are padded to 40 columns: "probe" and "lamps" are 5 + 35, "cfg" is 3 + 37. Lines for
  // receivers here end in CR LF, the peer and group lines in LF alone.
  EXPECT_EQ(text, head + body);
}

TEST_F(HostCommands, DebugSwitches) {
  // These switches belong to the whole process, not to the fixture. The test therefore saves all
  // of them first and puts them back at the end, or later tests would run with changed logging.
  dbgflags& f = g_rt.dbgflags;
  char* savedpath = f.logpath;
  u8 saved[8] = {f.systemmemory, f.memory,           f.messenger, f.mapfile64,
                 f.withthreadid, f.withmilliseconds, f.withdate,  f.withtime};
  u32 savedlevel = f.userlevel;
  dbg_debugon(&f);
  // Set by hand so that "all" is sure to find the date switch on and has to clear it too.
  f.withdate = 1;

  message* all = Cmd("cleardebug");
  msg_addstring(all, "all");
  auto got = Run(all);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "reply_cleardebug");
  EXPECT_EQ(got[0].strs[0], "flags:\r\n\r\noptions:\r\n\r\nuserlevel: 0 0x0 --------\n");

  // The rows build on each other, so their order matters: "memory" set in the second row is still
  // listed in the last. Level 5 is binary 101 and prints as -----*-*, highest bit on the left.
  // "all" works for cleardebug only; setdebug answers "error parameter" and changes nothing, just
  // as an unknown key does.
  struct Case {
    const char* cmd;
    const char* key;
    u32 level;
    const char* reply;
  } cases[] = {
      {"setdebug", "withdate", 0, "flags:\r\n\r\noptions:\r\ndate \r\nuserlevel: 0 0x0 --------\n"},
      {"setdebug", "memory", 0, "flags:\r\nmemory \r\noptions:\r\ndate \r\nuserlevel: 0 0x0 --------\n"},
      {"setdebug", "userlevel", 5, "flags:\r\nmemory \r\noptions:\r\ndate \r\nuserlevel: 5 0x5 -----*-*\n"},
      {"setdebug", "all", 0,
       "error parameter\r\nflags:\r\nmemory \r\noptions:\r\ndate \r\nuserlevel: 5 0x5 -----*-*\n"},
      {"cleardebug", "bogus", 0,
       "error parameter\r\nflags:\r\nmemory \r\noptions:\r\ndate \r\nuserlevel: 5 0x5 -----*-*\n"},
      {"cleardebug", "userlevel", 0, "flags:\r\nmemory \r\noptions:\r\ndate \r\nuserlevel: 0 0x0 --------\n"},
      {"cleardebug", "withdate", 0, "flags:\r\nmemory \r\noptions:\r\n\r\nuserlevel: 0 0x0 --------\n"},
  };
  for (const Case& c : cases) {
    message* msg = Cmd(c.cmd);
    msg_addstring(msg, c.key);
    // A level of 0 in the table means that no integer is sent at all, so "cleardebug userlevel"
    // has to reach 0 without being given a value.
    if (c.level != 0) msg_addint(msg, c.level);
    got = Run(msg);
    ASSERT_EQ(got.size(), 1u) << c.cmd << " " << c.key;
    EXPECT_EQ(got[0].name, std::string("reply_") + c.cmd);
    EXPECT_EQ(got[0].strs[0], c.reply) << c.cmd << " " << c.key;
  }

  // Every switch in the text, in its order, with the log file first.
  dbg_debugon(&f);
  f.withdate = 1;
  char path[] = "/tmp/x.log";
  f.logpath = path;
  got = Run("debugstate");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "reply_debugstate");
  EXPECT_EQ(got[0].strs[0],
            "stdout to file: /tmp/x.log\nflags:\r\nsystemmemory memory messenger mapfile64 \r\noptions:\r\n"
            "threadid milliseconds date time \r\nuserlevel: 1 0x1 -------*\n");

  // logpath points at the local array path, so the old pointer must be back before this function
  // returns.
  f.logpath = savedpath;
  // The order must match that of saved above, because values are put back by index.
  std::atomic<u8>* sw[8] = {&f.systemmemory, &f.memory,           &f.messenger, &f.mapfile64,
                            &f.withthreadid, &f.withmilliseconds, &f.withdate,  &f.withtime};
  for (int i = 0; i < 8; i++) sw[i]->store(saved[i]);
  f.userlevel = savedlevel;
}

TEST_F(HostCommands, MemoryDumpOnlyForThisUser) {
  auto got = Run("memdump");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "memory dump");
  ASSERT_EQ(got[0].strs.size(), 1u);
  EXPECT_NE(got[0].strs[0].find("*** debugmem ***"), std::string::npos);

  // The first two rows are refused for their origin. The third has a module's origin, but its
  // sender name begins like a session's, and that alone is enough for a refusal.
  struct Case {
    u8 origin;
    const char* sender;
  } refused[] = {{MSG_ORIGIN_REMOTE, nullptr}, {MSG_ORIGIN_SESSION, nullptr}, {MSG_ORIGIN_MODULE, "websess_1"}};
  for (const Case& c : refused) {
    message* msg = Cmd("memdump");
    msg->origin = c.origin;
    if (c.sender != nullptr) msg_setsender(msg, c.sender);
    // Capturing starts just before the command runs, so the log can be checked twice: it must hold
    // the refusal, and none of the dump may have slipped into it.
    testutil_capture cap;
    got = Run(msg);
    std::string log = cap.text();
    EXPECT_TRUE(got.empty()) << int(c.origin);
    EXPECT_NE(log.find("host: memdump refused from "), std::string::npos) << log;
    EXPECT_EQ(log.find("debugmem"), std::string::npos);
  }
}

TEST_F(HostCommands, Groups) {
  u32 sink = messenger_addreceiver(&m_, Main(), "sink");
  // The group to join may come as a string parameter, as here, or behind "=" in the command's
  // name, as in the next command. Both add the sender.
  message* join = Cmd("connectgroupreceiver");
  msg_addstring(join, "lamps");
  Run(join);
  Run("connectgroupreceiver=other");
  // Adds the receiver named in the last string and not the sender, which is why "sink" and not a
  // second "probe" shows up in the list below.
  message* tomain = Cmd("connectgrouprectomain");
  msg_addint(tomain, 7);
  msg_addstring(tomain, "lamps");
  msg_addstring(tomain, "sink");
  Run(tomain);
  AddPeer();
  message* remote = FromPeer("connectgroupreceiver");
  // A member from another instance is stored with its full address, since that is what a group
  // message needs to find the link again.
  msg_setsenderaddr(remote, "peerinst.gui");
  msg_addstring(remote, "lamps");
  Run(remote);
  EXPECT_EQ(Members("lamps"), (std::vector<std::string>{"probe", "sink", "peerinst.gui"}));
  EXPECT_EQ(Members("other"), std::vector<std::string>{"probe"});

  // A group message to "host" goes to the members, and is not obeyed.
  m_.layers.linksend = CaptureLink;
  // The sender is itself a member and still gets its own copy. The name "quit" is chosen because a
  // plain message of that name to "host" does set g_rt.quit, so the 0 at the end shows that it was
  // only passed on.
  message* gm = messenger_newgroupmessage(&m_, Main(), sink, "lamps");
  msg_setname(gm, "quit");
  msg_addint(gm, 9);
  auto got = Run(gm);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "quit");
  EXPECT_EQ(got[0].ints, std::vector<u32>{9});
  EXPECT_EQ(Drain(Main(), sink), std::vector<std::string>{"quit"});
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].dest, "peerinst.gui");
  EXPECT_EQ(g_sent[0].sender, Addr("sink"));
  EXPECT_EQ(g_rt.quit.load(), 0);
}

// A TCP link joins the GUIs' group and no other, with a few names of its
// own (each costs a copy of every lamp list); its names go with the link.
TEST_F(HostCommands, ATcpLinkJoinsTheLampsGroupOnlyWithAFewNames) {
  // Dialled by us: nothing is sent on the link (whose transport the test
  // does not drive) when it comes up.
  hostlink* tcp = messenger_addhostlink(&m_, 0, LINK_TCPCONNECTED, 0, "tcppeer", nullptr, 0x7F000001);
  ASSERT_NE(tcp, nullptr);
  m_.layers.link.step = nullptr;
  // Sends one join as the TCP peer and returns what was logged. An empty text means that it was
  // accepted.
  auto join = [&](const std::string& from, const char* name, const char* group) {
    message* msg = Named(Main(), 0, "host", name);
    msg_setsenderaddr(msg, from.c_str());
    msg->origin = MSG_ORIGIN_REMOTE;
    msg->originid = tcp->id;
    if (group != nullptr) msg_addstring(msg, group);
    testutil_capture cap;
    Run(msg);
    return cap.text();
  };
  EXPECT_EQ(join("tcppeer.gui", "connectgroupreceiver", "receiverchanges"),
            "host: connectgroupreceiver to a group other than lamps refused from tcp link tcppeer.gui\n");
  EXPECT_NE(join("tcppeer.gui", "connectgroupreceiver=other", nullptr), "");
  // A refused join must not leave an empty group behind, so the lookup has to give null and not
  // just a group without members.
  EXPECT_EQ(messenger_findgroup(&m_, "receiverchanges"), nullptr);
  EXPECT_EQ(messenger_findgroup(&m_, "other"), nullptr);
  std::string refusals;
  // The names gui0 to gui9 join in turn until RIGHTS_ORIGINMEMBERS is reached. The rest are
  // refused, gui9 as the last of them among these.
  for (u32 k = 0; k < 10; k++) refusals += join("tcppeer.gui" + std::to_string(k), "connectgroupreceiver", "lamps");
  // Counts by prefix. The dot belongs to it, so an instance whose name merely starts with
  // "tcppeer" would not be counted.
  EXPECT_EQ(messenger_groupcount(&m_, "lamps", "tcppeer."), static_cast<u32>(RIGHTS_ORIGINMEMBERS));
  EXPECT_NE(refusals.find("host: connectgroupreceiver beyond its members refused from tcp link tcppeer.gui9"),
            std::string::npos)
      << refusals;
  // The limit is already reached here, so a known name has to be recognised before the members are
  // counted.
  EXPECT_EQ(join("tcppeer.gui0", "connectgroupreceiver", "lamps"), "") << "a name it has is no new one";
  messenger_linkend(&m_, tcp);
  EXPECT_EQ(Members("lamps"), std::vector<std::string>{});
}

TEST_F(HostCommands, ExternalModulesAndGroups) {
  AddPeer();
  m_.layers.linksend = CaptureLink;
  // A message for "cfg" waits until the name exists, then goes to the peer.
  Send(Main(), probe_, "cfg", "getvalue");
  EXPECT_EQ(m_.undeliveredcount, 1u);
  message* ext = Cmd("connectexternalmodules");
  // Creating the name also releases what was waiting for it: undeliveredcount goes from 1 to 0 and
  // "getvalue" reaches the link before "again".
  msg_addstring(ext, "peerinst.cfg");
  msg_addstring(ext, "cfg");
  Run(ext);
  EXPECT_EQ(m_.undeliveredcount, 0u);
  receiver* r = messenger_findname(&m_, "cfg", false, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->alias, "peerinst.cfg");
  Send(Main(), probe_, "cfg", "again");

  message* grp = Cmd("connect2externalgroup");
  msg_addstring(grp, "peerinst");
  msg_addstring(grp, "lamps");
  msg_addstring(grp, "gui");
  Run(grp);
  ASSERT_EQ(g_sent.size(), 3u);
  EXPECT_EQ(g_sent[0].dest, "peerinst.cfg");
  EXPECT_EQ(g_sent[0].msg.name, "getvalue");
  EXPECT_EQ(g_sent[1].msg.name, "again");
  EXPECT_EQ(g_sent[2].dest, "peerinst.host");
  // The request goes out in the name of "gui" although the probe gave the command. The receiving
  // side adds the sender's address to the group, so this decides who gets the group's messages.
  EXPECT_EQ(g_sent[2].sender, Addr("gui"));
  EXPECT_EQ(g_sent[2].msg.name, "connectgroupreceiver");
  EXPECT_EQ(g_sent[2].msg.strs, std::vector<std::string>{"lamps"});
}

TEST_F(HostCommands, ConnectAndDisconnectAll) {
  testutil_tempdir dir("hostcmd");
  testutil_savedenv env("XDG_RUNTIME_DIR");
  // Points to an empty temporary directory, so a real instance running for the same user cannot
  // answer. The saved value is taken first, while the old setting is still there.
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  linkstate* ls = messenger_links(&m_);
  message* pipe = Cmd("connect");
  msg_addstring(pipe, "absentpipe");
  Run(pipe);
  EXPECT_EQ(ls->outgoing, 1u);
  EXPECT_EQ(ls->pipecount, 1u) << "the pipe is retried";
  Run("connect");  // empty: nothing
  EXPECT_EQ(ls->outgoing, 1u);
  message* tcp = Cmd("connect");
  // The colon makes this a TCP address and not a pipe name: pipecount stays at 1. Host and port
  // are taken from the first two parts, and the third does not disturb them.
  msg_addstring(tcp, "localhost:4711:x");
  Run(tcp);
  EXPECT_EQ(ls->pipecount, 1u);
  tcpstate* ts = messenger_tcpmade(&m_);
  ASSERT_NE(ts, nullptr);
  ASSERT_EQ(ts->connectcount, 1u);
  EXPECT_STREQ(ts->connects[0].host, "localhost");
  EXPECT_EQ(ts->connects[0].port, 4711u);
  // A ninth connect slot is refused.
  for (int i = 0; i < 9; i++) {
    // With localhost's slot these make ten requests. The same address given again takes a new slot
    // each time, so the count runs up to TCP_SLOTS and stops there.
    message* more = Cmd("connect");
    msg_addstring(more, "127.0.0.1:1");
    Run(more);
  }
  EXPECT_EQ(ts->connectcount, static_cast<u32>(TCP_SLOTS));

  hostlink* l = AddPeer();
  Run("disconnectall");
  // An ended link is known by its id 0.
  EXPECT_EQ(l->id, 0u);
  EXPECT_EQ(ls->pipecount, 0u);
  EXPECT_EQ(ls->outgoing, 0u);
  EXPECT_EQ(ts->connectcount, 0u);
}

// "connect" is obeyed from any sender, a linked peer too: only as many pipe
// connections as the TCP layer has connect slots are kept, and a pipe that
// never opens is tried at a backed-off pace rather than on every tick.
TEST_F(HostCommands, ConnectsAreBoundedAndRetriedAtABackedOffPace) {
  testutil_tempdir dir("hostcmd");
  testutil_savedenv env("XDG_RUNTIME_DIR");
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  testutil_capture cap;
  // absent0 to absent7 take the eight places and absent8 is the first one refused. The clock
  // stands still during this loop, so no retry time passes yet.
  for (int i = 0; i < 2000; i++) {
    message* c = Cmd("connect");
    msg_addstring(c, ("absent" + std::to_string(i)).c_str());
    Run(c);
  }
  linkstate* ls = messenger_links(&m_);
  EXPECT_EQ(ls->pipecount, static_cast<u32>(LINK_CONNECTS));
  EXPECT_NE(cap.text().find("pipe absent8 refused: 8 connections already\n"), std::string::npos);
  const u32 seconds = 10;
  // The clock moves one tick per cycle, as in real running. One big jump would let a waiting pipe
  // try once where it should have tried many times.
  for (u32 t = 0; t < seconds * 1000 / LINK_TICKMS; t++) {
    msgtest::fakeTick += LINK_TICKMS;
    messenger_cycle(&m_);
  }
  u32 waiting = 0;
  for (u32 i = 0; i < ls->pipecap; i++) {
    pipelink* p = ls->pipes[i];
    if (p == nullptr || p->hs.state != LINKHS_RETRYOPEN) continue;
    waiting++;
    // Every tick would be 1000 tries; at most one per LINK_RETRYMAXMS once backed off.
    EXPECT_LE(p->failures, seconds * 1000 / LINK_RETRYMAXMS + 8) << p->pipename;
    // The lower limit is one try per LINK_RETRYMAXMS over the ten seconds. The 8 extra in the
    // upper limit leave room for the first tries, whose delays are still shorter than that.
    EXPECT_GE(p->failures, seconds * 1000 / LINK_RETRYMAXMS) << p->pipename << " is still tried";
  }
  EXPECT_EQ(waiting, static_cast<u32>(LINK_CONNECTS));
  Run("disconnectall");
  message* again = Cmd("connect");
  msg_addstring(again, "absent-again");
  Run(again);
  EXPECT_EQ(ls->pipecount, 1u) << "room again once the others are gone";
}

TEST(LinkRetry, DelayDoublesFromTheTickUpToItsBound) {
  // Each failure doubles the delay: 0 gives one tick, 5 gives 2^5 = 32 ticks, and from 6 on the
  // bound applies. The last two rows matter because shifting a u32 by such a count is undefined in
  // C++, so the count has to be limited before any shift.
  const u32 cases[][2] = {{0, LINK_TICKMS},     {1, 2 * LINK_TICKMS},    {2, 4 * LINK_TICKMS},  {5, 32 * LINK_TICKMS},
                          {6, LINK_RETRYMAXMS}, {1000, LINK_RETRYMAXMS}, {~0u, LINK_RETRYMAXMS}};
  for (const auto& c : cases) EXPECT_EQ(link_retrydelay(c[0]), c[1]) << c[0];
}

TEST_F(HostCommands, FontAndArchiveFiles) {
  auto got = Run("getf6x13");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "font6x13");
  EXPECT_EQ(got[0].data, std::string(reinterpret_cast<const char*>(image_getfont6x13()), GLYPH6X13_BYTES));

  resources res;
  resources_init(&res, main_.mem);
  u32 len = 0;
  const u8* want = resources_get(&res, "settings.txt", &len);
  ASSERT_NE(want, nullptr);
  // Copied before resources_free, since the bytes belong to the opened archive.
  std::string wanted(reinterpret_cast<const char*>(want), len);
  resources_free(&res);
  message* found = Cmd("getresfile");
  msg_addstring(found, "settings.txt");
  msg_addint(found, 3);
  got = Run(found);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "resfile");
  EXPECT_EQ(got[0].strs, std::vector<std::string>{"settings.txt"});
  // The first integer is the number from the request, sent back so that the asker can match the
  // answer. The second is 1 for a file that was found and 0 for a missing one.
  EXPECT_EQ(got[0].ints, (std::vector<u32>{3, 1}));
  EXPECT_EQ(got[0].data, wanted);

  message* missing = Cmd("getresfile");
  msg_addstring(missing, "gui/nothing.txt");
  msg_addint(missing, 4);
  testutil_capture cap;
  got = Run(missing);
  EXPECT_EQ(cap.text(), "error resfile gui/nothing.txt\n");
  // A missing file is still answered, with its number and no data, so the asker is not left
  // waiting.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ints, (std::vector<u32>{4, 0}));
  EXPECT_TRUE(got[0].data.empty());
}

TEST_F(HostCommands, UnknownLoggedNumberedIgnored) {
  {
    testutil_capture cap;
    Run("nosuchcommand");
    std::string log = cap.text();
    EXPECT_NE(log.find("message " + Addr("probe") + " => " + Addr("host") + ":"), std::string::npos) << log;
    EXPECT_NE(log.find("nosuchcommand"), std::string::npos) << log;
  }
  testutil_capture cap;
  message* numbered = Named(Main(), probe_, "x", "x");
  numbered = Named(Main(), probe_, "host", "x");
  // The number makes the difference: the same kind of unknown command is logged without one and
  // passed over silently with one.
  msg_setnumber(numbered, 7);
  Run(numbered);
  EXPECT_EQ(cap.text(), "");
}

TEST_F(HostCommands, ServersInfoAndOwnAddress) {
  auto got = Run("gettcpinfo");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "tcpinfo");
  EXPECT_EQ(got[0].ints, (std::vector<u32>{0, 0}));
  message* srv = Cmd("tcpserver");
  msg_addint(srv, 0);  // no port: refused
  testutil_capture cap;
  Run(srv);
  EXPECT_EQ(cap.text(), "tcp server 0 refused\n");
  got = Run("getownip");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "ownip");
  EXPECT_EQ(got[0].ints.size(), 4u);
  Run("getmodbusinfo");
  // getmodbusinfo does two things: it switches the Modbus part on, creating its state if needed,
  // and subscribes the sender.
  ASSERT_NE(messenger_modbusmade(&m_), nullptr);
  EXPECT_EQ(messenger_modbusmade(&m_)->enabled, 1);
  EXPECT_TRUE(messenger_findreceiver(&m_, probe_)->flags & RCV_MODBUS);
}

// Who may command "host": this instance's modules and this user's instances
// over pipes everything but the log file; a page what it needs; an instance
// over TCP what a link and a remote GUI need. A sender address says nothing
// by itself (a pipe peer writing another name never gets its frame in:
// messenger_frame_test).
TEST_F(HostCommands, CommandsByOrigin) {
  testutil_tempdir dir("hostcmd");
  hostlink* pipe = AddPeer();
  hostlink* tcp = messenger_addhostlink(&m_, 0, LINK_TCPACCEPTED, 0, "tcppeer", nullptr, 0x7F000001);
  ASSERT_NE(tcp, nullptr);
  std::string logfile = dir.path() + "/log.txt";
  // The rows that may do nearly everything come first. They leave unit 0 in place with 1 in
  // register 1, which the refused rows later check for an unchanged value.
  struct From {
    const char* what;
    u8 origin;
    u32 originid;
    std::string sender;  // sender address ("" = the probe's own)
    std::string rec;     // sender receiver ("" = the probe)
    bool local;
  } froms[] = {
      {"own module", MSG_ORIGIN_MODULE, 0, "", "", true},
      {"pipe peer", MSG_ORIGIN_LINK, pipe->id, "peerinst.ctrl", "peerinst.ctrl", true},
      {"tcp peer", MSG_ORIGIN_REMOTE, tcp->id, "tcppeer.ctrl", "tcppeer.ctrl", false},
      {"tcp peer posing as us", MSG_ORIGIN_REMOTE, tcp->id, "", "", false},
      {"session", MSG_ORIGIN_SESSION, 1, "", "websess_" + std::string(30, 'a'), false},
      {"module posing as a session", MSG_ORIGIN_MODULE, 0, "", "websess_" + std::string(30, 'a'), false},
  };
  for (const From& f : froms) {
    // Starts from a normal probe message and then overwrites origin, link id and sender as the row
    // says. An empty text leaves the probe's own value, which is how "posing as us" keeps a local
    // address with a remote origin.
    auto send = [&](const char* name, std::function<void(message*)> fill) {
      message* msg = Cmd(name);
      if (fill) fill(msg);
      msg->origin = f.origin;
      msg->originid = f.originid;
      if (!f.rec.empty()) msg_setsender(msg, f.rec.c_str());
      if (!f.sender.empty()) msg_setsenderaddr(msg, f.sender.c_str());
      testutil_capture cap;
      Run(msg);
      return cap.text();
    };
    // Only this process's own modules choose where it writes its log.
    if (f.origin != MSG_ORIGIN_MODULE || !f.local) {
      std::string log = send("debugfile", [&](message* m) { msg_addstring(m, logfile.c_str()); });
      EXPECT_EQ(log.find("host: debugfile refused from "), 0u) << f.what << log;
      // The refusal has to come before the file is opened, or an empty log file would be left
      // behind.
      EXPECT_NE(access(logfile.c_str(), F_OK), 0) << f.what;
    }
    if (f.local) {
      std::string log = send("modbus_setbyte", [](message* m) {
        msg_addint(m, 0);
        msg_addint(m, 1);
        msg_addint(m, 1);
      });
      EXPECT_EQ(log, "") << f.what;
      ASSERT_NE(messenger_modbusmade(&m_), nullptr) << f.what;
      EXPECT_NE(messenger_modbusmade(&m_)->units[0], nullptr) << f.what;
      // The commands below must be refused, so they are not sent for permitted senders: "quit"
      // would be obeyed and set the process-wide flag.
      continue;
    }
    send("quit", nullptr);
    EXPECT_EQ(g_rt.quit.load(), 0) << f.what;
    send("modbus_setbyte", [](message* m) {
      msg_addint(m, 0);
      msg_addint(m, 999999);
      msg_addint(m, 1);
    });
    modbusstate* ms = messenger_modbusmade(&m_);
    EXPECT_TRUE(ms == nullptr || ms->units[0] == nullptr || modbus_getregister(ms->units[0], 1) == 1) << f.what;
    // 4711 is a usable port, unlike the 0 that is refused for any sender, so a server count of 0
    // here comes from the sender's rights.
    send("tcpserver", [](message* m) { msg_addint(m, 4711); });
    EXPECT_TRUE(messenger_tcpmade(&m_) == nullptr || messenger_tcpmade(&m_)->servercount == 0) << f.what;
    // The counterpart to the refusals: joining "lamps" stays open to these senders, and an empty
    // log shows that it was accepted.
    std::string log = send("connectgroupreceiver", [](message* m) { msg_addstring(m, "lamps"); });
    EXPECT_EQ(log, "") << f.what;
  }
}

TEST_F(HostCommands, QuitAndSend2Int) {
  Run("quit");
  EXPECT_EQ(g_rt.quit.load(), 1);
  EXPECT_STREQ(g_rt.quittext, "messenger quit");
  // The quit state belongs to the process and would otherwise still be set for the tests that
  // follow.
  g_rt.quit = 0;
  g_rt.quitready = 0;
  g_rt.quittext[0] = 0;

  // The second value has its top bit set and must arrive unchanged as a u32. The message is
  // fetched without a messenger_cycle in between.
  messenger_send2int(&m_, Main(), probe_, "probe", "pair", 3, 0xFFFFFFFEu);
  message* msg = messenger_getmessage(&m_, Main(), probe_);
  ASSERT_NE(msg, nullptr);
  Reply r = Read(msg);
  EXPECT_EQ(r.name, "pair");
  EXPECT_EQ(r.ints, (std::vector<u32>{3, 0xFFFFFFFEu}));
  // A thread the messenger has never seen makes nothing.
  hostthread* stranger = NewWorker();
  // Counts the blocks in the new worker's own memory, so anything set up for it on the side would
  // show, even if no message arrived.
  u32 before = msgtest::LiveBlocks(workers_.back()->mem);
  messenger_send2int(&m_, stranger, 5, "probe", "pair", 1, 2);
  EXPECT_EQ(msgtest::LiveBlocks(workers_.back()->mem), before);
  EXPECT_EQ(messenger_getmessage(&m_, Main(), probe_), nullptr);
}

}  // namespace
