// The messenger driven from one thread: names and ids, routing, held
// messages, release back to the owner, groups, removal and the cycle.
#include "modules/messenger/messenger.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "modules/messenger_fixture.h"
#include "runtime/dbg.h"
#include "runtime/str.h"
#include "runtime/strbuf.h"
#include "support/allocfail.h"
#include "support/memhooks.h"

namespace {

using msgtest::Fixture;
using msgtest::LiveBlocks;

// The instance name the other tests expect for this process: the process id in upper-case hex, the
// computer and the program. An address adds a dot and the receiver, as in 1A2B_PC_local:prog.ctrl.
const char kOwn[] = "1A2B_PC_local:prog";

// Dots in the computer and program names become underscores, because the dot separates the
// instance from the receiver in an address. Process id 0x1a2b on PC.local running prog gives
// 1A2B_PC_local:prog, and empty parts still leave the underscore and the colon.
TEST(MessengerName, InstanceNameHasNoDots) {
  struct Case {
    u32 pid;
    const char* computer;
    const char* prog;
    const char* want;
  } cases[] = {
      {0x1a2b, "PC.local", "prog", "1A2B_PC_local:prog"},
      {0, "", "", "0_:"},
      {0xffffffff, "a.b.c", "x.y", "FFFFFFFF_a_b_c:x_y"},
  };
  for (const Case& c : cases) {
    char out[128];
    messenger_instancename(out, c.pid, c.computer, c.prog);
    EXPECT_STREQ(out, c.want);
  }
  char out[128];
  // A computer name longer than the buffer has to be cut: 127 characters and the closing zero fill
  // the 128 bytes.
  messenger_instancename(out, 1, std::string(300, 'c').c_str(), "p");
  EXPECT_LE(strlen(out), 127u);
}

using MessengerTest = Fixture;

TEST_F(MessengerTest, HostIsIdOneAtEntryZeroAndTablesGrowBySixteen) {
  EXPECT_STREQ(m_.hostname, kOwn);
  threadctx* mc = Ctx(Main());
  ASSERT_NE(mc, nullptr);
  EXPECT_STREQ(mc->receivers[0]->name, "host");
  EXPECT_EQ(mc->receivers[0]->id, 1u);
  // Ids start at 1 with the host, so 0 stays free to mean failure and the first receiver added
  // gets 2.
  EXPECT_EQ(messenger_addreceiver(&m_, Main(), "ctrl"), 2u);
  for (int i = 0; i < 15; i++) messenger_addreceiver(&m_, Main(), ("r" + std::to_string(i)).c_str());
  EXPECT_EQ(mc->capacity, 32u);  // host + 16 receivers

  hostthread* w = NewWorker();
  // A worker's table has no host entry, its first receiver sits at entry 0. Seventeen of its own
  // therefore pass the first step of 16 and bring the capacity to 32.
  for (int i = 0; i < 17; i++) messenger_addreceiver(&m_, w, ("w" + std::to_string(i)).c_str());
  EXPECT_EQ(Ctx(w)->index, 1u);
  EXPECT_EQ(Ctx(w)->capacity, 32u);

  std::string longname(200, 'n');
  messenger_addreceiver(&m_, Main(), longname.c_str());
  // Names are stored cut to 127 characters, so the 200 character name is found under its first
  // 127.
  EXPECT_NE(messenger_findname(&m_, longname.substr(0, 127).c_str(), false, nullptr), nullptr);
}

TEST_F(MessengerTest, WorkerReceiverIsKnownToMainOnlyAfterTheMainPass) {
  hostthread* w = NewWorker();
  // The id comes back at once and continues the count of the main thread, where host has 1. Only
  // the entry in main's table has to wait for main's own pass, so a lookup before the cycle finds
  // nothing.
  u32 id = messenger_addreceiver(&m_, w, "lamps");
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(messenger_findname(&m_, "lamps", false, nullptr), nullptr);
  messenger_cycle(&m_);
  receiver* r = messenger_findname(&m_, "lamps", false, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->thread, 1u);
  EXPECT_EQ(r->id, id);
}

TEST_F(MessengerTest, SixteenthWorkerIsRefused) {
  // Index 0 belongs to the main thread, so the loop starts at 1 and fills the remaining places
  // with workers, each taking its place with its first receiver.
  for (u32 i = 1; i < MESSENGER_THREADS; i++) EXPECT_NE(messenger_addreceiver(&m_, NewWorker(), "w"), 0u) << i;
  hostthread* extra = NewWorker();
  memhooks_capture cap;
  EXPECT_EQ(messenger_addreceiver(&m_, extra, "w"), 0u);
  EXPECT_EQ(cap.text(), "too many threads\n");
  EXPECT_EQ(m_.threadcount.load(), 15u);
  // A thread that was refused has no context. Making or fetching a message there gives null, so
  // callers on such a thread must expect it.
  EXPECT_EQ(messenger_newmessage(&m_, extra, 0, "host"), nullptr);
  EXPECT_EQ(messenger_getmessage(&m_, extra, 1), nullptr);
}

TEST_F(MessengerTest, RoutingByThreadAndDestination) {
  u32 ctrl = messenger_addreceiver(&m_, Main(), "ctrl");
  messenger_addreceiver(&m_, Main(), "websess_s1");
  messenger_addreceiver(&m_, Main(), "remote");
  const char alias[] = "other_PC:prog.gui";
  // The lookup returns the table's own record, so setting the alias here changes how the name
  // resolves: "remote" becomes other_PC:prog.gui, which gives receiver gui and the link route.
  messenger_findname(&m_, "remote", false, nullptr)->alias = const_cast<char*>(alias);
  hostthread* pic = NewWorker();
  // No pass is asked for after this. Making a message on the main thread runs one, so lamps is in
  // main's table by the time the second case looks for it.
  u32 lamps = messenger_addreceiver(&m_, pic, "lamps");
  // The same destination routes differently by thread: ctrl is ROUTE_MAIN from main but
  // ROUTE_WORKERTOMAIN from the worker. An address with our own instance name counts as local, and
  // a bare name gets our instance put in front even when nobody has it. For the worker the
  // websess_ prefix is enough, since websess_abc is not registered anywhere.
  struct Case {
    bool onmain;
    const char* dest;
    u32 routing;
    const char* destrec;
    const char* destaddr;
  } cases[] = {
      {true, "ctrl", ROUTE_MAIN, "ctrl", "1A2B_PC_local:prog.ctrl"},
      {true, "lamps", ROUTE_MAINTOWORKER, "lamps", "1A2B_PC_local:prog.lamps"},
      {true, "other_PC:prog.ctrl", ROUTE_MAINLINK, "ctrl", "other_PC:prog.ctrl"},
      {true, "1A2B_PC_local:prog.ctrl", ROUTE_MAIN, "ctrl", "1A2B_PC_local:prog.ctrl"},
      // Sharing the first characters of our name does not make it ours.
      {true, "1A2B_PC_local:progx.ctrl", ROUTE_MAINLINK, "ctrl", "1A2B_PC_local:progx.ctrl"},
      {true, "websess_s1", ROUTE_MAINSESSION, "websess_s1", "1A2B_PC_local:prog.websess_s1"},
      {true, "remote", ROUTE_MAINLINK, "gui", "other_PC:prog.gui"},
      {true, "nobody", ROUTE_NONE, "nobody", "1A2B_PC_local:prog.nobody"},
      {false, "lamps", ROUTE_WORKERLOCAL, "lamps", "1A2B_PC_local:prog.lamps"},
      {false, "1A2B_PC_local:prog.lamps", ROUTE_WORKERLOCAL, "lamps", "1A2B_PC_local:prog.lamps"},
      {false, "ctrl", ROUTE_WORKERTOMAIN, "ctrl", "1A2B_PC_local:prog.ctrl"},
      {false, "websess_abc", ROUTE_WORKERSESSION, "websess_abc", "1A2B_PC_local:prog.websess_abc"},
      {false, "other_PC:prog.gui", ROUTE_WORKERLINK, "gui", "other_PC:prog.gui"},
  };
  for (const Case& c : cases) {
    hostthread* t = c.onmain ? Main() : pic;
    message* msg = messenger_newmessage(&m_, t, c.onmain ? ctrl : lamps, c.dest);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->routing, c.routing) << c.dest;
    EXPECT_STREQ(msg->destrec, c.destrec) << c.dest;
    EXPECT_STREQ(msg->destaddr, c.destaddr) << c.dest;
    EXPECT_STREQ(msg->senderaddr, c.onmain ? "1A2B_PC_local:prog.ctrl" : "1A2B_PC_local:prog.lamps");
    EXPECT_EQ(msg->origin, MSG_ORIGIN_MODULE);
    // The owner is the index of the thread that made the message, which decides where its memory
    // goes back to.
    EXPECT_EQ(msg->owner, c.onmain ? 0u : 1u);
    // These messages are never sent, so the thread that made them must release them itself.
    messenger_releasemsg(&m_, Ctx(t), msg);
  }
}

