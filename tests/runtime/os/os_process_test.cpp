// Child processes on pipes and finding programs by name.
#include "runtime/os/os_process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "support/testutil.h"

namespace {

// The count includes the dot entries and the descriptor opendir itself holds, so only the
// difference between two calls means anything.
int fdcount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// A child that has ended but was not collected keeps its /proc entry, so false means that it is
// both gone and reaped.
bool pidexists(i32 pid) {
  struct stat st;
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

void nap() {
  struct timespec ts = {0, 2000000};
  nanosleep(&ts, nullptr);
}

// Owns one child record and the memory its start uses. p begins zeroed so that TearDown can close
// it even if nothing was started, and the child is closed before the memory is freed. Some tests
// close p themselves, so closing twice has to be harmless.
struct OsProcess : ::testing::Test {
  memory mem;
  osprocess p{};
  void SetUp() override { memory_create(&mem); }
  void TearDown() override {
    os_closeprocess(&p);
    memory_freemem(&mem);
  }

  // Slot 0 is a filler, since the program to run is named by exe; the words after it become the
  // command line. The list must end in a null pointer.
  bool start(const char* exe, std::vector<const char*> args) {
    args.insert(args.begin(), "ignored");
    args.push_back(nullptr);
    return os_startprocess(exe, args.data(), &p, &mem);
  }

  // Polls until the child has ended; bounded so that a fault fails instead
  // of hanging.
  bool waitend(u32* code) {
    // 10000 naps of 2 ms bound the wait at 20 seconds or a little more.
    for (int i = 0; i < 10000; ++i) {
      if (os_exitcode(&p, code)) return true;
      nap();
    }
    return false;
  }

  // Collects standard output until the child has ended and the pipe is empty. After the end is
  // seen the loop reads again, because the child may have written between the last empty read and
  // its exit; stopping at once would lose that text.
  std::string readout() {
    std::string s;
    char buf[4096];
    u32 code;
    bool ended = false;
    for (int i = 0; i < 10000; ++i) {
      i32 n = os_readstdout(&p, buf, sizeof buf);
      if (n > 0) {
        s.append(buf, (size_t)n);
        continue;
      }
      if (ended) break;
      ended = os_exitcode(&p, &code);
      if (!ended) nap();
    }
    return s;
  }
};

TEST_F(OsProcess, ChildSeesTheArgumentsAWindowsChildWould) {
  // Arguments travel raw: quotes are the caller's, the split is the C runtime's.
  ASSERT_TRUE(start("/usr/bin/python3", {"-c", "\"import sys,json;print(json.dumps(sys.argv[1:]))\"", "\"a b\"",
                                         "c\\\"d", "'x y'", "e\\\\\"f g\"", "\"\""}));
  // Single quotes group nothing, so 'x y' arrives as two words. In e\\"f g" the two backslashes
  // give one and the quote opens a group; JSON then prints that one backslash doubled.
  EXPECT_EQ(readout(), "[\"a b\", \"c\\\"d\", \"'x\", \"y'\", \"e\\\\f g\", \"\"]\n");
}

TEST_F(OsProcess, ExitCodesAreCachedAndSignalsMapAbove128) {
  struct row {
    const char* script;
    u32 code;
  };
  // The inner quotes keep each script one word. Without them sh would get exit as its script and 3
  // as $0, and would end with 0. The last row dies of signal 15, so its code is 143.
  const row rows[] = {{"\"exit 3\"", 3}, {"\"exit 0\"", 0}, {"\"kill -TERM $$\"", 128 + 15}};
  for (const row& r : rows) {
    ASSERT_TRUE(start("/bin/sh", {"-c", r.script})) << r.script;
    // No row ends with 12345, so a call that reports success without writing the code is caught.
    u32 code = 12345;
    ASSERT_TRUE(waitend(&code)) << r.script;
    EXPECT_EQ(code, r.code) << r.script;
    // Asked again after the child was collected: the same answer.
    code = 12345;
    EXPECT_TRUE(os_exitcode(&p, &code));
    EXPECT_EQ(code, r.code) << r.script;
    os_closeprocess(&p);
  }
}

TEST_F(OsProcess, StillRunningReports259AndReadsDoNotBlock) {
  // exec puts sleep in the shell's place under the same pid, so closing the child leaves no sleep
  // behind. The text goes to standard error only, which keeps standard output empty while the
  // child runs.
  ASSERT_TRUE(start("/bin/sh", {"-c", "\"echo oops >&2; exec sleep 30\""}));
  u32 code = 0;
  EXPECT_FALSE(os_exitcode(&p, &code));
  EXPECT_EQ(code, (u32)OS_STILLACTIVE);
  char buf[64];
  // 0 means nothing to read yet; a blocking read would sit here for the 30 seconds of the sleep.
  EXPECT_EQ(os_readstdout(&p, buf, sizeof buf), 0);
  std::string err;
  for (int i = 0; i < 10000 && err.size() < 5; ++i) {
    i32 n = os_readstderr(&p, buf, sizeof buf);
    if (n > 0)
      err.append(buf, (size_t)n);
    else
      nap();
  }
  EXPECT_EQ(err, "oops\n");
  EXPECT_EQ(os_readstdout(&p, buf, sizeof buf), 0);
}

TEST_F(OsProcess, FailedStartsLeaveNothingOpen) {
  testutil_tempdir tmp("osproc");
  ASSERT_TRUE(tmp.made());
  const std::string& dir = tmp.path();
  std::string plain = tmp.file("plain");
  testutil_writefile(plain, "");
  std::string longpath = "/tmp/" + std::string(300, 'x');
  const std::string bad[] = {"/no/such/program",  dir,      plain,
                             "//host/share/prog", longpath, std::string(dir) + "/quo\"te"};
  int before = fdcount();
  for (const std::string& exe : bad) {
    // The record is filled with junk so that the zeros below must come from the failed start. They
    // matter to TearDown too, which closes p and would take leftovers for a live child.
    memset(&p, 0x55, sizeof p);
    EXPECT_FALSE(start(exe.c_str(), {"a"})) << exe;
    EXPECT_EQ(p.process, 0) << exe;
    EXPECT_EQ(p.stdoutread, 0) << exe;
    EXPECT_EQ(p.stdinwrite, 0) << exe;
    EXPECT_EQ(fdcount(), before) << exe;
  }
}

TEST_F(OsProcess, OverlongCommandLineIsRefused) {
  // This argument alone has OS_CMDLINEMAX characters, so there is no room for anything else on the
  // line. The refusal must also leave no pipe open.
  std::string big(OS_CMDLINEMAX, 'a');
  int before = fdcount();
  EXPECT_FALSE(start("/bin/true", {big.c_str()}));
  EXPECT_EQ(fdcount(), before);
}

TEST_F(OsProcess, TerminateAndCloseEndAndCollectTheChild) {
  ASSERT_TRUE(start("/bin/sleep", {"30"}));
  // Copied out because closing sets p.process to 0.
  i32 pid = p.process;
  os_terminateprocess(&p);
  EXPECT_FALSE(pidexists(pid));  // killed and collected, no zombie left
  u32 code = 99;
  EXPECT_TRUE(os_exitcode(&p, &code));
  // Not a value above 128 as for a child killed by a signal from elsewhere: a terminate through
  // this interface reports 0.
  EXPECT_EQ(code, 0u);  // the code a terminate gives
  os_closeprocess(&p);

  ASSERT_TRUE(start("/bin/sleep", {"30"}));
  pid = p.process;
  // Counted while the child runs, so the three pipe ends of the parent are included and must be
  // gone after the close.
  int before = fdcount();
  os_closeprocess(&p);
  EXPECT_FALSE(pidexists(pid));
  EXPECT_EQ(fdcount(), before - 3);  // the two output ends and the input end
  EXPECT_EQ(p.process, 0);
}

TEST_F(OsProcess, TerminateAfterTheEndKeepsTheChildsCode) {
  ASSERT_TRUE(start("/bin/sh", {"-c", "\"exit 3\""}));
  u32 code = 0;
  ASSERT_TRUE(waitend(&code));
  // The child's own code was already collected and must win over the 0 a terminate would give.
  os_terminateprocess(&p);
  EXPECT_TRUE(os_exitcode(&p, &code));
  EXPECT_EQ(code, 3u);
}

TEST(OsFindExecutable, TakesTheFirstProgramOnAbsoluteSearchFolders) {
  testutil_savedenv keep("PATH");
  char cwd[1000];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  testutil_tempdir rel{"osproc"}, noexec{"osproc"}, good{"osproc"}, later{"osproc"};
  testutil_writefilemode(rel.file("pxtool"), "#!/bin/sh\n", 0755);
  testutil_writefilemode(noexec.file("pxtool"), "#!/bin/sh\n", 0644);
  mkdir((good.path() + "/pxdir").c_str(), 0755);
  std::string want = testutil_writefilemode(good.file("pxtool"), "#!/bin/sh\n", 0755);
  testutil_writefilemode(later.file("pxtool"), "#!/bin/sh\n", 0755);
  ASSERT_EQ(chdir(rel.path().c_str()), 0);
  // The dot leads to rel, which holds a runnable pxtool, but is skipped as not absolute. The next
  // folder's file has no execute bit, so good wins, and later shows that the search stops at the
  // first match.
  setenv("PATH", (".:" + noexec.path() + ":" + good.path() + ":" + later.path()).c_str(), 1);

  char out[1000];
  EXPECT_TRUE(os_findexecutable("pxtool", out));
  EXPECT_EQ(std::string(out), want);
  // The folder has mode 0755, so a check of the execute bits alone would accept it.
  EXPECT_FALSE(os_findexecutable("pxdir", out));  // a folder is no program
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(os_findexecutable("no-such-program-here", out));
  EXPECT_STREQ(out, "");

  // The program's own bin folder comes before the search path.
  char exe[1000];
  os_exepath(exe);
  std::string bin = std::string(exe).substr(0, std::string(exe).rfind('/')) + "/bin";
  // Remembered so that a bin folder that was there before is not removed at the end.
  bool madebin = mkdir(bin.c_str(), 0755) == 0;
  std::string own = bin + "/pxtool";
  FILE* fp = fopen(own.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  fclose(fp);
  chmod(own.c_str(), 0755);
  // PATH still leads to the pxtool in good, so finding the other one shows which place is searched
  // first.
  EXPECT_TRUE(os_findexecutable("pxtool", out));
  EXPECT_EQ(std::string(out), own);
  unlink(own.c_str());
  if (madebin) rmdir(bin.c_str());

  unsetenv("PATH");  // the usual folders stand in
  EXPECT_TRUE(os_findexecutable("sh", out));
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
