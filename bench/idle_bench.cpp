// The hub at rest: what the real program (pelux started without options,
// simulated lamps, its TCP server on loopback from its settings) costs
// while nothing happens. Each case starts a hub, lets it settle, then reads
// the CPU time of all its threads over a fixed wall interval (the figure
// that counts on a loaded machine: it does not grow with the time the hub
// waited for a core) and the number of times its threads woke; then strace
// counts its system calls over a shorter interval, failing accept calls
// among them.
// - static: two lamps showing fixed colours, no window, no client. Goal:
//   at most 0.5% of a core, no failing accept call.
// - blinking: the same with every lamp blinking (the lamp thread keeps the
//   blink phases in step). Goal: at most 0.5% of a core.
// - window: static lamps with the main window and the mini window open on a
//   private X server and nothing changing (a desktop user's resting state).
//   Goal: at most 0.5% of a core and at most 10 wake-ups per second.
// - window_blinking: the same with blinking lamps. Goal: what the blink
//   frames cost, nothing more (the blinking case's figures).
// - mini: the mini window alone (the main window not opened at the start,
//   as its settings can say), static lamps. Goal: as for window.
// Before a figure counts, the case checks that the windows it names are
// shown (mapped, at their sizes) and that the hub still answers a hand-over
// with the states it was given. IDLE_SECONDS sets the interval (default 20).
// Beside the hub, over the same interval and on the same cores, a process
// that does nothing but sleep and wake as often as the hub woke while it
// settled: what a wake-up costs on this host at this load (a guest whose
// page tables the host keeps pays far more for each than bare metal), the
// floor under the hub's figure. The hub's time per wake-up over the floor's
// says what the hub itself does when it wakes.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

#include "hubrun.h"
#include "support/xvfb.h"

namespace {

int Seconds() {
  const char* s = getenv("IDLE_SECONDS");
  int n = s != nullptr ? atoi(s) : 0;
  return n > 0 ? n : 20;
}

// strace's summary table for the process over seconds: calls and errors
// by system call name.
struct callcount {
  double calls = 0, errors = 0;
};
std::map<std::string, callcount> Syscalls(pid_t pid, int seconds) {
  std::string out =
      hubrun::Sh("timeout -s INT " + std::to_string(seconds) + " strace -f -c -p " + std::to_string(pid) + " 2>&1");
  std::map<std::string, callcount> m;
  std::stringstream ss(out);
  // Rows: % time, seconds, usecs/call, calls, [errors,] name.
  for (std::string line; std::getline(ss, line);) {
    std::stringstream ls(line);
    std::vector<std::string> w;
    for (std::string x; ls >> x;) w.push_back(x);
    if (w.size() < 5 || w.back() == "total" || !isdigit(static_cast<unsigned char>(w[0][0]))) continue;
    callcount c;
    c.calls = atof(w[3].c_str());
    if (w.size() == 6) c.errors = atof(w[4].c_str());
    m[w.back()] = c;
  }
  return m;
}

// The states the hub reports for its lamps, as -getstates prints them.
std::string States(hubrun::hub& h) {
  std::string out = h.Command({"-getstates"});
  return out.find("ID ") != std::string::npos ? out : "";
}

// The sizes of the top-level windows shown on the server (no window
// manager: they are the root's children), "WxH" each, sorted.
std::vector<std::string> Shown(const std::string& display) {
  std::vector<std::string> v;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return v;
  Window root, parent, *kids = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
    for (unsigned int i = 0; i < n; i++) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable)
        v.push_back(std::to_string(a.width) + "x" + std::to_string(a.height));
    }
  }
  if (kids != nullptr) XFree(kids);
  XCloseDisplay(d);
  std::sort(v.begin(), v.end());
  return v;
}

