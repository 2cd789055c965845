/*
 * Runs whole instances of the messenger inside one process and links them over real local pipes.
 * Time is a fake clock that the tests move by hand: each pumped round adds one tick and gives the
 * instances one cycle, so connecting, retrying, sending and deadlines advance only there or in
 * direct calls. The first group of tests joins two instances, one serving the pipe and one opening
 * it, and looks at messages, notices, queue limits and reconnection. The second replaces one end
 * with a bare socket and speaks the handshake byte by byte. The instances share g_app, the clock
 * and the list of instances.
 */
#include "modules/messenger/messenger_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/linkcodes.h"
#include "runtime/cal.h"
#include "runtime/os/os_net.h"
#include "runtime/strbuf.h"
#include "support/allocfail.h"
#include "support/memcheck.h"
#include "support/testutil.h"

namespace {

// Moved on by the tests alone, so deadlines and retries do not depend on how fast the machine is.
std::atomic<u64> g_tick{9000000};
// Ticks within which a backed-off pipe is tried again and its handshake done.
constexpr int kRetryRounds = LINK_RETRYMAXMS / LINK_TICKMS + 20;

struct Instance;
// The command hook gets a messenger and no pointer to its Instance; this list leads back from one
// to the other.
std::vector<Instance*> g_instances;
bool CaptureCommand(messenger* m, message* msg);

// One program instance: its own memory, clock, main thread and messenger.
struct Instance {
  memory* mem = nullptr;
  appclock clock{};
  hostthread host{};
  messenger m{};
  std::vector<std::string> commands;  // "host" commands that arrived
  u32 sink = 0, watch = 0;

  // Whether Stop frees mem. An object passed to Start stays with the caller.
  bool ownmem = false;

  // on: the memory object of the main thread (NULL: one of its own).
  void Start(u32 pid, memory* on = nullptr) {
    ownmem = on == nullptr;
    mem = ownmem ? memory_new() : on;
    cal_init(&clock);
    host.mem = mem;
    host.clock = &clock;
    // g_app is shared by the instances, so it must hold this one's pid when messenger_init runs;
    // the next Start overwrites it.
    g_app.pid = pid;
    messenger_init(&m, &host);
    g_instances.push_back(this);
    m.layers.command = CaptureCommand;
    sink = messenger_addreceiver(&m, &host, "sink");
    watch = messenger_addreceiver(&m, &host, "watch");
    // With these flags the receiver gets the notices "clientconnected" and "clientdisconnected",
    // each with the peer's name.
    messenger_findreceiver(&m, watch)->flags = RCV_TCPNOTICES | RCV_PIPENOTICES;
  }
  // Does nothing on an instance that is already stopped, so TearDown may call it after a test did.
  // The links are closed first, then the messenger, then the memory both use. Afterwards Start can
  // be called again.
  void Stop() {
    if (mem == nullptr) return;
    messenger_close(&m);
    messenger_free(&m);
    if (ownmem) memory_freemem(mem);
    mem = nullptr;
    std::erase(g_instances, this);
  }
  std::string Name() const { return m.hostname; }
  linkstate* Links() { return messenger_links(&m); }
  // The link table has holes: empty slots and entries with id 0 do not count.
  std::vector<hostlink*> HostLinks() {
    std::vector<hostlink*> v;
    linkstate* ls = Links();
    for (u32 i = 0; i < ls->linkcap; i++)
      if (ls->links[i] != nullptr && ls->links[i]->id != 0) v.push_back(ls->links[i]);
    return v;
  }
  void Send(const std::string& to, const char* name, u32 databytes = 0) {
    message* msg = messenger_newmessage(&m, &host, sink, to.c_str());
    msg_setname(msg, name);
    if (databytes != 0) {
      std::string d(databytes, 'd');
      msg_adddata(msg, d.data(), databytes);
    }
    // The message belongs to the messenger from here on; no caller releases it.
    messenger_sendmessage(&m, msg);
  }
  // Name and first string parameter of what a receiver holds.
  struct Seen {
    u8 origin;
    u32 originid;
    std::string sender;
  };
  // Empties a receiver. A first parameter that is a string is added after a space, so a notice
  // reads "clientconnected <name>". The optional list gets the origin of the same messages in the
  // same order.
  std::vector<std::string> Drain(u32 id, std::vector<Seen>* seen = nullptr) {
    std::vector<std::string> got;
    while (message* msg = messenger_getmessage(&m, &host, id)) {
      std::string s = msg->name ? msg->name : "";
      if (msg->count != 0 && msg->params[0].type == MSG_STRING) s += std::string(" ") + msg->params[0].str;
      got.push_back(s);
      if (seen != nullptr) seen->push_back({msg->origin, msg->originid, msg->senderaddr ? msg->senderaddr : ""});
    }
    return got;
  }
};

// Finds the instance by the address of its messenger and notes the name of the command; numbered
// messages are not noted.
bool CaptureCommand(messenger* m, message* msg) {
  for (Instance* in : g_instances)
    if (&in->m == m && msg->kind == MSG_NAMED) in->commands.push_back(msg->name);
  return true;
}

class Links : public ::testing::Test {
 protected:
  // Once for every suite here: a second app_init would orphan the first
  // main memory object.
  static void SetUpTestSuite() {
    // Runs app_init on the first call and is skipped when the next suite starts.
    static bool done = (app_init(&g_app), true);
    (void)done;
  }

