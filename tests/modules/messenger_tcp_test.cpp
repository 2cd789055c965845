// TCP servers and connections over real loopback sockets: the protocol
// chosen from the first bytes, web roots by port, loopback-only servers,
// two instances linked over TCP, large frames and "tcpinfo".
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "modules/messenger/linkcodes.h"
#include "modules/messenger/messenger_link.h"
#include "net_fixture.h"

namespace {

using nettest::Fixture;
using nettest::Note;

// A Modbus read of register 0 of unit 1, and its answer on a fresh unit.
const std::string kRead("\x00\x01\x00\x00\x00\x06\x01\x03\x00\x00\x00\x01", 12);
const std::string kReadAnswer("\x00\x01\x00\x00\x00\x05\x01\x03\x02\x00\x00", 11);

class Tcp : public Fixture {
 protected:
  // n idle and slow peers: half sent 11 bytes of a Modbus request, half
  // trickle an HTTP head.
  void HoldIdlePeers(u32 port, int n) {
    std::vector<int> held;
    for (int i = 0; i < n; i++) {
      int fd = Connect(port);
      SendAll(fd, i % 2 == 0 ? kRead.substr(0, 11) : "GET / HTTP/1.1\r\nX-a: ");
      held.push_back(fd);
    }
    for (int round = 0; round < 3; round++) {
      for (size_t i = 1; i < held.size(); i += 2) send(held[i], "b", 1, MSG_NOSIGNAL);
      Pump();
    }
    EXPECT_LE(a_.Tcp()->conncount, TCP_CONNMAX);
  }
  // A new HTTP request (curl) and a Modbus read are answered.
  void DoorOpen(u32 port) {
    std::string out;
    EXPECT_EQ(RunPeer({"curl", "-s", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}",
                       "http://127.0.0.1:" + std::to_string(port) + "/img/cancel.png"},
                      &out),
              0);
    EXPECT_EQ(out, "200");
    int fd = Connect(port);
    SendAll(fd, kRead);
    EXPECT_EQ(Receive(fd, 11), kReadAnswer);
  }
  // A server of one small file on a table of 40 places (the Modbus side
  // started first when asked); its port, 0 when it did not start.
  u32 SmallTable(bool modbus) {
    a_.Serve();
    if (modbus) a_.Command("getmodbusinfo");
    u32 port = nettest::FreePort();
    if (!messenger_addserver(&a_.m, port, 0, 0)) return 0;
    Pump();
    UseArchive({{"web/img/cancel.png", "png"}});
    a_.Tcp()->connmax = 40;
    return port;
  }
  const std::string get = "GET /img/cancel.png HTTP/1.1\r\n\r\n";
  static bool ok(const std::string& r) { return r.rfind("HTTP/1.1 200 OK", 0) == 0; }
};

std::string Step1() {
  std::string s = "vx3";
  s += std::string("\x01\x02\x03\x04\x05\x06", 6);
  s += '\x01';
  s += '\x05';
  return s;
}