// Messages of both directions come back to their owner, also when the
// receiver never fetches them, and every block is given back.
TEST_F(MessengerTest, EveryMessageReturnsToTheThreadThatMadeIt) {
  u32 ctrl = messenger_addreceiver(&m_, Main(), "ctrl");
  hostthread* pic = NewWorker();
  u32 lamps = messenger_addreceiver(&m_, pic, "lamps");
  hostthread* gui = NewWorker();
  u32 guiid = messenger_addreceiver(&m_, gui, "gui");
  Pump();
  memory* wm = Ctx(pic)->mem;
  u32 mainbase = 0, picbase = 0;
  // Round 0 gives every receiver queue its table; the count starts after it.
  for (int round = 0; round < 4; round++) {
    if (round == 1) {
      // The two memories are counted apart, because a message released into the wrong thread's
      // memory could otherwise cancel out in a single total.
      mainbase = LiveBlocks(main_.mem);
      picbase = LiveBlocks(wm);
    }
    message* q = Named(Main(), ctrl, "lamps", "ping");
    msg_adddata(q, "payload", 7);
    msg_addstring(q, std::string(1500, 'p').c_str());  // a pool text
    messenger_sendmessage(&m_, q);
    Pump();
    message* got = messenger_getmessage(&m_, pic, lamps);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->name, "ping");
    u32 len = 0;
    EXPECT_EQ(memcmp(msg_nextdata(got, &len), "payload", 7), 0);
    messenger_sendmessage(&m_, Named(pic, lamps, got->senderaddr, "pong"));  // worker -> main
    // Workers do not hand messages to each other directly. This one uses the queue to main and
    // then main's queue to gui, and has to come back the same way.
    Send(pic, lamps, "gui", "relay");                                        // worker -> main -> worker
    Pump();
    EXPECT_EQ(Drain(Main(), ctrl), std::vector<std::string>{"pong"});
    EXPECT_EQ(Drain(gui, guiid), std::vector<std::string>{"relay"});
    // Nothing is waiting, but the fetch matters: it gives up the ping that this thread has held
    // since the start of the round. The two pumps after it let the ping travel home to main.
    EXPECT_EQ(Drain(pic, lamps), std::vector<std::string>{});
    Pump();
    Pump();
  }
  // Three more rounds have run since the count was taken, so even one block kept per round would
  // show here as a difference of three.
  EXPECT_EQ(LiveBlocks(main_.mem), mainbase);
  EXPECT_EQ(LiveBlocks(wm), picbase);
}

