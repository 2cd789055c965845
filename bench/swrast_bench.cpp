// The blitter and the compositor beside the yardsticks a user would pick
// instead: memcpy for the plain copy (the physical limit), pixman's OVER and
// bilinear scaling for the blend and the zoom, and the blitter's own plain
// loops (the vector paths switched off). One run, every line side by side.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstring>
#include <string>
#include <vector>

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

void setpixels(benchmark::State& state, u64 pixels) {
  state.counters["Mpx/s"] =
      benchmark::Counter(static_cast<double>(pixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Memcpy1080p(benchmark::State& state) {
  std::vector<u32> a(1920 * 1080), b(1920 * 1080);
  fillpicture(a.data(), 1920, 1080, false);
  for (auto _ : state) {
    memcpy(b.data(), a.data(), a.size() * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1920 * 1080 * 4);
}
BENCHMARK(BM_Memcpy1080p)->Unit(benchmark::kMillisecond);

void BM_Blt1080p(benchmark::State& state) {
  std::vector<u32> a(1920 * 1080), b(1920 * 1080);
  fillpicture(a.data(), 1920, 1080, false);
  swrast sw{};
  swrast_setdstraw(&sw, b.data(), 888, 1920, 1080, 1920 * 4);
  swrast_setsrcraw(&sw, a.data(), 888, 1920, 1080, 1920 * 4);
  swrast_setscalar(state.range(0) != 0);
  for (auto _ : state) {
    swrast_blt(&sw, 0, 0, 0, 0, 1920, 1080);
    benchmark::ClobberMemory();
  }
  swrast_setscalar(false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1920 * 1080 * 4);
}
BENCHMARK(BM_Blt1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 8888 over 888: ours (vector and plain) and pixman's OVER a8r8g8b8 -> x8r8g8b8.
void BM_Alpha(benchmark::State& state) {
  u32 n = static_cast<u32>(state.range(0)), w = n == 1080 ? 1920 : n, h = n;
  std::vector<u32> s(w * h), d(w * h);
  fillpicture(s.data(), w, h, true);
  fillpicture(d.data(), w, h, false);
  swrast sw{};
  swrast_setdstraw(&sw, d.data(), 888, w, h, w * 4);
  swrast_setsrcraw(&sw, s.data(), 888, w, h, w * 4);
  swrast_setscalar(state.range(1) != 0);
  for (auto _ : state) {
    swrast_bltalpha(&sw, 0, 0, 0, 0, static_cast<i32>(w), static_cast<i32>(h));
    benchmark::ClobberMemory();
  }
  swrast_setscalar(false);
  setpixels(state, static_cast<u64>(w) * h);
}
BENCHMARK(BM_Alpha)->Args({1080, 0})->Args({1080, 1})->Args({256, 0})->Args({256, 1})->Unit(benchmark::kMicrosecond);

void BM_PixmanOver(benchmark::State& state) {
  u32 n = static_cast<u32>(state.range(0)), w = n == 1080 ? 1920 : n, h = n;
  std::vector<u32> s(w * h), d(w * h);
  fillpicture(s.data(), w, h, true);
  fillpicture(d.data(), w, h, false);
  pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, static_cast<int>(w), static_cast<int>(h), s.data(),
                                                 static_cast<int>(w * 4));
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, static_cast<int>(w), static_cast<int>(h), d.data(),
                                                 static_cast<int>(w * 4));
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_OVER, src, nullptr, dst, 0, 0, 0, 0, 0, 0, static_cast<int>(w),
                             static_cast<int>(h));
    benchmark::ClobberMemory();
  }
  pixman_image_unref(src);
  pixman_image_unref(dst);
  setpixels(state, static_cast<u64>(w) * h);
}
BENCHMARK(BM_PixmanOver)->Arg(1080)->Arg(256)->Unit(benchmark::kMicrosecond);

// 1280 x 720 -> 1920 x 1080 bilinear.
void BM_Bilinear(benchmark::State& state) {
  memory m{};
  memory_create(&m);
  std::vector<u32> s(1280 * 720), d(1920 * 1080);
  fillpicture(s.data(), 1280, 720, false);
  swrast sw{};
  swrast_setdstraw(&sw, d.data(), 888, 1920, 1080, 1920 * 4);
  swrast_setsrcraw(&sw, s.data(), 888, 1280, 720, 1280 * 4);
  swrast_setscalar(state.range(0) != 0);
  for (auto _ : state) {
    swrast_bltzoombilinear(&sw, &m, 0, 0, 1920, 1080);
    benchmark::ClobberMemory();
  }
  swrast_setscalar(false);
  memory_freemem(&m);
  setpixels(state, 1920ull * 1080);
}
BENCHMARK(BM_Bilinear)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PixmanBilinear(benchmark::State& state) {
  std::vector<u32> s(1280 * 720), d(1920 * 1080);
  fillpicture(s.data(), 1280, 720, false);
  pixman_image_t* src = pixman_image_create_bits(PIXMAN_x8r8g8b8, 1280, 720, s.data(), 1280 * 4);
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, 1920, 1080, d.data(), 1920 * 4);
  pixman_transform_t t;
  pixman_transform_init_scale(&t, pixman_double_to_fixed(1280.0 / 1920.0), pixman_double_to_fixed(720.0 / 1080.0));
  pixman_image_set_transform(src, &t);
  pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, 1920, 1080);
    benchmark::ClobberMemory();
  }
  pixman_image_unref(src);
  pixman_image_unref(dst);
  setpixels(state, 1920ull * 1080);
}
BENCHMARK(BM_PixmanBilinear)->Unit(benchmark::kMillisecond);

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
    if (req->type == 5) {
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
    add({1, 1, 1, 0, 2, 1, 0, 0, 0, 0, 1920, 1080, 0, 10, 1});
    for (u16 i = 0; i < 20; i++) {
      u16 id = 10 + i;
      add({1, id, 2, 0, 4, id, 24, 2, id, static_cast<u16>(40 + (i % 5) * 360), static_cast<u16>(40 + (i / 5) * 250), 0,
           0, 256, 256, 2, 10, id});
    }
    add({1, 40, 3, 0, 4, 40, 14, 2, 40, 1300, 700, 0, 0, 560, 315, 3, 10, 40});
    add({1, 41, 4, 0, 4, 41, 5, 2, 41, 60, 900, 0, 0, 480, 260, 4, 10, 41});
    add({3, 0});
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
  swrast_setscalar(state.range(0) != 0);
  f.run();
  for (auto _ : state) {
    f.run();
    benchmark::ClobberMemory();
  }
  swrast_setscalar(false);
}
BENCHMARK(BM_Frame1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
