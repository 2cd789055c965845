// The hub as a user starts it, for the benchmarks that time or watch it:
// the pelux program beside the benchmark, started without options in a
// data folder of its own whose GUI settings put the TCP server on a
// loopback port, with simulated lamps. Also the readings of a process that
// the benchmarks share (CPU time of all its threads, their wake-ups).
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cfg.h"
#include "support/cfgstore.h"

namespace hubrun {

// A loopback port nobody listens on now.
inline int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  int port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) close(s);
  return port;
}

inline std::string ExeDir() {
  char p[4096];
  ssize_t n = readlink("/proc/self/exe", p, sizeof(p) - 1);
  if (n <= 0) return ".";
  std::string s(p, static_cast<size_t>(n));
  return s.substr(0, s.rfind('/'));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a command prints on its standard output.
inline std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

template <typename F>
bool Until(F done, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A TCP connect to the port succeeds (the connection is closed at once, so
// the hub sees its end on the next read).
inline bool Accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u16>(port));
  bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  if (s >= 0) close(s);
  return ok;
}

class hub {
 public:
  // lamps simulated lamps; tcp: the server on loopback (else none); display
  // "" keeps the window shut (no DISPLAY); env: more NAME=value settings;
  // settings: more stored settings (group, key, value).
  hub(int lamps, bool tcp, const std::string& display = "", const std::vector<std::string>& env = {},
      const std::vector<std::array<u32, 3>>& settings = {}) {
    char tmpl[] = "/tmp/hubrun_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      why_ = "no temporary folder";
      return;
    }
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/run");
    chmod((dir_ + "/run").c_str(), 0700);
    std::vector<std::array<u32, 3>> stored = settings;
    if (tcp) {
      stored.push_back({CFG_GROUPGUI, CFG_GUITCPMODE, 1});
      stored.push_back({CFG_GROUPGUI, CFG_GUITCPPORT, static_cast<u32>(port_)});
    }
    if (!stored.empty() && !testcfg_store(dir_ + "/data/pelux", stored)) {
      why_ = "settings not stored";
      return;
    }
    std::filesystem::create_directories(dir_ + "/data/pelux");
    env_ = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_ + "/run", "XDG_DATA_HOME=" + dir_ + "/data",
            "PELUX_SIMLAMPS=" + std::to_string(lamps), "PATH=/usr/bin:/bin"};
    if (!display.empty()) env_.push_back("DISPLAY=" + display);
    env_.insert(env_.end(), env.begin(), env.end());
    pid_ = Spawn({}, dir_ + "/hub.txt");
    if (pid_ <= 0 || !Until([&] { return access((dir_ + "/run/pelux/pelux.pipe").c_str(), F_OK) == 0; }, 60)) {
      why_ = "the hub did not start: " + ReadFile(dir_ + "/hub.txt");
      return;
    }
    // Once the lamps run (set up, on a fresh folder's first start), a
    // hand-over prints their states.
    std::string states;
    bool up = Until(
        [&] {
          states = Command({"-getstates"});
          return states.find("ID ") != std::string::npos && states.find("error") == std::string::npos;
        },
        120);
    if (!up) {
      why_ = "the lamps did not come: " + states;
      return;
    }
    if (tcp && !Until([&] { return Accepts(port_); }, 60)) {
      why_ = "the server does not listen: " + ReadFile(dir_ + "/hub.txt");
      return;
    }
  }
  ~hub() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!Until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 30)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  hub(const hub&) = delete;
  hub& operator=(const hub&) = delete;

  // "" when the hub runs, else why it does not.
  const std::string& why() const { return why_; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

  // A second start with these options, handed over to the hub; what it
  // printed.
  std::string Command(const std::vector<std::string>& args) {
    std::string out = dir_ + "/cmd.txt";
    pid_t p = Spawn(args, out);
    int st = 0;
    if (p <= 0 || waitpid(p, &st, 0) != p) return "";
    return ReadFile(out);
  }

 private:
  pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
    // PELUX_BENCH_EXE: another build of the program to time (an earlier
    // one, for a figure before a change).
    const char* other = getenv("PELUX_BENCH_EXE");
    std::string exe = other != nullptr && other[0] != 0 ? other : ExeDir() + "/pelux";
    std::vector<std::string> words = {exe};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& v : env_) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  std::string dir_, why_;
  std::vector<std::string> env_;
  int port_ = FreePort();
  pid_t pid_ = -1;
};

// The threads of a process.
inline std::vector<std::string> Tasks(pid_t pid) {
  std::vector<std::string> v;
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(base.c_str());
  if (d == nullptr) return v;
  for (dirent* e; (e = readdir(d)) != nullptr;)
    if (e->d_name[0] != '.') v.push_back(base + "/" + e->d_name);
  closedir(d);
  return v;
}

// CPU time of all the process's threads, in ns (the scheduler's own count,
// finer than the clock ticks of /proc/PID/stat).
inline double CpuNs(pid_t pid) {
  double ns = 0;
  for (const std::string& t : Tasks(pid)) ns += atof(ReadFile(t + "/schedstat").c_str());
  return ns;
}

// The same for one thread of this process.
inline double ThreadCpuNs(pid_t tid) {
  return atof(ReadFile("/proc/self/task/" + std::to_string(tid) + "/schedstat").c_str());
}

// How often the process's threads were switched in: each sleep that ended
// (voluntary) or turn taken from them (involuntary).
inline double Switches(pid_t pid) {
  double n = 0;
  for (const std::string& t : Tasks(pid)) {
    std::string s = ReadFile(t + "/status");
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      size_t at = s.find(key);
      if (at != std::string::npos) n += atof(s.c_str() + at + strlen(key));
    }
  }
  return n;
}

}  // namespace hubrun
