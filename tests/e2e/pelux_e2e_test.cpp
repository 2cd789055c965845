// The real program, started as a user starts it, with simulated lamps. Each
// test has its own data and runtime folders, so tests running side by side
// never find each other's instance.
#include <netinet/tcp.h>

#include <algorithm>
#include <memory>

#include "e2e/peluxfix.h"
#include "modules/messenger/messenger_link.h"

namespace {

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

// A blank controller that runs what it is given: the program loads the
// firmware it ships into it, and that firmware shows what was set.
TEST_F(Pelux, BlankLampRunsTheShippedFirmware) {
  Result r = Run({"-setcolors=red"}, {"PELUX_SIMLAMPS=1", "PELUX_SIMLAMPS_KNOBS=blank,bytecode"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("1: firmware written\n"), std::string::npos) << r.out;
  std::vector<std::string> lamps = Lines(r.out, "sim:0 ");
  ASSERT_EQ(lamps.size(), 1u) << r.out;
  EXPECT_NE(lamps[0].find(" build 293:"), std::string::npos) << lamps[0];
  EXPECT_NE(lamps[0].find("red on *"), std::string::npos) << lamps[0];
  EXPECT_NE(lamps[0].find("green off"), std::string::npos) << lamps[0];
}

TEST_F(Pelux, MalformedOptionPrintsTheUsageAndFails) {
  for (const char* arg : {"-setcolors=Red", "-setstates=1,15", "-setstates=1,2", "-setstates=1,1,0,0,0,0,0,0", "red"}) {
    Result r = Run({arg});
    EXPECT_NE(r.status, 0) << arg;
    EXPECT_EQ(r.out.rfind("error commandline args, these are defined:\n", 0), 0u) << arg << "\n" << r.out;
    EXPECT_NE(r.out.find(std::string(67, '-') + "\n"), std::string::npos) << arg;
    // Nothing was opened or started for it.
    EXPECT_FALSE(fs::exists(data_ + "/pelux/CFG")) << arg;
    EXPECT_FALSE(fs::exists(run_ + "/pelux")) << arg;
  }
}

// Without a lamp the start says once what it waits for, and CTRL-C ends it
// normally.
TEST_F(Pelux, AStartWithoutALampSaysWhatItWaitsFor) {
  std::string out = NewOut();
  pid_t pid = Spawn({"-getstates"}, {}, out);
  running_.push_back(pid);
  ASSERT_TRUE(Until([&] { return Count(testutil_readfile(out), "no lamp found, waiting for one (CTRL-C ends)\n"); }))
      << testutil_readfile(out);
  kill(pid, SIGINT);
  EXPECT_EQ(Wait(pid, 60), 0) << testutil_readfile(out);
  EXPECT_TRUE(LastLine(testutil_readfile(out), "CTRL-C")) << testutil_readfile(out);
  EXPECT_EQ(Count(testutil_readfile(out), "waiting"), 1u) << testutil_readfile(out);
}

// A count of simulated lamps the program cannot give ends the start with
// the value named, before anything is opened.
TEST_F(Pelux, SimulatedLampCountOutOfRangeEndsTheStart) {
  for (const char* v : {"9", "abc", "0", "12"}) {
    Result r = Run({"-getstates"}, {std::string("PELUX_SIMLAMPS=") + v});
    EXPECT_EQ(r.status, 1) << v << "\n" << r.out;
    EXPECT_EQ(r.out, std::string("error PELUX_SIMLAMPS=") + v + " is not a number of lamps from 1 to 8\n") << v;
    EXPECT_FALSE(fs::exists(data_ + "/pelux/CFG")) << v;
  }
}

// A command for a lamp ID that no lamp has says so and fails; the lamps
// keep their states.
TEST_F(Pelux, UnknownLampIdFails) {
  Result r = Run({"-setcolorsid=3,green"}, {"PELUX_SIMLAMPS=2"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(LastLine(r.out, "no lamp has ID 3")) << r.out;
  EXPECT_EQ(Count(r.out, "green on"), 0u) << r.out;
}

// Installer and uninstaller are chosen by the file name; neither takes the
// lamps, a store or the pipe. Each waits for its window's buttons until it
// is stopped, which ends it as a cancel.
TEST_F(Pelux, InstallerNamesStartNoLampController) {
  for (const char* name : {"pelux_install", "pelux_uninstall"}) {
    std::string exe = dir_ + "/" + name;
    fs::copy_file(kExe, exe);
    std::string out = dir_ + "/" + name + ".txt";
    pid_t pid = Spawn({"-setcolors=red"}, {"PELUX_SIMLAMPS=1"}, out, exe);
    running_.push_back(pid);
    // Up once it takes CTRL-C and termination as quit requests.
    EXPECT_TRUE(Until([&] {
      std::string status = testutil_readfile("/proc/" + std::to_string(pid) + "/status");
      size_t at = status.find("SigCgt:\t");
      return at != std::string::npos && (std::stoull(status.substr(at + 8, 16), nullptr, 16) >> (SIGTERM - 1) & 1);
    }));
    // A lamp command would have been done by now; the installer still waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << name;
    // Ended before its work is done: a cancel, which a script sees fail.
    kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid, 60), 1) << testutil_readfile(out);
    EXPECT_TRUE(LastLine(testutil_readfile(out), "terminated")) << testutil_readfile(out);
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

// The two lamps start half a blink period apart: only the program's phase
// writes can bring them into step.
TEST_F(Pelux, TwoLampsBlinkInStep) {
  Result r = Run({"-setstates=0,2,0,0,0,0,0"}, {"PELUX_SIMLAMPS=2", "PELUX_SIMLAMPS_KNOBS=phase=7,phasestep=10"});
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
  // Up once its pipe is there: a start with another data folder that came
  // first would own that folder's lock, and the pipe would go to the faster.
  std::string firstout;
  pid_t first = StartOwner({"PELUX_SIMLAMPS=1"}, run_ + "/pelux/pelux.pipe", &firstout);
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

  // Without a command the second start asks for the window (the hub answers
  // that none can open here; the hub's own test follows that through).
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

// Starts at the same moment, with and without an instance already running:
// exactly one of them owns the lamps, every other one hands its command to
// it and ends with the owner's answer that it has no lamp. Without a lamp
// the owner's own command waits for one, so the owner is the start that is
// still running.
TEST_F(Pelux, ExactlyOneOwnerAmongSimultaneousStarts) {
  const int kStarts = 12;
  std::string socket = run_ + "/pelux/pelux.pipe";
  for (bool instance : {false, true}) {
    for (int round = 0; round < 3; round++) {
      std::string label = std::string(instance ? "with" : "without") + " an instance, round " + std::to_string(round);
      pid_t owner = -1;
      std::string ownerout;
      if (instance) owner = StartOwner({}, socket, &ownerout);
      std::vector<std::string> outs;
      std::vector<pid_t> pids = StartMany(kStarts, {"-setcolors=red"}, &outs);
      std::vector<int> status(kStarts, -2);
      auto ended = [&] {
        int n = 0;
        for (int i = 0; i < kStarts; i++) {
          int st;
          if (status[i] == -2 && waitpid(pids[i], &st, WNOHANG) == pids[i]) {
            status[i] = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            std::erase(running_, pids[i]);
          }
          if (status[i] != -2) n++;
        }
        return n;
      };
      int owners = instance ? 0 : 1;
      ASSERT_TRUE(Until([&] { return ended() == kStarts - owners; })) << label;
      // Let a second owner, were there one, show itself by running on.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ASSERT_EQ(ended(), kStarts - owners) << label;
      for (int i = 0; i < kStarts; i++) {
        std::string out = testutil_readfile(outs[i]);
        if (status[i] == -2) {
          owner = pids[i];
          ownerout = outs[i];
          continue;
        }
        EXPECT_EQ(status[i], 1) << label << "\n" << out;
        EXPECT_TRUE(LastLine(out, "no lamp found")) << label << "\n" << out;
      }
      // The one left is the owner.
      AnswersThenStops(owner, ownerout);
      EXPECT_NE(access(socket.c_str(), F_OK), 0) << label;
    }
  }
}

// A pipe folder another user could have prepared, and runtime folders that
// are missing or someone else's, end a start at once with a line that
// names the folder; it opens no store and drives no lamp, whether or not an
// instance runs beside it.
TEST_F(Pelux, UnusablePipeFolderEndsTheStartBeforeItOwnsAnything) {
  const bool root = geteuid() == 0;
  const uid_t nobody = 65534;
  std::string socket = run_ + "/pelux/pelux.pipe";
  // make prepares the start's runtime folder run and gives the
  // XDG_RUNTIME_DIR the start gets.
  struct Case {
    const char* what;
    bool needsroot;  // only root can give a folder away
    std::function<std::string(const std::string& run)> make;
    const char* line;
  };
  std::string other = dir_ + "/other";
  fs::create_directories(other);
  chmod(other.c_str(), 0700);
  if (root) chown(other.c_str(), nobody, nobody);
  const Case cases[] = {
      {"open to others", false,
       [](const std::string& run) {
         mkdir((run + "/pelux").c_str(), 0700);
         chmod((run + "/pelux").c_str(), 0755);
         return run;
       },
       "refused: others may enter it"},
      {"another user's folder", true,
       [&](const std::string& run) {
         mkdir((run + "/pelux").c_str(), 0700);
         chown((run + "/pelux").c_str(), nobody, nobody);
         return run;
       },
       "refused: owned by another user"},
      {"link to an own folder", false,
       [](const std::string& run) {
         mkdir((run + "/mine").c_str(), 0700);
         symlink((run + "/mine").c_str(), (run + "/pelux").c_str());
         return run;
       },
       "refused: a link"},
      {"link to another user's folder", false,
       [&](const std::string& run) {
         symlink((root ? other : std::string("/")).c_str(), (run + "/pelux").c_str());
         return run;
       },
       "refused: a link"},
      {"dangling link", false,
       [](const std::string& run) {
         symlink((run + "/none").c_str(), (run + "/pelux").c_str());
         return run;
       },
       "refused: a link"},
      {"file", false,
       [](const std::string& run) {
         testutil_writefile(run + "/pelux", "");
         return run;
       },
       "refused: not a folder"},
      {"fifo", false,
       [](const std::string& run) {
         mkfifo((run + "/pelux").c_str(), 0600);
         return run;
       },
       "refused: not a folder"},
      {"missing runtime folder", false,
       [](const std::string& run) {
         fs::remove_all(run);
         return run;
       },
       "pipe folder parent"},
      {"another user's runtime folder", false,
       [&](const std::string& run) {
         if (!root) return std::string("/");
         chown(run.c_str(), nobody, nobody);
         return run;
       },
       "not a folder of this user"},
  };
  int n = 0;
  for (bool instance : {false, true}) {
    pid_t owner = -1;
    std::string ownerout;
    if (instance) owner = StartOwner({}, socket, &ownerout);
    for (const Case& c : cases) {
      if (c.needsroot && !root) continue;
      std::string label = std::string(c.what) + (instance ? " beside an instance" : "");
      std::string run = dir_ + "/run" + std::to_string(++n);
      fs::create_directories(run);
      chmod(run.c_str(), 0700);
      std::string xdg = c.make(run);
      // Without an instance, a data folder of its own shows what it opened.
      std::string data = instance ? data_ : dir_ + "/data" + std::to_string(n);
      fs::create_directories(data);
      Result r = Run({"-setcolors=blue"}, {"XDG_RUNTIME_DIR=" + xdg, "XDG_DATA_HOME=" + data, "PELUX_SIMLAMPS=1"}, 30);
      EXPECT_NE(r.status, 0) << label << "\n" << r.out;
      EXPECT_NE(r.out.find(c.line), std::string::npos) << label << "\n" << r.out;
      EXPECT_TRUE(LastLine(r.out, "error pipe folder")) << label << "\n" << r.out;
      EXPECT_EQ(r.out.find("sim:"), std::string::npos) << label << "\n" << r.out;
      if (!instance) {
        for (const char* f : {"CFG", "LAMPS", "pelux.lock", "simlamps"})
          EXPECT_FALSE(fs::exists(data + "/pelux/" + f)) << label << ": " << f;
      }
    }
    if (instance) AnswersThenStops(owner, ownerout);
  }
}

// Without XDG_RUNTIME_DIR the instances meet below the data folder, never
// in /tmp; a data folder too deep for a socket path is refused plainly.
TEST_F(Pelux, WithoutRuntimeFolderThePipeLivesBelowTheDataFolder) {
  std::string socket = data_ + "/pelux/run/pelux.pipe";
  std::string ownerout;
  pid_t owner = StartOwner({"XDG_RUNTIME_DIR"}, socket, &ownerout);
  Result r = Run({"-setcolors=red"}, {"XDG_RUNTIME_DIR"}, 30);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(LastLine(r.out, "no lamp found")) << r.out;
  Stop(owner, ownerout);

  std::string deep = dir_ + "/" + std::string(100, 'd');
  fs::create_directories(deep);
  r = Run({"-setcolors=red"}, {"XDG_RUNTIME_DIR", "XDG_DATA_HOME=" + deep}, 30);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("characters, at most 107"), std::string::npos) << r.out;
  EXPECT_TRUE(LastLine(r.out, "error pipe folder")) << r.out;
  EXPECT_FALSE(fs::exists(deep + "/pelux/CFG"));
}

// A peer that keeps the owner's listen backlog full makes the pipe look
// dead: the owner, at the common limit of 1024 open files, soon cannot take
// more clients. The starts meanwhile get through or end with an error; none
// of them takes the lamps (an owner without a lamp would run on).
TEST_F(Pelux, FullBacklogNeverMakesASecondOwner) {
  std::string sock = run_ + "/pelux/pelux.pipe";
  std::string ownerout;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit common = saved;
  common.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &common), 0);
  pid_t owner = StartOwner({}, sock, &ownerout);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};  // in a row: the owner takes no more clients
  std::thread flood([&] {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, sock.c_str());
    std::vector<int> held;
    while (!stop) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (held.size() < 3000 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
        held.push_back(fd);
        refused = 0;
        continue;
      }
      if (errno == EAGAIN) refused++;
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int fd : held) close(fd);
  });
  ASSERT_TRUE(Until([&] { return refused.load() > 500; })) << "the backlog never stayed full";
  const int kStarts = 6;
  std::vector<std::string> outs;
  std::vector<pid_t> pids = StartMany(kStarts, {"-setcolors=red"}, &outs);
  for (int i = 0; i < kStarts; i++) {
    int status = Wait(pids[i], 120);
    std::string out = testutil_readfile(outs[i]);
    EXPECT_EQ(status, 1) << "still running, as a second owner would\n" << out;
    // Answered by the owner (it has no lamp), or not through.
    EXPECT_TRUE(LastLine(out, "no lamp found") || LastLine(out, "error instance not reachable")) << out;
  }
  stop = true;
  flood.join();
  AnswersThenStops(owner, ownerout);
}

