// The foreign-format codecs beside the libraries a user would pick instead:
// JPEG decoding against libjpeg-turbo (integer transform, no fancy
// upsampling), PNG decoding and encoding against libpng at level 6, GIF
// decoding against giflib's slurp with palette expansion, and our GIF
// frame writer. Each library is linked into this benchmark only.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codecs/gif.h"
#include "codecs/jpeg.h"
#include "codecs/png.h"
#include "image/image.h"
#include "runtime/memory.h"

namespace {

memory* mem() {
  static memory m;
  static bool made = (memory_create(&m), true);
  (void)made;
  return &m;
}

// A photo-like picture: smooth shading, edges and a little noise.
std::vector<u32> photo(u32 w, u32 h) {
  std::vector<u32> px(size_t(w) * h);
  u32 s = 1;
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      s = s * 1103515245u + 12345u;
      const int n = int((s >> 16) % 9) - 4;
      auto c = [&](double v) { return u32(std::min(255.0, std::max(0.0, v + n))); };
      u32 r = c(128 + 90 * std::sin(x * 0.011 + y * 0.004)), g = c(128 + 80 * std::cos(x * 0.006 - y * 0.009));
      u32 b = c(128 + 100 * std::sin((x + y) * 0.003));
      if (((x / 97) + (y / 61)) % 7 == 0) r = 240 - (y & 15);
      px[size_t(y) * w + x] = r << 16 | g << 8 | b;
    }
  return px;
}

// A GUI-like picture with alpha: flat panels, text-like strokes, a gradient.
std::vector<u32> gui(u32 w, u32 h) {
  std::vector<u32> px(size_t(w) * h);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      u32 c = (y / 40) % 2 ? 0xFFE8ECF0u : 0xFFFFFFFFu;
      if (x % 200 < 180 && y % 40 > 12 && y % 40 < 26 && (x * 7 + y * 3) % 11 < 4) c = 0xFF202428u;
      if (x < 220) c = 0xFF000000u | (40 + y * 100 / h) << 16 | (60 + y * 80 / h) << 8 | 140;
      if (x > w - 300 && y < 300) c = (c & 0xFFFFFF) | ((x + y) & 255) << 24;
      px[size_t(y) * w + x] = c;
    }
  return px;
}

std::vector<u8> libjpegencode(const std::vector<u32>& px, u32 w, u32 h, int quality, bool sub) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &out, &len);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 4;
  c.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = sub ? 2 : 1;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < h) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(const_cast<u32*>(px.data() + size_t(c.next_scanline) * w));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<u8> f(out, out + len);
  free(out);
  jpeg_destroy_compress(&c);
  return f;
}

// Coded (non-zero) coefficients of a file, for the time per coefficient.
u64 codedcoefficients(const std::vector<u8>& f) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, f.data(), f.size());
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* coefs = jpeg_read_coefficients(&d);
  u64 n = 0;
  for (int ci = 0; ci < d.num_components; ci++) {
    jpeg_component_info* comp = &d.comp_info[ci];
    for (JDIMENSION by = 0; by < comp->height_in_blocks; by++) {
      JBLOCKARRAY row = (d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d), coefs[ci], by, 1, FALSE);
      for (JDIMENSION bx = 0; bx < comp->width_in_blocks; bx++)
        for (int k = 0; k < 64; k++) n += row[0][bx][k] != 0;
    }
  }
  jpeg_destroy_decompress(&d);
  return n;
}

const std::vector<u8>& jpegfile(bool sub) {
  static std::vector<u8> f420 = libjpegencode(photo(1920, 1080), 1920, 1080, 90, true);
  static std::vector<u8> f444 = libjpegencode(photo(1920, 1080), 1920, 1080, 90, false);
  return sub ? f420 : f444;
}

