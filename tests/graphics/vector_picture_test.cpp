// One sheet of vector drawing a reviewer would rather look at than read,
// compared pixel for pixel with tests/graphics/golden/vector_sheet.ppm
// (GOLDEN_UPDATE=1 rewrites it; then look at it).
#include <gtest/gtest.h>

#include <string>

#include "graphics/vector.h"
#include "support/golden.h"
#include "vector_fixture.h"

namespace {

using VectorPicture = vectortest_fixture;

TEST_F(VectorPicture, Sheet) {
  vector_dimension(&v, 160, 120);
  vector_background(&v, 0x203040);
  // Fills at alpha 0 and 128, solid alpha, smooth on and off.
  vector_fill(&v);
  vector_color(&v, 0xE04030);
  vector_rect(&v, 4, 4, 30, 20);
  vector_alpha(&v, 128);
  vector_color(&v, 0x30C0E0);
  vector_circle(&v, 30, 24, 14);
  vector_alpha(&v, 0);
  vector_solidalpha(&v, 160);
  vector_color(&v, 0xF0F040);
  vector_rect(&v, 48, 6, 16, 16);
  vector_solidalpha(&v, 0);
  vector_nosmooth(&v);
  vector_color(&v, 0x80FF80);
  vector_beginpath(&v, 70, 4);
  vector_drawlineto(&v, 96, 30);
  vector_drawlineto(&v, 68, 32);
  vector_endpath(&v);
  vector_smooth(&v);
  // A stroked polyline with sharp joins.
  vector_nofill(&v);
  vector_color(&v, 0xFFFFFF);
  vector_linewidth(&v, 3);
  vector_beginpath(&v, 104, 8);
  vector_drawlineto(&v, 150, 14);
  vector_drawlineto(&v, 112, 30);
  vector_drawlineto(&v, 154, 38);
  vector_endpath(&v);
  // Circles and rings of widths 1 and 3, a rectangle ring.
  vector_color(&v, 0xFFA0FF);
  vector_linewidth(&v, 1);
  vector_circle(&v, 16, 60, 12);
  vector_linewidth(&v, 3);
  vector_circle(&v, 46, 60, 12);
  vector_rect(&v, 66, 48, 26, 22);
  // Arcs for each flag pair, and a Bézier.
  vector_fill(&v);
  const u32 colours[4] = {0xFF6060, 0x60FF60, 0x6060FF, 0xFFFF60};
  for (i32 k = 0; k < 4; k++) {
    vector_color(&v, colours[k]);
    i32 x = 10 + 38 * k;
    vector_beginpath(&v, x, 100);
    vector_drawarcto(&v, x + 20, 100, 14, 10, 15, k >> 1, k & 1);
    vector_endpath(&v);
  }
  vector_color(&v, 0xC0C0C0);
  vector_beginpath(&v, 100, 80);
  vector_bezier(&v, 120 << 16, 40 << 16, 150 << 16, 110 << 16, 156 << 16, 60 << 16);
  vector_drawlineto(&v, 156, 60);
  vector_endpath(&v);
  canvas(160, 120, PIXFMT_8888);
  vector_render(&v, &im);
  golden_check(&im, std::string(TEST_SOURCE_DIR) + "/tests/graphics/golden", "vector_sheet.ppm");
}

}  // namespace
