// The host loop on a fake clock whose time moves only when the loop sleeps
// (or a handler "blocks"), the timer table and the data folder.
#include "modules/host.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "modules/appctx.h"
#include "modules/module.h"
#include "support/testutil.h"

namespace {

struct timed {
  modulectx hdr;
  u8 exitdone;
  u32 interval;
  u32 block;  // ms the first call takes
  u64 rest;   // after each call: rests this long (HOST_RESTIDLE: until stirred), 0 none
  bool stir;  // a message for the thread arrives during the first call
  std::vector<u64>* calls;
};

u64 g_now;
std::vector<u32> g_sleeps;
u32 g_passes;  // sleeps until quit
std::vector<std::string> g_events;

std::vector<u32> g_cut;  // per sleep: ms after which it is woken (0: not cut)
std::vector<u8> g_stir;  // per sleep: a message for the thread arrives during it

u64 FakeTick(hostthread*) { return g_now; }
void FakeSleep(hostthread* t, u32 ms) {
  u32 cut = g_sleeps.size() < g_cut.size() ? g_cut[g_sleeps.size()] : 0;
  if (g_sleeps.size() < g_stir.size() && g_stir[g_sleeps.size()]) host_stir(t);
  g_sleeps.push_back(ms);
  g_now += cut != 0 && cut < ms ? cut : ms;
  if (g_sleeps.size() >= g_passes) g_rt.quit = 1;
}

void timedmodule(modulectx* ctx, i32 code, void* arg) {
  auto* c = reinterpret_cast<timed*>(ctx);
  switch (code) {
    case MODULE_CREATECHILD: module_createchild(static_cast<modulecreate*>(arg), sizeof(timed)); return;
    case MODULE_CYCLE:
      c->calls->push_back(g_now);
      g_now += c->block;
      c->block = 0;
      if (c->stir) host_stir(ctx->thread);
      c->stir = false;
      if (c->rest != 0) host_rest(ctx->thread, ctx, c->rest == HOST_RESTIDLE ? c->rest : g_now + c->rest);
      return;
    case MODULE_EXIT:
      if (!c->exitdone) g_events.push_back(std::string("exit ") + ctx->name);
      break;
  }
  module_framework(ctx, timedmodule, &c->exitdone, code, arg);
}

struct plan {
  u32 interval;
  u32 block;
  u64 rest = 0;
  bool stir = false;
};
std::vector<plan> g_plan;
std::vector<std::vector<u64>> g_calls;

void StartTimed(hostthread* t) {
  for (auto& p : g_plan) {
    g_calls.emplace_back();
    auto* c = reinterpret_cast<timed*>(host_addmodule(t, "timed", timedmodule, 0, 0));
    c->block = p.block;
    c->rest = p.rest;
    c->stir = p.stir;
    c->calls = &g_calls.back();
    host_setcyclic(t, timedmodule, &c->hdr, p.interval);
  }
}

class HostLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_create(&mem);
    ids.next = 1;
    t.mem = &mem;
    t.ids = &ids;
    t.tickfn = FakeTick;
    t.sleepfn = FakeSleep;
    t.startfn = StartTimed;
    g_now = 1000;
    g_sleeps.clear();
    g_cut.clear();
    g_stir.clear();
    g_events.clear();
    g_calls.clear();
    g_calls.reserve(8);
    g_rt.quit = 0;
  }
  void TearDown() override {
    g_rt.quit = 0;
    memory_freemem(&mem);
  }
  void Run(std::vector<plan> p, u32 passes) {
    g_plan = std::move(p);
    g_passes = passes;
    host_run(&t, module_roothandlerthread);
  }
  memory mem{};
  idcounter ids{};
  hostthread t{};
};

TEST_F(HostLoop, WaitComesFromTheTimersThatFired) {
  Run({{10, 0}, {100, 0}}, 12);
  EXPECT_EQ(g_sleeps, std::vector<u32>(12, 10));
  EXPECT_EQ(g_calls[1], (std::vector<u64>{1000, 1100}));
  EXPECT_EQ(g_calls[0].size(), 12u);
}

