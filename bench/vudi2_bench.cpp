// The GUI runtime's text and video objects, side by side with what a
// developer would pick instead.
//
// Text: a 60-line help page (two columns of 30 lines) drawn with
// textrenderer.printrect into an 800x600 image, one page per frame of a
// headless runtime, against python3-pil's ImageDraw.multiline_text drawing the
// same lines with the same TrueType file at the same pixel size. Our glyphs
// are rendered ahead of time into the archive's font; PIL rasterises as it
// goes. The runtime's figure includes clearing the image, as PIL's does.
//
// Video: one 1280x720 group of 32 frames (a key frame and 31 deltas of a
// photo-like picture with a moving part) decoded through the runtime's
// worker step and converted into 888 frame images, against ffmpeg decoding
// the same 32 frames coded as MPEG-2 at about the same bytes per frame
// (one thread, -f null; its start-up is measured apart and taken off); the
// slowest frame of ours; and a memcpy of a frame's pixel bytes (the
// physical limit). Times are CPU times (this thread's, ffmpeg's process's),
// so that a loaded machine does not count against either side. The
// quantiser step is the one at which the group's bytes per frame come near
// MPEG-2's at its finest quantiser scale: a finer step makes a group larger
// than any MPEG-2 coding of the same frames.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "graphics/font.h"
#include "runtime/cal.h"
#include "runtime/memory.h"
#include "runtime/rtctx.h"
#include "script/vm/vm.h"
#include "script/vudi/rtgrproc.h"
#include "script/vudi/vudi.h"
#include "script/vudi/vudi_video.h"
#include "support/videogroup.h"
#include "vudibench.h"

namespace {

// ---- text --------------------------------------------------------------------------------

constexpr u32 TEXTW = 800, TEXTH = 600, TEXTLINES = 60, TEXTPX = 12;
const char* TEXTFONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The help page's lines: help-like sentences of 38 to 50 characters.
std::string helpline(u32 i) {
  static const char* words[] = {"lamp",   "colour",  "segment", "blink", "the",  "window", "settings", "server",
                                "green",  "yellow",  "program", "size",  "red",  "state",  "device",   "buzzer",
                                "mini",   "web",     "address", "mode",  "a",    "of",     "is",       "when",
                                "select", "command", "blue",    "white", "port", "phase",  "start",    "click"};
  std::string s = std::to_string(i + 1) + ".";
  u32 k = i * 2654435761u + 7;
  while (s.size() < 38 + i % 12) {
    k = k * 1103515245u + 12345u;
    const char* w = words[(k >> 16) % (sizeof words / sizeof *words)];
    if (s.size() + 1 + std::strlen(w) > 50) break;
    s += ' ';
    s += w;
  }
  return s;
}

// A column of lines as plain text (LF), or as script statements that build
// it as markup (one "br" a line; a source line holds at most 999 characters).
std::string column(u32 first) {
  std::string s;
  for (u32 i = first; i < first + TEXTLINES / 2; i++) s += helpline(i) + "\n";
  return s;
}
std::string markupcolumn(const char* var, u32 first) {
  std::string s = std::string(var) + " = \"\";\n";
  for (u32 i = first; i < first + TEXTLINES / 2; i++)
    s += "strcat(" + std::string(var) + ", \"" + helpline(i) + "<br>\");\n";
  return s;
}

std::string textscript() {
  return markupcolumn("col1", 0) + markupcolumn("col2", TEXTLINES / 2) +
         "display.open();\n"
         "object img;\n"
         "img.xs = " +
         std::to_string(TEXTW) +
         ";\n"
         "img.ys = " +
         std::to_string(TEXTH) +
         ";\n"
         "img.open();\n"
         "textrenderer r;\n"
         "r.setfont(\"fnt/sans_12.vx3\");\n"
         "callback page(code, a, b) {\n"
         "  getframeticks();\n"
         "  if (code == CB_FRAMETICK) {\n"
         "    img.clear(0x203040);\n"
         "    r.printrect(img, 10, 4, 380, 0xFFFFFF, col1);\n"
         "    r.printrect(img, 410, 4, 380, 0xFFFFFF, col2);\n"
         "  }\n"
         "}\n";
}

void ours_helppage(benchmark::State& st) {
  const std::string source = textscript();
  vudibench_runtime r(source.c_str());
  if (r.rt->fonts == nullptr || r.rt->fonts->current == nullptr) return st.SkipWithError("no archive font");
  for (auto _ : st) r.frame();
  st.counters["pages/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

const char* PILTEXT = R"(
import sys, time
from PIL import Image, ImageDraw, ImageFont
font = ImageFont.truetype(sys.argv[1], int(sys.argv[2]))
cols = sys.stdin.read().split("\f")
n = int(sys.argv[3])
im = Image.new("RGB", (800, 600))
d = ImageDraw.Draw(im)
t = time.perf_counter()
for i in range(n):
    d.rectangle((0, 0, 799, 599), fill=(0x20, 0x30, 0x40))
    d.multiline_text((10, 4), cols[0], font=font, fill=(255, 255, 255), spacing=0)
    d.multiline_text((410, 4), cols[1], font=font, fill=(255, 255, 255), spacing=0)
print(n / (time.perf_counter() - t))
)";

void pil_helppage(benchmark::State& st) {
  const std::string script = "/tmp/vudi2_bench_pil.py", input = "/tmp/vudi2_bench_pil.txt";
  FILE* f = std::fopen(script.c_str(), "w");
  FILE* g = std::fopen(input.c_str(), "w");
  if (f == nullptr || g == nullptr) {
    if (f != nullptr) std::fclose(f);
    if (g != nullptr) std::fclose(g);
    return st.SkipWithError("cannot write the PIL script");
  }
  std::fputs(PILTEXT, f);
  std::fclose(f);
  std::fputs((column(0) + "\f" + column(TEXTLINES / 2)).c_str(), g);
  std::fclose(g);
  double pages = 0;
  for (auto _ : st) {
    std::string command = "/usr/bin/python3 " + script + " " + TEXTFONT + " " + std::to_string(TEXTPX) + " 200 < " +
                          input + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr || std::fscanf(p, "%lf", &pages) != 1) {
      if (p != nullptr) pclose(p);
      return st.SkipWithError("python3-pil or the DejaVu font is not installed");
    }
    pclose(p);
  }
  st.counters["pages/s"] = pages;
}

}  // namespace