  void SetUp() override {
    ASSERT_TRUE(tmp_.made());
    // Points the runtime directory at a fresh temporary one before an instance starts, so that
    // pipe names here do not meet those of other programs.
    setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1);
    os_settimesource(testutil_faketime<g_tick>);
    g_app.computer = const_cast<char*>("PC");
    g_app.progname = const_cast<char*>("prog");
    a_.Start(0xA1);
    b_.Start(0xB2);
  }
  void TearDown() override {
    a_.Stop();
    b_.Stop();
    os_settimesource(nullptr);
  }

  // Ticks of both instances, 10 ms apart on the fake clock.
  void Pump(int rounds = 20) {
    for (int i = 0; i < rounds; i++) {
      // Time moves before the cycles, so both instances see the same new tick in a round.
      g_tick += LINK_TICKMS;
      for (Instance* in : {&a_, &b_})
        if (in->mem != nullptr) messenger_cycle(&in->m);
    }
  }
  // Makes a_ the accepting and b_ the opening side, which the tests rely on. The server has to
  // exist first, or the connect fails and waits for a retry. The rounds after it carry out the
  // handshake.
  void Link() {
    messenger_createpipeserver(&a_.m, "pelux");
    ASSERT_TRUE(messenger_connectpipe(&b_.m, "pelux"));
    Pump();
    ASSERT_EQ(a_.HostLinks().size(), 1u);
    ASSERT_EQ(b_.HostLinks().size(), 1u);
  }

  // Built before SetUp changes the variable, so it still finds the value from outside the test.
  testutil_savedenv keep_{"XDG_RUNTIME_DIR"};
  testutil_tempdir tmp_{"netlink"};
  Instance a_, b_;
};

TEST_F(Links, SecondInstanceLinksToTheFirstAndMessagesFlowBothWays) {
  Link();
  hostlink* la = a_.HostLinks()[0];
  hostlink* lb = b_.HostLinks()[0];
  EXPECT_EQ(la->type, static_cast<u32>(LINK_PIPEACCEPTED));
  EXPECT_EQ(la->inbound, 1);
  EXPECT_EQ(la->peername, b_.Name());
  EXPECT_EQ(lb->type, static_cast<u32>(LINK_PIPEOPENED));
  EXPECT_EQ(lb->inbound, 0);
  EXPECT_EQ(lb->peername, a_.Name());
  EXPECT_STREQ(lb->pipename, "pelux");
  EXPECT_EQ(a_.Links()->servers[0].accepted, 1u);
  // pipecount covers channels that are not links yet, those in the handshake or waiting to be
  // opened again. It is back at 0 once the link stands.
  EXPECT_EQ(a_.Links()->pipecount, 0u);
  EXPECT_EQ(b_.Links()->pipecount, 0u);

  EXPECT_EQ(a_.Drain(a_.watch), std::vector<std::string>{"clientconnected " + b_.Name()});
  EXPECT_EQ(b_.Drain(b_.watch), std::vector<std::string>{"clientconnected " + a_.Name()});
  EXPECT_EQ(b_.commands, std::vector<std::string>{"list_getreceivers"}) << "the accepting side asks";
  EXPECT_TRUE(a_.commands.empty());

  b_.Send(a_.Name() + ".sink", "to-a");
  a_.Send(b_.Name() + ".sink", "to-b");
  Pump(3);
  std::vector<Instance::Seen> got;
  EXPECT_EQ(a_.Drain(a_.sink, &got), std::vector<std::string>{"to-a"});
  ASSERT_EQ(got.size(), 1u);
  // A pipe of this user that is registered gives the origin "link"; originid is the id of the link
  // at the receiving end, not the sender's.
  EXPECT_EQ(got[0].origin, MSG_ORIGIN_LINK);
  EXPECT_EQ(got[0].originid, la->id);
  EXPECT_EQ(got[0].sender, b_.Name() + ".sink");
  EXPECT_EQ(b_.Drain(b_.sink), std::vector<std::string>{"to-b"});
}

