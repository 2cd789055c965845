// The child-process runner: argument split, lines from both streams, exit
// codes, large output and the failure paths.
#include "runtime/os/proc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/rtctx.h"
#include "support/testutil.h"

namespace {

// One turn sleeps 1 ms (1000000 ns), so the loops of 20000 turns that call it give up after some
// 20 seconds instead of hanging.
void nap() {
  struct timespec ts = {0, 1000000};
  nanosleep(&ts, nullptr);
}

struct Proc : ::testing::Test {
  memory mem;
  proc p;
  testutil_tempdir tmp{"proc"};
  void SetUp() override {
    memory_create(&mem);
    proc_init(&p, &mem);
    ASSERT_TRUE(tmp.made());
  }
  // The order matters: proc_free must hand back what the record holds before the counts are read,
  // and the counts live in mem, so mem is freed last. A scratch buffer or temporary block still in
  // use here fails the test that took it.
  void TearDown() override {
    proc_free(&p);
    EXPECT_EQ(mem.buf1kinuse, 0);
    for (u32 i = 0; i < mem.tmpcount; i++) EXPECT_EQ(mem.tmp[i].inuse, 0) << i;
    memory_freemem(&mem);
  }
  std::string script(const std::string& body) {
    std::string f = tmp.file("s.sh");
    testutil_writefile(f, body);
    return f;
  }
  // Pumps until the child has ended; bounded so that a fault fails the test.
  bool waitend() {
    // The pump comes before the nap, so a child that has already ended costs no sleep.
    for (int i = 0; i < 20000; ++i) {
      if (proc_pump(&p)) return true;
      nap();
    }
    return false;
  }
  // Drains one stream until no full line is left. The readers are given 4096 characters at most,
  // and buf has one byte more for the NUL.
  std::vector<std::string> lines(bool err = false) {
    std::vector<std::string> v;
    char buf[4097];
    while (err ? proc_readerrline(&p, buf, 4096) : proc_readline(&p, buf, 4096)) v.push_back(buf);
    return v;
  }
};

// Slot 0 of argv is left for the program, so the words are argv[1] to argv[n - 1] and n counts
// slot 0 too. A null text is passed on as null; only the block size is worked out from "".
std::vector<std::string> split(const char* text) {
  std::string t = text ? text : "";
  std::vector<char> block(t.size() + 10);
  char* argv[128];
  i32 n = proc_splitargs(text, block.data(), argv, 128);
  EXPECT_EQ(argv[n], nullptr);
  return std::vector<std::string>(argv + 1, argv + n);
}

TEST(ProcSplit, ShellUserRules) {
  using v = std::vector<std::string>;
  // The rows show that a blank inside either kind of quote does not split, that double quotes stay
  // in the word while single quotes are dropped, even inside double ones, and that a word of
  // nothing but quotes disappears.
  struct row {
    const char* text;
    v want;
  };
  const row rows[] = {
      {"commit -m \"a b\"", {"commit", "-m", "\"a b\""}},
      {"'a b'", {"a b"}},
      {"x'a b'y z", {"xa by", "z"}},
      {"   lead   two  ", {"lead", "two"}},
      {"x \"\" y \"\"\"\" ''", {"x", "y"}},
      {"\"it has 'single' inside\"", {"\"it has single inside\""}},
      {"", {}},
      {nullptr, {}},
  };
  for (const row& r : rows) EXPECT_EQ(split(r.text), r.want) << (r.text ? r.text : "(null)");

  // More words than the array holds: 127 slots and the closing NULL.
  std::string many;
  // Slot 0 and w0 to w125 fill 127 slots, and the NULL takes the 128th. The other 174 words are
  // dropped without an error.
  for (int i = 0; i < 300; ++i) many += "w" + std::to_string(i) + " ";
  v got = split(many.c_str());
  ASSERT_EQ(got.size(), 126u);
  EXPECT_EQ(got.back(), "w125");
}

TEST_F(Proc, ArgumentsReachTheChildAfterItsOwnSplit) {
  ASSERT_TRUE(proc_start(&p, "/usr/bin/python3",
                         "-c \"import sys,json;print(json.dumps(sys.argv[1:]))\" commit -m \"a b\" 'x y'  \"\""));
  ASSERT_TRUE(waitend());
  // The double-quoted "a b" arrives as one argument without its quotes, 'x y' arrives as two, and
  // the empty "" does not arrive.
  EXPECT_EQ(lines(), std::vector<std::string>{"[\"commit\", \"-m\", \"a b\", \"x\", \"y\"]"});
}

TEST_F(Proc, LinesWithoutCarriageReturnsThenTheExitCode) {
  std::string s = script("printf 'one\\r\\ntwo\\r\\nthree\\r\\n'; printf 'e1\\r\\ne2\\n' >&2; exit 7\n");
  ASSERT_TRUE(proc_start(&p, "sh", s.c_str()));  // found on the search path
  EXPECT_EQ(p.running, 1);
  char buf[100];
  bool got = false;
  // The loop reads without pumping, so proc_readline itself has to fetch new output from the
  // child.
  for (int i = 0; i < 20000 && !(got = proc_readline(&p, buf, 99)); ++i) nap();
  ASSERT_TRUE(got);
  EXPECT_STREQ(buf, "one");
  ASSERT_TRUE(waitend());
  EXPECT_EQ(lines(), (std::vector<std::string>{"two", "three"}));
  EXPECT_FALSE(proc_readline(&p, buf, 99));
  // With the lines used up, the pump still reports the end, so asking again after the end is
  // allowed.
  EXPECT_TRUE(proc_pump(&p));
  EXPECT_EQ(p.exitcode, 7u);
  EXPECT_EQ(p.running, 0);
  EXPECT_EQ(lines(true), (std::vector<std::string>{"e1", "e2"}));
}

TEST_F(Proc, RawPumpKeepsCarriageReturnsOfStandardOutputOnly) {
  std::string s = script("printf 'a\\r\\n'; printf 'b\\r\\n' >&2\n");
  ASSERT_TRUE(proc_start(&p, "/bin/sh", s.c_str()));
  // waitend() would not do here: it calls proc_pump, which strips the carriage returns this test
  // wants to keep.
  for (int i = 0; i < 20000 && p.running; ++i) {
    proc_pumpcr(&p, 1);
    nap();
  }
  ASSERT_EQ(p.running, 0);
  EXPECT_EQ(lines(), std::vector<std::string>{"a\r"});
  EXPECT_EQ(lines(true), std::vector<std::string>{"b"});
}

TEST_F(Proc, OutputBeyondThePipeBufferLosesNothing) {
  const int n = 300000;  // 2.4 MB, several times the pipe and one pump's bound
  ASSERT_TRUE(proc_start(&p, "/usr/bin/python3",
                         ("-c \"import sys;sys.stdout.write(str().join(str(i).zfill(7)+chr(10) for i in range(" +
                          std::to_string(n) + ")))\"")
                             .c_str()));
  ASSERT_TRUE(waitend());
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), (size_t)n);
  // Each line is its own index in seven digits, so a lost or doubled piece shifts every later
  // line. One line in 997 is enough to notice that.
  for (int i = 0; i < n; i += 997) EXPECT_EQ(std::stoi(got[(size_t)i]), i);
  EXPECT_EQ(got.back(), "0299999");
}