TEST_F(MessengerTest, FetchedMessageStaysReadableUntilTheThreadFetchesAgain) {
  u32 a = messenger_addreceiver(&m_, Main(), "a");
  u32 b = messenger_addreceiver(&m_, Main(), "b");
  Send(Main(), a, "b", "warm");  // both queues get their tables
  Send(Main(), b, "a", "warm");
  Drain(Main(), a);
  Drain(Main(), b);
  u32 base = LiveBlocks(main_.mem);
  message* q = Named(Main(), b, "a", "question");
  msg_addstring(q, "keep me");
  messenger_sendmessage(&m_, q);
  message* got = messenger_getmessage(&m_, Main(), a);
  ASSERT_NE(got, nullptr);
  // The fifty answers take their destination from the held message itself, and each one gives the
  // messenger a chance to release that message too early.
  for (int i = 0; i < 50; i++) Send(Main(), a, got->senderaddr, "answer");  // each runs a main pass
  EXPECT_STREQ(msg_getstring(got, 0), "keep me");
  // A thread holds one fetched message, not one per receiver. Code that needs text from a message
  // must copy it before fetching for any receiver of the same thread.
  EXPECT_EQ(Drain(Main(), b).size(), 50u);  // fetching for b releases a's message too
  // The drain ends with a fetch that finds nothing, and that fetch also releases the last message,
  // so no message is left as current.
  EXPECT_EQ(Ctx(Main())->current, nullptr);
  EXPECT_EQ(LiveBlocks(main_.mem), base);
}

