// The GUI runtime's text and video objects, side by side with what a
// developer would pick instead.
//
// Text: a 60-line help page (two columns of 30 lines) drawn with
// textrenderer.printrect into an 800x600 image, one page per frame of a
// headless runtime, against python3-pil's ImageDraw.multiline_text drawing the
// same lines with the same TrueType file at the same pixel size and line
// pitch. Our glyphs are rendered ahead of time into the archive's font; PIL
// rasterises as it goes. The runtime's figure includes clearing the image, as
// PIL's does; it counts once our page shows PIL's text (comparepages).
//
// Video: one 1280x720 group of 32 frames (a key frame and 31 deltas of a
// photo-like picture with a moving part) decoded through the runtime's
// worker step and converted into 888 frame images, from the open of the
// video in a fresh runtime (its first frame, its first group) and again
// (warm), every frame equal to the reference decode; against ffmpeg decoding
// the same 32 frames coded as MPEG-2 at about the same bytes per frame (one
// thread, -f null; its start-up is measured apart and taken off; its frames
// checked by their count and their luma PSNR beside ours); and a memcpy of a
// frame's pixel bytes (the physical limit). Ours and the peer run in turns
// (benchcheck.h), both in CPU time (this thread's, PIL's or ffmpeg's
// processes'), so that a loaded machine counts against neither side. The
// quantiser step is the one at which the group's bytes per frame come near
// MPEG-2's at its finest quantiser scale: a finer step makes a group larger
// than any MPEG-2 coding of the same frames.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "codecs/dct.h"
#include "graphics/font.h"
#include "graphics/swrast.h"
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

// The page our runtime draws: the script's 800 x 600 image.
const image* ourpage(rtgrproc* rt) {
  for (i32 i = 0; i < rt->highmark; i++) {
    const rtgrobject* o = rtgrproc_object(rt, i);
    if (o == nullptr || o->type != RTGRT_IMAGE || o->payload == nullptr) continue;
    const image* im = static_cast<const image*>(o->payload);
    if (im->width == TEXTW && im->height == TEXTH && im->pixels != nullptr) return im;
  }
  return nullptr;
}

// PIL's page of the same lines, once: written by the script below.
const char* PILPAGE = "/tmp/vudi2_bench_pil.ppm";

// Our page beside PIL's (bench_textdiff): both put the same lines with the
// same face, size and line pitch.
std::string comparepages(const image* ours, benchmark::State& st) {
  FILE* f = std::fopen(PILPAGE, "rb");
  if (f == nullptr) return "";  // without PIL nothing to compare with
  u32 w = 0, h = 0, max = 0;
  std::vector<u8> rgb(size_t(TEXTW) * TEXTH * 3);
  const bool read = std::fscanf(f, "P6 %u %u %u", &w, &h, &max) == 3 && std::fgetc(f) != EOF && w == TEXTW &&
                    h == TEXTH && std::fread(rgb.data(), 1, rgb.size(), f) == rgb.size();
  std::fclose(f);
  if (!read) return "PIL's page cannot be read";
  std::vector<u32> theirs(size_t(TEXTW) * TEXTH), mine(theirs.size());
  for (size_t i = 0; i < theirs.size(); i++)
    theirs[i] = u32(rgb[3 * i]) << 16 | u32(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
  for (u32 y = 0; y < TEXTH; y++)
    for (u32 x = 0; x < TEXTW; x++) mine[size_t(y) * TEXTW + x] = image_getpixel(ours, i32(x), i32(y));
  const benchtextdiff d = bench_textdiff(mine.data(), theirs.data(), TEXTW, TEXTH, 0x203040);
  st.counters["offset_x"] = d.dx;
  st.counters["offset_y"] = d.dy;
  st.counters["diff_mean"] = d.diff.mean;
  st.counters["diff_max"] = d.diff.max;
  st.counters["block_diff_mean"] = d.blockdiff;
  st.counters["block_ink_mean"] = d.ink;
  return d.same() ? "" : "our page does not show PIL's text: " + bench_textdifftext(d);
}

// PIL serves pages: each line on its input asks for n pages, answered with
// the CPU seconds they took; the page after its first request is saved for
// the check.
const char* PILTEXT = R"(
import sys, time
from PIL import Image, ImageDraw, ImageFont
font = ImageFont.truetype(sys.argv[1], int(sys.argv[2]))
with open(sys.argv[3]) as f:
    cols = f.read().split("\f")
im = Image.new("RGB", (800, 600))
d = ImageDraw.Draw(im)
# Lines as far apart as ours.
spacing = int(sys.argv[5]) - d.textbbox((0, 0), "A", font=font)[3]
saved = False
for line in sys.stdin:
    n = int(line)
    t = time.process_time()
    for i in range(n):
        d.rectangle((0, 0, 799, 599), fill=(0x20, 0x30, 0x40))
        d.multiline_text((10, 4), cols[0], font=font, fill=(255, 255, 255), spacing=spacing)
        d.multiline_text((410, 4), cols[1], font=font, fill=(255, 255, 255), spacing=spacing)
    s = time.process_time() - t
    if not saved:
        im.save(sys.argv[4])
        saved = True
    print(s, flush=True)
)";

