// The foreign-format codecs beside the libraries a user would pick instead.
// Each pair is timed in alternating blocks in one run (a block of ours, then
// one of the peer's, again and again), and only after both outputs were
// checked; a pair whose outputs do not agree reports an error and no figure.
// - JPEG loading of a photo of 640 x 390, 1920 x 1080 and 3840 x 2160 (size
//   0, 1, 2: 0.25, 2 and 8 megapixels) at qualities 75 and 95, 4:2:0 (sub
//   1) and 4:4:4 (sub 0), from its file through the picture door
//   (image_loadjpg, then image_free), against libjpeg-turbo reading the same
//   file (stdio) into a new buffer with the accurate integer transform and no
//   fancy upsampling: equal pixels, and the PSNRs against the source are
//   printed (psnr_ours, psnr_peer).
// - PNG loading of an RGB photo (arg 0) and an RGBA GUI picture (arg 1) from
//   their files through the picture door (image_loadpng), against libpng's
//   simplified reader from the file into a new buffer: equal pixels.
// - PNG encoding against libpng at its default level: both files read back
//   by libpng give the source, and both sizes are printed.
// - GIF decoding of a 640 x 480 frame against giflib's slurp with the
//   palette expanded: equal pixels. Our frame writer has no peer; its file
//   must read back through giflib as through our reader, and its PSNR against
//   the source is printed.
// Counters: ours_s and peer_s per operation in thread CPU time, ratio =
// peer_s / ours_s (above 1 ours is faster) and its spread over the rounds
// (benchcheck.h). Each library is linked into this benchmark only.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "codecs/gif.h"
#include "codecs/imagefile.h"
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

// Files the doors read, in a folder of their own removed at exit.
const std::string& benchdir() {
  static std::string dir = [] {
    char t[] = "/tmp/codecsbench_XXXXXX";
    if (mkdtemp(t) == nullptr) return std::string("/tmp");
    std::atexit([] { std::system(("rm -rf '" + benchdir() + "'").c_str()); });
    return std::string(t);
  }();
  return dir;
}

std::string writefile(const std::string& name, const std::vector<u8>& bytes) {
  const std::string path = benchdir() + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f != nullptr) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  return path;
}

// ---- JPEG -----------------------------------------------------------------------------

// The photo's sizes: 0.25, 2 and 8 megapixels.
struct jpegsize {
  u32 w, h;
};
constexpr jpegsize kJsizes[3] = {{640, 390}, {1920, 1080}, {3840, 2160}};

