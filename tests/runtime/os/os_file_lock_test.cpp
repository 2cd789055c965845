// Locks between processes: one holder at a time, across processes and
// within one, released by its holder or by the holder's end, never handed
// to a child; a lock file that is not a plain file of this user is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "runtime/os/os_file.h"
#include "support/testutil.h"

extern char** environ;

namespace {

// What another process gets: 1 the lock, 0 held elsewhere, 2 refused.
int LockInChild(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    i64 h = os_lockfile(path.c_str());
    _exit(h > 0 ? 1 : h == 0 ? 0 : 2);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(OsLock, OneHolderAtATime) {
  testutil_tempdir tmp("oslock");
  std::string path = tmp.file("app.lock");
  i64 a = os_lockfile(path.c_str());
  ASSERT_GT(a, 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(os_lockfile(path.c_str()), 0) << "a second taker in the same process";
  EXPECT_EQ(LockInChild(path), 0) << "another process";

  // A child started while the lock is held does not keep it (its output
  // goes nowhere, so that nothing waits for it should the test fail).
  pid_t child = -1;
  char sleeper[] = "sleep";
  char secs[] = "30";
  char* argv[] = {sleeper, secs, nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(posix_spawnp(&child, "sleep", &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  os_unlockfile(a);
  EXPECT_EQ(LockInChild(path), 1) << "free once its holder let go, the child still running";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  // The end of the holding process frees it too. The holder says when it
  // has the lock.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    char one = 1;
    if (os_lockfile(path.c_str()) <= 0 || write(ready[1], &one, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1) << "the holder did not get the free lock";
  close(ready[0]);
  EXPECT_EQ(os_lockfile(path.c_str()), 0) << "the holder has it";
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  i64 b = os_lockfile(path.c_str());
  EXPECT_GT(b, 0);
  os_unlockfile(b);
}

TEST(OsLock, UnusableLockFileIsRefused) {
  testutil_tempdir tmp("oslock");
  std::string path = tmp.file("app.lock");
  std::string target = tmp.file("target");
  bool root = geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* line;
  };
  const Case cases[] = {
      {"link to a file",
       [&] {
         testutil_writefile(target, "");
         ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
       },
       "lock file"},
      {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "refused: not a regular file"},
      {"folder", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, "lock file"},
      {"another user's file",
       [&] {
         testutil_writefile(path, "");
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       },
       "refused: owned by another user"},
      {"missing folder", [&] { path = tmp.file("none/app.lock"); }, "No such file"},
  };
  for (const Case& c : cases) {
    if (!root && std::string(c.what) == "another user's file") continue;  // only root gives files away
    c.make();
    testutil_capture cap;
    EXPECT_EQ(os_lockfile(path.c_str()), -1) << c.what;
    std::string log = cap.text();
    EXPECT_NE(log.find(c.line), std::string::npos) << c.what << ": " << log;
    EXPECT_NE(log.find(path), std::string::npos) << c.what << ": " << log;
    testutil_removetree(path);
  }

  // A lock file that others could read is closed to them when taken.
  path = tmp.file("open.lock");
  testutil_writefile(path, "");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  i64 h = os_lockfile(path.c_str());
  ASSERT_GT(h, 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  os_unlockfile(h);
}

}  // namespace