// Pages of ours and of PIL's in turns, blocks of 20, each in CPU time (this
// thread's, PIL's process's), once our page shows PIL's text.
void helppage_against_pil(benchmark::State& st) {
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
  const std::string source = textscript();
  vudibench_runtime r(source.c_str());
  if (r.rt->fonts == nullptr || r.rt->fonts->current == nullptr) return st.SkipWithError("no archive font");
  const u32 pitch = r.rt->fonts->current->lineheight;
  r.frame();
  const image* page = ourpage(r.rt);
  if (page == nullptr) return st.SkipWithError("the script's page is missing");
  std::remove(PILPAGE);
  benchchild pil("exec /usr/bin/python3 " + script + " " + TEXTFONT + " " + std::to_string(TEXTPX) + " " + input + " " +
                 PILPAGE + " " + std::to_string(pitch) + " 2>/dev/null");
  if (pil.run(1) < 0) return st.SkipWithError("python3-pil or the DejaVu font is not installed");
  const std::string bad = comparepages(page, st);
  if (!bad.empty()) return st.SkipWithError(bad.c_str());
  constexpr u32 kPages = 20;
  auto frame = [&] { r.frame(); };
  bench_turns(
      st, kPages, [&] { return bench_block(kPages, frame); }, [&] { return pil.run(kPages); }, false);
  st.counters["ours pages/s"] = 1 / st.counters["ours_s"];
  st.counters["pil pages/s"] = 1 / st.counters["peer_s"];
}

}  // namespace

BENCHMARK(helppage_against_pil)->MinTime(2)->Unit(benchmark::kMillisecond);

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
  std::vector<std::vector<videocoefs>> coefs;  // every frame's coefficient planes
  std::vector<u8> yuv;                         // the same frames as planar 4:2:0, for the peer
  stream() {
    scene s;
    group = videogroup_build(
        VW, VH, VQ, VFRAMES, [&](u32 t) { return s.frame(t); }, &coefs);
    for (u32 t = 0; t < VFRAMES; t++)
      for (const videobytes& p : s.frame(t)) yuv.insert(yuv.end(), p.begin(), p.end());
  }
};

const stream& thestream() {
  static stream s;
  return s;
}

// The reference decode of frame t: the group builder's coefficients through
// the plain 32-bit transform and the plain converter. Its planes too.
struct referenceframe {
  std::vector<u8> planes[3];
  std::vector<u32> rgb;
};
referenceframe reference(u32 t) {
  const std::vector<videocoefs>& c = thestream().coefs[t];
  referenceframe r;
  alignas(16) i32 block[64], ws[64];
  for (u32 i = 0; i < 3; i++) {
    r.planes[i].resize(c[i].size());
    for (size_t b = 0; b < c[i].size() / 64; b++) {
      dct_dequantise(c[i].data() + b * 64, nullptr, VQ, block);
      dct_idctcore_scalar(block, ws);
      dct_storeclamped(block, r.planes[i].data() + b * 64, 8, 8, 8, 0);
    }
  }
  r.rgb.resize(size_t(VW) * VH);
  swrast_setscalar(true);
  swrast_yuvtorgb32(r.rgb.data(), r.planes[0].data(), r.planes[2].data(), r.planes[1].data(), VW / 16, VH / 16);
  swrast_setscalar(false);
  return r;
}

const std::vector<referenceframe>& references() {
  static std::vector<referenceframe> all = [] {
    std::vector<referenceframe> v;
    for (u32 t = 0; t < VFRAMES; t++) v.push_back(reference(t));
    return v;
  }();
  return all;
}

