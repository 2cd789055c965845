// Click to lamp: how long a click on a colour in the main window takes to
// reach the lamp, against the same change asked for with curl through the
// web path (command.cgi?setcolors=), side by side in one run.
//
// The hub runs in this process (the executable's own start, app_main with
// app_start) with one simulated lamp, under a private Xvfb, so that the
// lamp's command log can be read: every time is on the simulated lamps'
// clock (simlamps_now), the one their log stamps commands with. A click is
// timed from the XTEST press on the all-lamps row's colour, a curl from its
// start, each to the lamp's register write that shows the colour asked for.
// Clicks and curls alternate between red and green, so that each changes
// the lamp; each starts at a random point of the hub's cycles. Beside them,
// the curl's request sent on a socket of this process: the web path
// without curl's process start, which the host's cost of fresh pages sets
// (a curl takes about 700 page faults before it connects: 40-60 ms on a
// guest whose page tables the host keeps, a few ms on bare metal).
//
// A tool of ours, not a Google Benchmark: the hub reads the process's
// command line, so the program takes no arguments.
// clang-format off
// gtest (through the test helpers) before the X headers, whose macros
// (None) would break it.
#include "support/cfgstore.h"
#include "support/testutil.h"
#include "support/xvfb.h"
#include "modules/net_fixture.h"
// clang-format on

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/cfg.h"
#include "app/ctrl.h"
#include "app/device/picusb.h"
#include "app/device/simlamp.h"
#include "app/lampdevice.h"
#include "app/lamps.h"
#include "app/lampstates.h"
#include "modules/appctx.h"
#include "modules/module.h"
#include "runtime/os/os_entry.h"
#include "runtime/os/os_system.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr u32 kClicks = 50;  // and as many curls and requests
constexpr u32 kGiveUpMs = 10000;
constexpr u32 kStartMs = 120000;
const char* const kTitle = "Pelux Lamp Console";

// The main window's all-lamps row: colour boxes of 72 x 22 at x 220 + 80 c,
// y 54; c 0 is green, 2 red (the window's own layout).
constexpr i32 kRowY = 54 + 11;
i32 boxx(u32 c) { return static_cast<i32>(220 + 80 * c + 36); }

enum way : u32 { WAY_CLICK, WAY_CURL, WAY_SOCKET, WAYS };
const char* const kWayNames[WAYS] = {"click", "curl", "request"};

struct op {
  u32 way;     // WAY_*
  u32 colour;  // LAMPCOL_*
};

Display* g_x = nullptr;
std::string g_dir;
u32 g_port = 0;

int ignorexerrors(Display*, XErrorEvent*) { return 0; }

std::string property(Window w, const char* name) {
  std::string v;
  Atom type;
  int fmt;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(g_x, w, XInternAtom(g_x, name, False), 0, 1024, False, AnyPropertyType, &type, &fmt, &n,
                         &after, &data) == Success &&
      data != nullptr) {
    if (fmt == 8) v.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return v;
}

// The shown top-level window with the title (no window manager: the root's
// children, where their programs put them); false while there is none.
bool findwindow(const char* title, i32* x, i32* y) {
  XSync(g_x, False);
  Window root, parent, *kids = nullptr;
  unsigned int n = 0;
  bool found = false;
  if (!XQueryTree(g_x, DefaultRootWindow(g_x), &root, &parent, &kids, &n)) return false;
  for (unsigned int i = 0; i < n && !found; i++) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(g_x, kids[i], &a) || a.map_state != IsViewable) continue;
    if (property(kids[i], "_NET_WM_NAME") != title) continue;
    *x = a.x;
    *y = a.y;
    found = true;
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

std::atomic<bool> g_hubended{false};

template <typename F>
bool until(F done, u32 ms) {
  u64 end = simlamps_now() + ms;
  while (!done()) {
    if (simlamps_now() > end || g_hubended) return done();
    os_sleep(5);
  }
  return true;
}

// What the lamp's positions show (bit p: position p on), and what they show
// for red and green, learnt at the start (which position holds which colour
// is the lamp's own layout).
u32 onbits(simlamp* l, u64 now) {
  u32 bits = 0;
  for (u32 p = 0; p < 4; p++)
    if (simlamp_word(l, LAMPREG_ON + p, now) != 0) bits |= 1u << p;
  return bits;
}
u32 g_pattern[LAMPCOL_WHITE + 1] = {};

bool shows(simlamp* l, u32 colour, u64 now) { return onbits(l, now) == g_pattern[colour]; }

u32 onbitsnow() {
  simlamps_lock();
  simlamp* l = simlamps_get(0);
  u32 bits = l != nullptr ? onbits(l, simlamps_now()) : 0;
  simlamps_unlock();
  return bits;
}

