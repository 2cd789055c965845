// Desktop entries: the program path quoted for Exec as the desktop-entry
// rules ask (checked by desktop-file-validate), an entry replaced whole,
// folders that cannot take it and paths over the limits refused with
// nothing left behind; the program's own removal while it runs.
#include "runtime/os/os_install.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_process.h"
#include "support/testutil.h"

namespace {

// Names in a folder without "." and "..", in whatever order readdir gives them, so a caller
// expecting several names must sort first. A folder that cannot be opened yields an empty list.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// The path travels on standard input, not inside the script text, so quotes, dollars and
// backslashes in file names need no escaping. The script exits with the validator's own code, and
// `out` gets its messages for the failure text.
bool validates(const std::string& path, std::string* out) {
  return testutil_python(
      "import subprocess,sys\n"
      "r = subprocess.run(['desktop-file-validate', sys.stdin.read()], capture_output=True, text=True)\n"
      "print(r.stdout + r.stderr, end='')\n"
      "sys.exit(r.returncode)\n",
      path, out);
}

// `command -v` finds a program without running it, and the shell returns 0 only when it is there.
bool havevalidator() { return std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0; }

TEST(osinstall, EntryQuotesTheProgramForExec) {
  if (!havevalidator()) GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is needed";
  testutil_tempdir d{"osinstall"};
  // Exec is escaped twice. Quoting puts a backslash before a quote, backtick, dollar or backslash,
  // then the rule for string values doubles every backslash. So a quote in the path ends up behind
  // two backslashes, and one backslash becomes four. TryExec and Name get only the second step,
  // which turns one backslash into two. A percent sign is doubled in Exec alone, and a leading
  // space in Name is written as \s.
  struct row {
    const char* name;
    const char* target;
    const char* namevalue;
    const char* exec;
    const char* tryexec;
  } rows[] = {
      {"Pelux Lamp Console", "/opt/pelux/pelux", "Pelux Lamp Console", "\"/opt/pelux/pelux\"", "/opt/pelux/pelux"},
      {"blank", "/opt/a b/p", "blank", "\"/opt/a b/p\"", "/opt/a b/p"},
      {"quote \"q\"", "/opt/q\"x/p", "quote \"q\"", "\"/opt/q\\\\\"x/p\"", "/opt/q\"x/p"},
      {"back\\slash", "/opt/b\\s/p", "back\\\\slash", "\"/opt/b\\\\\\\\s/p\"", "/opt/b\\\\s/p"},
      {"dollar $HOME", "/opt/$HOME/p", "dollar $HOME", "\"/opt/\\\\$HOME/p\"", "/opt/$HOME/p"},
      {"tick", "/opt/`id`/p", "tick", "\"/opt/\\\\`id\\\\`/p\"", "/opt/`id`/p"},
      {"percent", "/opt/100%/%f", "percent", "\"/opt/100%%/%%f\"", "/opt/100%/%f"},
      {" lead", "/opt/x/p", "\\slead", "\"/opt/x/p\"", "/opt/x/p"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(os_createshortcut(nullptr, r.name, r.target, d.path().c_str()));
    // The file is named after the raw name; escaping applies only to the text inside it.
    std::string path = d.file(std::string(r.name) + ".desktop");
    // The window class is the last part of the target path, so "/opt/100%/%f" gives "%f", with no
    // doubling.
    std::string base = r.target;
    base = base.substr(base.rfind('/') + 1);
    EXPECT_EQ(testutil_readfile(path), std::string("[Desktop Entry]\nType=Application\nName=") + r.namevalue +
                                           "\nExec=" + r.exec + "\nTryExec=" + r.tryexec + "\nStartupWMClass=" + base +
                                           "\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::string out;
    EXPECT_TRUE(validates(path, &out)) << out;
  }
  // One entry per row and nothing more shows that no temporary file stayed behind.
  EXPECT_EQ(listing(d.path()).size(), std::size(rows));
}

// What a menu shows beside the name, and the class its windows carry.
TEST(osinstall, EntryCarriesCommentCategoriesAndWindowClass) {
  if (!havevalidator()) GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is needed";
  testutil_tempdir d{"osinstall"};
  ASSERT_TRUE(os_createshortcut(nullptr, "Lamp", "/opt/p/pelux", d.path().c_str(), "/opt/p/pelux.png",
                                "Switch the lamps", "Utility;"));
  const std::string path = d.file("Lamp.desktop");
  // The whole text is compared, which also fixes the order of the keys: the optional Icon, Comment
  // and Categories stand between TryExec and StartupWMClass.
  EXPECT_EQ(testutil_readfile(path),
            "[Desktop Entry]\nType=Application\nName=Lamp\nExec=\"/opt/p/pelux\"\nTryExec=/opt/p/pelux\n"
            "Icon=/opt/p/pelux.png\nComment=Switch the lamps\nCategories=Utility;\nStartupWMClass=pelux\n");
  std::string out;
  EXPECT_TRUE(validates(path, &out)) << out;
  // A line break would start a line of the caller's choosing; overlong
  // texts are refused, never cut.
  EXPECT_FALSE(os_createshortcut(nullptr, "Lamp2", "/opt/p/pelux", d.path().c_str(), nullptr, "a\nExec=x"));
  // One character over the limit, passed as the categories text.
  EXPECT_FALSE(os_createshortcut(nullptr, "Lamp3", "/opt/p/pelux", d.path().c_str(), nullptr, nullptr,
                                 std::string(OS_SHORTCUTTEXTMAX + 1, 'u').c_str()));
  EXPECT_EQ(listing(d.path()), std::vector<std::string>{"Lamp.desktop"});
}

TEST(osinstall, EntryOfTheSameNameIsReplaced) {
  testutil_tempdir d{"osinstall"};
  std::string path = d.file("Lamp.desktop");
  // The old file is far longer than the new entry, so any part of it left at the end would show up
  // as '#'.
  testutil_writefile(path, std::string(4000, '#'));
  // The folder is given with a slash at its end here, and must work as it does without one.
  ASSERT_TRUE(os_createshortcut(nullptr, "Lamp", "/opt/new/pelux", (d.path() + "/").c_str()));
  std::string text = testutil_readfile(path);
  EXPECT_NE(text.find("\nExec=\"/opt/new/pelux\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('#'), std::string::npos);
  EXPECT_EQ(listing(d.path()), std::vector<std::string>{"Lamp.desktop"});
}

TEST(osinstall, RefusedOrUnwritableLeavesNothing) {
  testutil_tempdir d{"osinstall"};
  std::string pad = d.path() + "/";
  // Pads the temporary path to 126 characters, so that one more letter makes a folder path of 127,
  // the longest accepted, and two make 128. The temporary path has to be shorter than 126 for
  // this, since resize would otherwise cut it.
  pad.resize(127 - 1, 'f');
  std::string folder127 = pad + "g", folder128 = pad + "gh";
  ASSERT_EQ(mkdir(folder127.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(folder128.c_str(), 0755), 0);
  std::string ro = d.file("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
  testutil_writefile(d.file("file"), "x");
  // One slash and 126 letters make 127 characters, the longest target accepted; row "c" adds one
  // more and is refused.
  std::string target127 = "/" + std::string(126, 't');
  // Shows that the limit counts characters: 1 + 126 * 2 = 253 bytes still pass.
  std::string wide127 = "/";  // 127 characters, 253 bytes
  for (int i = 0; i < 126; i++) wide127 += "\xc3\xa9";
  std::string longname(OS_MAXPATH, 'n');
  // A folder that cannot take it says why in the system's words; a refused
  // name or path has no system reason.
  struct row {
    std::string name, target, folder;
    bool ok;
    const char* why = nullptr;
  } rows[] = {
      {"a", target127, folder127, true},
      {"b", wide127, folder127, true},
      {"c", target127 + "t", folder127, false},
      {"d", "/opt/p", folder128, false},
      {"e/f", "/opt/p", folder127, false},
      {"..", "/opt/p", folder127, false},
      {"g\nExec=/bin/false", "/opt/p", folder127, false},
      {"h", "/opt/p\n", folder127, false},
      {longname, "/opt/p", folder127, false},
      {"i", "/opt/p", d.file("missing"), false, "No such file or directory"},
      {"j", "/opt/p", d.file("file"), false, "Not a directory"},
      {"k", "/opt/p", ro, geteuid() == 0},  // root writes anyway
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name + " " + r.target + " " + r.folder);
    // Starting from -1 proves that the call stores 0 itself, on success as well as for a refused
    // name or path.
    i32 error = -1;
    EXPECT_EQ(os_createshortcut(nullptr, r.name.c_str(), r.target.c_str(), r.folder.c_str(), nullptr, nullptr, nullptr,
                                &error),
              r.ok);
    if (r.why == nullptr)
      EXPECT_EQ(error, 0);
    else
      EXPECT_STREQ(os_installerror(error), r.why);
  }
  // Just the entries of rows "a" and "b"; the refused rows aimed at this folder added nothing.
  EXPECT_EQ(listing(folder127).size(), 2u);
  EXPECT_TRUE(listing(folder128).empty());
  EXPECT_EQ(listing(ro).size(), geteuid() == 0 ? 1u : 0u);
  // The four are the two long folders, "ro" and "file", all made by the test itself.
  EXPECT_EQ(listing(d.path()).size(), 4u);
}

TEST(osinstall, EntryNamesItsIcon) {
  testutil_tempdir d{"osinstall"};
  ASSERT_TRUE(os_createshortcut(nullptr, "Lamp", "/opt/p/pelux", d.path().c_str(), "/opt/p\\x/pelux.png"));
  std::string path = d.file("Lamp.desktop");
  EXPECT_EQ(testutil_readfile(path),
            "[Desktop Entry]\nType=Application\nName=Lamp\nExec=\"/opt/p/pelux\"\nTryExec=/opt/p/pelux\n"
            "Icon=/opt/p\\\\x/pelux.png\nStartupWMClass=pelux\n");
  std::string out;
  // The validator is optional here because the exact text was already compared above.
  if (havevalidator()) {
    EXPECT_TRUE(validates(path, &out)) << out;
  }
  EXPECT_FALSE(os_createshortcut(nullptr, "Lamp2", "/opt/p/pelux", d.path().c_str(), "/opt/p/\nx.png"));
  // A slash and 127 letters make 128 characters, one over the limit that holds for the icon path
  // too.
  EXPECT_FALSE(
      os_createshortcut(nullptr, "Lamp3", "/opt/p/pelux", d.path().c_str(), ("/" + std::string(127, 'i')).c_str()));
  EXPECT_EQ(listing(d.path()), std::vector<std::string>{"Lamp.desktop"});
}

// A file written aside and renamed: its bits, a replaced old file, and
// nothing left behind where it cannot be written.
TEST(osinstall, InstalledFilesComeWholeWithTheirModes) {
  testutil_tempdir d{"osinstall"};
  std::string program = d.file("pelux");
  testutil_writefile(program, "old");
  ASSERT_TRUE(os_installfile(program.c_str(), "new program", 11, 0755));
  EXPECT_EQ(testutil_readfile(program), "new program");
  struct stat st;
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_TRUE(os_installfile(d.file("rule").c_str(), "r", 1, 0644));
  ASSERT_EQ(stat(d.file("rule").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(mkdir(d.file("folder").c_str(), 0755), 0);
  // The file inside keeps the folder from being empty, so it cannot simply be swapped for the new
  // file.
  testutil_writefile(d.file("folder/x"), "x");
  // Each failure says why, in the system's words; a refused path has no
  // system reason.
  struct Failure {
    std::string path;
    const char* why;
  };
  const Failure failures[] = {{d.file("folder"), "Is a directory"},
                              {d.file("missing/p"), "No such file or directory"},
                              {d.path() + "/p\n", nullptr}};
  for (const Failure& f : failures) {
    // As with the entries, -1 shows that a refused path really stores 0.
    i32 error = -1;
    EXPECT_FALSE(os_installfile(f.path.c_str(), "p", 1, 0755, &error)) << f.path;
    if (f.why == nullptr)
      EXPECT_EQ(error, 0) << f.path;
    else
      EXPECT_STREQ(os_installerror(error), f.why) << f.path;
  }
  std::vector<std::string> names = listing(d.path());
  std::sort(names.begin(), names.end());
  // Only what the test made or installed is left, so none of the three failures leaves its
  // temporary file behind.
  EXPECT_EQ(names, (std::vector<std::string>{"folder", "pelux", "rule"}));
}

// Run by the test below in a copy of this program: waits for a line, then
// removes its own file and shows it still runs.
TEST(osinstall, DISABLED_DeleteSelfAfterALine) {
  char line[16];
  // Waiting for a line holds the child still until the parent has had its chance to replace the
  // file.
  ASSERT_NE(fgets(line, sizeof line, stdin), nullptr);
  os_deleteself(nullptr);
  // Linux keeps a running program's file alive after its name is removed, so this line must still
  // come out; the parent looks for it in the output.
  printf("still running\n");
}

TEST(osinstall, DeleteSelfRemovesOnlyTheRunningFile) {
  testutil_tempdir d{"osinstall"};
  // The test program copies itself, so that the child removes the copy and not the program that is
  // running the tests.
  const std::string program = testutil_readfile("/proc/self/exe");
  ASSERT_FALSE(program.empty());
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "file replaced meanwhile" : "own file");
    std::string copy = testutil_writefilemode(d.file("uninstall"), program, 0755);
    memory mem;
    memory_create(&mem);
    osprocess p{};
    // The flag is needed because gtest skips tests whose name starts with DISABLED_, and the
    // filter keeps the child from running any other test, this one included.
    const char* argv[] = {"", "--gtest_also_run_disabled_tests", "--gtest_filter=*DeleteSelfAfterALine", nullptr};
    ASSERT_TRUE(os_startprocess(copy.c_str(), argv, &p, &mem));
    if (replaced) {
      // The new file is written aside and renamed over the copy, because Linux refuses to open a
      // running program's file for writing. The path then names a different file from the one the
      // child runs.
      testutil_writefile(d.file("new"), "a new copy");
      ASSERT_EQ(rename(d.file("new").c_str(), copy.c_str()), 0);
    }
    // `stdinwrite` holds the descriptor plus one, hence the - 1. The line is sent only after the
    // rename, so the child cannot remove its file before the swap.
    ASSERT_EQ(write(p.stdinwrite - 1, "go\n", 3), 3);
    std::string out;
    u32 code = testutil_finishchild(&p, &out);
    memory_freemem(&mem);
    EXPECT_EQ(code, 0u) << out;
    EXPECT_NE(out.find("still running\n"), std::string::npos) << out;
    // In the replaced case the new file must survive with its content, and otherwise the path must
    // be gone; both checks compare against `replaced` to cover the two runs.
    EXPECT_EQ(testutil_readfile(copy) == "a new copy", replaced);
    EXPECT_EQ(access(copy.c_str(), F_OK) == 0, replaced);
    unlink(copy.c_str());
  }
}

}  // namespace
