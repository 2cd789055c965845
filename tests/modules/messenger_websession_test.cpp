// Browser sessions over real sockets: the prepared reply blocks, the long
// poll, keepalives and the end of a session, posted messages, direct
// requests and the limits on sessions and their queues.
#include <deque>
#include <set>
#include <string>

#include "modules/messenger/messenger_link.h"
#include "modules/messenger/messenger_rights.h"
#include "net_fixture.h"
#include "support/allocfail.h"
#include "support/memcheck.h"

namespace {

using nettest::Fixture;
using nettest::Note;

class Session : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    port_ = a_.Serve();
  }
  // A new session through the index page; its id.
  std::string Open() {
    int fd = Connect(port_);
    SendAll(fd, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return IdOf(ReceiveReply(fd));
  }
  // The session id an index page names ("" when it names none: refused).
  static std::string IdOf(const std::string& page) {
    size_t at = page.find(".js?");
    return at == std::string::npos ? std::string() : page.substr(at + 4, 30);
  }
  // A load of the page from an address, its connection closed after: the
  // session's id ("" when refused) and, when asked, the reply.
  std::string Load(u32 port, const std::string& from, std::string* reply = nullptr) {
    int fd = Connect(port, from.c_str());
    SendAll(fd, "GET / HTTP/1.1\r\n\r\n");
    std::string page = ReceiveReply(fd);
    Hangup(fd);
    if (reply != nullptr) *reply = page;
    return IdOf(page);
  }
  // The test's end of a connection closes (before the hub's).
  void Hangup(int fd) {
    close(fd);
    fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
  }
  int Poll(const std::string& id) {
    int fd = Connect(port_);
    SendAll(fd, "GET /vx3gfs?websession=" + id + "&rnd=1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    return fd;
  }
  std::string Post(const std::string& id, const std::string& body, bool* closed = nullptr) {
    int fd = Connect(port_);
    SendAll(fd, "POST /vx3cmd?websession=" + id + "&rnd=2 HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
    return ReceiveReply(fd, closed);
  }
  void ToSession(const std::string& rec, const char* name, const char* text = nullptr) {
    message* msg = messenger_newmessage(&a_.m, &a_.host, a_.probe, rec.c_str());
    msg_setname(msg, name);
    if (text != nullptr) msg_addstring(msg, text);
    messenger_sendmessage(&a_.m, msg);
  }
  static std::string Body(const std::string& reply) {
    size_t h = reply.find("\r\n\r\n");
    return h == std::string::npos ? "" : reply.substr(h + 4);
  }
  // The frame's name (at the offset its header gives).
  static std::string FrameName(const std::string& f) {
    if (f.size() < 48) return "";
    u32 off = 0;
    memcpy(&off, f.data() + 12, 4);
    return off < f.size() ? std::string(f.c_str() + off) : "";
  }
  u32 port_ = 0;
};

// The block is the length, then the whole reply: a head and the frame the
// links would carry.
TEST_F(Session, PreparedBlockHoldsTheReplyAndTheFrame) {
  message* msg = messenger_newmessage(&a_.m, &a_.host, a_.probe, "websess_x");
  msg_setname(msg, "hello");
  msg_addint(msg, 7);
  u32 flen = 0;
  u8* frame = messenger_frame(&a_.m, msg, &flen);
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Security-Policy: default-src 'self' "
      "'unsafe-inline' 'unsafe-eval' data: ; img-src 'self' data: ; \r\nContent-Length: " +
      std::to_string(flen) + "\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n";
  for (u8 cacheable : {0, 1}) {
    u32 blen = 0;
    u8* b = web_framereply(&a_.m, msg, cacheable, &blen);
    ASSERT_NE(b, nullptr);
    u32 v = 0;
    memcpy(&v, b, 4);
    EXPECT_EQ(v, blen);
    std::string want = head;
    if (cacheable) want.replace(want.find("no-cache"), 8, " max-age=30");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b) + 4, want.size()), want);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b) + 4 + want.size(), flen),
              std::string(reinterpret_cast<char*>(frame), flen));
    EXPECT_EQ(blen, 4 + want.size() + flen);
    memory_free(a_.mem, b);
  }
  memory_tfree(a_.mem, frame);
  messenger_releasemsg(&a_.m, messenger_threadctx(&a_.m, &a_.host), msg);
}

TEST_F(Session, QueuedMessagesOnePerPollAndSubMessengers) {
  std::string id = Open();
  ASSERT_EQ(id.size(), 30u);
  for (const char* name : {"one", "two", "three"}) ToSession("websess_" + id, name);
  webstate* ws = messenger_webmade(&a_.m);
  websession* s = websession_find(&a_.m, id.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_GT(s->queued, 0u);
  int fd = Poll(id);
  for (const char* name : {"one", "two", "three"}) {
    std::string f = Body(ReceiveReply(fd));
    EXPECT_EQ(FrameName(f), name);
    EXPECT_EQ(f.substr(0, 4), std::string("vx3\0", 4));
    SendAll(fd, "GET /vx3gfs?websession=" + id + "&rnd=1 HTTP/1.1\r\n\r\n");
  }
  EXPECT_EQ(s->queued, 0u);  // counted in and out by one measure
  EXPECT_GT(s->total, 0u);
  // The poll waits; a message for a sub-messenger starts with "s".
  a_.Command("createwebmessenger", [&](message* msg) { msg_addstring(msg, "gui"); });
  Pump();
  EXPECT_EQ(messenger_findname(&a_.m, ("websess_" + id + "_gui").c_str(), false, nullptr), nullptr)
      << "only a session's own receiver opens sub-messengers";
  std::string sub = "websess_" + id + "_gui";
  ASSERT_NE(messenger_addreceiver(&a_.m, &a_.host, sub.c_str()), 0u);
  ToSession(sub, "forsub");
  std::string f = Body(ReceiveReply(fd));
  EXPECT_EQ(f[0], 's');
  EXPECT_EQ(FrameName(f), "forsub");
  EXPECT_EQ(ws->live, 1u);
}

TEST_F(Session, KeepaliveExpiryAndClosedPoll) {
  a_.Command("getwebconnections");
  std::string id = Open();
  a_.Drain();
  int fd = Poll(id);
  // No traffic: a keepalive answers the poll within 10 s.
  bool closed = false;
  std::string got = ReceiveReply(fd, &closed, 12, 1000);
  EXPECT_EQ(FrameName(Body(got)), "keepalive") << closed << got;
  // The page closes its poll: the session ends, its sub-messenger too.
  SendAll(fd, "GET /vx3gfs?websession=" + id + "&rnd=1 HTTP/1.1\r\n\r\n");
  std::string sub = "websess_" + id + "_gui";
  messenger_addreceiver(&a_.m, &a_.host, sub.c_str());
  messenger_groupadd(&a_.m, "lamps", (std::string(a_.m.hostname) + "." + sub).c_str());
  Pump();
  close(fd);
  fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
  PumpUntil([&] { return websession_find(&a_.m, id.c_str()) == nullptr; }, 20);
  EXPECT_EQ(websession_find(&a_.m, id.c_str()), nullptr);
  EXPECT_EQ(messenger_findname(&a_.m, sub.c_str(), false, nullptr), nullptr);
  EXPECT_EQ(messenger_findname(&a_.m, ("websess_" + id).c_str(), false, nullptr), nullptr);
  msggroup* g = messenger_findgroup(&a_.m, "lamps");
  for (u32 i = 0; g != nullptr && i < g->capacity; i++) EXPECT_TRUE(g->members[i] == nullptr || g->members[i][0] == 0);
  std::vector<Note> n = a_.Drain();
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back().name, "webdisconnected");
  EXPECT_EQ(n.back().strs[0], id);

  // Nobody polls: the session ends WEB_FIRSTPOLLMS after it was made.
  id = Open();
  PumpUntil([&] { return false; }, WEB_FIRSTPOLLMS / 1000 - 1, 1000);
  EXPECT_NE(websession_find(&a_.m, id.c_str()), nullptr);
  PumpUntil([&] { return false; }, 2, 1000);
  EXPECT_EQ(websession_find(&a_.m, id.c_str()), nullptr);
  // A poll for an unknown session is told to reload.
  EXPECT_EQ(Body(ReceiveReply(Poll(id))), "rl");
}