TEST_F(Tcp, FirstBytesChooseTheProtocol) {
  u32 port = a_.Serve();
  std::string modbus("\x00\x01\x00\x00\x00\x06\x01\x03\x00\x00\x00\x01", 12);
  struct Case {
    const char* what;
    std::string bytes;
    bool modbuson;
    std::string replystart;  // "": closed without a reply
  } cases[] = {
      {"GET", "GET /img/cancel.png HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200"},
      {"get", "get /img/cancel.png HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200"},
      {"HEAD", "HEAD /img/cancel.png HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200"},
      // Any other method is HTTP too, refused by the path.
      {"POST", "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, "HTTP/1.1 405"},
      {"PUT", "PUT /img/cancel.png HTTP/1.1\r\n\r\n", false, "HTTP/1.1 405"},
      {"two letters", "AB / HTTP/1.1\r\n\r\n", false, ""},
      {"handshake", Step1(), false, "vx3"},
      {"modbus off", modbus, false, ""},
      {"modbus on", modbus, true, std::string("\x00\x01\x00\x00", 4)},
      // A transaction id that reads as a letter and a blank.
      {"modbus, id 'A '", "A " + modbus.substr(2), true, std::string("A \0", 3)},
  };
  for (const Case& c : cases) {
    if (c.modbuson) a_.Command("getmodbusinfo");
    int fd = Connect(port);
    SendAll(fd, c.bytes);
    bool closed = false;
    std::string got = Receive(fd, !c.replystart.empty() ? 4 : SIZE_MAX, &closed);
    if (c.replystart.empty()) {
      EXPECT_TRUE(closed) << c.what;
      EXPECT_EQ(got, "") << c.what;
    } else {
      EXPECT_EQ(got.substr(0, 3), c.replystart.substr(0, 3)) << c.what;
    }
  }
}

// Where the kernel refuses its wait set, each sleep hands every handle over
// as it did before there was one: a kept Modbus connection idle between
// reads is still answered at each read, and new web and Modbus clients are.
TEST_F(Tcp, WithoutTheKernelsWaitSetEveryDoorStillServes) {
  u32 port = a_.Serve();
  a_.Command("getmodbusinfo");
  a_.m.waitset.broken = 1;
  int kept = Connect(port);
  for (int i = 0; i < 3; i++) {
    SendAll(kept, kRead);
    EXPECT_EQ(Receive(kept, 11), kReadAnswer) << "read " << i;
    for (int idle = 0; idle < 20; idle++) Pump();
  }
  DoorOpen(port);
  EXPECT_EQ(a_.m.waitset.set, 0u);
}

// A pass costs what is busy, not the table: beside 200 connections that
// wait for their clients (half kept after a request, half silent since
// they opened), passes with nothing to do and a Modbus client's reads look
// at a few connections each. The waiting ones are still served when they
// ask, and go when their time is up.
TEST_F(Tcp, APassLooksAtTheBusyConnectionsNotTheTable) {
  u32 port = a_.Serve();
  a_.Command("getmodbusinfo");
  std::vector<int> kept, silent;
  for (int i = 0; i < 100; i++) {
    kept.push_back(Connect(port));
    SendAll(kept.back(), get);
    ASSERT_EQ(ReceiveReply(kept.back()).substr(0, 15), "HTTP/1.1 200 OK");
    silent.push_back(Connect(port));
  }
  int modbus = Connect(port);
  SendAll(modbus, kRead);
  ASSERT_EQ(Receive(modbus, 11), kReadAnswer);
  for (int i = 0; i < 5; i++) Pump();
  const u32 before = a_.Tcp()->visited;
  u32 passes = 0;
  for (int i = 0; i < 10; i++, passes++) Pump();
  for (int read = 0; read < 5; read++) {
    SendAll(modbus, kRead);
    std::string got;
    bool end = false;
    for (int i = 0; i < 100 && got.size() < 11 && !end; i++, passes++) {
      Pump();
      ReadWaiting(modbus, &got, &end);
    }
    EXPECT_EQ(got, kReadAnswer) << "read " << read;
  }
  EXPECT_LE(a_.Tcp()->visited - before, passes * 8) << passes << " passes";
  EXPECT_EQ(a_.Tcp()->conncount, 201u);

  SendAll(kept[37], get);
  EXPECT_EQ(ReceiveReply(kept[37]).substr(0, 15), "HTTP/1.1 200 OK");
  // The silent ones' time to speak ends, the kept ones' idle time later.
  Pump(TCP_STEPMS + 1000);
  EXPECT_TRUE(PumpUntil([&] { return a_.Tcp()->conncount == 101; }, 20)) << a_.Tcp()->conncount;
  bool closed = false;
  EXPECT_EQ(Receive(silent[63], 1, &closed), "");
  EXPECT_TRUE(closed);
  Pump(TCP_IDLEMS);
  EXPECT_TRUE(PumpUntil([&] { return a_.Tcp()->conncount == 0; }, 20)) << a_.Tcp()->conncount;
}

// With web root 0 on port 0 every server serves HTTP; a root for one port
// serves that port.
TEST_F(Tcp, WebRootsByPort) {
  u32 p1 = a_.Serve(false);
  u32 p2 = a_.Serve(false);
  ASSERT_TRUE(messenger_addwebroot(&a_.m, "web", p2));
  ASSERT_TRUE(messenger_addwebroot(&a_.m, "other", 0));
  EXPECT_EQ(web_chooseroot(&a_.m, p2), 0);
  EXPECT_EQ(web_chooseroot(&a_.m, p1), 1);
  webstate* ws = messenger_webmade(&a_.m);
  ws->roots[1].inuse = 0;
  EXPECT_EQ(web_chooseroot(&a_.m, p1), -1);
  ws->roots[0].port = 0;
  for (u32 port : {p1, p2}) {
    int fd = Connect(port);
    SendAll(fd, "GET /img/cancel.png HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReceiveReply(fd).substr(0, 15), "HTTP/1.1 200 OK") << port;
  }
}

TEST_F(Tcp, LoopbackServerRefusesOtherAddresses) {
  u32 port = a_.Serve();
  int fd = Connect(port, "127.0.0.2");
  SendAll(fd, "GET /img/cancel.png HTTP/1.1\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(Receive(fd, 1, &closed), "");
  EXPECT_TRUE(closed);
}

// Idle and slow peers never hold the door shut: with 300 of them held
// (half sent 11 bytes of a Modbus request, half trickle an HTTP head), a
// new HTTP request (curl) and a Modbus read are each answered. The places
// they need are taken from those that waited longest.
TEST_F(Tcp, IdleAndSlowPeersNeverHoldTheDoorShut) {
  u32 port = a_.Serve();
  a_.Command("getmodbusinfo");
  HoldIdlePeers(port, 300);
  DoorOpen(port);
}

// Many local clients are served (on loopback every local client has one
// address): 256 kept connections that each ask again and again keep their
// places while 300 idle and slow peers come beside them and fill the
// table; the places the newcomers need are the silent ones'. A new HTTP
// request (curl) and a Modbus read are answered too.
TEST_F(Tcp, ManyLocalClientsAreServedBesideIdlePeers) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2048) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2048);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0) << "the test holds about 1200 sockets";
  }
  u32 port = a_.Serve();
  a_.Command("getmodbusinfo");
  std::vector<int> clients;
  for (int i = 0; i < 256; i++) clients.push_back(Connect(port));
  auto ask = [&](const char* what) {
    for (int fd : clients) SendAll(fd, "GET /img/cancel.png HTTP/1.1\r\n\r\n");
    std::vector<std::string> got(clients.size());
    std::vector<u8> ended(clients.size());
    auto whole = [](const std::string& r) {
      size_t h = r.find("\r\n\r\n");
      size_t cl = r.find("Content-Length: ");
      return h != std::string::npos && cl != std::string::npos && r.size() >= h + 4 + std::stoul(r.substr(cl + 16));
    };
    PumpUntil([&] {
      bool all = true;
      for (size_t i = 0; i < clients.size(); i++) {
        bool end = false;
        ReadWaiting(clients[i], &got[i], &end);
        ended[i] |= end;
        all = all && (ended[i] || whole(got[i]));
      }
      return all;
    });
    u32 answered = 0, closed = 0;
    for (size_t i = 0; i < clients.size(); i++) {
      answered += got[i].rfind("HTTP/1.1 200 OK", 0) == 0 && whole(got[i]);
      closed += ended[i];
    }
    EXPECT_EQ(answered, clients.size()) << what;
    EXPECT_EQ(closed, 0u) << what;
  };
  ask("alone");
  HoldIdlePeers(port, 300);
  ask("beside 300 idle peers");
  DoorOpen(port);
  ask("after them");
}

// A Modbus master polling once a second on its kept connection loses no
// poll while idle peers from its own address come and go without end (each
// newcomer younger than the master's last poll), whether the table has
// room or is full.
TEST_F(Tcp, APollingMasterKeepsItsConnectionAmongChurningIdlePeers) {
  u32 port = a_.Serve();
  a_.Command("getmodbusinfo");
  for (u32 connmax : {static_cast<u32>(TCP_CONNMAX), 40u}) {
    a_.Tcp()->connmax = connmax;
    int master = Connect(port);
    std::vector<int> churn;
    u32 lost = 0;
    for (int poll = 0; poll < 40; poll++) {
      SendAll(master, kRead);
      bool closed = false;
      if (Receive(master, 11, &closed) != kReadAnswer || closed) lost++;
      if (closed) master = Connect(port);
      // A second of idle peers: 100 new ones; those older go.
      for (int fd : churn) close(fd);
      std::erase_if(fds_, [&](int fd) { return std::find(churn.begin(), churn.end(), fd) != churn.end(); });
      churn.clear();
      for (int i = 0; i < 100; i++) churn.push_back(Connect(port));
      PumpUntil([] { return false; }, 10, 100);
    }
    EXPECT_EQ(lost, 0u) << "table of " << connmax;
  }
}

