// The browser GUI against the desktop runtime, side by side in one run:
// - ms per frame of the lamps page with 8 lamps, redrawn every frame (the
//   wheel scrolls its rows): the real hub's page (8 simulated lamps) in
//   headless Chromium, timed in the page around the runtime's step and the
//   canvas update; the same program with the same lamp list in the native
//   headless runtime (cycle and composition); blocks of frames of the two in
//   turns, both on the wall clock (the page has no other), compared by their
//   medians. Goal: browser <= 2x native.
// - page load (navigation start) to the first GUI frame in the canvas, on
//   loopback, the browser's cache off, with the CPU time the browser's
//   processes and the hub took for it. Goal: <= 1 s.
// - vozad.js's size in the archive (counters, in bytes).
// No figure counts unless the page shows what the native runtime shows: its
// canvas equals the native picture of the hub's settings and lamps before
// the frames are timed, after them (both driven by the same wheel steps) and
// after the last timed page load; a difference is printed in its place.
// The hub and the browser come up once, on first use, in a folder of their
// own; without chromium or with the stand-in vozad.js those runs are
// skipped.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/cfg.h"
#include "benchcheck.h"
#include "graphics/display/drvwindow.h"
#include "hubrun.h"
#include "storage/resources.h"
#include "storage/treestore.h"
#include "support/cfgstore.h"
#include "support/devtools.h"
#include "support/guinative.h"
#include "support/testutil.h"

namespace {

constexpr u32 kLamps = 8;
constexpr u32 kBlock = 30;  // frames of each side in a turn

// On a shared machine the mean takes in the times the process waited; the
// median mostly does not.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
bool until(F done, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Counts every frame's run time in the page while zon is set: each such
// animation frame the wheel turns (so that the lamps page is drawn again),
// and the time of the runtime's step and the canvas update is kept when a
// new frame was shown. zturns counts the wheel's steps, down first, for the
// check after the timing.
const char* MEASURE = R"((function() {
  window.zframes = [];
  window.zturns = 0;
  window.zon = false;
  window.zplain = [vozad_step, vozad_show];
  var step = vozad_step, show = vozad_show, t0 = 0, before = 0, timing = false;
  vozad_step = function(r) {
    timing = zon;
    if (!timing) return step(r);
    vozad_event(r, (zturns++ & 1) ? VOZAD_WHEELUP : VOZAD_WHEELDOWN, 300, 300);
    before = r.shown;
    t0 = performance.now();
    step(r);
  };
  vozad_show = function(r) {
    show(r);
    if (timing && r.shown != before) zframes.push(performance.now() - t0);
    timing = false;
  };
  return "measuring";
})())";

// Ends the timing: the page's own loop again, after an odd number of wheel
// steps (one more down if need be), so that the picture checked is the
// scrolled page; the number of steps.
const char* UNMEASURE = R"((function() {
  vozad_step = zplain[0];
  vozad_show = zplain[1];
  if ((zturns & 1) == 0) {
    vozad_event(vozad_page, VOZAD_WHEELDOWN, 300, 300);
    zturns++;
  }
  return String(zturns);
})())";

// Notes when the page first showed a GUI frame (ms after navigation start).
const char* FIRSTFRAME = R"((function() {
  window.zfirst = 0;
  function poll() {
    if (typeof vozad_page != "undefined" && vozad_page != null && vozad_page.shown > 0) {
      zfirst = performance.now();
      return;
    }
    requestAnimationFrame(poll);
  }
  requestAnimationFrame(poll);
})();)";

// The native runtime's picture of the lamps page for these settings and
// lamps after turns wheel steps at 300,300 (down first, then alternating, as
// the timed frames give them).
std::string nativepicture(const std::vector<i32>& settings, const std::vector<i32>& lamps, u32 turns) {
  guinative n(settings, lamps);
  for (u32 i = 0; i < turns; i++) n.frame((i & 1) ? RTGREVENT_WHEELUP : RTGREVENT_WHEELDOWN, 300, 300);
  for (u32 i = 0; i < 10; i++) n.frame();
  return n.picture();
}

