// Whole-file helpers over a fresh temporary folder.
#include "storage/fileutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "runtime/memory.h"
#include "runtime/os/os_faults.h"
#include "runtime/os/os_file.h"
#include "runtime/strbuf.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

class FileUtil : public testutil_filetest {
 protected:
  memory mem;

  void SetUp() override {
    testutil_filetest::SetUp();
    memory_create(&mem);
  }
  void TearDown() override {
    testutil_filetest::TearDown();
    memory_freemem(&mem);
  }
};

TEST_F(FileUtil, LoadGivesSizePlusNulOrNull) {
  testutil_writefile(path("empty"), "");
  testutil_writefile(path("three"), "abc");
  testutil_writefile(path("binary"), std::string("a\0b", 3));
  fs::create_directory(path("folder"));
  struct Case {
    const char* name;
    const char* want;  // NULL: no block
    u32 len;
  } cases[] = {
      {"empty", nullptr, 0},   {"three", "abc", 3},    {"binary", "a\0b", 3},
      {"missing", nullptr, 0}, {"folder", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u32 len = 77;
    char* b = file_loadlen(&mem, path(c.name).c_str(), &len);
    EXPECT_EQ(len, c.len);
    if (!c.want) {
      EXPECT_EQ(b, nullptr);
      continue;
    }
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b, len), std::string(c.want, c.len));
    EXPECT_EQ(b[len], 0);
    memory_tfree(&mem, b);
    b = file_load(&mem, path(c.name).c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[c.len], 0);
    memory_tfree(&mem, b);
  }
}

// A file cut between the size query and the read: the bytes read and no
// more (the block's tail holds an earlier load's bytes), and a line that
// names the file; cut to nothing, no block.
TEST_F(FileUtil, LoadOfAFileCutWhileReadGivesWhatWasRead) {
  testutil_writefile(path("old"), std::string(4000, 'o'));
  testutil_writefile(path("new"), std::string(4000, 'n'));
  testutil_writefile(path("one"), "1");
  char* b = file_load(&mem, path("old").c_str());
  ASSERT_NE(b, nullptr);
  memory_tfree(&mem, b);
  struct Case {
    const char* name;
    u32 len;  // what the cut read gets: half of what it asks for
  } cases[] = {{"new", 2000}, {"one", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 size = static_cast<u32>(fs::file_size(path(c.name)));
    testutil_capture cap;
    os_fault_set(OS_FAULT_CUT, 1);
    u32 len = 77;
    b = file_loadlen(&mem, path(c.name).c_str(), &len);
    os_fault_clearall();
    EXPECT_EQ(cap.text(), "file " + path(c.name) + " cut while read: " + std::to_string(c.len) + " of " +
                              std::to_string(size) + " bytes\n");
    EXPECT_EQ(len, c.len);
    if (c.len == 0) {
      EXPECT_EQ(b, nullptr);
      continue;
    }
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b, len), std::string(c.len, 'n'));
    EXPECT_EQ(b[len], 0);
    memory_tfree(&mem, b);
  }
}

TEST_F(FileUtil, SaveAndWriteResults) {
  file f;
  file_init(&f, &mem);
  EXPECT_FALSE(file_save(&f, path("zero").c_str(), "abc", 0)) << "n = 0 gives false";
  EXPECT_TRUE(fs::exists(path("zero")));
  EXPECT_EQ(fs::file_size(path("zero")), 0u);
  testutil_writefile(path("over"), "a much longer old content");
  EXPECT_TRUE(file_save(&f, path("over").c_str(), "abc", 3));
  EXPECT_EQ(testutil_readfile(path("over")), "abc") << "truncated first";
  EXPECT_EQ(f.handle, nullptr) << "closed again";
  EXPECT_FALSE(file_save(&f, path("no/such/x").c_str(), "abc", 3));

  EXPECT_TRUE(file_write(path("text").c_str(), "hello", 0)) << "n = 0 takes the text's length";
  EXPECT_EQ(testutil_readfile(path("text")), "hello");
  EXPECT_TRUE(file_write(path("bin").c_str(), "a\0b", 3));
  EXPECT_EQ(testutil_readfile(path("bin")), std::string("a\0b", 3));
  EXPECT_TRUE(file_write(path("none").c_str(), "", 0));
  EXPECT_EQ(fs::file_size(path("none")), 0u);
  EXPECT_FALSE(file_write(dir.c_str(), "x", 1)) << "a folder";

  // A write that writes nothing ends the loop as a failure.
  if (fs::exists("/dev/full")) {
    EXPECT_FALSE(file_save(&f, "/dev/full", "abc", 3));
    EXPECT_FALSE(file_write("/dev/full", "abc", 3));
  }

  void* h = file_openhandle(path("h").c_str(), 2);
  ASSERT_NE(h, nullptr);
  file_writehandle(h, "12345", 5);
  file_writehandle(h, "67", 2);
  file_closehandle(h);
  EXPECT_EQ(testutil_readfile(path("h")), "1234567");
  h = file_openhandle(path("h").c_str(), 1);
  file_writehandle(h, "zz", 2);  // read-only handle: the first write fails, and it returns
  file_closehandle(h);
  EXPECT_EQ(testutil_readfile(path("h")), "1234567");
}

