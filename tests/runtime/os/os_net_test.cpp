#include "runtime/os/os_net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.h"

namespace {

int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// Every test gets its own runtime folder, as a user session would.
class Pipes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.made());
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  std::string Path(const char* name) { return root_ + "/pelux/" + name + ".pipe"; }
  testutil_savedenv keep_{"XDG_RUNTIME_DIR"};
  testutil_tempdir tmp_{"netpipe"};
  const std::string root_ = tmp_.path();
};

TEST_F(Pipes, ServerAndClientExchangeUntilOneEndCloses) {
  EXPECT_EQ(os_openpipe("inst"), 0u) << "no server yet: this is the first instance";
  u64 server = os_createpipeserver("inst");
  ASSERT_NE(server, 0u);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/pelux").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  u8 ok = 0;
  EXPECT_EQ(os_peekpipe(server, &ok), 0u);
  EXPECT_EQ(ok, 0);
  u64 client = os_openpipe("inst");
  ASSERT_NE(client, 0u);
  u64 conn = os_peekpipe(server, &ok);
  ASSERT_NE(conn, 0u);
  EXPECT_EQ(ok, 1);

  char buf[16];
  EXPECT_EQ(os_readpipe(conn, buf, sizeof(buf)), -2);
  EXPECT_EQ(os_writepipe(client, "hello", 5), 5);
  EXPECT_EQ(os_readpipe(conn, buf, 3), 3);
  EXPECT_EQ(os_readpipe(conn, buf, sizeof(buf)), 2);
  EXPECT_EQ(std::string(buf, 2), "lo");
  EXPECT_EQ(os_writepipe(conn, "x", 1), 1);
  EXPECT_EQ(os_readpipe(client, buf, sizeof(buf)), 1);

  os_closepipe(client);
  EXPECT_EQ(os_readpipe(conn, buf, sizeof(buf)), -1);
  EXPECT_EQ(os_writepipe(conn, "x", 1), -2) << "and no SIGPIPE";
  os_closepipe(conn);
  os_closepipeserver(server);
  EXPECT_NE(stat(Path("inst").c_str(), &st), 0) << "the socket file goes with its server";
  EXPECT_EQ(os_openpipe("inst"), 0u);
}

TEST_F(Pipes, FullPipeTakesNothingMore) {
  u64 server = os_createpipeserver("full");
  u64 client = os_openpipe("full");
  u8 ok = 0;
  u64 conn = os_peekpipe(server, &ok);
  ASSERT_NE(conn, 0u);
  std::string chunk(65536, 'z');
  i32 r = 1;
  for (int i = 0; i < 1000 && r > 0; i++) r = os_writepipe(client, chunk.data(), static_cast<u32>(chunk.size()));
  EXPECT_EQ(r, 0);
  os_closepipe(client);
  os_closepipe(conn);
  os_closepipeserver(server);
}