// A start that waits for an owner it cannot reach takes the lamps when that
// owner ends, and then carries out its command itself.
TEST_F(Pelux, AWaitingStartTakesTheLampsWhenTheOwnerEnds) {
  std::string socket = run_ + "/pelux/pelux.pipe";
  std::string ownerout;
  pid_t owner = StartOwner({}, socket, &ownerout);
  // Its own runtime folder: the owner's pipe is out of its reach, the
  // owner's lock is not.
  std::string run2 = dir_ + "/run2";
  fs::create_directories(run2);
  chmod(run2.c_str(), 0700);
  std::string out = NewOut();
  pid_t waiting = Spawn({"-setcolors=red"}, {"XDG_RUNTIME_DIR=" + run2, "PELUX_SIMLAMPS=1"}, out);
  running_.push_back(waiting);
  ASSERT_TRUE(Until([&] { return fs::exists(run2 + "/pelux"); })) << testutil_readfile(out);
  Stop(owner, ownerout);
  int status = Wait(waiting, 120);
  std::string text = testutil_readfile(out);
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(Lines(text, "    red     1").size(), 1u) << text;
  std::vector<std::string> lamps = Lines(text, "sim:");
  ASSERT_EQ(lamps.size(), 1u) << text;
  EXPECT_NE(lamps[0].find("red on *"), std::string::npos) << lamps[0];
}

