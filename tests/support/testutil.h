// Helpers the tests share: temporary folders, whole files, a capture of
// standard output, an environment variable put back afterwards and python3
// as an independent oracle.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "runtime/types.h"

// A fresh folder below the test temporary folder, its name starting with tag;
// "" (and a test failure) when none could be made.
std::string testutil_mkdtemp(const char* tag);
// Removes the folder and everything below it; "" is left alone.
void testutil_removetree(const std::string& dir);

// A fresh folder for one scope, removed with everything in it at the end.
class testutil_tempdir {
 public:
  explicit testutil_tempdir(const char* tag = "zidir3");
  ~testutil_tempdir();
  testutil_tempdir(const testutil_tempdir&) = delete;
  testutil_tempdir& operator=(const testutil_tempdir&) = delete;
  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A fixture over a fresh folder (named after the test suite), with the file
// layer's retry loops skipping their waits so that failure paths stay fast.
class testutil_filetest : public ::testing::Test {
 protected:
  testutil_filetest();
  void SetUp() override;
  void TearDown() override;
  std::string path(const std::string& name) const { return tmp.file(name); }
  testutil_tempdir tmp;
  std::string dir = tmp.path();
};

// A time source (os_settimesource) on a tick the test moves by hand; the
// seconds run from 1700000000 with the tick's whole seconds.
template <std::atomic<u64>& Tick>
void testutil_faketime(u64* tick, u32* seconds) {
  u64 t = Tick.load();
  if (tick != nullptr) *tick = t;
  if (seconds != nullptr) *seconds = 1700000000u + static_cast<u32>(t / 1000);
}

// The clock of os_tickms standing at a tick the test sets, for the life of
// the guard (the system clocks come back after it): the work of a loop of
// steps then never depends on how fast the machine runs them.
inline std::atomic<u64> testutil_stilltick{0};
struct testutil_stillclock {
  explicit testutil_stillclock(u64 at);
  ~testutil_stillclock();
  testutil_stillclock(const testutil_stillclock&) = delete;
  testutil_stillclock& operator=(const testutil_stillclock&) = delete;
  void set(u64 at) { testutil_stilltick = at; }
};

// The file's bytes; "" when it cannot be read.
std::string testutil_readfile(const std::string& path);
// Replaces the file's content with bytes (the folder must exist).
void testutil_writefile(const std::string& path, const std::string& bytes);
// The same with the given mode bits (scripts and programs); returns path.
std::string testutil_writefilemode(const std::string& path, const std::string& bytes, int mode);

// Sends descriptor fd (1: where debug lines go; 2: standard error) to an
// unlinked temporary file until text() puts it back. A file rather than a
// pipe: a writer never blocks on a full pipe, and a descriptor left open
// elsewhere cannot hold up the read.
class testutil_capture {
 public:
  explicit testutil_capture(int fd = 1);
  ~testutil_capture();
  testutil_capture(const testutil_capture&) = delete;
  testutil_capture& operator=(const testutil_capture&) = delete;
  std::string text();  // ends the capture, returns what was written

 private:
  int fd_ = 1;
  int saved_ = -1;
  int file_ = -1;
};

// Puts an environment variable back (or removes it) when the scope ends.
class testutil_savedenv {
 public:
  explicit testutil_savedenv(const char* name);
  ~testutil_savedenv();
  testutil_savedenv(const testutil_savedenv&) = delete;
  testutil_savedenv& operator=(const testutil_savedenv&) = delete;

 private:
  std::string name_, value_;
  bool had_;
};

// Runs the python3 program `script` with input on its standard input; out
// gets what it prints. False when python3 is missing or fails.
bool testutil_python(const std::string& script, const std::string& input, std::string* out);

// Collects a started child's standard output until it has ended (bounded
// by about 20000 idle polls) and closes it; the exit code (259 while it
// still runs).
struct osprocess;
u32 testutil_finishchild(osprocess* p, std::string* out);