TEST_F(Pipes, LiveServerKeepsItsNameAndStaleFileIsReplaced) {
  u64 first = os_createpipeserver("one");
  ASSERT_NE(first, 0u);
  EXPECT_EQ(os_createpipeserver("one"), 0u) << "a second instance must not take over a live name";

  // A server that ended without cleaning up leaves its socket file behind.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string p = Path("stale");
  strcpy(sa.sun_path, p.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  close(fd);
  EXPECT_EQ(os_openpipe("stale"), 0u);
  u64 second = os_createpipeserver("stale");
  ASSERT_NE(second, 0u);
  u64 client = os_openpipe("stale");
  EXPECT_NE(client, 0u);
  os_closepipe(client);
  os_closepipeserver(second);
  os_closepipeserver(first);
}

// The socket file appears only once its server listens: a client that finds
// the name is never refused as though the file were left by a dead
// instance, however closely it follows the server's start. (A client that
// finds the name just as its server closes is refused, rightly: the client
// holds off while a server closes.)
TEST_F(Pipes, NameAppearsOnlyOnceItsServerListens) {
  std::string p = Path("gap");
  std::atomic<bool> stop{false}, hold{false};
  std::atomic<int> refused{0}, connected{0}, holding{0}, tries{0};
  // The client connects in a loop from before each server starts until it
  // has tried twice after the start, and holds while the server serves and
  // closes; the two sides hand over by waiting on the counters, not by
  // spinning, which on a loaded machine burns the time slice the other side
  // needs.
  std::thread client([&] {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, p.c_str());
    while (!stop.load()) {
      if (hold.load()) {
        holding++;
        holding.notify_one();
        hold.wait(true);
        continue;
      }
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0)
        connected++;
      else if (errno == ECONNREFUSED)
        refused++;
      close(fd);
      tries++;
      tries.notify_one();
    }
  });
  for (int i = 0; i < 3000 && refused.load() == 0; i++) {
    u64 server = os_createpipeserver("gap");
    ASSERT_NE(server, 0u);
    const int started = tries.load();
    for (int now = started; now <= started + 1; now = tries.load()) tries.wait(now);
    const int seen = holding.load();
    hold = true;
    for (int now = seen; now <= seen; now = holding.load()) holding.wait(now);
    for (u64 c; (c = os_peekpipe(server, nullptr)) != 0;) os_closepipe(c);
    os_closepipeserver(server);
    const int tried = tries.load();
    hold = false;
    hold.notify_one();
    for (int now = tried; now <= tried; now = tries.load()) tries.wait(now);
  }
  stop = true;
  hold.notify_one();
  client.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_GT(connected.load(), 0);
  // Nothing of the temporary names is left in the folder.
  DIR* d = opendir((root_ + "/pelux").c_str());
  ASSERT_NE(d, nullptr);
  int files = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') files++;
  closedir(d);
  EXPECT_EQ(files, 0);
}

// Near the socket path's limit there is no room for the temporary name: the
// server is made under its real name at once, and still serves and goes.
TEST_F(Pipes, LongNamesServeAndLeaveNothing) {
  u32 room = sizeof(sockaddr_un::sun_path) - 1 - static_cast<u32>(Path("").size());
  if (room > OS_PIPENAMEMAX) room = OS_PIPENAMEMAX;
  for (u32 len : {1u, room - 16, room - 5, room}) {
    SCOPED_TRACE(len);
    std::string name(len, 'n');
    u64 server = os_createpipeserver(name.c_str());
    ASSERT_NE(server, 0u);
    u64 client = os_openpipe(name.c_str());
    EXPECT_NE(client, 0u);
    os_closepipe(client);
    os_closepipeserver(server);
    EXPECT_NE(access(Path(name.c_str()).c_str(), F_OK), 0) << "socket file left behind";
  }
}

// Needs root to act as a second user; skipped otherwise.
TEST_F(Pipes, PeerOfAnotherUserIsRefusedBothWays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  const uid_t nobody = 65534;
  u64 server = os_createpipeserver("guarded");
  ASSERT_NE(server, 0u);
  std::string dir = root_ + "/pelux";
  // Let the other user reach the socket, as a careless setup would.
  ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
  ASSERT_EQ(chmod(Path("guarded").c_str(), 0777), 0);
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  std::string foreign = root_ + "/foreign.sock";
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  pid_t child = fork();
  if (child == 0) {
    alarm(10);  // never outlives a failed test
    close(done[1]);
    if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) _exit(2);
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, Path("guarded").c_str());
    if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) _exit(3);
    // And a server of its own, which the test moves into the folder.
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un fa{};
    fa.sun_family = AF_UNIX;
    strcpy(fa.sun_path, foreign.c_str());
    if (bind(l, reinterpret_cast<sockaddr*>(&fa), sizeof(fa)) != 0 || listen(l, 4) != 0) _exit(4);
    char b = 1;
    if (write(ready[1], &b, 1) != 1) _exit(5);
    char x;
    b = read(c, &x, 1) == 0 ? 1 : 0;  // the refusal closes the connection
    if (write(ready[1], &b, 1) != 1) _exit(6);
    (void)read(done[0], &x, 1);  // keeps the own server alive till then
    _exit(0);
  }
  close(done[0]);
  char b = 0;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  u8 ok = 0;
  EXPECT_EQ(os_peekpipe(server, &ok), 0u);
  EXPECT_EQ(ok, 0);
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  EXPECT_EQ(b, 1) << "the refused client saw its connection end";

  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  ASSERT_EQ(rename(foreign.c_str(), Path("theirs").c_str()), 0);
  int raw = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, Path("theirs").c_str());
  EXPECT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << "the foreign server is alive";
  close(raw);
  EXPECT_EQ(os_openpipe("theirs"), 0u) << "a server of another user is not ours";
  close(done[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(ready[0]);
  close(ready[1]);
  os_closepipeserver(server);
}

TEST_F(Pipes, NamesThatCouldLeaveTheFolderAreRefused) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"pelux", true}, {"a-b_c.d:e", true}, {"..", true},  // stays "...pipe" inside the folder
      {"", false},     {"../x", false},     {"a/b", false}, {"a b", false}, {"\xC3\xA9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(os_pipenamevalid(c.name), c.valid) << c.name;
  EXPECT_TRUE(os_pipenamevalid(std::string(OS_PIPENAMEMAX, 'a').c_str()));
  EXPECT_FALSE(os_pipenamevalid(std::string(OS_PIPENAMEMAX + 1, 'a').c_str()));
  EXPECT_EQ(os_createpipeserver("../escape"), 0u);
  EXPECT_EQ(os_openpipe("../escape"), 0u);
  char path[108];
  ASSERT_TRUE(os_pipepath("..", path, sizeof(path)));
  EXPECT_EQ(std::string(path), Path(".."));
}

