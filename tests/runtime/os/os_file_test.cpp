// The file layer against the real file system, in a fresh temporary folder.
#include "runtime/os/os_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// The fixture gives the tests below `dir`, the temporary folder without a slash at its end, and
// `path(name)`, which puts a name inside that folder.
class OsFile : public testutil_filetest {};

// Each mode from 0 to 6 is tried on a missing file and on one holding "abc", and the file's
// content afterwards shows how the mode treats old bytes. Modes 0 and 6 lie outside the accepted
// range and open nothing.
TEST_F(OsFile, OpenModesOnMissingAndExistingFiles) {
  struct Case {
    i32 mode;
    bool existing;
    bool opens;
    const char* after;  // content after writing "XY"; NULL = file absent
  };
  // Writing "XY" tells the modes apart: 2 empties the file first ("XY"), 3 writes at the end
  // ("abcXY"), 4 and 5 overwrite from the start ("XYc"). On a missing file 2, 3 and 4 create it,
  // while 1 and 5 refuse.
  const Case cases[] = {
      {0, false, false, nullptr}, {0, true, false, "abc"}, {1, false, false, nullptr}, {1, true, true, "abc"},
      {2, false, true, "XY"},     {2, true, true, "XY"},   {3, false, true, "XY"},     {3, true, true, "abcXY"},
      {4, false, true, "XY"},     {4, true, true, "XYc"},  {5, false, false, nullptr}, {5, true, true, "XYc"},
      {6, false, false, nullptr}, {6, true, false, "abc"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << (c.existing ? " existing" : " missing"));
    // A name of its own for every case, f0, f1 and so on, keeps a file made by one case from
    // turning the next "missing" case into an existing one.
    std::string p = path("f" + std::to_string(n++));
    if (c.existing) testutil_writefile(p, "abc");
    void* h = os_openfile(p.c_str(), c.mode);
    EXPECT_EQ(h != nullptr, c.opens);
    if (h) {
      u32 w = os_writefile(h, "XY", 2);
      // Mode 1 only reads, so the write reports 0 bytes and the old "abc" must survive.
      EXPECT_EQ(w, c.mode == 1 ? 0u : 2u);
      os_closefile(h);
    }
    // A null `after` also demands that the refused open did not create the file on its way to
    // failing.
    if (c.after)
      EXPECT_EQ(testutil_readfile(p), c.after);
    else
      EXPECT_FALSE(fs::exists(p));
  }
}

TEST_F(OsFile, FoldersNeverOpenAsFiles) {
  // Modes 1 to 5 are the ones that can open something; 0 and 6 would return null for any path and
  // so prove nothing about folders.
  for (i32 mode = 1; mode <= 5; mode++) EXPECT_EQ(os_openfile(dir.c_str(), mode), nullptr) << "mode " << mode;
  EXPECT_TRUE(os_exists(dir.c_str()));
  EXPECT_FALSE(os_deletefile(dir.c_str()));
}

// A FIFO or a device where a file is expected is refused at once, in every
// mode: an open that waited for a peer would hold the caller for ever.
TEST_F(OsFile, OnlyRegularFilesOpen) {
  std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> refused = {fifo};
  // Some sandboxes put a plain file at /dev/null: take a device only where
  // one really is.
  for (const char* dev : {"/dev/null", "/dev/zero", "/dev/full"}) {
    // Only a true character device counts, and the first one found is enough, hence the break
    // below.
    struct stat st;
    if (stat(dev, &st) == 0 && S_ISCHR(st.st_mode)) {
      refused.push_back(dev);
      break;
    }
  }
  for (const std::string& p : refused)
    for (i32 mode = 1; mode <= 5; mode++) EXPECT_EQ(os_openfile(p.c_str(), mode), nullptr) << p << " mode " << mode;
  // A regular file opened for reading still blocks on reads as usual.
  testutil_writefile(path("plain"), "abc");
  void* h = os_openfile(path("plain").c_str(), OS_OPEN_READ);
  ASSERT_NE(h, nullptr);
  char buf[4];
  // Four bytes are asked of a three-byte file: the end of the file gives a short count, not an
  // error.
  EXPECT_EQ(os_readfile(h, buf, 4), 3u);
  os_closefile(h);
}

