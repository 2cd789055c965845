// Pictures a reviewer would rather look at than read: drawing, text, scaling and
// rotation compared pixel for pixel with the PPM files in tests/image/golden.
// GOLDEN_UPDATE=1 in the environment rewrites them (then look at them).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/image.h"
#include "image_fixture.h"
#include "runtime/memory.h"
#include "support/golden.h"
#include "support/memhooks.h"
#include "support/testutil.h"

namespace {

// The path starts at TEST_SOURCE_DIR, so the golden folder is found whatever directory the tests
// run in.
void checkgolden(const image* im, const char* name) {
  golden_check(im, std::string(TEST_SOURCE_DIR) + "/tests/image/golden", name);
}

struct ImagePicture : imagetest_fixture {
  void make(u32 w, u32 h, u32 memtype = IMAGE_MEMDYNAMIC) { imagetest_fixture::make(w, h, PIXFMT_888, memtype); }
};

const u16* W(const char16_t* s) { return reinterpret_cast<const u16*>(s); }

TEST_F(ImagePicture, LinesRectanglesGradients) {
  make(96, 64);
  image_clear(&im, 0x202020);
  image_gradientrect(&im, 64, 0, 31, 64, 0x0000FF, 0xFF8000);
  // This gives 24 rays 15 degrees apart: the eight at multiples of 45 are white, the other sixteen
  // green.
  for (i32 d = 0; d < 360; d += 15) image_drawlineangle(&im, 32, 32, 30, d, d % 45 == 0 ? 0xFFFFFF : 0x40C040);
  image_drawrect(&im, 2, 2, 60, 60, 0xFF4040);
  image_fillrect(&im, 28, 28, 9, 9, 0xFFFF00);
  image_drawline(&im, -100, 70, 200, -10, 0x00FFFF);  // clipped at both ends
  image_drawrect(&im, 70, 20, 20, 24, 0xFFFFFF);
  image_setpixelalpha(&im, 80, 32, 0xFFFFFF, 128);
  checkgolden(&im, "shapes.ppm");
}

TEST_F(ImagePicture, Text6x13) {
  make(96, 66);
  image_clear(&im, 0x000040);
  image_print6x13(&im, 2, 1, 0xFFFFFF, W(u"Hello, 6x13!\nwrapping text runs on"), 0);
  // From x = 2, fifteen glyphs of 6 pixels end at 92 and a sixteenth would pass 96, so wrap mode 2
  // drops what follows "cut here, the r" up to the line feed. The next line starts at 40 + 13 = 53
  // and just fits the 66 rows.
  image_print6x13(&im, 2, 40, 0xFFD000, W(u"cut here, the rest is dropped\n{[(0123456789)]}"), 2);
  checkgolden(&im, "text.ppm");
}

TEST_F(ImagePicture, ScaleUpAndDown) {
  make(24, 16, IMAGE_MEMTEMP);
  for (u32 y = 0; y < 16; y++)
    for (u32 x = 0; x < 24; x++)
      image_setpixel(&im, x, y, ((x / 4 + y / 4) % 2) ? 0xFFFFFF : (x * 10) << 16 | (y * 15) << 8 | 0x80);
  // Both sides grow here; the second call shrinks the width from 60 to 45 while the height grows
  // from 20 to 32.
  image_scale(&im, 60, 20);
  image_scale(&im, 45, 32);
  checkgolden(&im, "scale.ppm");
}

TEST_F(ImagePicture, RotatedText) {
  image src;
  image_init(&src, &m);
  image_create(&src, 60, 15, PIXFMT_888, 0);
  image_clear(&src, 0);
  image_drawrect(&src, 0, 0, 60, 15, 0xFF8080);
  image_print6x13(&src, 3, 1, 0xFFFFFF, W(u"rotate 30"), 1);
  make(64, 64);
  image_clear(&im, 0x303030);
  image_copyrot(&im, &src, 30, 12, 28, 30, 7);
  image_copyrot(&im, &src, 270, 0, 0, 7, 7);
  image_free(&src);
  checkgolden(&im, "rotate.ppm");
}

TEST_F(ImagePicture, CurvesArcsSmoothLines) {
  make(64, 64);
  image_clear(&im, 0x101018);
  // s is 1.0 in 16.16 fixed point. The curve points and the arc's angles are in this unit, but the
  // arc's centre and radii are whole pixels.
  const i32 s = 1 << 16;
  const i32 curve[8] = {4 * s, 60 * s, 10 * s, 0, 54 * s, 64 * s, 60 * s, 4 * s};
  image_drawbezier(&im, curve, 0xFFC040, s / 2);
  image_drawarc(&im, 32, 32, 28, 16, 0, 270 * s, 0x40A0FF, 5 * s);
  image_drawlineaa(&im, 2, 20, 61, 40, 0xFFFFFF);
  // The line is centred on its pivot (32, 32), so half a turn gives the whole star; angles from
  // 180 on would repeat it.
  for (i32 d = 0; d < 180; d += 30) image_drawlinerot(&im, 22, 32, 42, 32, 32, 32, 0x60FF60, d);
  checkgolden(&im, "curves.ppm");
}

}  // namespace
