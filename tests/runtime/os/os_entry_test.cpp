// Program entry: quit on signals, the crash file, threads and the program's
// exit status. Everything that changes signal handling runs in a child.
#include "runtime/os/os_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <string>

#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"
#include "support/testutil.h"

extern char** environ;

namespace {

struct childresult {
  int status;
  std::string out;
};

// Runs body in a forked child with its standard output on a pipe.
template <typename F>
childresult InChild(F body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    body();
    _exit(99);
  }
  close(fds[1]);
  childresult r{0, ""};
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

TEST(OsEntry, CrashTextAndPath) {
  char text[32];
  struct {
    u32 code;
    u64 address;
    const char* out;
  } texts[] = {
      {0xC0000005u, 0x401a2bu, "C0000005@401A2B"},
      {0xC0000094u, 0, "C0000094@0"},
      {0x1u, 0xFFFFFFFFFFFFFFFFull, "1@FFFFFFFFFFFFFFFF"},
  };
  for (auto& r : texts) {
    EXPECT_EQ(os_crashtext(text, sizeof text, r.code, r.address), strlen(r.out));
    EXPECT_STREQ(text, r.out);
  }
  EXPECT_EQ(os_crashtext(text, 10, 1, 1), 0u);

  char path[299];
  EXPECT_EQ(os_crashpath(path, sizeof path, "/data/prog", 2024, 2, 3, 9, 5, 7), 36u);
  EXPECT_STREQ(path, "/data/prog/crash_20240203_090507.txt");
  // A folder that leaves no room is refused rather than cut.
  std::string deep(273, 'd');
  EXPECT_EQ(os_crashpath(path, sizeof path, deep.c_str(), 2024, 2, 3, 9, 5, 7), 0u);
  std::string fits(298 - 26, 'd');
  EXPECT_EQ(os_crashpath(path, sizeof path, fits.c_str(), 2024, 2, 3, 9, 5, 7), 298u);
}

TEST(OsEntry, QuitSignals) {
  struct {
    int sig;
    const char* out;
    int exitcode;  // -1: killed by the signal
  } rows[] = {
      {SIGINT, "CTRL-C\n", 0},
      {SIGTERM, "terminated\n", 0},
      {SIGHUP, "terminated\n", 0},  // the terminal went away
      {SIGQUIT, "", -1},            // keeps the default: no quit request
  };
  for (auto& r : rows) {
    childresult c = InChild([&] {
      // The child starts with the signal at its default, as from a
      // terminal: a shell without job control starts the suite with
      // SIGQUIT ignored, which the program keeps.
      signal(r.sig, SIG_DFL);
      os_runtimeinit();
      // Twice: only the first request counts and prints.
      kill(getpid(), r.sig);
      kill(getpid(), r.sig);
      rt_quitprint();
      rt_quitprint();
      _exit(g_rt.quit.load() ? 0 : 42);
    });
    if (r.exitcode < 0) {
      ASSERT_TRUE(WIFSIGNALED(c.status)) << r.sig;
      EXPECT_EQ(WTERMSIG(c.status), r.sig);
    } else {
      ASSERT_TRUE(WIFEXITED(c.status)) << r.sig;
      EXPECT_EQ(WEXITSTATUS(c.status), r.exitcode) << r.sig;
    }
    EXPECT_EQ(c.out, r.out) << r.sig;
  }
}

// A quit signal that comes while the program sets up is held until main has
// made the record it goes into, never cleared with it.
TEST(OsEntry, EarlyQuitSignalWaitsForMain) {
  childresult c = InChild([] {
    os_entry(0, nullptr, []() -> i32 {
      kill(getpid(), SIGTERM);
      if (g_rt.quit.load() != 0) return 3;  // it came in before the record was made
      rt_init();
      if (g_rt.quit.load() == 0) return 4;  // lost
      rt_quitprint();
      return 0;
    });
  });
  ASSERT_TRUE(WIFEXITED(c.status));
  EXPECT_EQ(WEXITSTATUS(c.status), 0);
  EXPECT_EQ(c.out, "terminated\n");
}

void SetCrashTime() {
  g_rt.clock.year = 2024;
  g_rt.clock.month = 2;
  g_rt.clock.day = 3;
  g_rt.clock.hour = 9;
  g_rt.clock.minute = 5;
  g_rt.clock.second = 7;
}

// Runs crash in a child set up as the program is: its handlers, the fixed
// crash time and dir as the crash folder.
template <typename F>
childresult CrashInChild(const std::string& dir, F crash) {
  return InChild([&] {
    os_runtimeinit();
    SetCrashTime();
    os_setcrashfolder(dir.c_str());
    crash();
  });
}

[[gnu::noinline]] int Recurse(volatile int* p) {
  volatile int pad[256];
  pad[0] = *p;
  if (pad[0] == 0x7fffffff)  // never: the stack runs out first
    return 0;
  return Recurse(pad) + pad[1];
}

TEST(OsEntry, CrashWritesTheFileAndEndsByTheSignal) {
  struct {
    const char* what;
    int sig;
    const char* code;
    void (*crash)();
  } rows[] = {
      {"write to a guard page", SIGSEGV, "C0000005",
       [] {
         void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile int*>(p) = 1;
       }},
      {"abort", SIGABRT, "C0000409", [] { abort(); }},
      {"sent fault", SIGBUS, "C0000005", [] { raise(SIGBUS); }},
  };
  for (auto& r : rows) {
    testutil_tempdir tmp("osentry");
    childresult c = CrashInChild(tmp.path(), r.crash);
    ASSERT_TRUE(WIFSIGNALED(c.status)) << r.what;
    EXPECT_EQ(WTERMSIG(c.status), r.sig) << r.what;
    EXPECT_EQ(c.out, "exception\n") << r.what;
    std::string content = testutil_readfile(tmp.file("crash_20240203_090507.txt"));
    EXPECT_TRUE(std::regex_match(content, std::regex("^[0-9A-F]+@[0-9A-F]+$"))) << r.what << ": " << content;
    EXPECT_EQ(content.rfind(std::string(r.code) + "@", 0), 0u) << r.what << ": " << content;
  }
}

TEST(OsEntry, StackOverflowStillWritesTheFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer reports the overflow itself";
#endif
  testutil_tempdir tmp("osentry");
  childresult c = CrashInChild(tmp.path(), [] {
    volatile int seed = 1;
    _exit(Recurse(&seed));
  });
  ASSERT_TRUE(WIFSIGNALED(c.status));
  EXPECT_EQ(WTERMSIG(c.status), SIGSEGV);
  EXPECT_EQ(testutil_readfile(tmp.file("crash_20240203_090507.txt")).rfind("C0000005@", 0), 0u);
}

std::atomic<int> g_policy{-1};
std::atomic<int> g_childpolicy{-1};
int OwnPolicy() { return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }
void* ReadChildPolicy(void*) {
  g_childpolicy = OwnPolicy();
  return nullptr;
}
// Reads its own policy and that of a thread it starts as any library would.
void ReadPolicy(void*) {
  pthread_t t;
  if (pthread_create(&t, nullptr, ReadChildPolicy, nullptr) == 0) pthread_join(t, nullptr);
  g_policy = OwnPolicy();
}

// Only priority 2 asks for the real-time policy, and it stays with that
// thread: a renderer's helpers started by a present thread must not take
// every processor at the top priority.
TEST(OsEntry, OnlyPriorityTwoAsksForRealTimeForItselfAlone) {
  for (u32 prio : {0u, 1u, 3u, 2u}) {
    g_policy = -1;
    g_childpolicy = -1;
    ASSERT_TRUE(os_createthread(ReadPolicy, prio, nullptr));
    for (int i = 0; i < 5000 && g_policy.load() < 0; i++) os_sleep(1);
    if (prio == 2)
      EXPECT_TRUE(g_policy == SCHED_FIFO || g_policy == SCHED_OTHER) << g_policy.load();
    else
      EXPECT_EQ(g_policy.load(), SCHED_OTHER) << prio;
    EXPECT_EQ(g_childpolicy.load(), SCHED_OTHER) << prio;
  }
}

// The executable itself, in a data folder and a runtime folder of its own:
// it ends on each quit signal with status 0, the quit text as its last line
// and its socket file gone, whether the signal comes while it still sets up
// or once it serves its pipe.
TEST(OsEntry, ProgramEndsOnSignalsWithStatusZero) {
  std::string exe = std::string(TEST_BINARY_DIR) + "/pelux";
  if (access(exe.c_str(), X_OK) != 0) GTEST_SKIP() << "program not built";
  struct {
    int sig;
    bool early;  // as soon as its handlers are in place, else once its pipe is there
    const char* last;
  } rows[] = {
      {SIGINT, true, "CTRL-C\n"},  {SIGTERM, true, "terminated\n"},  {SIGHUP, true, "terminated\n"},
      {SIGINT, false, "CTRL-C\n"}, {SIGTERM, false, "terminated\n"}, {SIGHUP, false, "terminated\n"},
  };
  for (auto& r : rows) {
    std::string what = std::string(strsignal(r.sig)) + (r.early ? " early" : " running");
    testutil_tempdir tmp("osentry");
    std::string data = tmp.file("data"), run = tmp.file("run");
    ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string xdg = "XDG_DATA_HOME=" + data;
    std::string xrun = "XDG_RUNTIME_DIR=" + run;
    std::string home = "HOME=" + tmp.path();
    char* argv[] = {exe.data(), nullptr};
    char* envp[] = {xdg.data(), xrun.data(), home.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    // A signal before its handlers are in place would kill it.
    std::string status = "/proc/" + std::to_string(pid) + "/status";
    std::string sock = run + "/pelux/pelux.pipe";
    int st = 0;
    bool ended = false;
    for (;;) {
      if (waitpid(pid, &st, WNOHANG) == pid) {
        ended = true;
        break;
      }
      std::string s = testutil_readfile(status);
      size_t at = s.find("SigCgt:");
      bool handled = at != std::string::npos && (std::stoull(s.substr(at + 7), nullptr, 16) & (1ull << (r.sig - 1)));
      if (handled && (r.early || access(sock.c_str(), F_OK) == 0)) break;
      os_sleep(1);
    }
    if (!ended) {
      kill(pid, r.sig);
      waitpid(pid, &st, 0);
    }
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    ASSERT_FALSE(ended) << what << ": it ended by itself\n" << out;
    ASSERT_TRUE(WIFEXITED(st)) << what << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(st), 0) << what << "\n" << out;
    // Whatever it logged before, the quit text is its last line.
    const std::string last = r.last;
    ASSERT_GE(out.size(), last.size()) << what << "\n" << out;
    EXPECT_EQ(out.substr(out.size() - last.size()), last) << what << "\n" << out;
    size_t start = out.size() - last.size();
    EXPECT_TRUE(start == 0 || out[start - 1] == '\n') << what << "\n" << out;
    EXPECT_NE(access(sock.c_str(), F_OK), 0) << what << ": the socket file stayed";
  }
}

}  // namespace
