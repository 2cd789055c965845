// The application context's services: program names, command line and
// options, the random generator, the exit status, the thread wait and a
// whole run of the system's main.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/module.h"
#include "support/testutil.h"

namespace {

// Each test gets a context of its own here, but g_rt and g_app are shared by the whole process, so
// tests that change those put them back themselves.
class AppMain : public ::testing::Test {
 protected:
  void SetUp() override { app_init(&app); }
  void TearDown() override { app_free(&app); }
  void Args(std::vector<const char*> words) {
    // An argc of 0 means that no command line has been parsed yet, so each call starts afresh.
    app.argc = 0;
    app_parseargs(&app, static_cast<i32>(words.size()), words.data());
  }
  appctx app;
};

// The folder ends at the last slash and only the last extension is dropped: "/a/b.c.d" gives "/a"
// and "b.c". A dot in the folder doesn't count. Without a slash the folder is "." and the name
// stays empty.
TEST_F(AppMain, ProgramNames) {
  struct {
    const char* path;
    const char* bindir;
    const char* progname;
  } rows[] = {
      {"/usr/local/bin/pelux", "/usr/local/bin", "pelux"},
      {"/opt/x/prog.exe", "/opt/x", "prog"},
      {"/a/b.c.d", "/a", "b.c"},
      {"/x.y/prog", "/x.y", "prog"},
      {"prog", ".", ""},
  };
  for (auto& r : rows) {
    app_setprogram(&app, r.path);
    EXPECT_STREQ(app.bindir, r.bindir) << r.path;
    EXPECT_STREQ(app.progname, r.progname) << r.path;
  }
}

// Only blanks separate words, not tabs. A quote opens a word only at the word's start, and the
// closing quote ends it even with no blank behind: "a"b is two words. Inside a word quotes are
// plain characters, an open quote runs to the end of the line, and "" is an empty word.
TEST_F(AppMain, SplitCommandLine) {
  struct {
    const char* line;
    std::vector<std::string> words;
  } rows[] = {
      {"prog -a \"b c\" d", {"prog", "-a", "b c", "d"}},
      {"  prog   x  ", {"prog", "x"}},
      {"\"a\"\"b\" c", {"a", "b", "c"}},
      {"\"a\"b", {"a", "b"}},
      {"x\"y\"z", {"x\"y\"z"}},
      {"a \"open to the end", {"a", "open to the end"}},
      {"a \"\" b", {"a", "", "b"}},
      {"tab\tstays", {"tab\tstays"}},
      {"", {}},
      {"   ", {}},
  };
  for (auto& r : rows) {
    char text[256];
    char* argv[APP_MAXARGS];
    i32 n = app_splitcmdline(r.line, text, sizeof text, argv, APP_MAXARGS);
    std::vector<std::string> got(argv, argv + n);
    EXPECT_EQ(got, r.words) << r.line;
  }
  // At most 128 words.
  std::string many;
  // One word more than fits: w128 has to be dropped, not written behind argv's end.
  for (int i = 0; i < 129; i++) many += "w" + std::to_string(i) + " ";
  std::vector<char> text(many.size() + 1);
  char* argv[APP_MAXARGS];
  i32 n = app_splitcmdline(many.c_str(), text.data(), static_cast<u32>(text.size()), argv, APP_MAXARGS);
  ASSERT_EQ(n, 128);
  EXPECT_STREQ(argv[127], "w127");
  // The text area bounds the words too.
  char small[6];
  // Each word takes its letters and a closing zero: "ab" and "cd" fill the 6 bytes, so "ef" is
  // left out.
  EXPECT_EQ(app_splitcmdline("ab cd ef", small, sizeof small, argv, APP_MAXARGS), 2);
}

// app_hasoption accepts the beginning of an option, so "g" finds "-getstatesx". app_getoption is
// stricter: "setcol" gets nothing from "-setcolors=red=blue", and the value is all that follows
// the first equals sign.
TEST_F(AppMain, Options) {
  Args({"prog", "-getstatesx", "getstates", "--getstates", "-setcolors=red=blue", "-firststart"});
  struct {
    const char* name;
    bool has;
    bool get;
    const char* value;
  } rows[] = {
      {"getstates", true, false, ""},
      {"getstatesx", true, false, ""},
      {"g", true, false, ""},
      {"-getstates", true, false, ""},  // "--getstates" is "-" + "-getstates"
      {"setcolors", true, true, "red=blue"},
      {"setcolors=red", true, true, "red=blue"},
      {"setcol", true, false, ""},
      {"firststart", true, false, ""},
      {"prog", false, false, ""},
      {"other", false, false, ""},
  };
  for (auto& r : rows) {
    // The junk shows that a failed app_getoption empties the buffer rather than leaving it alone.
    char out[1000] = "junk";
    EXPECT_EQ(app_hasoption(&app, r.name), r.has) << r.name;
    EXPECT_EQ(app_getoption(&app, r.name, out), r.get) << r.name;
    EXPECT_STREQ(out, r.value) << r.name;
  }
  EXPECT_EQ(app_argcount(&app), 5u);

  // argv[0] is never an option, and a bare "-getstates" is found exactly.
  Args({"-getstates"});
  EXPECT_FALSE(app_hasoption(&app, "getstates"));
  EXPECT_EQ(app_argcount(&app), 0u);
  Args({"prog", "-getstates"});
  EXPECT_TRUE(app_hasoption(&app, "getstates"));
  // The match by beginning goes one way: a name longer than the word on the command line isn't
  // found.
  EXPECT_FALSE(app_hasoption(&app, "getstatesx"));
}

TEST_F(AppMain, NoWordsGiveTheProgramName) {
  // Has to come before Args, since argv[0] is then taken from the program name.
  app_setprogram(&app, "/opt/x/pelux");
  Args({});
  EXPECT_EQ(app.argc, 1);
  EXPECT_STREQ(app.argv[0], "pelux");
  EXPECT_EQ(app_argcount(&app), 0u);
}

TEST_F(AppMain, ParsesTheProcessCommandLineOnFirstUse) {
  // gtest's own arguments at least: the program itself.
  EXPECT_EQ(app.argc, 0);
  // Asking for an option is what triggers the parsing; argc was still 0 before it.
  EXPECT_FALSE(app_hasoption(&app, "no-such-option-here"));
  ASSERT_GE(app.argc, 1);
  // A search, not a comparison, as argv[0] may carry the path while the short name never does.
  EXPECT_NE(std::string(app.argv[0]).find(program_invocation_short_name), std::string::npos);
}

// Seed 0 is a case of its own: a bare xorshift would stay at 0 for good, but here the second value
// already differs.
TEST(AppRandom, XorshiftSequence) {
  // Values from an independent model of the generator (python3).
  struct {
    u32 seed;
    u32 first[5];
  } rows[] = {
      {0, {0x0, 0xc7f24898, 0xc67229a7, 0xc6723169, 0xc67229a7}},
      {1, {0x3830, 0xc7f270a8, 0xc6721197, 0xc7f27098, 0xc63211ee}},
      {123456789, {0xed4e1, 0xc7fc9c78, 0xc67cfd46, 0x3ba83dd5, 0x4d774f9d}},
      {0xFFFFFFFF, {0xffffd7c0, 0x380d80a7, 0x398dfe67, 0x380d8f66, 0x394d1e70}},
  };
  for (auto& r : rows) {
    app_srandom(r.seed);
    // With the largest limit the whole 32-bit word comes back, although n + 1 no longer fits in 32
    // bits, so the rows show the generator's raw output.
    for (u32 v : r.first) EXPECT_EQ(app_random(0xFFFFFFFFu), v) << r.seed;
  }
  // The range: W modulo n + 1; n = 0 gives 0 without moving the state.
  app_srandom(42);
  const u32 expect[] = {913, 25, 998, 1000, 38};
  for (u32 v : expect) {
    // Called between the real draws: if it moved the state, the values after it would no longer
    // match the list. The 1000 in the list shows that the limit itself can be drawn.
    EXPECT_EQ(app_random(0), 0u);
    EXPECT_EQ(app_random(1000), v);
  }
}

// Only certain texts count as a good end, and they have to match as a whole: "ok" gives 0 but
// "oknot" gives 1. An empty or absent text is a good end too.
TEST(AppExit, StatusByQuitText) {
  struct {
    const char* text;  // NULL: quit without text
    i32 status;
  } rows[] = {
      {"ok", 0},
      {"", 0},
      {nullptr, 0},
      {"CTRL-C", 0},
      {"terminated", 0},
      {"exception", 1},
      {"error timeout", 1},
      {"rtgrerror", 1},
      {"oknot", 1},
      {"messenger quit", 0},
  };
  for (auto& r : rows) {
    // The first quit request is kept, so without this each row would be judged by the text of the
    // first.
    rt_init();
    testutil_capture c;
    app_quit(&g_app, r.text);
    c.text();
    EXPECT_EQ(app_exitstatus(&g_app), r.status) << (r.text ? r.text : "NULL");
  }
  rt_init();
}

// A module's verdict on the run's work decides over the quit text: the
// installer's window ends with the same text whatever happened.
TEST(AppExit, AModulesVerdictDecides) {
  // DONE gives 0 and FAILED gives 1 whatever the text, even "ok". With NONE the text decides
  // again, and "vx3pl break" isn't one of the good ends.
  struct {
    u8 outcome;
    const char* text;  // NULL: no quit request
    i32 status;
  } rows[] = {
      {APP_OUTCOME_DONE, "vx3pl break", 0}, {APP_OUTCOME_DONE, nullptr, 0},    {APP_OUTCOME_FAILED, "vx3pl break", 1},
      {APP_OUTCOME_FAILED, "ok", 1},        {APP_OUTCOME_FAILED, "CTRL-C", 1}, {APP_OUTCOME_NONE, "vx3pl break", 1},
  };
  for (auto& r : rows) {
    rt_init();
    testutil_capture c;
    // The last verdict counts.
    app_setoutcome(&g_app, APP_OUTCOME_FAILED);
    app_setoutcome(&g_app, r.outcome);
    if (r.text != nullptr) app_quit(&g_app, r.text);
    c.text();
    EXPECT_EQ(app_exitstatus(&g_app), r.status) << int(r.outcome) << " " << (r.text ? r.text : "NULL");
  }
  // The verdict lives in g_app, not in g_rt, so it is cleared by hand for the tests that follow.
  g_app.outcome = APP_OUTCOME_NONE;
  rt_init();
}

// A window program's own exit() is printed as the last line only while
// debugging; every other quit text always.
TEST(AppExit, AWindowProgramsOwnEndIsQuietUnlessDebugging) {
  // Quiet needs both the script's exit text and user level 0: the second row changes just the
  // level, the last two just the text.
  struct {
    const char* text;
    u32 userlevel;
    bool quiet;
  } rows[] = {{RT_QUITSCRIPTEXIT, 0, true}, {RT_QUITSCRIPTEXIT, 1, false}, {"ok", 0, false}, {"rtgrerror", 0, false}};
  for (auto& r : rows) {
    rt_init();
    g_rt.dbgflags.userlevel = r.userlevel;
    testutil_capture c;
    app_quit(&g_app, r.text);
    c.text();
    EXPECT_EQ(app_quietend(), r.quiet) << r.text << " " << r.userlevel;
  }
  rt_init();
}

u32 g_sleeps;
// Doesn't wait at all, so ten thousand steps take no real time.
void CountSleep(u32) { g_sleeps++; }
void FixedTime(u64* tick, u32* seconds) {
  *tick = 5000;
  *seconds = 1000000;
}

TEST_F(AppMain, ThreadWaitGivesUpAfterTenThousandSteps) {
  os_settimesource(FixedTime);
  // Starts the clock again from the fixed source, so that the time reported below comes out as
  // 0ms.
  cal_init(&g_rt.clock);
  // No real threads stand behind this count, so it can't fall while the wait runs. As the clock
  // stands still as well, the steps alone must end the wait.
  app.threads = 2;
  g_sleeps = 0;
  testutil_capture c;
  EXPECT_FALSE(app_waitthreads(&app, CountSleep));
  EXPECT_EQ(c.text(), "threads still active=2 after 0ms\n");
  EXPECT_EQ(g_sleeps, 10000u);
  app.threads = 0;
  g_sleeps = 0;
  EXPECT_TRUE(app_waitthreads(&app, CountSleep));
  EXPECT_EQ(g_sleeps, 0u);
  // The fixture's TearDown doesn't do this, and later tests would keep the standing clock.
  os_settimesource(nullptr);
}

TEST_F(AppMain, ASixteenthThreadIsRefused) {
  // The count is already at its limit. The start must be refused before a record is handed over,
  // which is why handover is still null afterwards.
  app.threads = APP_MAXTHREADS;
  testutil_capture c;
  EXPECT_FALSE(module_startthread(&app, "extra", nullptr, 0, nullptr));
  EXPECT_EQ(c.text(), "too many threads, extra not started\n");
  EXPECT_EQ(app.handover.load(), nullptr);
  app.threads = 0;
}

// A whole run of main: a module that asks to quit on its third cycle.
struct quitter {
  // Has to stay the first member: the handler gets a modulectx pointer and casts it to quitter.
  modulectx hdr;
  u8 exitdone;
  u32 cycles;
};
// Kept outside the module's record, so the test can read them once the run is over.
u32 g_cycles;
bool g_exited;

// The cases that return are handled here alone; MODULE_EXIT and every other code go on to
// module_framework.
void QuitterHandler(modulectx* ctx, i32 code, void* arg) {
  auto* q = reinterpret_cast<quitter*>(ctx);
  switch (code) {
    case MODULE_CREATECHILD: module_createchild(static_cast<modulecreate*>(arg), sizeof(quitter)); return;
    case MODULE_INIT:
      module_initfolders(ctx);
      host_setcyclic(ctx->thread, QuitterHandler, ctx, 1);
      return;
    case MODULE_CYCLE:
      // Counts 1, 2, 3 and asks at 3. The test then expects g_cycles to be 3, so no further cycle
      // may follow the request.
      if (++q->cycles == 3) app_quit(&g_app, "ok");
      g_cycles = q->cycles;
      return;
    // Looked at before module_framework gets the flag's address: true means that the exit arrived
    // while the module wasn't yet marked as done.
    case MODULE_EXIT: g_exited = !q->exitdone; break;
  }
  module_framework(ctx, QuitterHandler, &q->exitdone, code, arg);
}

void StartQuitter() { host_addmodulemain("quitter", QuitterHandler); }

TEST(AppMainRun, RunsTheTreeUntilQuit) {
  // Has to be set before app_main, which starts the module tree through it, and is cleared
  // afterwards so that no later run starts the quitter.
  module_appstart = StartQuitter;
  g_cycles = 0;
  g_exited = false;
  testutil_capture c;
  app_main(&g_app);
  EXPECT_EQ(c.text(), "ok\n");
  module_appstart = nullptr;
  EXPECT_EQ(g_cycles, 3u);
  EXPECT_TRUE(g_exited);
  EXPECT_EQ(app_exitstatus(&g_app), 0);
  EXPECT_STREQ(g_app.mainthread.name, "main");
  // Holds as long as the test program's own file name has no extension, since app_setprogram drops
  // one.
  EXPECT_STREQ(g_app.progname, program_invocation_short_name);
  EXPECT_STREQ(g_app.mainthread.datadir, g_app.bindir);
  EXPECT_EQ(g_app.pid, static_cast<u32>(getpid()));
  EXPECT_NE(g_app.computer, nullptr);
  // app_main leaves the context filled, which lets the checks above read it; it is given back only
  // here.
  app_free(&g_app);
}

}  // namespace
