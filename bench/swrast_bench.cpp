// The blitter and the compositor beside the yardsticks a user would pick
// instead: memcpy for the plain copy (the physical limit, timed in turns
// with it on the same buffers), pixman's OVER and bilinear scaling for the
// blend and the zoom, and the blitter's own plain loops (the vector paths
// switched off). One run, every line side by side.
//
// A figure counts once the output is checked: the copy equals its source;
// the blend and the zoom are compared with pixman's pixels of the same
// inputs (mean and largest channel difference as counters; a largest
// difference past the rounding of either side fails); the vector paths
// give the plain loops' pixels; the frame through the command stream is the
// same with the vector paths on and off.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstring>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "graphics/swrast.h"
#include "graphics/swrastsc.h"
#include "image/image.h"
#include "runtime/memory.h"

namespace {

void fillpicture(u32* p, u32 w, u32 h, bool alpha) {
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      u32 a = alpha ? ((x * 3 + y) & 0xFF) : 0xFF;
      p[y * w + x] = a << 24 | ((x * 7 + y) & 0xFF) << 16 | ((x ^ y) & 0xFF) << 8 | ((x * y >> 4) & 0xFF);
    }
}

// The largest channel difference the zoom may have from pixman's: both weigh
// the same two by two sources, ours in 1/256, pixman in 1/128.
constexpr u32 kZoomDiff = 3;

// Mpx/s of each side from its CPU time per pass (bench_pair's counters).
void setrates(benchmark::State& state, u64 pixels) {
  state.counters["ours Mpx/s"] = static_cast<double>(pixels) / 1e6 / state.counters["ours_s"];
  state.counters["pixman Mpx/s"] = static_cast<double>(pixels) / 1e6 / state.counters["peer_s"];
}

// The copy and memcpy in turns on the same two buffers, so both run in the
// same cache state: "x memcpy" is the copy's CPU time over memcpy's.
void BM_Blt1080p(benchmark::State& state) {
  std::vector<u32> a(1920 * 1080), b(1920 * 1080);
  fillpicture(a.data(), 1920, 1080, false);
  swrast sw{};
  swrast_setdstraw(&sw, b.data(), 888, 1920, 1080, 1920 * 4);
  swrast_setsrcraw(&sw, a.data(), 888, 1920, 1080, 1920 * 4);
  swrast_setscalar(state.range(0) != 0);
  swrast_blt(&sw, 0, 0, 0, 0, 1920, 1080);
  if (b != a) {
    swrast_setscalar(false);
    return state.SkipWithError("the copy differs from its source");
  }
  bench_pair(
      state, 4, [&] { swrast_blt(&sw, 0, 0, 0, 0, 1920, 1080); }, [&] { memcpy(b.data(), a.data(), a.size() * 4); });
  swrast_setscalar(false);
  state.counters["x memcpy"] = state.counters["ours_s"] / state.counters["peer_s"];
}
BENCHMARK(BM_Blt1080p)->Arg(0)->Arg(1)->MinTime(1)->Unit(benchmark::kMillisecond);

// 8888 over 888: ours (vector and plain) and pixman's OVER a8r8g8b8 -> x8r8g8b8.
// Ours takes colours as they are with their alpha, pixman premultiplied ones:
// pixman gets the picture premultiplied.
std::vector<u32> premultiplied(const std::vector<u32>& s) {
  std::vector<u32> p(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    const u32 a = s[i] >> 24;
    u32 v = a << 24;
    for (u32 c = 0; c < 24; c += 8) v |= (((s[i] >> c) & 255) * a + 127) / 255 << c;
    p[i] = v;
  }
  return p;
}

