// The messenger between real threads: the main thread and two workers trade
// messages in every direction, and at the end each thread's memory object
// holds exactly the blocks it held before (every message went back to the
// thread that made it and was freed there). Run under ThreadSanitizer by
// tools/ci/tsan.sh.
#include <atomic>
#include <cstring>
#include <thread>

#include "modules/messenger_fixture.h"

namespace {

using msgtest::LiveBlocks;

constexpr u32 kPings = 2000;
constexpr u32 kWindow = 24;  // messages in flight per kind, well below the 128 places of a queue

class MessengerThreads : public msgtest::Fixture {
 protected:
  std::atomic<bool> stop{false};
  std::atomic<u32> reportsSeen{0};    // main has fetched this many reports
  std::atomic<u32> relaysSeen{0};     // gui has fetched this many relays
  std::atomic<u32> relaysSent{0};     // pic has sent this many
  std::atomic<bool> picQuiet{false};  // pic sends no more relays
  std::atomic<bool> picUp{false}, guiUp{false}, picDone{false}, guiDone{false};
  u32 picStart = 0, picEnd = 0, guiStart = 0, guiEnd = 0;
  u32 picBad = 0, guiBad = 0;

  // Answers every ping, reports on its own, and relays to the other worker.
  void Pic(hostthread* t) {
    u32 id = messenger_addreceiver(&m_, t, "pic");
    picStart = LiveBlocks(t->mem);
    picUp = true;
    u32 reports = 0, relays = 0;
    char payload[100];
    while (!stop.load()) {
      while (message* msg = messenger_getmessage(&m_, t, id)) {
        u32 seq = msg_nextint(msg);
        u32 len = 0;
        const u8* d = static_cast<const u8*>(msg_nextdata(msg, &len));
        if (len != sizeof(payload) || d[0] != static_cast<u8>(seq) || d[99] != static_cast<u8>(seq >> 8)) picBad++;
        message* pong = messenger_newmessage(&m_, t, id, msg->senderaddr);
        msg_setname(pong, "pong");
        msg_addint(pong, seq);
        messenger_sendmessage(&m_, pong);
        if (relays - relaysSeen.load() < kWindow) {
          message* r = messenger_newmessage(&m_, t, id, "gui");
          msg_setname(r, "relay");
          msg_addstring(r, "through main");
          messenger_sendmessage(&m_, r);
          relays++;
          relaysSent = relays;
        }
      }
      if (reports < kPings && reports - reportsSeen.load() < kWindow) {
        message* r = messenger_newmessage(&m_, t, id, "ctrl");
        msg_setname(r, "report");
        memset(payload, static_cast<int>(reports), sizeof(payload));
        msg_adddata(r, payload, sizeof(payload));
        messenger_sendmessage(&m_, r);
        reports++;
      }
      std::this_thread::yield();
    }
    picQuiet = true;
    PicLeaves(t, id);
  }

  // pic's receiver goes; its own messages still come back from the other
  // threads after the stop, so it serves its queue until all are home.
  void PicLeaves(hostthread* t, u32 id) {
    messenger_removereceiver(&m_, t, id);
    while (LiveBlocks(t->mem) != picStart) {
      messenger_threadcyclic(&m_, messenger_threadctx(&m_, t)->index);
      std::this_thread::yield();
    }
    picEnd = LiveBlocks(t->mem);
    picDone = true;
  }

