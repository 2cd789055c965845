// The image library under refused memory: a run of conversions, scaling,
// cloning and palette reduction with each page request refused in turn. An
// operation that cannot get its block leaves the image whole (its own
// format, size and pixels), nothing is left behind, and the image goes on
// working once memory comes again.
#include <gtest/gtest.h>

#include <functional>

#include "image/image.h"
#include "runtime/memory.h"
#include "support/allocfail.h"

namespace {

struct shape {
  u32 fmt, width, height;
};

// The picture: a red and a blue half, on whole 2x2 blocks.
void paint(image* im) {
  image_clear(im, 0x0000F8);
  image_fillrect(im, 0, 0, static_cast<i32>(im->width) / 2, static_cast<i32>(im->height), 0xF80000);
}

bool reddish(u32 c, bool red) {
  u32 r = (c >> 16) & 0xFF, b = c & 0xFF;
  return red ? r >= 0xC0 && b <= 0x40 : b >= 0xC0 && r <= 0x40;
}

// Left half red, right half blue (within what the lossy formats keep), in
// whatever format the image has now.
bool holds_picture(image* img) {
  if (img->pixels == nullptr) return false;
  if (img->fmt == PIXFMT_8) {
    if (img->palette == nullptr) return false;
    u32 a = image_pix8(img)[0], b = image_pix8(img)[img->width - 1];
    return a < img->palettecount && b < img->palettecount && reddish(img->palette[a], true) &&
           reddish(img->palette[b], false);
  }
  image probe{};
  image_init(&probe, img->memory);
  image_clone(&probe, img);
  bool ok = probe.pixels != nullptr;
  if (ok && probe.fmt != PIXFMT_888) image_convertto(&probe, PIXFMT_888, 0);
  ok = ok && probe.fmt == PIXFMT_888 && reddish(image_getpixel(&probe, 0, 0), true) &&
       reddish(image_getpixel(&probe, static_cast<i32>(probe.width) - 1, static_cast<i32>(probe.height) - 1), false);
  image_free(&probe);
  return ok;
}

// A fresh w x h 888 image of the given memtype with the picture; false when
// its block was refused.
bool make(image* im, u32 w, u32 h, u32 memtype) {
  im->width = w;
  im->height = h;
  im->fmt = PIXFMT_888;
  im->memtype = memtype;
  image_alloc(im, nullptr, nullptr);
  if (im->pixels == nullptr) return false;
  paint(im);
  return true;
}

TEST(ImageAllocFail, ConversionsScalingAndCloning) {
  image im{}, copy{}, t{};
  image* stepped = nullptr;  // the image of a step that failed, and its shape before it
  shape before{};
  auto step = [&](image* img, shape want, const std::function<void()>& run) {
    before = {img->fmt, img->width, img->height};
    run();
    bool done = img->fmt == want.fmt && img->width == want.width && img->height == want.height;
    if (!done) stepped = img;
    return done;
  };
  u32 refused = allocfail_sweep({
      [&](memory* m) {
        image_init(&im, m);
        image_init(&copy, m);
        image_init(&t, m);
        allocfail_fill(m);
      },
      [&] {
        // Each step runs only when the one before it did its work; the
        // YUV and palette steps work on a temporary block, as they ask.
        return make(&im, 320, 200, IMAGE_MEMDYNAMIC) &&
               step(&im, {PIXFMT_565, 320, 200}, [&] { image_convertto(&im, PIXFMT_565, 0); }) &&
               step(&im, {PIXFMT_888, 320, 200}, [&] { image_convertto(&im, PIXFMT_888, 0); }) &&
               step(&im, {PIXFMT_888, 160, 100}, [&] { image_scale(&im, 160, 100); }) &&
               step(&copy, {PIXFMT_888, 160, 100}, [&] { image_clone(&copy, &im); }) &&
               make(&t, 160, 100, IMAGE_MEMTEMP) && step(&t, {PIXFMT_4411, 160, 100}, [&] { image_888to4411(&t); }) &&
               step(&t, {PIXFMT_888, 160, 100}, [&] { image_4411to888_temp(&t); }) &&
               step(&t, {PIXFMT_8, 160, 100}, [&] { image_888to8_temp(&t); });
      },
      [&](bool ok) {
        if (!ok && stepped != nullptr && stepped->pixels != nullptr) {
          // The step that failed left its image as it was.
          EXPECT_EQ(stepped->fmt, before.fmt);
          EXPECT_EQ(stepped->width, before.width);
          EXPECT_EQ(stepped->height, before.height);
        }
        for (image* img : {&im, &copy, &t}) {
          if (img->pixels == nullptr) continue;
          EXPECT_TRUE(holds_picture(img)) << "format " << img->fmt;
        }
        if (im.pixels != nullptr) {  // still usable
          image_convertto(&im, PIXFMT_888, 0);
          image_scale(&im, 32, 20);
          EXPECT_EQ(im.fmt, PIXFMT_888);
          EXPECT_EQ(im.width, 32u);
        }
      },
      [&] {
        image_free(&t);
        image_free(&copy);
        image_free(&im);
        stepped = nullptr;
      },
  });
  EXPECT_GT(refused, 0u);
}

}  // namespace