const std::vector<u32>& jpegsource(u32 size) {
  static std::vector<u32> p[3];
  if (p[size].empty()) p[size] = photo(kJsizes[size].w, kJsizes[size].h);
  return p[size];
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

// The photo at a size, quality and sampling, as a file; its size in *bytes.
std::string jpegfile(u32 size, int quality, bool sub, size_t* bytes) {
  const jpegsize z = kJsizes[size];
  const std::vector<u8> f = libjpegencode(jpegsource(size), z.w, z.h, quality, sub);
  *bytes = f.size();
  return writefile("photo" + std::to_string(z.w) + "_" + std::to_string(quality) + (sub ? "_420" : "_444") + ".jpg", f);
}

// What a user's load does: the picture door, from the file to an image.
bool oursjpeg(const std::string& path, image* im, jpegsize z) {
  image_init(im, mem());
  return image_loadjpg(im, path.c_str()) && im->width == z.w && im->height == z.h;
}

// The same picture through libjpeg-turbo from the file into a new buffer:
// integer transform, sample replication.
u32* peerjpeg(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return nullptr;
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  d.dct_method = JDCT_ISLOW;
  d.do_fancy_upsampling = FALSE;
  d.out_color_space = JCS_EXT_BGRX;
  jpeg_start_decompress(&d);
  u32* px = static_cast<u32*>(malloc(size_t(d.output_width) * d.output_height * 4));
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(px + size_t(d.output_scanline) * d.output_width);
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  fclose(f);
  return px;
}

void BM_JpegLoad(benchmark::State& st) {
  size_t bytes = 0;
  const u32 size = static_cast<u32>(st.range(2));
  const jpegsize z = kJsizes[size];
  const std::string path = jpegfile(size, static_cast<int>(st.range(0)), st.range(1) != 0, &bytes);
  image im;
  u32* peer = peerjpeg(path);
  if (!oursjpeg(path, &im, z) || peer == nullptr) {
    free(peer);
    image_free(&im);
    return st.SkipWithError("a decoder refused the file");
  }
  const u64 n = u64(z.w) * z.h;
  const double po = bench_psnr32(image_pix32(&im), jpegsource(size).data(), n);
  const double pp = bench_psnr32(peer, jpegsource(size).data(), n);
  const u32 most = bench_diff(image_pix32(&im), peer, n).max;
  image_free(&im);
  free(peer);
  st.counters["psnr_ours"] = po;
  st.counters["psnr_peer"] = pp;
  st.counters["worst"] = most;
  if (most != 0) return st.SkipWithError("the pixels differ from libjpeg-turbo's");
  bench_pair(
      st, 5,
      [&] {
        image one;
        benchmark::DoNotOptimize(oursjpeg(path, &one, z));
        image_free(&one);
      },
      [&] {
        u32* px = peerjpeg(path);
        benchmark::DoNotOptimize(px);
        free(px);
      });
  st.counters["bytes"] = double(bytes);
  st.counters["mpix"] = double(n) / 1e6;
}
// q75 4:2:0 and q95 4:4:4 at every size, the other two at 2 megapixels.
BENCHMARK(BM_JpegLoad)
    ->ArgNames({"q", "sub", "size"})
    ->Args({75, 1, 0})
    ->Args({95, 0, 0})
    ->Args({75, 1, 1})
    ->Args({75, 0, 1})
    ->Args({95, 1, 1})
    ->Args({95, 0, 1})
    ->Args({75, 1, 2})
    ->Args({95, 0, 2})
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond);

// ---- PNG ------------------------------------------------------------------------------

constexpr u32 kPw = 1920, kPh = 1080;

std::vector<u8> libpngencode(const std::vector<u32>& px, u32 w, u32 h, bool alpha) {
  png_image im;
  memset(&im, 0, sizeof(im));
  im.version = PNG_IMAGE_VERSION;
  im.width = w;
  im.height = h;
  im.format = alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
  std::vector<u8> src;
  src.reserve(px.size() * 4);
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

// libpng's reading of a file into 0xAARRGGBB pixels; false when it fails.
bool libpngdecode(const u8* f, size_t len, u32* px) {
  png_image im;
  memset(&im, 0, sizeof(im));
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&im, f, len)) return false;
  im.format = PNG_FORMAT_BGRA;
  return png_image_finish_read(&im, nullptr, px, 0, nullptr) != 0;
}

const std::vector<u32>& pngsource(bool alpha) {
  static std::vector<u32> p = photo(kPw, kPh), g = gui(kPw, kPh);
  return alpha ? g : p;
}

const std::vector<u8>& pngfile(bool alpha) {
  static std::vector<u8> p = libpngencode(pngsource(false), kPw, kPh, false);
  static std::vector<u8> g = libpngencode(pngsource(true), kPw, kPh, true);
  return alpha ? g : p;
}

// libpng from the file into a new buffer of 0xAARRGGBB pixels.
u32* peerpng(const std::string& path) {
  png_image im;
  memset(&im, 0, sizeof(im));
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&im, path.c_str())) return nullptr;
  im.format = PNG_FORMAT_BGRA;
  u32* px = static_cast<u32*>(malloc(PNG_IMAGE_SIZE(im)));
  if (png_image_finish_read(&im, nullptr, px, 0, nullptr) == 0) {
    free(px);
    return nullptr;
  }
  return px;
}

// What a user's load does: the picture door, from the file to an image.
bool ourspng(const std::string& path, image* im) {
  image_init(im, mem());
  return image_loadpng(im, path.c_str()) && im->width == kPw && im->height == kPh;
}

