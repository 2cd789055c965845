// Shared set-up of the messenger tests: a main thread and worker threads
// that a test drives from one thread, a fake clock, and a count of the
// dynamic blocks each memory object holds.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/messenger.h"
#include "runtime/cal.h"
#include "runtime/memory.h"
#include "support/memcheck.h"
#include "support/testutil.h"

namespace msgtest {

// Dynamic blocks the object has handed out and not yet taken back.
inline u32 LiveBlocks(memory* m) { return memory_liveblocks(m); }

inline std::atomic<u64> fakeTick{5000000};

struct Thread {
  memory* mem = nullptr;
  appclock clock{};
  hostthread host{};
};

class Fixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_init(&g_app); }

  void SetUp() override {
    os_settimesource(testutil_faketime<fakeTick>);
    main_.mem = memory_new();
    cal_init(&main_.clock);
    main_.host.mem = main_.mem;
    main_.host.clock = &main_.clock;
    g_app.computer = const_cast<char*>("PC.local");
    g_app.progname = const_cast<char*>("prog");
    g_app.pid = 0x1a2b;
    messenger_init(&m_, &main_.host);
  }

  void TearDown() override {
    messenger_free(&m_);
    for (auto& w : workers_) memory_freemem(w->mem);
    memory_freemem(main_.mem);
    os_settimesource(nullptr);
  }

  hostthread* Main() { return &main_.host; }
  hostthread* NewWorker() {
    workers_.push_back(std::make_unique<Thread>());
    Thread* w = workers_.back().get();
    w->mem = memory_new();
    w->host.mem = w->mem;
    w->host.clock = &w->clock;
    return &w->host;
  }
  threadctx* Ctx(hostthread* t) { return messenger_threadctx(&m_, t); }

  // One tick of every thread, workers first so that what they queued is
  // taken by the main pass.
  void Pump() {
    for (u32 i = 1; i < MESSENGER_THREADS; i++) messenger_threadcyclic(&m_, i);
    messenger_cycle(&m_);
    for (u32 i = 1; i < MESSENGER_THREADS; i++) messenger_threadcyclic(&m_, i);
  }

  message* Named(hostthread* t, u32 from, const char* to, const char* name) {
    message* msg = messenger_newmessage(&m_, t, from, to);
    if (msg != nullptr) msg_setname(msg, name);
    return msg;
  }
  void Send(hostthread* t, u32 from, const char* to, const char* name) {
    messenger_sendmessage(&m_, Named(t, from, to, name));
  }
  // Every message the receiver holds, by name; fetching releases the previous one.
  std::vector<std::string> Drain(hostthread* t, u32 id) {
    std::vector<std::string> got;
    while (message* msg = messenger_getmessage(&m_, t, id)) got.push_back(msg->name ? msg->name : "");
    return got;
  }

  Thread main_;
  std::vector<std::unique_ptr<Thread>> workers_;
  messenger m_{};
};

}  // namespace msgtest
