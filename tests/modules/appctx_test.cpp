// The application context: set-up, the quit request and the log file.

#include "modules/appctx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.h"

namespace {

// Both values stand still, so the clock's fields can be compared exactly. 1970 has 365 days, so
// 366 whole days after its start give day 2 of 1971.
void FixedTime(u64* tick, u32* seconds) {
  *tick = 777;
  *seconds = 86400 * 366 + 3600 * 5 + 7;  // 2 Jan 1971 05:00:07
}

class AppCtx : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before app_init, which takes the clock's start from it: the tests expect 777
    // there.
    os_settimesource(FixedTime);
    app_init(&app);
  }
  void TearDown() override {
    app_free(&app);
    os_settimesource(nullptr);
    os_consoletostdout();
  }
  appctx app;
};

TEST_F(AppCtx, InitBuildsTheRuntimeParts) {
  EXPECT_EQ(g_rt.meminitsize, 16384u);
  EXPECT_EQ(g_rt.memsetting2, 65536u);
  // This points into app itself, so a plain copy of the context would still refer to the first
  // one's memory object.
  EXPECT_EQ(app.dbg.mem, &app.mem);
  EXPECT_EQ(app.dbg.linebuf, nullptr);
  EXPECT_EQ(g_rt.clock.startms, 777u);
  EXPECT_EQ(g_rt.clock.year, 1971u);
  EXPECT_EQ(g_rt.clock.day, 2u);
  EXPECT_EQ(g_rt.clock.hour, 5u);
  EXPECT_EQ(g_rt.quit, 0);
  EXPECT_EQ(g_rt.dbgflags.memory, 0);
  EXPECT_EQ(g_rt.dbgflags.logpath, nullptr);
  // The memory object is usable right away.
  void* p = memory_alloc(&app.mem, 100);
  ASSERT_NE(p, nullptr);
  memory_free(&app.mem, p);
}

// The first request wins even without a text: after NULL, "exception" is neither stored nor
// printed. The stored copy ends after 34 characters, while the printed line has all 40.
TEST_F(AppCtx, QuitKeepsTheFirstRequest) {
  struct {
    std::vector<const char*> texts;
    std::string stored;
    std::string printed;
  } rows[] = {
      {{"CTRL-C", "terminated"}, "CTRL-C", "CTRL-C\n"},
      {{nullptr, "exception"}, "", ""},
      {{"", "ok"}, "", ""},
      {{"0123456789012345678901234567890123456789"},
       "0123456789012345678901234567890123",
       "0123456789012345678901234567890123456789\n"},
  };
  for (auto& r : rows) {
    rt_init();
    // Filled so that a text stored without its closing zero shows up with x's behind it; the first
    // byte is 0 for the rows that store nothing.
    memset(g_rt.quittext, 'x', sizeof g_rt.quittext);
    g_rt.quittext[0] = 0;
    testutil_capture c;
    for (const char* t : r.texts) app_quit(&app, t);
    // Nothing at the request: the text is the run's last line.
    rt_quitprint();
    // The second call must add nothing, or the text would be there twice.
    rt_quitprint();
    EXPECT_EQ(c.text(), r.printed);
    EXPECT_EQ(g_rt.quit, 1);
    EXPECT_EQ(std::string(g_rt.quittext), r.stored);
  }
}

// Requests and the end's print from many threads at once: the first
// request's text, once.
TEST_F(AppCtx, QuitFromManyThreadsPrintsOnce) {
  testutil_capture c;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([this, i] {
      std::string text = "bye" + std::to_string(i);
      app_quit(&app, text.c_str());
      rt_quitprint();
    });
  for (auto& t : ts) t.join();
  // Read only after the joins, when no thread can still write it. Which thread wins is open, so
  // just the prefix is fixed.
  std::string first = g_rt.quittext;
  EXPECT_EQ(first.rfind("bye", 0), 0u) << first;
  EXPECT_EQ(c.text(), first + "\n");
}

TEST_F(AppCtx, LogFilePathFollowsTheOutput) {
  testutil_tempdir tmp("appctx");
  ASSERT_TRUE(tmp.made());
  const std::string& dir = tmp.path();
  std::string a = dir + "/dbg_a.txt", b = dir + "/dbg_b.txt";
  testutil_capture c;
  ASSERT_TRUE(app_setlogfile(&app, a.c_str()));
  // ASSERT, because the next line builds a string from this pointer.
  ASSERT_NE(g_rt.dbgflags.logpath, nullptr);
  EXPECT_EQ(std::string(g_rt.dbgflags.logpath), a);
  dbg_println("to a");
  // A failed switch leaves both the output and the path as they were.
  EXPECT_FALSE(app_setlogfile(&app, (dir + "/none/x.txt").c_str()));
  EXPECT_EQ(std::string(g_rt.dbgflags.logpath), a);
  dbg_println("still a");
  ASSERT_TRUE(app_setlogfile(&app, b.c_str()));
  EXPECT_EQ(std::string(g_rt.dbgflags.logpath), b);
  dbg_println("to b");
  EXPECT_EQ(c.text(), "");
  // "still a" was written after the failed switch, so the old file stayed open for writing.
  EXPECT_EQ(testutil_readfile(a), "to a\nstill a\n");
  EXPECT_EQ(testutil_readfile(b), "to b\n");
}

}  // namespace
