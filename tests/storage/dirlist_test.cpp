// The folder lister and the tree walks over fresh temporary folders.
#include "storage/dirlist.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "runtime/os/os_file.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// Builds real files in a fresh folder for each test, runs the folder listing, search and tree
// functions on them, and compares the outcome with what is then on disk. put lays out the files,
// names turns a listing into strings, and files drains one wildcard search. Tests that depend on
// entry order sort the listing first, because the file system promises no order. All calls share
// the fixture's memory, and TearDown requires that no scratch buffer or temporary block in it is
// still in use, so each opened listing must be freed before its test ends.
class DirList : public testutil_filetest {
 protected:
  memory mem;

  void SetUp() override {
    testutil_filetest::SetUp();
    memory_create(&mem);
  }
  // The in-use marks are read before memory_freemem, while the pool still records what the test
  // did. EXPECT rather than ASSERT lets both teardowns run even after a leak was found.
  void TearDown() override {
    EXPECT_EQ(mem.buf1kinuse, 0) << "scratch buffers given back";
    for (u32 i = 0; i < mem.tmpcount; i++) EXPECT_EQ(mem.tmp[i].inuse, 0) << "temporary block " << i << " given back";
    testutil_filetest::TearDown();
    memory_freemem(&mem);
  }
  // Missing parent folders are made on the way, so one call such as put(t + "/sub/.deep/x") builds
  // two levels. The one-byte default keeps the file from being empty.
  static void put(const std::string& p, const std::string& bytes = "x") {
    fs::create_directories(fs::path(p).parent_path());
    testutil_writefile(p, bytes);
  }
  static std::vector<std::string> names(const dirlist& d) {
    std::vector<std::string> out;
    for (i32 i = 0; i < d.count; i++) out.push_back(d.entries[i]->name);
    return out;
  }
  // Only the first call passes the pattern; dirlist_nextfile goes on with the one kept in d. Each
  // hit overwrites name, which is why it is copied out inside the loop. With fullpath set, the
  // buffer must hold the folder's path as well.
  static std::vector<std::string> files(dirlist* d, const char* pattern, u8 fullpath = 0) {
    std::vector<std::string> out;
    char name[1000];
    for (i32 r = dirlist_findfile(d, fullpath, pattern, name); r; r = dirlist_nextfile(d, fullpath, name))
      out.push_back(name);
    return out;
  }
};