// The table is shared between the addresses holding places. One address
// alone holds at most three quarters of it (its newcomers beyond take its
// own oldest silent places), so another address finds room at once. In a
// full table a newcomer from an address under its share takes the oldest
// silent place of the address holding most, while an address over its
// share takes only its own places.
TEST_F(Tcp, TheTableIsSharedBetweenAddresses) {
  u32 port = nettest::FreePort();
  ASSERT_TRUE(messenger_addserver(&a_.m, port, 0, 0));
  messenger_addwebroot(&a_.m, "web", 0);
  Pump();
  a_.Tcp()->connmax = 40;
  std::vector<int> flood;
  for (u32 i = 0; i < 40; i++) flood.push_back(Connect(port, "127.0.0.2"));
  PumpUntil([] { return false; }, 5);
  EXPECT_EQ(a_.Tcp()->conncount, 30u);
  for (u32 i = 0; i < 10; i++) EXPECT_TRUE(ClosedByPeer(flood[i], 2)) << i << ": beyond 30 its own oldest go";
  for (u32 i = 10; i < 40; i++) EXPECT_FALSE(ClosedByPeer(flood[i], 2)) << i;
  std::vector<int> other;
  for (int i = 0; i < 10; i++) other.push_back(Connect(port, "127.0.0.3"));
  PumpUntil([] { return false; }, 5);
  EXPECT_EQ(a_.Tcp()->conncount, 40u) << "room kept for another address";
  for (u32 i = 10; i < 40; i++) EXPECT_FALSE(ClosedByPeer(flood[i], 2)) << i;
  for (u32 i = 0; i < 20; i++) flood.push_back(Connect(port, "127.0.0.2"));
  PumpUntil([] { return false; }, 5);
  EXPECT_EQ(a_.Tcp()->conncount, 40u);
  for (int fd : other) EXPECT_FALSE(ClosedByPeer(fd, 2)) << "the flood takes its own places only";
  for (u32 i = 10; i < 30; i++) EXPECT_TRUE(ClosedByPeer(flood[i], 2)) << i;
  for (u32 i = 30; i < flood.size(); i++) EXPECT_FALSE(ClosedByPeer(flood[i], 2)) << i;
  int third = Connect(port, "127.0.0.4");
  PumpUntil([] { return false; }, 5);
  EXPECT_FALSE(ClosedByPeer(third, 2));
  EXPECT_TRUE(ClosedByPeer(flood[30], 2)) << "the oldest of the address holding most";
  for (u32 i = 31; i < flood.size(); i++) EXPECT_FALSE(ClosedByPeer(flood[i], 2)) << i;
  for (int fd : other) EXPECT_FALSE(ClosedByPeer(fd, 2));
}

// At a full table the idlest place goes, whichever address holds it: a
// user that keeps six HTTP connections and a Modbus connection, each asking
// every second, loses none of them to newcomers of fresh addresses, though
// it holds most places; the crowd's kept connections, which asked once and
// sit idle, give theirs. While nothing is idle a newcomer waits.
TEST_F(Tcp, AtAFullTableTheIdlestPlaceGoes) {
  u32 port = SmallTable(true);
  ASSERT_NE(port, 0u);
  std::vector<int> crowd;
  for (u32 i = 0; i < 33; i++) crowd.push_back(Connect(port, ("127.0.1." + std::to_string(i / 2 + 1)).c_str()));
  for (int fd : crowd) SendAll(fd, get);
  for (int fd : crowd) EXPECT_TRUE(ok(ReceiveReply(fd, nullptr, 100)));
  PumpUntil([] { return false; }, 40, 100);
  std::vector<int> user;
  for (int i = 0; i < 6; i++) user.push_back(Connect(port, "127.0.0.9"));
  int modbus = Connect(port, "127.0.0.9");
  PumpUntil([&] { return a_.Tcp()->conncount == 40; }, 100);
  ASSERT_EQ(a_.Tcp()->conncount, 40u);
  u32 lost = 0, mlost = 0, served = 0;
  for (int second = 0; second < 20; second++) {
    for (int& fd : user) {
      SendAll(fd, get);
      bool closed = false;
      if (!ok(ReceiveReply(fd, &closed, 100)) || closed) {
        lost++;
        fd = Connect(port, "127.0.0.9");
      }
    }
    SendAll(modbus, kRead);
    bool closed = false;
    if (Receive(modbus, 11, &closed, 100) != kReadAnswer || closed) {
      mlost++;
      modbus = Connect(port, "127.0.0.9");
    }
    for (int k = 0; k < 2; k++) {
      int fd = Connect(port, ("127.0.2." + std::to_string(second * 2 + k + 1)).c_str());
      SendAll(fd, get);
      served += ok(ReceiveReply(fd, nullptr, 100));
      close(fd);
      fds_.pop_back();
      PumpUntil([] { return false; }, 30);
    }
  }
  EXPECT_EQ(lost, 0u) << "the user's kept connections gave way";
  EXPECT_EQ(mlost, 0u) << "the user's Modbus connection gave way";
  EXPECT_EQ(served, 40u) << "newcomers answered";
  // Every place asked within the last seconds: a newcomer waits.
  for (int fd : crowd) close(fd);
  std::erase_if(fds_, [&](int fd) { return std::find(crowd.begin(), crowd.end(), fd) != crowd.end(); });
  std::vector<int> busy;
  for (int i = 0; i < 33; i++) {
    busy.push_back(Connect(port, ("127.0.3." + std::to_string(i + 1)).c_str()));
    SendAll(busy.back(), "GET /nothing HTTP/1.1\r\n\r\n");
  }
  PumpUntil([&] { return a_.Tcp()->full; }, 100);
  for (int fd : user) {
    SendAll(fd, get);
    EXPECT_TRUE(ok(ReceiveReply(fd, nullptr, 100)));
  }
  SendAll(modbus, kRead);
  EXPECT_EQ(Receive(modbus, 11, nullptr, 100), kReadAnswer);
  int later = Connect(port, "127.0.4.1");
  SendAll(later, get);
  EXPECT_EQ(Receive(later, 1, nullptr, 100), "") << "no place while every one is in use";
  for (int fd : user) EXPECT_FALSE(ClosedByPeer(fd, 2));
}

// A full table of a crowd's kept connections, each answered a moment ago
// (in use), and a newcomer from another address that has connected but not
// sent its request yet (its client is slow to write): the crowd's own next
// connections take their own address's places, never the newcomer's, whose
// request is then answered. An open that stays silent past its first
// second is a place holder and goes first, whoever holds it.
TEST_F(Tcp, AFreshOpenKeepsItsPlaceInATableFullOfACrowd) {
  u32 port = SmallTable(false);
  ASSERT_NE(port, 0u);
  std::vector<int> crowd;
  for (u32 i = 0; i < 38; i++) {
    crowd.push_back(Connect(port, ("127.0.1." + std::to_string(i % 3 + 1)).c_str()));
    SendAll(crowd.back(), get);
    EXPECT_TRUE(ok(ReceiveReply(crowd.back(), nullptr, 100)));
  }
  // A place holder silent past its first second, and a fresh open.
  int holder = Connect(port, "127.0.0.8");
  PumpUntil([&] { return a_.Tcp()->conncount == 39; }, 100);
  Pump(TCP_FIRSTMS);
  int fresh = Connect(port, "127.0.0.9");
  PumpUntil([&] { return a_.Tcp()->conncount == 40; }, 100);
  ASSERT_EQ(a_.Tcp()->conncount, 40u);
  for (u32 i = 0; i < 6; i++) {
    int next = Connect(port, ("127.0.1." + std::to_string(i % 3 + 1)).c_str());
    SendAll(next, get);
    EXPECT_TRUE(ok(ReceiveReply(next, nullptr, 100))) << i;
  }
  EXPECT_TRUE(ClosedByPeer(holder, 1)) << "the place holder went first";
  SendAll(fresh, get);
  bool closed = false;
  EXPECT_TRUE(ok(ReceiveReply(fresh, &closed, 100))) << "the fresh open gave its place to the crowd";
  EXPECT_FALSE(closed);
}

