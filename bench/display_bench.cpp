// Frames at 1920 x 1080 through the window layer against the raw X calls a
// program would use instead, side by side in one run on one X server (our
// own Xvfb at 1920 x 1080 x 24 when DISPLAY is unset):
// - "gdi": rtgrwin_nextframe + rtgrwin_showframe with and without MIT-SHM,
//   against XShmPutImage + XSync and XPutImage + XSync of the same image,
//   alone and in alternating blocks (BM_GdiAgainstRaw, the fair ratio);
// - "d3d": a ring of 4 slots presented by Mesa's software GL, against the
//   raw XShmPutImage rate;
// - latency, median and p99 over 200 frames, from showframe (or the hand-over
//   of a d3d slot, or the raw put) to the new colour read back by XGetImage.
// A figure counts once its path shows a frame: a frame of one colour through
// it must reach the screen (read back with XGetImage) before the timing.
// clang-format off
// gtest (through the test helpers) before the X headers, whose macros
// (None) would break it.
#include "support/testutil.h"
#include "support/xvfb.h"
// clang-format on

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "benchcheck.h"
#include "graphics/display/drvgdi.h"
#include "graphics/display/rtgrwin.h"
#include "runtime/memory.h"
#include "runtime/os/os_system.h"
#include "runtime/rtctx.h"

namespace {

constexpr u32 W = 1920, H = 1080;
constexpr u32 kframes = 200;  // of each latency run

memory g_mem;
Display* g_oracle = nullptr;

// The owner's shared records, for the present thread of the d3d window.
std::vector<std::pair<u32, void*>> g_shared;
rtgrowner g_owner{};

void* findshared(void*, u32 type, u32 n) {
  for (auto& s : g_shared)
    if (s.first == type && n-- == 0) return s.second;
  return nullptr;
}
bool addshared(void*, u32 type, void* p) {
  g_shared.push_back({type, p});
  return true;
}

using clk = std::chrono::steady_clock;
double msince(clk::time_point t) { return std::chrono::duration<double, std::milli>(clk::now() - t).count(); }

// Polls the screen until (x, y) shows colour; false after 10 s.
bool waitfor(i32 x, i32 y, u32 colour) {
  clk::time_point t = clk::now();
  while (xvfb_pixel(g_oracle, x, y) != colour)
    if (msince(t) > 10000) return false;
  return true;
}

// The measured window on top of the others the run has made.
void raise(u64 window) {
  XRaiseWindow(g_oracle, window);
  XSync(g_oracle, False);
}

void report(benchmark::State& st, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  st.counters["median_ms"] = ms[ms.size() / 2];
  st.counters["p99_ms"] = ms[ms.size() * 99 / 100];
}

rtgrwin* gdiwindow(bool shm) {
  static rtgrwin* wins[2] = {};
  rtgrwin*& w = wins[shm];
  if (w != nullptr) return w;
  w = new rtgrwin{};
  drvgdi_testbadsegment(!shm);  // no segment: the image goes over the connection
  testutil_capture quiet;
  bool ok = rtgrwin_open(w, "window,norealtime,x=0,y=0,xs=1920,ys=1080,title=bench", &g_mem);
  quiet.text();
  drvgdi_testbadsegment(false);
  if (!ok || (w->dib.shminfo != nullptr) != shm) return nullptr;
  return w;
}

void fill(void* p, u32 pitch, u32 width, u32 height, u32 colour) {
  for (u32 y = 0; y < height; y++) {
    u32* line = reinterpret_cast<u32*>(static_cast<u8*>(p) + static_cast<u64>(y) * pitch);
    for (u32 x = 0; x < width; x++) line[x] = colour;
  }
}

// A frame of one colour through the window layer reaches the screen.
bool gdishows(rtgrwin* w, u32 colour) {
  raise(w->drvwin.handle);
  void* p;
  u32 fmt, width, height, pitch;
  rtgrwin_nextframe(w, &p, &fmt, &width, &height, &pitch);
  fill(p, pitch, width, height, colour);
  rtgrwin_showframe(w);
  return waitfor(W / 2, H / 2, colour);
}

// One frame through the window layer, with pixel n changed.
void gdiframe(rtgrwin* w, u32 n) {
  void* p;
  u32 fmt, width, height, pitch;
  rtgrwin_nextframe(w, &p, &fmt, &width, &height, &pitch);
  static_cast<u32*>(p)[n % (width * height)] = n;
  rtgrwin_showframe(w);
}

// The raw loops: a window and an image of our own on a second connection.
struct rawput {
  Display* d = nullptr;
  Window win = 0;
  XImage* im = nullptr;
  XShmSegmentInfo info{};
  std::vector<u32> pixels;
  GC gc{};
  bool shm = false;
  rawput(bool useshm) : shm(useshm) {
    d = XOpenDisplay(nullptr);
    if (d == nullptr) return;
    int scr = DefaultScreen(d);
    win = XCreateSimpleWindow(d, RootWindow(d, scr), 0, 0, W, H, 0, 0, 0);
    XMapRaised(d, win);
    gc = XCreateGC(d, win, 0, nullptr);
    if (shm) {
      im = XShmCreateImage(d, DefaultVisual(d, scr), 24, ZPixmap, nullptr, &info, W, H);
      i32 id;
      info.shmaddr = im->data = static_cast<char*>(os_shmcreate(W * H * 4, &id));
      info.shmid = id;
      XShmAttach(d, &info);
      XSync(d, False);
      os_shmremove(id);
    } else {
      pixels.assign(W * H, 0);
      im = XCreateImage(d, DefaultVisual(d, scr), 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), W, H, 32,
                        W * 4);
    }
    XSync(d, False);
  }
  u32* px() { return reinterpret_cast<u32*>(im->data); }
  void put() {
    if (shm)
      XShmPutImage(d, win, gc, im, 0, 0, 0, 0, W, H, False);
    else
      XPutImage(d, win, gc, im, 0, 0, 0, 0, W, H);
    XSync(d, False);
  }
  // A frame of one colour reaches the screen.
  bool shows(u32 colour) {
    raise(win);
    std::fill(px(), px() + W * H, colour);
    put();
    return waitfor(W / 2, H / 2, colour);
  }
  // One frame of the raw loop, with pixel n changed.
  void frame(u32 n) {
    px()[n % (W * H)] = n;
    put();
  }
  ~rawput() {
    if (d == nullptr) return;
    if (shm) {
      XShmDetach(d, &info);
      os_shmdetach(info.shmaddr);
    }
    im->data = nullptr;
    XDestroyImage(im);
    XDestroyWindow(d, win);
    XCloseDisplay(d);
  }
};

