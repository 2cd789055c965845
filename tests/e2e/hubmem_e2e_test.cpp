// The hub's memory after a crowd: what the crowd made the hub hold goes
// back to the system once the crowd has gone, even when it was killed in the
// middle of sending.
#include "e2e/peluxfix.h"
#include "modules/messenger/linkcodes.h"
#include "support/memhooks.h"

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
// handshake in one write, answered before the next) under the name name;
// the socket, or -1.
int OpenLink(int port, const std::string& name) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u16>(port));
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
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
  return s;
}

class HubMemory : public Hub {
 protected:
  // A crowd of linked peers in a process of its own: each sends all but the
  // last 16 bytes of a frame of flen bytes. Runs until it is killed; ready
  // once every link has sent what it sends.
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
    for (int i = 0; i < links; i++) {
      int s = OpenLink(port_, "crowd" + std::to_string(getpid()) + "_" + std::to_string(i));
      if (s >= 0) SendAll(s, frame.data(), frame.size());
    }
    char r = 'r';
    if (write(p[1], &r, 1) != 1) _exit(1);
    for (;;) pause();
  }
};

TEST_F(HubMemory, ACrowdKilledInTheMiddleLeavesNoMemoryBehind) {
  MEMHOOKS_SKIP_IF_MALLOC();  // malloc and the sanitizer keep what they are given back
  ASSERT_TRUE(StoreTcpServer(1, static_cast<u32>(port_)));
  std::string hubout;
  pid_t hub = StartOwner(env_, run_ + "/pelux/pelux.pipe", &hubout);
  ASSERT_TRUE(Until([&] { return Count(Page("getstates"), "ID ") == 2; })) << testutil_readfile(hubout);
  // At rest: what serving a page takes is there before the crowd.
  Page("getstates");
  const u64 rest = AnonKb(hub);
  u64 peak = rest;
  for (int round = 0; round < 4; round++) {
    int ready = -1;
    pid_t crowd = Crowd(24, 4u << 20, &ready);
    ASSERT_GT(crowd, 0);
    running_.push_back(crowd);
    // Killed in the middle: once every link sent its bytes, or after 20 s.
    pollfd p{ready, POLLIN, 0};
    poll(&p, 1, 20000);
    close(ready);
    peak = std::max(peak, AnonKb(hub));
    kill(crowd, SIGKILL);
    Wait(crowd, 60);
  }
  // Another client is served, and what the crowd took goes back.
  EXPECT_EQ(Count(Page("getstates"), "ID "), 2u);
  u64 now = 0;
  auto start = std::chrono::steady_clock::now();
  Until([&] { return (now = AnonKb(hub)) < rest + 8192; }, 120);
  long secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  printf("hub: at rest %llu KB, at the peak %llu KB, %llu KB %ld s after\n", static_cast<unsigned long long>(rest),
         static_cast<unsigned long long>(peak), static_cast<unsigned long long>(now), secs);
  // One address: the memory budget holds it to its share (8 MB) and what
  // the links read meanwhile.
  EXPECT_GT(peak, rest + 6144) << "the crowd never grew the hub";
  EXPECT_LT(now, rest + 8192) << "rest " << rest << " KB, peak " << peak << " KB";
  Stop(hub, hubout);
}

}  // namespace
