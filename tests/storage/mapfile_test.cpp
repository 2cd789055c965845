// Mapped files over a fresh temporary folder.
#include "storage/mapfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "runtime/rtctx.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// Opens, maps and closes real files, and checks the bytes left on disk as well as the pointers
// handed out. A mapfile64 goes through init, open, mapping into view slots 0 to 3, and close,
// while a mappedfile opens and maps its file in one call and can be cut to an exact size when
// closed. The trace switch in g_rt is shared by the whole process, so TearDown clears it even when
// a failed ASSERT ended a test early; otherwise traces would turn up in output that later tests
// capture.
class MapFile : public testutil_filetest {
 protected:
  void TearDown() override {
    g_rt.dbgflags.mapfile64 = 0;
    testutil_filetest::TearDown();
  }
  // The search resumes one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

TEST_F(MapFile, OpenCreatesAtTheGivenSizeOrKeepsTheFilesOwn) {
  testutil_writefile(path("existing"), std::string(10000, 'e'));
  struct Case {
    const char* name;
    u32 size;
    u64 want;
  } cases[] = {{"new", 8192, 8192}, {"odd", 5000, 5000}, {"existing", 4096, 10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mapfile64 m;
    mapfile64_init(&m);
    ASSERT_TRUE(mapfile64_open(&m, path(c.name).c_str(), c.size));
    EXPECT_EQ(m.size, c.want);
    mapfile64_close(&m);
    std::string got = testutil_readfile(path(c.name));
    ASSERT_EQ(got.size(), c.want);
    // A requested size of 4096 picks out the existing file, whose last byte must still be its own
    // 'e'. The created files read as zeros up to their end, and 5000 shows that the size is not
    // rounded to whole pages.
    EXPECT_EQ(got.back(), c.size == 4096 ? 'e' : '\0');
  }

  mapfile64 m;
  mapfile64_init(&m);
  fs::create_directory(path("folder"));
  EXPECT_FALSE(mapfile64_open(&m, path("folder").c_str(), 4096));
  EXPECT_FALSE(mapfile64_open(&m, path("no/such/folder").c_str(), 4096));
  // A failed open leaves no handle behind, so m needs no close here.
  EXPECT_EQ(m.file, nullptr);
}

TEST_F(MapFile, ViewsAreIndependentAndRemappingReplacesOnlyItsOwn) {
  mapfile64 m;
  mapfile64_init(&m);
  ASSERT_TRUE(mapfile64_open(&m, path("v").c_str(), 5 * 4096));
  u8* views[4];
  for (u32 i = 0; i < 4; i++) {
    // A mapping can only start on a page boundary, so these offsets need an adjusted pointer: view
    // 1 asks for byte 4106, which lies 10 bytes into the page at 4096.
    views[i] = mapfile64_mapview(&m, i, i * 4096 + 10, 100);
    ASSERT_NE(views[i], nullptr);
    views[i][0] = static_cast<u8>('A' + i);
  }
  g_rt.dbgflags.mapfile64 = 1;
  testing::internal::CaptureStdout();
  // mapfile64_map works on slot 0, so it replaces view 0 and must leave the other three alone.
  u8* again = mapfile64_map(&m, 4 * 4096, 4096);
  std::string log = testing::internal::GetCapturedStdout();
  g_rt.dbgflags.mapfile64 = 0;
  ASSERT_NE(again, nullptr);
  again[0] = 'E';
  EXPECT_EQ(count(log, "unmapped\n"), 1u) << log;
  // The offset is printed in hex: 4 * 4096 = 16384 = 0x4000. The leading space in the searched
  // text keeps "unmapped" from counting as a match.
  EXPECT_EQ(count(log, " mapped 4096 0x1000 at 4000\n"), 1u) << log;
  for (u32 i = 1; i < 4; i++) {
    EXPECT_EQ(m.v[i].mapped, 1);
    EXPECT_EQ(m.v[i].ptr, views[i]);
    EXPECT_EQ(views[i][0], 'A' + i) << "view " << i << " still readable";
  }
  EXPECT_EQ(m.v[0].offset, 4u * 4096);
  EXPECT_EQ(m.v[0].size, 4096u);

  mapfile64_unmap3(&m);
  EXPECT_EQ(m.v[3].mapped, 0);
  EXPECT_EQ(m.v[3].ptr, nullptr);
  mapfile64_flush(&m);
  mapfile64_close2(&m);
  EXPECT_EQ(m.file, nullptr);
  std::string got = testutil_readfile(path("v"));
  // 'A' was written through a view that was replaced long before the close, so unmapping a view
  // must not lose what was written to it.
  EXPECT_EQ(got[10], 'A');
  EXPECT_EQ(got[3 * 4096 + 10], 'D');
  EXPECT_EQ(got[4 * 4096], 'E');
}

TEST_F(MapFile, ViewPastTheMappedLengthFailsAloud) {
  mapfile64 m;
  mapfile64_init(&m);
  ASSERT_TRUE(mapfile64_open(&m, path("p").c_str(), 8192));
  testing::internal::CaptureStdout();
  // The view would end at 4096 + 8192 = 12288, beyond the 8192 bytes of the file.
  EXPECT_EQ(mapfile64_map1(&m, 4096, 8192), nullptr);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("error mapping!!\n"), std::string::npos) << "written with the trace switch off";
  EXPECT_EQ(m.v[1].mapped, 0);

  // The mapping covers the length at the first map; a longer file needs a
  // reopen before its new part can be seen.
  ASSERT_NE(mapfile64_map(&m, 0, 8192), nullptr);
  mapfile64_close(&m);
  fs::resize_file(path("p"), 16384);
  ASSERT_TRUE(mapfile64_open(&m, path("p").c_str(), 0));
  // The view ends at 12288 + 4096 = 16384, exactly the new length, so the last page can be
  // reached. The 0 given to the open plays no part, because an existing file keeps its own size.
  EXPECT_NE(mapfile64_map(&m, 12288, 4096), nullptr);
  mapfile64_close(&m);
}

TEST_F(MapFile, TracesFollowTheSwitch) {
  mapfile64 m;
  mapfile64_init(&m);
  g_rt.dbgflags.mapfile64 = 1;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(mapfile64_open(&m, path("t").c_str(), 4096));
  ASSERT_TRUE(mapfile64_open(&m, path("t").c_str(), 4096));  // closes first
  std::string on = testing::internal::GetCapturedStdout();
  g_rt.dbgflags.mapfile64 = 0;
  // Mapping and closing print lines only while the switch is on, so this second capture has to
  // stay empty.
  testing::internal::CaptureStdout();
  ASSERT_NE(mapfile64_map(&m, 0, 4096), nullptr);
  mapfile64_close(&m);
  std::string off = testing::internal::GetCapturedStdout();
  std::string p = path("t");
  EXPECT_NE(on.find("mapfile64 open " + p + " size=4096\n"), std::string::npos) << on;
  EXPECT_NE(on.find("mapfile64 " + p + " will be created\n"), std::string::npos) << on;
  EXPECT_NE(on.find("mapfile64 " + p + " created, size=4096 0x1000 handle="), std::string::npos) << on;
  EXPECT_NE(on.find("mapfile64 " + p + " exists\n"), std::string::npos) << on;
  EXPECT_NE(on.find("mapfile64 " + p + " opened, size=4096 0x1000 handle="), std::string::npos) << on;
  EXPECT_EQ(off, "");
}

TEST_F(MapFile, ReopeningLeaksNoDescriptors) {
  // The directory iterator holds a descriptor of its own while counting. It is included in both
  // counts and so cancels out.
  auto fds = [] {
    size_t n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
      (void)e;
      n++;
    }
    return n;
  };
  mapfile64 m;
  mapfile64_init(&m);
  size_t before = fds();
  for (int i = 0; i < 5; i++) {
    // From the second round on, the file is still open and mapped from the round before, so the
    // open itself has to release the old handle and view.
    ASSERT_TRUE(mapfile64_open(&m, path("r").c_str(), 4096));
    ASSERT_NE(mapfile64_map2(&m, 0, 4096), nullptr);
  }
  mapfile64_close(&m);
  EXPECT_EQ(fds(), before);
}

