// Special folders, the program's path and names, and the shell.
#include <errno.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "runtime/memory.h"
#include "runtime/os/os_process.h"
#include "support/testutil.h"

namespace {

// Forces one optional function missing for the length of a scope. The destructor lifts it even
// when an ASSERT leaves the test early, so later tests find the function again. It clears the flag
// and restores no earlier state, so two guards on the same function do not nest.
struct missing {
  os_optfunc* f;
  explicit missing(os_optfunc* fn) : f(fn) { os_optfunc_setmissing(f, true); }
  ~missing() { os_optfunc_setmissing(f, false); }
};

// The folder the special-folder calls fall back to. The path is cut at its last slash: /a/b/test
// gives /a/b.
std::string exedir() {
  char exe[1000];
  os_exepath(exe);
  std::string s(exe);
  return s.substr(0, s.rfind('/'));
}

// The program name the data folder carries: this test program's own.
const char* progname = program_invocation_short_name;

// A user's folders, whoever runs the test.
struct asuser {
  asuser() { os_setadminfortest(0); }
  // -1 ends the override and lets the real user decide again.
  ~asuser() { os_setadminfortest(-1); }
};

TEST(OsSpecialFolders, FollowXdgAndIgnoreRelativeValues) {
  testutil_savedenv keephome("HOME"), keepxdg("XDG_DATA_HOME");
  testutil_tempdir home{"osproc"}, data{"osproc"};
  setenv("HOME", home.path().c_str(), 1);
  asuser user;
  struct row {
    bool set;
    std::string xdg;
    std::string base;
  };
  // Trailing slashes are dropped from a usable value. An empty or a relative value counts as
  // unset, and the folder under HOME is used.
  const row rows[] = {
      {true, data.path(), data.path()},           {true, data.path() + "//", data.path()},
      {false, "", home.path() + "/.local/share"}, {true, "relative/data", home.path() + "/.local/share"},
      {true, "", home.path() + "/.local/share"},
  };
  for (const row& r : rows) {
    // Unset and empty are separate rows because setenv with an empty string leaves the variable
    // defined.
    if (r.set)
      setenv("XDG_DATA_HOME", r.xdg.c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    char out[1000];
    os_appdatafolder(out);
    EXPECT_EQ(std::string(out), r.base) << (r.set ? r.xdg : "(unset)");
    os_startmenufolder(out);
    EXPECT_EQ(std::string(out), r.base + "/applications");
    os_datafolder(out);
    EXPECT_EQ(std::string(out), r.base + "/" + progname);
  }
  char out[1000];
  os_programfilesfolder(out);
  EXPECT_EQ(std::string(out), home.path() + "/.local/opt");
  // Root installs for every user of the machine; its data stays its own.
  os_setadminfortest(1);
  os_programfilesfolder(out);
  EXPECT_EQ(std::string(out), "/opt");
  os_startmenufolder(out);
  EXPECT_EQ(std::string(out), "/usr/local/share/applications");
  // The last row left XDG_DATA_HOME empty, so the answer comes from HOME, for root as for a user.
  os_appdatafolder(out);
  EXPECT_EQ(std::string(out), home.path() + "/.local/share");
  // The override has to go before os_isadmin is compared with the real effective user.
  os_setadminfortest(-1);
  EXPECT_EQ(os_isadmin(), geteuid() == 0);
}

TEST(OsSpecialFolders, KeepTheirDefaultsWithoutAShell) {
  testutil_savedenv keepxdg("XDG_DATA_HOME");
  testutil_tempdir data{"osproc"};
  // A usable value is set on purpose: the fallback to the program's folder then comes from the
  // missing service and not from a missing setting.
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  missing gone(&os_fnspecialfolder);
  char out[1000];
  os_appdatafolder(out);
  EXPECT_EQ(std::string(out), exedir());
  os_datafolder(out);
  EXPECT_EQ(std::string(out), exedir());
  os_startmenufolder(out);
  EXPECT_EQ(std::string(out), exedir());
  // Filled first, so that the empty string must have been written by the call. This folder has no
  // default beside the program, unlike the three above.
  strcpy(out, "junk");
  os_programfilesfolder(out);
  EXPECT_STREQ(out, "");
}

TEST(OsSpecialFolders, AFolderOverThePathLimitKeepsTheDefault) {
  testutil_savedenv keepxdg("XDG_DATA_HOME");
  // An absolute path of 5 + 270 = 275 characters. It is neither cut nor reported as an error; the
  // caller gets the program's folder.
  std::string deep = "/tmp/" + std::string(270, 'd');
  setenv("XDG_DATA_HOME", deep.c_str(), 1);
  char out[1000];
  os_appdatafolder(out);
  EXPECT_EQ(std::string(out), exedir());
}

TEST(OsSystem, ExePathNamesThisProgram) {
  char out[1000];
  os_exepath(out);
  char real[PATH_MAX];
  // realpath resolves a relative program name against the current folder, so this holds only while
  // the tests that change folder also change back.
  ASSERT_NE(realpath(program_invocation_name, real), nullptr);
  EXPECT_STREQ(out, real);
  EXPECT_STREQ(os_exesuffix(), "");
}

// Run by the test below in a copy of this program: waits for a line on
// standard input (its file is gone by then), then prints its own path.
TEST(OsSystem, DISABLED_PrintExePathAfterALine) {
  char line[16];
  ASSERT_NE(fgets(line, sizeof line, stdin), nullptr);
  char out[1000];
  os_exepath(out);
  printf("exepath=%s\n", out);
}

// The order carries the test: the copy starts and blocks on its input, its file is removed, and
// only then does the line arrive that lets it ask for its path.
TEST(OsSystem, ExePathOfARemovedProgramIsWhereItRanFrom) {
  testutil_tempdir d{"osproc"};
  std::string copy = d.path() + "/copy of test";
  // The name of the copy has blanks, hence the quotes for the shell. A copy is used because the
  // file gets deleted.
  ASSERT_EQ(std::system(("/bin/cp '" + std::string(program_invocation_name) + "' '" + copy + "'").c_str()), 0);
  memory mem;
  memory_create(&mem);
  osprocess p{};
  // The child's test is named DISABLED_, so it runs only with the first flag; the leading * of the
  // filter covers the suite name and that prefix.
  const char* argv[] = {"", "--gtest_also_run_disabled_tests", "--gtest_filter=*PrintExePathAfterALine", nullptr};
  ASSERT_TRUE(os_startprocess(copy.c_str(), argv, &p, &mem));
  unlink(copy.c_str());
  // The field holds the descriptor plus one, which leaves 0 free to mean no pipe. The newline is
  // what ends the child's fgets.
  ASSERT_EQ(write(p.stdinwrite - 1, "go\n", 3), 3);
  std::string out;
  u32 code = testutil_finishchild(&p, &out);
  memory_freemem(&mem);
  EXPECT_EQ(code, 0u) << out;
  // Linux adds " (deleted)" to the /proc/self/exe link of a removed file. The newline right after
  // the path makes the match fail if that suffix gets through.
  EXPECT_NE(out.find("exepath=" + copy + "\n"), std::string::npos) << out;
}

TEST(OsSystem, NamesAndTheirMissingService) {
  char out[50];
  os_computername(out);
  char host[256];
  gethostname(host, sizeof host);
  // A longer host name is cut to 49 characters, which with the terminator fill the 50 bytes of
  // out.
  EXPECT_EQ(std::string(out), std::string(host).substr(0, 49));

  os_username(out);
  EXPECT_STREQ(out, getpwuid(geteuid())->pw_name);
  {
    missing gone(&os_fngetusername);
    // A missing service leaves the caller's buffer as it was, so a caller has to fill in its own
    // default before the call.
    strcpy(out, "kept");
    os_username(out);
    EXPECT_STREQ(out, "kept");
  }
  missing nocom(&os_fncoinitialize);
  os_coinitialize();  // nothing to start, nothing fails
}

// The shell starts detached children; wait for the file they leave.
std::string waitfile(const std::string& path) {
  // 5000 rounds of 2 ms give the child at least 10 seconds. The file is read as soon as it exists,
  // so a script must write under another name and rename; otherwise half the text could be read.
  for (int i = 0; i < 5000; ++i) {
    if (access(path.c_str(), R_OK) == 0) return testutil_readfile(path);
    struct timespec ts = {0, 2000000};
    nanosleep(&ts, nullptr);
  }
  return "(no file)";
}

TEST(OsShell, RunsAProgramInItsFolderWithWindowsSplitParameters) {
  testutil_tempdir d{"osproc"};
  std::string script = testutil_writefilemode(d.file("run.sh"),
                                              "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > out.tmp\n"
                                              "mv out.tmp out.txt\n",
                                              0755);
  // The parameters are one string, split by the Windows rules: the quotes group two three, and the
  // backslash makes the quote in fo"ur literal.
  EXPECT_TRUE(os_shellexecute(script.c_str(), "one \"two three\" fo\\\"ur"));
  EXPECT_EQ(waitfile(d.path() + "/out.txt"), d.path() + "\n[one]\n[two three]\n[fo\"ur]\n");
  // Left in place, the first run's file would satisfy the second wait at once.
  unlink((d.path() + "/out.txt").c_str());

  // A relative name still reaches the program once it runs in its folder.
  char cwd[1000];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir("/tmp"), 0);
  // Drops the 5 characters of /tmp/, so /tmp/x/run.sh becomes x/run.sh, relative to the folder
  // just entered. It relies on the temporary folder being directly under /tmp.
  std::string rel = script.substr(5);
  EXPECT_TRUE(os_shellopen(rel.c_str()));
  EXPECT_EQ(waitfile(d.path() + "/out.txt"), d.path() + "\n");
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(OsShell, OpensADocumentWithTheDesktopOpener) {
  testutil_savedenv keeppath("PATH");
  testutil_tempdir bin{"osproc"}, docs{"osproc"};
  testutil_writefilemode(bin.file("xdg-open"),
                         "#!/bin/sh\necho \"$# $1\" > '" + docs.path() + "/opened.tmp'\nmv '" + docs.path() +
                             "/opened.tmp' '" + docs.path() + "/opened.txt'\n",
                         0755);
  setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), 1);
  std::string doc = testutil_writefilemode(docs.file("help page.pdf"), "%PDF", 0644);
  EXPECT_TRUE(os_shellopen(doc.c_str()));
  EXPECT_EQ(waitfile(docs.path() + "/opened.txt"), "1 " + doc + "\n");

  EXPECT_FALSE(os_shellopen((docs.path() + "/missing.pdf").c_str()));
  EXPECT_FALSE(os_shellopen("//server/share/doc.pdf"));
  {
    missing gone(&os_fnshellexecute);
    EXPECT_FALSE(os_shellopen(doc.c_str()));
  }
  setenv("PATH", docs.path().c_str(), 1);  // no opener anywhere
  // Capturing starts after the earlier refusals, so the text compared belongs to this last call
  // alone.
  testutil_capture cap;
  EXPECT_FALSE(os_shellopen(doc.c_str()));
  EXPECT_EQ(cap.text(), "os_shellexecute: no xdg-open, " + doc + " not opened\n");
}

}  // namespace