TEST_F(DirList, ReadKeepsOrDropsDotNamesAndKnowsTypes) {
  put(path("a.txt"));
  put(path(".hidden"));
  fs::create_directory(path("sub"));
  fs::create_directory(path(".git"));
  dirlist d;
  ASSERT_EQ(dirlist_open(&d, &mem, dir.c_str()), 1);
  EXPECT_EQ(std::string(d.dirpath), dir + "/");
  dirlist_sort(&d);
  EXPECT_EQ(names(d), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(d.entries[0]->type, DIRLIST_FILE);
  EXPECT_EQ(d.entries[1]->type, DIRLIST_DIR);
  EXPECT_EQ(d.typesknown, 1);
  dirlist_free(&d);
  EXPECT_EQ(d.count, 0);
  // dirlist_free drops the entries but keeps the memory pointer, and the dirlist_read below relies
  // on that: it takes no memory argument.
  EXPECT_EQ(d.mem, &mem);

  d.includedot = 1;
  // This path already ends in a slash, and the dirpath check below shows that no second one is
  // added. With includedot set the hidden names appear, but "." and ".." still do not.
  ASSERT_EQ(dirlist_read(&d, (dir + "/").c_str()), 1);
  dirlist_sort(&d);
  EXPECT_EQ(names(d), (std::vector<std::string>{".git", ".hidden", "a.txt", "sub"}));
  EXPECT_EQ(std::string(d.dirpath), dir + "/");
  dirlist_free(&d);

  // Opening an empty or missing path still returns 1, with no entries, so the result alone does
  // not tell a caller that the folder exists.
  const char* nothing[] = {"", "/no/such/folder"};
  for (const char* p : nothing) {
    EXPECT_EQ(dirlist_open(&d, &mem, p), 1) << p;
    EXPECT_EQ(d.count, 0) << "an empty path is never the root";
    dirlist_free(&d);
  }
}

TEST_F(DirList, SortBySignedBytesWithPrefixesFirst) {
  // Created so that no listing order is likely to be sorted already.
  const char* created[] = {"abc", "b", "ab", "\xC3\xA4", "a", "B", "abd", "_"};
  for (const char* n : created) put(path(n));
  dirlist d;
  dirlist_open(&d, &mem, dir.c_str());
  dirlist_sort(&d);
  // As a signed char the byte 0xC3 is -61, so that name sorts before "B" (66), "_" (95) and "a"
  // (97); an unsigned comparison would put it last.
  EXPECT_EQ(names(d), (std::vector<std::string>{"\xC3\xA4", "B", "_", "a", "ab", "abc", "abd", "b"}));
  dirlist_free(&d);
}

TEST_F(DirList, WildcardSearchSharesOneCursor) {
  const char* created[] = {"a.txt", "b.TXT", "c.doc", "d.txt"};
  for (const char* n : created) put(path(n));
  fs::create_directory(path("sub1"));
  fs::create_directory(path("sub2"));
  dirlist d;
  dirlist_open(&d, &mem, dir.c_str());
  dirlist_sort(&d);

  // Matching ignores case: the upper-case pattern finds a.txt and d.txt as well as b.TXT.
  EXPECT_EQ(files(&d, "*.TXT"), (std::vector<std::string>{"a.txt", "b.TXT", "d.txt"}));
  char name[1000];
  // The same pattern continues after the last hit; another starts over.
  ASSERT_EQ(dirlist_findfile(&d, 0, "?.txt", name), 1);
  EXPECT_STREQ(name, "a.txt");
  ASSERT_EQ(dirlist_findfile(&d, 0, "?.txt", name), 1);
  EXPECT_STREQ(name, "b.TXT");
  ASSERT_EQ(dirlist_findfile(&d, 0, "*.doc", name), 1);
  EXPECT_STREQ(name, "c.doc");
  EXPECT_EQ(dirlist_nextfile(&d, 0, name), 0);
  // A search that finds nothing empties name, so the earlier "c.doc" cannot be taken for a new
  // hit.
  EXPECT_STREQ(name, "");

  std::vector<std::string> dirs;
  while (dirlist_nextdir(&d, 1, name)) dirs.push_back(name);
  EXPECT_EQ(dirs, (std::vector<std::string>{dir + "/sub1", dir + "/sub2"}));
  EXPECT_EQ(dirlist_findfile(&d, 0, "*", name), 0) << "the cursor is past every file";
  // Back at the first entry, the pattern that just found nothing yields all four files. sub1 and
  // sub2 are not among them, since a file search passes over folders.
  dirlist_rewind(&d);
  std::vector<std::string> all = files(&d, "*", 1);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], dir + "/a.txt");

  // Patterns longer than the buffer are refused, not cut to a wider match.
  dirlist_free(&d);
  std::string n99(99, 'n'), n100(100, 'n');
  put(path(n99));
  put(path(n100));
  dirlist_open(&d, &mem, dir.c_str());
  EXPECT_EQ(files(&d, n99.c_str()), std::vector<std::string>{n99});
  // Both files exist, so 0 can only come from refusing the pattern: cut to 99 characters, it would
  // have matched the n99 file. The dirlist_nextfile that follows must not fall back on the earlier
  // pattern either.
  EXPECT_EQ(dirlist_findfile(&d, 0, n100.c_str(), name), 0);
  EXPECT_EQ(dirlist_nextfile(&d, 0, name), 0);
  dirlist_free(&d);

  dirlist_open(&d, &mem, path("sub1").c_str());
  EXPECT_EQ(dirlist_findfile(&d, 0, "*", name), 0) << "empty listing";
  dirlist_free(&d);
}

TEST_F(DirList, DeleteTreeTakesHiddenNamesAndOnlyUnlinksLinks) {
  std::string outside = path("outside");
  put(outside + "/keep.txt", "precious");
  std::string t = path("tree");
  put(t + "/a.txt");
  put(t + "/.hidden");
  put(t + "/sub/.deep/x");
  put(t + "/sub/y");
  fs::create_directory_symlink(outside, t + "/sub/dirlink");
  fs::create_symlink(outside + "/keep.txt", t + "/filelink");
  EXPECT_EQ(dirlist_deletetree(&mem, t.c_str()), 1);
  // symlink_status looks at the name itself instead of following it, so a link left behind would
  // count even if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t)));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));

  // A link given as the tree is removed as a link.
  fs::create_directory_symlink(outside, path("toplink"));
  // The trailing slash is the hard part: the system resolves "toplink/" to the folder behind the
  // link, so a walk that kept the slash would empty outside.
  EXPECT_EQ(dirlist_deletetree(&mem, (path("toplink") + "/").c_str()), 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("toplink"))));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
}

