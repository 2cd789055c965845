// Module threads with real threads: start, hand-over, quit and the count
// going back to 0. Runs under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/module.h"
#include "runtime/os/os_system.h"

namespace {

struct ticker {
  modulectx hdr;
  u8 exitdone;
};

std::atomic<u32> g_ticks;
std::atomic<u32> g_exits;
std::atomic<memory*> g_workermem;
std::atomic<u32> g_namesok;

void TickerHandler(modulectx* ctx, i32 code, void* arg) {
  auto* c = reinterpret_cast<ticker*>(ctx);
  switch (code) {
    case MODULE_CREATECHILD: module_createchild(static_cast<modulecreate*>(arg), sizeof(ticker)); return;
    case MODULE_INIT:
      module_initfolders(ctx);
      host_setcyclic(ctx->thread, TickerHandler, ctx, 1);
      return;
    case MODULE_CYCLE: g_ticks.fetch_add(1); return;
    case MODULE_EXIT:
      if (!c->exitdone) g_exits.fetch_add(1);
      break;
  }
  module_framework(ctx, TickerHandler, &c->exitdone, code, arg);
}

void StartTicker(hostthread* t) {
  g_workermem.store(t->mem);
  bool ok = std::string(t->name) == "worker" && t->startarg == &g_ticks && t->mem != &g_app.mem &&
            t->clock != &g_rt.clock && t->ids == &g_app.ids;
  g_namesok.store(ok ? 1 : 0);
  host_addmodule(t, "ticker", TickerHandler, 0, 0);
}

void StartNothing(hostthread* t) { g_workermem.store(t->mem); }

class ModuleThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    app_init(&g_app);
    g_app.ids.memory = &g_app.mem;
    idcounter_seed(&g_app.ids);
    g_ticks = 0;
    g_exits = 0;
    g_workermem = nullptr;
  }
  void TearDown() override {
    // The worker's memory object outlives its thread; give it back
    // before the main object that holds it.
    if (memory* m = g_workermem.load()) memory_freemem(m);
    app_free(&g_app);
  }
};

TEST_F(ModuleThreads, RunsUntilQuitAndIsCountedOut) {
  ASSERT_TRUE(module_startthread(&g_app, "worker", StartTicker, 1, &g_ticks));
  // Returned only after the thread took its record.
  EXPECT_EQ(g_app.handover.load(), nullptr);
  for (int i = 0; i < 10000 && g_ticks.load() < 3; i++) os_sleep(1);
  EXPECT_GE(g_ticks.load(), 3u);
  EXPECT_EQ(g_app.threads.load(), 1u);
  EXPECT_EQ(g_namesok.load(), 1u);
  app_quit(&g_app, nullptr);
  EXPECT_TRUE(app_waitthreads(&g_app, nullptr));
  EXPECT_EQ(g_app.threads.load(), 0u);
  EXPECT_EQ(g_exits.load(), 1u);
}

TEST_F(ModuleThreads, AThreadWithoutTimersEndsAtOnce) {
  // Priority 2 asks for the real-time policy; refused or not, it runs.
  ASSERT_TRUE(module_startthread(&g_app, "empty", StartNothing, 2, nullptr));
  EXPECT_TRUE(app_waitthreads(&g_app, nullptr));
  EXPECT_EQ(g_app.threads.load(), 0u);
  EXPECT_EQ(g_rt.quit.load(), 0);
}

}  // namespace