void BM_JpegOurs(benchmark::State& st) {
  const std::vector<u8>& f = jpegfile(st.range(0));
  std::vector<u32> px(1920 * 1080);
  jpegdecoder c;
  jpeg_init(&c, mem());
  for (auto _ : st) {
    jpeg_parseheaders(&c, f.data(), static_cast<u32>(f.size()));
    jpeg_decodeinto(&c, px.data(), 0);
    benchmark::DoNotOptimize(px.data());
  }
  jpeg_free(&c);
  st.counters["MP/s"] = benchmark::Counter(1920 * 1080 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  st.counters["coefs"] = double(codedcoefficients(f));
  st.counters["bytes"] = double(f.size());
}

void BM_JpegLibjpegTurbo(benchmark::State& st) {
  const std::vector<u8>& f = jpegfile(st.range(0));
  std::vector<u32> px(1920 * 1080);
  for (auto _ : st) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, f.data(), f.size());
    jpeg_read_header(&d, TRUE);
    d.dct_method = JDCT_ISLOW;
    d.do_fancy_upsampling = FALSE;
    d.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&d);
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = reinterpret_cast<JSAMPROW>(px.data() + size_t(d.output_scanline) * 1920);
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(px.data());
  }
  st.counters["MP/s"] = benchmark::Counter(1920 * 1080 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

std::vector<u8> libpngencode(const std::vector<u32>& px, u32 w, u32 h, bool alpha) {
  png_image im;
  memset(&im, 0, sizeof(im));
  im.version = PNG_IMAGE_VERSION;
  im.width = w;
  im.height = h;
  im.format = alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
  std::vector<u8> src;
  for (u32 p : px) {
    src.push_back(static_cast<u8>(p));
    src.push_back(static_cast<u8>(p >> 8));
    src.push_back(static_cast<u8>(p >> 16));
    if (alpha) src.push_back(static_cast<u8>(p >> 24));
  }
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&im, nullptr, &size, 0, src.data(), 0, nullptr);
  std::vector<u8> out(size);
  png_image_write_to_memory(&im, out.data(), &size, 0, src.data(), 0, nullptr);
  out.resize(size);
  return out;
}

const std::vector<u32>& pngsource(bool alpha) {
  static std::vector<u32> p = photo(1920, 1080), g = gui(1920, 1080);
  return alpha ? g : p;
}

const std::vector<u8>& pngfile(bool alpha) {
  static std::vector<u8> p = libpngencode(pngsource(false), 1920, 1080, false);
  static std::vector<u8> g = libpngencode(pngsource(true), 1920, 1080, true);
  return alpha ? g : p;
}