// What a process of user 65534 gets from the server at port: 'y' bytes of
// an answer to a lamp command, 'n' none (the connection ended), else why not.
char AsAnotherUser(int port) {
  int result[2];
  if (pipe(result) != 0) return '?';
  pid_t other = fork();
  if (other == 0) {
    alarm(20);
    char said = '2';
    if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
      int c = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<u16>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      said = '3';
      if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
        const char get[] = "GET /command.cgi?setcolors=blue HTTP/1.1\r\n\r\n";
        (void)!write(c, get, sizeof(get) - 1);
        char b[64];
        said = read(c, b, sizeof(b)) > 0 ? 'y' : 'n';
      }
    }
    (void)!write(result[1], &said, 1);
    _exit(0);
  }
  close(result[1]);
  char said = '?';
  if (read(result[0], &said, 1) != 1) said = '?';
  close(result[0]);
  waitpid(other, nullptr, 0);
  return said;
}

// A lamp command from a process of user 65534 that closes its socket right
// after sending, while the hub is stopped: the hub accepts it only after
// the client's socket is gone (shut and acknowledged first, it is left in
// TIME_WAIT, where the kernel shows it as root's). True when it was sent.
bool SentAndClosedWhileStopped(pid_t hub, int port) {
  if (kill(hub, SIGSTOP) != 0 || waitpid(hub, nullptr, WUNTRACED) != hub) return false;
  pid_t other = fork();
  if (other == 0) {
    alarm(20);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<u16>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char get[] = "GET /command.cgi?setcolors=blue HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int finwait = 30;  // seconds; up to 60 the closed end is a TIME_WAIT entry
    if (setsockopt(c, IPPROTO_TCP, TCP_LINGER2, &finwait, sizeof(finwait)) != 0 ||
        connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        write(c, get, sizeof(get) - 1) != static_cast<ssize_t>(sizeof(get) - 1) || shutdown(c, SHUT_WR) != 0)
      _exit(3);
    tcp_info info{};
    socklen_t len = sizeof(info);
    for (int i = 0; i < 10000 && info.tcpi_state != TCP_FIN_WAIT2; i++) {
      usleep(1000);
      if (getsockopt(c, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) _exit(4);
    }
    close(c);
    _exit(info.tcpi_state == TCP_FIN_WAIT2 ? 0 : 5);
  }
  int status = -1;
  waitpid(other, &status, 0);
  kill(hub, SIGCONT);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The hub without a display: the web path, Modbus, the hand-over of a second
// start, the window request, a browser GUI's settings (the server stays)
// and the debug log. "This computer only" is this user's: another user's
// process reaches the loopback port but is refused before a byte is read,
// with one line. The data folder and the settings of an older install, made
// for everyone to read, are the user's alone once the hub has started.
TEST_F(Hub, HeadlessHubServesTheWebPathModbusAndLaterStarts) {
  ASSERT_TRUE(StoreTcpServer(1, static_cast<u32>(port_)));
  std::string folder = data_ + "/pelux";
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod((folder + "/CFG").c_str(), 0644), 0);

  std::string hubout;
  pid_t hub = StartOwner(env_, run_ + "/pelux/pelux.pipe", &hubout);
  ASSERT_TRUE(Until([&] { return Count(Page("getstates"), "ID ") == 2; }))
      << Page("getstates") << testutil_readfile(hubout);
  auto mode = [](const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  };
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(folder + "/CFG"), 0600u);
  EXPECT_EQ(mode(folder + "/LAMPS"), 0600u);
  if (geteuid() == 0) {
    EXPECT_EQ(AsAnotherUser(port_), 'n') << testutil_readfile(hubout);
    EXPECT_TRUE(Until(
        [&] {
          return Count(testutil_readfile(hubout),
                       "tcp connection of user 65534 refused: this server is for this user only\n") == 1;
        },
        30))
        << testutil_readfile(hubout);
    // Its socket closed before the hub looks is no one's: a root hub cannot
    // take it for its own.
    ASSERT_TRUE(SentAndClosedWhileStopped(hub, port_));
    EXPECT_TRUE(Until(
        [&] { return Count(testutil_readfile(hubout), "tcp connection refused: its user cannot be told") == 1; }, 30))
        << testutil_readfile(hubout);
    EXPECT_EQ(Count(Page("getstates"), "    blue    1\r\n"), 0u) << Page("getstates");
  }
  // No display here: the GUI host runs without a window, the hub goes on.
  EXPECT_EQ(testutil_readfile(hubout).find("ctrl: no window"), std::string::npos) << testutil_readfile(hubout);

  std::string page = Page("setcolors=green");
  EXPECT_NE(page.find("<pre>pelux lamps:\r\nID 2:\r\n"), std::string::npos) << page;
  EXPECT_EQ(Count(page, "    green   1\r\n"), 2u) << page;
  EXPECT_NE(page.find("-----\r\n</pre>\r\n"), std::string::npos) << page;
  page = Page("setcolors=<b>x");
  EXPECT_NE(page.find("<pre>pelux error: setcolors=&#60;b&#62;x<br>\navailable commands:"), std::string::npos) << page;
  EXPECT_EQ(Count(page, "    green   1\r\n"), 0u);
  // The error page is a refused request to curl -f and monitors; a command is not.
  auto cgistatus = [&](const std::string& query) {
    return Sh("curl -s -o /dev/null -w '%{http_code}' -m 20 " + Url("command.cgi?" + query));
  };
  EXPECT_EQ(cgistatus("setstates=1,2"), "400");
  EXPECT_EQ(cgistatus("getstates"), "200");
  EXPECT_EQ(Sh("curl -s -o /dev/null -w '%{http_code}' -m 20 " + Url("nothing.cgi")), "404");

  // Register 8 of unit 2: red on the lamp with ID 2 only; 8-15 read 0.
  EXPECT_EQ(Modbus(2, "write 8 4"), "");
  std::string regs;
  EXPECT_TRUE(Until([&] { return (regs = Modbus(2, "read 0 16")) == "4 0 0 1 0 0 0 1 0 0 0 0 0 0 0 0\n"; }, 30))
      << regs;
  // Registers 0-7 are the lamps' own: a client's write there (it applies
  // 8-15, all 0: the lamp with ID 2 goes dark) never shows in a read, the
  // count of lamps (7) included.
  EXPECT_EQ(Modbus(2, "write 7 99"), "");
  EXPECT_TRUE(Until([&] { return (regs = Modbus(2, "read 0 8")) == "0 0 0 0 0 0 0 1\n"; }, 30)) << regs;
  EXPECT_EQ(Modbus(2, "write 0 31 14 14 14 14 14"), "");
  EXPECT_EQ(regs = Modbus(2, "read 0 8"), "0 0 0 0 0 0 0 1\n");
  EXPECT_EQ(Modbus(2, "write 8 4"), "");
  EXPECT_TRUE(Until([&] { return (regs = Modbus(2, "read 0 16")) == "4 0 0 1 0 0 0 1 0 0 0 0 0 0 0 0\n"; }, 30))
      << regs;
  page = Page("getstates");
  EXPECT_NE(page.find("ID 2:\r\n    blue    0\r\n    red     1\r\n    yellow  0\r\n    green   0\r\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("ID 3:\r\n    blue    0\r\n    red     0\r\n    yellow  0\r\n    green   1\r\n"),
            std::string::npos)
      << page;
  // Codes in 9-13 to unit 0: red blinks on every lamp.
  EXPECT_EQ(Modbus(0, "write 9 0 0 2 0 0"), "");
  EXPECT_TRUE(Until([&] { return Count(Page("getstates"), "    red     2\r\n") == 2; }, 30)) << Page("getstates");

  // A second start (another data folder: it must open nothing) hands its
  // command over.
  std::string other = dir_ + "/other";
  fs::create_directories(other);
  std::vector<std::string> env = {"XDG_DATA_HOME=" + other};
  Result r = Run({"-setcolors=red"}, env, 30);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(LastLine(r.out, "ok")) << r.out;
  EXPECT_EQ(Count(Page("getstates"), "    red     1\r\n"), 2u);
  // A lamp ID that no lamp has: the hand-over says so and fails.
  r = Run({"-setcolorsid=9,green"}, env, 30);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(LastLine(r.out, "no lamp has ID 9")) << r.out;

  // Without options: the window request is answered, the start ends.
  r = Run({}, env, 30);
  EXPECT_EQ(r.status, 0) << r.out;
  // (On a slow pass it may say after a second what it waits for.)
  std::string said = "waiting for the running instance to open its window (CTRL-C ends)\n";
  if (size_t at = r.out.find(said); at != std::string::npos) r.out.erase(at, said.size());
  EXPECT_EQ(r.out, "already running, request gui window...\nok\n");

  // A browser GUI's page posts to "cfg" and "ctrl". Its settings page's
  // "off" and Apply save the settings and restart the server: the server
  // the page came through stays as the user here chose it, the settings
  // keep it, and the hub says why. Its debug switch works.
  auto post = [&](const std::string& lines) {
    std::string index = Sh("curl -s -m 20 " + Url(""));
    size_t at = index.find(".js?");
    if (at == std::string::npos || index.size() < at + 4 + 30) return index;
    std::string id = index.substr(at + 4, 30);
    return Sh("printf '" + lines + "' | curl -s -m 20 --data-binary @- " + Url("vx3cmd?websession=" + id));
  };
  auto status = [&](int port) {
    return Sh("curl -s -o /dev/null -w '%{http_code}' -m 20 " + Url("nothing.cgi", port));
  };
  std::string save = "\\ncfg\\nsaveguisettings\\n";
  for (int k = 0; k < 15; k++) save += "2,0\\n";
  EXPECT_EQ(post(save), "ok");
  EXPECT_EQ(post("\\nctrl\\nchecktcp\\n2,0\\n2," + std::to_string(port_) + "\\n"), "ok");
  // cfg and ctrl take their messages in cycles of their own: either line may come first.
  for (const char* line : {"ctrl: checktcp refused from web session",
                           "cfg: saveguisettings of the server settings refused from web session"})
    EXPECT_TRUE(Until([&] { return testutil_readfile(hubout).find(line) != std::string::npos; }, 30))
        << line << "\n"
        << testutil_readfile(hubout);
  EXPECT_EQ(status(port_), "404");
  EXPECT_EQ(StoredSetting(CFG_GROUPGUI, CFG_GUITCPMODE), 1);
  EXPECT_EQ(StoredSetting(CFG_GROUPGUI, CFG_GUITCPPORT), port_);

  EXPECT_EQ(post("\\nctrl\\ndebugon\\n"), "ok");
  auto logs = [&] {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(data_ + "/pelux"))
      if (e.path().filename().string().rfind("dbg_", 0) == 0) v.push_back(e.path().string());
    return v;
  };
  ASSERT_TRUE(Until([&] { return logs().size() == 1; }, 30)) << testutil_readfile(hubout);
  EXPECT_TRUE(
      Until([&] { return testutil_readfile(logs()[0]).find("debug on os=LINUX64 built=") != std::string::npos; }, 30));

  // The output goes to the log from then on, the quit text too.
  kill(hub, SIGTERM);
  EXPECT_EQ(Wait(hub, 60), 0) << testutil_readfile(hubout);
  EXPECT_TRUE(LastLine(testutil_readfile(logs()[0]), "terminated"));
}

}  // namespace