TEST_F(Links, SlowReaderLosesNothing) {
  Link();
  // More than the socket holds: the rest waits in the link's queue.
  for (int i = 0; i < 8; i++) b_.Send(a_.Name() + ".sink", ("m" + std::to_string(i)).c_str(), 200000);
  // 8 messages of 200000 bytes are 1.6 MB. Without a rest in the queue at this point the test
  // would not show that waiting data is sent later.
  EXPECT_GT(b_.HostLinks()[0]->outbytes, 0u);
  Pump(200);
  std::vector<std::string> want;
  for (int i = 0; i < 8; i++) want.push_back("m" + std::to_string(i));
  EXPECT_EQ(a_.Drain(a_.sink), want);
  EXPECT_EQ(b_.HostLinks()[0]->outbytes, 0u);
}

TEST_F(Links, LinkOverItsQueueCapIsEnded) {
  Link();
  // A never reads: the queue grows until the cap ends the link.
  for (int i = 0; i < 20 && !b_.HostLinks().empty(); i++) b_.Send(a_.Name() + ".sink", "big", 1u << 20);
  EXPECT_TRUE(b_.HostLinks().empty());
  // The side that gave up the link gets the notice of its end as well.
  EXPECT_EQ(b_.Drain(b_.watch),
            (std::vector<std::string>{"clientconnected " + a_.Name(), "clientdisconnected " + a_.Name()}));
}

// A peer's burst far beyond the queue to a worker thread: the link stops
// reading while the queue is full, so the burst waits at the peer's end;
// every command is answered, in order, and the memory of every thread comes
// back to where it started.
TEST_F(Links, BurstToAWorkerIsHeldAtTheLinkAndEveryCommandAnswered) {
  Link();
  // A's worker thread "pic", driven from here.
  memory* wmem = memory_new();
  appclock wclock{};
  cal_init(&wclock);
  hostthread pic{};
  pic.mem = wmem;
  pic.clock = &wclock;
  u32 lamps = messenger_addreceiver(&a_.m, &pic, "lamps");
  Pump(2);
  // Messages to the worker would be undeliverable until the main thread knows the name, so this is
  // made sure before the burst.
  ASSERT_NE(messenger_findname(&a_.m, "lamps", false, nullptr), nullptr);
  const std::string to = a_.Name() + ".lamps";
  auto send = [&](u32 i) {
    message* msg = messenger_newmessage(&b_.m, &b_.host, b_.sink, to.c_str());
    msg_setname(msg, "cmd");
    msg_addint(msg, i);
    messenger_sendmessage(&b_.m, msg);
  };
  // The worker's work: takes what is there and answers with the number it got. The answer is built
  // before the next fetch, because that fetch releases msg and its sender address.
  auto serve = [&] {
    while (message* msg = messenger_getmessage(&a_.m, &pic, lamps)) {
      message* ok = messenger_newmessage(&a_.m, &pic, lamps, msg->senderaddr);
      msg_setname(ok, "ok");
      msg_addint(ok, msg_getint(msg, 0));
      messenger_sendmessage(&a_.m, ok);
    }
  };
  u32 answers = 0, outoforder = 0;
  auto collect = [&] {
    while (message* msg = messenger_getmessage(&b_.m, &b_.host, b_.sink))
      if (msg_getint(msg, 0) != answers++) outoforder++;
  };
  // One round first, so that every buffer and queue has its working size.
  send(0);
  for (int i = 0; i < 10; i++) serve(), Pump(1), collect();
  ASSERT_EQ(answers, 1u);
  answers = 0;
  // Taken after one full exchange, so blocks that stay allocated for later use are already
  // counted.
  const u32 blocks[3] = {memory_liveblocks(a_.mem), memory_liveblocks(wmem), memory_liveblocks(b_.mem)};

  const u32 n = 1000;
  for (u32 i = 0; i < n; i++) send(i);
  Pump(20);  // the worker does not run yet
  threadctx* w = messenger_threadctx(&a_.m, &pic);
  // The worker's hand-over queue is exactly full; what did not fit stays outside it, on the link
  // or at the sender.
  EXPECT_EQ(w->frommain.count.load(), static_cast<i32>(MESSENGER_QUEUE));
  EXPECT_LE(w->frommainwait.count, 1u) << "the link stopped at the first message that did not fit";
  // The link notes which thread it is waiting for; 0 means that it waits for none.
  EXPECT_EQ(a_.HostLinks()[0]->waitthread, w->index);
  // The limit on rounds turns a stalled link into a failed count instead of an endless loop.
  for (int round = 0; round < 2000 && answers < n; round++) serve(), Pump(1), collect();
  EXPECT_EQ(answers, n);
  EXPECT_EQ(outoforder, 0u);
  // A few more rounds let released messages get back to the memory they came from before the
  // blocks are compared.
  for (int i = 0; i < 5; i++) serve(), Pump(1), collect();
  EXPECT_EQ(a_.HostLinks()[0]->waitthread, 0u);
  EXPECT_EQ(memory_liveblocks(a_.mem), blocks[0]);
  EXPECT_EQ(memory_liveblocks(wmem), blocks[1]);
  EXPECT_EQ(memory_liveblocks(b_.mem), blocks[2]);
  a_.Stop();  // before the worker's memory, which A's table still names
  memory_freemem(wmem);
}