// A runtime with an object v declared with bufferframes = 32; open() makes
// it a video of the stream (setup, its place, the group), as a program does
// when it opens a video.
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
  }
  bool open() {
    const videobytes& g = thestream().group;
    i32 place = -1;
    return o != nullptr && vudi_videosetup(rt, o->slot, VW, VH, VFRAMES, PIXFMT_888, 1067, VW, VH) &&
           (place = vudi_videoregister(rt, o->slot)) >= 0 &&
           vudi_videoaddgroup(rt, static_cast<u32>(place), o->slot, 0, g.data(), static_cast<u32>(g.size()));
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
  // Host cycles until no request is left; the longest cycle's CPU ms.
  double decodeall() {
    double longest = 0;
    for (u32 c = 0; c < VFRAMES && o->members[VM_OBJECT_DECODEVIDEOFRAMECOUNT].value > 0; c++) {
      const double t0 = bench_cputime();
      rtgrproc_cycle(rt);
      const double ms = (bench_cputime() - t0) * 1e3;
      if (ms > longest) longest = ms;
    }
    return longest;
  }
  // "" when frame image n holds frame t as the reference decodes it.
  std::string check(u32 n, u32 t) {
    image* im = vudi_videoframe(o, n);
    if (im == nullptr || im->width != VW || im->height != VH) return "frame image " + std::to_string(n) + " is missing";
    const std::vector<u32>& want = references()[t].rgb;
    for (u32 y = 0; y < VH; y++) {
      const benchdiff d = bench_diff(image_pix32(im) + u64(y) * im->linelength, want.data() + u64(y) * VW, VW);
      if (d.max != 0)
        return "frame " + std::to_string(t) + " differs from the reference decode in row " + std::to_string(y) + ": " +
               bench_difftext(d);
    }
    return "";
  }
};

double wallms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Each round opens the video in a fresh runtime with fresh memory, as a
// program starting it: the first frame (frame 0 into frame image 0, from the
// open on: wall clock and CPU), the first group (all 32 frames into the 32
// frame images, CPU from the open on), then the same group again into the
// frame images it has (warm, CPU; and its longest host cycle of four
// frames). Every frame image is compared with the reference decode after
// each pass.
void ours_video(benchmark::State& st) {
  references();
  double first = 0, firstcpu = 0, group = 0, warm = 0, longest = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto r = std::make_unique<videoruntime>();
    st.ResumeTiming();
    const double w0 = wallms(), c0 = bench_cputime();
    if (!r->open()) return st.SkipWithError("the video is refused");
    r->request(0, 0);
    r->decodeall();
    first += wallms() - w0;
    firstcpu += (bench_cputime() - c0) * 1e3;
    for (u32 f = 1; f < VFRAMES; f++) r->request(f, f);
    r->decodeall();
    group += (bench_cputime() - c0) * 1e3;
    st.PauseTiming();
    for (u32 f = 0; f < VFRAMES; f++) {
      const std::string bad = r->check(f, f);
      if (!bad.empty()) return st.SkipWithError(bad.c_str());
    }
    st.ResumeTiming();
    const double c1 = bench_cputime();
    for (u32 f = 0; f < VFRAMES; f++) r->request(f, f);
    const double cycle = r->decodeall();
    warm += (bench_cputime() - c1) * 1e3;
    if (cycle > longest) longest = cycle;
    st.PauseTiming();
    for (u32 f = 0; f < VFRAMES; f++) {
      const std::string bad = r->check(f, f);
      if (!bad.empty()) return st.SkipWithError(bad.c_str());
    }
    r.reset();
    st.ResumeTiming();
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["first_frame_ms"] = first / n;
  st.counters["first_frame_cpu_ms"] = firstcpu / n;
  st.counters["first_group_cpu_ms"] = group / n;
  st.counters["warm_group_cpu_ms"] = warm / n;
  st.counters["warm_fps"] = VFRAMES * 1e3 / (warm / n);
  st.counters["longest_cycle_ms"] = longest;
  st.counters["bytes_per_frame"] = static_cast<double>(thestream().group.size()) / VFRAMES;
}