TEST_F(MessengerTest, HeldMessagesAreDeliveredToLaterReceivers) {
  u32 ctrl = messenger_addreceiver(&m_, Main(), "ctrl");
  // Routine (a reply to a start that has ended): a dump only while the
  // messenger's trace is on.
  memhooks_capture quiet;
  Send(Main(), ctrl, "later", "one");
  Pump();
  EXPECT_EQ(quiet.text(), "");
  memhooks_capture cap;
  g_rt.dbgflags.messenger = 1;
  // The trace is on just for this message and is switched off before the third, so the log must
  // show the second and not the third.
  Send(Main(), ctrl, "laterworker", "two");
  Pump();
  g_rt.dbgflags.messenger = 0;
  message* frame = Named(Main(), ctrl, "later", "three");
  msg_setsender(frame, "peer");  // as a message read from a link: its sender is not ours
  frame->senderid = 0;
  frame->origin = MSG_ORIGIN_LINK;
  messenger_sendmessage(&m_, frame);
  std::string log = cap.text();
  EXPECT_NE(log.find("undelivereable:\nmessage 1A2B_PC_local:prog.ctrl => 1A2B_PC_local:prog.laterworker:\nmsg=two\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("msg=three"), std::string::npos) << log;
  // All three wait, whether they were traced or not and whether they came from a module or a link.
  EXPECT_EQ(m_.undeliveredcount, 3u);

  u32 later = messenger_addreceiver(&m_, Main(), "later");
  // The new receiver gets the messages for its name in the order they were sent, and the one for
  // laterworker stays held.
  EXPECT_EQ(Drain(Main(), later), (std::vector<std::string>{"one", "three"}));
  hostthread* w = NewWorker();
  u32 lw = messenger_addreceiver(&m_, w, "laterworker");
  // A worker's receiver is unknown to main until main's pass, so the held message can move only
  // after this pump.
  Pump();
  EXPECT_EQ(Drain(w, lw), std::vector<std::string>{"two"});
  EXPECT_EQ(m_.undeliveredcount, 0u);
}

TEST_F(MessengerTest, WorkerMessagesToUnknownNamesAreHeldAndGoBackToTheWorker) {
  hostthread* w = NewWorker();
  u32 lamps = messenger_addreceiver(&m_, w, "lamps");
  Pump();
  memory* wm = Ctx(w)->mem;
  u32 base = LiveBlocks(wm);
  // The worker cannot tell that gui does not exist. It passes the message to main, and the held
  // list there keeps it although the memory belongs to the worker.
  Send(w, lamps, "gui", "status");
  Pump();
  EXPECT_EQ(m_.undeliveredcount, 1u);
  u32 gui = messenger_addreceiver(&m_, Main(), "gui");
  EXPECT_EQ(Drain(Main(), gui), std::vector<std::string>{"status"});
  // After main has drained the message it is still a block of the worker, which can free it only
  // once it has come back through the queue.
  Pump();
  EXPECT_EQ(LiveBlocks(wm), base);
}

TEST_F(MessengerTest, SessionMessagesWithoutReceiverAreDroppedQuietly) {
  u32 ctrl = messenger_addreceiver(&m_, Main(), "ctrl");
  u32 base = LiveBlocks(main_.mem);
  memhooks_capture cap;
  // A name with the session prefix is not worth waiting for: the message is neither held nor
  // reported, and its memory is back at once.
  Send(Main(), ctrl, "websess_gone", "x");
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(m_.undeliveredcount, 0u);
  EXPECT_EQ(LiveBlocks(main_.mem), base);
}

TEST_F(MessengerTest, HeldListIsBoundedAndHeldMessagesExpire) {
  u32 ctrl = messenger_addreceiver(&m_, Main(), "ctrl");
  u32 base = LiveBlocks(main_.mem);
  {
    memhooks_capture cap;
    // When the list is full, each new message pushes out the oldest. Ten more than fit means n0 to
    // n9 are dropped and reported, and n10 is the oldest one left.
    for (u32 i = 0; i < MESSENGER_HELDMAX + 10; i++) Send(Main(), ctrl, ("n" + std::to_string(i)).c_str(), "x");
    std::string log = cap.text();
    EXPECT_NE(log.find("dropped the message to 1A2B_PC_local:prog.n9\n"), std::string::npos);
    EXPECT_EQ(log.find("dropped the message to 1A2B_PC_local:prog.n10\n"), std::string::npos);
  }
  EXPECT_EQ(m_.undeliveredcount, MESSENGER_HELDMAX);
  u32 first = messenger_addreceiver(&m_, Main(), "n0");
  u32 kept = messenger_addreceiver(&m_, Main(), "n10");
  EXPECT_TRUE(Drain(Main(), first).empty());
  EXPECT_EQ(Drain(Main(), kept).size(), 1u);

  msgtest::fakeTick += MESSENGER_HELDMS - 1;
  messenger_cycle(&m_);
  // One entry left the list by delivery to n10. One millisecond short of the limit none has
  // expired, so the rest are still there; the next step of the clock takes them past it.
  EXPECT_EQ(m_.undeliveredcount, MESSENGER_HELDMAX - 1);
  msgtest::fakeTick += 2000;
  {
    memhooks_capture cap;
    messenger_cycle(&m_);
  }
  EXPECT_EQ(m_.undeliveredcount, 0u);
  // Both receivers are removed before counting, so that what they took does not hide a held
  // message that was not freed.
  messenger_removereceiver(&m_, Main(), first);
  messenger_removereceiver(&m_, Main(), kept);
  EXPECT_EQ(LiveBlocks(main_.mem), base + 1);  // the grown held list itself
}

TEST_F(MessengerTest, RemovingReceiversGivesTheirMessagesBack) {
  u32 ctrl = messenger_addreceiver(&m_, Main(), "ctrl");
  hostthread* w = NewWorker();
  u32 lamps = messenger_addreceiver(&m_, w, "lamps");
  Pump();
  memory* wm = Ctx(w)->mem;
  u32 mainbase = LiveBlocks(main_.mem), wbase = LiveBlocks(wm);
  // Worker-made messages waiting at a main receiver, and the reverse.
  Send(w, lamps, "ctrl", "a");
  Send(w, lamps, "ctrl", "b");
  Send(Main(), ctrl, "lamps", "c");
  Pump();
  // The record is looked up before the removal and its pointer is used to the end of the test.
  // Removal clears a worker record for reuse but must not free it while main may point to it.
  receiver* rec = messenger_findname(&m_, "lamps", false, nullptr);
  // A message already on its way to the receiver when it goes comes back too.
  Send(Main(), 1, "lamps", "late");
  // Each receiver is removed on its own thread. The worker's record keeps its id until main has
  // dropped it from its table, and only then becomes 0, which marks it as free.
  messenger_removereceiver(&m_, w, lamps);
  messenger_removereceiver(&m_, Main(), ctrl);
  EXPECT_EQ(rec->id, lamps);  // the main table may still read it
  Pump();
  Pump();
  EXPECT_EQ(messenger_findname(&m_, "lamps", false, nullptr), nullptr);
  EXPECT_EQ(rec->id, 0u);
  EXPECT_EQ(LiveBlocks(main_.mem), mainbase);
  EXPECT_EQ(LiveBlocks(wm), wbase);
  // The freed worker record is reused, and announced again.
  u32 again = messenger_addreceiver(&m_, w, "lamps2");
  EXPECT_EQ(Ctx(w)->receivers[0], rec);
  Pump();
  EXPECT_EQ(messenger_findname(&m_, "lamps2", false, nullptr), rec);
  EXPECT_EQ(rec->id, again);
}

// A burst beyond the places of the queues between threads, both ways: what
// does not fit waits on the pushing side and moves on in order; nothing is
// dropped, and every message goes back to its maker and is freed.
TEST_F(MessengerTest, FullQueuesHoldTheRestBackInOrder) {
  hostthread* w = NewWorker();
  u32 lamps = messenger_addreceiver(&m_, w, "lamps");
  u32 ctrl = messenger_addreceiver(&m_, Main(), "ctrl");
  Pump();
  // One message each way first: the receivers' own queues take their first block.
  Send(Main(), ctrl, "lamps", "warm");
  Pump();
  Drain(w, lamps);
  Send(w, lamps, "ctrl", "warm");
  Pump();
  Drain(Main(), ctrl);
  Pump();
  u32 mainStart = LiveBlocks(main_.mem);
  u32 workerStart = LiveBlocks(w->mem);
  memhooks_capture cap;
  const u32 n = 3 * MESSENGER_QUEUE;
  for (u32 i = 0; i < n; i++) {
    message* msg = Named(Main(), ctrl, "lamps", "cmd");
    msg_addint(msg, i);
    messenger_sendmessage(&m_, msg);
  }
  EXPECT_EQ(Ctx(w)->frommain.count.load(), static_cast<i32>(MESSENGER_QUEUE));
  // The first MESSENGER_QUEUE messages fill the queue and the other two thirds wait on main's
  // side, because the worker has not run yet and has taken nothing out.
  EXPECT_EQ(Ctx(w)->frommainwait.count, n - MESSENGER_QUEUE);

  u32 taken = 0, answers = 0, outoforder = 0, mostwaiting = 0;
  // The limit on rounds turns a lost message into a failed count instead of an endless loop.
  for (int round = 0; round < 100 && answers < n; round++) {
    // The worker answers all it has at once, more than its own queue holds.
    while (message* msg = messenger_getmessage(&m_, w, lamps)) {
      // Messages carry their number, so comparing it with a running count finds both a loss and a
      // swap. This read moves the message's read position, which is why the answer below takes the
      // number by index 0.
      if (msg_nextint(msg) != taken++) outoforder++;
      message* ok = messenger_newmessage(&m_, w, lamps, msg->senderaddr);
      msg_setname(ok, "ok");
      msg_addint(ok, msg_getint(msg, 0));
      messenger_sendmessage(&m_, ok);
    }
    // Measured before main fetches, since main's fetching makes room and the waiting entries then
    // go down.
    mostwaiting = std::max(mostwaiting, Ctx(w)->tomainwait.count);
    while (message* msg = messenger_getmessage(&m_, Main(), ctrl))
      if (msg_nextint(msg) != answers++) outoforder++;
  }
  EXPECT_EQ(taken, n);
  EXPECT_EQ(answers, n);
  EXPECT_EQ(outoforder, 0u);
  EXPECT_GT(mostwaiting, 0u) << "the worker's queue to main filled up too";
  // The last messages are still on their way home when the counts are reached. They need a few
  // passes in both directions before the block counts can match.
  for (int i = 0; i < 5; i++) Pump();
  EXPECT_EQ(LiveBlocks(main_.mem), mainStart);
  EXPECT_EQ(LiveBlocks(w->mem), workerStart);
  EXPECT_EQ(cap.text(), "") << "nothing dropped, so nothing to report";
}

// Every hand-off between threads wakes its receiver, the ones through the
// held-back entries included: a resting thread that is not woken finds its
// entries only at its next timer (a whole lamps cycle for a web request).
TEST_F(MessengerTest, EveryHandOffWakesItsReceiver) {
  hostthread* w = NewWorker();
  u32 lamps = messenger_addreceiver(&m_, w, "lamps");
  u32 ctrl = messenger_addreceiver(&m_, Main(), "ctrl");
  Pump();
  // Reads the wake flag and clears it in one step. Where the result is ignored, the call just
  // clears old wakes so that the next check sees those of the step in between.
  auto woken = [](hostthread* t) { return t->stirred.exchange(0) != 0; };
  // Five more than the queue holds, so both kinds of hand-off occur: straight into the queue and
  // through the waiting entries.
  const u32 n = MESSENGER_QUEUE + 5;
  for (u32 i = 0; i < n; i++) Send(Main(), ctrl, "lamps", "cmd");
  EXPECT_TRUE(woken(w)) << "entries queued for the worker";
  ASSERT_EQ(Ctx(w)->frommainwait.count, 5u);
  woken(Main());
  // The worker's pass empties its full queue. Main has to be woken for this, as the five waiting
  // entries are on main's side and only main moves them.
  messenger_threadcyclic(&m_, Ctx(w)->index);
  EXPECT_TRUE(woken(Main())) << "the worker made room in a full queue: main moves its held entries on";
  woken(w);
  messenger_cycle(&m_);
  EXPECT_EQ(Ctx(w)->frommainwait.count, 0u);
  EXPECT_TRUE(woken(w)) << "held entries moved into the worker's queue";

  EXPECT_EQ(Drain(w, lamps).size(), n);
  messenger_cycle(&m_);  // the messages given back
  for (u32 i = 0; i < n; i++) Send(w, lamps, "ctrl", "ok");
  // The checks below mean nothing unless entries wait on the worker's side, so the test stops here
  // if none do.
  ASSERT_GT(Ctx(w)->tomainwait.count, 0u);
  woken(w);
  messenger_cycle(&m_);
  EXPECT_TRUE(woken(w)) << "main made room in a full queue: the worker moves its held entries on";
  woken(Main());
  messenger_threadcyclic(&m_, Ctx(w)->index);
  EXPECT_EQ(Ctx(w)->tomainwait.count, 0u);
  EXPECT_TRUE(woken(Main())) << "held entries moved into main's queue";
  EXPECT_EQ(Drain(Main(), ctrl).size(), n);
  for (int i = 0; i < 3; i++) Pump();
}

struct LinkLog {
  std::vector<std::string> lines;
};
// The link callback gets no pointer of the test's own, so it reaches the log through this global.
// It points to a local of the running test and is set before anything is sent and cleared at the
// end.
LinkLog* links = nullptr;
void LinkSend(messenger*, message* msg) {
  links->lines.push_back(std::string(msg->destaddr) + " from " + msg->senderaddr + " " + msg->name);
}
// Stands in for the receivers known through links. These lines end in a bare newline, which tells
// them apart from our own names in the finished list.
void LinkReceivers(messenger*, strbuf* sb) { strbuf_addstr(sb, "P.host\nP.gui\n"); }

TEST_F(MessengerTest, GroupMessageReachesLocalAndRemoteMembersWithTheSenderAddress) {
  LinkLog log;
  links = &log;
  m_.layers.linksend = LinkSend;
  u32 ctrl = messenger_addreceiver(&m_, Main(), "ctrl");
  u32 gui = messenger_addreceiver(&m_, Main(), "gui");
  messenger_groupadd(&m_, "g", "ctrl");
  messenger_groupadd(&m_, "g", "other_PC:prog.gui");
  message* msg = messenger_newgroupmessage(&m_, Main(), gui, "g");
  msg_setname(msg, "hello");
  msg_addint(msg, 9);
  messenger_sendmessage(&m_, msg);
  // A group that does not exist has no members, so this message must reach neither ctrl nor the
  // link, and nothing may fail.
  message* msg2 = messenger_newgroupmessage(&m_, Main(), gui, "missing");
  msg_setname(msg2, "lost");
  messenger_sendmessage(&m_, msg2);
  messenger_cycle(&m_);
  message* got = messenger_getmessage(&m_, Main(), ctrl);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->name, "hello");
  EXPECT_EQ(msg_nextint(got), 9u);
  // The host makes the copies for the members, but they carry the address of gui, so that a member
  // can answer the real sender.
  EXPECT_STREQ(got->senderaddr, "1A2B_PC_local:prog.gui");
  EXPECT_EQ(messenger_getmessage(&m_, Main(), ctrl), nullptr);
  EXPECT_EQ(log.lines, std::vector<std::string>{"other_PC:prog.gui from 1A2B_PC_local:prog.gui hello"});
  links = nullptr;
}

TEST_F(MessengerTest, GroupMembersAreUniqueReusedAndRemovedByWholeNames) {
  messenger_groupadd(&m_, "g", "ctrl");
  messenger_groupadd(&m_, "g", "ctrl");
  messenger_groupadd(&m_, "g", "1A2B_PC_local:prog.gui");  // own address: stored bare
  messenger_groupadd(&m_, "g", "1a");
  messenger_groupadd(&m_, "g", "1a.x");
  messenger_groupadd(&m_, "g", "1a2b_PC:prog.x");
  msggroup* g = messenger_findgroup(&m_, "g");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->capacity, 16u);
  std::vector<std::string> members;
  for (u32 i = 0; i < g->capacity; i++)
    if (g->members[i] != nullptr) members.push_back(g->members[i]);
  EXPECT_EQ(members, (std::vector<std::string>{"ctrl", "gui", "1a", "1a.x", "1a2b_PC:prog.x"}));
  // Removes the name itself and every address under it: 1a and 1a.x go. The member 1a2b_PC:prog.x
  // shares only the first characters and stays.
  messenger_groupremove(&m_, "1a");
  // A removed member leaves an empty string, while null marks a place not used so far. Code that
  // walks the members must skip both, and the next member added takes the first empty place.
  EXPECT_STREQ(g->members[2], "");
  EXPECT_STREQ(g->members[3], "");
  EXPECT_STREQ(g->members[4], "1a2b_PC:prog.x");
  messenger_groupadd(&m_, "g", "new");
  EXPECT_STREQ(g->members[2], "new");
  // Four members are left and twenty more come, 24 in all, so the table grows from 16 to 32.
  for (int i = 0; i < 20; i++) messenger_groupadd(&m_, "g", ("m" + std::to_string(i)).c_str());
  EXPECT_EQ(g->capacity, 32u);
}

