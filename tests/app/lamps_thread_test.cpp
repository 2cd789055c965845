// The lamps module where it lives: its own thread "pic", reached from the
// main thread through the messenger's queues. Runs under ThreadSanitizer
// when the stage lists it.
#include <gtest/gtest.h>

#include <atomic>

#include "app/lamps.h"
#include "lamps_fixture.h"
#include "runtime/os/os_hid.h"
#include "runtime/os/os_system.h"

namespace {

std::atomic<memory*> g_workermem{nullptr};
void StartPic(hostthread* t) {
  g_workermem.store(t->mem);
  lamps_threadstart(t);
}

class LampsThread : public modtest::LampsHost {
 protected:
  void SetUp() override {
    LampsHost::SetUp();
    WatchHost();
    g_picready = 0;
  }
  void TearDown() override {
    app_quit(&g_app, nullptr);
    // The loop sleeps at most HOST_MAXWAIT between looks at the quit flag.
    EXPECT_TRUE(app_waitthreads(&g_app, nullptr));
    messenger_cycle(&g_messenger);
    // The main table may still name the worker's receiver records: the
    // messenger lets go of them before their memory object goes, and that
    // object before the main one that holds it.
    messenger_free(&g_messenger);
    if (memory* m = g_workermem.exchange(nullptr)) memory_freemem(m);
    LampsHost::TearDown();
  }
  // Main-thread passes (the fake clock moves for both threads) until the
  // tester holds a message or about 5 s of real time have gone.
  std::vector<modtest::Got> Await() {
    for (int i = 0; i < 5000; i++) {
      modtest::g_tick += 10;
      messenger_cycle(&g_messenger);
      auto got = Drain();
      if (!got.empty()) return got;
      os_sleep(1);
    }
    return {};
  }
};

TEST_F(LampsThread, AnswersFromItsOwnThreadAndSubscribesAtTheServer) {
  ASSERT_TRUE(module_startthread(&g_app, "pic", StartPic, 1, nullptr));
  for (int i = 0; i < 5000 && g_picready.load() == 0; i++) os_sleep(1);
  ASSERT_EQ(g_picready.load(), 1);
  // The receiver "lamps" reaches the main table through the queue; until
  // then messages to it wait on the undeliverable list.
  Send("lamps", "intlist");
  auto got = Await();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "lamps_intlist");
  EXPECT_EQ(got[0].from, "lamps");
  // No lamp; the first look for one may not have run yet.
  ASSERT_EQ(got[0].ints.size(), 2u);
  EXPECT_EQ(got[0].ints[0], 0u);
  EXPECT_EQ(modtest::ToHost("getmodbusinfo").size(), 1u);
}

}  // namespace