TEST_F(DirList, TreeWalksRefuseRootsAndEmptyPaths) {
  put(path("t/a"));
  // "/." and "/tmp/.." are other spellings of the root, so comparing the text with "/" is not
  // enough to refuse them.
  const char* refused[] = {"", "/", "/.", "/tmp/..", "/proc"};
  for (const char* p : refused) {
    SCOPED_TRACE(p);
    EXPECT_EQ(dirlist_deletetree(&mem, p), 0);
    EXPECT_EQ(dirlist_comparetrees(&mem, p, path("t").c_str()), 0);
    EXPECT_EQ(dirlist_comparetrees(&mem, path("t").c_str(), p), 0);
    EXPECT_EQ(dirlist_copytree(&mem, p, path("c").c_str()), 0);
    EXPECT_EQ(dirlist_copytree(&mem, path("t").c_str(), p), 0);
  }
  EXPECT_EQ(dirlist_deletetree(&mem, nullptr), 0);
  EXPECT_FALSE(fs::exists(path("c")));

  const char* home = getenv("HOME");
  // The value is copied because the setenv below may invalidate the pointer from getenv. home is
  // still tested later, to tell an unset HOME from an empty one.
  std::string saved = home ? home : "";
  setenv("HOME", path("t").c_str(), 1);
  // HOME was set without a slash, so the folder has to be recognised despite the different
  // spelling. EXPECT keeps the test running, so that HOME is put back even on failure.
  EXPECT_EQ(dirlist_deletetree(&mem, (path("t") + "/").c_str()), 0) << "the home folder";
  if (home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  EXPECT_TRUE(fs::exists(path("t/a")));
}

TEST_F(DirList, CompareTrees) {
  // b is made in the reverse order, so listing orders differ.
  const char* layout[] = {"ab", "abc", "x/ab", "x/abc", "x/y/z", "x2/q"};
  for (const char* n : layout) put(path(std::string("a/") + n), std::string("content of ") + n);
  for (int i = 5; i >= 0; i--) put(path(std::string("b/") + layout[i]), std::string("content of ") + layout[i]);
  std::string a = path("a"), b = path("b");
  EXPECT_EQ(dirlist_comparetrees(&mem, a.c_str(), b.c_str()), 1);
  EXPECT_EQ(dirlist_comparetrees(&mem, (a + "/").c_str(), b.c_str()), 1);

  put(b + "/.only_in_b");
  put(b + "/x/.hiddendir/f");
  fs::create_symlink(a + "/ab", b + "/x/link");
  EXPECT_EQ(dirlist_comparetrees(&mem, a.c_str(), b.c_str()), 1) << "hidden names and links are left out";

  // One change to make in a copy of b. The first keeps the size at 16 bytes and alters one letter,
  // which a comparison of sizes alone would miss.
  struct Change {
    const char* what;
    std::string file;
    std::string bytes;  // empty: make a folder instead
  } changes[] = {
      {"same size, other bytes", "x/y/z", "content of x/y/Z"},
      {"other size", "abc", "longer content of abc"},
      {"extra file in b", "x/new", "n"},
      {"extra folder in b", "x/y/w/", ""},
      {"empty file in both", "x/empty", "\0"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path("c"));
    // The copy is rebuilt for each change, so changes do not add up. Without copy_symlinks, x/link
    // would arrive as an ordinary file, and that extra file alone would make the trees differ.
    fs::copy(b, path("c"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (c.bytes.empty()) {
      fs::create_directories(path("c/") + c.file);
    } else if (c.bytes == std::string("\0", 1)) {
      put(a + "/" + c.file, "");
      put(path("c/") + c.file, "");
    } else {
      put(path("c/") + c.file, c.bytes);
    }
    EXPECT_EQ(dirlist_comparetrees(&mem, a.c_str(), path("c").c_str()), 0);
    if (c.bytes == std::string("\0", 1)) fs::remove(a + "/" + c.file);
  }
  EXPECT_EQ(dirlist_comparetrees(&mem, a.c_str(), path("missing").c_str()), 0);
}

TEST_F(DirList, CopyTreeSkipsHiddenNamesAndLinksAndKeepsTheDestination) {
  std::string outside = path("outside");
  put(outside + "/o", "outside file");
  std::string s = path("s");
  put(s + "/f1", "one");
  put(s + "/.hidden", "h");
  put(s + "/d/f2", "two");
  // At 70000 bytes this is more than 64 KiB (65536), so a copy that stopped after one block of
  // that size would fail the final comparison.
  put(s + "/d/e/f3", std::string(70000, 'z'));
  fs::create_directory_symlink(outside, s + "/dirlink");
  fs::create_symlink(outside + "/o", s + "/filelink");
  std::string t = path("t");
  put(t + "/already", "kept");
  fs::create_symlink(outside + "/o", t + "/f1");  // must not be written through

  // The result is 1 even though f1 was passed over because a link stands in its place, so success
  // does not mean that each source file was copied.
  EXPECT_EQ(dirlist_copytree(&mem, s.c_str(), t.c_str()), 1);
  std::set<std::string> got;
  for (auto& e : fs::recursive_directory_iterator(t)) got.insert(e.path().lexically_relative(t).string());
  EXPECT_EQ(got, (std::set<std::string>{"already", "f1", "d", "d/f2", "d/e", "d/e/f3"}));
  EXPECT_TRUE(fs::is_symlink(t + "/f1"));
  EXPECT_EQ(testutil_readfile(outside + "/o"), "outside file");

  // The link has to go so that f1 can be created as a real file, and "already" because an extra
  // file would make the trees differ. The folders and files of the first copy stay, so this run
  // also covers copying over them.
  fs::remove(t + "/f1");
  fs::remove(t + "/already");
  EXPECT_EQ(dirlist_copytree(&mem, s.c_str(), t.c_str()), 1);
  EXPECT_EQ(dirlist_comparetrees(&mem, s.c_str(), t.c_str()), 1);
}

}  // namespace