// A hub with nothing to do makes no call in vain: its listening sockets
// wait in poll (no accept that fails), and the threads sleep until a timer
// is due (a handful of wake-ups a second, where every 10-ms cycle woke
// them before). Counted with strace over a few seconds, which a loaded
// machine can only make fewer.
TEST_F(Hub, AnIdleHubSleeps) {
  if (Sh("command -v strace").empty()) GTEST_SKIP() << "no strace";
  ASSERT_TRUE(StoreTcpServer(1, static_cast<u32>(port_)));
  std::string hubout;
  pid_t hub = StartOwner(env_, run_ + "/pelux/pelux.pipe", &hubout);
  // The lamps run (only running lamps are listed), then take their colours:
  // the idle time is what follows one command to running lamps.
  ASSERT_TRUE(Until([&] { return Count(Page("getstates"), "ID ") == 2; })) << testutil_readfile(hubout);
  ASSERT_EQ(Count(Page("setcolors=red,blue"), "ID "), 2u) << testutil_readfile(hubout);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int seconds = 3;
  std::string table =
      Sh("timeout -s INT " + std::to_string(seconds) + " strace -f -c -p " + std::to_string(hub) + " 2>&1");
  if (table.find("% time") == std::string::npos) GTEST_SKIP() << "strace cannot attach: " << table;
  // Rows: % time, seconds, usecs/call, calls, [errors,] name.
  long calls = 0, failedaccepts = 0;
  std::stringstream ss(table);
  for (std::string line; std::getline(ss, line);) {
    std::stringstream ls(line);
    std::vector<std::string> w;
    for (std::string x; ls >> x;) w.push_back(x);
    if (w.size() < 5 || w.back() == "total" || !isdigit(static_cast<unsigned char>(w[0][0]))) continue;
    calls += atol(w[3].c_str());
    if (w.back().rfind("accept", 0) == 0 && w.size() == 6) failedaccepts += atol(w[4].c_str());
  }
  EXPECT_EQ(failedaccepts, 0) << table;
  EXPECT_LT(calls, 30 * seconds) << table;
  // Still awake to what comes.
  EXPECT_EQ(Count(Page("getstates"), "ID "), 2u);
  Stop(hub, hubout);
}

namespace {

// The hub's port takes connections.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u16>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return ok;
}