u32 logcount() {
  simlamps_lock();
  u32 n = simlamps_get(0)->logcount;
  simlamps_unlock();
  return n;
}

// The stamp of the register write that made the lamp show colour, among the
// commands after the first `from` of its log; 0 when none came in time. The
// log is read every millisecond: the newest write seen when the colour first
// shows is the one (the lamps module writes a lamp at most once a cycle).
u64 writetime(u32 from, u32 colour) {
  u64 end = simlamps_now() + kGiveUpMs;
  u32 seen = from;
  while (simlamps_now() < end) {
    simlamps_lock();
    simlamp* l = simlamps_get(0);
    u32 count = l->logcount;
    u64 stamp = 0;
    if (count != seen && shows(l, colour, simlamps_now())) {
      for (u32 i = 0; i < count - seen && i < SIMLAMP_LOG && stamp == 0; i++) {
        const simlogentry* e = simlamp_logentry(l, i);
        if (e != nullptr && e->cmd == PICUSB_WRITEREGS) stamp = e->ms;
      }
    }
    simlamps_unlock();
    if (stamp != 0) return stamp;
    seen = count;
    os_sleep(1);
  }
  return 0;
}

void movepointer(i32 x, i32 y) {
  XTestFakeMotionEvent(g_x, DefaultScreen(g_x), x, y, CurrentTime);
  XSync(g_x, False);
}

// A click on the colour's box of the all-lamps row; the time of the press.
u64 click(u32 colour) {
  i32 wx = 0, wy = 0;
  if (!findwindow(kTitle, &wx, &wy)) return 0;
  i32 x = wx + boxx(colour == LAMPCOL_RED ? 2 : 0), y = wy + kRowY;
  // From outside the box, so that the window sees the pointer arrive.
  movepointer(0, 0);
  movepointer(x, y);
  u64 t = simlamps_now();
  XTestFakeButtonEvent(g_x, 1, True, CurrentTime);
  XTestFakeButtonEvent(g_x, 1, False, CurrentTime);
  XSync(g_x, False);
  return t;
}

pid_t spawn(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  std::vector<std::string> w = words;
  for (auto& s : w) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string url(const std::string& query) {
  return "http://127.0.0.1:" + std::to_string(g_port) + "/command.cgi?" + query;
}

const char* name(u32 colour) {
  static const char* const names[] = {"", "green", "yellow", "red", "blue", "white"};
  return colour <= LAMPCOL_WHITE ? names[colour] : "";
}

// Whether the web path's lamp list shows colour alone (lines "    red     1").
bool webshowsalone(u32 colour) {
  std::string page;
  FILE* p = popen(("curl -s -g -m 20 '" + url("getstates") + "'").c_str(), "r");
  if (p == nullptr) return false;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) page.append(buf, n);
  pclose(p);
  for (u32 c = LAMPCOL_GREEN; c <= LAMPCOL_WHITE; c++) {
    std::string line = std::string("    ") + name(c) + std::string(8 - strlen(name(c)), ' ');
    bool on = page.find(line + "1") != std::string::npos, off = page.find(line + "0") != std::string::npos;
    // A colour the lamp lacks is in no line.
    if (c == colour ? !on || off : on) return false;
  }
  return true;
}

// curl asks for the colour; the time of its start. *pid is reaped later.
u64 curl(u32 colour, pid_t* pid) {
  u64 t = simlamps_now();
  *pid = spawn({"curl", "-s", "-g", "-o", "/dev/null", "-m", "20", url(std::string("setcolors=") + name(colour))});
  return t;
}

// The request curl sends, on a socket of this process; the time before the
// connect (0 when it fails). *fd is read to its end and closed later.
u64 request(u32 colour, int* fd) {
  u64 t = simlamps_now();
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u16>(g_port));
  std::string host = "127.0.0.1:" + std::to_string(g_port);
  std::string req = "GET /command.cgi?setcolors=" + std::string(name(colour)) + " HTTP/1.1\r\nHost: " + host +
                    "\r\nAccept: */*\r\n\r\n";
  if (*fd < 0 || connect(*fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      send(*fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
    return 0;
  }
  return t;
}

// The answer's head, as curl would wait for it (up to 20 s).
void endrequest(int fd) {
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (got.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 20000) == 1) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
}