TEST_F(OsFile, HandleZeroIsAValidDescriptor) {
  // The handle is the descriptor + 1, so descriptor 0 must still work.
  int saved = dup(0);
  // POSIX hands out the lowest free descriptor, so with 0 closed the open below gets 0. Its handle
  // is then 0 + 1 = 1, which differs from the null that means failure.
  close(0);
  testutil_writefile(path("z"), "zero");
  void* h = os_openfile(path("z").c_str(), 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(os_fd(h), 0);
  char buf[8] = {};
  EXPECT_EQ(os_readfile(h, buf, 8), 4u);
  os_closefile(h);
  // Puts the real standard input back, since later tests run in this same process.
  dup2(saved, 0);
  close(saved);
}

// The limit is 260 characters, not bytes: 260 two-byte characters make 520 bytes and pass, and one
// more letter makes 261 characters and fails. Two leading slashes mark a network path, but a
// double slash further in is fine, and so is the empty path.
TEST(OsPath, LimitAndNetworkPathsAreRefusedNotCut) {
  std::string e2;  // "é" is two bytes and one character
  for (int i = 0; i < 260; i++) e2 += "\xC3\xA9";
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"", true},
      {"data/x.txt", true},
      {"/tmp//x", true},
      {"//srv/share/x", false},
      {"//", false},
      {std::string(260, 'a'), true},
      {std::string(261, 'a'), false},
      {e2, true},
      {e2 + "a", false},
      {std::string(5000, 'a'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_pathok(c.path.c_str()), c.ok) << c.path.size() << " bytes: " << c.path.substr(0, 20);
    // The buffer starts as "junk" so that a refused path can be seen to clear it. os_nativepath
    // must also give the same verdict as os_pathok for every row.
    char out[2000] = "junk";
    EXPECT_EQ(os_nativepath(c.path.c_str(), out, sizeof(out)), c.ok);
    EXPECT_EQ(std::string(out), c.ok ? c.path : "");
  }
  EXPECT_FALSE(os_pathok(nullptr));
  // "abcd" is a good path but needs five bytes with its terminator. The result must be empty, as a
  // cut "abc" would name some other file.
  char small[4];
  EXPECT_FALSE(os_nativepath("abcd", small, sizeof(small)));
  EXPECT_STREQ(small, "");
}

TEST_F(OsFile, OverLongPathIsNotCreatedUnderAShorterName) {
  std::string base = dir + "/";
  // With a base of 20 bytes the name gets 241, so the whole path is 261 characters. The name
  // itself has to stay within the 255 bytes a file system allows, or the refusal would not show
  // the path limit at work.
  std::string name(260 - base.size() + 1, 'n');  // one character over the limit
  std::string p = base + name;
  EXPECT_EQ(os_openfile(p.c_str(), 2), nullptr);
  EXPECT_FALSE(os_mkdir(p.c_str()));
  // This has to run before the open below, which does create a file. An empty folder shows that
  // neither refused call made an entry under a shortened name.
  EXPECT_TRUE(fs::is_empty(dir));
  // Dropping the last letter leaves exactly 260 characters, the longest path accepted.
  std::string ok = p.substr(0, p.size() - 1);
  void* h = os_openfile(ok.c_str(), 2);
  EXPECT_NE(h, nullptr);
  os_closefile(h);
}

TEST_F(OsFile, SeekTellSizeAndLength) {
  void* h = os_openfile(path("s").c_str(), 4);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(os_writefile(h, "0123456789", 10), 10u);
  // os_seek returns the new position, and os_tell must agree with it. The byte read next is '3',
  // the one at offset 3, which shows that the descriptor really moved.
  EXPECT_EQ(os_seek(h, 3), 3u);
  EXPECT_EQ(os_tell(h), 3u);
  char c = 0;
  EXPECT_EQ(os_readfile(h, &c, 1), 1u);
  EXPECT_EQ(c, '3');
  EXPECT_EQ(os_getfilesize(h), 10u);
  EXPECT_EQ(os_tell(h), 10u) << "the size query leaves the position at the end";
  EXPECT_EQ(os_seek(h, 0), 0u);
  // An offset of -1 means the end of the file, here 10. Any other negative offset, such as the -5
  // below, is an error reported as 0xFFFFFFFF.
  EXPECT_EQ(os_seek(h, -1), 10u);
  EXPECT_EQ(os_seek(h, -5), 0xFFFFFFFFu);
  // Setting the size also moves the position to the new end, 4 here.
  EXPECT_TRUE(os_setfilesize(h, 4));
  EXPECT_EQ(os_tell(h), 4u);
  EXPECT_TRUE(os_setfilesize(h, 5000));
  EXPECT_EQ(os_getfilesize(h), 5000u);
  os_closefile(h);
  // Growing from 4 to 5000 bytes fills the gap with zeros, so the fifth byte is NUL. The length is
  // passed to std::string because a plain literal would stop at that NUL.
  EXPECT_EQ(testutil_readfile(path("s")).substr(0, 5), std::string("0123\0", 5));
  EXPECT_EQ(os_readfile(nullptr, &c, 1), 0u);
  EXPECT_EQ(os_getfilesize(nullptr), 0u);
}