// An RGB photo (arg 0) and an RGBA GUI picture (arg 1), through the doors.
void BM_PngLoad(benchmark::State& st) {
  const bool alpha = st.range(0) != 0;
  const std::vector<u8>& f = pngfile(alpha);
  const std::string path = writefile(alpha ? "gui.png" : "photo.png", f);
  image im;
  u32* peer = peerpng(path);
  const bool same =
      ourspng(path, &im) && peer != nullptr && bench_diff(image_pix32(&im), peer, u64(kPw) * kPh, alpha).max == 0;
  image_free(&im);
  free(peer);
  if (!same) return st.SkipWithError("the pixels differ from libpng's");
  bench_pair(
      st, 3,
      [&] {
        image one;
        benchmark::DoNotOptimize(ourspng(path, &one));
        image_free(&one);
      },
      [&] {
        u32* px = peerpng(path);
        benchmark::DoNotOptimize(px);
        free(px);
      });
  st.counters["bytes"] = double(f.size());
}
BENCHMARK(BM_PngLoad)->ArgName("alpha")->Arg(0)->Arg(1)->MinTime(2)->Unit(benchmark::kMillisecond);

u8* ourspngencode(const std::vector<u32>& src, bool alpha, u32* len) {
  pngcodec png;
  png_init(&png, mem());
  return alpha ? png_encode8888(&png, src.data(), kPw, kPh, len, 0) : png_encode888(&png, src.data(), kPw, kPh, len, 0);
}

void BM_PngEncode(benchmark::State& st) {
  const bool alpha = st.range(0) != 0;
  const std::vector<u32>& src = pngsource(alpha);
  u32 len = 0;
  u8* f = ourspngencode(src, alpha, &len);
  const std::vector<u8> peerfile = libpngencode(src, kPw, kPh, alpha);
  std::vector<u32> back(src.size());
  bool same = f != nullptr && libpngdecode(f, len, back.data()) &&
              bench_diff(back.data(), src.data(), src.size(), alpha).max == 0;
  same = same && libpngdecode(peerfile.data(), peerfile.size(), back.data()) &&
         bench_diff(back.data(), src.data(), src.size(), alpha).max == 0;
  if (f != nullptr) memory_tfree(mem(), f);
  if (!same) return st.SkipWithError("a file does not read back as the source");
  st.counters["ours_bytes"] = len;
  st.counters["peer_bytes"] = double(peerfile.size());
  bench_pair(
      st, 1,
      [&] {
        u32 n = 0;
        memory_tfree(mem(), ourspngencode(src, alpha, &n));
      },
      [&] { benchmark::DoNotOptimize(libpngencode(src, kPw, kPh, alpha).size()); });
}
BENCHMARK(BM_PngEncode)->ArgName("alpha")->Arg(0)->Arg(1)->MinTime(2)->Unit(benchmark::kMillisecond);

// ---- GIF ------------------------------------------------------------------------------

constexpr u32 kGw = 640, kGh = 480;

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
    EGifPutScreenDesc(g, kGw, kGh, 8, 0, map);
    EGifPutImageDesc(g, 0, 0, kGw, kGh, false, nullptr);
    const std::vector<u32> px = photo(kGw, kGh);
    std::vector<GifByteType> row(kGw);
    for (u32 y = 0; y < kGh; y++) {
      for (u32 x = 0; x < kGw; x++) row[x] = static_cast<GifByteType>((px[y * kGw + x] >> 8) & 255);
      EGifPutLine(g, row.data(), kGw);
    }
    EGifCloseFile(g, &err);
    GifFreeMapObject(map);
    return out;
  }();
  return f;
}

struct gifreader {
  const u8* data;
  size_t len, pos;
};
int gifread(GifFileType* g, GifByteType* b, int n) {
  auto* r = static_cast<gifreader*>(g->UserData);
  const int k = static_cast<int>(std::min<size_t>(size_t(n), r->len - r->pos));
  memcpy(b, r->data + r->pos, size_t(k));
  r->pos += size_t(k);
  return k;
}