// Whatever stands where the pipe folder goes, unless it is a folder of this
// user that nobody else may enter, is refused with a line that names it:
// another user may have put it there first.
TEST_F(Pipes, PreparedFolderIsRefused) {
  const uid_t nobody = 65534;
  std::string dir = root_ + "/pelux";
  std::string own = root_ + "/own";
  std::string theirs = root_ + "/theirs";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(theirs.c_str(), nobody, nobody), 0);
  }
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* why;
  };
  const Case cases[] = {
      {"open to others",
       [&] {
         ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
       },
       "others may enter it"},
      {"link to an own folder", [&] { ASSERT_EQ(symlink(own.c_str(), dir.c_str()), 0); }, "a link"},
      {"link to a foreign folder", [&] { ASSERT_EQ(symlink(theirs.c_str(), dir.c_str()), 0); }, "a link"},
      {"dangling link", [&] { ASSERT_EQ(symlink((root_ + "/none").c_str(), dir.c_str()), 0); }, "a link"},
      {"file", [&] { testutil_writefile(dir, "x"); }, "not a folder"},
      {"fifo", [&] { ASSERT_EQ(mkfifo(dir.c_str(), 0600), 0); }, "not a folder"},
      {"another user's folder",
       [&] {
         ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
         ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0);
       },
       "owned by another user"},
  };
  for (const Case& c : cases) {
    if (!root && std::string(c.why) == "owned by another user") continue;  // only root can give folders away
    c.make();
    testutil_capture cap;
    EXPECT_EQ(os_createpipeserver("x"), 0u) << c.what;
    EXPECT_EQ(os_openpipe("x"), 0u) << c.what;
    char path[OS_PIPEPATHCAP];
    EXPECT_FALSE(os_pipepath("x", path, sizeof(path))) << c.what;
    std::string log = cap.text();
    EXPECT_NE(log.find("pipe folder " + dir + " refused: " + c.why), std::string::npos) << c.what << ": " << log;
    EXPECT_EQ(access((theirs + "/x.pipe").c_str(), F_OK), -1) << c.what;
    EXPECT_EQ(access((own + "/x.pipe").c_str(), F_OK), -1) << c.what;
    testutil_removetree(dir);
  }
}

