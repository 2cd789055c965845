// Image scaling and the 5-6-5 dither on a 1920x1080 picture, in megapixels per
// second of source, next to a memcpy of the same bytes as the physical limit.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "image/image.h"
#include "runtime/memory.h"

namespace {

constexpr u32 kW = 1920, kH = 1080;
constexpr double kMegapixels = kW * kH / 1e6;

void fillpicture(image* im) {
  u32* p = image_pix32(im);
  for (u32 y = 0; y < kH; y++)
    for (u32 x = 0; x < kW; x++) p[y * kW + x] = (x * 7 + y) << 16 | (x ^ y) << 8 | ((x * y) >> 4);
}

void setrate(benchmark::State& state) {
  state.counters["MP/s"] = benchmark::Counter(kMegapixels, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<u32> a(kW * kH, 0x123456), b(kW * kH);
  for (auto _ : state) {
    memcpy(b.data(), a.data(), a.size() * 4);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  setrate(state);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// Scales a fresh copy of the picture to range(0) x range(1) each round.
void BM_Scale(benchmark::State& state) {
  memory m{};
  memory_create(&m);
  image src, im;
  image_init(&src, &m);
  image_init(&im, &m);
  image_create(&src, kW, kH, PIXFMT_888, 0);
  fillpicture(&src);
  for (auto _ : state) {
    state.PauseTiming();
    image_create(&im, kW, kH, PIXFMT_888, 0);
    memcpy(im.pixels, src.pixels, u64(kW) * kH * 4);
    state.ResumeTiming();
    image_scale(&im, static_cast<i32>(state.range(0)), static_cast<i32>(state.range(1)));
    benchmark::DoNotOptimize(im.pixels);
  }
  setrate(state);
  image_free(&im);
  image_free(&src);
  memory_freemem(&m);
}
BENCHMARK(BM_Scale)->Args({1280, 720})->Args({960, 540})->Args({2560, 1440})->Unit(benchmark::kMillisecond);

void BM_Dither565(benchmark::State& state) {
  memory m{};
  memory_create(&m);
  image src, im;
  image_init(&src, &m);
  image_init(&im, &m);
  image_create(&src, kW, kH, PIXFMT_888, 0);
  image_create(&im, kW, kH, PIXFMT_888, 0);
  fillpicture(&src);
  for (auto _ : state) {
    state.PauseTiming();
    memcpy(im.pixels, src.pixels, u64(kW) * kH * 4);
    state.ResumeTiming();
    image_dither565(&im);
    benchmark::DoNotOptimize(im.pixels);
  }
  setrate(state);
  image_free(&im);
  image_free(&src);
  memory_freemem(&m);
}
BENCHMARK(BM_Dither565)->Unit(benchmark::kMillisecond);

}  // namespace