// A page keeps its session however slowly it polls (a busy or throttled
// browser, a hidden tab): each poll starts the session's life anew, even
// when a keepalive was already waiting for it. Only a page silent for a
// whole session life after a poll loses it. The hub's clock goes by whole
// seconds.
TEST_F(Session, PolledSessionsLiveAndSilentOnesEnd) {
  struct Case {
    const char* what;
    u32 gapms;  // from one answer to the next poll
    u32 polls;
    bool kept;
  } cases[] = {
      {"every 12 s", 12000, 16, true},
      {"every 20 s", 20000, 10, true},
      {"silent for a session's life", WEB_SESSIONMS + 2000, 1, false},
  };
  for (const Case& k : cases) {
    std::string id = Open();
    ASSERT_EQ(id.size(), 30u) << k.what;
    int first = Poll(id);
    ASSERT_EQ(FrameName(Body(ReceiveReply(first, nullptr, 15, 1000))), "keepalive") << k.what;
    Hangup(first);
    for (u32 i = 0; i < k.polls; i++) {
      PumpUntil([] { return false; }, k.gapms / 1000, 1000);
      int fd = Poll(id);
      std::string got = Body(ReceiveReply(fd, nullptr, 15, 1000));
      Hangup(fd);
      if (k.kept) {
        ASSERT_EQ(FrameName(got), "keepalive") << k.what << ", poll " << i << ": " << got;
      } else {
        EXPECT_EQ(got, "rl") << k.what;
      }
    }
    EXPECT_EQ(websession_find(&a_.m, id.c_str()) != nullptr, k.kept) << k.what;
  }
}

// A page on a slow link takes its script at the link's pace, 210 s at 20
// kbit/s: longer than a reply's time (TCP_SENDMS) and than a session's
// life. The script goes on while the page takes it, and a session whose
// page has not polled yet lives until the page can poll. A link or a proxy
// may instead take all of the script from the hub at once and hold it on
// the way: the page polls only once its last byte has come. Bounds: a page
// that never polls loses its session WEB_FIRSTPOLLMS after the hub sent its
// script; a reply its page stops taking ends WEB_SENDSTALLMS after its last
// bytes went. The script is of the program's size; the hub's clock goes by
// whole seconds.
TEST_F(Session, APageOnASlowLinkKeepsItsSessionUntilItPolls) {
  const u32 rate = 2500;  // bytes a second: 20 kbit/s
  struct Case {
    const char* what;
    bool held;      // the script taken at once (else as the link takes it)
    u32 takeonly;   // the page takes no more than so many bytes (0: all)
    u32 pollafter;  // seconds after the script's end the page polls
    bool kept;      // the session is there for that poll
  } cases[] = {
      {"taken at the link's pace", false, 0, 1, true},
      {"held on the way", true, 0, 0, true},
      {"held on the way, never polled", true, 0, WEB_FIRSTPOLLMS / 1000 + 2, false},
      {"not taken after 100 KB", false, 100000, 0, true},
  };
  u32 slow = nettest::FreePort();
  // The hub's socket buffer of a slow link's window.
  ASSERT_TRUE(messenger_addserver(&a_.m, slow, 4096, 1));
  Pump();
  UseArchive({{"web/index.html", "<html>\n<head></head>\n<body>\n</body>\n</html>\n"},
              {"web/js/program.js", std::string(530000, 'x')}});
  for (const Case& k : cases) {
    std::string id = Open();
    ASSERT_EQ(id.size(), 30u) << k.what;
    const std::string ask = "GET /pelux.js?" + id + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::string got;
    size_t total = 0;
    u32 seconds = 0;
    bool end = false;
    if (k.held) {
      int fd = Connect(port_);
      SendAll(fd, ask);
      got = ReceiveReply(fd);
      total = got.size();
      Hangup(fd);
      // The link brings it to the page meanwhile.
      const u32 onitsway = static_cast<u32>(total / rate) + 1;
      PumpUntil([] { return false; }, onitsway, 1000);
      seconds = onitsway;
    } else {
      int fd = ConnectSmall(slow);
      SendAll(fd, ask);
      got = Receive(fd, 4096, nullptr, 3000, 0);
      size_t cl = got.find("Content-Length: ");
      ASSERT_NE(cl, std::string::npos) << k.what << ": " << got.substr(0, 200);
      total = got.find("\r\n\r\n") + 4 + std::stoul(got.substr(cl + 16));
      const size_t want = k.takeonly != 0 ? k.takeonly : total;
      // The link's pace, a second of the hub's clock at a time.
      while (got.size() < want && !end && seconds < 400) {
        Pump(1000);
        seconds++;
        char buf[65536];
        for (size_t take = std::min<size_t>(rate, want - got.size()); take != 0;) {
          ssize_t r = recv(fd, buf, std::min(take, sizeof(buf)), MSG_DONTWAIT);
          if (r == 0) end = true;
          if (r <= 0) break;
          got.append(buf, static_cast<size_t>(r));
          take -= static_cast<size_t>(r);
        }
        for (u32 i = 0; i < 20; i++) Pump(0);
      }
      if (k.takeonly != 0) {
        // Nothing more is taken: the hub gives up the reply at its bound,
        // not sooner. (Its end waits behind the bytes the page has not
        // taken: the hub's table tells.)
        auto ended = [&] {
          tcpstate* ts = messenger_tcpmade(&a_.m);
          for (u32 i = 0; i < ts->conncap; i++)
            if (ts->conns[i] != nullptr && ts->conns[i]->state != CONN_FREE && tcpconn_sending(ts->conns[i]))
              return false;
          return true;
        };
        PumpUntil([] { return false; }, WEB_SENDSTALLMS / 1000 - 2, 1000);
        EXPECT_FALSE(ended()) << k.what << ": ended before its bound";
        EXPECT_TRUE(PumpUntil(ended, 4, 1000)) << k.what << ": not ended at its bound";
      }
      Hangup(fd);
    }
    if (k.takeonly == 0) {
      EXPECT_EQ(got.size(), total) << k.what << ": the script came whole in " << seconds << " s";
      EXPECT_GT(seconds, TCP_SENDMS / 1000) << k.what;
    }
    PumpUntil([] { return false; }, k.pollafter, 1000);
    int p = Poll(id);
    std::string reply = Body(ReceiveReply(p, nullptr, 15, 1000));
    if (k.kept) {
      EXPECT_EQ(FrameName(reply), "keepalive") << k.what;
    } else {
      EXPECT_EQ(reply, "rl") << k.what;
    }
    Hangup(p);
  }
}