// One click, curl or request: its start and the register write's stamp (0
// when the write never came).
struct timing {
  u64 start;
  u64 write;
};
timing run(const op& o) {
  u32 from = logcount();
  pid_t pid = -1;
  int fd = -1;
  timing r{o.way == WAY_CLICK ? click(o.colour) : o.way == WAY_CURL ? curl(o.colour, &pid) : request(o.colour, &fd), 0};
  if (r.start == 0 || (o.way == WAY_CURL && pid < 0)) return r;
  r.write = writetime(from, o.colour);
  if (pid > 0) waitpid(pid, nullptr, 0);
  if (fd >= 0) endrequest(fd);
  return r;
}

bool storesettings() {
  // The web path on loopback; no mini window (its layout 0: hidden).
  return testcfg_store(g_dir + "/data/pelux", {{CFG_GROUPGUI, CFG_GUITCPMODE, 1},
                                               {CFG_GROUPGUI, CFG_GUITCPPORT, g_port},
                                               {CFG_GROUPMINI, 0, 4},
                                               {CFG_GROUPMINI, 2, 0}});
}

void hub() {
  os_runtimeinit();
  module_appstart = app_start;
  app_main(&g_app);
  g_hubended = true;
}

i64 percentile(std::vector<i64> v, u32 pct) {
  std::sort(v.begin(), v.end());
  // Nearest rank: of 50, the 99th percentile is the largest.
  size_t rank = (v.size() * pct + 99) / 100;
  return v[rank == 0 ? 0 : rank - 1];
}

// The lamps module writes on its own fixed 50-ms grid: the phase of that grid
// on the lamps' clock, from the writes' stamps (the earliest of the densest
// cluster of stamps modulo 50, the cycle's start plus the least work).
u32 gridphase(const std::vector<timing>& all) {
  u32 hist[LAMPS_CYCLEMS] = {};
  for (const timing& t : all) hist[t.write % LAMPS_CYCLEMS]++;
  u32 best = 0, bestn = 0;
  for (u32 r = 0; r < LAMPS_CYCLEMS; r++) {
    u32 n = 0;
    for (u32 d = 0; d < 4; d++) n += hist[(r + d) % LAMPS_CYCLEMS];
    if (n > bestn) bestn = n, best = r;
  }
  while (hist[best] == 0) best = (best + 1) % LAMPS_CYCLEMS;
  return best;
}

// Where a path's time goes: the wait from its start to the lamps module's
// next cycle (its 50-ms grid), and how often the request missed that cycle
// (it reached the module only later; the part before the module, from the
// press to the GUI's message or from curl's start to the web server's,
// took longer than that wait).
void report(const char* name, const std::vector<timing>& ts, u32 phase) {
  std::vector<i64> ms;
  i64 waitsum = 0;
  u32 missed = 0, worstmissedwait = 0;
  for (const timing& t : ts) {
    ms.push_back(static_cast<i64>(t.write - t.start));
    u64 next = t.start + (phase + LAMPS_CYCLEMS - t.start % LAMPS_CYCLEMS) % LAMPS_CYCLEMS;
    u32 wait = static_cast<u32>(next - t.start);
    waitsum += wait;
    if (t.write >= next + LAMPS_CYCLEMS / 2) {
      missed++;
      worstmissedwait = std::max(worstmissedwait, wait);
    }
  }
  printf("%-24s n=%zu  median %3lld ms  p99 %3lld ms  (min %lld, max %lld)\n", name, ms.size(),
         static_cast<long long>(percentile(ms, 50)), static_cast<long long>(percentile(ms, 99)),
         static_cast<long long>(*std::min_element(ms.begin(), ms.end())),
         static_cast<long long>(*std::max_element(ms.begin(), ms.end())));
  printf(
      "%-24s wait for the lamps cycle: mean %.1f ms; that cycle missed %u of %zu times (longest wait missed: %u "
      "ms), so the part before the lamps module takes about %.0f ms on average\n",
      "", static_cast<double>(waitsum) / static_cast<double>(ts.size()), missed, ts.size(), worstmissedwait,
      static_cast<double>(LAMPS_CYCLEMS) * missed / static_cast<double>(ts.size()));
  printf("%-24s ms:", "");
  for (i64 v : ms) printf(" %lld", static_cast<long long>(v));
  printf("\n");
}

