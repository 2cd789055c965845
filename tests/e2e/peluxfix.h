// The real program, started as a user starts it, with simulated lamps, for
// the end-to-end tests: each test has its own data and runtime folders (and
// ports), so tests running side by side never find each other's instance.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cfg.h"
#include "modules/net_fixture.h"
#include "support/cfgstore.h"
#include "support/testutil.h"

namespace {

// What a shell command prints (its status into *status when asked).
inline std::string Sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  int st = pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

namespace fs = std::filesystem;

const std::string kExe = std::string(TEST_BINARY_DIR) + "/pelux";

struct Result {
  int status = -1;  // exit status; -1 when it did not end in time
  std::string out;  // standard output and error together
};

inline std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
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
    // A failed test keeps its folder: the outputs and pictures its
    // messages name are in it.
    if (HasFailure()) {
      fprintf(stderr, "kept %s\n", dir_.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the program; its output goes to the file out. An env entry
  // "NAME=value" replaces the test's own setting of NAME, a bare "NAME"
  // removes it.
  pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out,
              const std::string& exe = kExe) {
    std::vector<std::string> words = {exe};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + run_, "XDG_DATA_HOME=" + data_};
    for (const std::string& e : env) {
      std::string name = e.substr(0, e.find('='));
      std::erase_if(vars, [&](const std::string& v) { return v.rfind(name + "=", 0) == 0; });
      if (e.find('=') != std::string::npos) vars.push_back(e);
    }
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
    std::string out = NewOut();
    Result r;
    r.status = Wait(Spawn(args, env, out), seconds);
    r.out = testutil_readfile(out);
    return r;
  }

  std::string NewOut() { return dir_ + "/out" + std::to_string(++runs_) + ".txt"; }

  // Polls until done() or the seconds are over (a guard against a hang, not
  // a time limit the program must meet); done()'s last answer.
  template <typename F>
  bool Until(F done, int seconds = 120) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // An instance that owns the lamps and runs until it is stopped (no
  // command: it serves its pipe), up once its socket file is there (waited
  // for up to seconds).
  pid_t StartOwner(const std::vector<std::string>& env, const std::string& socket, std::string* out,
                   int seconds = 120) {
    *out = NewOut();
    pid_t pid = Spawn({}, env, *out);
    running_.push_back(pid);
    EXPECT_TRUE(Until([&] { return access(socket.c_str(), F_OK) == 0; }, seconds)) << "the hub did not open its pipe\n"
                                                                                   << testutil_readfile(*out);
    return pid;
  }

  // n starts at once with the same arguments; outs gets their output files.
  std::vector<pid_t> StartMany(int n, const std::vector<std::string>& args, std::vector<std::string>* outs) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; i++) {
      outs->push_back(NewOut());
      pids.push_back(Spawn(args, {}, outs->back()));
      running_.push_back(pids.back());
    }
    return pids;
  }

  // The owner still serves: a further start is answered (the owner has no
  // lamp, and says so). Then it is stopped and ends normally.
  void AnswersThenStops(pid_t owner, const std::string& out) {
    Result r = Run({"-getstates"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(LastLine(r.out, "no lamp found")) << r.out;
    EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;
    Stop(owner, out);
  }

  // Stops an instance as a user would; it must end normally.
  void Stop(pid_t pid, const std::string& out) {
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid, 60), 0) << testutil_readfile(out);
    EXPECT_TRUE(LastLine(testutil_readfile(out), "terminated")) << testutil_readfile(out);
  }

  // True when text's last line is line.
  static bool LastLine(const std::string& text, const std::string& line) {
    std::string want = line + "\n";
    return text.size() >= want.size() && text.compare(text.size() - want.size(), want.size(), want) == 0 &&
           (text.size() == want.size() || text[text.size() - want.size() - 1] == '\n');
  }

  std::string dir_, data_, run_;
  std::vector<pid_t> running_;
  int runs_ = 0;
};

// The hub: its TCP server chosen by the GUI settings in a fresh data folder,
// then started without options.
class Hub : public Pelux {
 protected:
  // Stores settings (group, key, value) where the program reads them, as
  // the GUI's pages do.
  bool StoreSettings(const std::vector<std::array<u32, 3>>& values) { return testcfg_store(data_ + "/pelux", values); }
  // A stored setting, read from a copy of the store so that a running
  // instance's own file is never opened twice (0 when unset; -1 when the
  // copy does not open).
  i64 StoredSetting(u32 group, u32 key) {
    std::string copy = dir_ + "/CFG.copy";
    std::error_code ec;
    fs::copy_file(data_ + "/pelux/CFG", copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return -1;
    memory m{};
    memory_create(&m);
    treestore ts{};
    treestore_init(&ts, &m);
    i64 v = -1;
    if (treestore_open(&ts, copy.c_str(), 64, 64, 4096)) {
      v = treestore_getint2(&ts, group, key);
      treestore_close(&ts);
    }
    memory_freemem(&m);
    return v;
  }
  bool StoreTcpServer(u32 mode, u32 port) {
    return StoreSettings({{CFG_GROUPGUI, CFG_GUITCPMODE, mode}, {CFG_GROUPGUI, CFG_GUITCPPORT, port}});
  }
  std::string Url(const std::string& path, int port = 0) {
    return "'http://127.0.0.1:" + std::to_string(port != 0 ? port : port_) + "/" + path + "'";
  }
  std::string Page(const std::string& query) { return Sh("curl -s -g -m 20 " + Url("command.cgi?" + query)); }
  // Debian's interpreter by its path: a python3 found first in PATH may be
  // a version manager's shim, which starts a dozen programs before Python.
  std::string Modbus(int unit, const std::string& args) {
    return Sh("/usr/bin/python3 " + std::string(TEST_SOURCE_DIR) + "/tests/e2e/modbus_client.py " +
              std::to_string(port_) + " " + std::to_string(unit) + " " + args + " 2>&1");
  }
  int port_ = static_cast<int>(nettest::FreePort());
  // Two lamps with lamp IDs 2 and 3.
  std::vector<std::string> env_ = {"PELUX_SIMLAMPS=2", "PELUX_SIMLAMPS_KNOBS=lampid=2,lampidstep=1"};
};

}  // namespace