TEST_F(HostLoop, ASleepCutShortKeepsTheTimersDue) {
  // The main thread wakes for a socket 3 ms into a 10-ms sleep, and again
  // 2 ms into the rest: the timers still run every 10 ms, not after 500.
  g_cut = {3, 2};
  Run({{10, 0}, {50, 0}}, 6);
  EXPECT_EQ(g_sleeps, (std::vector<u32>{10, 7, 5, 10, 10, 10}));
  EXPECT_EQ(g_calls[0], (std::vector<u64>{1000, 1010, 1020, 1030}));
  EXPECT_EQ(g_calls[1], (std::vector<u64>{1000}));
}

TEST_F(HostLoop, ABlockedHandlerCatchesUpWithoutSleeping) {
  // The first call takes 50 ms; due times keep their 10 ms grid.
  Run({{10, 50}}, 3);
  EXPECT_EQ(g_calls[0], (std::vector<u64>{1000, 1060, 1060, 1060, 1060, 1060, 1060, 1070}));
  EXPECT_EQ(g_sleeps, (std::vector<u32>{10, 10, 10}));
}

TEST_F(HostLoop, AFarBehindTimerIsMovedToTheWholeSecond) {
  // 40 s lost in one call: one catch-up step to 41.000 s, then the rhythm.
  Run({{100, 40050}}, 3);
  EXPECT_EQ(g_calls[0], (std::vector<u64>{1000, 41150, 41150, 41150, 41200}));
  EXPECT_EQ(g_sleeps, (std::vector<u32>{100, 50, 100}));
}

TEST_F(HostLoop, ARestingModuleIsSleptThrough) {
  // Nothing to do for 100 ms after each call: one sleep each, and the
  // 10-ms timer beside it keeps its rhythm.
  Run({{10, 0, 100}}, 4);
  EXPECT_EQ(g_sleeps, (std::vector<u32>{100, 100, 100, 100}));
  EXPECT_EQ(g_calls[0], (std::vector<u64>{1000, 1100, 1200, 1300}));
  g_calls.clear();
  g_sleeps.clear();
  g_now = 1000;
  g_rt.quit = 0;
  Run({{10, 0, 100}, {30, 0}}, 6);
  EXPECT_EQ(g_calls[0], (std::vector<u64>{1000, 1100}));
  EXPECT_EQ(g_calls[1], (std::vector<u64>{1000, 1030, 1060, 1090, 1120}));
}

TEST_F(HostLoop, AMessageEndsARest) {
  // Idle until a message: the longest sleep, until one arrives 30 ms into
  // a sleep; the module then runs at once, and rests again.
  g_cut = {0, 30};
  g_stir = {0, 1};
  Run({{10, 0, HOST_RESTIDLE}}, 4);
  EXPECT_EQ(g_sleeps, (std::vector<u32>{HOST_MAXWAIT, HOST_MAXWAIT, HOST_MAXWAIT, HOST_MAXWAIT}));
  EXPECT_EQ(g_calls[0], (std::vector<u64>{1000, 1530}));
}

// A module resting idle until a handle it watches is readable (a window's
// display connection in the program), on the thread's real sleep.
int g_pipe[2];
std::atomic<u32> g_watchcalls;

void watching(modulectx* ctx, i32 code, void* arg) {
  auto* c = reinterpret_cast<timed*>(ctx);
  switch (code) {
    case MODULE_CREATECHILD: module_createchild(static_cast<modulecreate*>(arg), sizeof(timed)); return;
    case MODULE_CYCLE:
      if (++g_watchcalls == 1)
        host_rest(ctx->thread, ctx, HOST_RESTIDLE, static_cast<u64>(g_pipe[0]) + 1);
      else
        g_rt.quit = 1;
      return;
  }
  module_framework(ctx, watching, &c->exitdone, code, arg);
}

void StartWatching(hostthread* t) { host_setcyclic(t, watching, host_addmodule(t, "watching", watching, 0, 0), 10); }

TEST_F(HostLoop, AWatchedHandleEndsARest) {
  ASSERT_EQ(pipe(g_pipe), 0);
  t.tickfn = nullptr;
  t.sleepfn = nullptr;
  t.startfn = StartWatching;
  g_watchcalls = 0;
  std::thread writer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(write(g_pipe[1], "x", 1), 1);
    // Nothing else ends the rest: the loop is ended from here if it stays.
    for (int i = 0; i < 1000 && !g_rt.quit; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    g_rt.quit = 1;
  });
  host_run(&t, module_roothandlerthread);
  writer.join();
  close(g_pipe[0]);
  close(g_pipe[1]);
  EXPECT_EQ(g_watchcalls, 2u) << "the readable handle woke the thread and ended the rest";
}