// A browser may keep the polls of pages it left open until they are
// answered, and it allows only a few connections per server: a new page
// answers them at once, so its own requests need not wait for the
// keepalive period. The clock stands still here: no period passes.
TEST_F(Session, NewPageAnswersTheWaitingPolls) {
  std::string left1 = Open();
  std::string left2 = Open();
  int p1 = Poll(left1);
  int p2 = Poll(left2);
  PumpUntil([&] { return false; }, 20, 0);
  std::string fresh = Open();
  ASSERT_EQ(fresh.size(), 30u);
  for (int fd : {p1, p2}) EXPECT_EQ(FrameName(Body(ReceiveReply(fd, nullptr, 3000, 0))), "keepalive");
  // The sessions go on: a page that lives polls again and waits as before.
  EXPECT_EQ(messenger_webmade(&a_.m)->live, 3u);
  SendAll(p1, "GET /vx3gfs?websession=" + left1 + "&rnd=2 HTTP/1.1\r\n\r\n");
  ToSession("websess_" + left1, "later");
  EXPECT_EQ(FrameName(Body(ReceiveReply(p1, nullptr, 3000, 0))), "later");
}

// Posted bodies: what becomes of each line.
TEST_F(Session, PostedBodies) {
  std::string id = Open();
  struct Case {
    const char* what;
    std::string body;
    bool sent;
    std::vector<u32> ints;
    std::vector<std::string> strs;
    std::string log;
  } cases[] = {
      {"int and strings", "\nprobe\nm\n2,42\n3,4,YWJj\n3,12,w6TDtuKCrA==\n", true, {42, 0, 0}, {"", "abc", "äö€"}, ""},
      {"long string",
       "\nprobe\nm\n3,800," +
           [] {
             std::string q;
             for (int i = 0; i < 200; i++) q += "QUFB";
             return q;
           }() +
           "\n",
       true,
       {0},
       {std::string(600, 'A')},
       ""},
      {"type 5 stops", "\nprobe\nm\n2,1\n5,x\n2,2\n", true, {1}, {""}, "error webgetmessage t=5 plen=3 idx=2!!\n"},
      {"length beyond the body", "\nprobe\nm\n3,999,YWJj\n", true, {0}, {"abc"}, ""},
      {"no parameters", "\nprobe\nm", true, {}, {}, ""},
      {"missing lines", "\nprobe", false, {}, {}, "webgetmessage refused: lines\n"},
      {"sender with a dot", "a.b\nprobe\nm\n", false, {}, {}, "webgetmessage refused: sender\n"},
      {"another instance", "\nother.probe\nm\n", false, {}, {}, "webgetmessage refused: destination\n"},
      {"another session",
       "\nwebsess_" + std::string(30, 'a') + "\nm\n",
       false,
       {},
       {},
       "webgetmessage refused: destination\n"},
      {"over-long line", "\nprobe\n" + std::string(1100, 'n') + "\n", false, {}, {}, "webgetmessage refused: lines\n"},
  };
  // "QUFB" decodes to "AAA".
  for (const Case& c : cases) {
    testutil_capture cap;
    bool closed = false;
    std::string reply = Post(id, c.body, &closed);
    std::vector<Note> n = a_.Drain();
    EXPECT_EQ(cap.text(), c.log) << c.what;
    if (!c.sent) {
      EXPECT_TRUE(closed && reply.empty()) << c.what;
      EXPECT_TRUE(n.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(Body(reply), "ok") << c.what;
    ASSERT_EQ(n.size(), 1u) << c.what;
    EXPECT_EQ(n[0].name, "m");
    EXPECT_EQ(n[0].ints, c.ints) << c.what;
    EXPECT_EQ(n[0].strs, c.strs) << c.what;
  }
  // A sub-messenger sends in its own name.
  std::string sub = "websess_" + id + "_gui";
  u32 subid = messenger_addreceiver(&a_.m, &a_.host, sub.c_str());
  EXPECT_EQ(Body(Post(id, "gui\nprobe\nm\n")), "ok");
  std::vector<Note> n = a_.Drain();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].sender, sub);
  EXPECT_EQ(n[0].origin, MSG_ORIGIN_SESSION);
  (void)subid;
  // An unknown session gets no reply.
  bool closed = false;
  EXPECT_EQ(Post(std::string(30, 'z'), "\nprobe\nm\n", &closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(Session, DirectArchiveRequests) {
  // "gui/gui.bin" is not in this archive; "settings.txt" is, at its root.
  struct Case {
    std::string query;
    bool answered;
  } cases[] = {
      {"rec=host&msg=getresfile&par0=3,16,c2V0dGluZ3MudHh0&par1=2,5", true},
      {"rec=host&msg=getresfile&par0=3,16,d2ViL25vdGhlcmU=&par1=2,5", false},
      {"rec=host&msg=getresfile&par0=3", false},
      {"rec=host&msg=quit&par0=2,1", false},
  };
  for (const Case& c : cases) {
    bool closed = false;
    int fd = Connect(port_);
    SendAll(fd, "GET /vx3cmd?" + c.query + " HTTP/1.1\r\n\r\n");
    std::string got = ReceiveReply(fd, &closed);
    EXPECT_EQ(!got.empty(), c.answered) << c.query;
    if (!c.answered) continue;
    EXPECT_NE(got.find("Cache-Control:  max-age=30\r\n"), std::string::npos);
    std::string f = Body(got);
    EXPECT_EQ(FrameName(f), "resfile");
    u32 n = 0, type = 0, idx = 0, found = 0;
    memcpy(&n, f.data() + 24, 4);
    ASSERT_EQ(n, 4u);
    memcpy(&type, f.data() + 32 + 12, 4);
    memcpy(&idx, f.data() + 32 + 12 + 4, 4);
    memcpy(&found, f.data() + 32 + 24 + 4, 4);
    EXPECT_EQ(type, MSG_INT);
    EXPECT_EQ(idx, 5u);
    EXPECT_EQ(found, 1u);
  }
}

// Ids: 30 characters of the alphabet, never twice.
TEST_F(Session, IdsAreRandomAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; i++) {
    websession* s = websession_new(&a_.m);
    ASSERT_NE(s, nullptr);
    std::string id = s->id;
    ASSERT_EQ(id.size(), 30u);
    for (char c : id) ASSERT_TRUE(isalnum(static_cast<unsigned char>(c))) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
    websession_close(&a_.m, s);
  }
}

// Pages that were loaded and left (or loaded by a script that never
// polls) never lock the user out: when every session is taken, a new page
// takes the place of the one of them heard from longest ago; a page that
// polls keeps its session. When every page polls a new one is told to come
// back.
TEST_F(Session, LiveSessionsAndQueuesAreBounded) {
  std::vector<std::string> ids;
  for (u32 i = 0; i < WEB_SESSIONMAX; i++) ids.push_back(Open());
  EXPECT_EQ(messenger_webmade(&a_.m)->live, WEB_SESSIONMAX);
  Poll(ids[0]);
  Pump();
  // Past the time a page has to ask for its script.
  PumpUntil([] { return false; }, WEB_STARTMS / 1000 + 1, 1000);
  std::string fresh = Open();
  EXPECT_EQ(fresh.size(), 30u);
  EXPECT_EQ(messenger_webmade(&a_.m)->live, WEB_SESSIONMAX);
  EXPECT_NE(websession_find(&a_.m, ids[0].c_str()), nullptr) << "its poll waits";
  EXPECT_EQ(websession_find(&a_.m, ids[1].c_str()), nullptr) << "silent longest";
  EXPECT_NE(websession_find(&a_.m, ids[2].c_str()), nullptr);
  ids[1] = fresh;

  // Every page waits in its poll. A page from this address is told to come
  // back, and every page keeps its session; one from another address takes
  // the place of the session heard from longest ago of this one, which
  // holds them all (more than its share); when every address holds no more
  // than its share, a new page is told to come back.
  for (const std::string& id : ids) Poll(id);
  auto polling = [&] {
    webstate* ws = messenger_webmade(&a_.m);
    for (u32 i = 0; i < ws->sessioncap; i++)
      if (ws->sessions[i] != nullptr && ws->sessions[i]->inuse && ws->sessions[i]->conn == nullptr) return false;
    return true;
  };
  PumpUntil(polling);
  u32 all = nettest::FreePort();
  ASSERT_TRUE(messenger_addserver(&a_.m, all, 0, 0));
  Pump();
  auto page = [&](const char* from, bool* closed) {
    int fd = Connect(all, from);
    SendAll(fd, "GET / HTTP/1.1\r\n\r\n");
    return ReceiveReply(fd, closed).substr(0, 12);
  };
  bool closed = false;
  EXPECT_EQ(page("127.0.0.1", &closed), "HTTP/1.1 503");
  EXPECT_TRUE(closed);
  for (const std::string& id : ids) EXPECT_NE(websession_find(&a_.m, id.c_str()), nullptr);
  EXPECT_EQ(page("127.0.0.2", &closed), "HTTP/1.1 200");
  EXPECT_EQ(websession_find(&a_.m, ids[0].c_str()), nullptr)
      << "the one heard from longest ago of the address holding them all";
  EXPECT_NE(websession_find(&a_.m, ids[2].c_str()), nullptr);
  webstate* ws = messenger_webmade(&a_.m);
  u8 n = 0;
  for (u32 i = 0; i < ws->sessioncap; i++) {
    websession* x = ws->sessions[i];
    if (x == nullptr || !x->inuse) continue;
    if (x->conn == nullptr) Poll(x->id);
    const u8 one[4] = {10, 0, 0, n++};
    memcpy(x->peer, one, 4);
  }
  PumpUntil(polling);
  EXPECT_EQ(page("127.0.0.2", &closed), "HTTP/1.1 503");
  EXPECT_TRUE(closed);

  // Nobody collects: past 8 MiB the session ends (its page reloads).
  std::string text(60000, 'x');
  websession* s = websession_find(&a_.m, ids[2].c_str());
  for (u32 i = 0; i < 200 && websession_find(&a_.m, ids[2].c_str()) != nullptr; i++) {
    ToSession("websess_" + ids[2], "big", text.c_str());
    EXPECT_LE(s->queued, static_cast<u32>(WEB_QUEUEMAX));
  }
  EXPECT_EQ(websession_find(&a_.m, ids[2].c_str()), nullptr);
}

// A page still loading keeps its session while loads of the page that
// never poll (a crawler, a health check) fill the table and keep coming,
// one a second: from the page's own address (every client of a hub that
// serves this computer only, or that sits behind a reverse proxy, has
// one), or one from each of many. Each load takes the place of the one
// heard from longest ago among those; a page taking its script is never
// one of them, nor is a page whose script a proxy took at once and brings
// on its way (it asked for its script; they never did). When every page
// polls, no page ends for a newcomer of their address: it is refused and
// told why. The
// hub's clock goes by whole seconds; the script comes at 20 kbit/s.
TEST_F(Session, APageStillLoadingKeepsItsSessionWhoeverLoadsThePage) {
  enum Crowd { kOwnAddress, kManyAddresses, kPolling };
  struct Case {
    const char* what;
    bool slow;  // the page takes its script at the link's pace (else at once)
    Crowd crowd;
  } cases[] = {
      {"taking its script, loads from its own address", true, kOwnAddress},
      {"taking its script, a load from each of 63 addresses", true, kManyAddresses},
      {"its script held on the way, loads from its own address", false, kOwnAddress},
      {"every page polls", false, kPolling},
  };
  const u32 rate = 2500;
  const u32 scriptlen = 200000;  // 80 s at the rate: the crowd goes round the table
  u32 all = nettest::FreePort();
  ASSERT_TRUE(messenger_addserver(&a_.m, all, 0, 0));
  u32 slowport = nettest::FreePort();
  ASSERT_TRUE(messenger_addserver(&a_.m, slowport, 4096, 1));
  Pump();
  UseArchive({{"web/index.html", "<html>\n<head></head>\n<body>\n</body>\n</html>\n"},
              {"web/js/program.js", std::string(scriptlen, 'x')}});
  webstate* ws = messenger_webmade(&a_.m);
  auto load = [&](const std::string& from, std::string* reply = nullptr) { return Load(all, from, reply); };
  auto live = [&](const std::string& id) { return websession_find(&a_.m, id.c_str()) != nullptr; };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string page = load("127.0.0.1");
    ASSERT_EQ(page.size(), 30u);
    u32 next = 0;
    auto from = [&] { return k.crowd == kManyAddresses ? "127.0.1." + std::to_string(next++ % 63 + 1) : "127.0.0.1"; };
    std::deque<std::string> crowd;
    while (ws->live < WEB_SESSIONMAX) crowd.push_back(load(from()));
    // The crowd's loads have had their time to ask for their scripts.
    PumpUntil([] { return false; }, WEB_STARTMS / 1000 + 1, 1000);
    if (k.crowd == kPolling) {
      // Every page polls once and is answered; none has a poll waiting.
      std::vector<int> polls;
      polls.push_back(Poll(page));
      for (const std::string& id : crowd) polls.push_back(Poll(id));
      for (int fd : polls) {
        ASSERT_EQ(FrameName(Body(ReceiveReply(fd, nullptr, 15, 1000))), "keepalive");
        Hangup(fd);
      }
      std::string reply;
      EXPECT_EQ(load("127.0.0.1", &reply), "");
      EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 503") << reply;
      // A page a browser shows, which comes back by itself.
      EXPECT_NE(reply.find("\r\nRetry-After: 30\r\n"), std::string::npos) << reply;
      EXPECT_NE(reply.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << reply;
      EXPECT_NE(Body(reply).find("<meta http-equiv=\"refresh\" content=\"30\">"), std::string::npos) << reply;
      EXPECT_NE(Body(reply).find("Every session of the program is in use. Trying again"), std::string::npos) << reply;
      EXPECT_TRUE(live(page));
      for (const std::string& id : crowd) EXPECT_TRUE(live(id));
    } else {
      const std::string ask = "GET /pelux.js?" + page + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
      int fd = -1;
      std::string got;
      if (k.slow) {
        fd = ConnectSmall(slowport);
        SendAll(fd, ask);
      } else {
        // A proxy takes it at once and brings it on at the link's pace.
        fd = Connect(port_);
        SendAll(fd, ask);
        got = ReceiveReply(fd);
        Hangup(fd);
        fd = -1;
      }
      for (u32 second = 0; second < scriptlen / rate + 20; second++) {
        Pump(1000);
        char buf[4096];
        for (size_t take = rate; fd >= 0 && take != 0;) {
          ssize_t r = recv(fd, buf, std::min(take, sizeof(buf)), MSG_DONTWAIT);
          if (r <= 0) break;
          got.append(buf, static_cast<size_t>(r));
          take -= static_cast<size_t>(r);
        }
        for (u32 i = 0; fd >= 0 && i < 20; i++) Pump(0);
        const std::string id = load(from());
        EXPECT_EQ(id.size(), 30u) << "second " << second;
        EXPECT_FALSE(live(crowd.front())) << "second " << second << ": the load heard from longest ago stays";
        crowd.pop_front();
        crowd.push_back(id);
        if (!live(page)) {
          ADD_FAILURE() << "the page lost its session at second " << second;
          break;
        }
      }
      const size_t head = got.find("\r\n\r\n");
      const size_t cl = got.find("Content-Length: ");
      ASSERT_LT(cl, head) << got.substr(0, 300);
      EXPECT_EQ(got.size(), head + 4 + std::stoul(got.substr(cl + 16))) << "the script came whole";
      int p = Poll(page);
      EXPECT_EQ(FrameName(Body(ReceiveReply(p, nullptr, 15, 1000))), "keepalive");
      Hangup(p);
      if (fd >= 0) Hangup(fd);
    }
    for (u32 i = 0; i < ws->sessioncap; i++)
      if (ws->sessions[i] != nullptr && ws->sessions[i]->inuse) websession_close(&a_.m, ws->sessions[i]);
    Pump();
  }
}

// The table is shared by address and by use. Each row fills the table,
// then newcomers come; the hub's clock goes by whole seconds.
// - Slow readers: 64 pages of one address each taking its script (they
//   read nothing more, as a 4 KB window at 200 bytes a second hardly
//   does): a page of another address gets a session, one of theirs gives
//   way and its reply ends with it; their own reload is refused, so places
//   never pass back.
// - Loads beside pages: 8 addresses' 8 polling pages each; 20 loads from a
//   ninth address that hold their page replies and never poll take one
//   place, the first, and no more: a crowd of loads takes places only from
//   loads like its own.
// - A reload beside polling pages: 64 polling pages of one address; a page
//   of another address takes the place of the one heard from longest ago,
//   whose page is told to load again at its next poll and does; that
//   reload is refused, also once the newcomer's load has waited past its
//   start (an address past its share takes no place from one holding
//   fewer), and the newcomer comes up.
// - Crawlers: a page whose script was taken at once by a proxy (its end
//   reaches the browser later) has not polled yet; loads that take the
//   whole script and never poll come one a second from the page's own
//   address, or one every 2 s from many addresses, for longer than it takes
//   them to fill the table: the page keeps its session and polls.
TEST_F(Session, TheTableIsSharedByAddressAndByUse) {
  enum Kind { kSlowReaders, kLoadsBesidePages, kReloadBesidePolling, kCrawlersOwnAddress, kCrawlersManyAddresses };
  struct Case {
    const char* what;
    Kind kind;
  } cases[] = {
      {"slow readers of one address", kSlowReaders},
      {"loads beside eight addresses' polling pages", kLoadsBesidePages},
      {"a reload beside polling pages of one address", kReloadBesidePolling},
      {"crawlers from the page's own address", kCrawlersOwnAddress},
      {"crawlers from many addresses", kCrawlersManyAddresses},
  };
  const u32 scriptlen = 200000;
  u32 all = nettest::FreePort();
  ASSERT_TRUE(messenger_addserver(&a_.m, all, 0, 0));
  u32 slowport = nettest::FreePort();
  ASSERT_TRUE(messenger_addserver(&a_.m, slowport, 4096, 0));
  Pump();
  // A page larger than a small window: a load that does not read holds it.
  UseArchive({{"web/index.html", "<html>\n<head></head>\n<body>\n<!--" + std::string(100000, 'p') + "-->\n</html>\n"},
              {"web/js/program.js", std::string(scriptlen, 'x')}});
  webstate* ws = messenger_webmade(&a_.m);
  auto load = [&](const std::string& from, std::string* reply = nullptr) { return Load(all, from, reply); };
  auto script = [&](const std::string& id, const std::string& from) {
    int fd = Connect(all, from.c_str());
    SendAll(fd, "GET /pelux.js?" + id + " HTTP/1.1\r\n\r\n");
    std::string got = ReceiveReply(fd);
    Hangup(fd);
    return Body(got);
  };
  // One poll of the page, answered (a keepalive, or "rl"): in small steps,
  // so that a table's polls take less than a session's life.
  auto poll = [&](const std::string& id, const std::string& from) {
    int fd = Connect(all, from.c_str());
    SendAll(fd, "GET /vx3gfs?websession=" + id + "&rnd=1 HTTP/1.1\r\n\r\n");
    std::string got = Body(ReceiveReply(fd, nullptr, 1500, 10));
    Hangup(fd);
    return got;
  };
  auto live = [&](const std::string& id) { return websession_find(&a_.m, id.c_str()) != nullptr; };
  auto seconds = [&](u32 n) { PumpUntil([] { return false; }, n, 1000); };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.kind == kSlowReaders) {
      std::vector<std::string> ids;
      std::vector<int> readers;
      while (ws->live < WEB_SESSIONMAX) {
        ids.push_back(load("127.0.0.2"));
        int fd = ConnectSmall(slowport, "127.0.0.2");
        SendAll(fd, "GET /pelux.js?" + ids.back() + " HTTP/1.1\r\n\r\n");
        readers.push_back(fd);
      }
      // Every reader's script is on its way.
      ASSERT_TRUE(PumpUntil([&] {
        for (const std::string& id : ids) {
          const websession* x = websession_find(&a_.m, id.c_str());
          if (x == nullptr || !x->scripted) return false;
        }
        return true;
      }));
      std::string reply;
      const std::string fresh = load("127.0.0.3", &reply);
      EXPECT_EQ(fresh.size(), 30u) << reply.substr(0, 200);
      u32 gone = 0;
      for (size_t i = 0; i < ids.size(); i++) {
        if (live(ids[i])) continue;
        gone++;
        EXPECT_TRUE(ClosedByPeer(readers[i])) << "its script goes on for a session that is gone";
      }
      EXPECT_EQ(gone, 1u);
      EXPECT_EQ(load("127.0.0.2", &reply), "") << "a place passed back";
      EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 503");
      EXPECT_TRUE(live(fresh));
    } else if (k.kind == kLoadsBesidePages) {
      struct Page {
        std::string id, from;
      };
      std::vector<Page> pages;
      for (u32 a = 1; a <= 8; a++)
        for (u32 i = 0; i < 8; i++)
          pages.push_back({load("127.0.2." + std::to_string(a)), "127.0.2." + std::to_string(a)});
      for (const Page& p : pages) ASSERT_EQ(FrameName(poll(p.id, p.from)), "keepalive");
      // Each load of the crowd, then every page that lost its session loads
      // again at once and polls, as a browser's page does.
      u32 ended = 0;
      for (u32 i = 0; i < 20; i++) {
        load("127.0.0.9");
        for (Page& p : pages) {
          if (p.id.empty() || live(p.id)) continue;
          ended++;
          p.id = load(p.from);
          if (p.id.empty()) continue;
          ToSession("websess_" + p.id, "hello");
          EXPECT_EQ(FrameName(poll(p.id, p.from)), "hello");
        }
      }
      EXPECT_LE(ended, 1u) << "polling pages ended for a crowd of loads";
    } else if (k.kind == kReloadBesidePolling) {
      std::vector<std::string> pages;
      while (ws->live < WEB_SESSIONMAX) pages.push_back(load("127.0.0.2"));
      seconds(1);
      for (const std::string& id : pages) ASSERT_EQ(FrameName(poll(id, "127.0.0.2")), "keepalive");
      const std::string fresh = load("127.0.0.3");
      ASSERT_EQ(fresh.size(), 30u);
      EXPECT_FALSE(live(pages[0])) << "the page heard from longest ago gives way";
      EXPECT_EQ(poll(pages[0], "127.0.0.2"), "rl");
      std::string reply;
      EXPECT_EQ(load("127.0.0.2", &reply), "") << "the page that gave way took its place back";
      EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 503");
      EXPECT_TRUE(live(fresh));
      seconds(WEB_STARTMS / 1000 + 5);
      EXPECT_EQ(load("127.0.0.2"), "") << "taken from an address holding fewer";
      EXPECT_TRUE(live(fresh));
      EXPECT_EQ(script(fresh, "127.0.0.3").size(),
                48 + std::string(webclient_js, webclient_jslen).size() + 2 + scriptlen + 2);
      EXPECT_EQ(FrameName(poll(fresh, "127.0.0.3")), "keepalive");
    } else {
      const bool many = k.kind == kCrawlersManyAddresses;
      const std::string page = load("127.0.0.1");
      ASSERT_EQ(page.size(), 30u);
      ASSERT_GT(script(page, "127.0.0.1").size(), scriptlen);
      u32 next = 0;
      const u32 every = many ? 2 : 1;
      for (u32 second = 0; second < 2 * WEB_SESSIONMAX * every; second += every) {
        seconds(every);
        const std::string from = many ? "127.0.3." + std::to_string(next++ % 200 + 1) : "127.0.0.1";
        const std::string id = load(from);
        if (!id.empty()) script(id, from);
        if (!live(page)) {
          ADD_FAILURE() << "the page lost its session at second " << second;
          break;
        }
      }
      EXPECT_EQ(FrameName(poll(page, "127.0.0.1")), "keepalive");
    }
    for (u32 i = 0; i < ws->sessioncap; i++)
      if (ws->sessions[i] != nullptr && ws->sessions[i]->inuse) websession_close(&a_.m, ws->sessions[i]);
    for (int fd : fds_) close(fd);
    fds_.clear();
    PumpUntil([&] { return messenger_tcpmade(&a_.m)->conncount == 0; });
  }
}

