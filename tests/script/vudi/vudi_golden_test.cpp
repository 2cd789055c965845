// Golden pictures of headless frames: image objects of the compositor kinds
// 1, 2, 24 and 27, a stretched, a rotated and a cross-faded object,
// glyph-sheet text, a terminal with text, a button in both states and
// sliders at 0, 50 and 100 %.
#include "script/vudi/vudiscene.h"
#include "support/golden.h"

namespace {

TEST_F(vudifix, GoldenScene) {
  done();
  init(nullptr, nullptr);
  rtgrproc_setheadless(&rt, 320, 240);
  start(vudiscene::program());
  // The glyph sheet: 16 x 8 cells of 8 x 13 with the 6x13 glyphs of codes
  // 0 to 127 in white.
  image* sheet = static_cast<image*>(rtgrproc_object(&rt, 9)->payload);
  ASSERT_NE(sheet, nullptr);
  for (u16 c = 32; c < 128; c++) {
    u16 t[2] = {c, 0};
    image_print6x13(sheet, (c & 15) * 8 + 1, (c >> 4) * 13, 0xFFFFFF, t, 1);
  }
  start(vudiscene::sheettext());
  rtgrproc_injectevent(&rt, RTGREVENT_LEFTDOWN, 100, 110);
  cycle();
  rtgrproc_renderto(&rt, &rt.window.frame);
  golden_check(&rt.window.frame, std::string(TEST_SOURCE_DIR) + "/tests/script/vudi/golden", "scene.ppm");
}

}  // namespace