TEST_F(MapFile, MappedFileCreateAndCloseAtTheRealSize) {
  mappedfile mf;
  mappedfile_init(&mf);
  u8* v = mappedfile_create(&mf, path("c").c_str(), 5000);
  ASSERT_NE(v, nullptr);
  // 5000 bytes are rounded up to two pages of 4096, and the file really has that length until
  // mappedfile_closesize cuts it back to 5000.
  EXPECT_EQ(mf.size, 8192u);
  EXPECT_EQ(mf.pages, 2u);
  EXPECT_EQ(fs::file_size(path("c")), 8192u);
  memcpy(v, "head", 4);
  v[4999] = 'T';
  mappedfile_closesize(&mf, 5000);
  EXPECT_EQ(mf.size, 8192u) << "not zeroed";
  EXPECT_EQ(mf.file, nullptr) << "but the closed handle is gone";
  std::string got = testutil_readfile(path("c"));
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(got.substr(0, 4), "head");
  EXPECT_EQ(got[4999], 'T');

  // A close after closesize must not close a descriptor that was reused.
  int keep = open(path("c").c_str(), O_RDONLY);
  // open hands out the lowest free number, so keep probably has the one that closesize released.
  // Had mf still held that handle, this close would shut keep and the read below would fail.
  mappedfile_close(&mf);
  char c;
  EXPECT_EQ(read(keep, &c, 1), 1);
  close(keep);

  testutil_writefile(path("big"), std::string(20000, 'b'));
  ASSERT_NE(mappedfile_create(&mf, path("big").c_str(), 100), nullptr);
  mappedfile_close3(&mf);
  EXPECT_EQ(fs::file_size(path("big")), 20000u) << "an existing larger file is not shrunk";
}

TEST_F(MapFile, MappedFileOpen) {
  testutil_writefile(path("data"), "0123456789");
  testutil_writefile(path("empty"), "");
  mappedfile mf;
  mappedfile_init(&mf);
  u8* v = mappedfile_open(&mf, path("data").c_str());
  ASSERT_NE(v, nullptr);
  // Opening keeps the true size of 10, unlike create, which rounds up; only the page count is
  // rounded.
  EXPECT_EQ(mf.size, 10u);
  EXPECT_EQ(mf.pages, 1u);
  v[0] = 'X';
  mappedfile_close2(&mf);
  EXPECT_EQ(mf.file, nullptr);
  EXPECT_EQ(testutil_readfile(path("data")), "X123456789");

  v = mappedfile_openro(&mf, path("data").c_str());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v), 10), "X123456789");
  mappedfile_close(&mf);

  testing::internal::CaptureStdout();
  // A mapping of length 0 cannot be made, so the result is NULL just as for a missing file. Here
  // the file was opened, though, so a caller has to close it even after NULL.
  EXPECT_EQ(mappedfile_openro(&mf, path("empty").c_str()), nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(mf.file, nullptr) << "the empty file stays open for close";
  mappedfile_close(&mf);
  EXPECT_EQ(mf.file, nullptr);

  EXPECT_EQ(mappedfile_open(&mf, path("missing").c_str()), nullptr);
  EXPECT_EQ(mf.file, nullptr);
  // The failed open left no handle, so this close has nothing to release and must simply return.
  mappedfile_close(&mf);
}

}  // namespace
