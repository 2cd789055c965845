// The real program, started as a user starts it, with simulated lamps. Each
// test has its own data and runtime folders, so tests running side by side
// never find each other's instance.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

const std::string kExe = std::string(TEST_BINARY_DIR) + "/pelux";

struct Result {
  int status = -1;  // exit status; -1 when it did not end in time
  std::string out;  // standard output and error together
};

std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> v;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);)
    if (l.rfind(prefix, 0) == 0) v.push_back(l);
  return v;
}

class Pelux : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kExe.c_str(), X_OK), 0) << kExe << " is not built";
    dir_ = testutil_mkdtemp("peluxe2e");
    ASSERT_FALSE(dir_.empty());
    data_ = dir_ + "/data";
    run_ = dir_ + "/run";
    fs::create_directories(data_);
    fs::create_directories(run_);
    chmod(run_.c_str(), 0700);
  }

  void TearDown() override {
    for (pid_t p : running_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the program; its output goes to the file out.
  pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out,
              const std::string& exe = kExe) {
    std::vector<std::string> words = {exe};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + run_, "XDG_DATA_HOME=" + data_};
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    return pid;
  }

  // Waits up to seconds for the end; -1 (and the process killed) past it.
  int Wait(pid_t pid, int seconds) {
    std::erase(running_, pid);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  Result Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, int seconds = 60) {
    std::string out = dir_ + "/out" + std::to_string(++runs_) + ".txt";
    Result r;
    r.status = Wait(Spawn(args, env, out), seconds);
    r.out = testutil_readfile(out);
    return r;
  }

  std::string dir_, data_, run_;
  std::vector<pid_t> running_;
  int runs_ = 0;
};

