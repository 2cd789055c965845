// vx3 images and video frames at 1280 x 720, side by side with what a user
// would pick instead, each pair timed in alternating blocks after both
// outputs were checked (benchcheck.h; a pair whose check fails reports an
// error and no figure):
// - type 11 against libpng (default level, decoded into 32-bit pixels) on a
//   GUI-like and a photo-like picture: both give the source exactly; a memcpy
//   of the output bytes is the physical limit;
// - a video key frame against libjpeg-turbo decoding the same picture as a
//   4:2:0 baseline JPEG of about the same size into raw planes: our
//   coefficients are the encoder's, and both PSNRs against the source planes
//   are printed (psnr_ours, psnr_peer) and must lie within 3 dB;
// - one delta step: its coefficients are the next frame's, and its planes
//   are those of a key frame of them; in turns with libjpeg-turbo's raw
//   decode of the key frame's JPEG (a frame of a video made of JPEGs), each
//   after the same preparation.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "benchcheck.h"
#include "codecs/dct.h"
#include "codecs/vx3img.h"
#include "image/image.h"
#include "runtime/memory.h"

namespace {

constexpr u32 kW = 1280, kH = 720;
constexpr double kMegapixels = kW * kH / 1e6;

memory* mem() {
  static memory m;
  static bool made = (memory_create(&m), true);
  (void)made;
  return &m;
}

// GUI-like: flat panels, gradients, 6x13 text. Photo-like: smooth shapes
// with a little noise.
std::vector<u32> picture(bool photo) {
  image im;
  image_init(&im, mem());
  image_create(&im, kW, kH, PIXFMT_888, 0);
  std::mt19937 rng(11);
  if (photo) {
    u32* p = image_pix32(&im);
    for (u32 y = 0; y < kH; y++)
      for (u32 x = 0; x < kW; x++) {
        const double v = std::sin(x * 0.013) * std::cos(y * 0.017) + 0.5 * std::sin((x + y) * 0.041);
        const u32 n = rng() % 9;
        const u32 r = static_cast<u32>(120 + 80 * v) + n, g = static_cast<u32>(110 + 60 * std::sin(y * 0.01 + v)) + n,
                  b = static_cast<u32>(100 + 70 * std::cos(x * 0.008 - v)) + n;
        p[y * kW + x] = r << 16 | g << 8 | b;
      }
  } else {
    image_clear(&im, 0x2B2F36);
    for (u32 i = 0; i < 12; i++) {
      const i32 x = static_cast<i32>(rng() % 1000), y = static_cast<i32>(rng() % 560);
      image_gradientrect(&im, x, y, 260, 40, 0x3060A0, 0x90C0F0);
      image_fillrect(&im, x, y + 40, 260, 110, 0xF0F0F0);
      image_drawrect(&im, x, y, 260, 150, 0x101010);
    }
    static const char16_t line[] = u"Lamp 12  state on   blink 500 ms   segment 3   connected";
    for (i32 y = 4; y < static_cast<i32>(kH); y += 15)
      image_print6x13(&im, (y * 7) % 300, y, (y & 16) ? 0x000000 : 0xE0E0E0, reinterpret_cast<const u16*>(line), 1);
  }
  std::vector<u32> px(image_pix32(&im), image_pix32(&im) + size_t(kW) * kH);
  image_free(&im);
  return px;
}

void setrate(benchmark::State& state) {
  state.counters["MP/s"] = benchmark::Counter(kMegapixels, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MemcpyOutput(benchmark::State& state) {
  std::vector<u32> a(size_t(kW) * kH, 0x123456), b(a.size());
  memcpy(b.data(), a.data(), a.size() * 4);
  if (b != a) return state.SkipWithError("the copy differs");
  for (auto _ : state) {
    memcpy(b.data(), a.data(), a.size() * 4);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  setrate(state);
}
BENCHMARK(BM_MemcpyOutput)->Unit(benchmark::kMillisecond);

struct pngbuf {
  std::vector<u8> data;
};

void pngwrite(png_structp p, png_bytep d, png_size_t n) {
  auto* b = static_cast<pngbuf*>(png_get_io_ptr(p));
  b->data.insert(b->data.end(), d, d + n);
}
void pngflush(png_structp) {}

// RGB at libpng's default compression level.
std::vector<u8> libpngfile(const std::vector<u32>& px) {
  pngbuf out;
  png_structp wp = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop wi = png_create_info_struct(wp);
  png_set_write_fn(wp, &out, pngwrite, pngflush);
  png_set_IHDR(wp, wi, kW, kH, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(wp, wi);
  std::vector<u8> row(kW * 3);
  for (u32 y = 0; y < kH; y++) {
    for (u32 x = 0; x < kW; x++) {
      const u32 v = px[y * kW + x];
      row[x * 3] = static_cast<u8>(v >> 16);
      row[x * 3 + 1] = static_cast<u8>(v >> 8);
      row[x * 3 + 2] = static_cast<u8>(v);
    }
    png_write_row(wp, row.data());
  }
  png_write_end(wp, wi);
  png_destroy_write_struct(&wp, &wi);
  return out.data;
}

bool libpngdecode(const std::vector<u8>& f, u32* pixels) {
  png_image img;
  memset(&img, 0, sizeof(img));
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, f.data(), f.size())) return false;
  img.format = PNG_FORMAT_BGRA;
  return png_image_finish_read(&img, nullptr, pixels, 0, nullptr) != 0;
}

void BM_Type11AgainstLibpng(benchmark::State& state) {
  const std::vector<u32> px = picture(state.range(0) != 0);
  std::vector<u8> file(vx3img_maxsize(11, kW, kH, 0));
  vx3imgcodec c;
  vx3img_init(&c, mem());
  u32 len = 0;
  vx3img_savevx3(&c, 0, file.data(), static_cast<u32>(file.size()), &len, px.data(), kW, kH, PIXFMT_888, 0, 0, nullptr,
                 0);
  file.resize(len);
  const std::vector<u8> png = libpngfile(px);
  std::vector<u32> ours(size_t(kW) * (kH + 15)), peer(size_t(kW) * kH);
  const bool same = vx3img_read11(&c, file.data(), len, ours.data(), ours.size() * 4) &&
                    bench_diff(ours.data(), px.data(), px.size(), false).max == 0 && libpngdecode(png, peer.data()) &&
                    bench_diff(peer.data(), px.data(), px.size(), false).max == 0;
  if (!same) return state.SkipWithError("a decoder does not give the source");
  bench_pair(
      state, 5, [&] { vx3img_read11(&c, file.data(), len, ours.data(), ours.size() * 4); },
      [&] { libpngdecode(png, peer.data()); });
  state.counters["ours_bytes"] = len;
  state.counters["peer_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_Type11AgainstLibpng)->Arg(0)->Arg(1)->ArgName("photo")->MinTime(2)->Unit(benchmark::kMillisecond);

// ---- video -----------------------------------------------------------------------------
// The photo-like picture as planes, its next frame shifted by two pixels.
std::vector<std::vector<u8>> planes(u32 shift) {
  const std::vector<u32> px = picture(true);
  std::vector<std::vector<u8>> p(3);
  p[0].resize(size_t(kW) * kH);
  p[1].resize(size_t(kW / 2) * (kH / 2));
  p[2].resize(p[1].size());
  for (u32 y = 0; y < kH; y++)
    for (u32 x = 0; x < kW; x++) {
      const u32 v = px[y * kW + (x + shift) % kW];
      const i32 r = (v >> 16) & 255, g = (v >> 8) & 255, b = v & 255;
      const i32 yy = (19595 * r + 38470 * g + 7471 * b) >> 16;
      p[0][y * kW + x] = static_cast<u8>(yy);
      if ((x | y) & 1) continue;
      p[1][(y / 2) * (kW / 2) + x / 2] = static_cast<u8>(std::clamp((((r - yy) * 46727) >> 16) + 128, 0, 255));
      p[2][(y / 2) * (kW / 2) + x / 2] = static_cast<u8>(std::clamp((((b - yy) * 36962) >> 16) + 128, 0, 255));
    }
  return p;
}

constexpr u32 kVideoQ = 6;

struct videoframes {
  std::vector<u8> group;
  u32 keysize = 0;
  std::vector<std::vector<u8>> keyplanes, nextplanes;
  std::vector<i16> coefs[2][3];  // each frame's coefficients, as coded
};

const videoframes& frames() {
  static videoframes v = [] {
    videoframes f;
    f.group.assign(128, 0);
    std::vector<i16> prev[3];
    dctctx ctx;
    for (u32 t = 0; t < 2; t++) {
      const std::vector<std::vector<u8>> p = planes(t * 2);
      (t == 0 ? f.keyplanes : f.nextplanes) = p;
      std::vector<u8> fr(32, 0);
      memcpy(fr.data(), "vx3 \xCD\xEF", 6);
      vx3img_put16(fr.data(), 8, kW);
      vx3img_put16(fr.data(), 10, kH);
      vx3img_put16(fr.data(), 12, kVideoQ);
      for (u32 i = 0; i < 3; i++) {
        const u32 pw = i == 0 ? kW : kW / 2, ph = i == 0 ? kH : kH / 2;
        std::vector<i16> c(size_t(dct_blockcount(pw, ph)) * 64);
        dct_encodeplane(&ctx, p[i].data(), pw, ph, c.data(), 8 * kVideoQ, 1);
        f.coefs[t][i] = c;
        std::vector<i16> d = c;
        if (t > 0)
          for (size_t k = 0; k < d.size(); k++) d[k] = static_cast<i16>(c[k] - prev[i][k]);
        prev[i] = c;
        std::vector<u8> s(d.size() * 2 + 1);
        s.resize(dct_encodeblocks(&ctx, d.data(), s.data(), static_cast<u32>(d.size() / 64), 0, nullptr));
        if (i < 2) vx3img_put32(fr.data(), 22 + 4 * i, static_cast<u32>(s.size()));
        fr.insert(fr.end(), s.begin(), s.end());
      }
      if (t == 0) f.keysize = static_cast<u32>(fr.size());
      vx3img_put32(f.group.data(), 4 * t, static_cast<u32>(fr.size()));
      f.group.insert(f.group.end(), fr.begin(), fr.end());
    }
    return f;
  }();
  return v;
}

struct videostate {
  std::vector<i16> c[3];
  std::vector<u8> px[3], flags[3];
  dctvideoframe f{};
  void step(const std::vector<u8>& g, u32 k) {
    dct_videoframe(g.data(), static_cast<u32>(g.size()), k, &f);
    for (u32 i = 0; i < 3; i++) {
      c[i].resize(size_t(f.blocks[i]) * 64);
      px[i].resize(size_t(f.blocks[i]) * 64);
      flags[i].resize(f.blocks[i]);
    }
    i16* pl[3] = {c[0].data(), c[1].data(), c[2].data()};
    u8* fl[3] = {flags[0].data(), flags[1].data(), flags[2].data()};
    dct_videodecode(&f, pl, fl, k == 0);
    for (u32 i = 0; i < 3; i++) {
      if (k == 0)
        dct_idctblocks(c[i].data(), px[i].data(), f.q, f.blocks[i]);
      else
        dct_idctchangedblocks(c[i].data(), px[i].data(), f.q, f.blocks[i], flags[i].data());
    }
  }
};

// A plane from the decoder's blocks (64 bytes each, in raster order of the
// block grid).
std::vector<u8> fromblocks(const std::vector<u8>& blocks, u32 w, u32 h) {
  std::vector<u8> p(size_t(w) * h);
  const u32 bw = (w + 7) / 8;
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) p[size_t(y) * w + x] = blocks[(size_t(y / 8) * bw + x / 8) * 64 + (y % 8) * 8 + x % 8];
  return p;
}

// PSNR of three planes (Y, then two chroma of a quarter each) against the source's.
double planespsnr(const std::vector<u8>* ours, const std::vector<std::vector<u8>>& src) {
  double w = 0, sum = 0;
  for (u32 i = 0; i < 3; i++) {
    const double p = bench_psnr8(ours[i].data(), src[i].data(), src[i].size());
    sum += p * double(src[i].size());
    w += double(src[i].size());
  }
  return sum / w;
}

// The decoded frame's coefficients are frame t's, and its planes' PSNR.
bool checkframe(const videostate& s, u32 t, double* psnr) {
  const videoframes& v = frames();
  std::vector<u8> p[3];
  for (u32 i = 0; i < 3; i++) {
    if (s.c[i] != v.coefs[t][i]) return false;
    const u32 pw = i == 0 ? kW : kW / 2, ph = i == 0 ? kH : kH / 2;
    p[i] = fromblocks(s.px[i], pw, ph);
  }
  *psnr = planespsnr(p, t == 0 ? v.keyplanes : v.nextplanes);
  return true;
}

// The same picture as a 4:2:0 baseline JPEG whose size is closest to the key
// frame's.
std::vector<u8> jpegof(const std::vector<u32>& px, int quality) {
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = kW;
  c.image_height = kH;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<u8> row(kW * 3);
  while (c.next_scanline < kH) {
    for (u32 x = 0; x < kW; x++) {
      const u32 v = px[c.next_scanline * kW + x];
      row[x * 3] = static_cast<u8>(v >> 16);
      row[x * 3 + 1] = static_cast<u8>(v >> 8);
      row[x * 3 + 2] = static_cast<u8>(v);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<u8> out(buf, buf + len);
  jpeg_destroy_compress(&c);
  free(buf);
  return out;
}

// Raw planes (Y, Cb, Cr) of a 4:2:0 file.
void libjpegraw(const std::vector<u8>& f, std::vector<u8>* planes) {
  jpeg_decompress_struct d;
  jpeg_error_mgr e;
  d.err = jpeg_std_error(&e);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, f.data(), f.size());
  jpeg_read_header(&d, TRUE);
  d.raw_data_out = TRUE;
  d.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&d);
  while (d.output_scanline < kH) {
    JSAMPROW yr[16], ur[8], vr[8];
    for (u32 i = 0; i < 16; i++) yr[i] = planes[0].data() + size_t(d.output_scanline + i) * kW;
    for (u32 i = 0; i < 8; i++) {
      ur[i] = planes[1].data() + size_t(d.output_scanline / 2 + i) * (kW / 2);
      vr[i] = planes[2].data() + size_t(d.output_scanline / 2 + i) * (kW / 2);
    }
    JSAMPARRAY p[3] = {yr, ur, vr};
    jpeg_read_raw_data(&d, p, 16);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
}

// The photo-like picture as a 4:2:0 JPEG of about the key frame's size.
const std::vector<u8>& keyjpeg() {
  static const std::vector<u8> best = [] {
    const u32 keysize = frames().keysize;
    const std::vector<u32> px = picture(true);
    std::vector<u8> b;
    for (int q = 30; q <= 98; q += 2) {
      std::vector<u8> j = jpegof(px, q);
      if (b.empty() || std::abs(long(j.size()) - long(keysize)) < std::abs(long(b.size()) - long(keysize))) b = j;
    }
    return b;
  }();
  return best;
}

void BM_VideoKeyAgainstLibjpegRaw(benchmark::State& state) {
  const videoframes& v = frames();
  const std::vector<u8>& best = keyjpeg();
  std::vector<u8> planes[3] = {std::vector<u8>(size_t(kW) * kH), std::vector<u8>(size_t(kW / 2) * (kH / 2)),
                               std::vector<u8>(size_t(kW / 2) * (kH / 2))};
  videostate s;
  s.step(v.group, 0);
  double po = 0;
  if (!checkframe(s, 0, &po)) return state.SkipWithError("the key frame's coefficients differ from the encoder's");
  libjpegraw(best, planes);
  // The source's planes hold V (Cr) second and U (Cb) third, libjpeg's Cb second.
  std::swap(planes[1], planes[2]);
  const double pp = planespsnr(planes, v.keyplanes);
  state.counters["psnr_ours"] = po;
  state.counters["psnr_peer"] = pp;
  if (std::fabs(po - pp) > 3) return state.SkipWithError("the two pictures are not of one quality");
  bench_pair(
      state, 5, [&] { s.step(v.group, 0); }, [&] { libjpegraw(best, planes); });
  state.counters["ours_bytes"] = v.keysize;
  state.counters["peer_bytes"] = static_cast<double>(best.size());
}
BENCHMARK(BM_VideoKeyAgainstLibjpegRaw)->MinTime(2)->Unit(benchmark::kMillisecond);

void BM_VideoDeltaStep(benchmark::State& state) {
  const videoframes& v = frames();
  videostate s;
  s.step(v.group, 0);
  std::vector<i16> key[3] = {s.c[0], s.c[1], s.c[2]};
  std::vector<u8> keypx[3] = {s.px[0], s.px[1], s.px[2]};
  s.step(v.group, 1);
  double psnr = 0;
  if (!checkframe(s, 1, &psnr)) return state.SkipWithError("the delta's coefficients differ from the next frame's");
  // The changed blocks' planes are a key frame's of the same coefficients.
  for (u32 i = 0; i < 3; i++) {
    std::vector<u8> full(s.px[i].size());
    dct_idctblocks(s.c[i].data(), full.data(), s.f.q, s.f.blocks[i]);
    if (full != s.px[i]) return state.SkipWithError("the delta's planes differ from a key frame's");
  }
  state.counters["psnr"] = psnr;
  // In turns with libjpeg-turbo decoding the key frame's JPEG into raw
  // planes (a frame of a video made of JPEGs), both after the same
  // preparation: the decoder's state put back to the key frame's and the
  // peer's planes cleared, so that each finds its bytes just written.
  std::vector<u8> planes[3] = {std::vector<u8>(size_t(kW) * kH), std::vector<u8>(size_t(kW / 2) * (kH / 2)),
                               std::vector<u8>(size_t(kW / 2) * (kH / 2))};
  const std::vector<u8>& jpeg = keyjpeg();
  bench_pair(
      state, 5,
      [&] {
        for (u32 i = 0; i < 3; i++) {
          s.c[i] = key[i];
          s.px[i] = keypx[i];
          std::fill(planes[i].begin(), planes[i].end(), 0);
        }
      },
      [&] { s.step(v.group, 1); }, [&] { libjpegraw(jpeg, planes); });
}
BENCHMARK(BM_VideoDeltaStep)->MinTime(2)->Unit(benchmark::kMillisecond);

}  // namespace