// Pages that ask for answers (the GUI program) and never collect them:
// what their sessions hold is bounded per session, per address and in all
// (the session holding most lets go and its page reloads); a page of
// another address is served meanwhile, and the memory goes back with the
// sessions. The larger flood goes first: the tables it grows stay.
TEST_F(Session, PagesThatNeverCollectAreBounded) {
  u32 all = nettest::FreePort();
  ASSERT_TRUE(messenger_addserver(&a_.m, all, 0, 0));
  Pump();
  webstate* ws = messenger_webmade(&a_.m);
  u32 filelen = 0;
  ASSERT_NE(resources_get(&ws->res, "gui/gui.bin", &filelen), nullptr);
  const std::string ask = "\nhost\ngetresfile\n3,16,Z3VpL2d1aS5iaW4=\n2,1\n";
  const std::string post = "Content-Length: " + std::to_string(ask.size()) + "\r\n\r\n" + ask;
  auto open = [&](const std::string& from, int* fd) {
    *fd = Connect(all, from.c_str());
    SendAll(*fd, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string page = ReceiveReply(*fd);
    size_t at = page.find(".js?");
    return at == std::string::npos ? std::string() : page.substr(at + 4, 30);
  };
  auto held = [&](const u8* peer) {
    u64 n = 0;
    for (u32 i = 0; i < ws->sessioncap; i++) {
      const websession* s = ws->sessions[i];
      if (s != nullptr && s->inuse && (peer == nullptr || memcmp(s->peer, peer, 4) == 0)) n += s->queued;
    }
    return n;
  };
  struct Flood {
    const char* what;
    u32 addresses;
    u32 pages;  // of each address
  } floods[] = {{"60 pages of 15 addresses", 15, 4}, {"16 pages of one address", 1, 16}};
  u32 live = 0;
  for (const Flood& f : floods) {
    int otherfd = 0;
    std::string other = open("127.0.0.250", &otherfd);
    struct Page {
      std::string id;
      int fd;
      bool gone;
    };
    std::vector<Page> pages;
    for (u32 a = 0; a < f.addresses; a++)
      for (u32 k = 0; k < f.pages; k++) {
        Page p{"", 0, false};
        p.id = open("127.0.1." + std::to_string(a + 1), &p.fd);
        ASSERT_EQ(p.id.size(), 30u) << f.what;
        pages.push_back(p);
      }
    // Each page asks for more than its session may hold.
    const u32 rounds = 2 * WEB_QUEUEMAX / filelen + 2;
    u64 most = 0;
    u64 mostaddr = 0;
    for (u32 r = 0; r < rounds; r++) {
      for (Page& p : pages) {
        if (p.gone) continue;
        SendAll(p.fd, "POST /vx3cmd?websession=" + p.id + " HTTP/1.1\r\n" + post);
        bool closed = false;
        p.gone = Body(ReceiveReply(p.fd, &closed, 300)) != "ok" || closed;
        Pump();
        most = std::max(most, held(nullptr));
        for (u32 a = 0; a < f.addresses; a++) {
          const u8 peer[4] = {127, 0, 1, static_cast<u8>(a + 1)};
          mostaddr = std::max(mostaddr, held(peer));
        }
      }
    }
    EXPECT_LE(most, static_cast<u64>(WEB_HELDMAX)) << f.what;
    EXPECT_LE(mostaddr, static_cast<u64>(WEB_ADDRHELD)) << f.what;
    EXPECT_GT(std::count_if(pages.begin(), pages.end(), [](const Page& p) { return p.gone; }), 0) << f.what;
    // The other address's page goes on (behind the keepalives the new
    // pages answered its poll with), and a new one comes up.
    ToSession("websess_" + other, "still");
    int otherpoll = Connect(all, "127.0.0.250");
    std::string got;
    for (u32 i = 0; i < 8 && got != "still"; i++) {
      SendAll(otherpoll, "GET /vx3gfs?websession=" + other + "&rnd=1 HTTP/1.1\r\n\r\n");
      got = FrameName(Body(ReceiveReply(otherpoll, nullptr, 300)));
    }
    EXPECT_EQ(got, "still") << f.what;
    int fresh = 0;
    EXPECT_EQ(open("127.0.0.251", &fresh).size(), 30u) << f.what;
    // Every page goes: the sessions end within their life (of a page that
    // never polled, the longer one).
    for (Page& p : pages) Hangup(p.fd);
    for (int fd : {otherfd, otherpoll, fresh}) Hangup(fd);
    PumpUntil([&] { return ws->live == 0; }, WEB_FIRSTPOLLMS / 1000 + 10, 1000);
    EXPECT_EQ(ws->live, 0u) << f.what;
    EXPECT_EQ(held(nullptr), 0u) << f.what;
    PumpUntil([&] { return messenger_tcpmade(&a_.m)->conncount == 0; });
    memory_compactmem(a_.m.mem);
    if (live == 0) live = memory_liveblocks(a_.m.mem);
    EXPECT_EQ(memory_liveblocks(a_.m.mem), live) << f.what;
  }
}

// Waiting polls count in their address's share: when they fill the table,
// a newcomer from another address gets the place of the oldest poll of
// the address over its share, answered early (a "keepalive", after which
// that connection closes; its page polls again).
TEST_F(Session, AFullTableAnswersTheOldestPollEarly) {
  u32 all = nettest::FreePort();
  ASSERT_TRUE(messenger_addserver(&a_.m, all, 0, 0));
  Pump();
  a_.Tcp()->connmax = 24;
  std::vector<std::string> ids;
  for (int i = 0; i < 24; i++) ids.push_back(Open());
  std::vector<int> polls;
  for (const std::string& id : ids) {
    polls.push_back(Poll(id));
    Pump();
  }
  auto waiting = [&] {
    u32 n = 0;
    for (const std::string& id : ids) {
      websession* s = websession_find(&a_.m, id.c_str());
      n += s != nullptr && s->conn != nullptr;
    }
    return n;
  };
  ASSERT_TRUE(PumpUntil([&] { return waiting() == 24; }));
  int fd = Connect(all, "127.0.0.2");
  SendAll(fd, "GET /img/cancel.png HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReceiveReply(fd).substr(0, 15), "HTTP/1.1 200 OK");
  bool closed = false;
  std::string early = ReceiveReply(polls[0], &closed);
  EXPECT_NE(early.find("Connection: close\r\n"), std::string::npos) << early;
  EXPECT_EQ(FrameName(Body(early)), "keepalive");
  EXPECT_TRUE(ClosedByPeer(polls[0]));
  EXPECT_NE(websession_find(&a_.m, ids[0].c_str()), nullptr) << "the session stays; its page polls again";
  EXPECT_EQ(waiting(), 23u);
}

// A page may join the GUIs' group "lamps" and no other, with a few names,
// and open a few sub-messengers; all of it goes with the session, names in
// the group without a receiver behind them too, and a page that does it
// all again takes no more memory than the first.
TEST_F(Session, GroupsAndSubMessengersOfAPageAreBoundedAndGoWithIt) {
  auto b64 = [](const std::string& t) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < t.size(); i += 3) {
      u32 v = static_cast<u8>(t[i]) << 16;
      if (i + 1 < t.size()) v |= static_cast<u8>(t[i + 1]) << 8;
      if (i + 2 < t.size()) v |= static_cast<u8>(t[i + 2]);
      out += k[(v >> 18) & 63];
      out += k[(v >> 12) & 63];
      out += i + 1 < t.size() ? k[(v >> 6) & 63] : '=';
      out += i + 2 < t.size() ? k[v & 63] : '=';
    }
    return out;
  };
  auto text = [&](const std::string& t) { return "3," + std::to_string(b64(t).size()) + "," + b64(t) + "\n"; };
  auto count = [&](const std::string& prefix) {
    u32 n = 0;
    threadctx* mc = a_.m.threads[0].load();
    for (u32 i = 0; i < mc->capacity; i++)
      if (mc->receivers[i] != nullptr && mc->receivers[i]->id != 0 &&
          str_startswith(mc->receivers[i]->name, prefix.c_str()))
        n++;
    return n;
  };
  // The first page's round also makes what every page reuses.
  u32 live[3] = {0, 0, 0};
  for (u32 round = 0; round < 3; round++) {
    std::string id = Open();
    ASSERT_EQ(id.size(), 30u);
    std::string rec = "websess_" + id;
    testutil_capture cap;
    EXPECT_EQ(Body(Post(id, "\nhost\nconnectgroupreceiver\n" + text("receiverchanges"))), "ok");
    for (u32 k = 0; k < 20; k++) {
      EXPECT_EQ(Body(Post(id, "\nhost\ncreatewebmessenger\n" + text("sub" + std::to_string(k)))), "ok");
      EXPECT_EQ(Body(Post(id, "x" + std::to_string(k) + "\nhost\nconnectgroupreceiver\n" + text("lamps"))), "ok");
    }
    Pump();
    std::string log = cap.text();
    EXPECT_EQ(messenger_findgroup(&a_.m, "receiverchanges"), nullptr) << log;
    // The refusals of the later rounds may wait for a line now and then.
    if (round == 0) {
      EXPECT_NE(log.find("host: connectgroupreceiver to a group other than lamps refused from web session"),
                std::string::npos)
          << log;
    }
    EXPECT_EQ(log.find(id), std::string::npos) << "six characters of the id, not all: " << log;
    EXPECT_EQ(count(rec + "_"), static_cast<u32>(WEB_SUBMESSENGERS));
    EXPECT_EQ(messenger_groupcount(&a_.m, "lamps", rec.c_str()), static_cast<u32>(RIGHTS_ORIGINMEMBERS));
    websession_close(&a_.m, websession_find(&a_.m, id.c_str()));
    EXPECT_EQ(count(rec), 0u);
    EXPECT_EQ(messenger_groupcount(&a_.m, "lamps", rec.c_str()), 0u);
    // The page's connections end too.
    for (int fd : fds_) close(fd);
    fds_.clear();
    PumpUntil([&] { return messenger_tcpmade(&a_.m)->conncount == 0; });
    memory_compactmem(a_.m.mem);
    live[round] = memory_liveblocks(a_.m.mem);
  }
  EXPECT_EQ(live[2], live[1]) << live[0];
}