std::string loadavg() {
  std::string s = testutil_readfile("/proc/loadavg");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

int measure() {
  XSetErrorHandler(ignorexerrors);
  g_x = XOpenDisplay(nullptr);
  if (g_x == nullptr) return fprintf(stderr, "no display\n"), 1;
  int ev, er, major, minor;
  if (!XTestQueryExtension(g_x, &ev, &er, &major, &minor)) return fprintf(stderr, "no XTEST\n"), 1;
  i32 wx, wy;
  auto lamp = [] {
    simlamps_lock();
    bool one = simlamps_count() == 1;
    simlamps_unlock();
    return one;
  };
  if (!until([&] { return lamp() && findwindow(kTitle, &wx, &wy); }, kStartMs))
    return fprintf(stderr, "the main window did not open\n"), 1;
  // The lamp runs once a click on the window's all-lamps row lights the
  // colour alone, as the web path tells; the web path's own change the same.
  // Each colour's pattern of lit positions is taken from there.
  std::vector<op> warm = {
      {WAY_CLICK, LAMPCOL_RED}, {WAY_CURL, LAMPCOL_GREEN}, {WAY_CLICK, LAMPCOL_RED}, {WAY_CURL, LAMPCOL_GREEN}};
  for (const op& o : warm) {
    if (!until(
            [&] {
              if (o.way == WAY_CLICK) {
                click(o.colour);
              } else {
                pid_t pid;
                curl(o.colour, &pid);
                if (pid > 0) waitpid(pid, nullptr, 0);
              }
              return until([&] { return webshowsalone(o.colour); }, 1000);
            },
            kStartMs))
      return fprintf(stderr, "the lamp never showed %s by %s\n", name(o.colour), kWayNames[o.way]), 1;
    g_pattern[o.colour] = onbitsnow();
  }
  if (g_pattern[LAMPCOL_RED] == g_pattern[LAMPCOL_GREEN] || g_pattern[LAMPCOL_RED] == 0)
    return fprintf(stderr, "red and green light the same positions\n"), 1;

  // Click red, click green, curl red, curl green, request red, request
  // green, ...: each changes the lamp.
  std::mt19937 rnd(26);
  std::uniform_int_distribution<u32> pause(100, 199);
  std::vector<timing> ways[WAYS];
  std::vector<timing>&clicks = ways[WAY_CLICK], &curls = ways[WAY_CURL];
  std::string load = loadavg();
  for (u32 k = 0; k < WAYS * kClicks; k++) {
    op o{k / 2 % WAYS, (k & 1) == 0 ? LAMPCOL_RED : LAMPCOL_GREEN};
    // A random start within the hub's cycles, after the window has drawn
    // the last change.
    os_sleep(pause(rnd));
    timing t = run(o);
    if (t.write == 0) return fprintf(stderr, "no register write after %s %u\n", kWayNames[o.way], k), 1;
    ways[o.way].push_back(t);
  }
  printf("load average before: %s\n", load.c_str());
  printf("load average after:  %s\n", loadavg().c_str());
  std::vector<timing> all;
  for (const std::vector<timing>& w : ways) all.insert(all.end(), w.begin(), w.end());
  u32 phase = gridphase(all);
  report("click -> register write", clicks, phase);
  report("curl -> register write", curls, phase);
  report("request -> register write", ways[WAY_SOCKET], phase);
  auto p99 = [](const std::vector<timing>& ts) {
    std::vector<i64> ms;
    for (const timing& t : ts) ms.push_back(static_cast<i64>(t.write - t.start));
    return percentile(ms, 99);
  };
  printf("goal p99(click) <= p99(curl) and <= 70 ms: %s\n",
         p99(clicks) <= p99(curls) && p99(clicks) <= 70 ? "met" : "not met");
  return 0;
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    fprintf(stderr, "clicklamp_bench takes no arguments: the hub in this process reads the command line\n");
    return 2;
  }
  XInitThreads();
  g_dir = testutil_mkdtemp("clicklamp");
  if (g_dir.empty()) return 1;
  fs::create_directories(g_dir + "/data");
  fs::create_directories(g_dir + "/run");
  fs::permissions(g_dir + "/run", fs::perms::owner_all);
  setenv("HOME", g_dir.c_str(), 1);
  setenv("XDG_DATA_HOME", (g_dir + "/data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (g_dir + "/run").c_str(), 1);
  setenv("PELUX_SIMLAMPS", "1", 1);
  unsetenv("PELUX_SIMLAMPS_DIR");
  unsetenv("PELUX_SIMLAMPS_KNOBS");
  // Always a private server: the clicks must never reach a user's screen.
  auto server = std::make_unique<xvfbserver>(std::vector<std::string>{"-screen", "0", "1024x768x24"});
  if (!server->started()) return fprintf(stderr, "cannot start Xvfb (package xvfb)\n"), 1;
  g_port = nettest::FreePort();
  if (!storesettings()) return fprintf(stderr, "cannot store the settings\n"), 1;

  std::thread t(hub);
  int rc = measure();
  rt_quit("ok");
  t.join();
  if (g_x != nullptr) XCloseDisplay(g_x);
  server.reset();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return rc;
}
