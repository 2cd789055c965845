// What the vx3 image tests share: test pictures, files in memory and the
// fixture over a checked memory object and a fresh folder.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "codecs/imagefile.h"
#include "codecs/vx3img.h"
#include "image/image.h"
#include "support/memhooks.h"
#include "support/testutil.h"

using vx3bytes = std::vector<u8>;

// A 32-bit pixel of a test picture: flat areas, runs, a gradient and noise
// (kind 0), a smooth picture (kind 1), or noise (kind 2).
inline u32 vx3test_pixel(u32 kind, u32 x, u32 y, std::mt19937& rng) {
  if (kind == 1) {
    const double r = 128 + 100 * std::sin(x * 0.11 + y * 0.05), g = 128 + 90 * std::cos(x * 0.07 - y * 0.09),
                 b = 128 + 110 * std::sin((x + y) * 0.04);
    return u32(r) << 16 | u32(g) << 8 | u32(b);
  }
  if (kind == 2) return rng();
  if (y % 16 < 5) return 0x204060;
  if (x % 23 < 7) return (x * 9) << 16 | (y * 5 & 255) << 8 | 0x80;
  if ((x + y) % 31 == 0) return rng() & 0xFFFFFF;
  return rng() % 3 == 0 ? 0xFFFFFF : 0x102030 + ((x / 5) << 8);
}

// Fills a 32-bit image (alpha from the noise when keepalpha).
inline void vx3test_fill(image* im, u32 kind, u32 seed, bool keepalpha = false) {
  std::mt19937 rng(seed);
  u32* p = image_pix32(im);
  for (u32 y = 0; y < im->height; y++)
    for (u32 x = 0; x < im->width; x++) {
      const u32 a = keepalpha ? rng() & 0xFF000000u : 0xFF000000u;
      p[y * im->width + x] = a | (vx3test_pixel(kind, x, y, rng) & 0xFFFFFF);
    }
}

// PSNR of the R, G and B bytes of two 32-bit pictures.
inline double vx3test_psnr(const u32* a, const u32* b, u64 n) {
  double se = 0;
  for (u64 i = 0; i < n; i++)
    for (u32 s = 0; s < 24; s += 8) {
      const double d = double((a[i] >> s) & 255) - double((b[i] >> s) & 255);
      se += d * d;
    }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * 3 * double(n) / se);
}

inline double vx3test_psnr8(const u8* a, const u8* b, u64 n) {
  double se = 0;
  for (u64 i = 0; i < n; i++) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

// Encodes into a buffer of the type's largest size; empty on failure.
inline vx3bytes vx3test_save(memory* m, const image* im) {
  u32 q = 0;
  const u32 type = vx3img_choosetype(im->fmt, im->cmpfmt, im->quality, &q);
  vx3bytes out(type != 0 ? vx3img_maxsize(type, im->width, im->height, im->datasize) : 32);
  vx3imgcodec c;
  vx3img_init(&c, m);
  u32 len = 0;
  const bool ok = vx3img_savevx3(&c, im->datasize, out.data(), static_cast<u32>(out.size()), &len, im->pixels,
                                 im->width, im->height, im->fmt, im->cmpfmt, im->quality, im->palette, im->alpha);
  vx3img_free(&c);
  if (!ok) return {};
  out.resize(len);
  return out;
}

struct vx3test_fixture : memhooks_fixture {
  image a{}, b{};
  testutil_tempdir dir{"vx3"};
  void SetUp() override {
    memhooks_fixture::SetUp();
    image_init(&a, &m);
    image_init(&b, &m);
  }
  void TearDown() override {
    image_free(&a);
    image_free(&b);
    memhooks_fixture::TearDown();
  }
  // a becomes a fresh w x h picture of fmt.
  void make(u32 w, u32 h, u32 fmt) {
    image_free(&a);
    image_create(&a, w, h, fmt, 0);
    ASSERT_NE(a.pixels, nullptr);
  }
  // Loads bytes (in a block of exactly their length) into b.
  u32 load(const vx3bytes& file) {
    std::vector<u8> exact(file);
    return image_loadvx3(&b, exact.empty() ? nullptr : exact.data(), static_cast<u32>(exact.size()));
  }
};