// The goal's ratio measured under the same conditions for both: blocks of
// frames through the window layer and through the raw loop in turn, each
// block in its own window raised on top, first in the run. The server's
// speed for these puts follows what the process did before: without shared
// memory, after the loops below both sides ran at about 350 frames/s, after
// the raw ones at about 440, so that loops run one after the other (or this
// one after them) compare two states rather than two paths.
void BM_GdiAgainstRaw(benchmark::State& st) {
  constexpr u32 kblock = 20;
  bool shm = st.range(0) != 0;
  rtgrwin* w = gdiwindow(shm);
  rawput r(shm);
  if (w == nullptr || r.d == nullptr) return st.SkipWithError("no display");
  if (!gdishows(w, 0x00336699) || !r.shows(0x00996633)) return st.SkipWithError("a frame never showed");
  // Wall clock for both, in turns with the side that goes first alternating,
  // so that the state one side leaves the server in and a neighbour who
  // comes or goes fall on both alike.
  u32 n = 0;
  bench_turns(
      st, kblock,
      [&] {
        raise(w->drvwin.handle);
        const clk::time_point t = clk::now();
        for (u32 i = 0; i < kblock; i++) gdiframe(w, ++n);
        return msince(t) / 1000;
      },
      [&] {
        raise(r.win);
        const clk::time_point t = clk::now();
        for (u32 i = 0; i < kblock; i++) r.frame(++n);
        return msince(t) / 1000;
      });
  st.counters["gdi_per_s"] = 1 / st.counters["ours_s"];
  st.counters["raw_per_s"] = 1 / st.counters["peer_s"];
}
BENCHMARK(BM_GdiAgainstRaw)->ArgName("shm")->Arg(1)->Arg(0)->MinTime(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GdiShowframe(benchmark::State& st) {
  rtgrwin* w = gdiwindow(st.range(0) != 0);
  if (w == nullptr) return st.SkipWithError("no gdi window");
  if (!gdishows(w, 0x00224466)) return st.SkipWithError("a frame never showed");
  u32 n = 0;
  for (auto _ : st) gdiframe(w, ++n);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_GdiShowframe)->ArgName("shm")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawPut(benchmark::State& st) {
  rawput r(st.range(0) != 0);
  if (r.d == nullptr) return st.SkipWithError("no display");
  if (!r.shows(0x00664422)) return st.SkipWithError("a frame never showed");
  u32 n = 0;
  for (auto _ : st) r.frame(++n);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_RawPut)->ArgName("shm")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

rtgrwin* d3dwindow() {
  static rtgrwin* w = nullptr;
  if (w != nullptr) return w;
  w = new rtgrwin{};
  w->owner = &g_owner;
  testutil_capture quiet;
  bool ok = rtgrwin_open(w, "window,x=0,y=0,xs=1920,ys=1080,title=bench", &g_mem);
  quiet.text();
  if (!ok || std::string(w->drivername) != "d3d") return nullptr;
  return w;
}

// Frames handed out per second equal frames presented once the ring is full.
// While no slot is free the drawing thread sleeps 1 ms between attempts, as a
// program does that skips the frame and comes back at its next cycle; a
// thread that only yielded would take a processor from the renderer.
void BM_D3dRing(benchmark::State& st) {
  rtgrwin* w = d3dwindow();
  if (w == nullptr) return st.SkipWithError("no d3d window");
  // A slot of one colour, handed over by the next call, reaches the screen.
  raise(w->drvwin.handle);
  bool shown = false;
  for (u32 k = 0; k < 200 && !shown; k++) {
    void* p;
    u32 fmt, width, height, pitch;
    while (!rtgrwin_nextframe(w, &p, &fmt, &width, &height, &pitch)) os_sleep(1);
    fill(p, pitch, width, height, 0x00446688);
    shown = xvfb_pixel(g_oracle, W / 2, H / 2) == 0x00446688;
  }
  if (!shown && !waitfor(W / 2, H / 2, 0x00446688)) return st.SkipWithError("a frame never showed");
  u32 n = 0;
  for (auto _ : st) {
    void* p;
    u32 fmt, width, height, pitch;
    while (!rtgrwin_nextframe(w, &p, &fmt, &width, &height, &pitch)) os_sleep(1);
    n++;
    static_cast<u32*>(p)[n % width] = n;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_D3dRing)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

const u32 kcolours[2] = {0x00FF0000, 0x000000FF};

void BM_GdiLatency(benchmark::State& st) {
  rtgrwin* w = gdiwindow(true);
  if (w == nullptr) return st.SkipWithError("no gdi window");
  raise(w->drvwin.handle);
  std::vector<double> ms;
  for (auto _ : st) {
    for (u32 i = 0; i < kframes; i++) {
      void* p;
      u32 fmt, width, height, pitch;
      rtgrwin_nextframe(w, &p, &fmt, &width, &height, &pitch);
      fill(p, pitch, width, height, kcolours[i & 1]);
      clk::time_point t = clk::now();
      rtgrwin_showframe(w);
      if (!waitfor(W / 2, H / 2, kcolours[i & 1])) return st.SkipWithError("the frame never showed");
      ms.push_back(msince(t));
    }
  }
  report(st, ms);
}
BENCHMARK(BM_GdiLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawShmLatency(benchmark::State& st) {
  rawput r(true);
  if (r.d == nullptr) return st.SkipWithError("no display");
  std::vector<double> ms;
  for (auto _ : st) {
    for (u32 i = 0; i < kframes; i++) {
      std::fill(r.px(), r.px() + W * H, kcolours[i & 1]);
      clk::time_point t = clk::now();
      r.put();
      if (!waitfor(W / 2, H / 2, kcolours[i & 1])) return st.SkipWithError("the frame never showed");
      ms.push_back(msince(t));
    }
  }
  report(st, ms);
}
BENCHMARK(BM_RawShmLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// From the hand-over of the slot holding the new colour to the colour on the
// screen. A drawing thread keeps the ring full, as a program drawing every
// frame does (the present thread then never rests); "handed over" is the
// call to nextframe after the one that gave the slot, which publishes it.
void BM_D3dLatency(benchmark::State& st) {
  rtgrwin* w = d3dwindow();
  if (w == nullptr) return st.SkipWithError("no d3d window");
  raise(w->drvwin.handle);
  std::atomic<u32> colour{kcolours[1]};
  std::atomic<i64> handed{0};  // ns on the steady clock, 0 while not yet
  std::atomic<bool> stop{false};
  std::thread drawer([&] {
    u32 drawn = 0;  // the colour of the frame in hand
    while (!stop.load()) {
      void* p;
      u32 fmt, width, height, pitch;
      if (!rtgrwin_nextframe(w, &p, &fmt, &width, &height, &pitch)) {
        os_sleep(0);
        continue;
      }
      if (drawn == colour.load() && handed.load() == 0)
        handed = std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count();
      drawn = colour.load();
      fill(p, pitch, width, height, drawn);
    }
  });
  std::vector<double> ms;
  for (auto _ : st) {
    for (u32 i = 0; i < kframes; i++) {
      u32 c = kcolours[i & 1];
      handed = 0;
      colour = c;
      clk::time_point start = clk::now();
      while (xvfb_pixel(g_oracle, W / 2, H / 2) != c && msince(start) < 10000) {
      }
      i64 t = handed.load();
      if (t == 0 || msince(start) >= 10000) break;
      ms.push_back(
          std::chrono::duration<double, std::milli>(clk::now().time_since_epoch() - std::chrono::nanoseconds(t))
              .count());
    }
  }
  stop = true;
  drawer.join();
  if (ms.size() < kframes) return st.SkipWithError("a frame never showed");
  report(st, ms);
}
BENCHMARK(BM_D3dLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  XInitThreads();
  memory_create(&g_mem);
  g_owner.mem = &g_mem;
  g_owner.findshared = findshared;
  g_owner.addshared = addshared;
  std::unique_ptr<xvfbserver> server;
  if (os_getenv("DISPLAY") == nullptr) {
    server = std::make_unique<xvfbserver>(std::vector<std::string>{"-screen", "0", "1920x1080x24"});
    if (!server->started()) return 1;
  }
  g_oracle = XOpenDisplay(nullptr);
  if (g_oracle == nullptr) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The present thread ends before its server does.
  rt_quit("");
  for (auto& s : g_shared)
    while (!static_cast<rtgrmonitor*>(s.second)->threadended.load()) os_sleep(1);
  XCloseDisplay(g_oracle);
  return 0;
}
