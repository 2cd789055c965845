// Image scaling and the 5-6-5 dither, each next to a memcpy as the physical
// limit: every round times the operation and then one memcpy of the larger
// of its source and destination between two warm buffers, so that the ratio
// ("x memcpy") is taken under the same load as the figure itself. The small
// picture fits in the caches and shows the cost of the arithmetic alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "image/image.h"
#include "runtime/memory.h"

namespace {

using benchclock = std::chrono::steady_clock;

double seconds(benchclock::time_point a, benchclock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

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

// Each round: prepare (not timed), op (timed), then the reference memcpy of
// refpixels pixels (timed apart). Reports the memcpy's time and the ratio.
template <class P, class O>
void sidebyside(benchmark::State& state, u64 refpixels, P prepare, O op) {
  std::vector<u32> a(refpixels, 0x123456), b(refpixels);
  double optotal = 0, reftotal = 0;
  for (auto _ : state) {
    prepare();
    const benchclock::time_point t0 = benchclock::now();
    op();
    benchmark::ClobberMemory();
    const benchclock::time_point t1 = benchclock::now();
    memcpy(b.data(), a.data(), a.size() * 4);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
    state.SetIterationTime(seconds(t0, t1));
    optotal += seconds(t0, t1);
    reftotal += seconds(t1, benchclock::now());
  }
  state.counters["memcpy ms"] = reftotal / static_cast<double>(state.iterations()) * 1e3;
  state.counters["x memcpy"] = optotal / reftotal;
}

// A fresh copy of a w x h picture scaled to W x H each round.
void BM_Scale(benchmark::State& state) {
  const u32 w = static_cast<u32>(state.range(0)), h = static_cast<u32>(state.range(1));
  const u32 W = static_cast<u32>(state.range(2)), H = static_cast<u32>(state.range(3));
  picture pic(w, h);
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
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_Dither565(benchmark::State& state) {
  const u32 w = static_cast<u32>(state.range(0)), h = static_cast<u32>(state.range(1));
  picture pic(w, h);
  sidebyside(
      state, u64(w) * h, [&] { pic.copy(); }, [&] { image_dither565(&pic.im); });
}
BENCHMARK(BM_Dither565)
    ->ArgNames({"w", "h"})
    ->Args({1920, 1080})
    ->Args({480, 270})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