TEST_F(HostLoop, AMessageDuringTheCallEndsTheRestTakenAfterIt) {
  // The message is in its queue before the module rests again: it runs
  // once more at once, not a whole interval later; then it rests.
  Run({{50, 0, HOST_RESTIDLE, true}}, 2);
  EXPECT_EQ(g_calls[0], (std::vector<u64>{1000, 1000}));
  EXPECT_EQ(g_sleeps, (std::vector<u32>{HOST_MAXWAIT, HOST_MAXWAIT}));
}

TEST_F(HostLoop, NoTimersEndsAtOnce) {
  g_rt.quit = 0;
  Run({}, 100);
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_EQ(g_rt.quit, 0);
  ASSERT_NE(t.rootctx, nullptr);
  EXPECT_EQ(reinterpret_cast<moduleroot*>(t.rootctx)->exitdone, 1);
}

TEST_F(HostLoop, QuitEndsTheTree) {
  Run({{10, 0}, {20, 0}}, 2);
  EXPECT_EQ(g_events, (std::vector<std::string>{"exit timed", "exit timed"}));
}

// One pass on a hand-made table.
void Noop(modulectx*, i32, void*) {}
modulectx g_a, g_b, g_c;

void Registers(modulectx* ctx, i32 code, void*) {
  if (code == MODULE_CYCLE) host_setcyclic(ctx->thread, Noop, &g_c, 5);
}

TEST_F(HostLoop, PassCases) {
  struct {
    const char* what;
    std::vector<hosttimer> table;
    u64 now;
    i32 wait;
    std::vector<u64> due;
  } rows[] = {
      {"both fire", {{Noop, &g_a, 10, 1000, 0}, {Noop, &g_b, 100, 1000, 0}}, 1000, 10, {1010, 1100}},
      {"a timer due before the next call cuts the wait",
       {{Noop, &g_a, 10, 1100, 0}, {Noop, &g_b, 100, 1102, 0}},
       1100,
       2,
       {1110, 1102}},
      {"nothing due", {{Noop, &g_a, 10, 2000, 0}}, 1000, HOST_MAXWAIT, {2000}},
      {"free entries are skipped", {{Noop, nullptr, 10, 0, 0}, {nullptr, &g_a, 10, 0, 0}}, 1000, HOST_MAXWAIT, {0, 0}},
      {"late by less than 30 s keeps its due", {{Noop, &g_a, 100, 1000, 0}}, 30000, -28900, {1100}},
      {"late by more than 30 s", {{Noop, &g_a, 100, 1000, 0}}, 41234, -40134, {41000}},
      // Moved only when below the wait reached so far.
      {"second late timer not below the first",
       {{Noop, &g_a, 100, 1000, 0}, {Noop, &g_b, 100, 5000, 0}},
       41234,
       -40134,
       {41000, 5100}},
      {"a resting timer waits for the end of its rest", {{Noop, &g_a, 10, 900, 1050}}, 1000, 50, {900}},
      {"an idle rest does not cut the wait", {{Noop, &g_a, 10, 900, HOST_RESTIDLE}}, 1000, HOST_MAXWAIT, {900}},
      {"a rest ended fires on the timer's grid, the skipped calls not made up",
       {{Noop, &g_a, 10, 900, 1000}},
       1005,
       5,
       {1010}},
  };
  for (auto& r : rows) {
    t.timers = r.table.data();
    t.timercap = static_cast<i32>(r.table.size());
    EXPECT_EQ(host_pass(&t, r.now), r.wait) << r.what;
    for (size_t i = 0; i < r.due.size(); i++) EXPECT_EQ(r.table[i].due, r.due[i]) << r.what << " entry " << i;
  }
  t.timers = nullptr;
  t.timercap = 0;
}

TEST_F(HostLoop, ATimerAddedInAPassIsServedInIt) {
  g_a.thread = &t;
  host_setcyclic(&t, Registers, &g_a, 10);
  t.timers[0].due = 1000;
  EXPECT_EQ(host_pass(&t, 1000), -995);  // the new entry, due 0, fired too
  EXPECT_EQ(t.timers[1].ctx, &g_c);
  EXPECT_EQ(t.timers[1].due, 5u);
}