// A worker that takes its messages one at a time moves every hand-over it
// finds into its receiver's own queue: the hand-over queue then always has
// room, and a link flooding that receiver is held back only by the queue's
// length. It stops at MESSENGER_LINKQUEUED, every command is answered in
// order and the memory goes back.
TEST_F(Links, ASlowWorkerReceiverHoldsItsLinkBack) {
  Link();
  memory* wmem = memory_new();
  appclock wclock{};
  cal_init(&wclock);
  hostthread pic{};
  pic.mem = wmem;
  pic.clock = &wclock;
  u32 lamps = messenger_addreceiver(&a_.m, &pic, "lamps");
  Pump(2);
  ASSERT_NE(messenger_findname(&a_.m, "lamps", false, nullptr), nullptr);
  const std::string to = a_.Name() + ".lamps";
  auto send = [&](u32 i) {
    message* msg = messenger_newmessage(&b_.m, &b_.host, b_.sink, to.c_str());
    msg_setname(msg, "getstates");
    msg_addint(msg, i);
    messenger_sendmessage(&b_.m, msg);
  };
  // One message a round: each fetch first moves what the hand-over holds.
  auto serveone = [&] {
    // One fetch a round, unlike the worker above, which empties its queue each time.
    message* msg = messenger_getmessage(&a_.m, &pic, lamps);
    if (msg == nullptr) return;
    message* ok = messenger_newmessage(&a_.m, &pic, lamps, msg->senderaddr);
    msg_setname(ok, "ok");
    msg_addint(ok, msg_getint(msg, 0));
    messenger_sendmessage(&a_.m, ok);
  };
  u32 answers = 0, outoforder = 0;
  auto collect = [&] {
    while (message* msg = messenger_getmessage(&b_.m, &b_.host, b_.sink))
      if (msg_getint(msg, 0) != answers++) outoforder++;
  };
  send(0);
  for (int i = 0; i < 10; i++) serveone(), Pump(1), collect();
  ASSERT_EQ(answers, 1u);
  answers = 0;
  // Counted after a first exchange, for the same reason as in the burst: lasting buffers must be
  // there already.
  const u32 blocks[2] = {memory_liveblocks(a_.mem), memory_liveblocks(wmem)};
  const receiver* r = messenger_findreceiver(&a_.m, lamps);
  ASSERT_NE(r, nullptr);

  const u32 n = 4000;
  for (u32 i = 0; i < n; i++) send(i);
  i32 most = 0;
  // With one answer a round at least 4000 rounds are needed; 40000 leaves room for rounds in which
  // the link rests.
  for (int round = 0; round < 40000 && answers < n; round++) {
    serveone(), Pump(1), collect();
    // Read after the round, when the fetch has moved the hand-over into the receiver's own queue
    // and the link has had its turn.
    most = std::max(most, r->queue.count.load());
  }
  EXPECT_EQ(answers, n);
  EXPECT_EQ(outoforder, 0u);
  // The queue may pass the link's limit by what the hand-over still held when the link stopped, at
  // most one full MESSENGER_QUEUE.
  EXPECT_LE(most, static_cast<i32>(MESSENGER_LINKQUEUED + MESSENGER_QUEUE))
      << "the receiver's queue grew with the flood";
  for (int i = 0; i < 5; i++) serveone(), Pump(1), collect();
  // The link no longer waits for the receiver's queue to shrink.
  EXPECT_EQ(a_.HostLinks()[0]->waitqueue, 0u);
  EXPECT_EQ(memory_liveblocks(a_.mem), blocks[0]);
  EXPECT_EQ(memory_liveblocks(wmem), blocks[1]);
  a_.Stop();
  memory_freemem(wmem);
}