BENCHMARK(ours_helppage)->Unit(benchmark::kMicrosecond);
BENCHMARK(pil_helppage)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- video -------------------------------------------------------------------------------

namespace {

constexpr u32 VW = 1280, VH = 720, VQ = 8, VFRAMES = 32;

// A photo-like plane: octaves of smoothly interpolated noise and a fixed grain.
std::vector<u8> photo(u32 w, u32 h, u32 seed, i32 base) {
  std::mt19937 rng(seed);
  std::vector<i32> acc(size_t(w) * h, 0);
  for (u32 cell = 128, amp = 64; cell >= 4; cell /= 2, amp = amp * 2 / 3) {
    const u32 gw = w / cell + 2, gh = h / cell + 2;
    std::vector<i32> grid(size_t(gw) * gh);
    for (i32& v : grid) v = static_cast<i32>(rng() % (2 * amp + 1)) - static_cast<i32>(amp);
    for (u32 y = 0; y < h; y++)
      for (u32 x = 0; x < w; x++) {
        const u32 gx = x / cell, gy = y / cell, fx = x % cell, fy = y % cell;
        const i32 a = grid[gy * gw + gx], b = grid[gy * gw + gx + 1], c = grid[(gy + 1) * gw + gx],
                  d = grid[(gy + 1) * gw + gx + 1];
        const i32 top = a * static_cast<i32>(cell - fx) + b * static_cast<i32>(fx);
        const i32 bot = c * static_cast<i32>(cell - fx) + d * static_cast<i32>(fx);
        acc[size_t(y) * w + x] +=
            (top * static_cast<i32>(cell - fy) + bot * static_cast<i32>(fy)) / static_cast<i32>(cell * cell);
      }
  }
  std::vector<u8> p(acc.size());
  for (size_t i = 0; i < p.size(); i++) {
    const i32 v = base + acc[i] + static_cast<i32>(rng() % 7) - 3;
    p[i] = static_cast<u8>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  return p;
}

// Frame t: a still background and a 480 x 272 part moving 4 right and 2
// down per frame.
struct scene {
  videoplanes bg, part;
  scene() {
    bg = {photo(VW, VH, 1, 120), photo(VW / 2, VH / 2, 2, 128), photo(VW / 2, VH / 2, 3, 128)};
    part = {photo(480, 272, 4, 140), photo(240, 136, 5, 110), photo(240, 136, 6, 150)};
  }
  videoplanes frame(u32 t) const {
    videoplanes p = bg;
    for (u32 i = 0; i < 3; i++) {
      const u32 s = i == 0 ? 1 : 2, pw = 480 / s, ph = 272 / s, fw = VW / s;
      const u32 x0 = (200 + 4 * t) / s, y0 = (100 + 2 * t) / s;
      for (u32 y = 0; y < ph; y++) memcpy(&p[i][size_t(y0 + y) * fw + x0], &part[i][size_t(y) * pw], pw);
    }
    return p;
  }
};

struct stream {
  videobytes group;
  std::vector<u8> yuv;  // the same frames as planar 4:2:0, for the peer
  stream() {
    scene s;
    group = videogroup_build(VW, VH, VQ, VFRAMES, [&](u32 t) { return s.frame(t); });
    for (u32 t = 0; t < VFRAMES; t++)
      for (const videobytes& p : s.frame(t)) yuv.insert(yuv.end(), p.begin(), p.end());
  }
};

const stream& thestream() {
  static stream s;
  return s;
}

// A runtime whose object v is a video of the stream with 32 frame images.
struct videoruntime {
  memory mem{};
  appclock clock{};
  rtgrproc* rt = new rtgrproc();
  rtgrobject* o = nullptr;
  videoruntime() {
    os_settimesource(vudibench_time);
    cal_init(&clock);
    memory_create(&mem);
    rtgrproc_init(rt, nullptr, nullptr, nullptr, nullptr, &mem, &clock, "bench");
    rtgrproc_setheadless(rt, VW, VH);
    if (rtgrproc_compile(rt, "object v;\nv.bufferframes = 32;\n") != 1)
      std::fprintf(stderr, "the benchmark's script does not compile\n");
    rtgrproc_start(rt, 0);
    o = rtgrproc_object(rt, rt->highmark - 1);
    const videobytes& g = thestream().group;
    i32 place = -1;
    if (o == nullptr || !vudi_videosetup(rt, o->slot, VW, VH, VFRAMES, PIXFMT_888, 1067, VW, VH) ||
        (place = vudi_videoregister(rt, o->slot)) < 0 ||
        !vudi_videoaddgroup(rt, static_cast<u32>(place), o->slot, 0, g.data(), static_cast<u32>(g.size()))) {
      std::fprintf(stderr, "the benchmark's video is refused\n");
      o = nullptr;
    }
  }
  ~videoruntime() {
    rtgrproc_free(rt);
    rtgrproc_destruct(rt);
    delete rt;
    memory_freemem(&mem);
    os_settimesource(nullptr);
  }
  void request(u32 frame, u32 n) {
    vmvar* mb = o->members;
    vudi_setint(&mb[VM_OBJECT_P1], static_cast<i32>(frame));
    vudi_setint(&mb[VM_OBJECT_P2], static_cast<i32>(n));
    mb[VM_OBJECT_P1].state = mb[VM_OBJECT_P2].state = VMSTATE_WRITTEN;
    vudi_decodevideoframe(rt, o, mb);
  }
};

// The 32 frames requested at once, decoded four per cycle.
void ours_video(benchmark::State& st) {
  videoruntime r;
  if (r.o == nullptr) return st.SkipWithError("no video");
  for (auto _ : st) {
    for (u32 f = 0; f < VFRAMES; f++) r.request(f, f);
    for (u32 c = 0; c < VFRAMES / 4; c++) rtgrproc_cycle(r.rt);
  }
  st.counters["fps"] = benchmark::Counter(VFRAMES, benchmark::Counter::kIsIterationInvariantRate);
  st.counters["bytes_per_frame"] = static_cast<double>(thestream().group.size()) / VFRAMES;
}

double threadms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One frame per cycle: the slowest frame and the key frame.
void ours_video_slowestframe(benchmark::State& st) {
  videoruntime r;
  if (r.o == nullptr) return st.SkipWithError("no video");
  double slowest = 0, key = 0;
  for (auto _ : st) {
    for (u32 f = 0; f < VFRAMES; f++) {
      r.request(f, f);
      const double t0 = threadms();
      rtgrproc_cycle(r.rt);
      const double ms = threadms() - t0;
      if (ms > slowest) slowest = ms;
      if (f == 0 && ms > key) key = ms;
    }
  }
  st.counters["slowest_ms"] = slowest;
  st.counters["keyframe_ms"] = key;
}

// The CPU seconds of a command's processes.
double seconds(const std::string& cmd) {
  auto children = []() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const double t0 = children();
  if (std::system(cmd.c_str()) != 0) return -1;
  return children() - t0;
}

// The same frames as MPEG-2 (no B frames, one group of 32) at the quantiser
// scale whose size comes closest to ours.
void ffmpeg_mpeg2(benchmark::State& st) {
  const stream& s = thestream();
  const std::string raw = "/tmp/vudi2_bench.yuv", m2v = "/tmp/vudi2_bench.mkv";
  FILE* f = std::fopen(raw.c_str(), "wb");
  if (f == nullptr) return st.SkipWithError("cannot write the frames");
  std::fwrite(s.yuv.data(), 1, s.yuv.size(), f);
  std::fclose(f);
  auto encode = [&](i32 q) {
    std::string cmd = "ffmpeg -y -loglevel error -f rawvideo -pix_fmt yuv420p -s 1280x720 -r 30 -i " + raw +
                      " -c:v mpeg2video -g 32 -bf 0 -qmin 1 -q:v " + std::to_string(q) + " " + m2v;
    if (std::system(cmd.c_str()) != 0) return i64{-1};
    FILE* g = std::fopen(m2v.c_str(), "rb");
    if (g == nullptr) return i64{-1};
    std::fseek(g, 0, SEEK_END);
    i64 n = std::ftell(g);
    std::fclose(g);
    return n;
  };
  const i64 want = static_cast<i64>(s.group.size());
  i32 lo = 1, hi = 31;
  if (encode(lo) < 0) return st.SkipWithError("ffmpeg is not installed");
  while (hi - lo > 1) {
    i32 mid = (lo + hi) / 2;
    if (encode(mid) > want)
      lo = mid;
    else
      hi = mid;
  }
  const i64 a = encode(lo), b = encode(hi);
  const i32 q = std::llabs(a - want) < std::llabs(b - want) ? lo : hi;
  const i64 size = encode(q);
  const u32 loops = 10;
  double fps = 0;
  for (auto _ : st) {
    const std::string dec = "ffmpeg -loglevel error -threads 1 ";
    const double one = seconds(dec + "-i " + m2v + " -frames:v 1 -f null -");
    const double many = seconds(dec + "-stream_loop " + std::to_string(loops - 1) + " -i " + m2v + " -f null -");
    if (one < 0 || many <= one) return st.SkipWithError("ffmpeg failed");
    fps = (loops * VFRAMES - 1) / (many - one);
  }
  st.counters["fps"] = fps;
  st.counters["bytes_per_frame"] = static_cast<double>(size) / VFRAMES;
  st.counters["qscale"] = q;
  std::remove(raw.c_str());
  std::remove(m2v.c_str());
}

// A frame's pixel bytes written at memcpy bandwidth.
void memcpy_limit_video(benchmark::State& st) {
  std::vector<u8> a(size_t(VW) * VH * 4), b(a.size());
  for (auto _ : st) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  st.counters["fps"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(ours_video)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_video_slowestframe)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ffmpeg_mpeg2)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(memcpy_limit_video)->Unit(benchmark::kMillisecond);