// The floor: a child that sleeps and wakes per_s times a second until it
// is ended.
class sleeper {
 public:
  explicit sleeper(double per_s) {
    const int ms = per_s > 1 ? static_cast<int>(1000 / per_s) : 1000;
    pid_ = fork();
    if (pid_ == 0) {
      for (;;) poll(nullptr, 0, ms);
    }
  }
  ~sleeper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  sleeper(const sleeper&) = delete;
  sleeper& operator=(const sleeper&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct idlecase {
  const char* states;              // the hand-over that sets the lamps
  std::vector<std::string> shown;  // the windows that must be shown (none: no X server)
  std::vector<std::array<u32, 3>> settings;
};

// The main window's size, and the mini window's with four colours present
// (the two simulated lamps) and its default squares of 20 pixels in a row.
const char* const kMain = "640x480";
const char* const kMini = "100x20";
// The main window not opened at the start (the GUI settings' start keys);
// the mini window's settings as its first use stores them (version, size,
// layout: a row, shown, opacity).
const std::vector<std::array<u32, 3>> kMiniOnly = {{CFG_GROUPGUI, 1, 1},   {CFG_GROUPGUI, 2, 1},  {CFG_GROUPMINI, 0, 4},
                                                   {CFG_GROUPMINI, 1, 20}, {CFG_GROUPMINI, 2, 1}, {CFG_GROUPMINI, 3, 1},
                                                   {CFG_GROUPMINI, 4, 255}};

void Idle(benchmark::State& state, const idlecase& c) {
  bool window = !c.shown.empty();
  std::unique_ptr<xvfbserver> x;
  if (window) {
    x = std::make_unique<xvfbserver>(std::vector<std::string>{"-screen", "0", "1280x1024x24"});
    if (!x->started()) {
      state.SkipWithError("no X server");
      return;
    }
  }
  hubrun::hub h(2, true, window ? x->name() : "", {}, c.settings);
  if (!h.why().empty()) {
    state.SkipWithError(h.why().c_str());
    return;
  }
  h.Command({c.states});
  std::string before = States(h);
  std::vector<std::string> shown;
  if (window && !hubrun::Until([&] { return (shown = Shown(x->name())) == c.shown; }, 60)) {
    std::string what = "windows shown:";
    for (const std::string& w : shown) what += " " + w;
    state.SkipWithError(what.c_str());
    return;
  }
  // The hand-over's link and the lamps' writes settle; a window draws its
  // first frames. The hub's wake-ups meanwhile set the floor's pace.
  const int settle = window ? 10 : 3;
  std::this_thread::sleep_for(std::chrono::seconds(settle - 2));
  double s0 = hubrun::Switches(h.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  sleeper floor((hubrun::Switches(h.pid()) - s0) / 2);
  if (floor.pid() <= 0) {
    state.SkipWithError("no floor process");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int secs = Seconds();
  double cpu = 0, wakes = 0, floorcpu = 0, floorwakes = 0;
  for (auto _ : state) {
    double c0 = hubrun::CpuNs(h.pid()), w0 = hubrun::Switches(h.pid());
    double f0 = hubrun::CpuNs(floor.pid()), fw0 = hubrun::Switches(floor.pid());
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    cpu = hubrun::CpuNs(h.pid()) - c0;
    wakes = hubrun::Switches(h.pid()) - w0;
    floorcpu = hubrun::CpuNs(floor.pid()) - f0;
    floorwakes = hubrun::Switches(floor.pid()) - fw0;
  }
  int traced = secs < 5 ? secs : 5;
  std::map<std::string, callcount> calls = Syscalls(h.pid(), traced);
  std::string after = States(h);
  if (before.empty() || after != before) {
    state.SkipWithError(("the lamps' states changed: " + before + " / " + after).c_str());
    return;
  }
  if (window && Shown(x->name()) != c.shown) {
    state.SkipWithError("a window closed during the run");
    return;
  }
  state.counters["cpu_pct"] = cpu / 1e9 / secs * 100;
  state.counters["wakeups_per_s"] = wakes / secs;
  state.counters["floor_cpu_pct"] = floorcpu / 1e9 / secs * 100;
  state.counters["floor_wakeups_per_s"] = floorwakes / secs;
  // Microseconds of CPU a wake-up, the hub's over the floor's.
  if (wakes > 0 && floorwakes > 0 && floorcpu > 0)
    state.counters["per_wakeup_x_floor"] = (cpu / wakes) / (floorcpu / floorwakes);
  double all = 0, failing = 0;
  for (const auto& [name, k] : calls) {
    all += k.calls;
    failing += k.errors;
  }
  state.counters["syscalls_per_s"] = all / traced;
  state.counters["failing_per_s"] = failing / traced;
  state.counters["failing_accepts"] = calls["accept4"].errors + calls["accept"].errors;
}

const char* const kStatic = "-setcolors=red,blue";
const char* const kBlinking = "-setstates=0,2,0,2,0,0,0";

void BM_IdleHubStatic(benchmark::State& state) { Idle(state, {kStatic, {}, {}}); }
void BM_IdleHubBlinking(benchmark::State& state) { Idle(state, {kBlinking, {}, {}}); }
void BM_IdleHubWindow(benchmark::State& state) { Idle(state, {kStatic, {kMini, kMain}, {}}); }
void BM_IdleHubWindowBlinking(benchmark::State& state) { Idle(state, {kBlinking, {kMini, kMain}, {}}); }
void BM_IdleHubMini(benchmark::State& state) { Idle(state, {kStatic, {kMini}, kMiniOnly}); }

BENCHMARK(BM_IdleHubStatic)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleHubBlinking)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleHubWindow)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleHubWindowBlinking)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleHubMini)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