TEST_F(MessengerTest, ReceiverChangesGiveOneListAfterTheLastChange) {
  m_.layers.linkreceivers = LinkReceivers;
  u32 watch = messenger_addreceiver(&m_, Main(), "watch");
  messenger_groupadd(&m_, "receiverchanges", "watch");
  msgtest::fakeTick += 1000;
  messenger_cycle(&m_);
  EXPECT_EQ(Drain(Main(), watch).size(), 1u);  // "watch" itself was a change

  messenger_addreceiver(&m_, Main(), "a");
  msgtest::fakeTick += 50;
  messenger_addreceiver(&m_, Main(), "b");
  msgtest::fakeTick += 50;
  messenger_addreceiver(&m_, Main(), "c");
  // Each change restarts the wait. This is 550 ms after "a" but only 450 after "c", so no list
  // comes yet; with the next 60 it is 510 after "c" and one list covers all three.
  msgtest::fakeTick += 450;
  EXPECT_TRUE(Drain(Main(), watch).empty());
  msgtest::fakeTick += 60;
  message* got = messenger_getmessage(&m_, Main(), watch);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->name, "allreceivers");
  // Our own receivers come first in table order, each ended by a carriage return and newline, and
  // the text of the link layer follows unchanged.
  EXPECT_STREQ(msg_getstring(got, 0), "host\r\nwatch\r\na\r\nb\r\nc\r\nP.host\nP.gui\n");
  EXPECT_STREQ(got->senderaddr, "1A2B_PC_local:prog.host");
  EXPECT_EQ(messenger_getmessage(&m_, Main(), watch), nullptr);
  EXPECT_EQ(m_.receiverchanges, 0u);
}