std::vector<u32> pixmanover(const std::vector<u32>& s, std::vector<u32> d, u32 w, u32 h) {
  pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, static_cast<int>(w), static_cast<int>(h),
                                                 const_cast<u32*>(s.data()), static_cast<int>(w * 4));
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, static_cast<int>(w), static_cast<int>(h), d.data(),
                                                 static_cast<int>(w * 4));
  pixman_image_composite32(PIXMAN_OP_OVER, src, nullptr, dst, 0, 0, 0, 0, 0, 0, static_cast<int>(w),
                           static_cast<int>(h));
  pixman_image_unref(src);
  pixman_image_unref(dst);
  return d;
}

// Our blend of one pass beside pixman's; "" when it is within the rounding:
// ours weighs by a / 256 and takes an alpha from 251 as opaque and one below
// 6 as clear, which moves a channel by at most 6.
std::string checkblend(benchmark::State& state, const std::vector<u32>& s, const std::vector<u32>& d, u32 w, u32 h) {
  std::vector<u32> ours = d;
  swrast sw{};
  swrast_setdstraw(&sw, ours.data(), 888, w, h, w * 4);
  swrast_setsrcraw(&sw, const_cast<u32*>(s.data()), 888, w, h, w * 4);
  swrast_bltalpha(&sw, 0, 0, 0, 0, static_cast<i32>(w), static_cast<i32>(h));
  const std::vector<u32> theirs = pixmanover(premultiplied(s), d, w, h);
  const benchdiff diff = bench_diff(ours.data(), theirs.data(), ours.size());
  state.counters["diff_mean"] = diff.mean;
  state.counters["diff_max"] = diff.max;
  if (diff.max > 6) return "the blend is not pixman's: " + bench_difftext(diff);
  return "";
}

// Ours and pixman's OVER in turns onto one destination, which is put back
// (not timed) before every pass of either, so that both blend the same
// pixels from the same cache state; each reads its own source (pixman's
// premultiplied). Mpx/s of each from its CPU time.
void BM_AlphaAgainstPixman(benchmark::State& state) {
  u32 n = static_cast<u32>(state.range(0)), w = n == 1080 ? 1920 : n, h = n;
  std::vector<u32> s(w * h), d(w * h), back(w * h);
  fillpicture(s.data(), w, h, true);
  fillpicture(back.data(), w, h, false);
  swrast_setscalar(state.range(1) != 0);
  const std::string bad = checkblend(state, s, back, w, h);
  if (!bad.empty()) {
    swrast_setscalar(false);
    return state.SkipWithError(bad.c_str());
  }
  std::vector<u32> ps = premultiplied(s);
  swrast sw{};
  swrast_setdstraw(&sw, d.data(), 888, w, h, w * 4);
  swrast_setsrcraw(&sw, s.data(), 888, w, h, w * 4);
  pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, static_cast<int>(w), static_cast<int>(h), ps.data(),
                                                 static_cast<int>(w * 4));
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, static_cast<int>(w), static_cast<int>(h), d.data(),
                                                 static_cast<int>(w * 4));
  bench_pair(
      state, n == 1080 ? 4 : 64, [&] { memcpy(d.data(), back.data(), d.size() * 4); },
      [&] { swrast_bltalpha(&sw, 0, 0, 0, 0, static_cast<i32>(w), static_cast<i32>(h)); },
      [&] {
        pixman_image_composite32(PIXMAN_OP_OVER, src, nullptr, dst, 0, 0, 0, 0, 0, 0, static_cast<int>(w),
                                 static_cast<int>(h));
      });
  pixman_image_unref(src);
  pixman_image_unref(dst);
  swrast_setscalar(false);
  setrates(state, static_cast<u64>(w) * h);
}
BENCHMARK(BM_AlphaAgainstPixman)
    ->Args({1080, 0})
    ->Args({1080, 1})
    ->Args({256, 0})
    ->Args({256, 1})
    ->MinTime(1)
    ->Unit(benchmark::kMicrosecond);

