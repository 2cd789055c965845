// The graphics tests' fixture: images on the checked memory object (freed
// before it is checked), pixel access by format and a seeded random source.
#pragma once
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "graphics/swrast.h"
#include "image/image.h"
#include "support/memhooks.h"

// Returns the raw stored value, without converting between formats. Rows are taken as width pixels
// apart and nothing is range-checked, so x and y must lie inside the image.
inline u32 swrasttest_get(const image* im, u32 x, u32 y) {
  u64 i = static_cast<u64>(y) * im->width + x;
  switch (im->fmt) {
    case 8: return image_pix8(im)[i];
    case 565: return image_pix16(im)[i];
    default: return image_pix32(im)[i];
  }
}

// v must already be in the image's format: higher bits are cut off, so 0x1FF in an 8-bit image
// stores 0xFF.
inline void swrasttest_put(image* im, u32 x, u32 y, u32 v) {
  u64 i = static_cast<u64>(y) * im->width + x;
  switch (im->fmt) {
    case 8: image_pix8(im)[i] = static_cast<u8>(v); break;
    case 565: image_pix16(im)[i] = static_cast<u16>(v); break;
    default: image_pix32(im)[i] = v;
  }
}

struct swrasttest_fixture : memhooks_fixture {
  std::vector<image*> images;
  // A fixed seed gives each test the same sequence on every run.
  std::mt19937 rng{12345};

  image* make(u32 w, u32 h, u32 fmt) {
    image* im = new image{};
    image_init(im, &m);
    image_create(im, w, h, fmt, 0);
    // EXPECT, since ASSERT cannot be used in a function that returns a value; the image is still
    // listed for TearDown.
    EXPECT_NE(im->pixels, nullptr);
    images.push_back(im);
    return im;
  }
  // Every pixel from f(x, y).
  template <typename F>
  image* make(u32 w, u32 h, u32 fmt, F f) {
    image* im = make(w, h, fmt);
    for (u32 y = 0; y < h; y++)
      for (u32 x = 0; x < w; x++) swrasttest_put(im, x, y, f(x, y));
    return im;
  }
  image* fill(u32 w, u32 h, u32 fmt, u32 v) {
    return make(w, h, fmt, [v](u32, u32) { return v; });
  }
  u32 rand32() { return static_cast<u32>(rng()); }
  void TearDown() override {
    for (image* im : images) {
      image_free(im);
      // image_free is given the contents; the struct itself came from new in make().
      delete im;
    }
    images.clear();
    memhooks_fixture::TearDown();
  }
};