TEST_F(OsFile, FoldersRenameAndDelete) {
  std::string sub = path("sub");
  EXPECT_FALSE(os_exists(sub.c_str()));
  EXPECT_TRUE(os_mkdir(sub.c_str()));
  EXPECT_FALSE(os_mkdir(sub.c_str()));
  EXPECT_TRUE(os_exists(sub.c_str()));
  testutil_writefile(sub + "/a", "new");
  testutil_writefile(path("b"), "old");
  // The order matters here: `sub` still holds "a", so removing it must fail. The rename below
  // moves that file out, and the later os_rmdir of the emptied folder succeeds.
  EXPECT_FALSE(os_rmdir(sub.c_str())) << "not empty";
  EXPECT_TRUE(os_renamefile((sub + "/a").c_str(), path("b").c_str())) << "replaces the target";
  EXPECT_EQ(testutil_readfile(path("b")), "new");
  EXPECT_FALSE(os_renamefile(path("missing").c_str(), path("c").c_str()));
  EXPECT_TRUE(os_rmdir(sub.c_str()));
  EXPECT_TRUE(os_deletefile(path("b").c_str()));
  EXPECT_FALSE(os_deletefile(path("b").c_str()));
  EXPECT_EQ(os_pathtype(dir.c_str()), 0u);

  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end, or later tests would resolve relative paths in a folder that is gone.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_TRUE(os_chdir(dir.c_str()));
  // A relative name shows that os_chdir took effect: "rel" must turn up inside the temporary
  // folder.
  EXPECT_TRUE(os_mkdir("rel"));
  EXPECT_TRUE(fs::is_directory(path("rel")));
  EXPECT_FALSE(os_chdir("missing"));
  ASSERT_TRUE(os_chdir(cwd));
}

// Folders and files of one user's data: made 0700, an older one made so;
// never through a link and never another user's (those keep their modes).
TEST_F(OsFile, PrivateFoldersAndFiles) {
  // lstat reports on a link itself and does not follow it. A failed lstat gives 07777, which
  // equals none of the modes expected below, so a missing entry cannot pass.
  auto mode = [](const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  };
  std::string fresh = path("fresh"), older = path("older"), file = path("older/CFG");
  EXPECT_TRUE(os_privatefolder(fresh.c_str()));
  EXPECT_EQ(mode(fresh), 0700u);
  ASSERT_EQ(mkdir(older.c_str(), 0755), 0);
  // mkdir's mode is narrowed by the umask; chmod sets exactly 0755, so that the change to 0700 is
  // one the call under test must have made.
  ASSERT_EQ(chmod(older.c_str(), 0755), 0);
  testutil_writefilemode(file, "settings", 0644);
  EXPECT_TRUE(os_privatefolder(older.c_str()));
  EXPECT_EQ(mode(older), 0700u);
  void* h = os_openfile(file.c_str(), OS_OPEN_EXISTING);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(os_privatefile(h));
  os_closefile(h);
  EXPECT_EQ(mode(file), 0600u);

  std::string link = path("link");
  ASSERT_EQ(mkdir(path("target").c_str(), 0755), 0);
  ASSERT_EQ(chmod(path("target").c_str(), 0755), 0);
  ASSERT_EQ(symlink(path("target").c_str(), link.c_str()), 0);
  EXPECT_FALSE(os_privatefolder(link.c_str()));
  // The refusal alone is not enough: the folder behind the link must have kept its mode as well.
  EXPECT_EQ(mode(path("target")), 0755u);
  // Only root can give a folder away. Root could also change the mode of someone else's folder, so
  // a refusal here must come from checking the owner, not from the system denying the chmod.
  if (geteuid() == 0) {
    std::string theirs = path("theirs");
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(os_privatefolder(theirs.c_str()));
    EXPECT_EQ(mode(theirs), 0755u);
  }
}

