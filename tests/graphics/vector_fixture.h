// What the vector tests share: a checked memory object, one vector object on
// it, images to render into and the list as a plain vector of words.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/vector.h"
#include "image/image.h"
#include "support/memhooks.h"

struct vectortest_fixture : memhooks_fixture {
  vectorgraphic v{};
  image im{};
  void SetUp() override {
    memhooks_fixture::SetUp();
    vector_init(&v, &m);
    image_init(&im, &m);
  }
  void TearDown() override {
    vector_reset(&v);
    image_free(&im);
    memhooks_fixture::TearDown();
  }
  std::vector<u32> words() const { return std::vector<u32>(v.words, v.words + v.used); }
  // A cleared image of the format, w x h.
  void canvas(u32 w, u32 h, u32 fmt = PIXFMT_8888, u32 value = 0) {
    image_create(&im, w, h, fmt, 0);
    image_clear(&im, value);
  }
  u32 px(i32 x, i32 y) const {
    if (im.fmt == PIXFMT_80) return image_pix8(&im)[static_cast<u64>(im.width) * y + x];
    return image_getpixel(&im, x, y);
  }
  u32 alphaat(i32 x, i32 y) const { return px(x, y) >> 24; }
};

// Operation word with its immediate.
inline u32 vecword(u32 op, u32 imm = 0) { return op | (imm << 8); }