// A message through a link and its answer back, under refused memory on
// either side: it arrives whole or not at all, nothing is left behind, and
// the two instances talk again afterwards (over the same link, or over a new
// one when a stream could not be kept whole).
TEST_F(Links, MessageThroughALinkUnderRefusedMemory) {
  // The sweep starts both instances itself, with a memory object it supplies for a_, so those from
  // SetUp are stopped first.
  a_.Stop();
  b_.Stop();
  const std::string text(300, 't');
  const std::string data(5000, 'd');
  auto send = [&](Instance& from, const std::string& to, const char* name) {
    message* msg = messenger_newmessage(&from.m, &from.host, from.sink, to.c_str());
    // Under refused memory there may be no message at all; the exchange then counts as failed and
    // the recovery below is tested.
    if (msg == nullptr) return;
    msg_setname(msg, name);
    msg_addint(msg, 42);
    msg_addstring(msg, text.c_str());
    msg_adddata(msg, data.data(), static_cast<u32>(data.size()));
    messenger_sendmessage(&from.m, msg);
  };
  // Each whole message the receiver holds: its name, or "broken".
  auto take = [&](Instance& in) {
    std::vector<std::string> got;
    while (message* msg = messenger_getmessage(&in.m, &in.host, in.sink)) {
      u32 len = 0;
      const char* d = static_cast<const char*>(msg_getdata(msg, 2, &len));
      // The count is checked first, so that the parameters are read only when all three are there.
      bool whole = msg->count == 3 && msg_getint(msg, 0) == 42 && text == msg_getstring(msg, 1) && d != nullptr &&
                   std::string(d, len) == data;
      got.push_back(whole ? msg->name : "broken");
      // a_ answers and b_ does not, so one exchange is a ping and a pong and then ends.
      if (&in == &a_ && whole) send(a_, msg->senderaddr, "pong");
    }
    return got;
  };
  auto linked = [&] { return a_.HostLinks().size() == 1 && b_.HostLinks().size() == 1; };
  std::vector<std::string> atA, atB;
  // The four functions are the set-up, the exchange that runs under refusals, the check with its
  // result, and the clean-up. The sweep returns how many refusals it caused.
  u32 refused = allocfail_sweep({
      [&](memory* mem) {
        a_.Start(0xA1, mem);
        b_.Start(0xB2);
        messenger_createpipeserver(&a_.m, "pelux");
        messenger_connectpipe(&b_.m, "pelux");
        Pump();
        ASSERT_TRUE(linked());
        atA.clear();
        atB.clear();
      },
      [&] {
        send(b_, a_.Name() + ".sink", "ping");
        for (int i = 0; i < 5; i++) {
          Pump(1);
          for (auto& s : take(a_)) atA.push_back(s);
          for (auto& s : take(b_)) atB.push_back(s);
        }
        // Success means exactly one whole message on either side; a loss or a duplicate makes it
        // false.
        return atA == std::vector<std::string>{"ping"} && atB == std::vector<std::string>{"pong"};
      },
      [&](bool ok) {
        for (auto& s : atA) EXPECT_EQ(s, "ping") << "only whole messages arrive";
        for (auto& s : atB) EXPECT_EQ(s, "pong") << "only whole messages arrive";
        if (ok) return;
        // A link that was dropped comes back after its retry delay; kRetryRounds covers the
        // longest delay and the handshake.
        for (int i = 0; i < kRetryRounds && !linked(); i++) Pump(1);
        ASSERT_TRUE(linked());
        a_.Drain(a_.watch);
        b_.Drain(b_.watch);
        // The results of the disturbed exchange go, so that the second ping is judged alone.
        atA.clear();
        atB.clear();
        send(b_, a_.Name() + ".sink", "ping");
        for (int i = 0; i < 5; i++) {
          Pump(1);
          for (auto& s : take(a_)) atA.push_back(s);
          for (auto& s : take(b_)) atB.push_back(s);
        }
        EXPECT_EQ(atA, std::vector<std::string>{"ping"});
        EXPECT_EQ(atB, std::vector<std::string>{"pong"});
      },
      [&] {
        for (int i = 0; i < 3; i++) Pump(1);  // messages still on their way home
        // Fetching until nothing is left releases the last message too, so no message is still
        // held when the instances stop.
        take(a_);
        take(b_);
        a_.Drain(a_.watch);
        b_.Drain(b_.watch);
        a_.Stop();
        b_.Stop();
      },
  });
  // A sweep that refused nothing would have tested nothing.
  EXPECT_GT(refused, 0u);
}

TEST_F(Links, UnknownInstanceGoesToEveryOpenedLinkElseToEveryInbound) {
  Instance c;
  c.Start(0xC3);
  messenger_createpipeserver(&a_.m, "pelux");
  ASSERT_TRUE(messenger_connectpipe(&b_.m, "pelux"));
  ASSERT_TRUE(messenger_connectpipe(&c.m, "pelux"));
  // Pump knows a_ and b_ alone, so the third instance needs a loop of its own.
  for (int i = 0; i < 20; i++) {
    g_tick += LINK_TICKMS;
    for (Instance* in : {&a_, &b_, &c}) messenger_cycle(&in->m);
  }
  ASSERT_EQ(a_.HostLinks().size(), 2u);
  // a_ opened no link itself and has two inbound ones, so the message for an unknown name goes out
  // on both.
  a_.Send("nobody.sink", "fan");
  for (int i = 0; i < 3; i++) {
    g_tick += LINK_TICKMS;
    for (Instance* in : {&a_, &b_, &c}) messenger_cycle(&in->m);
  }
  // Neither knows "nobody" either: both hold it.
  EXPECT_EQ(b_.m.undeliveredcount, 1u);
  EXPECT_EQ(c.m.undeliveredcount, 1u);
  // TearDown does not know this instance, and it must leave g_instances before it goes out of
  // scope.
  c.Stop();
}