// One listed entry. Order goes by name alone, so a set holds one entry per name, and `count` finds
// by name without comparing type or link. Comparing two whole sets uses == and checks all three
// fields.
struct Listed {
  std::string name;
  i32 type;
  u8 link;
  bool operator<(const Listed& o) const { return name < o.name; }
  bool operator==(const Listed& o) const { return name == o.name && type == o.type && link == o.link; }
};

// Lists a folder into a set until os_findnext returns type 0. `cap` is the name size told to
// os_findnext and must not exceed the 1000-byte buffer below. A folder that does not open gives an
// empty set, which looks like an empty folder, so `opened` tells the two apart.
std::set<Listed> listall(const std::string& folder, u32 cap = 1000, u8 nofollow = 0, bool* opened = nullptr) {
  std::set<Listed> out;
  osfind f = {};
  f.nofollow = nofollow;
  void* h = os_findfirst(folder.c_str(), &f);
  if (opened) *opened = h != nullptr;
  if (!h) return out;
  char name[1000];
  i32 t;
  while ((t = os_findnext(h, name, &f, cap)) != 0) out.insert({name, t, f.islink});
  os_findclose(h);
  return out;
}

TEST_F(OsFile, ListingReportsTypesDotsLinksAndNamesUnchanged) {
  testutil_writefile(path("a.txt"), "a");
  // The literal is split because a hex escape takes in every hex digit that follows, and the "be"
  // of "ber" would be read as part of it.
  testutil_writefile(path("\xC3\xBC"
                          "ber.txt"),
                     "u");
  testutil_writefile(path(".hidden"), "h");
  fs::create_directory(path("sub"));
  fs::create_directory_symlink("/tmp", path("dirlink"));
  fs::create_symlink(path("a.txt"), path("filelink"));
  std::set<Listed> want = {
      {".", 2, 0},
      {"..", 2, 0},
      {"a.txt", 1, 0},
      {"\xC3\xBC"
       "ber.txt",
       1, 0},
      {".hidden", 1, 0},
      {"sub", 2, 0},
      {"dirlink", 1, 1},
      {"filelink", 1, 1},
  };
  // Both links are listed as type 1 with the link flag set, even the one that leads to a folder:
  // the type is not taken from the target.
  EXPECT_EQ(listall(dir + "/"), want);

  // A name that does not fit is skipped, never cut.
  std::set<Listed> shortnames = {{".", 2, 0}, {"..", 2, 0}, {"sub", 2, 0}};
  // A cap of 4 counts the terminator, so "sub" just fits with 3 + 1 bytes while "a.txt" needs 6
  // and is left out.
  EXPECT_EQ(listall(dir + "/", 4), shortnames);
}

TEST_F(OsFile, ListingRefusals) {
  // Starts as true so that the first check can only pass if the refusal was really stored.
  bool opened = true;
  listall(dir, 1000, 0, &opened);
  EXPECT_FALSE(opened) << "the folder path must end in '/'";
  listall(path("missing/"), 1000, 0, &opened);
  EXPECT_FALSE(opened);
  testutil_writefile(path("f"), "x");
  listall(path("f/"), 1000, 0, &opened);
  EXPECT_FALSE(opened) << "a file is not a folder";
  listall("", 1000, 0, &opened);
  EXPECT_FALSE(opened) << "an empty path is not the root";

  fs::create_directory(path("real"));
  testutil_writefile(path("real/inside"), "x");
  fs::create_directory_symlink(path("real"), path("link"));
  // Without nofollow a linked folder is opened and its contents are listed; the same path is
  // refused just below once nofollow is 1.
  EXPECT_EQ(listall(path("link/")).count({"inside", 1, 0}), 1u);
  listall(path("link/"), 1000, 1, &opened);
  EXPECT_FALSE(opened) << "nofollow refuses a linked folder";
  EXPECT_EQ(listall(path("real/"), 1000, 1).count({"inside", 1, 0}), 1u);

  // The root is an ordinary folder here; handles 0 and 1 are inert.
  EXPECT_EQ(listall("/").count({"..", 2, 0}), 1u);
  char name[16];
  osfind f = {};
  // Returning 0 is what ends a listing loop, so a caller that passes such a handle sees no
  // entries.
  EXPECT_EQ(os_findnext(reinterpret_cast<void*>(1), name, &f, sizeof(name)), 0);
  os_findclose(nullptr);
  os_findclose(reinterpret_cast<void*>(1));
}