// Memory refused anywhere on the way of a page, a posted message and a
// Modbus write: whatever was refused fails alone, the server still serves
// and nothing is left behind.
class SessionAllocFail : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    a_.Stop();
  }
  std::string Request(u32 port, const std::string& bytes) {
    int fd = Connect(port);
    SendAll(fd, bytes);
    return ReceiveReply(fd, nullptr, 30);
  }
};

TEST_F(SessionAllocFail, PagePostAndModbus) {
  u32 port = 0;
  u32 refused = allocfail_sweep({
      [&](memory* mem) {
        a_.Start(0x61, mem);
        port = a_.Serve();
        a_.Command("getmodbusinfo");
        allocfail_fill(mem);
      },
      [&] {
        std::string page = Request(port, "GET / HTTP/1.1\r\n\r\n");
        size_t at = page.find(".js?");
        if (at == std::string::npos) return false;
        std::string id = page.substr(at + 4, 30);
        std::string body = "\nprobe\nm\n3,4,YWJj\n";
        std::string ok = Request(port, "POST /vx3cmd?websession=" + id + " HTTP/1.1\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
        int fd = Connect(port);
        SendAll(fd, std::string("\x00\x01\x00\x00\x00\x06\x01\x06\x00\x01\x00\x07", 12));
        std::string reply = Receive(fd, 12, nullptr, 30);
        std::vector<Note> n = a_.Drain();
        // A file and the page script, each from its shared copy, and the
        // rest of the script.
        std::string file = Request(port, "GET /img/cancel.png HTTP/1.1\r\n\r\n");
        std::string script = Request(port, "GET /pelux.js?" + id + " HTTP/1.1\r\n\r\n");
        std::string rest = Request(port, "GET /pelux.js?" + id + " HTTP/1.1\r\nRange: bytes=100-\r\n\r\n");
        return ok.size() > 2 && ok.substr(ok.size() - 2) == "ok" && reply.size() == 12 && !n.empty() &&
               file.substr(0, 15) == "HTTP/1.1 200 OK" && script.substr(0, 15) == "HTTP/1.1 200 OK" &&
               rest.substr(0, 12) == "HTTP/1.1 206";
      },
      [&](bool) {
        std::string got = Request(port, "GET /img/cancel.png HTTP/1.1\r\n\r\n");
        EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
        got = Request(port, "GET /pelux.js HTTP/1.1\r\n\r\n");
        EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
      },
      [&] {
        for (int fd : fds_) close(fd);
        fds_.clear();
        a_.Stop();
      },
  });
  EXPECT_GE(refused, 1u);
}

}  // namespace
