// The hub's memory after floods: what a flood made the hub hold goes back to
// the system within a minute of its end, to within 4 MB of what the hub held
// at rest, and stays back (nothing fills the pages given back again), also
// after peers killed in the middle of sending.
#include <poll.h>

#include "e2e/peluxfix.h"
#include "modules/message.h"
#include "modules/messenger/linkcodes.h"

namespace {

// The hub's own memory in RAM (anonymous pages), in KB; 0 once it is gone.
u64 AnonKb(pid_t pid) {
  std::string status = testutil_readfile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("RssAnon:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 8));
}

bool SendAll(int fd, const u8* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, u8* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A peer that opens a link as another instance would (each step of the
// handshake in one write, answered before the next) under the name name,
// from the loopback address from (host order); the socket, or -1. *hub: the
// hub's instance name.
int OpenLink(int port, const std::string& name, std::string* hub = nullptr, u32 from = INADDR_LOOPBACK) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(from);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u16>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return close(s), -1;
  const u8 namelen = static_cast<u8>(name.size() + 1);
  u8 step1[11] = {'v', 'x', '3', 1, 2, 3, 4, 5, 6, 1, namelen};
  u8 step2[17];
  if (!SendAll(s, step1, sizeof(step1)) || !ReadAll(s, step2, sizeof(step2))) return close(s), -1;
  u16 theirs[3];
  for (u32 i = 0; i < 3; i++) theirs[i] = static_cast<u16>(step2[9 + 2 * i] | (step2[10 + 2 * i] << 8));
  u8 step3[10] = {'v', 'x', '3'};
  linkcodes_answer(theirs, 3, step3 + 3);
  step3[9] = 3;
  u8 hubname[256];
  if (!SendAll(s, step3, sizeof(step3)) || !ReadAll(s, hubname, step2[16])) return close(s), -1;
  if (!SendAll(s, reinterpret_cast<const u8*>(name.c_str()), namelen)) return close(s), -1;
  if (hub != nullptr)
    hub->assign(reinterpret_cast<const char*>(hubname), strnlen(reinterpret_cast<const char*>(hubname), step2[16]));
  return s;
}

// The frame of a named message without values, from sender to dest.
std::string NamedFrame(const std::string& sender, const std::string& dest, const std::string& name) {
  auto text = [](size_t len) { return static_cast<u32>((len + 4) & ~size_t{3}); };
  const u32 total = (40 + text(sender.size()) + text(dest.size()) + text(name.size()) + 15) & ~15u;
  std::string f(total, '\0');
  auto put32 = [&](u32 at, u32 v) {
    for (u32 k = 0; k < 4; k++) f[at + k] = static_cast<char>(v >> (8 * k));
  };
  memcpy(f.data(), "vx3", 4);
  put32(4, total);
  put32(8, MSG_NAMED);
  u32 at = 40;
  for (auto [field, t] : {std::pair{16u, &sender}, std::pair{20u, &dest}, std::pair{12u, &name}}) {
    put32(field, at);
    f.replace(at, t->size(), *t);
    at += text(t->size());
  }
  return f;
}

class HubMemory : public Hub, public ::testing::WithParamInterface<u32> {
 public:
  // 512 connections loading the page for 10 s, each page a session and
  // notices for the web host.
  void Pages() {
    std::string out = Sh("wrk -t2 -c512 -d10s " + Url("") + " 2>&1");
    EXPECT_NE(out.find("requests in"), std::string::npos) << out;
    printf("%s", out.c_str());
  }

  // 16 links, each from an address of its own, that ask the lamps for
  // their list again and again and never read the answers, until the hub has
  // ended every one (or 150 s).
  void NeverRead() {
    std::vector<int> fds;
    std::vector<std::string> bursts;
    for (int i = 0; i < 16; i++) {
      std::string hub, name = "flood" + std::to_string(i);
      int s = OpenLink(port_, name, &hub, INADDR_LOOPBACK + 0x100 + 1 + static_cast<u32>(i));
      ASSERT_GE(s, 0);
      fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
      fds.push_back(s);
      std::string frame = NamedFrame(name + ".probe", hub + ".lamps", "intlist");
      bursts.emplace_back();
      for (int k = 0; k < 1000; k++) bursts.back() += frame;
    }
    std::vector<size_t> off(fds.size(), 0);
    std::vector<bool> hadfin(fds.size(), false);
    size_t open = fds.size();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (open != 0 && std::chrono::steady_clock::now() < end) {
      std::vector<pollfd> ready;
      for (size_t i = 0; i < fds.size(); i++) {
        if (fds[i] < 0) continue;
        ssize_t w = send(fds[i], bursts[i].data() + off[i], bursts[i].size() - off[i], MSG_NOSIGNAL);
        char x;
        bool gone = w < 0 ? errno != EAGAIN : recv(fds[i], &x, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
        if (w > 0) off[i] = (off[i] + static_cast<size_t>(w)) % bursts[i].size();
        if (gone) {
          close(fds[i]);
          fds[i] = -1;
          open--;
        } else {
          ready.push_back({fds[i], static_cast<short>(hadfin[i] ? POLLOUT : POLLOUT | POLLRDHUP), 0});
        }
      }
      // Sleeps until a link takes more or the hub ends one (an end shows
      // once, then the next send fails), not a look every millisecond at
      // links that stay full for tens of seconds.
      if (!ready.empty() && poll(ready.data(), ready.size(), 100) > 0) {
        for (const pollfd& r : ready)
          if (r.revents & POLLRDHUP)
            for (size_t i = 0; i < fds.size(); i++)
              if (fds[i] == r.fd) hadfin[i] = true;
      }
    }
    EXPECT_EQ(open, 0u) << "the hub still holds links that never read";
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }

  // 20 rounds of a crowd of 24 links, each from an address of its own and
  // sending a frame of 4 MB but its last 16 bytes, killed in the middle of
  // it.
  void Killed() {
    for (int round = 0; round < 20; round++) {
      int ready = -1;
      pid_t crowd = Crowd(24, 4u << 20, &ready);
      ASSERT_GT(crowd, 0);
      running_.push_back(crowd);
      pollfd p{ready, POLLIN, 0};
      poll(&p, 1, 20000);
      close(ready);
      kill(crowd, SIGKILL);
      Wait(crowd, 60);
    }
  }

 private:
  // A crowd of linked peers in a process of its own: each sends all but the
  // last 16 bytes of a frame of flen bytes. Runs until it is killed; ready
  // once every link has sent what it sends, or the hub has taken nothing
  // for a second (its budget holds them back).
  pid_t Crowd(int links, u32 flen, int* ready) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid != 0) {
      close(p[1]);
      *ready = p[0];
      return pid;
    }
    close(p[0]);
    std::vector<u8> frame(flen - 16, 0);
    memcpy(frame.data(), "vx3", 4);
    for (u32 k = 0; k < 4; k++) frame[4 + k] = static_cast<u8>(flen >> (8 * k));
    std::vector<int> socks;
    for (int i = 0; i < links; i++) {
      int s = OpenLink(port_, "crowd" + std::to_string(getpid()) + "_" + std::to_string(i), nullptr,
                       INADDR_LOOPBACK + 0x200 + 1 + static_cast<u32>(i));
      if (s < 0) continue;
      fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
      socks.push_back(s);
    }
    std::vector<size_t> sent(socks.size(), 0);
    for (auto idle = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - idle < std::chrono::seconds(1);) {
      bool all = true;
      for (size_t i = 0; i < socks.size(); i++) {
        ssize_t w = send(socks[i], frame.data() + sent[i], frame.size() - sent[i], MSG_NOSIGNAL);
        if (w > 0) {
          sent[i] += static_cast<size_t>(w);
          idle = std::chrono::steady_clock::now();
        }
        all = all && sent[i] == frame.size();
      }
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char r = 'r';
    if (write(p[1], &r, 1) != 1) _exit(1);
    for (;;) pause();
  }
};

const struct HubFlood {
  const char* what;
  void (HubMemory::*run)();
} kHubFloods[] = {
    {"512 connections load the page", &HubMemory::Pages},
    {"16 links never read their answers", &HubMemory::NeverRead},
    {"20 crowds killed in the middle of sending", &HubMemory::Killed},
};

// The most a flood may add to the hub's memory at rest: the peers' memory
// budget (32 MB) and the hub's fixed buffers, however fast the machine lets
// the flood come.
const u64 kPeakKb = 48 << 10;

// A row each. The peak stays within kPeakKb of rest; within a minute of the
// flood's end the hub is back within 4 MB of rest, and stays there. Over
// malloc (the sanitizer's build) the floods run for what the sanitizer
// finds and another client must be served after them, but malloc and the
// sanitizer keep what they are given back: the memory is not looked at.
TEST_P(HubMemory, GivesAFloodsMemoryBackAndKeepsItBack) {
#ifdef ZIDIR3_MALLOC_MEMORY
  const bool figures = false;
#else
  const bool figures = true;
#endif
  const HubFlood& f = kHubFloods[GetParam()];
  SCOPED_TRACE(f.what);
  const u32 everynetwork = 2;  // peers from other loopback addresses
  ASSERT_TRUE(StoreTcpServer(everynetwork, static_cast<u32>(port_)));
  std::string hubout;
  pid_t hub = StartOwner(env_, run_ + "/pelux/pelux.pipe", &hubout);
  ASSERT_TRUE(Until([&] { return Count(Page("getstates"), "ID ") == 2; })) << testutil_readfile(hubout);
  // At rest: what serving the page and the lamps' states takes is there
  // before the flood, and the loop has given back what those left.
  Sh("curl -s -o /dev/null " + Url("") + " " + Url("pelux.js"));
  Page("getstates");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const u64 rest = AnonKb(hub);
  std::atomic<u64> peak{rest};
  std::atomic<bool> flooding{true};
  std::thread watch([&] {
    while (flooding) {
      peak = std::max<u64>(peak, AnonKb(hub));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  (this->*f.run)();
  flooding = false;
  watch.join();
  // Another client is served, and within a minute the memory is back.
  EXPECT_EQ(Count(Page("getstates"), "ID "), 2u);
  if (!figures) return Stop(hub, hubout);
  const u64 bound = rest + 4096;
  u64 now = 0;
  auto start = std::chrono::steady_clock::now();
  const bool back = Until([&] { return (now = AnonKb(hub)) <= bound; }, 60);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // And it stays back: the pages given back are not filled again behind the
  // hub's back (by the system merging them into huge pages).
  u64 later = now;
  for (int i = 0; back && i < 60; i++) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    later = std::max(later, AnonKb(hub));
  }
  printf("[ figures  ] %s: at rest %llu KB, peak %llu KB, %llu KB after %.1f s, at most %llu KB the minute after\n",
         f.what, static_cast<unsigned long long>(rest), static_cast<unsigned long long>(peak.load()),
         static_cast<unsigned long long>(now), secs, static_cast<unsigned long long>(later));
  EXPECT_LE(peak.load(), rest + kPeakKb) << "rest " << rest << " KB";
  EXPECT_TRUE(back) << "rest " << rest << " KB, still " << now << " KB a minute after the flood";
  EXPECT_LE(later, bound) << "rest " << rest << " KB: the memory came back and grew again";
  Stop(hub, hubout);
}

INSTANTIATE_TEST_SUITE_P(Floods, HubMemory, ::testing::Range(0u, static_cast<u32>(std::size(kHubFloods))));

}  // namespace