TEST_F(OsFile, CreateMappedFileThenCloseAtRealLength) {
  u8* view;
  void* map;
  void* h = os_createmappedfile(path("m").c_str(), 1, &view, &map);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(view, nullptr);
  // One byte was asked for, but the file is lengthened to a whole page of 4096.
  EXPECT_EQ(fs::file_size(path("m")), 4096u);
  memcpy(view, "0123456789abc", 13);
  // Thirteen bytes were written through the view, yet the size given here is 10, so the file is
  // cut from 4096 bytes to the first ten.
  os_closemappedfilesize(h, 10, view, &map);
  EXPECT_EQ(map, nullptr);
  EXPECT_EQ(testutil_readfile(path("m")), "0123456789");

  // An existing longer file is never shortened by the mapping itself.
  testutil_writefile(path("long"), std::string(9000, 'L'));
  h = os_createmappedfile(path("long").c_str(), 1, &view, &map);
  ASSERT_NE(view, nullptr);
  view[0] = 'W';
  os_closemappedfile(h, view, &map);
  std::string got = testutil_readfile(path("long"));
  EXPECT_EQ(got.size(), 9000u);
  EXPECT_EQ(got[0], 'W');
}

TEST_F(OsFile, OpenMappedFileReadOnlyAndReadWrite) {
  std::string bytes;
  for (int i = 0; i < 10000; i++) bytes += static_cast<char>('a' + i % 26);
  testutil_writefile(path("d"), bytes);
  u8* view;
  void* map;
  void* h = os_openmappedfile_ro(path("d").c_str(), 0, 10000, &view, &map);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(view), 10000), bytes);
  os_closemappedfile(h, view, &map);

  // An offset off the page grid still lands on its byte.
  h = os_openmappedfile_ro(path("d").c_str(), 5001, 0, &view, &map);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(view), 4999), bytes.substr(5001));
  os_closemappedfile(h, view, &map);

  // A writable mapping longer than the file lengthens it.
  h = os_openmappedfile(path("d").c_str(), 0, 12288, &view, &map);
  ASSERT_NE(view, nullptr);
  view[12287] = 'Z';
  os_closemappedfile(h, view, &map);
  EXPECT_EQ(fs::file_size(path("d")), 12288u);
  EXPECT_EQ(testutil_readfile(path("d"))[12287], 'Z');

  // `view` still holds the address of the mapping closed above, so the null checks prove that a
  // failed open clears both outputs.
  EXPECT_EQ(os_openmappedfile_ro(path("missing").c_str(), 0, 0, &view, &map), nullptr);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(map, nullptr);
}