TEST_F(MessengerTest, ReceiverChangeWithoutTheGroupIsJustCleared) {
  u32 a = messenger_addreceiver(&m_, Main(), "a");
  EXPECT_NE(m_.receiverchanges, 0u);
  // Just past the 500 ms wait. The pending change must be cleared although nobody gets a list, or
  // it would stay due in every later pass.
  msgtest::fakeTick += 501;
  messenger_cycle(&m_);
  EXPECT_EQ(m_.receiverchanges, 0u);
  EXPECT_TRUE(Drain(Main(), a).empty());
}

// Each queued command that answers makes a message, which runs the cycle
// again; the nested passes must not take the next command.
std::vector<const char*>* stackMarks = nullptr;
void MarkStack(messenger*) {
  // The address of a local shows how deep the stack is at this call. It is kept just for comparing
  // and must never be read through.
  char here;
  stackMarks->push_back(&here);
}
// A clock that a tick of fetches' steps passes at every read, so that
// every nested pass steps the transports and marks where it runs.
void RunningClock(u64* tick, u32* seconds) {
  msgtest::fakeTick += MESSENGER_FETCHSTEPMS;
  testutil_faketime<msgtest::fakeTick>(tick, seconds);
}

TEST_F(MessengerTest, TenThousandQueuedCommandsDoNotNest) {
  std::vector<const char*> marks;
  stackMarks = &marks;
  m_.layers.tcp.step = MarkStack;
  u32 sink = messenger_addreceiver(&m_, Main(), "sink");
  messenger_groupadd(&m_, "fan", "sink");
  std::vector<message*> queued;
  // All the messages are made before the first is queued, because making one runs a pass that
  // would already take commands from the host's queue.
  for (int i = 0; i < 10000; i++) {
    message* msg = messenger_newgroupmessage(&m_, Main(), sink, "fan");
    msg_setname(msg, "n");
    queued.push_back(msg);
  }
  receiver* host = Ctx(Main())->receivers[0];
  // Pushed straight into the host's queue, so that the single cycle below finds all ten thousand
  // waiting at once.
  for (message* msg : queued) fifopointer_push(&host->queue, msg);
  marks.clear();
  os_settimesource(RunningClock);
  messenger_cycle(&m_);
  os_settimesource(testutil_faketime<msgtest::fakeTick>);
  m_.layers.tcp.step = nullptr;
  // Without this many marks the distance below would prove nothing, as the passes inside the
  // commands would not have been seen.
  ASSERT_GE(marks.size(), 10000u);
  const char* lo = marks[0];
  const char* hi = marks[0];
  for (const char* p : marks) {
    lo = std::min(lo, p);
    hi = std::max(hi, p);
  }
  // If each command ran inside the one before, the stack would grow with their number. 16384 bytes
  // over 10000 commands is under two bytes each, less than any call needs.
  EXPECT_LT(hi - lo, 16384) << "nested passes";
  EXPECT_EQ(host->queue.count.load(), 0);
  EXPECT_EQ(Drain(Main(), sink).size(), 10000u);
  stackMarks = nullptr;
}