// giflib's first frame with the palette expanded to opaque 0xAARRGGBB pixels.
bool peergif(const u8* f, size_t len, u32* px, size_t n) {
  gifreader r{f, len, 0};
  int err = 0;
  GifFileType* g = DGifOpen(&r, gifread, &err);
  if (g == nullptr) return false;
  bool ok = DGifSlurp(g) == GIF_OK && g->ImageCount > 0;
  if (ok) {
    const SavedImage& s = g->SavedImages[0];
    const ColorMapObject* map = s.ImageDesc.ColorMap ? s.ImageDesc.ColorMap : g->SColorMap;
    ok = map != nullptr && size_t(s.ImageDesc.Width) * s.ImageDesc.Height == n;
    for (size_t i = 0; ok && i < n; i++) {
      const GifColorType c = map->Colors[s.RasterBits[i]];
      px[i] = 0xFF000000u | u32(c.Red) << 16 | u32(c.Green) << 8 | c.Blue;
    }
  }
  DGifCloseFile(g, &err);
  return ok;
}

bool oursgif(const u8* f, size_t len, image* im) {
  gifcodec gif;
  gif_init(&gif, mem());
  const bool ok = gif_openmem(&gif, f, static_cast<u32>(len)) && gif_decodeframe(&gif, im, 0);
  gif_free(&gif);
  return ok;
}

void BM_GifDecode(benchmark::State& st) {
  const std::vector<u8>& f = giffile();
  image im;
  image_init(&im, mem());
  std::vector<u32> peer(size_t(kGw) * kGh);
  const bool same = oursgif(f.data(), f.size(), &im) && im.width == kGw && im.height == kGh &&
                    peergif(f.data(), f.size(), peer.data(), peer.size()) &&
                    bench_diff(image_pix32(&im), peer.data(), peer.size(), true).max == 0;
  if (!same) {
    image_free(&im);
    return st.SkipWithError("the pixels differ from giflib's");
  }
  bench_pair(
      st, 10, [&] { oursgif(f.data(), f.size(), &im); },
      [&] { peergif(f.data(), f.size(), peer.data(), peer.size()); });
  image_free(&im);
  st.counters["bytes"] = double(f.size());
}
BENCHMARK(BM_GifDecode)->MinTime(2)->Unit(benchmark::kMillisecond);

void BM_GifAddFrame(benchmark::State& st) {
  const std::vector<u32> src = photo(kGw, kGh);
  image im, back;
  image_init(&im, mem());
  image_init(&back, mem());
  image_create(&im, kGw, kGh, PIXFMT_888, 0);
  memcpy(im.pixels, src.data(), src.size() * 4);
  auto write = [&](u8** out, u32* len) {
    gifcodec gif;
    gif_init(&gif, mem());
    const bool ok = gif_creatememory(&gif, kGw, kGh, 1) && gif_addframe(&gif, &im, 100);
    *out = ok ? gif_getdata(&gif, len) : nullptr;
    gif_free(&gif);
  };
  u8* f = nullptr;
  u32 len = 0;
  write(&f, &len);
  std::vector<u32> peer(src.size());
  const bool same = f != nullptr && peergif(f, len, peer.data(), peer.size()) && oursgif(f, len, &back) &&
                    bench_diff(image_pix32(&back), peer.data(), peer.size(), false).max == 0;
  if (same) st.counters["psnr"] = bench_psnr32(peer.data(), src.data(), src.size());
  if (f != nullptr) memory_tfree(mem(), f);
  image_free(&back);
  if (!same) {
    image_free(&im);
    return st.SkipWithError("our file reads differently through giflib");
  }
  double ms = 0;
  for (auto _ : st) {
    const double t = 1e3 * bench_cputime();
    write(&f, &len);
    ms += 1e3 * bench_cputime() - t;
    memory_tfree(mem(), f);
  }
  image_free(&im);
  st.counters["ours_ms"] = ms / double(st.iterations());
  st.counters["bytes"] = len;
}
BENCHMARK(BM_GifAddFrame)->Unit(benchmark::kMillisecond);

}  // namespace