// The folder that holds the pipes' folder: XDG_RUNTIME_DIR when it is an
// absolute path, else the data folder; either must be a folder of this user
// (a runtime folder kept from another account through sudo is not), and the
// socket path must fit.
TEST_F(Pipes, WhereThePipesGo) {
  std::string data = root_ + "/data";
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
  std::string foreign = root_ + "/foreign";
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }
  // Deep enough that "NAME.pipe" no longer fits in a socket path.
  std::string deep = root_ + "/" + std::string(90, 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  struct Case {
    std::string xdg;  // "-": unset
    std::string datafolder;
    std::string path;  // "" refused
    const char* line;  // in the log when refused
  };
  const Case cases[] = {
      {root_, data, root_ + "/pelux/p.pipe", nullptr},
      {"-", data, data + "/run/p.pipe", nullptr},
      {"", data, data + "/run/p.pipe", nullptr},
      {"relative/dir", data, data + "/run/p.pipe", nullptr},
      {"-", "", "", "no pipe folder: XDG_RUNTIME_DIR is not set"},
      {"-", "relative", "", "no pipe folder"},
      {root_ + "/missing", data, "", "pipe folder parent"},
      {root ? foreign : "/", data, "", "not a folder of this user"},
      {"-", deep, "", "characters, at most 107"},
  };
  for (const Case& c : cases) {
    std::string label = c.xdg + " / " + c.datafolder;
    if (c.xdg != "-")
      setenv("XDG_RUNTIME_DIR", c.xdg.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    os_pipesetdatafolder(c.datafolder.c_str());
    testutil_capture cap;
    char path[OS_PIPEPATHCAP];
    bool ok = os_pipepath("p", path, sizeof(path));
    std::string log = cap.text();
    if (c.path.empty()) {
      EXPECT_FALSE(ok) << label;
      EXPECT_NE(log.find(c.line), std::string::npos) << label << ": " << log;
    } else {
      ASSERT_TRUE(ok) << label << ": " << log;
      EXPECT_EQ(std::string(path), c.path) << label;
      struct stat st;
      ASSERT_EQ(lstat(c.path.substr(0, c.path.rfind('/')).c_str(), &st), 0) << label;
      EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700) << label;
    }
  }
  os_pipesetdatafolder(nullptr);
}

// The address a listening socket took.
sockaddr_in BoundTo(i64 server) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  EXPECT_EQ(getsockname(static_cast<int>(server - 1), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  return sa;
}

TEST(Sockets, ConnectSendReceiveClose) {
  i64 server = os_socketlisten(0, 0, 1);
  ASSERT_GE(server, 1);
  sockaddr_in sa = BoundTo(server);
  EXPECT_EQ(ntohl(sa.sin_addr.s_addr), 0x7f000001u) << "localonly binds loopback";
  u32 port = ntohs(sa.sin_port);

  u8 peer[4] = {9, 9, 9, 9};
  EXPECT_LT(os_socketaccept(server, peer), 1);
  i64 client = os_socketconnect(127, 0, 0, 1, port, 0, 8192);
  ASSERT_GE(client, 1);
  char buf[8];
  EXPECT_EQ(os_socketrecv(client, buf, sizeof(buf)), -2);
  i64 conn = -1;
  for (int i = 0; i < 1000 && conn < 1; i++) conn = os_socketaccept(server, peer);
  ASSERT_GE(conn, 1);
  EXPECT_EQ(peer[0], 127);
  EXPECT_EQ(peer[3], 1);

  EXPECT_EQ(os_socketsend(client, "abc", 3), 3);
  i32 r = -2;
  for (int i = 0; i < 100000 && r == -2; i++) r = os_socketrecv(conn, buf, sizeof(buf));
  EXPECT_EQ(r, 3);
  os_socketclose(client);
  r = -2;
  for (int i = 0; i < 100000 && r == -2; i++) r = os_socketrecv(conn, buf, sizeof(buf));
  EXPECT_EQ(r, 0) << "orderly close";
  // The peer has gone: a send fails (sooner or later) without a SIGPIPE.
  r = 0;
  for (int i = 0; i < 100 && r >= 0; i++) r = os_socketsend(conn, "abc", 3);
  EXPECT_EQ(r, -1);
  os_socketclose(conn);
  os_socketclose(server);
}

// Who is at the other end of a loopback connection, as the kernel's socket
// table says: this user from an IPv4 socket and from an IPv6 one at the
// mapped address, another user (a child that became nobody) by its id.
TEST(Sockets, PeerUserOfALoopbackConnection) {
  i64 server = os_socketlisten(0, 0, 1);
  ASSERT_GE(server, 1);
  const sockaddr_in sa = BoundTo(server);
  auto accepted = [&] {
    u8 peer[4];
    i64 conn = -1;
    for (int i = 0; i < 100000 && conn < 1; i++) conn = os_socketaccept(server, peer);
    return conn;
  };
  i64 mine = os_socketconnect(127, 0, 0, 1, ntohs(sa.sin_port), 0, 0);
  i64 conn = accepted();
  ASSERT_GE(conn, 1);
  u32 uid = 99;
  EXPECT_EQ(os_socketpeerisuser(conn, &uid), 1);
  EXPECT_EQ(uid, static_cast<u32>(geteuid()));
  os_socketclose(conn);
  os_socketclose(mine);

  int six = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 s6{};
  s6.sin6_family = AF_INET6;
  s6.sin6_port = sa.sin_port;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &s6.sin6_addr), 1);
  ASSERT_EQ(connect(six, reinterpret_cast<sockaddr*>(&s6), sizeof(s6)), 0);
  conn = accepted();
  ASSERT_GE(conn, 1);
  EXPECT_EQ(os_socketpeerisuser(conn), 1);
  os_socketclose(conn);
  close(six);

  if (geteuid() == 0) {
    const uid_t nobody = 65534;
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
      alarm(10);  // never outlives a failed test
      close(done[1]);
      if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) _exit(2);
      int c = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(c, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) _exit(3);
      char x;
      (void)read(done[0], &x, 1);
      _exit(0);
    }
    close(done[0]);
    conn = accepted();
    ASSERT_GE(conn, 1);
    EXPECT_EQ(os_socketpeerisuser(conn, &uid), 0);
    EXPECT_EQ(uid, static_cast<u32>(nobody));
    close(done[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    os_socketclose(conn);
  }
  os_socketclose(server);
}