TEST_F(MessengerTest, DebugFileOnlyFromOwnModules) {
  u32 ctrl = messenger_addreceiver(&m_, Main(), "ctrl");
  std::string path = std::string(TEST_BINARY_DIR) + "/messenger_debugfile.txt";
  std::remove(path.c_str());
  // Anyone may put "host" into a group; the copies "host" makes for the
  // members must still speak for the group message's true origin.
  messenger_groupadd(&m_, "sneaky", "host");
  struct Case {
    u8 origin;
    const char* sender;
    const char* group;
    bool obeyed;
  } cases[] = {
      {MSG_ORIGIN_LINK, nullptr, nullptr, false},  // a peer writing our name as its sender
      {MSG_ORIGIN_SESSION, nullptr, nullptr, false}, {MSG_ORIGIN_MODULE, "websess_x", nullptr, false},
      {MSG_ORIGIN_LINK, nullptr, "sneaky", false},   {MSG_ORIGIN_MODULE, nullptr, "sneaky", true},
      {MSG_ORIGIN_MODULE, nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    message* msg = Named(Main(), ctrl, "host", "debugfile");
    msg_addstring(msg, path.c_str());
    // A new message is marked as coming from a module, so the origin is changed after it is made.
    // The sender name counts too: a module message with a websess_ sender is refused.
    msg->origin = c.origin;
    if (c.sender != nullptr) msg_setsender(msg, c.sender);
    if (c.group != nullptr) msg_setgroup(msg, c.group);
    messenger_sendmessage(&m_, msg);
    messenger_cycle(&m_);
    // A group message takes the host two steps: first it makes the copies for the members, then it
    // handles the copy addressed to itself.
    messenger_cycle(&m_);
    // Descriptor 1 is standard output, so any other value means the command was obeyed and the
    // console now goes to the file. It is set back after each case so the next one starts clean.
    EXPECT_EQ(os_consolefd() != 1, c.obeyed)
        << int(c.origin) << " " << (c.sender ? c.sender : "") << " " << (c.group ? c.group : "");
    os_consoletostdout();
  }
  std::remove(path.c_str());
}

// The messenger's tables under refused memory (receivers of both threads,
// groups and their members, held messages): each entry is made whole or not
// at all, the tables stay sound, and the messenger still delivers.
TEST_F(MessengerTest, TablesGrowWholeOrNotAtAllUnderRefusedMemory) {
  // One entry more than two steps hold, so each table gets its first block and then has to grow
  // twice.
  const u32 kMany = 2 * MESSENGER_TABLESTEP + 1;  // past two growths of every table
  messenger sm{};
  std::unique_ptr<msgtest::Thread> mainth, worker;
  u32 made = 0;
  auto named = [&](u32 from, const char* to, const char* name) {
    // Gives null when the memory for the message is refused, so users of this helper must be ready
    // for that.
    message* msg = messenger_newmessage(&sm, &mainth->host, from, to);
    if (msg != nullptr) msg_setname(msg, name);
    return msg;
  };
  // The sweep gets four steps: build a fresh messenger on the memory it hands in, fill the tables,
  // check them, and take it all down. The second step returns false at the first refusal and the
  // third is told that result.
  u32 refused = allocfail_sweep({
      [&](memory* mem) {
        mainth = std::make_unique<msgtest::Thread>();
        mainth->mem = mem;
        cal_init(&mainth->clock);
        mainth->host.mem = mem;
        mainth->host.clock = &mainth->clock;
        worker = std::make_unique<msgtest::Thread>();
        worker->mem = memory_new();
        worker->host.mem = worker->mem;
        worker->host.clock = &worker->clock;
        messenger_init(&sm, &mainth->host);
        made = 0;
      },
      [&] {
        for (u32 i = 0; i < kMany; i++, made++) {
          std::string n = std::to_string(i);
          if (messenger_addreceiver(&sm, &mainth->host, ("r" + n).c_str()) == 0) return false;
          if (messenger_addreceiver(&sm, &worker->host, ("w" + n).c_str()) == 0) return false;
          if (!messenger_groupadd(&sm, ("g" + n).c_str(), "r0")) return false;
          if (!messenger_groupadd(&sm, "big", ("r" + n).c_str())) return false;
          // Sender 2 is r0, the first receiver added after the host. The names do not exist, so
          // each message must add one to the held list, and the count shows whether this one got
          // in.
          messenger_sendmessage(&sm, named(2, ("nobody" + n).c_str(), "held"));
          if (sm.undeliveredcount != i + 1) return false;
        }
        messenger_cycle(&sm);  // the worker's receivers reach the main table
        return messenger_findname(&sm, ("w" + std::to_string(kMany - 1)).c_str(), false, nullptr) != nullptr;
      },
      [&](bool ok) {
        threadctx* mc = messenger_threadctx(&sm, &mainth->host);
        for (u32 i = 0; i < mc->capacity; i++) {
          receiver* r = mc->receivers[i];
          // A record without an id is free and must have no name, or a lookup by name could find a
          // receiver that was never finished.
          EXPECT_TRUE(r == nullptr || r->id != 0 || r->name[0] == 0) << "a named record without an id";
        }
        u32 held = 0;
        for (u32 i = 0; i < sm.undeliveredcap; i++) held += sm.undelivered[i] != nullptr;
        // The counter and the filled places must agree even after a refusal halfway through adding
        // a message.
        EXPECT_EQ(held, sm.undeliveredcount);
        for (u32 i = 0; i < sm.groupcap; i++) {
          msggroup* g = sm.groups[i];
          if (g == nullptr) continue;
          EXPECT_NE(g->name, nullptr);
          // A group is entered only with its name and a first member table, so a refusal between
          // the two must leave no group behind.
          EXPECT_GE(g->capacity, MESSENGER_TABLESTEP);
        }
        if (ok) {
          EXPECT_EQ(made, kMany);
        }
        // Still delivers, to a new receiver and to a group.
        u32 late = messenger_addreceiver(&sm, &mainth->host, "late");
        ASSERT_NE(late, 0u);
        EXPECT_TRUE(messenger_groupadd(&sm, "latecomers", "late"));
        messenger_sendmessage(&sm, named(late, "late", "direct"));
        message* g = messenger_newgroupmessage(&sm, &mainth->host, late, "latecomers");
        msg_setname(g, "grouped");
        messenger_sendmessage(&sm, g);
        messenger_cycle(&sm);
        std::vector<std::string> got;
        while (message* msg = messenger_getmessage(&sm, &mainth->host, late)) got.push_back(msg->name ? msg->name : "");
        EXPECT_EQ(got.size(), 2u);
      },
      [&] {
        messenger_free(&sm);
        // The worker's memory goes after the messenger, which still has blocks of it to give back.
        // The main thread's memory came from the sweep and is not freed here.
        memory_freemem(worker->mem);
      },
  });
  // Makes sure the sweep really refused memory; otherwise the checks above would have seen just
  // the successful path.
  EXPECT_GT(refused, 0u);
}

}  // namespace