TEST_F(HostLoop, Registration) {
  host_setcyclic(&t, Noop, &g_a, 10);
  t.timers[0].due = 777;
  // Again for the same module: only the interval changes.
  host_setcyclic(&t, Noop, &g_a, 20);
  EXPECT_EQ(t.timercap, 4);
  EXPECT_EQ(t.timers[0].interval, 20u);
  EXPECT_EQ(t.timers[0].due, 777u);
  // Same handler, other module: an entry of its own.
  host_setcyclic(&t, Noop, &g_b, 30);
  EXPECT_EQ(t.timers[1].ctx, &g_b);
  // A freed entry is taken by the next module with its old due time.
  host_removecyclic(&t, &g_a);
  EXPECT_EQ(t.timers[0].ctx, nullptr);
  host_setcyclic(&t, Noop, &g_c, 40);
  EXPECT_EQ(t.timers[0].ctx, &g_c);
  EXPECT_EQ(t.timers[0].due, 777u);
  // The fifth live entry grows the table by four.
  host_setcyclic(&t, Noop, &g_a, 1);
  host_setcyclic(&t, Registers, &g_a, 1);
  host_setcyclic(&t, Registers, &g_b, 1);
  EXPECT_EQ(t.timercap, 8);
  EXPECT_EQ(t.timers[4].ctx, &g_b);
  EXPECT_EQ(t.timers[1].interval, 30u);
}

TEST_F(HostLoop, SharedRecordsGrowByEight) {
  hostshared* first = nullptr;
  for (u32 i = 0; i < 9; i++) {
    hostshared* r = host_addshared(&t, i == 4 ? HOST_SHAREDDISPLAY : 7);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ptr, nullptr);
    if (!first) first = r;
  }
  EXPECT_EQ(t.sharedcap, 16);
  EXPECT_EQ(t.shared[0], first);
  EXPECT_EQ(host_findshared(&t, HOST_SHAREDDISPLAY), t.shared[4]);
  EXPECT_EQ(host_findshared(&t, 99), nullptr);
}

TEST(HostDataDir, SiblingFolder) {
  struct {
    const char* base;
    const char* name;
    const char* out;  // NULL: refused
  } rows[] = {
      {"/c/Users/u/AppData/Roaming/prog", "other", "/c/Users/u/AppData/Roaming/other"},
      {"/home/u/.prog", "other", "/home/u/.other"},
      {"prog", "other", "prog/other"},
      {"/prog", "other", "/other"},
      {"/home/u/x/", "other", "/home/u/x/other"},
  };
  for (auto& r : rows) {
    char out[1000];
    ASSERT_TRUE(host_siblingfolder(r.base, r.name, out)) << r.base;
    EXPECT_STREQ(out, r.out) << r.base;
  }
  std::string longname(995, 'n');
  char out[1000];
  EXPECT_FALSE(host_siblingfolder("/home/u/prog", longname.c_str(), out));
}

TEST(HostDataDir, SetCreatesAndEntersTheFolder) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  testutil_tempdir tmp("hostdata");
  ASSERT_TRUE(tmp.made());
  // A base folder that does not exist yet, as on a fresh account.
  const std::string dir = tmp.path() + "/fresh/share";
  testutil_savedenv keep("XDG_DATA_HOME");
  setenv("XDG_DATA_HOME", dir.c_str(), 1);

  memory mem{};
  memory_create(&mem);
  hostthread t{};
  t.mem = &mem;
  host_usedatadir(&t);
  ASSERT_NE(t.datadir, nullptr);
  EXPECT_EQ(std::string(t.datadir), dir + "/" + program_invocation_short_name);
  host_setdatadir(&t, "other");
  EXPECT_EQ(std::string(t.datadir), dir + "/other");
  struct stat st;
  EXPECT_EQ(stat(t.datadir, &st), 0);
  char now[PATH_MAX];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  char real[PATH_MAX];
  ASSERT_NE(realpath(t.datadir, real), nullptr);
  EXPECT_STREQ(now, real);

  EXPECT_EQ(chdir(cwd), 0);
  memory_freemem(&mem);
}

}  // namespace