  void Gui(hostthread* t) {
    u32 id = messenger_addreceiver(&m_, t, "gui");
    guiStart = LiveBlocks(t->mem);
    guiUp = true;
    // A relay that reached main after this receiver went would wait there
    // for it (for ever, on the fake clock): gui stays until every relay pic
    // sent has come.
    while (!stop.load() || !picQuiet.load() || relaysSeen.load() != relaysSent.load()) {
      while (message* msg = messenger_getmessage(&m_, t, id)) {
        if (strcmp(msg_nextstring(msg), "through main") != 0) guiBad++;
        relaysSeen++;
      }
      std::this_thread::yield();
    }
    messenger_removereceiver(&m_, t, id);
    // Pic's own messages may still be on their way home through this thread's
    // queues: it serves them until pic has all back.
    while (!picDone.load() || LiveBlocks(t->mem) != guiStart || messenger_threadctx(&m_, t)->receivers[0]->id != 0) {
      messenger_threadcyclic(&m_, messenger_threadctx(&m_, t)->index);
      std::this_thread::yield();
    }
    guiEnd = LiveBlocks(t->mem);
    guiDone = true;
  }
};

TEST_F(MessengerThreads, MessagesCrossBothWaysAndReturnToTheirOwners) {
  u32 ctrl = messenger_addreceiver(&m_, Main(), "ctrl");
  u32 mainStart = LiveBlocks(main_.mem);
  hostthread* pic = NewWorker();
  hostthread* gui = NewWorker();
  std::thread tp([&] { Pic(pic); });
  std::thread tg([&] { Gui(gui); });
  while (!picUp.load() || !guiUp.load() || messenger_findname(&m_, "pic", false, nullptr) == nullptr ||
         messenger_findname(&m_, "gui", false, nullptr) == nullptr) {
    messenger_cycle(&m_);
    std::this_thread::yield();
  }

  u32 sent = 0, pongs = 0, reports = 0, bad = 0;
  u8 payload[100];
  // The relays travel pic -> main -> gui beside the rest; on a loaded machine
  // gui may not have run at all by the time the last pong is home, so the
  // run also lasts until it has fetched one.
  while (pongs < kPings || reports < kPings || relaysSeen.load() == 0) {
    if (sent < kPings && sent - pongs < kWindow) {
      message* msg = messenger_newmessage(&m_, Main(), ctrl, "pic");
      msg_setname(msg, "ping");
      msg_addint(msg, sent);
      memset(payload, 0, sizeof(payload));
      payload[0] = static_cast<u8>(sent);
      payload[99] = static_cast<u8>(sent >> 8);
      msg_adddata(msg, payload, sizeof(payload));
      messenger_sendmessage(&m_, msg);
      sent++;
    }
    while (message* msg = messenger_getmessage(&m_, Main(), ctrl)) {
      if (strcmp(msg->name, "pong") == 0) {
        if (msg_nextint(msg) != pongs) bad++;
        pongs++;
      } else {
        u32 len = 0;
        const u8* d = static_cast<const u8*>(msg_nextdata(msg, &len));
        if (len != 100 || d[50] != static_cast<u8>(reports)) bad++;
        reports++;
        reportsSeen = reports;
      }
    }
    std::this_thread::yield();
  }
  stop = true;
  // Keep serving the queues until both workers have all of theirs back.
  while (!picDone.load() || !guiDone.load()) {
    messenger_cycle(&m_);
    std::this_thread::yield();
  }
  tp.join();
  tg.join();
  messenger_cycle(&m_);
  messenger_removereceiver(&m_, Main(), ctrl);

  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(picBad, 0u);
  EXPECT_EQ(guiBad, 0u);
  EXPECT_GT(relaysSeen.load(), 0u);
  EXPECT_EQ(picEnd, picStart);
  EXPECT_EQ(guiEnd, guiStart);
  EXPECT_EQ(LiveBlocks(main_.mem), mainStart);
  EXPECT_EQ(messenger_findname(&m_, "pic", false, nullptr), nullptr);
  EXPECT_EQ(m_.undeliveredcount, 0u);
}

// One burst far beyond the places of the queues, with no window: the main
// thread sends every command at once and the worker answers each as it comes.
// What does not fit waits on the pushing side of either queue; every command
// is answered in order and every message goes home.
TEST_F(MessengerThreads, BurstBeyondTheQueuesLosesNothing) {
  constexpr u32 kBurst = 1000;
  u32 ctrl = messenger_addreceiver(&m_, Main(), "ctrl");
  hostthread* pic = NewWorker();
  // Pings pic has answered and let go of (the fetch that finds the queue
  // empty gives the last one back to main).
  std::atomic<u32> picReleased{0};
  std::thread tp([&] {
    u32 id = messenger_addreceiver(&m_, pic, "pic");
    picStart = LiveBlocks(pic->mem);
    picUp = true;
    u32 answered = 0;
    while (!stop.load()) {
      while (message* msg = messenger_getmessage(&m_, pic, id)) {
        message* pong = messenger_newmessage(&m_, pic, id, msg->senderaddr);
        msg_setname(pong, "pong");
        msg_addint(pong, msg_nextint(msg));
        messenger_sendmessage(&m_, pong);
        answered++;
      }
      picReleased = answered;
      std::this_thread::yield();
    }
    PicLeaves(pic, id);
  });
  while (!picUp.load() || messenger_findname(&m_, "pic", false, nullptr) == nullptr) {
    messenger_cycle(&m_);
    std::this_thread::yield();
  }
  // The receivers' own queues take their first block with a first message.
  u32 mainStart = 0;
  for (u32 round = 0; round < 2; round++) {
    u32 n = round == 0 ? 1 : kBurst;
    if (round == 1) {
      // The first ping's pong can come before pic lets go of the ping: it
      // counts only once it is home.
      while (picReleased.load() < 1) std::this_thread::yield();
      messenger_cycle(&m_);
      mainStart = LiveBlocks(main_.mem);
    }
    for (u32 i = 0; i < n; i++) {
      message* msg = messenger_newmessage(&m_, Main(), ctrl, "pic");
      msg_setname(msg, "ping");
      msg_addint(msg, i);
      messenger_sendmessage(&m_, msg);
    }
    u32 pongs = 0, bad = 0;
    while (pongs < n) {
      while (message* msg = messenger_getmessage(&m_, Main(), ctrl))
        if (msg_nextint(msg) != pongs++) bad++;
      std::this_thread::yield();
    }
    EXPECT_EQ(bad, 0u);
  }
  stop = true;
  while (!picDone.load()) {
    messenger_cycle(&m_);
    std::this_thread::yield();
  }
  tp.join();
  messenger_cycle(&m_);
  EXPECT_EQ(picEnd, picStart);
  EXPECT_EQ(LiveBlocks(main_.mem), mainStart);
  messenger_removereceiver(&m_, Main(), ctrl);
}

}  // namespace