// Becomes user (a no-op when it is this process's already); false when it
// cannot.
bool BecomeUser(uid_t user) {
  return geteuid() == user || (setresgid(user, user, user) == 0 && setresuid(user, user, user) == 0);
}

// What a loopback server running as user server learns of a client of user
// client that sent a byte and closed its socket before the connection was
// accepted. With timewait the client's end of the connection was shut and
// acknowledged before the close, which leaves it in TIME_WAIT; else a long
// FIN_WAIT2 timeout keeps the closed socket itself. Both run in child
// processes; 9 when the test could not set it up.
i32 OwnerOfAClosedClient(uid_t server, uid_t client, bool timewait) {
  pid_t child = fork();
  if (child == 0) {
    alarm(10);  // never outlives a failed test
    if (!BecomeUser(server)) _exit(1);
    i64 listener = os_socketlisten(0, 0, 1);
    if (listener < 1) _exit(2);
    const sockaddr_in sa = BoundTo(listener);
    pid_t sender = fork();
    if (sender == 0) {
      if (!BecomeUser(client)) _exit(1);
      int c = socket(AF_INET, SOCK_STREAM, 0);
      // Seconds in FIN_WAIT2: up to 60 the closed end becomes a TIME_WAIT
      // entry, beyond it the socket stays.
      int finwait = timewait ? 30 : 120;
      if (setsockopt(c, IPPROTO_TCP, TCP_LINGER2, &finwait, sizeof(finwait)) != 0 ||
          connect(c, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 || write(c, "x", 1) != 1)
        _exit(1);
      if (timewait) {
        shutdown(c, SHUT_WR);
        tcp_info info{};
        socklen_t len = sizeof(info);
        for (int i = 0; i < 10000 && info.tcpi_state != TCP_FIN_WAIT2; i++) {
          usleep(1000);
          if (getsockopt(c, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) _exit(2);
        }
        if (info.tcpi_state != TCP_FIN_WAIT2) _exit(3);
      }
      close(c);
      _exit(0);
    }
    int status = -1;
    if (waitpid(sender, &status, 0) != sender || !WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(3);
    u8 peer[4];
    i64 conn = -1;
    for (int i = 0; i < 100000 && conn < 1; i++) conn = os_socketaccept(listener, peer);
    if (conn < 1) _exit(4);
    _exit(os_socketpeerisuser(conn) + 10);
  }
  int status = -1;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) < 9) return 9;
  return WEXITSTATUS(status) - 10;
}

// A socket closed before the accept has no owner left; the kernel shows it
// as root's, which says nothing of who sent: its user cannot be told,
// neither by a server of root's (whoever sent) nor by one of another user.
// Where a newer kernel keeps the maker of the closed socket (an id other
// than root's) that is believed: the user's own quick request is the
// user's, another user's is not root's.
TEST(Sockets, PeerThatClosedBeforeTheAcceptIsNeverTakenForRoot) {
  const uid_t me = geteuid(), nobody = 65534;
  struct Case {
    uid_t server, client;
    bool timewait;
    std::vector<i32> allowed;
  };
  const Case cases[] = {
      {me, me, true, {-1}}, {0, nobody, true, {-1}},     {nobody, nobody, true, {-1}},
      {0, 0, false, {-1}},  {0, nobody, false, {0, -1}}, {nobody, nobody, false, {1, -1}},
  };
  for (const Case& k : cases) {
    if (me != 0 && (k.server != me || k.client != me)) continue;
    SCOPED_TRACE(::testing::Message() << "server " << k.server << ", client " << k.client
                                      << (k.timewait ? ", TIME_WAIT" : ", closed socket"));
    i32 owner = OwnerOfAClosedClient(k.server, k.client, k.timewait);
    ASSERT_NE(owner, 9) << "set-up";
    EXPECT_NE(std::find(k.allowed.begin(), k.allowed.end(), owner), k.allowed.end()) << owner;
  }
}

TEST(Sockets, RefusedConnectionIsAnError) {
  i64 server = os_socketlisten(0, 0, 1);
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(static_cast<int>(server - 1), reinterpret_cast<sockaddr*>(&sa), &len);
  os_socketclose(server);
  i64 s = os_socketconnect(127, 0, 0, 1, ntohs(sa.sin_port), 0, 0);
  ASSERT_GE(s, 1);
  char buf[4];
  i32 r = -2;
  for (int i = 0; i < 100000 && r == -2; i++) r = os_socketrecv(s, buf, sizeof(buf));
  EXPECT_EQ(r, -1);
  os_socketclose(s);
}

TEST(Sockets, HeldPortGivesMinus3AndLeavesNoDescriptor) {
  i64 held = os_socketlisten(0, 0, 0);
  ASSERT_GE(held, 1);
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(static_cast<int>(held - 1), reinterpret_cast<sockaddr*>(&sa), &len);
  EXPECT_EQ(sa.sin_addr.s_addr, 0u);
  int before = OpenFds();
  EXPECT_EQ(os_socketlisten(ntohs(sa.sin_port), 0, 0), -3);
  EXPECT_EQ(OpenFds(), before);
  os_socketclose(held);
}

TEST(Sockets, AbsentNetwork) {
  os_socketsetmissing(true);
  EXPECT_EQ(os_socketconnect(127, 0, 0, 1, 80, 0, 0), -2);
  EXPECT_EQ(os_socketlisten(0, 0, 1), -1);
  u8 out[4];
  EXPECT_FALSE(os_gethostbyname("localhost", out));
  os_socketsetmissing(false);
}

TEST(Sockets, NamesAndLocalAddresses) {
  u8 out[4] = {};
  EXPECT_TRUE(os_gethostbyname("127.0.0.1", out));
  EXPECT_EQ(out[0], 127);
  EXPECT_FALSE(os_gethostbyname("0.0.0.0", out)) << "first byte 0 counts as unresolved";
  EXPECT_FALSE(os_gethostbyname("", out)) << "resolves nothing, without asking a name server";

  u8 all[OS_MAXLOCALADDR][4];
  u32 n = os_localaddresses(all);
  u8 first[4] = {1, 2, 3, 4};
  os_localaddress(first);
  if (n == 0) {
    EXPECT_EQ(first[0] | first[1] | first[2] | first[3], 0);
  } else {
    EXPECT_EQ(memcmp(first, all[0], 4), 0);
    for (u32 i = 0; i < n; i++) EXPECT_NE(all[i][0], 127) << "loopback is left out";
  }
}

}  // namespace