// A crowd whose every answered request brings its next keeps the host's
// queue from ever running dry. A pass takes only what waited when it began
// and the sockets are looked at between passes: a newcomer at the listener
// is answered in its turn, long before the crowd stops.
TEST_F(Tcp, ACrowdThatAsksAsFastAsItIsAnsweredHoldsNoNewcomerBack) {
  u32 port = a_.Serve();
  UseArchive({{"web/img/cancel.png", "png"}});
  static nettest::Instance* hub;
  static u32 asked;
  static constexpr u32 kCrowd = 5000;
  hub = &a_;
  asked = 0;
  a_.m.layers.command = [](messenger* m, message* msg) {
    if (msg->name == nullptr || std::string(msg->name) != "getownip") return false;
    if (++asked < kCrowd) {
      message* next = messenger_newmessage(m, &hub->host, hub->probe, "host");
      msg_setname(next, "getownip");
      messenger_sendmessage(m, next);
    }
    return true;
  };
  a_.Command("getownip");
  int fd = Connect(port);
  SendAll(fd, "GET /img/cancel.png HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReceiveReply(fd, nullptr, 100).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_LT(asked, 100u) << "the newcomer waited for the crowd's " << asked << " requests";
  PumpUntil([] { return asked >= kCrowd; }, 2 * kCrowd);
  EXPECT_EQ(asked, kCrowd) << "every request of the crowd is served in the end";
  a_.m.layers.command = nullptr;
}

// Clients that ask for a large file and never read (a receive buffer of
// 4 KB) fill the table from this computer's one address: each holds one
// shared copy of the file rather than a copy of its own, and once their
// replies have made no progress for a while they give their places to a new
// page and a Modbus read.
TEST_F(Tcp, SlowReadersNeitherHoldEveryPlaceNorACopyEach) {
  u32 port = a_.Serve();
  a_.Command("getmodbusinfo");
  std::string big(1 << 20, 0);
  u32 x = 12345;
  for (char& ch : big) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // does not compress
  UseArchive({{"web/big.bin", big}, {"web/img/cancel.png", "png"}});
  a_.Tcp()->connmax = 40;
  const u32 before = a_.mem->pages;
  for (int i = 0; i < 40; i++) {
    int fd = ConnectSmall(port);
    SendAll(fd, "GET /big.bin HTTP/1.1\r\n\r\n");
  }
  PumpUntil([&] { return a_.Tcp()->conncount == 40 && a_.Tcp()->full; }, 100);
  ASSERT_EQ(a_.Tcp()->conncount, 40u);
  EXPECT_LT(a_.mem->pages, before + 1024)
      << "the hub took " << a_.mem->pages - before << " pages for 40 replies of 1 MB";
  Pump(TCP_STALLMS + 10);
  DoorOpen(port);
}

// The address holding most gives way, but never with a reply its client is
// still taking: pages still loading keep their places, and the newcomer
// waits in the listen backlog until one of them has stopped taking.
TEST_F(Tcp, APageStillLoadingNeverGivesWay) {
  a_.Serve();
  u32 port = nettest::FreePort();
  ASSERT_TRUE(messenger_addserver(&a_.m, port, 0, 0));
  Pump();
  std::string big(1 << 20, 0);
  u32 x = 12345;
  for (char& ch : big) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // does not compress
  UseArchive({{"web/big.bin", big}, {"web/img/cancel.png", "png"}});
  a_.Tcp()->connmax = 40;
  for (int i = 0; i < 10; i++) SendAll(Connect(port, "127.0.0.5"), "GET /nothing HTTP/1.1\r\n\r\n");
  std::vector<int> loads;
  for (int i = 0; i < 30; i++) {
    loads.push_back(ConnectSmall(port, "127.0.0.2"));
    SendAll(loads.back(), "GET /big.bin HTTP/1.1\r\n\r\n");
  }
  PumpUntil([&] { return a_.Tcp()->conncount == 40; });
  ASSERT_EQ(a_.Tcp()->conncount, 40u);
  int newcomer = Connect(port, "127.0.0.3");
  SendAll(newcomer, "GET /img/cancel.png HTTP/1.1\r\n\r\n");
  // The pages read as a slow link lets them, for three seconds.
  u32 ended = 0;
  std::string got;
  for (int round = 0; round < 300; round++) {
    Pump();
    if (round % 10 != 0) continue;
    for (int fd : loads) {
      char buf[2048];  // 20 KB/s: the replies go on for a minute
      if (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) == 0) ended++;
    }
    char one[256];
    ssize_t r = recv(newcomer, one, sizeof(one), MSG_DONTWAIT);
    if (r > 0) got.append(one, static_cast<size_t>(r));
  }
  EXPECT_EQ(ended, 0u) << "a page still loading gave its place";
  EXPECT_EQ(got, "") << "no place while every page loads";
  // Once they stop taking, the address holding most gives way.
  Pump(TCP_TAKINGMS + 10);
  EXPECT_EQ(got + ReceiveReply(newcomer, nullptr, 100).substr(0, 15), "HTTP/1.1 200 OK");
}

