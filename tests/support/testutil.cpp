/*
 * Gives tests temporary folders, whole-file reads and writes, output capture, a settable clock and
 * runs of child processes. Where global state is changed, an object or fixture usually puts it
 * back: destructors reset the time source, the descriptor and the environment variable, and
 * TearDown switches the retry wait on again. The folder object also serves the file fixture and
 * the Python runner.
 */
#include "support/testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/cal.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_process.h"

// mkdtemp replaces the X characters in place, so dir holds the real name afterwards. Failure gives
// "", which testutil_removetree ignores.
std::string testutil_mkdtemp(const char* tag) {
  std::string dir = ::testing::TempDir() + tag + "_XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    ADD_FAILURE() << "no temporary folder " << dir;
    return "";
  }
  return dir;
}

void testutil_removetree(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  EXPECT_FALSE(ec) << dir << ": " << ec.message();
}

testutil_stillclock::testutil_stillclock(u64 at) {
  // Set before the source is installed, so the first reading already gives this time.
  testutil_stilltick = at;
  os_settimesource(testutil_faketime<testutil_stilltick>);
}

testutil_stillclock::~testutil_stillclock() { os_settimesource(nullptr); }

testutil_tempdir::testutil_tempdir(const char* tag) : path_(testutil_mkdtemp(tag)) {}

testutil_tempdir::~testutil_tempdir() { testutil_removetree(path_); }

testutil_filetest::testutil_filetest()
    : tmp(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) {}

void testutil_filetest::SetUp() {
  ASSERT_TRUE(tmp.made());
  os_file_setretrywait(false);
}

void testutil_filetest::TearDown() { os_file_setretrywait(true); }

// A file that cannot be opened gives "", the same as an empty one; golden_check relies on this to
// report a missing picture.
std::string testutil_readfile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void testutil_writefile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string testutil_writefilemode(const std::string& path, const std::string& bytes, int mode) {
  testutil_writefile(path, bytes);
  // The mode is set after writing, so even a read-only one does not stop the write.
  chmod(path.c_str(), static_cast<mode_t>(mode));
  return path;
}

testutil_capture::testutil_capture(int fd) : fd_(fd) {
  // Text buffered before the capture must reach the old target, not the capture file.
  fflush(stdout);
  std::string name = ::testing::TempDir() + "capture_XXXXXX";
  file_ = mkostemp(name.data(), O_CLOEXEC);
  if (file_ < 0) {
    ADD_FAILURE() << "no capture file " << name;
    return;
  }
  // The file stays usable through its descriptor and vanishes once the last one is closed, so no
  // cleanup by name is needed.
  unlink(name.c_str());
  saved_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  dup2(file_, fd_);
}

testutil_capture::~testutil_capture() {
  if (saved_ >= 0) text();
}

// Ends the capture and returns what was written; later calls give "", because saved_ is then -1.
// The flush comes before the descriptor is restored, or buffered text would miss the file.
std::string testutil_capture::text() {
  if (saved_ < 0) return "";
  fflush(stdout);
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
  std::string s;
  // The duplicated descriptor shares its offset with file_, which therefore stands at the end of
  // the output.
  lseek(file_, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(file_, buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(n));
  close(file_);
  file_ = -1;
  return s;
}

testutil_savedenv::testutil_savedenv(const char* name) : name_(name) {
  const char* v = getenv(name);
  // An unset variable and an empty one are kept apart, so that the destructor removes the first
  // and restores the second.
  had_ = v != nullptr;
  if (had_) value_ = v;
}

testutil_savedenv::~testutil_savedenv() {
  if (had_)
    setenv(name_.c_str(), value_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

// True only when the interpreter exits with 0; out keeps whatever was printed even if it fails.
bool testutil_python(const std::string& script, const std::string& input, std::string* out) {
  out->clear();
  testutil_tempdir dir("python");
  if (!dir.made()) return false;
  // Both through files: no shell quoting of the program, no deadlock between
  // writing its input and reading its output.
  testutil_writefile(dir.file("p.py"), script);
  testutil_writefile(dir.file("in"), input);
  // Debian's interpreter, where the oracles' modules (PIL, cairo, numpy) are
  // installed; another python3 first in PATH would not see them.
  const char* py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::string cmd = std::string(py) + " '" + dir.file("p.py") + "' < '" + dir.file("in") + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  return pclose(p) == 0;
}

u32 testutil_finishchild(osprocess* p, std::string* out) {
  char buf[4096];
  u32 code = OS_STILLACTIVE;
  bool ended = false;
  // The round limit keeps a child that never ends from holding the test forever; code starts as
  // OS_STILLACTIVE for that case.
  for (int i = 0; i < 20000; ++i) {
    i32 n = os_readstdout(p, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      continue;
    }
    // Stops only on a round that reads nothing after the exit was seen, so output left in the pipe
    // when the child ended is still collected.
    if (ended) break;
    ended = os_exitcode(p, &code);
    os_sleep(1);
  }
  os_closeprocess(p);
  return code;
}