// The kernel's wait set: what it holds ready, by tag, as its watches change
// and its handles close and their numbers come back.
TEST(WaitSet, ReportsWhatIsReadyAsTheWatchesChange) {
  u64 set = os_waitsetopen();
  ASSERT_NE(set, 0u);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  const u64 a = static_cast<u64>(sv[0]) + 1;
  u64 tags[8];
  u8 ready[8];
  auto wait0 = [&] {
    u8 r = 0;
    return os_socketwait(&set, nullptr, &r, 1, 0) > 0 && r != 0;
  };
  ASSERT_TRUE(os_waitsetwatch(set, a, 0, OS_WAITREAD, 7));
  EXPECT_FALSE(wait0());
  EXPECT_EQ(os_waitsetready(set, tags, ready, 8), 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_TRUE(wait0()) << "the set's own handle is ready when one of its handles is";
  ASSERT_EQ(os_waitsetready(set, tags, ready, 8), 1);
  EXPECT_EQ(tags[0], 7u);
  EXPECT_EQ(ready[0], OS_WAITREAD);
  EXPECT_EQ(os_waitsetready(set, tags, ready, 8), 1) << "ready until read";

  ASSERT_TRUE(os_waitsetwatch(set, a, OS_WAITREAD, OS_WAITWRITE, 9));
  ASSERT_EQ(os_waitsetready(set, tags, ready, 8), 1);
  EXPECT_EQ(tags[0], 9u);
  EXPECT_EQ(ready[0], OS_WAITWRITE);
  ASSERT_TRUE(os_waitsetwatch(set, a, OS_WAITWRITE, 0, 0));
  EXPECT_EQ(os_waitsetready(set, tags, ready, 8), 0) << "watched for nothing";
  ASSERT_TRUE(os_waitsetwatch(set, a, 0, 0, 0)) << "forgetting what is not watched";

  // Watched again while the set still holds it, as a caller that lost
  // count would: the new tag counts.
  ASSERT_TRUE(os_waitsetwatch(set, a, 0, OS_WAITREAD, 1));
  ASSERT_TRUE(os_waitsetwatch(set, a, 0, OS_WAITREAD, 2));
  ASSERT_EQ(os_waitsetready(set, tags, ready, 8), 1);
  EXPECT_EQ(tags[0], 2u);

  // A closed handle leaves the set; its number, given to a new socket,
  // is watched anew even by a caller that thinks it still watched.
  close(sv[0]);
  close(sv[1]);
  EXPECT_EQ(os_waitsetready(set, tags, ready, 8), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(static_cast<u64>(sv[0]) + 1, a) << "the lowest number comes back";
  ASSERT_TRUE(os_waitsetwatch(set, a, OS_WAITREAD, OS_WAITREAD, 3));
  ASSERT_EQ(write(sv[1], "y", 1), 1);
  ASSERT_EQ(os_waitsetready(set, tags, ready, 8), 1);
  EXPECT_EQ(tags[0], 3u);
  // An end counts as ready for anything.
  close(sv[1]);
  char c;
  ASSERT_EQ(read(sv[0], &c, 1), 1);
  ASSERT_EQ(os_waitsetready(set, tags, ready, 8), 1);
  EXPECT_EQ(ready[0], OS_WAITREAD | OS_WAITWRITE);
  close(sv[0]);
  EXPECT_FALSE(os_waitsetwatch(set, 0, 0, OS_WAITREAD, 1));
  os_waitsetclose(set);
}

TEST(WaitSet, HandsBackEveryReadyHandleABatchAtATime) {
  enum { kPairs = 300 };
  u64 set = os_waitsetopen();
  ASSERT_NE(set, 0u);
  std::vector<int> fds;
  for (int i = 0; i < kPairs; i++) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    fds.push_back(sv[0]);
    fds.push_back(sv[1]);
    ASSERT_TRUE(os_waitsetwatch(set, static_cast<u64>(sv[0]) + 1, 0, OS_WAITREAD, static_cast<u64>(i)));
    if (i % 3 == 0) {
      ASSERT_EQ(write(sv[1], "x", 1), 1);
    }
  }
  std::vector<int> seen(kPairs, 0);
  u64 tags[64];
  u8 ready[64];
  for (int round = 0; round < 4; round++) {
    i32 k = os_waitsetready(set, tags, ready, 64);
    ASSERT_GE(k, 0);
    EXPECT_LE(k, 64);
    for (i32 j = 0; j < k; j++) {
      ASSERT_LT(tags[j], static_cast<u64>(kPairs));
      seen[tags[j]]++;
      char c;
      ASSERT_EQ(read(fds[2 * tags[j]], &c, 1), 1);  // taken: not ready again
    }
  }
  for (int i = 0; i < kPairs; i++) {
    EXPECT_EQ(seen[i], i % 3 == 0 ? 1 : 0) << "pair " << i;
  }
  for (int fd : fds) close(fd);
  os_waitsetclose(set);
}