// Connections that cannot give their place (requests waiting for the
// application) fill the table. Where they are all one address's (a
// loopback server: every local client is one address), a newcomer waits in
// the listen backlog until a place is free, and is then served. Where
// several addresses hold them, the address holding most gives way to a
// newcomer of an address holding fewer, whatever its connections wait for,
// and the others keep theirs; a newcomer from an address that holds as many
// as any other is refused, with a line now and then, not one each.
TEST_F(Tcp, AFullTableLetsNewcomersWaitAndRefusesQuietly) {
  u32 local = a_.Serve();
  a_.Tcp()->connmax = 40;
  std::vector<int> waits;
  auto wait_from = [&](u32 port, const char* src, int n) {
    for (int i = 0; i < n; i++) {
      waits.push_back(Connect(port, src));
      SendAll(waits.back(), "GET /nothing HTTP/1.1\r\n\r\n");
    }
  };
  auto close_all = [&] {
    for (int fd : waits) close(fd);
    std::erase_if(fds_, [&](int fd) { return std::find(waits.begin(), waits.end(), fd) != waits.end(); });
    waits.clear();
    PumpUntil([&] { return a_.Tcp()->conncount == 0; });
  };
  wait_from(local, nullptr, 40);
  PumpUntil([&] { return a_.Tcp()->full; }, 100);
  EXPECT_TRUE(a_.Tcp()->full);
  int later = Connect(local);  // the kernel's backlog takes it
  SendAll(later, "GET /img/cancel.png HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Receive(later, 1, nullptr, 100), "") << "not taken while no place can be had";
  EXPECT_EQ(a_.Tcp()->conncount, 40u);
  // The application's waits end in their 404: places come free.
  std::string got = ReceiveReply(later, nullptr, 70, 1000);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  close(later);
  fds_.pop_back();
  close_all();

  u32 port = nettest::FreePort();
  ASSERT_TRUE(messenger_addserver(&a_.m, port, 0, 0));
  Pump();
  wait_from(port, "127.0.0.2", 30);  // one address holds three quarters at most
  wait_from(port, "127.0.0.5", 10);
  PumpUntil([&] { return a_.Tcp()->conncount == 40; });
  int newcomer = Connect(port, "127.0.0.3");
  SendAll(newcomer, "GET /img/cancel.png HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReceiveReply(newcomer, nullptr, 100).substr(0, 15), "HTTP/1.1 200 OK") << "served at once";
  EXPECT_TRUE(ClosedByPeer(waits[0], 2)) << "the oldest wait of the address holding most";
  for (size_t i = 1; i < waits.size(); i++) EXPECT_FALSE(ClosedByPeer(waits[i], 2)) << i;
  close(newcomer);
  fds_.pop_back();
  close_all();

  // 20 waits from .2 and 20 from .3: a table of 40 gives each 20, and none
  // is idle.
  wait_from(port, "127.0.0.2", 20);
  wait_from(port, "127.0.0.3", 20);
  PumpUntil([&] { return a_.Tcp()->conncount == 40; });
  testutil_capture cap;
  for (int i = 0; i < 200; i++) {
    int fd = Connect(port, "127.0.0.2");
    EXPECT_TRUE(ClosedByPeer(fd, 20)) << i;
    close(fd);
    fds_.pop_back();
  }
  std::string log = cap.text();
  EXPECT_EQ(log, "tcp connection from 127.0.0.2 refused: 40 in use (1 refused since the last line)\n");
  for (int fd : waits) EXPECT_FALSE(ClosedByPeer(fd, 2));
}

// A Modbus client has 60 s for each request, as a kept HTTP connection has
// between two: sending nothing, or part of a request, it is closed.
TEST_F(Tcp, ModbusConnectionsHaveAnIdleDeadline) {
  u32 port = a_.Serve(false);
  a_.Command("getmodbusinfo");
  std::string read("\x00\x01\x00\x00\x00\x06\x01\x03\x00\x00\x00\x01", 12);
  int whole = Connect(port);
  SendAll(whole, read);
  EXPECT_EQ(Receive(whole, 11).size(), 11u);
  int part = Connect(port);
  SendAll(part, read.substr(0, 11));
  bool closed = false;
  Receive(whole, 1, &closed, 59, 1000);
  EXPECT_FALSE(closed);
  EXPECT_FALSE(ClosedByPeer(part, 1));
  SendAll(whole, read);  // a request starts its 60 s anew
  EXPECT_EQ(Receive(whole, 11).size(), 11u);
  EXPECT_TRUE(ClosedByPeer(part, 3, 1000));
  Receive(whole, 1, &closed, 58, 1000);
  EXPECT_FALSE(closed);
  EXPECT_TRUE(ClosedByPeer(whole, 3, 1000));
}

// A port another program holds: one log line names it and the reason, and
// "tcpinfo" tells the port and why after the servers that listen (none);
// the retries stay quiet, and once the port is free the server listens.
TEST_F(Tcp, APortInUseIsSaidOnceAndNamedInTheInfo) {
  messenger_findreceiver(&a_.m, a_.probe)->flags = RCV_TCPINFO;
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(held, 1), 0);
  socklen_t len = sizeof(sa);
  getsockname(held, reinterpret_cast<sockaddr*>(&sa), &len);
  const u32 port = ntohs(sa.sin_port);
  testutil_capture cap;
  ASSERT_TRUE(messenger_addserver(&a_.m, port, 0, 1));
  for (int i = 0; i < 3; i++) PumpUntil([] { return false; }, 1, TCP_LISTENRETRYMS + 10);
  std::string log = cap.text();
  EXPECT_EQ(log, "tcp server: port " + std::to_string(port) + " is in use, trying again every 10 s\n");
  std::vector<u32> info;
  for (const nettest::Note& n : a_.Drain())
    if (n.name == "tcpinfo") info = n.ints;
  EXPECT_EQ(info, (std::vector<u32>{0, 1, port, TCPFAIL_INUSE}));

  close(held);
  testutil_capture again;
  PumpUntil([] { return false; }, 1, TCP_LISTENRETRYMS + 10);
  EXPECT_EQ(again.text(), "tcp server: listening on port " + std::to_string(port) + "\n");
  for (const nettest::Note& n : a_.Drain())
    if (n.name == "tcpinfo") info = n.ints;
  EXPECT_EQ(info, (std::vector<u32>{1, port, 1, 0, 0}));
}

class TwoInstances : public Tcp {
 protected:
  void SetUp() override {
    Tcp::SetUp();
    b_.Start(0x52);
    for (nettest::Instance* i : {&a_, &b_})
      messenger_findreceiver(&i->m, i->probe)->flags = RCV_TCPNOTICES | RCV_TCPINFO;
  }
  std::vector<hostlink*> Links(nettest::Instance& i) {
    std::vector<hostlink*> v;
    linkstate* ls = messenger_linksmade(&i.m);
    for (u32 k = 0; ls != nullptr && k < ls->linkcap; k++)
      if (ls->links[k] != nullptr && ls->links[k]->id != 0) v.push_back(ls->links[k]);
    return v;
  }
  bool Linked() { return Links(a_).size() == 1 && Links(b_).size() == 1; }
  void Dial(u32 port) {
    std::string target = "127.0.0.1:" + std::to_string(port);
    b_.Command("connect", [&](message* msg) { msg_addstring(msg, target.c_str()); });
  }
};

TEST_F(TwoInstances, LinkOverTcpAndDialAgainWhenThePeerComesBack) {
  u32 port = a_.Serve(false);
  Dial(port);
  ASSERT_TRUE(PumpUntil([&] { return Linked(); }));
  EXPECT_EQ(Links(a_)[0]->type, LINK_TCPACCEPTED);
  EXPECT_EQ(Links(b_)[0]->type, LINK_TCPCONNECTED);
  EXPECT_EQ(Links(a_)[0]->ip, 0x7F000001u);
  PumpUntil([] { return false; }, 5);
  std::vector<Note> na = a_.Drain();
  bool connected = false;
  for (const Note& n : na) connected |= n.name == "clientconnected" && n.strs[0] == b_.m.hostname;
  EXPECT_TRUE(connected);
  // "tcpinfo": one server, its port, loopback only, one link accepted.
  std::vector<u32> info;
  for (const Note& n : na)
    if (n.name == "tcpinfo") info = n.ints;
  EXPECT_EQ(info, (std::vector<u32>{1, port, 1, 1, 0}));

  // A message crosses, and arrives as the remote peer's.
  std::string to = std::string(a_.m.hostname) + ".probe";
  message* msg = messenger_newmessage(&b_.m, &b_.host, b_.probe, to.c_str());
  msg_setname(msg, "over");
  std::string big(1 << 20, 'z');
  msg_adddata(msg, big.data(), static_cast<u32>(big.size()));
  messenger_sendmessage(&b_.m, msg);
  std::vector<Note> got;
  ASSERT_TRUE(PumpUntil([&] {
    for (const Note& n : a_.Drain())
      if (n.name == "over") got.push_back(n);
    return !got.empty();
  }));
  EXPECT_EQ(got[0].origin, MSG_ORIGIN_REMOTE);
  EXPECT_EQ(got[0].data[0], big);

  // The accepting side goes away: the dialling side hears of it and dials
  // again until it is back.
  a_.Stop();
  ASSERT_TRUE(PumpUntil([&] { return Links(b_).empty(); }));
  bool gone = false;
  for (const Note& n : b_.Drain()) gone |= n.name == "clientdisconnected";
  EXPECT_TRUE(gone);
  PumpUntil([] { return false; }, 100);
  a_.Start(0x53);
  ASSERT_TRUE(messenger_addserver(&a_.m, port, 0, 1));
  ASSERT_TRUE(PumpUntil([&] { return Linked(); }));
}

// Instance links stay as long as their peers like: they alone never fill
// the table. Past TCP_LINKMAX a finished handshake is refused (a line now
// and then), and the dialling side tries again until there is room.
TEST_F(TwoInstances, AcceptedLinksAreBounded) {
  u32 port = a_.Serve(false);
  a_.Tcp()->servers[0].accepted = TCP_LINKMAX;
  testutil_capture cap;
  Dial(port);
  PumpUntil([] { return false; }, 100);
  EXPECT_TRUE(Links(a_).empty());
  // b_ tries again and again within the second: one line says so.
  std::string log = cap.text();
  EXPECT_NE(log.find("tcp link from 127.0.0.1 refused: 32 links\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("refused", log.find("refused") + 1), std::string::npos) << log;
  a_.Tcp()->servers[0].accepted = 0;
  EXPECT_TRUE(PumpUntil([&] { return Linked(); }));
}

// An accepted link is held only while its peer speaks: the dialling side
// says something when it has been quiet, so an idle link stays; a peer
// that stays silent for the idle time loses the link (and dials again).
TEST_F(TwoInstances, SilentAcceptedLinksEnd) {
  u32 port = a_.Serve(false);
  Dial(port);
  ASSERT_TRUE(PumpUntil([&] { return Linked(); }));
  PumpUntil([] { return false; }, 10);
  testutil_capture quiet;
  PumpUntil([] { return false; }, 150, 1000);
  EXPECT_TRUE(Linked()) << "nothing to say for 150 s, yet the link stays";
  EXPECT_EQ(quiet.text(), "") << "what keeps it is read and dropped without a word";
  testutil_capture cap;
  Links(b_)[0]->said = ~0ull >> 1;  // b_ says nothing more
  PumpUntil([&] { return Links(a_).empty(); }, 70, 1000);
  EXPECT_TRUE(Links(a_).empty());
  EXPECT_NE(cap.text().find("tcp link " + std::string(b_.m.hostname) + " ended: silent for 60 s\n"), std::string::npos)
      << cap.text();
  EXPECT_TRUE(PumpUntil([&] { return Linked(); })) << "the dialling side dials again";
}

// A peer writes frames in its own name only.
TEST_F(TwoInstances, FramesInAnotherNameAreRefused) {
  u32 port = a_.Serve(false);
  Dial(port);
  ASSERT_TRUE(PumpUntil([&] { return Linked(); }));
  a_.Drain();
  std::string own = std::string(a_.m.hostname);
  message* msg = messenger_newmessage(&b_.m, &b_.host, b_.probe, (own + ".probe").c_str());
  msg_setname(msg, "forged");
  msg_setsenderaddr(msg, (own + ".ctrl").c_str());
  testutil_capture cap;
  messenger_sendmessage(&b_.m, msg);
  PumpUntil([] { return false; }, 20);
  for (const Note& n : a_.Drain()) EXPECT_NE(n.name, "forged");
  std::string log = cap.text();
  EXPECT_NE(log.find("refused: the link is " + std::string(b_.m.hostname)), std::string::npos) << log;
  EXPECT_TRUE(Linked());
}

// A connect that never gets an answer gives its slot back.
TEST_F(Tcp, ConnectWithoutAnswerGivesUp) {
  u32 port = nettest::FreePort();
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u16>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  listen(listener, 4);
  fds_.push_back(listener);
  std::string target = "localhost:" + std::to_string(port);
  a_.Command("connect", [&](message* msg) { msg_addstring(msg, target.c_str()); });
  ASSERT_TRUE(PumpUntil([&] { return a_.Tcp()->conncount == 1; }));
  PumpUntil([] { return false; }, 29, 1000);
  EXPECT_EQ(a_.Tcp()->conncount, 1u);  // the handshake waits for its peer
  PumpUntil([&] { return a_.Tcp()->conncount == 0; }, 3, 1000);
  EXPECT_EQ(a_.Tcp()->conncount, 0u);
  EXPECT_EQ(a_.Tcp()->connects[0].active, 0);
}

}  // namespace

// A link that sends frames as fast as it can is read only as fast as its
// messages are served: while "host" (a main-thread receiver) holds its
// share of them the rest stays in the socket, TCP holds the sender back,
// the hub's memory stays bounded through the burst and is given back after
// it, and a page and a Modbus read from another client are answered
// meanwhile. Every frame is refused, and every one is read.
TEST_F(TwoInstances, AFloodingLinkIsReadAtThePaceItsMessagesAreServed) {
  u32 port = a_.Serve();
  a_.Command("getmodbusinfo");
  Dial(port);
  ASSERT_TRUE(PumpUntil([&] { return Linked(); }));
  PumpUntil([] { return false; }, 10);
  a_.Drain();
  hostlink* bl = Links(b_)[0];
  bl->said = ~0ull >> 1;  // b_ writes nothing of its own into the burst
  std::string to = std::string(a_.m.hostname) + ".host";
  message* msg = messenger_newmessage(&b_.m, &b_.host, b_.probe, to.c_str());
  msg_setname(msg, "memdump");
  u32 len = 0;
  u8* f = messenger_frame(&b_.m, msg, &len);
  ASSERT_NE(f, nullptr);
  std::string burst;
  for (int i = 0; i < 1000; i++) burst.append(reinterpret_cast<const char*>(f), len);
  memory_tfree(b_.m.mem, f);
  messenger_releasemsg(&b_.m, b_.m.threads[0].load(), msg);
  DoorOpen(port);  // what serving them takes is there before the burst
  const u32 before = a_.mem->pages;
  memory_peakpages = memory_totalpages.load();
  const u32 peakbase = memory_totalpages.load();
  // At least 100,000 frames (8 MB), and more until the others are answered.
  int fd = dup(static_cast<int>(bl->handle) - 1);
  std::atomic<u32> sent{0};
  std::atomic<bool> answered{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    while ((sent < 100 || !answered) && !failed) {
      for (size_t off = 0; off < burst.size() && !failed;) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 30000) != 1) failed = true;
        ssize_t w = send(fd, burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
        if (w > 0) off += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) failed = true;
      }
      sent++;
    }
    finished = true;
  });
  testutil_capture cap;
  DoorOpen(port);
  answered = true;
  PumpUntil([&] { return finished.load(); }, 100000, 1);
  writer.join();
  close(fd);
  ASSERT_FALSE(failed) << "the hub stopped reading the link for good";
  // The rest of the burst is read and served.
  const int afd = static_cast<int>(Links(a_)[0]->handle) - 1;
  const receiver* host = a_.m.threads[0].load()->receivers[0];
  PumpUntil([&] {
    int unread = 0;
    return ioctl(afd, FIONREAD, &unread) == 0 && unread == 0 && host->queue.count == 0 && Links(a_)[0]->kept == nullptr;
  });
  std::string log = cap.text();
  // Every frame is refused, and counted: by the lines written, each with
  // the count since the last, and by what waits for the next one.
  size_t refused = a_.m.lines[MSGLINE_RIGHTS].count.load(), lines = 0;
  for (size_t at = 0; (at = log.find("host: memdump refused", at)) != std::string::npos; at++) {
    lines++;
    size_t end = log.find('\n', at);
    size_t since = log.rfind(" (", end);
    refused += since != std::string::npos && since > at ? std::stoul(log.substr(since + 2)) : 1;
  }
  // A period that ended with lines unwritten says its count on its own.
  const std::string ended = "messages refused by their origin's rights (";
  for (size_t at = 0; (at = log.find(ended, at)) != std::string::npos; at++) {
    lines++;
    refused += std::stoul(log.substr(at + ended.size()));
  }
  EXPECT_EQ(refused, sent * 1000u) << "every frame is read";
  EXPECT_LT(lines, 100u) << "not a line for each frame";
  const u32 peak = memory_peakpages.load() - peakbase;
  // 16 MB at most through the burst (it is about 2), not what the burst
  // sent (8 MB) times what a message costs; a few MB after it.
  EXPECT_LT(peak, 4096u) << "the hub grew by " << peak << " pages during the burst";
  EXPECT_LT(a_.mem->pages, before + 1024) << "and kept " << a_.mem->pages - before << " pages after it";
  EXPECT_TRUE(Linked());
}