// The pixels of a binary PPM of 640 x 480, as 0xRRGGBB.
std::vector<u32> ppmpixels(const std::string& ppm) {
  std::vector<u32> px;
  const size_t head = ppm.size() >= 640 * 480 * 3 ? ppm.size() - 640 * 480 * 3 : ppm.size();
  for (size_t i = head; i + 2 < ppm.size(); i += 3)
    px.push_back(u32(u8(ppm[i])) << 16 | u32(u8(ppm[i + 1])) << 8 | u8(ppm[i + 2]));
  return px;
}

// The real hub with 8 simulated lamps, its TCP server (and web page) on
// loopback, and headless Chromium on its page.
struct browserrun {
  testutil_tempdir dir{"webbench"};
  pid_t hub = -1;
  std::unique_ptr<devtools> b;
  int port = hubrun::FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string why;  // why it does not run
  std::vector<i32> lamps, settings;

  browserrun() {
    std::string vozad = testutil_readfile(hubrun::ExeDir() + "/res/web/js/vozad.js");
    if (vozad.empty() || vozad.find("browser GUI not built") != std::string::npos) {
      why = "vozad.js is the stand-in";
      return;
    }
    if (access("/usr/bin/chromium", X_OK) != 0) {
      why = "no chromium";
      return;
    }
    if (!storetcp()) {
      why = "settings not stored";
      return;
    }
    hub = spawnhub();
    if (hub <= 0 || !until([&] { return access((dir.path() + "/run/pelux/pelux.pipe").c_str(), F_OK) == 0; }, 60)) {
      why = "the hub did not start: " + testutil_readfile(dir.file("hub.txt"));
      return;
    }
    // A benchmark runs as long as it measures: an hour for the browser.
    b = std::make_unique<devtools>(dir.path(), 3600);
    if (!b->started() || !b->open() || !b->navigate(url)) {
      why = "chromium did not start";
      return;
    }
    // The GUI runs and every lamp is there.
    if (b->until("typeof vozad_page != 'undefined' && vozad_page != null && vozad_page.shown > 0", 120) != "true") {
      why = "no GUI frame in the page";
      return;
    }
    std::string list;
    bool all = until(
        [&] {
          b->eval(devtools_ask("lamps", "intlist", "lamps_intlist"));
          list = b->until("zanswers['lamps_intlist'] || ''", 10);
          if (!list.empty() && std::stoi(list) == static_cast<int>(kLamps)) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return false;
        },
        120);
    if (!all) {
      why = "the lamps did not come: " + list;
      return;
    }
    lamps = devtools_ints(list);
    b->eval(devtools_ask("cfg", "getguisettings", "guisettings"));
    settings = devtools_ints(b->until("zanswers['guisettings'] || ''", 10));
  }
  ~browserrun() {
    b.reset();
    if (hub > 0) {
      kill(hub, SIGTERM);
      if (!until([&] { return waitpid(hub, nullptr, WNOHANG) == hub; }, 30)) {
        kill(hub, SIGKILL);
        waitpid(hub, nullptr, 0);
      }
    }
  }
  // "" when the page's canvas shows (or comes to show, within a minute:
  // images and fonts come after the start) the native picture after turns
  // wheel steps; else what differs.
  std::string shows(u32 turns) {
    const std::string want = nativepicture(settings, lamps, turns);
    if (want.empty()) return "the native runtime opened no window";
    std::string got;
    if (until([&] { return (got = devtools_canvas(*b)) == want; }, 60)) return "";
    std::string what = "the page is not the native picture after " + std::to_string(turns) +
                       " wheel steps: first difference at " + devtools_firstdifference(got, want);
    if (got.size() == want.size())
      what += ", " + bench_difftext(bench_diff(ppmpixels(got).data(), ppmpixels(want).data(), 640 * 480));
    return what;
  }
  // The TCP server on loopback at port, as the GUI's settings page stores it.
  bool storetcp() {
    std::string folder = dir.path() + "/data/pelux";
    mkdir((dir.path() + "/data").c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    mkdir((dir.path() + "/run").c_str(), 0700);
    return testcfg_store(folder,
                         {{CFG_GROUPGUI, CFG_GUITCPMODE, 1}, {CFG_GROUPGUI, CFG_GUITCPPORT, static_cast<u32>(port)}});
  }
  pid_t spawnhub() {
    std::string exe = hubrun::ExeDir() + "/pelux";
    std::vector<std::string> vars = {"HOME=" + dir.path(),
                                     "XDG_RUNTIME_DIR=" + dir.path() + "/run",
                                     "XDG_DATA_HOME=" + dir.path() + "/data",
                                     "PELUX_SIMLAMPS=" + std::to_string(kLamps),
                                     "PELUX_SIMLAMPS_KNOBS=lampid=1,lampidstep=1",
                                     "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, dir.file("hub.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
};

browserrun& browser() {
  static browserrun r;
  return r;
}

void BM_LampsPageFrame(benchmark::State& state) {
  browserrun& r = browser();
  if (!r.why.empty()) {
    state.SkipWithError(r.why.c_str());
    return;
  }
  // The lamps page as the desktop draws it before a frame is timed.
  if (std::string bad = r.shows(0); !bad.empty()) {
    state.SkipWithError(bad.c_str());
    return;
  }
  // One native runtime at a time: the checks below start their own.
  auto native = std::make_unique<guinative>(r.settings, r.lamps);
  guinative& n = *native;
  if (!n.rt.windowopen) {
    state.SkipWithError("the GUI program opened no window");
    return;
  }
  r.b->eval(MEASURE);
  std::vector<double> page, own, rounds;
  u32 turn = 0, still = 0;
  for (auto _ : state) {
    // kBlock frames or more in the page, its loop timing and turning the
    // wheel only meanwhile.
    std::vector<double> ms;
    r.b->eval("zon = true");
    while (ms.size() < kBlock) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::stringstream ss(r.b->eval("zframes.splice(0, zframes.length).join(',')"));
      for (std::string v; std::getline(ss, v, ',');) ms.push_back(std::stod(v));
    }
    r.b->eval("zon = false");
    std::stringstream rest(r.b->eval("zframes.splice(0, zframes.length).join(',')"));
    for (std::string v; std::getline(rest, v, ',');) ms.push_back(std::stod(v));
    // As many native frames, the wheel turning every frame.
    std::vector<double> nms;
    for (u32 i = 0; i < kBlock; i++) {
      const u32 before = n.rt.frame;
      auto t0 = std::chrono::steady_clock::now();
      n.frame((turn++ & 1) ? RTGREVENT_WHEELUP : RTGREVENT_WHEELDOWN, 300, 300);
      nms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      still += n.rt.frame == before;
    }
    rounds.push_back(median(ms) / median(nms));
    page.insert(page.end(), ms.begin(), ms.end());
    own.insert(own.end(), nms.begin(), nms.end());
  }
  native.reset();
  // A step that gave no frame timed the runtime's guard, not a frame.
  if (still > 0) {
    state.SkipWithError((std::to_string(still) + " timed native steps gave no new frame").c_str());
    return;
  }
  // The frames timed drew what the native runtime draws for the same wheel
  // steps.
  const std::string turns = r.b->eval(UNMEASURE);
  if (turns.empty()) {
    state.SkipWithError("the page's loop could not be given back");
    return;
  }
  if (std::string bad = r.shows(static_cast<u32>(std::stoul(turns))); !bad.empty()) {
    state.SkipWithError(bad.c_str());
    return;
  }
  state.counters["page_median_ms"] = median(page);
  state.counters["native_median_ms"] = median(own);
  state.counters["x native"] = median(page) / median(own);
  state.counters["x native p10"] = bench_quantile(rounds, 0.1);
  state.counters["x native p90"] = bench_quantile(rounds, 0.9);
  state.counters["page_frames"] = static_cast<double>(page.size());
  state.counters["wheel_steps"] = std::stod(turns);
  state.counters["load"] = bench_load();
}
BENCHMARK(BM_LampsPageFrame)->Iterations(10)->Unit(benchmark::kMillisecond);

// The CPU time, in ms, of the browser's processes: every process of its
// group (its own pid's), with the time of those that ended and were waited
// for (by one of them). /proc/PID/stat counts in clock ticks.
double browsercpums(pid_t group) {
  double ticks = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = testutil_readfile(std::string("/proc/") + e->d_name + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Fields from the state on: state ppid pgrp ... utime (14) stime cutime cstime.
    std::stringstream ss(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; f.size() < 15 && ss >> w;) f.push_back(w);
    if (f.size() < 15 || std::stol(f[2]) != group) continue;
    for (u32 i = 11; i < 15; i++) ticks += std::stod(f[i]);
  }
  closedir(d);
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The browser this process started: its child named chromium.
pid_t browserpid() {
  pid_t found = -1;
  DIR* d = opendir("/proc");
  if (d == nullptr) return found;
  for (dirent* e; (e = readdir(d)) != nullptr && found < 0;) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = testutil_readfile(std::string("/proc/") + e->d_name + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    std::stringstream ss(stat.substr(close + 4));
    pid_t ppid = -1;
    ss >> ppid;
    if (ppid == getpid() && stat.substr(open + 1, close - open - 1) == "chromium") found = std::stoi(e->d_name);
  }
  closedir(d);
  return found;
}

// Each load's wall time (what a user waits), and the CPU time the browser's
// processes and the hub took meanwhile: a loaded machine stretches the
// first (the browser's processes wait for cores) much more than the other.
void BM_PageLoadToFirstGuiFrame(benchmark::State& state) {
  browserrun& r = browser();
  if (!r.why.empty()) {
    state.SkipWithError(r.why.c_str());
    return;
  }
  const pid_t group = browserpid();
  if (group <= 0) {
    state.SkipWithError("the browser's process is not found");
    return;
  }
  r.b->call("Page.enable", "{}");
  r.b->call("Network.enable", "{}");
  r.b->call("Network.setCacheDisabled", "{\"cacheDisabled\":true}");
  r.b->call("Page.addScriptToEvaluateOnNewDocument", "{\"source\":\"" + devtools::quote(FIRSTFRAME) + "\"}");
  std::vector<double> loads, browsercpu, hubcpu;
  for (auto _ : state) {
    // From an empty page: the last one's session has ended.
    r.b->navigate("about:blank");
    r.b->until("location.href == 'about:blank'", 30);
    const double b0 = browsercpums(group), h0 = hubrun::CpuNs(r.hub);
    r.b->navigate(r.url);
    std::string first = r.b->until("typeof zfirst != 'undefined' && zfirst > 0 ? String(zfirst) : ''", 30);
    if (first.empty()) {
      state.SkipWithError("no GUI frame");
      return;
    }
    browsercpu.push_back(browsercpums(group) - b0);
    hubcpu.push_back((hubrun::CpuNs(r.hub) - h0) / 1e6);
    loads.push_back(std::stod(first));
    state.SetIterationTime(loads.back() / 1000.0);
  }
  // The page whose load was timed last is the lamps page the desktop draws.
  if (std::string bad = r.shows(0); !bad.empty()) {
    state.SkipWithError(bad.c_str());
    return;
  }
  state.counters["median_ms"] = median(loads);
  state.counters["max_ms"] = *std::max_element(loads.begin(), loads.end());
  state.counters["browser_cpu_ms"] = median(browsercpu);
  state.counters["hub_cpu_ms"] = median(hubcpu);
  state.counters["load"] = bench_load();
}
BENCHMARK(BM_PageLoadToFirstGuiFrame)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The size as the page loads it (the archive entry inflated) and as stored;
// the entry must be the runtime, not the stand-in.
void BM_VozadSizeInTheArchive(benchmark::State& state) {
  memory m{};
  memory_create(&m);
  resources res{};
  resources_initarchive(&res, &m, resarchive_data, resarchive_size);
  resourceentry* e = resources_find(&res, "web/js/vozad.js");
  u32 len = 0;
  const u8* js = resources_get(&res, "web/js/vozad.js", &len);
  for (auto _ : state) benchmark::DoNotOptimize(e);
  if (e == nullptr || js == nullptr) {
    state.SkipWithError("vozad.js is not in the archive");
  } else if (std::string_view(reinterpret_cast<const char*>(js), len).find("browser GUI not built") !=
             std::string_view::npos) {
    state.SkipWithError("vozad.js is the stand-in");
  } else {
    state.counters["bytes"] = len;
    state.counters["stored"] = e->storedlen;
  }
  resources_free(&res);
  memory_freemem(&m);
}
BENCHMARK(BM_VozadSizeInTheArchive)->Iterations(1);

}  // namespace