TEST_F(Proc, ALongLineIsCutAndItsRestDropped) {
  std::string s = script("printf '0123456789abcdef\\nnext\\n'\n");
  ASSERT_TRUE(proc_start(&p, "/bin/sh", s.c_str()));
  ASSERT_TRUE(waitend());
  // Ten characters and the NUL. The first line has 16, so "abcdef" is thrown away and the next
  // read starts at "next".
  char buf[11];
  ASSERT_TRUE(proc_readline(&p, buf, 10));
  EXPECT_STREQ(buf, "0123456789");
  ASSERT_TRUE(proc_readline(&p, buf, 10));
  EXPECT_STREQ(buf, "next");
}

TEST_F(Proc, MissingProgramsFailWithNothingHeld) {
  // A name to be searched for, a full path and an empty name each have to fail and give back their
  // scratch buffers.
  const char* programs[] = {"no-such-program-anywhere", "/no/such/dir/prog", ""};
  for (const char* prog : programs) {
    EXPECT_FALSE(proc_start(&p, prog, "a b")) << prog;
    EXPECT_EQ(p.started, 0);
    EXPECT_EQ(p.running, 0);
    EXPECT_EQ(mem.buf1kinuse, 0) << prog;
  }
  EXPECT_FALSE(proc_pump(&p));  // nothing started, nothing ended
}

TEST_F(Proc, KillAndFreeEndARunningChild) {
  ASSERT_TRUE(proc_start(&p, "/bin/sleep", "30"));
  i32 pid = p.process.process;
  EXPECT_FALSE(proc_pump(&p));
  proc_kill(&p);
  EXPECT_TRUE(proc_pump(&p));
  // A killed child reports exit code 0, not a number made from the signal.
  EXPECT_EQ(p.exitcode, 0u);
  struct stat st;
  // A child that has ended but was not waited for keeps its /proc entry, so a failing stat shows
  // that it was reaped as well.
  EXPECT_NE(stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);

  // Free ends a child that still runs and leaves the record ready for the next.
  proc_free(&p);
  ASSERT_TRUE(proc_start(&p, "/bin/sleep", "30"));
  pid = p.process.process;
  proc_free(&p);
  EXPECT_NE(stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
  // The memory pointer outlives proc_free, which is why the next start needs no proc_init.
  EXPECT_EQ(p.memory, &mem);
  EXPECT_EQ(p.started, 0);
  ASSERT_TRUE(proc_start(&p, "/bin/sh", "-c \"echo again\""));
  ASSERT_TRUE(waitend());
  EXPECT_EQ(lines(), std::vector<std::string>{"again"});
}

TEST_F(Proc, QuitFlagStopsReadingButNotTheExitTest) {
  ASSERT_TRUE(proc_start(&p, "/bin/sh", "-c \"echo kept\""));
  g_rt.quit.store(1);
  bool ended = waitend();
  char buf[100];
  bool line = proc_readline(&p, buf, 99);
  // The flag is global and a failing ASSERT leaves the test at once, so it is cleared before the
  // first one.
  g_rt.quit.store(0);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(line);
  // The output waits in the pipe for a pump without the flag.
  EXPECT_TRUE(proc_readline(&p, buf, 99));
  EXPECT_STREQ(buf, "kept");
}

}  // namespace