// The link table is shared by address as the connection table is. Links
// of another address that speak now and then (links of a test's own, on
// socket pairs) fill it: a link from an address holding none takes the
// place of the one heard from least lately, of the address holding most;
// an address that holds its share gets no more.
TEST_F(TwoInstances, TheLinkTableIsSharedByAddress) {
  struct Case {
    const char* what;
    u32 fromother;  // links of 127.0.0.2; the rest of the table is 127.0.0.1's
    bool linked;
  };
  const Case cases[] = {
      {"a full table of another address", TCP_LINKMAX, true},
      {"this address holds its share", TCP_LINKMAX / 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    u32 port = a_.Serve(false);
    for (u32 i = 0; i < TCP_LINKMAX; i++) {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
      fds_.push_back(sv[1]);
      std::string name = "held" + std::to_string(i);
      u32 ip = i < c.fromother ? 0x7F000002u : 0x7F000001u;
      ASSERT_NE(tcplink_register(&a_.m, sv[0] + 1, LINK_TCPACCEPTED, 0, name.c_str(), ip), nullptr);
      Pump();  // each heard a little later than the one before
    }
    a_.Drain();
    testutil_capture cap;
    Dial(port);
    auto linked = [&] { return messenger_findlink(&a_.m, b_.m.hostname) != nullptr && Links(b_).size() == 1; };
    PumpUntil(linked, 200);
    std::string log = cap.text();
    EXPECT_EQ(linked(), c.linked) << log;
    if (c.linked) {
      EXPECT_EQ(messenger_findlink(&a_.m, "held0"), nullptr) << "the link heard from least lately gave its place";
      EXPECT_EQ(log, "tcp link held0 ended: its place went to a link from another address\n");
    } else {
      EXPECT_EQ(log, "tcp link from 127.0.0.1 refused: 32 links\n");
    }
    EXPECT_EQ(Links(a_).size(), static_cast<size_t>(TCP_LINKMAX));
  }
}

// An instance that links again from its address (restarted, or over a new
// connection while its old one hangs) takes its name over: the old link
// ends at once, where it would keep the answers meant for the new one, its
// place and its bytes until its deadlines. The same name from another
// address ends nothing.
TEST_F(TwoInstances, APeerThatLinksAgainFromItsAddressEndsItsOldLink) {
  struct Case {
    const char* what;
    u32 ip;  // of the link already there under the dialling side's name
    bool ended;
  };
  const Case cases[] = {
      {"from its own address", 0x7F000001u, true},
      {"from another address", 0x7F000002u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    u32 port = a_.Serve(false);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    fds_.push_back(sv[1]);
    ASSERT_NE(tcplink_register(&a_.m, sv[0] + 1, LINK_TCPACCEPTED, 0, b_.m.hostname, c.ip), nullptr);
    a_.Drain();
    testutil_capture cap;
    Dial(port);
    const size_t links = c.ended ? 1 : 2;
    ASSERT_TRUE(PumpUntil([&] { return Links(b_).size() == 1 && Links(a_).size() == links; })) << cap.text();
    PumpUntil([] { return false; }, 5);
    EXPECT_EQ(Links(a_).size(), links);
    // What the old link's socket holds (the hub asked it for its receivers),
    // then its end or nothing more.
    auto last = [&] {
      char buf[4096];
      ssize_t r = 0;
      while ((r = recv(sv[1], buf, sizeof(buf), 0)) > 0) {
      }
      return r;
    };
    if (c.ended) {
      EXPECT_EQ(cap.text(), "tcp link " + std::string(b_.m.hostname) + " ended: its peer linked again\n");
      EXPECT_NE(Links(a_)[0]->handle, static_cast<u64>(sv[0] + 1)) << "the new link holds the name";
      EXPECT_EQ(last(), 0) << "the old link's socket is closed";
    } else {
      EXPECT_EQ(cap.text(), "");
      EXPECT_EQ(last(), -1) << "the other address's link stays open";
    }
  }
}

// With as many addresses as link places, each holding one, a link from an
// address that holds none takes the place of the address that made most
// links lately (one that keeps coming back, refused or not), then of the one
// holding most of the memory budget: a link made once that stays keeps its
// place.
TEST_F(TwoInstances, WithAnAddressAtEachLinkPlaceTheOneThatKeepsComingBackGivesWay) {
  struct Case {
    const char* what;
    u32 eager;         // links 127.0.1.8 made lately, the others one each
    u32 heavy;         // budget bytes 127.0.1.20 holds
    u32 again;         // links the newcomer's address made lately
    u32 refused;       // links it asked for and was refused, the places full
    const char* gone;  // NULL: the newcomer is refused
  };
  const Case cases[] = {
      {"one address keeps coming back", 5, 0, 0, 0, "held7"},
      {"each came once, one holds memory", 1, 4096, 0, 0, "held19"},
      {"the newcomer came before, one that came once holds memory", 1, 4096, 1, 0, nullptr},
      {"the newcomer was refused before, one that came once holds its answers", 1, 4096, 0, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    u32 port = a_.Serve(false);
    const u8 newcomer[4] = {127, 0, 0, 1};
    for (u32 k = 0; k < c.again; k++) ASSERT_TRUE(tcp_linkroom(&a_.m, newcomer));
    for (u32 i = 0; i < TCP_LINKMAX; i++) {
      const u8 peer[4] = {127, 0, 1, static_cast<u8>(i + 1)};
      for (u32 k = 0; k < (i == 7 ? c.eager : 1); k++) ASSERT_TRUE(tcp_linkroom(&a_.m, peer));
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
      fds_.push_back(sv[1]);
      std::string name = "held" + std::to_string(i);
      ASSERT_NE(tcplink_register(&a_.m, sv[0] + 1, LINK_TCPACCEPTED, 0, name.c_str(), 0x7F000101u + i), nullptr);
      Pump();
    }
    for (u32 k = 0; k < c.refused; k++) EXPECT_FALSE(tcp_linkroom(&a_.m, newcomer));
    if (c.heavy != 0) {
      ASSERT_TRUE(messenger_budgettake(&a_.m, 0x7F000114u, c.heavy));
    }
    a_.Drain();
    testutil_capture cap;
    Dial(port);
    auto linked = [&] { return messenger_findlink(&a_.m, b_.m.hostname) != nullptr && Links(b_).size() == 1; };
    EXPECT_EQ(PumpUntil(linked, 200), c.gone != nullptr);
    if (c.gone != nullptr) {
      EXPECT_EQ(messenger_findlink(&a_.m, c.gone), nullptr);
      EXPECT_EQ(cap.text(),
                std::string("tcp link ") + c.gone + " ended: its place went to a link from another address\n");
    } else if (c.refused == 0) {
      EXPECT_EQ(cap.text(), "tcp link from 127.0.0.1 refused: 32 links\n");
    } else {
      EXPECT_EQ(cap.text(), "") << "the earlier refusal wrote the line, the next ones come now and then";
    }
    EXPECT_EQ(Links(a_).size(), static_cast<size_t>(TCP_LINKMAX));
    if (c.heavy != 0) messenger_budgetgive(&a_.m, 0x7F000114u, c.heavy);
  }
}

// A line for each refused request or connection would let any peer write
// the log without end: the first is written, then one now and then with the
// count since the last. Another client is served meanwhile.
TEST_F(Tcp, RefusalLinesAreWrittenNowAndThen) {
  u32 port = a_.Serve();
  a_.Command("getmodbusinfo");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Each request on a connection of its own, which the hub ends.
  auto refused = [&](const std::string& request) {
    return [&, request](u32 k) {
      for (u32 i = 0; i < k; i++) {
        int fd = Connect(port);
        SendAll(fd, request);
        EXPECT_TRUE(ClosedByPeer(fd, 100, 1)) << i;
      }
    };
  };
  // Connections of another user (a child as user 65534), each ended.
  auto otheruser = [&](u32 k) {
    pid_t child = fork();
    if (child == 0) {
      alarm(60);
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
      for (u32 i = 0; i < k; i++) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<u16>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) _exit(3);
        char b;
        if (read(c, &b, 1) != 0) _exit(4);
        close(c);
      }
      _exit(0);
    }
    int status = -1;
    PumpUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 100000, 1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  };
  struct Case {
    const char* line;
    const char* count;  // the kind's line at the end of a period with lines left unwritten
    std::function<void(u32)> refuse;
    bool asroot;
  };
  const Case cases[] = {
      {"web request for host evil.example refused", "web requests for another host name refused",
       refused("GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n"), false},
      {"tcp connection of user 65534 refused: this server is for this user only",
       "tcp connections of another user refused", otheruser, true},
      {"web request from another site refused", "web requests from another site refused",
       refused("POST /vx3cmd HTTP/1.1\r\n" + host + "Sec-Fetch-Site: cross-site\r\nContent-Length: 0\r\n\r\n"), false},
      {"web post from another origin refused", "web posts from another origin refused",
       refused("POST /vx3cmd HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\nContent-Length: 0\r\n\r\n"), false},
      {"modbus request refused: function or quantity", "modbus requests refused",
       refused(std::string("\x00\x01\x00\x00\x00\x06\x01\x63\x00\x00\x00\x01", 12)), false},
  };
  // Another client's page, asked for in the middle of the flood (on a
  // loopback server every local client has one address).
  auto served = [&] {
    int fd = Connect(port);
    SendAll(fd, "GET /img/cancel.png HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(ReceiveReply(fd).substr(0, 12), "HTTP/1.1 200");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.asroot && geteuid() != 0) continue;  // only root can be another user
    testutil_capture burst;
    c.refuse(25);
    served();
    c.refuse(25);
    EXPECT_EQ(burst.text(), std::string(c.line) + "\n");
    // The flood has stopped: its count is written when the period ends,
    // not only at the next refusal, which then begins a period of its own.
    testutil_capture ended;
    PumpUntil([] { return false; }, 1, TCP_LISTENRETRYMS);
    EXPECT_EQ(ended.text(), std::string(c.count) + " (49 since the last line)\n");
    testutil_capture later;
    c.refuse(1);
    EXPECT_EQ(later.text(), std::string(c.line) + "\n");
  }
}