TEST_F(Pelux, SetColorsPrintsTheStatesAndTheLampsShowThem) {
  Result r = Run({"-setcolors=red,blue"}, {"PELUX_SIMLAMPS=2"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("msg="), std::string::npos) << r.out;
  EXPECT_EQ(Lines(r.out, "ID ").size(), 2u) << r.out;
  EXPECT_EQ(Lines(r.out, "    red     1").size(), 2u) << r.out;
  EXPECT_EQ(Lines(r.out, "    green   0").size(), 2u) << r.out;
  std::vector<std::string> lamps = Lines(r.out, "sim:");
  ASSERT_EQ(lamps.size(), 2u) << r.out;
  for (const std::string& l : lamps) {
    EXPECT_NE(l.find("red on *"), std::string::npos) << l;
    EXPECT_NE(l.find("blue on *"), std::string::npos) << l;
    EXPECT_NE(l.find("green off"), std::string::npos) << l;
  }
  EXPECT_TRUE(fs::exists(data_ + "/pelux/CFG"));
}

TEST_F(Pelux, MalformedOptionPrintsTheUsageAndFails) {
  for (const char* arg : {"-setcolors=Red", "-setstates=1,15", "red"}) {
    Result r = Run({arg});
    EXPECT_NE(r.status, 0) << arg;
    EXPECT_EQ(r.out.rfind("error commandline args, these are defined:\n", 0), 0u) << arg << "\n" << r.out;
    EXPECT_NE(r.out.find(std::string(67, '-') + "\n"), std::string::npos) << arg;
    // Nothing was opened or started for it.
    EXPECT_FALSE(fs::exists(data_ + "/pelux/CFG")) << arg;
    EXPECT_FALSE(fs::exists(run_ + "/pelux")) << arg;
  }
}

// Installer and uninstaller are chosen by the file name; neither takes the
// lamps, a store or the pipe.
TEST_F(Pelux, InstallerNamesStartNoLampController) {
  for (const char* name : {"pelux_install", "pelux_uninstall"}) {
    std::string exe = dir_ + "/" + name;
    fs::copy_file(kExe, exe);
    std::string out = dir_ + "/" + name + ".txt";
    EXPECT_EQ(Wait(Spawn({"-setcolors=red"}, {"PELUX_SIMLAMPS=1"}, out, exe), 20), 0) << testutil_readfile(out);
    EXPECT_FALSE(fs::exists(data_ + "/pelux")) << name;
    EXPECT_FALSE(fs::exists(run_ + "/pelux")) << name;
  }
}

// Reading the states must leave what the lamps show alone.
TEST_F(Pelux, GetStatesChangesNothing) {
  ASSERT_EQ(Run({"-setcolors=green"}, {"PELUX_SIMLAMPS=1"}).status, 0);
  Result r = Run({"-getstates"}, {"PELUX_SIMLAMPS=1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Lines(r.out, "    green   1").size(), 1u) << r.out;
  std::vector<std::string> lamps = Lines(r.out, "sim:");
  ASSERT_EQ(lamps.size(), 1u) << r.out;
  EXPECT_NE(lamps[0].find("green on *"), std::string::npos) << lamps[0];
}

TEST_F(Pelux, TwoLampsBlinkInStep) {
  Result r = Run({"-setstates=0,2,0,0,0,0,0"}, {"PELUX_SIMLAMPS=2", "PELUX_SIMLAMPS_KNOBS=phase=7"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lamps = Lines(r.out, "sim:");
  ASSERT_EQ(lamps.size(), 2u) << r.out;
  std::string marks[2];
  for (int i = 0; i < 2; i++) {
    size_t at = lamps[i].find("green blink 1 Hz ");
    ASSERT_NE(at, std::string::npos) << lamps[i];
    marks[i] = lamps[i].substr(at + 17, 1);
  }
  // Both views come from the same instant.
  EXPECT_EQ(marks[0], marks[1]) << lamps[0] << "\n" << lamps[1];
}

// A second start finds the running instance through its pipe, hands its
// command over and ends, opening no store of its own.
TEST_F(Pelux, SecondStartHandsItsCommandOver) {
  std::string firstout = dir_ + "/first.txt";
  pid_t first = Spawn({}, {"PELUX_SIMLAMPS=1"}, firstout);
  running_.push_back(first);
  std::string other = dir_ + "/other";
  fs::create_directories(other);
  std::vector<std::string> env = {"XDG_DATA_HOME=" + other};
  // The first instance's lamp takes a while to come up: ask until it runs,
  // once a second.
  Result states;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    states = Run({"-getstates"}, env, 20);
    if (states.out.find("ID ") != std::string::npos) break;
  }
  ASSERT_NE(states.out.find("ID "), std::string::npos) << states.out << testutil_readfile(firstout);
  ASSERT_EQ(states.status, 0);

  Result r = Run({"-setcolors=red"}, env, 20);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("ok\n"), std::string::npos) << r.out;
  // Every message of the hand-over is understood: no dump of an unknown one.
  EXPECT_EQ(r.out.find("msg="), std::string::npos) << r.out;
  states = Run({"-getstates"}, env, 20);
  EXPECT_EQ(Lines(states.out, "    red     1").size(), 1u) << states.out;
  EXPECT_FALSE(fs::exists(other + "/pelux/CFG"));
  EXPECT_FALSE(fs::exists(other + "/pelux/LAMPS"));

  // Without a command the second start asks for the window and waits for
  // the answer (which only a GUI instance gives).
  std::string askout = dir_ + "/ask.txt";
  pid_t ask = Spawn({}, env, askout);
  running_.push_back(ask);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (testutil_readfile(askout).find("already running, request gui window...\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(testutil_readfile(askout).find("already running, request gui window...\n"), std::string::npos);
  kill(ask, SIGTERM);
  EXPECT_EQ(Wait(ask, 20), 0) << testutil_readfile(askout);
  EXPECT_FALSE(fs::exists(other + "/pelux/CFG"));

  kill(first, SIGTERM);
  EXPECT_EQ(Wait(first, 20), 0) << testutil_readfile(firstout);
}

}  // namespace
