// Shared set-up of the network tests: program instances (each its own
// memory, clock and messenger) driven from the test's thread on a fake
// clock, free loopback ports, raw client sockets, and outside peers (curl,
// python3, node, chromium) run as processes while the instances keep
// serving.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "modules/appctx.h"
#include "modules/host.h"
#include "modules/messenger/messenger_modbus.h"
#include "modules/messenger/messenger_tcp.h"
#include "modules/messenger/messenger_web.h"
#include "runtime/cal.h"
#include "runtime/os/os_net.h"
#include "storage/resources.h"
#include "support/testutil.h"

extern char** environ;

namespace nettest {

inline std::atomic<u64> fakeTick{7000000};

// A port nobody holds now. Not the kernel's pick for a bind to 0: it comes
// from the range the kernel also gives every client socket bound to an
// address (the tests' 127.0.0.2 clients) and every connect, so a port let
// go here may be some test's client port before the server binds it.
// Ports below that range are handed out only when asked for by number; a
// start of the process's own keeps tests that run side by side apart.
inline u32 FreePort() {
  constexpr u32 kLow = 20000, kCount = 12000;  // below 32768, where the range begins
  static std::atomic<u32> next{static_cast<u32>(getpid()) * 7919u + static_cast<u32>(time(nullptr))};
  for (u32 tries = 0; tries < kCount; tries++) {
    u32 port = kLow + next.fetch_add(1) % kCount;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);  // free on every address, as a server of every network needs
    sa.sin_port = htons(static_cast<u16>(port));
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    close(fd);
    if (free) return port;
  }
  ADD_FAILURE() << "no free port below 32768";
  return 0;
}

// A message read out: name, sender, origin and its parameters as ints,
// texts and data (an int slot's text is "", a text slot's int 0).
struct Note {
  std::string name;
  std::string sender;
  u8 origin = 0;
  std::vector<u32> ints;
  std::vector<std::string> strs;
  std::vector<std::string> data;
  static Note Of(message* msg) {
    Note n;
    n.name = msg->name != nullptr ? msg->name : "";
    n.sender = msg->senderrec != nullptr ? msg->senderrec : "";
    n.origin = msg->origin;
    for (u32 i = 0; i < msg->count; i++) {
      const msgparam* p = &msg->params[i];
      n.ints.push_back(p->type == MSG_INT ? p->ival : 0);
      n.strs.push_back(p->type == MSG_STRING && p->str != nullptr ? p->str : "");
      n.data.push_back(p->type == MSG_DATA ? std::string(static_cast<const char*>(p->ptr), p->ival) : "");
    }
    return n;
  }
};

// One program instance: its own memory, clock, main thread and messenger.
struct Instance {
  memory* mem = nullptr;
  appclock clock{};
  hostthread host{};
  messenger m{};
  u32 probe = 0;  // a receiver of the test's own
  bool ownmem = true;

  // on: a memory object of the test's (NULL: one of its own).
  void Start(u32 pid, memory* on = nullptr) {
    ownmem = on == nullptr;
    mem = ownmem ? memory_new() : on;
    cal_init(&clock);
    host.mem = mem;
    host.clock = &clock;
    g_app.pid = pid;
    messenger_init(&m, &host);
    probe = messenger_addreceiver(&m, &host, "probe");
  }
  void Stop() {
    if (mem == nullptr) return;
    messenger_close(&m);
    messenger_free(&m);
    if (ownmem) memory_freemem(mem);
    mem = nullptr;
  }
  // A TCP server on a free port; the port.
  u32 Serve(bool web = true) {
    u32 port = FreePort();
    EXPECT_TRUE(messenger_addserver(&m, port, 0, 1));
    if (web && !messenger_webmade(&m)) messenger_addwebroot(&m, "web", 0);
    messenger_cycle(&m);  // listens
    return port;
  }
  void Command(const char* name, std::function<void(message*)> fill = nullptr) {
    message* msg = messenger_newmessage(&m, &host, probe, "host");
    msg_setname(msg, name);
    if (fill) fill(msg);
    messenger_sendmessage(&m, msg);
    messenger_cycle(&m);
  }
  // What the probe holds, copied out (fetching the next gives the last back).
  std::vector<Note> Drain() {
    std::vector<Note> got;
    while (message* msg = messenger_getmessage(&m, &host, probe)) got.push_back(Note::Of(msg));
    return got;
  }
  tcpstate* Tcp() { return messenger_tcp(&m); }
};

class Fixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_init(&g_app); }
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    os_settimesource(testutil_faketime<fakeTick>);
    g_app.computer = const_cast<char*>("testpc");
    g_app.progname = const_cast<char*>("pelux");
    a_.Start(0x51);
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    b_.Stop();
    a_.Stop();
    os_settimesource(nullptr);
  }

  // One pass of every instance: the fake clock moves on by step ms and the
  // sockets are given a moment.
  void Pump(u32 step = 10, u32 waitms = 1) {
    fakeTick += step;
    for (Instance* i : {&a_, &b_}) {
      if (i->mem == nullptr) continue;
      messenger_wait(&i->m, waitms);
      messenger_cycle(&i->m);
    }
  }
  // Pumps until done() or rounds passes have run; done()'s last answer.
  bool PumpUntil(std::function<bool()> done, u32 rounds = 3000, u32 step = 10) {
    for (u32 i = 0; i < rounds; i++) {
      if (done()) return true;
      Pump(step);
    }
    return done();
  }

  // A client socket to 127.0.0.1:port, from the source address src.
  int Connect(u32 port, const char* src = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (src != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, src, &from.sin_addr);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<u16>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    // The instance accepts while the test waits for the connect.
    PumpUntil([&] {
      pollfd p{fd, POLLOUT, 0};
      return poll(&p, 1, 0) == 1;
    });
    fds_.push_back(fd);
    return fd;
  }
  // A client socket to 127.0.0.1:port with a small receive buffer, as a
  // slow reader's (or a slow link's window) keeps it.
  int ConnectSmall(u32 port, const char* src = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    fds_.push_back(fd);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    if (src != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, src, &from.sin_addr);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<u16>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    PumpUntil([&] {
      pollfd p{fd, POLLOUT, 0};
      return poll(&p, 1, 0) == 1;
    });
    return fd;
  }
  void SendAll(int fd, const std::string& bytes) {
    size_t off = 0;
    for (u32 i = 0; off < bytes.size() && i < 100000; i++) {
      ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w > 0) off += static_cast<size_t>(w);
      if (off < bytes.size()) Pump(0);
    }
    ASSERT_EQ(off, bytes.size());
  }
  // Appends what waits on the socket; end set when the peer closed.
  static void ReadWaiting(int fd, std::string* got, bool* end) {
    char buf[65536];
    for (;;) {
      ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (r > 0) got->append(buf, static_cast<size_t>(r));
      if (r == 0) *end = true;
      if (r <= 0) break;
    }
  }
  // What arrives until want bytes are in, the peer closed (closed set), or
  // the rounds ran out.
  std::string Receive(int fd, size_t want, bool* closed = nullptr, u32 rounds = 3000, u32 step = 10) {
    std::string got;
    bool end = false;
    PumpUntil(
        [&] {
          ReadWaiting(fd, &got, &end);
          return end || got.size() >= want;
        },
        rounds, step);
    if (closed != nullptr) *closed = end;
    return got;
  }
  // One whole HTTP reply (its head and Content-Length bytes), or what came
  // before the peer closed or the rounds ran out.
  std::string ReceiveReply(int fd, bool* closed = nullptr, u32 rounds = 3000, u32 step = 10) {
    std::string got;
    bool end = false;
    auto whole = [&] {
      size_t h = got.find("\r\n\r\n");
      if (h == std::string::npos) return false;
      size_t cl = got.find("Content-Length: ");
      size_t len = cl != std::string::npos && cl < h ? std::stoul(got.substr(cl + 16)) : 0;
      return got.size() >= h + 4 + len;
    };
    PumpUntil(
        [&] {
          ReadWaiting(fd, &got, &end);
          return end || whole();
        },
        rounds, step);
    if (closed != nullptr) *closed = end;
    return got;
  }
  // True when the peer has closed the socket (after reading what waits).
  bool ClosedByPeer(int fd, u32 rounds = 3000, u32 step = 10) {
    bool closed = false;
    Receive(fd, SIZE_MAX, &closed, rounds, step);
    return closed;
  }

  // a_'s web root serves from an archive of the test's own from now on.
  void UseArchive(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<resinput> in;
    for (const auto& f : files)
      in.push_back({f.first.c_str(), reinterpret_cast<const u8*>(f.second.data()), static_cast<u32>(f.second.size())});
    u32 len = 0;
    u8* image = resources_pack(a_.mem, in.data(), static_cast<u32>(in.size()), &len);
    ASSERT_NE(image, nullptr);
    archive_.assign(image, image + len);
    memory_free(a_.mem, image);
    webstate* ws = messenger_webmade(&a_.m);
    web_forgetfiles(&a_.m);
    resources_free(&ws->res);
    resources_initarchive(&ws->res, a_.mem, archive_.data(), static_cast<u32>(archive_.size()));
  }
  // Runs an outside program while the instances serve; its standard output
  // (and error) and exit status. rounds bound the wait.
  // With stop, the program is ended (and 0 returned) once stop() holds.
  // The program runs in a process group of its own, and whatever of that
  // group is left when it ends (a browser's helpers still writing into its
  // profile) is ended and reaped before RunPeer returns.
  int RunPeer(const std::vector<std::string>& args, std::string* out, u32 rounds = 20000, u32 step = 1,
              std::function<bool()> stop = nullptr) {
    // Orphaned helpers come to this process, so that they can be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    if (rc != 0) {
      close(pipefd[0]);
      return -1;
    }
    fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    int status = -1;
    bool done = false;
    bool stopped = false;
    for (u32 i = 0; i < rounds && !done && !stopped; i++) {
      Pump(step);
      char buf[4096];
      ssize_t r;
      while ((r = read(pipefd[0], buf, sizeof(buf))) > 0) out->append(buf, static_cast<size_t>(r));
      done = waitpid(pid, &status, WNOHANG) == pid;
      stopped = !done && stop && stop();
    }
    if (!done) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EndGroup(pid);
    char buf[4096];
    ssize_t r;
    while ((r = read(pipefd[0], buf, sizeof(buf))) > 0) out->append(buf, static_cast<size_t>(r));
    close(pipefd[0]);
    if (stopped) return 0;
    return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Ends every process left in the group and reaps each one: a member's
  // helpers pass to this process before the member can be reaped, so once
  // nothing of the group is left to reap, nothing of it runs. Helpers that
  // left the group (a crash handler starts a session of its own) have come
  // to this process too, as its only children left: they are ended the
  // same way.
  static void EndGroup(pid_t group) {
    kill(-group, SIGKILL);
    for (;;) {
      pid_t p = waitpid(-group, nullptr, 0);
      if (p > 0 || (p < 0 && errno == EINTR)) continue;
      break;
    }
    for (std::vector<pid_t> left; !(left = Children()).empty();) {
      for (pid_t p : left) kill(p, SIGKILL);
      for (pid_t p : left)
        while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
  }

  // This process's children, from each process's parent field.
  static std::vector<pid_t> Children() {
    std::vector<pid_t> kids;
    DIR* d = opendir("/proc");
    if (d == nullptr) return kids;
    const std::string self = std::to_string(getpid());
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      std::string stat;
      FILE* f = fopen(("/proc/" + std::string(e->d_name) + "/stat").c_str(), "r");
      if (f == nullptr) continue;
      char buf[512];
      size_t n = fread(buf, 1, sizeof(buf), f);
      fclose(f);
      stat.assign(buf, n);
      // "pid (name) state ppid ...": the name may hold blanks and brackets.
      size_t at = stat.rfind(')');
      if (at == std::string::npos || at + 4 > stat.size()) continue;
      size_t ppid = at + 4;
      if (stat.compare(ppid, self.size() + 1, self + " ") == 0) kids.push_back(std::stoi(e->d_name));
    }
    closedir(d);
    return kids;
  }

  Instance a_;
  Instance b_;
  std::vector<int> fds_;
  std::vector<u8> archive_;  // the web root's archive of UseArchive
};

}  // namespace nettest