TEST_F(Links, PeerCloseIsNoticedAndTheOpenerReconnects) {
  // The call reports failure, yet the name stays on the list: the link further down comes up
  // without a second call.
  EXPECT_FALSE(messenger_connectpipe(&b_.m, "pelux")) << "no server yet";
  Pump();
  EXPECT_TRUE(b_.HostLinks().empty());
  messenger_createpipeserver(&a_.m, "pelux");
  Pump(kRetryRounds);
  ASSERT_EQ(b_.HostLinks().size(), 1u);
  b_.Drain(b_.watch);

  // Copied now, because the name is needed after Stop has freed the messenger.
  std::string first = a_.Name();
  a_.Stop();  // the first instance ends
  Pump();
  EXPECT_TRUE(b_.HostLinks().empty());
  EXPECT_EQ(b_.Drain(b_.watch), std::vector<std::string>{"clientdisconnected " + first});
  EXPECT_EQ(b_.Links()->pipecount, 1u) << "waiting to open the pipe again";
  // Some time without a server, so that several attempts can fail before the new instance appears.
  Pump(50);

  a_.Start(0xA1);  // a new first instance
  messenger_createpipeserver(&a_.m, "pelux");
  // Enough rounds for the longest wait between two attempts, wherever b_ stands in it.
  Pump(kRetryRounds);
  ASSERT_EQ(b_.HostLinks().size(), 1u);
  EXPECT_EQ(b_.HostLinks()[0]->type, static_cast<u32>(LINK_PIPEOPENED));
  EXPECT_EQ(a_.HostLinks().size(), 1u);
}

TEST_F(Links, DisconnectAllLeavesNothingToReconnect) {
  Link();
  // The result is not looked at: nothing serves this name, and what counts is the entry that waits
  // for a retry.
  messenger_connectpipe(&b_.m, "absent");  // a second one, still retrying
  messenger_linkdisconnectall(&b_.m);
  EXPECT_TRUE(b_.HostLinks().empty());
  EXPECT_EQ(b_.Links()->pipecount, 0u);
  // Time goes on to show that neither the ended link nor the waiting entry is tried again.
  Pump(50);
  EXPECT_TRUE(b_.HostLinks().empty());
  EXPECT_TRUE(a_.HostLinks().empty()) << "the first instance saw the link end";
  // accepted counts the links that stand now, not those ever made: it was 1 while linked.
  EXPECT_EQ(a_.Links()->servers[0].accepted, 0u);
}

TEST_F(Links, OnlyTheExactPeerNameCountsAsReached) {
  Link();
  std::string b = b_.Name();
  // The length marks the part of the address that names the instance, so ".sink" is not compared.
  EXPECT_TRUE(a_.m.layers.linkreaches(&a_.m, (b + ".sink").c_str(), static_cast<u32>(b.size())));
  // One character less is a mere prefix of the peer's name and must not match.
  EXPECT_FALSE(a_.m.layers.linkreaches(&a_.m, b.c_str(), static_cast<u32>(b.size() - 1)));
  strbuf sb;
  // The buffer takes its memory from a_, so it is freed before TearDown stops a_.
  strbuf_init(&sb, a_.mem);
  messenger_receiverlist(&a_.m, &sb);
  EXPECT_NE(std::string(sb.buf).find(b + ".host"), std::string::npos);
  strbuf_free(&sb);
}

TEST_F(Links, BrokenStreamEndsTheLinkAndTheOpenerComesBack) {
  Link();
  u32 first = a_.HostLinks()[0]->id;
  a_.Drain(a_.watch);
  // Not a frame: the accepting side drops the link; the opener reopens it.
  const char junk[] = "garbage garbage garbage";
  // Written straight to the pipe, past the messenger: 23 characters and the zero byte, none of
  // which starts a frame.
  ASSERT_EQ(os_writepipe(b_.HostLinks()[0]->handle, junk, sizeof(junk)), static_cast<i32>(sizeof(junk)));
  // A single round, so that the broken link is seen gone before the opener has built a new one.
  Pump(1);
  EXPECT_TRUE(a_.HostLinks().empty());
  EXPECT_EQ(a_.Drain(a_.watch), std::vector<std::string>{"clientdisconnected " + b_.Name()});
  Pump();
  ASSERT_EQ(a_.HostLinks().size(), 1u);
  // The new link has a new id, so an id kept from before does not lead to it.
  EXPECT_NE(a_.HostLinks()[0]->id, first);
}