// A failure that no retry mends (an empty file, a view past the end) is
// logged once, with the errno in decimal.
TEST_F(OsFile, ReadOnlyMappingFailuresKeepTheHandleAndLogOnce) {
  testutil_writefile(path("empty"), "");
  testutil_writefile(path("small"), "abc");
  struct Case {
    const char* name;
    u32 size;
  } cases[] = {{"empty", 0}, {"small", 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-null start value shows that the failing call itself sets the view to null.
    u8* view = reinterpret_cast<u8*>(1);
    void* map;
    testing::internal::CaptureStdout();
    void* h = os_openmappedfile_ro(path(c.name).c_str(), 0, c.size, &view, &map);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(h, nullptr) << "the caller closes the file";
    EXPECT_EQ(view, nullptr);
    // Comparing the whole output, not searching in it, is what proves that the failure was logged
    // only once.
    EXPECT_EQ(log, "os_openmappedfile_ro err=22\n");  // EINVAL
    os_closemappedfile(h, view, &map);
  }
  // A read-only mapping must not lengthen the file to fit the 4096 bytes asked for.
  EXPECT_EQ(testutil_readfile(path("small")), "abc");
}

TEST_F(OsFile, Views64AtOffsetsAndPastTheMappedLength) {
  std::string bytes(3 * 4096 + 100, 0);
  // Stepping by 7 makes any 256 neighbouring bytes all different, so a view that starts a few
  // bytes off cannot match.
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7);
  testutil_writefile(path("v"), bytes);
  void* h = os_openfile(path("v").c_str(), 5);
  ASSERT_NE(h, nullptr);
  void* map = nullptr;
  osview v = {};
  // The first call finds `map` null and creates the mapping, which the later calls reuse. The view
  // records the offset and size asked for, 4109 and 200, not the page-aligned ones underneath.
  u8* p = os_mapfile64(1, h, &map, &v, 4096 + 13, 200);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 200), bytes.substr(4096 + 13, 200));
  EXPECT_EQ(v.file, h);
  EXPECT_EQ(v.view, p);
  EXPECT_EQ(v.size, 200u);
  EXPECT_EQ(v.offset, 4096u + 13);
  os_unmapfile64(&v);
  EXPECT_EQ(v.view, nullptr) << "a second unmap cannot hit a later mapping at that address";

  osview all = {};
  p = os_mapfile64(1, h, &map, &all, 100, 0);
  ASSERT_NE(p, nullptr);
  // The file has 3 * 4096 + 100 = 12388 bytes, so from offset 100 the view is 12288 long.
  EXPECT_EQ(all.size, bytes.size() - 100) << "size 0 maps to the end";
  os_unmapfile64(&all);

  // Lengthening the file does not lengthen the mapping made before.
  EXPECT_TRUE(os_setfilesize(h, 5 * 4096));
  osview past = {};
  testing::internal::CaptureStdout();
  // The range ends at 16384: inside the file, now 20480 bytes long, but past the 12388 bytes the
  // old mapping covers. The log gives the numbers in hex, so offset 12288 reads 3000 and size 4096
  // reads 1000.
  p = os_mapfile64(1, h, &map, &past, 3 * 4096, 4096);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(past.view, nullptr);
  EXPECT_NE(log.find("os_mapfile64 err=16 offs=3000 s=1000 ro=1 f->map="), std::string::npos) << log;
  EXPECT_NE(log.find("dumpmem 32 bytes at "), std::string::npos);
  EXPECT_NE(log.find("dumpmem 8 bytes at "), std::string::npos);

  // Closing sets `map` to null, which makes the next os_mapfile64 build a mapping of the file's
  // current length.
  os_closemapping(&map);
  EXPECT_EQ(map, nullptr);
  p = os_mapfile64(1, h, &map, &past, 3 * 4096, 4096);
  EXPECT_NE(p, nullptr) << "a new mapping covers the new length";
  os_unmapfile64(&past);
  os_closemapping(&map);
  os_closefile(h);
}

TEST_F(OsFile, WritableViewsReachTheFileAndBlockShrinking) {
  testutil_writefile(path("w"), std::string(8192, '.'));
  void* h = os_openfile(path("w").c_str(), 5);
  void* other = os_openfile(path("w").c_str(), 5);
  ASSERT_NE(h, nullptr);
  void* map = nullptr;
  osview v = {};
  // The view covers the second page, so p + 4000 is byte 8096 of the file and p[4095] is byte
  // 8191, the two places read back further down.
  u8* p = os_mapfile64(0, h, &map, &v, 4096, 4096);
  ASSERT_NE(p, nullptr);
  memcpy(p + 4000, "view", 4);
  os_flushview(map, &v);

  EXPECT_FALSE(os_setfilesize(h, 100)) << "a live view blocks a shrink";
  EXPECT_FALSE(os_setfilesize(other, 100)) << "through any handle";
  EXPECT_EQ(os_getfilesize(h), 8192u);
  EXPECT_TRUE(os_setfilesize(other, 9000)) << "growing is harmless";
  p[4095] = '!';  // still mapped and writable
  os_unmapfile64(&v);
  // The file is 9000 bytes by now, so this is a shrink. It succeeds although `map` is still open:
  // it is the views that block shrinking, not the mapping.
  EXPECT_TRUE(os_setfilesize(h, 8192));

  std::string got = testutil_readfile(path("w"));
  EXPECT_EQ(got.substr(8096, 4), "view");
  EXPECT_EQ(got[8191], '!');
  EXPECT_TRUE(os_setfilesize(h, 100));
  // The mapping still covers 8192 bytes, but the file no longer does.
  osview stale = {};
  // The output is captured and dropped only to keep the expected error lines out of the test log.
  testing::internal::CaptureStdout();
  EXPECT_EQ(os_mapfile64(0, h, &map, &stale, 0, 4096), nullptr);
  testing::internal::GetCapturedStdout();
  os_closemapping(&map);
  os_closefile(other);
  os_closefile(h);
  EXPECT_EQ(fs::file_size(path("w")), 100u);

  // A read-only handle cannot take a writable view.
  h = os_openfile(path("w").c_str(), 1);
  osview ro = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(os_mapfile64(0, h, &map, &ro, 0, 10), nullptr);
  testing::internal::GetCapturedStdout();
  os_closemapping(&map);
  os_closefile(h);
}

}  // namespace
