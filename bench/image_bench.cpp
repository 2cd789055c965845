// Image scaling and the 5-6-5 dither, each next to a memcpy as the physical
// limit. Every round runs the operation and a reference memcpy of the larger
// of its source and destination, in turns (which one goes first alternates),
// each right after the same preparation: the operation's picture is copied
// into the buffer it works on, and the memcpy's source is copied from its
// destination just before, so both find their bytes in the same caches and
// the ratio ("x memcpy") compares like with like. Both are timed in this
// thread's CPU time, which other processes on a loaded machine stretch much
// less than the wall clock. The small picture fits in the caches and shows
// the cost of the arithmetic alone. The memcpy waits on memory while the
// dither and the scale compute, so what the other cores do moves that
// ratio; the dither also runs in turns with its plain one-pixel walk, a
// ratio of two computations over the same bytes.
//
// A figure counts once the output is right: the scaled picture must equal
// the box walk done one channel at a time, the dithered one the plain
// one-pixel-at-a-time dither (image_dither at 5-6-5).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "image/image.h"
#include "runtime/memory.h"

namespace {

void fillpicture(image* im) {
  u32* p = image_pix32(im);
  for (u32 y = 0; y < im->height; y++)
    for (u32 x = 0; x < im->width; x++) p[y * im->width + x] = (x * 7 + y) << 16 | (x ^ y) << 8 | ((x * y) >> 4);
}

// A memory object with a w x h test picture and an image to work on.
struct picture {
  memory m{};
  image src, im;
  picture(u32 w, u32 h) {
    memory_create(&m);
    image_init(&src, &m);
    image_init(&im, &m);
    image_create(&src, w, h, PIXFMT_888, 0);
    fillpicture(&src);
  }
  ~picture() {
    image_free(&im);
    image_free(&src);
    memory_freemem(&m);
  }
  // im becomes a fresh copy of the picture.
  void copy() {
    image_create(&im, src.width, src.height, PIXFMT_888, 0);
    memcpy(im.pixels, src.pixels, u64(src.width) * src.height * 4);
  }
};

// Each round: prepare (not timed) and op (timed), and the reference memcpy
// of refpixels pixels (timed) after its own preparation, in alternating
// order (bench_turns). "x memcpy" is the op's time over the memcpy's.
template <class P, class O>
void sidebyside(benchmark::State& state, u64 refpixels, P prepare, O op) {
  std::vector<u32> a(refpixels, 0x123456), b(refpixels);
  auto timeop = [&] {
    prepare();
    const double t0 = bench_cputime();
    op();
    benchmark::ClobberMemory();
    return bench_cputime() - t0;
  };
  auto timeref = [&] {
    memcpy(b.data(), a.data(), a.size() * 4);  // as the picture is copied into the buffer op works on
    benchmark::ClobberMemory();
    const double t0 = bench_cputime();
    memcpy(a.data(), b.data(), b.size() * 4);
    benchmark::DoNotOptimize(a.data());
    benchmark::ClobberMemory();
    return bench_cputime() - t0;
  };
  bench_turns(state, 1, timeop, timeref);
  state.counters["memcpy ms"] = state.counters["peer_s"] * 1e3;
  state.counters["x memcpy"] = state.counters["ours_s"] / state.counters["peer_s"];
}

// The box walk of n values to m values, one channel at a time: acc grows by
// m*m per source and emits one value per m*n, the mean of the sources since
// the last emission.
std::vector<u32> boxrow(const std::vector<u32>& in, u32 n, u32 m) {
  if (n == m) return in;
  std::vector<u32> out;
  u64 acc = 0, sum[3] = {}, cnt = 0;
  for (u32 k = 0; k < n; k++) {
    for (u32 c = 0; c < 3; c++) sum[c] += (in[k] >> (8 * c)) & 255;
    cnt++;
    bool emitted = false;
    for (acc += u64(m) * m; acc >= u64(m) * n; acc -= u64(m) * n) {
      out.push_back(u32(sum[2] / cnt) << 16 | u32(sum[1] / cnt) << 8 | u32(sum[0] / cnt));
      emitted = true;
    }
    if (emitted) sum[0] = sum[1] = sum[2] = cnt = 0;
  }
  return out;
}

// The picture's pixels scaled by the box walk, rows first.
std::vector<u32> boxscale(const u32* p, u32 w, u32 h, u32 W, u32 H) {
  std::vector<u32> mid(u64(W) * h), out(u64(W) * H);
  for (u32 y = 0; y < h; y++) {
    const std::vector<u32> r = boxrow(std::vector<u32>(p + u64(y) * w, p + u64(y + 1) * w), w, W);
    std::copy(r.begin(), r.end(), mid.begin() + u64(y) * W);
  }
  for (u32 x = 0; x < W; x++) {
    std::vector<u32> col(h);
    for (u32 y = 0; y < h; y++) col[y] = mid[u64(y) * W + x];
    const std::vector<u32> c = boxrow(col, h, H);
    for (u32 y = 0; y < H; y++) out[u64(y) * W + x] = c[y];
  }
  return out;
}

// A fresh copy of a w x h picture scaled to W x H each round.
void BM_Scale(benchmark::State& state) {
  const u32 w = static_cast<u32>(state.range(0)), h = static_cast<u32>(state.range(1));
  const u32 W = static_cast<u32>(state.range(2)), H = static_cast<u32>(state.range(3));
  picture pic(w, h);
  pic.copy();
  image_scale(&pic.im, static_cast<i32>(W), static_cast<i32>(H));
  const std::vector<u32> want = boxscale(image_pix32(&pic.src), w, h, W, H);
  if (pic.im.width != W || pic.im.height != H) return state.SkipWithError("the scaled picture has another size");
  const benchdiff d = bench_diff(image_pix32(&pic.im), want.data(), want.size());
  if (d.max != 0)
    return state.SkipWithError(("the scaled picture is not the box walk's: " + bench_difftext(d)).c_str());
  sidebyside(
      state, u64(w) * h > u64(W) * H ? u64(w) * h : u64(W) * H, [&] { pic.copy(); },
      [&] { image_scale(&pic.im, static_cast<i32>(W), static_cast<i32>(H)); });
}
BENCHMARK(BM_Scale)
    ->ArgNames({"w", "h", "W", "H"})
    ->Args({1920, 1080, 1280, 720})
    ->Args({1920, 1080, 960, 540})
    ->Args({1920, 1080, 2560, 1440})
    ->Args({480, 270, 320, 180})
    ->Args({480, 270, 240, 135})
    ->Args({480, 270, 640, 360})
    ->Unit(benchmark::kMicrosecond);

// "" when the dither gives the plain one-pixel-at-a-time dither's pixels.
std::string dithercheck(picture& pic) {
  pic.copy();
  image_dither(&pic.im, 5, 6, 5);
  const std::vector<u32> want(image_pix32(&pic.im), image_pix32(&pic.im) + u64(pic.src.width) * pic.src.height);
  pic.copy();
  image_dither565(&pic.im);
  const benchdiff d = bench_diff(image_pix32(&pic.im), want.data(), want.size());
  return d.max == 0 ? "" : "the dither is not the plain walk's: " + bench_difftext(d);
}

void BM_Dither565(benchmark::State& state) {
  const u32 w = static_cast<u32>(state.range(0)), h = static_cast<u32>(state.range(1));
  picture pic(w, h);
  if (const std::string bad = dithercheck(pic); !bad.empty()) return state.SkipWithError(bad.c_str());
  sidebyside(
      state, u64(w) * h, [&] { pic.copy(); }, [&] { image_dither565(&pic.im); });
}
BENCHMARK(BM_Dither565)->ArgNames({"w", "h"})->Args({1920, 1080})->Args({480, 270})->Unit(benchmark::kMicrosecond);

// The dither against the same dither one pixel at a time (image_dither at
// 5-6-5), in turns on a fresh copy of the picture each: two computations over
// the same bytes, whose ratio a neighbour's memory traffic moves much less
// than the one against memcpy ("ratio": the plain walk's time over ours).
void BM_Dither565AgainstPlain(benchmark::State& state) {
  const u32 w = static_cast<u32>(state.range(0)), h = static_cast<u32>(state.range(1));
  picture pic(w, h);
  if (const std::string bad = dithercheck(pic); !bad.empty()) return state.SkipWithError(bad.c_str());
  bench_pair(
      state, 1, [&] { pic.copy(); }, [&] { image_dither565(&pic.im); }, [&] { image_dither(&pic.im, 5, 6, 5); });
}
BENCHMARK(BM_Dither565AgainstPlain)
    ->ArgNames({"w", "h"})
    ->Args({1920, 1080})
    ->Args({480, 270})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