// The states block of lamp ID id in a text (the command line's or a page's).
std::string LampBlock(const std::string& text, int id) {
  size_t at = text.find("ID " + std::to_string(id) + ":");
  if (at == std::string::npos) return "";
  size_t end = text.find("ID ", at + 3);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A first start: a fresh data folder, new simulated lamps that take about
// ten seconds to set up. A second start's command and the web path's, given
// 0.1 to 2 s after the hub is up, wait for the lamps and land on them: the
// answers show it, and so do the lamps afterwards; a Modbus read given then
// waits for them too. One hub per moment, side by side.
TEST_F(Hub, FirstStartKeepsCommandsGivenWhileLampsAreSetUp) {
  struct One {
    double delay;
    std::string data, run, other, hubout, startout, pageout, mbout;
    int port = 0;
    pid_t hub = -1, start = -1, curl = -1, modbus = -1;
  };
  std::vector<One> hubs;
  for (double d : {0.1, 0.5, 1.0, 2.0}) {
    One h;
    h.delay = d;
    std::string base = dir_ + "/at" + std::to_string(static_cast<int>(d * 10));
    h.data = base + "/data";
    h.run = base + "/run";
    h.other = base + "/other";
    for (const std::string& f : {h.data, h.run, h.other}) fs::create_directories(f);
    chmod(h.run.c_str(), 0700);
    h.port = static_cast<int>(nettest::FreePort());
    ASSERT_TRUE(testcfg_store(h.data + "/pelux", {{CFG_GROUPGUI, CFG_GUITCPMODE, 1},
                                                  {CFG_GROUPGUI, CFG_GUITCPPORT, static_cast<u32>(h.port)}}));
    h.hubout = NewOut();
    std::vector<std::string> env = env_;
    env.push_back("XDG_DATA_HOME=" + h.data);
    env.push_back("XDG_RUNTIME_DIR=" + h.run);
    h.hub = Spawn({}, env, h.hubout);
    running_.push_back(h.hub);
    hubs.push_back(h);
  }
  // Up: its pipe is there and its port takes connections.
  std::vector<std::chrono::steady_clock::time_point> up(hubs.size());
  for (size_t i = 0; i < hubs.size(); i++) {
    ASSERT_TRUE(Until([&] { return access((hubs[i].run + "/pelux/pelux.pipe").c_str(), F_OK) == 0; }));
    ASSERT_TRUE(Until([&] { return Accepts(hubs[i].port); })) << testutil_readfile(hubs[i].hubout);
    up[i] = std::chrono::steady_clock::now();
  }
  // Each hub's moment comes in turn (the delays grow with the index).
  for (size_t i = 0; i < hubs.size(); i++) {
    One& h = hubs[i];
    std::this_thread::sleep_until(up[i] + std::chrono::milliseconds(static_cast<int>(h.delay * 1000)));
    h.startout = NewOut();
    h.start = Spawn({"-setcolorsid=2,blue"}, {"PELUX_SIMLAMPS", "XDG_DATA_HOME=" + h.other, "XDG_RUNTIME_DIR=" + h.run},
                    h.startout);
    running_.push_back(h.start);
    h.pageout = NewOut();
    h.curl = Spawn({"-s", "-m", "60", "-w", "\n%{http_code}",
                    "http://127.0.0.1:" + std::to_string(h.port) + "/command.cgi?setcolorsid=3,blue"},
                   {}, h.pageout, "/usr/bin/curl");
    running_.push_back(h.curl);
    h.mbout = NewOut();
    h.modbus = Spawn(
        {std::string(TEST_SOURCE_DIR) + "/tests/e2e/modbus_client.py", std::to_string(h.port), "3", "read", "0", "8"},
        {}, h.mbout, "/usr/bin/python3");
    running_.push_back(h.modbus);
  }
  for (One& h : hubs) {
    SCOPED_TRACE("at " + std::to_string(h.delay) + " s");
    // The second start waits, says at most once what for, then prints the
    // states. Whether it says anything is not ordered: it speaks after a
    // second of waiting, and on a loaded machine the lamps may be up before
    // its command arrives (CtrlCWithdrawsAWaitingHandOver sees the line
    // itself). A loaded hub may not have said what it does within the
    // second: the start then says that it waits for the hub itself.
    EXPECT_EQ(Wait(h.start, 120), 0) << testutil_readfile(h.startout);
    std::string out = testutil_readfile(h.startout);
    EXPECT_TRUE(LastLine(out, "ok")) << out;
    EXPECT_LE(Count(out, "setting up new lamps, the first time takes a few seconds\n") +
                  Count(out, "waiting for the lamps to start\n") +
                  Count(out, "waiting for the running instance to answer\n"),
              1u)
        << out;
    EXPECT_NE(LampBlock(out, 2).find("    blue    1"), std::string::npos) << out;
    // The web path answers the same way, once the lamps run.
    EXPECT_EQ(Wait(h.curl, 120), 0);
    std::string page = testutil_readfile(h.pageout);
    EXPECT_TRUE(page.size() > 4 && page.substr(page.size() - 4) == "\n200") << page;
    EXPECT_NE(LampBlock(page, 3).find("    blue    1\r\n"), std::string::npos) << page;
    // A Modbus read waits as well: the lamp with ID 3 is there (register 7).
    EXPECT_EQ(Wait(h.modbus, 120), 0) << testutil_readfile(h.mbout);
    std::string regs = testutil_readfile(h.mbout);
    EXPECT_TRUE(regs.size() > 2 && regs.substr(regs.size() - 2) == "1\n") << regs;
    // Both landed.
    port_ = h.port;
    std::string states = Page("getstates");
    EXPECT_NE(LampBlock(states, 2).find("    blue    1\r\n"), std::string::npos) << states;
    EXPECT_NE(LampBlock(states, 3).find("    blue    1\r\n"), std::string::npos) << states;
    Stop(h.hub, h.hubout);
  }
}

// A hub without a lamp: a second start's query and command, and the web
// path, wait one look for a lamp and then say there is none, as failures;
// the hub says so once.
TEST_F(Hub, AHubWithoutALampSaysSoAtBothDoors) {
  ASSERT_TRUE(StoreTcpServer(1, static_cast<u32>(port_)));
  std::string hubout;
  pid_t hub = StartOwner({"PELUX_SIMLAMPS"}, run_ + "/pelux/pelux.pipe", &hubout);
  ASSERT_TRUE(Until([&] { return Accepts(port_); }));
  std::string other = dir_ + "/other";
  fs::create_directories(other);
  Result r = Run({"-getstates"}, {"XDG_DATA_HOME=" + other}, 30);
  EXPECT_EQ(r.status, 1) << r.out;
  // A hub slow to answer within the second is waited for aloud first.
  const std::string slow = "waiting for the running instance to answer\n";
  EXPECT_EQ(r.out.rfind(slow, 0) == 0 ? r.out.substr(slow.size()) : r.out, "no lamp found\n");
  r = Run({"-setcolors=blue"}, {"XDG_DATA_HOME=" + other}, 30);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(LastLine(r.out, "no lamp found")) << r.out;
  for (const char* q : {"getstates", "setcolors=blue"}) {
    std::string page = Sh("curl -s -m 20 -w '\\n%{http_code}' " + Url(std::string("command.cgi?") + q));
    EXPECT_NE(page.find("<body>\r\n<pre>no lamp found\r\n-----\r\n</pre>\r\n"), std::string::npos) << q << page;
    EXPECT_TRUE(page.size() > 4 && page.substr(page.size() - 4) == "\n503") << q << page;
  }
  Stop(hub, hubout);
  EXPECT_EQ(Count(testutil_readfile(hubout), "no lamp found, waiting for one\n"), 1u) << testutil_readfile(hubout);
}

// One outcome for both doors: a second start's command and the same
// command on the web path. Methods the web path does not take are refused
// with the ones it does; HEAD is GET without the body, and of a command
// it carries nothing out. The hub's log keeps
// the routine out (a dump for the reply to a start that has ended, posts it
// refuses) while debug is off.
TEST_F(Hub, BothDoorsGiveOneOutcome) {
  ASSERT_TRUE(StoreTcpServer(1, static_cast<u32>(port_)));
  std::string hubout;
  pid_t hub = StartOwner(env_, run_ + "/pelux/pelux.pipe", &hubout);
  ASSERT_TRUE(Until([&] { return Count(Page("getstates"), "ID ") == 2; })) << testutil_readfile(hubout);
  std::string other = dir_ + "/other";
  fs::create_directories(other);
  const std::string usage = "error commandline args";
  struct Case {
    const char* command;  // the option's text: "-" + it, and the query
    int status;           // the command line's exit status
    std::string last;     // its last line; "": the states of both lamps
    int http;
    std::string page;  // a line of the answer page
  } cases[] = {
      {"setcolorsid=5,red", 1, "no lamp has ID 5", 404, "<pre>no lamp has ID 5\r\n"},
      {"setstates=5,1,0,0,0,0,0", 1, "no lamp has ID 5", 404, "<pre>no lamp has ID 5\r\n"},
      {"setcolorsid=0,red", 1, usage, 400, "<pre>pelux error: setcolorsid=0,red<br>"},
      {"setcolorsid=100,red", 1, usage, 400, "<pre>pelux error: setcolorsid=100,red<br>"},
      {"setcolorsid=2,green", 0, "ok", 200, "<pre>pelux lamps:\r\nID 2:\r\n"},
      {"getstates", 0, "", 200, "<pre>pelux lamps:\r\nID 2:\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Result r = Run({std::string("-") + c.command}, {"XDG_DATA_HOME=" + other}, 30);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.last.empty()) {
      EXPECT_NE(LampBlock(r.out, 2), "") << r.out;
      EXPECT_NE(LampBlock(r.out, 3), "") << r.out;
    } else {
      EXPECT_TRUE(LastLine(r.out, c.last)) << r.out;
    }
    std::string page = Sh("curl -s -m 20 -w '\\n%{http_code}' " + Url(std::string("command.cgi?") + c.command));
    EXPECT_TRUE(page.size() > 4 && page.substr(page.size() - 4) == "\n" + std::to_string(c.http)) << page;
    EXPECT_NE(page.find("<body>\r\n" + c.page), std::string::npos) << page;
  }
  // Methods, by curl as an uptime checker or a script would send them.
  struct Method {
    const char* args;
    const char* path;
    const char* status;  // the reply's first line
    const char* allow;   // its Allow header, "" for none
    bool body;
  } methods[] = {
      {"-I", "", "HTTP/1.1 200 OK", "", false},
      {"-I", "command.cgi?getstates", "HTTP/1.1 200 OK", "", false},
      {"-I", "command.cgi?setcolors=blue", "HTTP/1.1 200 OK", "", false},
      {"-I", "command.cgi?setcolorsid=5,blue", "HTTP/1.1 404 Not Found", "", false},
      {"-X POST -d x", "command.cgi?getstates", "HTTP/1.1 405 Method Not Allowed", "GET, HEAD", false},
      {"-X PUT", "", "HTTP/1.1 405 Method Not Allowed", "GET, HEAD", false},
      {"-X DELETE", "vx3cmd", "HTTP/1.1 405 Method Not Allowed", "GET, POST", false},
      {"", "command.cgi?getstates", "HTTP/1.1 200 OK", "", true},
  };
  for (const Method& m : methods) {
    SCOPED_TRACE(std::string(m.args) + " /" + m.path);
    std::string got = Sh(std::string("curl -s -i -m 20 ") + m.args + " " + Url(m.path));
    EXPECT_EQ(got.rfind(std::string(m.status) + "\r\n", 0), 0u) << got;
    std::string allow = m.allow[0] != 0 ? std::string("\r\nAllow: ") + m.allow + "\r\n" : "\r\nAllow: ";
    EXPECT_EQ(got.find(allow) != std::string::npos, m.allow[0] != 0) << got;
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    EXPECT_EQ(got.size() > end + 4, m.body) << got;
  }
  // A HEAD of a command is a look: the lamps did not change.
  EXPECT_EQ(Count(Page("getstates"), "    blue    1\r\n"), 0u) << Page("getstates");
  Stop(hub, hubout);
  std::string log = testutil_readfile(hubout);
  EXPECT_EQ(log.find("undelivereable"), std::string::npos) << log;
  EXPECT_EQ(log.find("webgetmessage post"), std::string::npos) << log;
}

// Lamps the store remembers from a run before, none running now: every
// door's command fails (a lamp ID as well: nothing runs to show it) and
// changes nothing, then or when the lamps run again; a Modbus write is
// dropped.
TEST_F(Hub, ACommandThatFailedNeverLands) {
  ASSERT_TRUE(StoreTcpServer(1, static_cast<u32>(port_)));
  const std::string socket = run_ + "/pelux/pelux.pipe";
  std::string hubout;
  pid_t hub = StartOwner(env_, socket, &hubout);
  ASSERT_TRUE(Until([&] { return Count(Page("getstates"), "ID ") == 2; })) << testutil_readfile(hubout);
  ASSERT_EQ(Count(Page("setcolors=green"), "    green   1\r\n"), 2u);
  Stop(hub, hubout);

  hub = StartOwner({"PELUX_SIMLAMPS"}, socket, &hubout);
  ASSERT_TRUE(Until([&] { return Accepts(port_); }));
  std::string other = dir_ + "/other";
  fs::create_directories(other);
  struct Case {
    const char* door;  // "start", "web", "head" or "modbus"
    const char* command;
    std::string want;  // the start's last line, the status, or the Modbus answer
  } cases[] = {
      {"start", "-setcolors=blue,yellow", "no lamp found"},
      {"start", "-setcolorsid=3,blue", "no lamp found"},
      {"start", "-setcolorsid=9,blue", "no lamp found"},
      {"start", "-setstates=2,0,0,1,0,0,0", "no lamp found"},
      {"web", "setcolors=yellow", "503"},
      {"web", "setcolorsid=2,red", "503"},
      {"web", "setcolorsid=4,red", "503"},
      {"head", "setcolors=red", "503"},
      {"modbus", "0 write 8 8", ""},
      {"modbus", "2 write 8 4", ""},
      {"modbus", "2 read 0 8", "0 0 0 0 0 0 0 0\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.door) + " " + k.command);
    const std::string door = k.door;
    if (door == "start") {
      Result r = Run({k.command}, {"XDG_DATA_HOME=" + other}, 30);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(LastLine(r.out, k.want)) << r.out;
    } else if (door == "modbus") {
      std::string args = k.command;
      EXPECT_EQ(Modbus(std::stoi(args), args.substr(args.find(' ') + 1)), k.want);
    } else {
      std::string got = Sh(std::string("curl -s -o /dev/null -w '%{http_code}' -m 20 ") +
                           (door == "head" ? "-I " : "") + Url(std::string("command.cgi?") + k.command));
      EXPECT_EQ(got, k.want);
    }
  }
  Stop(hub, hubout);
  EXPECT_EQ(testutil_readfile(hubout).find("states kept"), std::string::npos) << testutil_readfile(hubout);

  // The lamps run again: they show what they showed before.
  hub = StartOwner(env_, socket, &hubout);
  std::string states;
  ASSERT_TRUE(Until([&] { return Count(states = Page("getstates"), "ID ") == 2; })) << testutil_readfile(hubout);
  EXPECT_EQ(Count(states, "    green   1\r\n"), 2u) << states;
  EXPECT_EQ(Count(states, " 1\r\n"), 2u) << states;
  Stop(hub, hubout);
}

// CTRL-C on a start whose command waits for the hub's lamps withdraws the
// command: the start ends as an interrupted one does, and the lamps, once
// they run, never show it. Nothing orders the start before the end of the
// lamps' set-up (about ten seconds): on a loaded machine the lamps may be up
// first, or come up before the CTRL-C, and the command then lands; a new hub
// with new lamps is tried then.
TEST_F(Hub, CtrlCWithdrawsAWaitingHandOver) {
  std::string other = dir_ + "/other";
  fs::create_directories(other);
  for (int attempt = 1; attempt <= 3; attempt++) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    std::string base = dir_ + "/try" + std::to_string(attempt);
    std::string data = base + "/data", run = base + "/run";
    fs::create_directories(data);
    fs::create_directories(run);
    chmod(run.c_str(), 0700);
    port_ = static_cast<int>(nettest::FreePort());
    ASSERT_TRUE(testcfg_store(
        data + "/pelux", {{CFG_GROUPGUI, CFG_GUITCPMODE, 1}, {CFG_GROUPGUI, CFG_GUITCPPORT, static_cast<u32>(port_)}}));
    std::vector<std::string> env = env_;
    env.push_back("XDG_DATA_HOME=" + data);
    env.push_back("XDG_RUNTIME_DIR=" + run);
    std::string hubout;
    pid_t hub = StartOwner(env, run + "/pelux/pelux.pipe", &hubout);
    std::string startout = NewOut();
    pid_t start =
        Spawn({"-setcolors=blue"}, {"PELUX_SIMLAMPS", "XDG_DATA_HOME=" + other, "XDG_RUNTIME_DIR=" + run}, startout);
    running_.push_back(start);
    // The hub holds the command once it says what its lamps do; a start
    // that ends with the lamps' states came too late for that.
    bool waits = false;
    ASSERT_TRUE(Until([&] {
      std::string out = testutil_readfile(startout);
      waits = out.find("setting up new lamps") != std::string::npos ||
              out.find("waiting for the lamps to start") != std::string::npos;
      return waits || LastLine(out, "ok");
    })) << testutil_readfile(startout);
    if (waits) kill(start, SIGINT);
    EXPECT_EQ(Wait(start, 60), 0) << testutil_readfile(startout);
    std::string out = testutil_readfile(startout);
    if (LastLine(out, "ok")) {
      Stop(hub, hubout);
      continue;
    }
    EXPECT_TRUE(LastLine(out, "CTRL-C")) << out;
    std::string states;
    ASSERT_TRUE(Until([&] { return Count(states = Page("getstates"), "ID ") == 2; })) << testutil_readfile(hubout);
    EXPECT_EQ(Count(states, "    blue    1\r\n"), 0u) << states;
    Stop(hub, hubout);
    return;
  }
  GTEST_SKIP() << "the lamps were up before the start three times";
}

// A web command whose client gives up while the hub's lamps are set up
// (blank lamps take their firmware first) is withdrawn when its connection
// ends: the lamps, once they run, never show it. A client that waits gets
// the outcome as before.
TEST_F(Hub, AWebCommandWhoseClientLeftIsWithdrawn) {
  ASSERT_TRUE(StoreTcpServer(1, static_cast<u32>(port_)));
  std::string hubout;
  pid_t hub = StartOwner({"PELUX_SIMLAMPS=1", "PELUX_SIMLAMPS_KNOBS=blank=1"}, run_ + "/pelux/pelux.pipe", &hubout);
  ASSERT_TRUE(Until([&] { return Accepts(port_); })) << testutil_readfile(hubout);
  int status = 0;
  std::string left = Sh("curl -s -g -m 2 -w '%{http_code}' " + Url("command.cgi?setcolors=blue"), &status);
  // Waits for the lamps, as the command would have.
  std::string states = Sh("curl -s -g -m 60 -w '%{http_code}' " + Url("command.cgi?getstates"));
  EXPECT_NE(states.find("ID "), std::string::npos) << states;
  EXPECT_EQ(states.substr(states.size() - 3), "200") << states;
  if (left.find("200") != std::string::npos) {
    // The lamps were up before it: nothing waited, nothing to withdraw.
    EXPECT_EQ(Count(states, "    blue    1\r\n"), 1u) << states;
  } else {
    EXPECT_EQ(status, 28) << "the first client gave up: " << left;
    EXPECT_EQ(Count(states, "    blue    1\r\n"), 0u) << states;
  }
  Stop(hub, hubout);
}

// Floods of the web port: a crowd loading the page (more pages than live
// sessions, each page's notices to the web host), and pages that ask for
// answers and never collect them, from one address and from several.
// Another client's loads are served meanwhile, the hub's memory stays
// within its bound, and its log has caught up with the flood when it ends.
TEST_F(Hub, WebFloodsAreBounded) {
  const u32 everynetwork = 2;
  ASSERT_TRUE(StoreTcpServer(everynetwork, static_cast<u32>(port_)));
  std::string hubout;
  pid_t hub = StartOwner(env_, run_ + "/pelux/pelux.pipe", &hubout);
  ASSERT_TRUE(Until([&] { return Accepts(port_); })) << testutil_readfile(hubout);
  auto rss = [&] {
    std::string st = testutil_readfile("/proc/" + std::to_string(hub) + "/status");
    size_t at = st.find("VmRSS:");
    return at == std::string::npos ? 0ul : std::stoul(st.substr(at + 6)) / 1024;  // MB
  };
  struct Flood {
    const char* what;
    std::vector<std::string> args;
  } floods[] = {
      {"512 connections loading the page", {"pages", "512"}},
      {"16 pages of one address that never collect", {"posts", "16", "1"}},
      {"64 pages of 16 addresses that never collect", {"posts", "64", "16"}},
  };
  // Far below what a flood could make it hold: tens of MB.
  [[maybe_unused]] const u64 boundmb = 64;  // not measured under malloc
  EXPECT_NE(Page("getstates").find("ID "), std::string::npos);
  const u64 rest = rss();
  for (const Flood& f : floods) {
    std::string out = NewOut();
    std::vector<std::string> args = {std::string(TEST_SOURCE_DIR) + "/tests/e2e/webflood.py", std::to_string(port_),
                                     "10"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    pid_t flood = Spawn(args, {}, out, "/usr/bin/python3");
    running_.push_back(flood);
    u64 peak = 0;
    while (waitpid(flood, nullptr, WNOHANG) == 0) {
      peak = std::max(peak, static_cast<u64>(rss()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::erase(running_, flood);
    const size_t logend = testutil_readfile(hubout).size();
    const std::string said = testutil_readfile(out);
    // Every load of the other client but one or two at the flood's start.
    u32 served = 0, tried = 0;
    EXPECT_EQ(sscanf(said.c_str(), "served %u of %u", &served, &tried), 2) << f.what << ": " << said;
    EXPECT_GE(served + 2, tried) << f.what << ": " << said;
#ifndef ZIDIR3_MALLOC_MEMORY  // malloc and the sanitizer hold memory of their own
    EXPECT_LE(peak, boundmb) << f.what;
#endif
    // The lines of the flood's pages are written while they come: what
    // comes after is the requests still in flight when the flood's clients
    // went (a page's two lines for each of 512 connections) and the notices
    // in the web host's queue.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const size_t later = testutil_readfile(hubout).size() - logend;
    EXPECT_LT(later, 96u << 10) << f.what;
    fprintf(stderr, "%s: at rest %lu MB, peak %lu MB, 5 s after %lu MB, log %zu bytes after; %s", f.what,
            static_cast<unsigned long>(rest), static_cast<unsigned long>(peak), static_cast<unsigned long>(rss()),
            later, said.c_str());
  }
  Stop(hub, hubout);
}

// A start without options that finds a command-line run asks it for a
// window, and takes the lamps as the hub once that run has ended; later
// starts hand their commands to it. No output holds a message dump: the
// run's output is its states, the hub's log says nothing of the links.
TEST_F(Hub, AWindowRequestAndLaterHandOversLeaveNoDump) {
  ASSERT_TRUE(StoreTcpServer(1, static_cast<u32>(port_)));
  std::string runout = NewOut();
  pid_t run = Spawn({"-setcolors=red"}, {"PELUX_SIMLAMPS=1"}, runout);
  running_.push_back(run);
  ASSERT_TRUE(Until([&] { return access((run_ + "/pelux/pelux.pipe").c_str(), F_OK) == 0; }));
  std::string hubout = NewOut();
  pid_t hub = Spawn({}, {"PELUX_SIMLAMPS=1"}, hubout);
  running_.push_back(hub);
  EXPECT_EQ(Wait(run, 120), 0) << testutil_readfile(runout);
  std::string out = testutil_readfile(runout);
  EXPECT_EQ(out.find("msg="), std::string::npos) << out;
  EXPECT_NE(out.find("    red     1"), std::string::npos) << out;
  // The hub's server is up once it has taken the lamps.
  ASSERT_TRUE(Until([&] { return Accepts(port_); })) << testutil_readfile(hubout);
  std::string other = dir_ + "/other";
  fs::create_directories(other);
  for (int i = 0; i < 2; i++) {
    Result r = Run({"-getstates"}, {"XDG_DATA_HOME=" + other}, 60);
    EXPECT_EQ(r.status, 0) << r.out;
  }
  Stop(hub, hubout);
  EXPECT_EQ(testutil_readfile(hubout).find("msg="), std::string::npos) << testutil_readfile(hubout);
}

// The hub's resident memory in kB (VmRSS), 0 when it cannot be read.
long HubRss(pid_t pid) {
  std::string st = testutil_readfile("/proc/" + std::to_string(pid) + "/status");
  size_t at = st.find("VmRSS:");
  return at == std::string::npos ? 0 : atol(st.c_str() + at + 6);
}

// Floods of links against the real hub, one table (tests/e2e/linkflood.py
// makes them): links that ask the lamps for their list again and again and
// never read the answers (each is read no more once its answers wait, and
// ends when it takes none), links that send most of the largest frame and
// then a byte every 20 s or nothing (each ends at the frame's deadline, or
// at its address's share of the budget), from one address or from many, and
// links that are opened again, under the same name or a new one, as soon as
// the hub ends them (links of one address at once each have a name of their
// own: one that links again under its name ends its earlier link). A user on
// other addresses asks through every door each second (a command, a Modbus
// read, a burst over its own link) and keeps a page polling: all of it is
// answered (within a second on an idle machine: the slowest is a figure),
// its link and page are never ended, it is answered from the flood's first
// moment about as soon as before it, the hub's memory stays within the
// budget and its fixed buffers and is back within a minute, and few lines
// are written. The figures are printed for the record. Further rows: frames
// of 1 MB sent to the user's instance name (passed on to its link), or to a
// slow receiver beside its second instance (whose probes it must pass), a wave of
// slow readers of the page script that fills the connection table, frames
// in another's name sent as fast as the hub reads them, and rows whose
// flood probes the hub itself (relays between two links that end by both
// closing, a frame of the largest size, a receiver that pauses): each probe
// must pass.
struct LinkFlood {
  const char* what;
  std::vector<std::string> args;  // linkflood.py's after its port and seconds
  u32 seconds;                    // of a flood the hub cannot end (the others end sooner)
  long maxkb;                     // growth of the hub's resident memory through the flood
  const char* ended;              // the line of a link the hub ended
};
const LinkFlood kLinkFloods[] = {
    {"one link never reads", {"ask", "1", "1"}, 150, 24 << 10, "took none of its answers"},
    // Links of one address take turns at half its share, a few at a time:
    // about four turns, each ending 30 s after its links stall; partial
    // frames two, each ending at the frames' deadline (60 s).
    {"sixteen links never read", {"ask", "1", "16", "names"}, 240, 48 << 10, "took none of its answers"},
    {"thirty-two links trickle a frame", {"trickle", "1", "32", "names"}, 240, 48 << 10, "a frame not whole"},
    {"39 addresses' links never read, opened again", {"ask", "39", "1", "churn"}, 45, 48 << 10, "ended"},
    {"39 addresses' links never read, opened again by new names",
     {"ask", "39", "1", "churn", "names"},
     45,
     48 << 10,
     "ended"},
    {"39 addresses' partial frames hold the total, opened again", {"hold", "39", "1", "churn"}, 45, 48 << 10, "ended"},
    // What a peer sends to another instance's name waits for it charged to
    // the sender, and is dropped when it cannot be taken in time.
    {"one address relays frames of 1 MB to the user's name",
     {"relay", "1", "1", "churn", "frames=12", "every=3"},
     30,
     48 << 10,
     "dropped"},
    {"eight addresses relay frames of 1 MB to the user's name",
     {"relay", "8", "1", "churn", "frames=2", "every=2"},
     30,
     48 << 10,
     "dropped"},
    // Beside four addresses' frames to a receiver that takes 200 KB/s, the
    // receiver's second instance relaying little is answered as without
    // them (within about a second: 3 s by the median, the machine's
    // margin), and its small frames wait behind at most the frame going
    // out (1 MB, and what the sockets hold).
    {"four addresses relay frames of 1 MB to a slow receiver beside its second instance",
     {"beside", "4", "1", "rate=200", "answer=3", "ahead=2"},
     40,
     48 << 10,
     "dropped"},
    // A wave that fills the connection table: the addresses holding most
    // give way, never the user's.
    {"39 addresses' slow readers of the page script, opened again",
     {"slow", "39", "14", "churn"},
     30,
     48 << 10,
     "gave their place"},
    // A table full of a crowd's kept connections that ask now and then: the
    // newcomers take the idlest places, never the user's kept connections
    // and Modbus connection that ask every second (its requests all
    // answered, the newcomers' too).
    {"127 addresses keep 4 connections each, newcomers 2 a second",
     {"kept", "127", "4"},
     40,
     48 << 10,
     "gave their place"},
    // Frames refused as fast as the hub reads them hold nothing, so nothing
    // but the pass's own bound stops them.
    {"eight addresses' links send in another's name", {"refused", "8", "1", "churn"}, 30, 48 << 10, "refused"},
    // What waited for a receiver that has gone is given back at once: the
    // sender's address is read again (its new link answered), never held
    // for what its closed links left behind.
    {"relays that end by both closing, then a new link of the sender's address",
     {"pairs", "2", "1", "rounds=3", "for=3", "same"},
     60,
     48 << 10,
     "dropped"},
    {"a frame of the largest size relayed", {"largest", "1", "1"}, 60, 48 << 10, "its share of memory"},
    // A receiver that pauses is ended for its own answers only, never for
    // a frame another address sent it.
    {"a receiver pauses 40 s", {"pause", "1", "1"}, 90, 48 << 10, "took none of its answers"},
    {"a receiver pauses 40 s beside a frame of 1 MB from another address",
     {"pause", "1", "1", "frame"},
     90,
     48 << 10,
     "took none of its answers"},
};

// A row each: a flood the hub ends lasts until its own deadlines end its
// links (30 to 60 s, longer on a loaded machine); one that is opened again
// lasts its seconds.
class HubLinkFlood : public Hub, public ::testing::WithParamInterface<u32> {};

TEST_P(HubLinkFlood, StaysWithinTheBudget) {
  const LinkFlood& c = kLinkFloods[GetParam()];
  SCOPED_TRACE(c.what);
  const u32 everynetwork = 2;  // the flood and the user come from many addresses
  ASSERT_TRUE(StoreTcpServer(everynetwork, static_cast<u32>(port_)));
  std::string hubout;
  pid_t hub = StartOwner(env_, run_ + "/pelux/pelux.pipe", &hubout);
  ASSERT_TRUE(Until([&] { return Count(Page("getstates"), "ID ") == 2; })) << testutil_readfile(hubout);
  const long rest = HubRss(hub);
  std::string out = NewOut();
  std::vector<std::string> args = {std::string(TEST_SOURCE_DIR) + "/tests/e2e/linkflood.py", std::to_string(port_),
                                   std::to_string(c.seconds)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto start = std::chrono::steady_clock::now();
  pid_t flood = Spawn(args, {}, out, "/usr/bin/python3");
  running_.push_back(flood);
  long peak = rest;
  while (waitpid(flood, nullptr, WNOHANG) == 0) {
    peak = std::max(peak, HubRss(hub));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::erase(running_, flood);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long after = HubRss(hub);
  const std::string log = testutil_readfile(hubout);
  const std::string said = testutil_readfile(out);
  printf(
      "[ figures  ] %s: rss rest %ld kB, peak %ld kB, 5 s after %ld kB; %zu lines 'no pages', %zu lines '%s'; "
      "%.0f s; %s",
      c.what, rest, peak, after, Count(log, "no pages for a block"), Count(log, c.ended), c.ended, took, said.c_str());
  u32 served = 0, asked = 0, mserved = 0, masked = 0, lserved = 0, lasked = 0, reloads = 0, linkends = 0, gone = 0,
      opened = 0, probes = 0, probed = 0;
  float slow[3] = {}, first = 0, before = 0;
  ASSERT_EQ(sscanf(said.c_str(),
                   "served %u of %u modbus %u of %u link %u of %u slowest %f %f %f s reloads %u linkends %u "
                   "links %u opened %u first %f s before %f s probes %u of %u",
                   &served, &asked, &mserved, &masked, &lserved, &lasked, &slow[0], &slow[1], &slow[2], &reloads,
                   &linkends, &gone, &opened, &first, &before, &probes, &probed),
            17)
      << said;
  EXPECT_EQ(probes, probed) << "the hub's last lines: " << log.substr(log.size() > 2048 ? log.size() - 2048 : 0);
  if (std::find(c.args.begin(), c.args.end(), "churn") == c.args.end()) {
    EXPECT_EQ(gone, opened) << "the hub still holds links that hold their bytes for good";
  }
  EXPECT_EQ(served, asked);
  EXPECT_EQ(mserved, masked);
  EXPECT_EQ(lserved, lasked);
  EXPECT_EQ(reloads, 0u);
  EXPECT_EQ(linkends, 0u);
  // From the flood's first moment another address is answered about as
  // soon as before it: whatever the hub does for a flood it does in bounded
  // steps. The margin is the machine's (two loaded cores, several hubs at
  // once, a sanitizer), not the hub's: a hub kept in one peer's pass misses
  // whole seconds, or the 20 s each request is given.
#ifdef ZIDIR3_MALLOC_MEMORY
  const float margin = 10;
#else
  const float margin = 3;
#endif
  EXPECT_LT(first, margin + 3 * before) << "the flood's first seconds";
#ifndef ZIDIR3_MALLOC_MEMORY  // malloc and the sanitizer hold memory of their own
  EXPECT_LT(peak - rest, c.maxkb);
  // And what it made the hub hold is back within a minute.
  long now = HubRss(hub);
  for (int i = 0; i < 55 && now > rest + 4096; i++) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    now = HubRss(hub);
  }
  EXPECT_LE(now, rest + 4096) << "a minute after the flood";
#endif
  EXPECT_LT(Count(log, "no pages for a block"), 10u);
  Stop(hub, hubout);
}

INSTANTIATE_TEST_SUITE_P(Floods, HubLinkFlood, ::testing::Range(0u, static_cast<u32>(std::size(kLinkFloods))));

}  // namespace