// The other end of a channel, played by the test over a socket pair.
class Handshake : public Links {
 protected:
  void SetUp() override {
    Links::SetUp();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    // A handle is the descriptor plus one, so descriptor 0 does not become handle 0.
    ours_ = static_cast<u64>(fds[0]) + 1;
    peer_ = fds[1];
  }
  void TearDown() override {
    // Only the test's end is closed here; the other end was handed to an instance, which closes
    // it.
    close(peer_);
    Links::TearDown();
  }
  // Returns what is there, up to n bytes, and an empty vector when nothing waits or the other end
  // is closed.
  std::vector<u8> Read(size_t n) {
    std::vector<u8> b(n);
    ssize_t r = recv(peer_, b.data(), n, MSG_DONTWAIT);
    b.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return b;
  }
  void Write(const std::vector<u8>& b) {
    ASSERT_EQ(send(peer_, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  }
  // True when the instance has closed its end.
  bool Closed() {
    // recv gives 0 at the end of the stream and -1 while the channel is open and silent. A waiting
    // byte would be taken and also mean not closed, so expected bytes are read first.
    char c;
    return recv(peer_, &c, 1, MSG_DONTWAIT) == 0;
  }
  static std::vector<u8> Answers(const u16 ch[3], u32 step) {
    u8 a[6];
    linkcodes_answer(ch, step, a);
    return std::vector<u8>(a, a + 6);
  }
  // Three 16-bit words, low byte first.
  static void GetChallenge(const u8* b, u16 ch[3]) {
    for (int i = 0; i < 3; i++) ch[i] = static_cast<u16>(b[2 * i] | (b[2 * i + 1] << 8));
  }
  // The opener's first step, 11 bytes: the tag, the challenge kOurs with the low byte first, the
  // step number 1 and the length of the name with its zero byte, here 11 + 1 = 12.
  std::vector<u8> Step1() {
    return {'v', 'x', '3', 0x34, 0x12, 0xEF, 0xBE, 0x42, 0x00, 1, static_cast<u8>(kPeer.size() + 1)};
  }
  std::vector<u8> PeerName() {
    std::vector<u8> b(kPeer.begin(), kPeer.end());
    b.push_back(0);
    return b;
  }
  // The test's own challenge. Step1 spells out the same words as bytes, so the two must change
  // together.
  const u16 kOurs[3] = {0x1234, 0xBEEF, 0x0042};
  const std::string kPeer = "9_PEER:prog";
  u64 ours_ = 0;
  int peer_ = -1;
};

// Plays the opener. Round -1 answers correctly and must end in a link; rounds 0 to 5 each spoil
// one of the six answer bytes and must end in a closed channel.
TEST_F(Handshake, AcceptingSideRegistersOnlyWithEveryAnswerByteRight) {
  for (int wrong = -1; wrong < 6; wrong++) {
    SCOPED_TRACE(wrong);
    if (wrong >= 0) {
      // The channel of the round before is used up, so each further round gets new instances and a
      // new socket pair.
      TearDown();
      SetUp();
    }
    messenger_addpipelink(&a_.m, ours_, LINK_PIPEACCEPTED, 0, "pelux");
    Pump(1);
    Write(Step1());
    Pump(1);
    // Step 2 is 17 bytes: tag 3, answers 6, the instance's own challenge 6, the step number and
    // the length of its name.
    std::vector<u8> s2 = Read(17);
    ASSERT_EQ(s2.size(), 17u);
    EXPECT_EQ(std::vector<u8>(s2.begin() + 3, s2.begin() + 9), Answers(kOurs, 2));
    EXPECT_EQ(s2[15], 2);
    EXPECT_EQ(s2[16], a_.Name().size() + 1);
    u16 theirs[3];
    GetChallenge(s2.data() + 9, theirs);
    // Step 3 is the tag, the six answers to that challenge and the step number, 10 bytes in all.
    std::vector<u8> s3 = {'v', 'x', '3'};
    for (u8 b : Answers(theirs, 3)) s3.push_back(b);
    s3.push_back(3);
    if (wrong >= 0) s3[3 + wrong] ^= 0x01;
    Write(s3);
    Pump(1);
    if (wrong >= 0) {
      EXPECT_TRUE(Closed());
      EXPECT_TRUE(a_.HostLinks().empty());
      EXPECT_EQ(a_.Links()->pipecount, 0u);
      continue;
    }
    // After a correct step 3 the accepting side sends its name without waiting for the opener's.
    std::vector<u8> name = Read(64);
    EXPECT_EQ(std::string(name.begin(), name.end()), a_.Name() + std::string(1, '\0'));
    // The opener may send frames right behind its name.
    message* msg = messenger_newmessage(&b_.m, &b_.host, b_.sink, (a_.Name() + ".sink").c_str());
    msg_setname(msg, "handed-over");
    msg_setsenderaddr(msg, (std::string(kPeer) + ".sink").c_str());  // it speaks as the peer it named
    u32 len = 0;
    u8* f = messenger_frame(&b_.m, msg, &len);
    // Name and frame go out in one write, so the bytes read beyond the name have to reach the
    // frame reader instead of being lost.
    std::vector<u8> both = PeerName();
    both.insert(both.end(), f, f + len);
    memory_tfree(b_.m.mem, f);
    messenger_releasemsg(&b_.m, messenger_threadctx(&b_.m, &b_.host), msg);
    Write(both);
    Pump(2);
    ASSERT_EQ(a_.HostLinks().size(), 1u);
    EXPECT_EQ(a_.HostLinks()[0]->peername, kPeer);
    EXPECT_EQ(a_.Drain(a_.sink), std::vector<std::string>{"handed-over"});
  }
}

// The same six spoiled bytes with the roles turned: the instance opens the channel and the test
// accepts.
TEST_F(Handshake, OpeningSideRegistersOnlyWithEveryAnswerByteRight) {
  for (int wrong = -1; wrong < 6; wrong++) {
    SCOPED_TRACE(wrong);
    if (wrong >= 0) {
      TearDown();
      SetUp();
    }
    messenger_addpipelink(&b_.m, ours_, LINK_PIPEOPENED, 0, "pelux");
    // The opener speaks first, so step 1 is there after one round with nothing sent to it.
    Pump(1);
    std::vector<u8> s1 = Read(11);
    ASSERT_EQ(s1.size(), 11u);
    EXPECT_EQ(s1[9], 1);
    EXPECT_EQ(s1[10], b_.Name().size() + 1);
    u16 theirs[3];
    GetChallenge(s1.data() + 3, theirs);
    // Answers to the instance's challenge come before the test's own challenge; the last two bytes
    // are the step number and the length of the name that follows later.
    std::vector<u8> s2 = {'v', 'x', '3'};
    for (u8 b : Answers(theirs, 2)) s2.push_back(b);
    for (u16 c : kOurs) s2.push_back(static_cast<u8>(c)), s2.push_back(static_cast<u8>(c >> 8));
    s2.push_back(2);
    s2.push_back(static_cast<u8>(kPeer.size() + 1));
    if (wrong >= 0) s2[3 + wrong] ^= 0x80;
    Write(s2);
    Pump(1);
    if (wrong >= 0) {
      EXPECT_TRUE(Closed());
      EXPECT_TRUE(b_.HostLinks().empty());
      continue;
    }
    std::vector<u8> s3 = Read(10);
    ASSERT_EQ(s3.size(), 10u);
    // The instance must answer the test's challenge too, with the answers for step 3, which proves
    // both sides to each other.
    EXPECT_EQ(std::vector<u8>(s3.begin() + 3, s3.begin() + 9), Answers(kOurs, 3));
    EXPECT_EQ(s3[9], 3);
    Write(PeerName());
    Pump(1);
    std::vector<u8> name = Read(64);
    EXPECT_EQ(std::string(name.begin(), name.end()), b_.Name() + std::string(1, '\0'));
    ASSERT_EQ(b_.HostLinks().size(), 1u);
    EXPECT_EQ(b_.HostLinks()[0]->peername, kPeer);
    EXPECT_EQ(b_.HostLinks()[0]->inbound, 0);
  }
}

TEST_F(Handshake, SilenceEndsTheChannelAtItsDeadline) {
  messenger_addpipelink(&a_.m, ours_, LINK_PIPEACCEPTED, 0, "pelux");
  Pump(1);
  // With the next round's 10 ms the clock is 10 ms short of LINK_STEPMS after the first round, so
  // the channel must still be open. The two rounds after that pass the deadline by 10 ms.
  g_tick += LINK_STEPMS - 20;
  Pump(1);
  EXPECT_FALSE(Closed());
  Pump(2);
  EXPECT_TRUE(Closed());
  EXPECT_EQ(a_.Links()->pipecount, 0u);
}

TEST_F(Handshake, StepInTwoPiecesIsNotReassembled) {
  messenger_addpipelink(&a_.m, ours_, LINK_PIPEACCEPTED, 0, "pelux");
  Pump(1);
  std::vector<u8> s1 = Step1();
  // 5 of the 11 bytes, which cut the step in the middle of the challenge.
  Write(std::vector<u8>(s1.begin(), s1.begin() + 5));
  Pump(1);
  Write(std::vector<u8>(s1.begin() + 5, s1.end()));
  Pump(1);
  EXPECT_TRUE(Read(17).empty()) << "no answer to a step that came in pieces";
  EXPECT_FALSE(Closed());
  // Neither piece was taken as a step, so the channel stays open until its time for the step runs
  // out.
  g_tick += LINK_STEPMS;
  Pump(1);
  EXPECT_TRUE(Closed());
  EXPECT_TRUE(a_.HostLinks().empty());
}

}  // namespace