// The luma planes' PSNR against the source frames, in dB.
double lumapsnr(const std::vector<std::vector<u8>>& ys) {
  const stream& s = thestream();
  const size_t frame = size_t(VW) * VH * 3 / 2;
  double sum = 0;
  u64 n = 0;
  for (u32 t = 0; t < ys.size() && t < VFRAMES; t++)
    for (size_t i = 0; i < size_t(VW) * VH; i++) {
      const double d = static_cast<double>(ys[t][i]) - s.yuv[t * frame + i];
      sum += d * d;
      n++;
    }
  return n == 0 || sum == 0 ? 0 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

// The CPU seconds of a command's processes; -1 when it failed.
double seconds(const std::string& cmd) {
  const double t0 = bench_childcputime();
  if (std::system(cmd.c_str()) != 0) return -1;
  return bench_childcputime() - t0;
}

// The same frames as MPEG-2 (no B frames, one group of 32) at the quantiser
// scale whose size comes closest to ours, decoded by ffmpeg in turns with
// ours (benchcheck.h), both in CPU time: this thread's, ffmpeg's processes'.
void video_against_ffmpeg(benchmark::State& st) {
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
  // Its output checked: 32 frames of the source's size, their luma PSNR
  // beside ours (the reference decode, which our frames equal).
  const std::string out = "/tmp/vudi2_bench_out.yuv";
  if (std::system(
          ("ffmpeg -y -loglevel error -threads 1 -i " + m2v + " -f rawvideo -pix_fmt yuv420p " + out).c_str()) != 0)
    return st.SkipWithError("ffmpeg cannot decode its stream");
  std::vector<std::vector<u8>> theirs;
  if (FILE* g = std::fopen(out.c_str(), "rb")) {
    std::vector<u8> frame(size_t(VW) * VH * 3 / 2);
    while (std::fread(frame.data(), 1, frame.size(), g) == frame.size())
      theirs.emplace_back(frame.begin(), frame.begin() + static_cast<long>(size_t(VW) * VH));
    std::fclose(g);
  }
  std::remove(out.c_str());
  if (theirs.size() != VFRAMES) return st.SkipWithError("ffmpeg did not give back 32 frames");
  std::vector<std::vector<u8>> ours;
  for (const referenceframe& r : references()) {
    // The luma blocks in raster order.
    std::vector<u8> y(size_t(VW) * VH);
    for (u32 b = 0; b < (VW / 8) * (VH / 8); b++)
      for (u32 k = 0; k < 64; k++)
        y[(size_t(b / (VW / 8)) * 8 + k / 8) * VW + (b % (VW / 8)) * 8 + k % 8] = r.planes[0][b * 64 + k];
    ours.push_back(y);
  }
  // Ours: the group again in a runtime that decoded it once (checked), as
  // ours_video's warm pass; ffmpeg: thirty passes over its stream less one
  // frame (its start-up, whose time varies: long runs keep that small), per
  // group of 32 frames.
  videoruntime r;
  if (!r.open()) return st.SkipWithError("the video is refused");
  for (u32 f = 0; f < VFRAMES; f++) r.request(f, f);
  r.decodeall();
  for (u32 f = 0; f < VFRAMES; f++)
    if (const std::string bad = r.check(f, f); !bad.empty()) return st.SkipWithError(bad.c_str());
  const u32 loops = 30;
  const std::string dec = "ffmpeg -loglevel error -threads 1 ";
  bench_turns(
      st, VFRAMES,
      [&] {
        const double t = bench_cputime();
        for (u32 f = 0; f < VFRAMES; f++) r.request(f, f);
        r.decodeall();
        return bench_cputime() - t;
      },
      [&] {
        const double one = seconds(dec + "-i " + m2v + " -frames:v 1 -f null -");
        const double many = seconds(dec + "-stream_loop " + std::to_string(loops - 1) + " -i " + m2v + " -f null -");
        if (one < 0 || many <= one) return -1.0;
        return (many - one) * VFRAMES / (loops * VFRAMES - 1);
      },
      false);
  for (u32 f = 0; f < VFRAMES && !st.error_occurred(); f++)
    if (const std::string bad = r.check(f, f); !bad.empty()) st.SkipWithError(bad.c_str());
  st.counters["ours fps"] = 1 / st.counters["ours_s"];
  st.counters["ffmpeg fps"] = 1 / st.counters["peer_s"];
  st.counters["bytes_per_frame"] = static_cast<double>(size) / VFRAMES;
  st.counters["qscale"] = q;
  st.counters["luma_psnr_db"] = lumapsnr(theirs);
  st.counters["our_luma_psnr_db"] = lumapsnr(ours);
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

BENCHMARK(ours_video)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(video_against_ffmpeg)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(memcpy_limit_video)->Unit(benchmark::kMillisecond);