// 1440 x 810 -> 1920 x 1080 bilinear. Ours samples output pixel x at source
// position x * source width / output width (in 1/256, rounded down), pixman
// at (x + 0.5) * scale - 0.5: pixman gets the same scale and the offset that
// puts its samples where ours are. The scale, 3/4, is exact in both sides'
// fixed point, so no position drifts across a row.
constexpr u32 kZoomW = 1440, kZoomH = 810;

pixman_image_t* pixmanzoomsource(std::vector<u32>& s) {
  pixman_image_t* src = pixman_image_create_bits(PIXMAN_x8r8g8b8, kZoomW, kZoomH, s.data(), kZoomW * 4);
  const double sx = kZoomW / 1920.0, sy = kZoomH / 1080.0;
  pixman_transform_t t;
  pixman_transform_init_identity(&t);
  t.matrix[0][0] = pixman_double_to_fixed(sx);
  t.matrix[0][2] = pixman_double_to_fixed(0.5 - 0.5 * sx);
  t.matrix[1][1] = pixman_double_to_fixed(sy);
  t.matrix[1][2] = pixman_double_to_fixed(0.5 - 0.5 * sy);
  pixman_image_set_transform(src, &t);
  pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
  return src;
}

void BM_BilinearAgainstPixman(benchmark::State& state) {
  memory m{};
  memory_create(&m);
  std::vector<u32> s(kZoomW * kZoomH), d(1920 * 1080), theirs(1920 * 1080);
  fillpicture(s.data(), kZoomW, kZoomH, false);
  swrast sw{};
  swrast_setdstraw(&sw, d.data(), 888, 1920, 1080, 1920 * 4);
  swrast_setsrcraw(&sw, s.data(), 888, kZoomW, kZoomH, kZoomW * 4);
  swrast_setscalar(state.range(0) != 0);
  swrast_bltzoombilinear(&sw, &m, 0, 0, 1920, 1080);
  {
    pixman_image_t* src = pixmanzoomsource(s);
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, 1920, 1080, theirs.data(), 1920 * 4);
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, 1920, 1080);
    pixman_image_unref(src);
    pixman_image_unref(dst);
  }
  // Ours takes the first two rows and columns, whose source is the first
  // one, and the last row and column, whose source is the last one, as they
  // are; the rest is compared.
  std::vector<u32> a, b;
  for (u32 y = 2; y < 1079; y++) {
    a.insert(a.end(), d.begin() + y * 1920 + 2, d.begin() + y * 1920 + 1919);
    b.insert(b.end(), theirs.begin() + y * 1920 + 2, theirs.begin() + y * 1920 + 1919);
  }
  const benchdiff diff = bench_diff(a.data(), b.data(), a.size());
  state.counters["diff_mean"] = diff.mean;
  state.counters["diff_max"] = diff.max;
  if (diff.max > kZoomDiff) {
    swrast_setscalar(false);
    memory_freemem(&m);
    return state.SkipWithError(("the zoom is not pixman's: " + bench_difftext(diff)).c_str());
  }
  // Both write the one destination, in turns.
  pixman_image_t* src = pixmanzoomsource(s);
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, 1920, 1080, d.data(), 1920 * 4);
  bench_pair(
      state, 4, [&] { swrast_bltzoombilinear(&sw, &m, 0, 0, 1920, 1080); },
      [&] { pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, 1920, 1080); });
  pixman_image_unref(src);
  pixman_image_unref(dst);
  swrast_setscalar(false);
  memory_freemem(&m);
  setrates(state, 1920ull * 1080);
}
BENCHMARK(BM_BilinearAgainstPixman)->Arg(0)->Arg(1)->MinTime(1)->Unit(benchmark::kMillisecond);

// One 1920 x 1080 frame through the command stream: a background copy, 20
// alpha objects of 256 x 256, one zoomed object and a block of text cells.
struct framescene {
  memory m{};
  image bg{}, alpha{}, small{};
  std::vector<u32> frame = std::vector<u32>(1920 * 1080);
  std::string text;
  swrastsc sc{};
  std::vector<u16> list;

