// The image tests' fixture: one image on the checked memory object, freed
// before the memory object is checked.
#pragma once
#include <gtest/gtest.h>

#include "image/image.h"
#include "support/memhooks.h"

// Replaces *im with a fresh w x h image of fmt in memtype memory from m.
inline void imagetest_make(memory* m, image* im, u32 w, u32 h, u32 fmt, u32 memtype = IMAGE_MEMDYNAMIC) {
  image_free(im);
  image_init(im, m);
  im->width = w;
  im->height = h;
  im->fmt = fmt;
  im->memtype = memtype;
  image_alloc(im, nullptr, nullptr);
  ASSERT_NE(im->pixels, nullptr);
}

struct imagetest_fixture : memhooks_fixture {
  image im{};
  void make(u32 w, u32 h, u32 fmt, u32 memtype = IMAGE_MEMDYNAMIC) { imagetest_make(&m, &im, w, h, fmt, memtype); }
  void TearDown() override {
    image_free(&im);
    memhooks_fixture::TearDown();
  }
};