// A builder's text is saved whole, bytes after a NUL included; a builder
// without text writes no file.
TEST_F(FileUtil, BuilderTextSaved) {
  strbuf sb;
  strbuf_init(&sb, &mem);
  std::string empty = path("empty.txt");
  EXPECT_FALSE(strbuf_save(&sb, empty.c_str()));
  strbuf_addstr(&sb, "x");
  strbuf_reset(&sb);
  EXPECT_FALSE(strbuf_save(&sb, empty.c_str()));
  EXPECT_FALSE(fs::exists(empty));
  std::string saved = path("saved.txt");
  strbuf_addbytes(&sb, "a\0b\r\n", 5);
  ASSERT_TRUE(strbuf_save(&sb, saved.c_str()));
  EXPECT_EQ(testutil_readfile(saved), std::string("a\0b\r\n", 5));
  strbuf_free(&sb);
}

// Every write, sync and rename a replacement makes is failed in turn: the
// file then holds the old bytes or the new ones, never a mix, and a failure
// leaves no file aside. A folder sync that fails after the rename only
// weakens durability: the new file is in place and reported so.
TEST_F(FileUtil, ReplacementIsWholeUnderEveryFailure) {
  const std::string target = path("state");
  const std::string oldtext(5000, 'o'), newtext(9000, 'n');
  for (u32 kind : {OS_FAULT_WRITE, OS_FAULT_SYNC, OS_FAULT_RENAME, OS_FAULT_TRUNCATE}) {
    for (u32 nth = 1;; nth++) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " call " << nth);
      testutil_writefile(target, oldtext);
      os_fault_set(kind, nth);
      bool ok = file_replace(target.c_str(), newtext.data(), static_cast<u32>(newtext.size()));
      u32 calls = os_fault_calls(kind);
      os_fault_clearall();
      std::string now = testutil_readfile(target);
      EXPECT_TRUE(now == oldtext || now == newtext);
      EXPECT_EQ(ok, now == newtext);
      EXPECT_FALSE(fs::exists(target + ".new"));
      if (calls < nth) break;  // this run met no failure: every call was tried
    }
  }
  // Nothing to write gives an empty file, a missing folder gives nothing.
  EXPECT_TRUE(file_replace(target.c_str(), nullptr, 0));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_FALSE(file_replace(path("no/such/file").c_str(), "x", 1));
}

TEST_F(FileUtil, ReadWholeOrPart) {
  testutil_writefile(path("ten"), "0123456789");
  char buf[16];
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(file_read(path("ten").c_str(), buf, 0), 10u);
  EXPECT_EQ(std::string(buf), "0123456789");
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(file_read(path("ten").c_str(), buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 5), "0123x") << "no NUL for a counted read";
  EXPECT_EQ(file_read(path("missing").c_str(), buf, 4), 0u);
}

TEST_F(FileUtil, SizeAndExistence) {
  testutil_writefile(path("f"), std::string(1234, 'q'));
  fs::create_directory(path("d"));
  EXPECT_EQ(file_size(path("f").c_str()), 1234u);
  EXPECT_EQ(file_size(path("d").c_str()), 0u);
  EXPECT_EQ(file_size(path("missing").c_str()), 0u);
  EXPECT_TRUE(file_exists(path("f").c_str()));
  EXPECT_FALSE(file_exists(path("d").c_str())) << "a folder is not a file";
  EXPECT_FALSE(file_exists(path("missing").c_str()));
  EXPECT_TRUE(file_pathexists(path("d").c_str()));
  EXPECT_TRUE(file_pathexists(path("f").c_str()));
  EXPECT_FALSE(file_pathexists(""));

  EXPECT_TRUE(file_mkdir(path("d/e").c_str()));
  EXPECT_FALSE(file_rmdir(path("d").c_str()));
  EXPECT_TRUE(file_rmdir(path("d/e").c_str()));
  EXPECT_TRUE(file_delete(path("f").c_str()));
  EXPECT_FALSE(file_exists(path("f").c_str()));
}

TEST_F(FileUtil, CopyEndsAtTheExactSize) {
  std::string bytes;
  for (int i = 0; i < 5000; i++) bytes += static_cast<char>(i * 31 + 7);
  testutil_writefile(path("src"), bytes);
  testutil_writefile(path("empty"), "");
  testutil_writefile(path("longer"), std::string(9000, 'L'));

  EXPECT_EQ(file_copy(path("src").c_str(), path("dst").c_str()), 1);
  EXPECT_EQ(testutil_readfile(path("dst")), bytes);
  EXPECT_EQ(file_copy(path("src").c_str(), path("longer").c_str()), 1);
  EXPECT_EQ(testutil_readfile(path("longer")), bytes) << "an existing longer destination is cut to size";
  EXPECT_EQ(file_copy(path("src").c_str(), path("src").c_str()), 1);
  EXPECT_EQ(testutil_readfile(path("src")), bytes);

  EXPECT_EQ(file_copy(path("empty").c_str(), path("e2").c_str()), 0);
  EXPECT_FALSE(fs::exists(path("e2"))) << "nothing is created for an empty source";
  EXPECT_EQ(file_copy(path("missing").c_str(), path("m2").c_str()), 0);
  EXPECT_FALSE(fs::exists(path("m2")));
  EXPECT_EQ(file_copy(path("src").c_str(), path("no/such/dst").c_str()), 0);
  fs::create_directory(path("folder"));
  EXPECT_EQ(file_copy(path("src").c_str(), path("folder").c_str()), 0);
}

}  // namespace