  static void deliver(void* ctx, swrastscrequest* req) {
    framescene* f = static_cast<framescene*>(ctx);
    if (req->type == SCTYPE_TEXT) {
      req->text = reinterpret_cast<const u8*>(f->text.data());
      req->textlen = static_cast<u32>(f->text.size());
      req->colour = 0x00FFFFFF;
      return;
    }
    req->image = req->imageid == 1 ? &f->bg : req->imageid == 2 ? &f->alpha : &f->small;
  }
  framescene() {
    memory_create(&m);
    for (image* im : {&bg, &alpha, &small}) image_init(im, &m);
    image_create(&bg, 1920, 1080, 888, 0);
    image_create(&alpha, 256, 256, 8888, 0);
    image_create(&small, 320, 180, 888, 0);
    fillpicture(image_pix32(&bg), 1920, 1080, false);
    fillpicture(image_pix32(&alpha), 256, 256, true);
    fillpicture(image_pix32(&small), 320, 180, false);
    for (int i = 0; i < 80 * 20; i++) text += static_cast<char>(0x21 + i % 90);
    swrastsc_initmem(&sc, &m);
    sc.imagecallback = deliver;
    sc.imagecallbackctx = this;
    auto add = [&](std::initializer_list<u16> w) { list.insert(list.end(), w); };
    add({SCCMD_DEFINE, 1, 1, 0, SCCMD_PLACE, 1, 0, 0, 0, 0, 1920, 1080, 0, SCCMD_SHOW, 1});
    for (u16 i = 0; i < 20; i++) {
      u16 id = 10 + i;
      add({SCCMD_DEFINE, id, 2, 0, SCCMD_SETTYPE, id, SCTYPE_ALPHA, SCCMD_PLACE, id,
           static_cast<u16>(40 + (i % 5) * 360), static_cast<u16>(40 + (i / 5) * 250), 0, 0, 256, 256, 2, SCCMD_SHOW,
           id});
    }
    add({SCCMD_DEFINE, 40, 3, 0, SCCMD_SETTYPE, 40, SCTYPE_ZOOMBILINEAR, SCCMD_PLACE, 40, 1300, 700, 0, 0, 560, 315, 3,
         SCCMD_SHOW, 40});
    add({SCCMD_DEFINE, 41, 4, 0, SCCMD_SETTYPE, 41, SCTYPE_TEXT, SCCMD_PLACE, 41, 60, 900, 0, 0, 480, 260, 4,
         SCCMD_SHOW, 41});
    add({SCCMD_RENDER, 0});
  }
  ~framescene() {
    swrastsc_free(&sc);
    for (image* im : {&bg, &alpha, &small}) image_free(im);
    memory_freemem(&m);
  }
  void run() {
    swrastsc_setdstraw(&sc, frame.data(), 888, 1920, 1080, 1920 * 4);
    swrastsc_run(&sc, list.data(), static_cast<u32>(list.size()));
  }
};

void BM_Frame1080p(benchmark::State& state) {
  framescene f;
  swrast_setscalar(true);
  f.run();
  const std::vector<u32> plain = f.frame;
  swrast_setscalar(false);
  f.frame.assign(f.frame.size(), 0);
  f.run();
  if (f.frame != plain) {
    const benchdiff d = bench_diff(f.frame.data(), plain.data(), plain.size());
    return state.SkipWithError(("the vector paths' frame is not the plain loops': " + bench_difftext(d)).c_str());
  }
  // The vector paths against the plain loops, in turns ("ratio": the plain
  // loops' time over the vector paths').
  bench_pair(
      state, 4,
      [&] {
        swrast_setscalar(false);
        f.run();
      },
      [&] {
        swrast_setscalar(true);
        f.run();
      });
  swrast_setscalar(false);
}
BENCHMARK(BM_Frame1080p)->MinTime(1)->Unit(benchmark::kMillisecond);

}  // namespace