void BM_PngDecodeOurs(benchmark::State& st) {
  const std::vector<u8>& f = pngfile(st.range(0));
  pngcodec png;
  png_init(&png, mem());
  for (auto _ : st) {
    u32* px = st.range(0) ? png_decodemem8888(&png, f.data(), static_cast<u32>(f.size()), 1)
                          : png_decodemem888(&png, f.data(), static_cast<u32>(f.size()), 1);
    if (px == nullptr) st.SkipWithError("decode failed");
    memory_tfree(mem(), px);
  }
  st.counters["MP/s"] = benchmark::Counter(1920 * 1080 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  st.counters["bytes"] = double(f.size());
}

void BM_PngDecodeLibpng(benchmark::State& st) {
  const std::vector<u8>& f = pngfile(st.range(0));
  std::vector<u32> px(1920 * 1080);
  for (auto _ : st) {
    png_image im;
    memset(&im, 0, sizeof(im));
    im.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&im, f.data(), f.size());
    im.format = PNG_FORMAT_BGRA;
    png_image_finish_read(&im, nullptr, px.data(), 0, nullptr);
    benchmark::DoNotOptimize(px.data());
  }
  st.counters["MP/s"] = benchmark::Counter(1920 * 1080 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PngEncodeOurs(benchmark::State& st) {
  const std::vector<u32>& src = pngsource(st.range(0));
  pngcodec png;
  png_init(&png, mem());
  u32 len = 0;
  for (auto _ : st) {
    u8* f = st.range(0) ? png_encode8888(&png, src.data(), 1920, 1080, &len, 0)
                        : png_encode888(&png, src.data(), 1920, 1080, &len, 0);
    memory_tfree(mem(), f);
  }
  st.counters["bytes"] = double(len);
}

void BM_PngEncodeLibpng(benchmark::State& st) {
  const std::vector<u32>& src = pngsource(st.range(0));
  size_t len = 0;
  for (auto _ : st) len = libpngencode(src, 1920, 1080, st.range(0)).size();
  st.counters["bytes"] = double(len);
}

int gifwrite(GifFileType* g, const GifByteType* b, int n) {
  auto* out = static_cast<std::vector<u8>*>(g->UserData);
  out->insert(out->end(), b, b + n);
  return n;
}

const std::vector<u8>& giffile() {
  static std::vector<u8> f = [] {
    std::vector<u8> out;
    int err = 0;
    GifFileType* g = EGifOpen(&out, gifwrite, &err);
    GifColorType colours[256];
    for (int i = 0; i < 256; i++) colours[i] = {GifByteType(i), GifByteType(255 - i), GifByteType(i * 7)};
    ColorMapObject* map = GifMakeMapObject(256, colours);
    EGifPutScreenDesc(g, 640, 480, 8, 0, map);
    EGifPutImageDesc(g, 0, 0, 640, 480, false, nullptr);
    const std::vector<u32> px = photo(640, 480);
    std::vector<GifByteType> row(640);
    for (int y = 0; y < 480; y++) {
      for (int x = 0; x < 640; x++) row[x] = static_cast<GifByteType>((px[y * 640 + x] >> 8) & 255);
      EGifPutLine(g, row.data(), 640);
    }
    EGifCloseFile(g, &err);
    GifFreeMapObject(map);
    return out;
  }();
  return f;
}

struct gifreader {
  const std::vector<u8>* f;
  size_t pos;
};
int gifread(GifFileType* g, GifByteType* b, int n) {
  auto* r = static_cast<gifreader*>(g->UserData);
  const int k = static_cast<int>(std::min<size_t>(size_t(n), r->f->size() - r->pos));
  memcpy(b, r->f->data() + r->pos, size_t(k));
  r->pos += size_t(k);
  return k;
}

void BM_GifDecodeOurs(benchmark::State& st) {
  const std::vector<u8>& f = giffile();
  image im;
  image_init(&im, mem());
  for (auto _ : st) {
    gifcodec gif;
    gif_init(&gif, mem());
    gif_openmem(&gif, f.data(), static_cast<u32>(f.size()));
    gif_decodeframe(&gif, &im, 0);
    gif_free(&gif);
  }
  image_free(&im);
  st.counters["bytes"] = double(f.size());
}

void BM_GifDecodeGiflib(benchmark::State& st) {
  const std::vector<u8>& f = giffile();
  std::vector<u32> px(640 * 480);
  for (auto _ : st) {
    gifreader r{&f, 0};
    int err = 0;
    GifFileType* g = DGifOpen(&r, gifread, &err);
    DGifSlurp(g);
    const SavedImage& s = g->SavedImages[0];
    const ColorMapObject* map = s.ImageDesc.ColorMap ? s.ImageDesc.ColorMap : g->SColorMap;
    for (size_t i = 0; i < px.size(); i++) {
      const GifColorType c = map->Colors[s.RasterBits[i]];
      px[i] = 0xFF000000u | u32(c.Red) << 16 | u32(c.Green) << 8 | c.Blue;
    }
    DGifCloseFile(g, &err);
    benchmark::DoNotOptimize(px.data());
  }
}

void BM_GifAddFrame(benchmark::State& st) {
  const std::vector<u32> src = photo(640, 480);
  image im;
  image_init(&im, mem());
  image_create(&im, 640, 480, PIXFMT_888, 0);
  memcpy(im.pixels, src.data(), src.size() * 4);
  u32 len = 0;
  for (auto _ : st) {
    gifcodec gif;
    gif_init(&gif, mem());
    gif_creatememory(&gif, 640, 480, 1);
    gif_addframe(&gif, &im, 100);
    len = gif.used;
    gif_free(&gif);
  }
  image_free(&im);
  st.counters["bytes"] = double(len);
}

}  // namespace

BENCHMARK(BM_JpegOurs)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegLibjpegTurbo)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngDecodeOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngDecodeLibpng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngEncodeOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngEncodeLibpng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifDecodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifDecodeGiflib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GifAddFrame)->Unit(benchmark::kMillisecond);
