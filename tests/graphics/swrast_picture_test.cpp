// Pictures a reviewer would rather look at than read: every blit family on
// 160 x 120 frames over a checker background, compared pixel for pixel with
// the PPM files in tests/graphics/golden (GOLDEN_UPDATE=1 rewrites them; then
// look at them). The blits that draw into 565 frames do so in a second picture.
#include <gtest/gtest.h>

#include <string>

#include "graphics/calc3d.h"
#include "graphics/swrastsc.h"
#include "support/golden.h"
#include "swrastsc_fixture.h"

namespace {

// Draws test cards, tiles and text into small frames and hands each finished frame to a golden
// comparison. A test calls checker(), which makes the frame and also attaches it to sw as the
// destination, so every later swrast draw lands in the newest checker until another is made.
// Sources are exchanged between draws and stay attached too. Positions are laid out by hand so
// that the drawings keep apart and the checker shows around them, and through them wherever a
// pixel is skipped.
constexpr u32 FW = 160, FH = 120;

// gtest builds a new fixture for each test, so sw starts zeroed and no attachment carries over
// from one test to the next.
struct SwrastPicture : swrastsctest_fixture {
  swrast sw{};

  void check(const image* im, const std::string& name) {
    golden_check(im, std::string(TEST_SOURCE_DIR) + "/tests/graphics/golden", name.c_str());
  }
  image* checker(u32 fmt) {
    image* f = make(FW, FH, fmt, [fmt](u32 x, u32 y) {
      u32 c = ((x / 8 + y / 8) % 2) ? 0x00606060u : 0x00A0A0A0u;
      return fmt == 565 ? swrast_to565(c) : c;
    });
    swrast_setdst(&sw, f);
    return f;
  }
  // A test card: colour ramps, a ring of key 0, alpha rising to the right,
  // a white frame and a dark diagonal.
  image* card(u32 w, u32 h, u32 fmt) {
    return make(w, h, fmt, [=](u32 x, u32 y) {
      i32 dx = static_cast<i32>(x) - static_cast<i32>(w / 2), dy = static_cast<i32>(y) - static_cast<i32>(h / 2);
      // Squared distances spare a square root. For a 48 x 40 card r0 is 144 and r1 is 256, so the
      // ring covers radii from 12 up to just under 16 around (24, 20).
      i32 rr = dx * dx + dy * dy, r0 = static_cast<i32>(w * w / 16), r1 = static_cast<i32>(w * w / 9);
      u32 rgb = (x * 255 / w) << 16 | (y * 255 / h) << 8 | ((x + y) * 4 & 0xFF);
      if (x == 0 || y == 0 || x == w - 1 || y == h - 1) rgb = 0xFFFFFF;
      if (x == y) rgb = 0x202020;
      // Reaches exactly 255 in the last column; w must be at least 2, or this divides by zero.
      u32 a = x * 255 / (w - 1);
      u32 p = a << 24 | rgb;
      // Tested last, so the ring also cuts through the diagonal and its pixels are 0 in every
      // format.
      if (rr >= r0 && rr < r1) p = 0;
      switch (fmt) {
        case 565: return p == 0 ? 0u : swrast_to565(p);
        // Bit 24 is the one-bit alpha: set in five of every eight columns here, and in five of
        // every eight rows for 1888, so the drawn card comes out striped.
        case 1565: return p == 0 ? 0u : (x % 8 < 5 ? 0x01000000u : 0u) | swrast_to565(p);
        case 1888: return p == 0 ? 0u : (y % 8 < 5 ? 0x01000000u : 0u) | rgb;
        // The 1 + keeps index 0 for the ring alone. A 48 x 40 card uses the indices 1 to 21.
        case 8: return p == 0 ? 0u : 1 + (x / 4 + y / 4) % 255;
        default: return p;
      }
    });
  }
};

TEST_F(SwrastPicture, PlainBlits) {
  for (u32 fmt : {888u, 565u}) {
    image* f = checker(fmt);
    image* c = card(48, 40, fmt == 565 ? 565 : 8888);
    image* c32 = card(48, 40, 8888);
    // The premultiplied blit's source: colours scaled by their alpha.
    image* pm = make(48, 40, 8888, [c32](u32 x, u32 y) {
      // Scales each colour byte by alpha / 255. The white frame pixel at (24, 0) has alpha 130, so
      // 0x82FFFFFF becomes 0x82828282. A pixel of alpha 0 becomes 0 as a whole.
      u32 p = swrasttest_get(c32, x, y), a = p >> 24, r = 0;
      for (u32 sh = 0; sh < 24; sh += 8) r |= (((p >> sh) & 0xFF) * a / 255) << sh;
      return p & 0xFF000000u ? (p & 0xFF000000u) | r : 0u;
    });
    image* c8 = card(48, 40, 8);
    // A ramp with a different slope per channel: index 21 gives 21, 63 and 105. The lowest byte
    // would carry into the next from index 52 on, above what the card uses.
    for (u32 k = 0; k < 256; k++) c8->palette[k] = k * 0x010305u;
    image* c1 = card(48, 40, fmt == 565 ? 1565 : 1888);
    swrast_setsrc(&sw, c);
    swrast_blt(&sw, 2, 2, 0, 0, 48, 40);
    swrast_bltalphazero(&sw, 56, 2, 0, 0, 48, 40);
    swrast_setsrc(&sw, c32);
    swrast_bltalpha(&sw, 110, 2, 0, 0, 48, 40);
    swrast_bltfixedalphazero(&sw, 2, 46, 0, 0, 48, 40, 128);
    swrast_bltalphapremul(&sw, 110, 46, 0, 0, 48, 40);
    swrast_setsrc(&sw, pm);
    swrast_bltfixedalphapremul(&sw, 56, 46, 0, 0, 48, 40, 160);  // refused into 565
    swrast_setsrc(&sw, c1);
    swrast_bltalpha1bit(&sw, 2, 90, 48, 28);
    swrast_setsrc(&sw, c8);
    // Into the 565 frame this is refused as well, since bltalphazero takes no 8-bit image there,
    // so that place keeps its checker.
    swrast_bltalphazero(&sw, 56, 90, 0, 0, 48, 28);
    // Here the indices serve as coverage and the palette plays no part. The 28 rows hold values up
    // to 18: those below 6 draw nothing, the others leave a faint tint.
    swrast_bltalphacolors8bit(&sw, 110, 90, 0, 0, 48, 28, 0x00FF2000);
    check(f, fmt == 565 ? "blits565.ppm" : "blits.ppm");
  }
}

TEST_F(SwrastPicture, Zooms) {
  image* c = card(32, 24, 8888);
  image* f = checker(888);
  swrast_setsrc(&sw, c);
  swrast_bltzoomtriple(&sw);  // 96 x 72 at the top-left
  swrast_bltzoomdouble(&sw, 96, 0);
  // The halved blit wants offset 0, the full source size and exactly half of it as the target,
  // here 32 x 24 to 16 x 12; otherwise it draws nothing.
  swrast_bltzoomhalf(&sw, &m, 98, 52, 0, 0, 32, 24, 16, 12);
  // Crops 3 columns and 2 rows from each side, leaving 26 x 20 pixels, and widens the window by
  // one pixel all round: x 124 to 154 becomes 32 pixels from 123 on.
  swrast_bltzoomwindow(&sw, &m, -3, -2, 124, 154, 54, 70);
  swrast_bltzoomnn(&sw, 2, 76, 50, 40);
  swrast_bltzoominterpolated(&sw, &m, 56, 76, 50, 40);
  swrast_bltzoombilinear(&sw, &m, 110, 78, 48, 40);
  check(f, "zoom.ppm");
  image* c5 = card(32, 24, 565);
  image* g = checker(565);
  swrast_setsrc(&sw, c5);
  swrast_bltzoomnn(&sw, 2, 2, 70, 50);
  swrast_bltzoominterpolated(&sw, &m, 80, 2, 70, 110);
  check(g, "zoom565.ppm");
}

TEST_F(SwrastPicture, RotationCrossFadeText) {
  image* f = checker(888);
  image* c = card(48, 40, 888);
  swrast_setsrc(&sw, c);
  swrast_bltrotalphazero(&sw, 10, 10, 48, 40, 30, 24, 20);
  swrast_bltrotalphazero(&sw, 80, 10, 48, 40, 90, 24, 20);
  check(f, "rotate.ppm");
  for (u32 fmt : {888u, 565u}) {
    image* g = checker(fmt);
    image* a = card(48, 40, fmt == 565 ? 565 : 8888);
    image* b = make(48, 40, fmt == 565 ? 565 : 888, [fmt](u32 x, u32 y) {
      u32 p = ((x / 6 + y / 5) % 2) ? 0x00FFD040u : 0x002040C0u;
      return fmt == 565 ? swrast_to565(p) : p;
    });
    swrast_setsrc(&sw, a);
    swrast_setsrc2(&sw, b);
    // The last argument weighs the second image: 2 shows nearly all of a, 253 nearly all of b. The
    // width of 47 is odd on purpose for the picture's sake, because the last pixel of an odd row
    // is blended apart from the pairs.
    swrast_blt2imagesalpha(&sw, 3, 4, 0, 0, 47, 40, 0, 0, 2);
    swrast_blt2imagesalpha(&sw, 56, 4, 0, 0, 47, 40, 0, 0, 128);
    swrast_blt2imagesalpha(&sw, 109, 4, 0, 0, 47, 40, 0, 0, 253);
    const std::string text = "6x13 text cells: ABC abc 0123 {}[]<> ~ \xB5\xC4\xD6 the end of the grid";
    // The grid of 26 x 4 cells takes 156 x 52 pixels, so it ends at x 158. The 62 bytes do not
    // fill its 104 cells; the rest stay checker.
    swrast_drawtextcells(&sw, 2, 50, 26, 4, fmt == 565 ? 0xFFE0 : 0x00FFFF40, reinterpret_cast<const u8*>(text.data()),
                         static_cast<u32>(text.size()));
    check(g, fmt == 565 ? "fadetext565.ppm" : "fadetext.ppm");
  }
}

TEST_F(SwrastPicture, ScrolledTileMap) {
  for (u32 fmt : {888u, 565u}) {
    image* f = checker(fmt);
    swrastsc_setdst(&sc, f);
    // Tile (column, row) of the 6 x 4 map: a 16 x 16 tile with its numbers.
    for (u32 r = 0; r < 4; r++)
      for (u32 c = 0; c < 6; c++) {
        image* t = make(16, 16, fmt, [=](u32 x, u32 y) {
          // Red rises with the column and green with the row. The two bars below are 2 * c and 2 *
          // r pixels long, so a misplaced tile can be read off the picture.
          u32 p = (x == 0 || y == 0) ? 0x00FFFFFF : (c * 40) << 16 | (r * 60) << 8 | 0x80;
          if (x >= 4 && x < 4 + 2 * c && y >= 6 && y < 8) p = 0;
          if (y >= 10 && y < 12 && x >= 4 && x < 4 + 2 * r) p = 0x00FFFF00;
          return fmt == 565 ? swrast_to565(p) : p;
        });
        // The key holds the row in the high 16 bits and the column in the low ones, offset by
        // 1000. Row 2, column 3 is stored under 132075, and the callback must build the same sum
        // from subid.
        bank[1000 + r * 65536 + c] = t;
      }
    sc.imagecallback = [](void* ctx, swrastscrequest* req) {
      auto* t = static_cast<SwrastPicture*>(ctx);
      auto it = t->bank.find(1000 + req->subid);
      if (it != t->bank.end()) req->image = it->second;
    };
    sc.imagecallbackctx = this;
    // A 120 x 90 view at (20, 15), scrolled by (40, 25): wraps in both directions.
    run({SCCMD_TILEMAP, 1, 7,  16, 16,          6, 4, 120, 90, SCCMD_PLACE, 1, 20, 15, 0, 0, 120, 90, 2, SCCMD_SHOW, 1,
         SCCMD_SCROLL,  1, 40, 25, SCCMD_RENDER});
    check(f, fmt == 565 ? "tilemap565.ppm" : "tilemap.ppm");
    swrastsc_free(&sc);
  }
}

TEST_F(SwrastPicture, Effects) {
  image* c = card(48, 40, 888);
  // The page at 0, 30 and 60 degrees, nearest and filtered.
  image* f = checker(888);
  swrast_setsrc(&sw, c);
  i32 x = 2;
  for (i32 angle : {0, 30, 60}) {
    calc3d q{};
    calc3d_rotquad(&q, 48, 40, angle);
    swrast_drawpage(&sw, &q, x, 4, 48, 40);
    swrast_drawpagefiltered(&sw, &q, x, 60, 48, 40);
    x += 54;
  }
  check(f, "page.ppm");
  // Planes about the vertical axis and tilted.
  image* g = checker(888);
  swrast_setsrc(&sw, c);
  const i32 at[5][2] = {{4, 4}, {58, 4}, {112, 4}, {20, 64}, {90, 64}};
  const u32 types[5] = {SCTYPE_PLANEX, SCTYPE_PLANEXBILINEAR, SCTYPE_PLANEXHALF, SCTYPE_PLANEY, SCTYPE_PLANEYBILINEAR};
  for (int k = 0; k < 5; k++) {
    calc3d q{};
    // q is zeroed for every plane, so the camera has to be set again, each time at the centre of
    // that plane's 48 x 40 rectangle.
    calc3d_setcamera(&q, at[k][0] + 24, at[k][1] + 20, 0, 100);
    // Relies on the three PLANEX types having smaller values than SCTYPE_PLANEY; renumbering them
    // would pick the wrong projection.
    if (types[k] < SCTYPE_PLANEY) {
      calc3d_projectx(&q, at[k][0], at[k][1], 48, 40, 90, 120);
    } else {
      calc3d_projecty(&q, at[k][0], at[k][1], 48, 40, 85, 110);
    }
    switch (types[k]) {
      case SCTYPE_PLANEX: swrast_drawplanex(&sw, &q); break;
      case SCTYPE_PLANEXBILINEAR: swrast_drawplanexbilinear(&sw, &q); break;
      case SCTYPE_PLANEXHALF: swrast_drawplanexhalf(&sw, &q); break;
      case SCTYPE_PLANEY: swrast_drawplaney(&sw, &q); break;
      case SCTYPE_PLANEYBILINEAR: swrast_drawplaneybilinear(&sw, &q); break;
    }
  }
  check(g, "planes.ppm");
  // Free quads: nearest, filtered and keyed.
  image* h = checker(888);
  swrast_setsrc(&sw, c);
  calc3d q{};
  // Corners are x, y pairs in order around the quad: (4, 10), (50, 2), (44, 60), (8, 48). The same
  // q is refilled for each of the three draws.
  calc3d_setquad(&q, 4, 10, 50, 2, 44, 60, 8, 48);
  swrast_drawquad(&sw, &q);
  calc3d_setquad(&q, 58, 4, 100, 14, 104, 40, 54, 56);
  swrast_drawquadbilinear(&sw, &q);
  calc3d_setquad(&q, 110, 30, 150, 8, 156, 70, 112, 100);
  swrast_drawquadkey(&sw, &q);
  check(h, "quads.ppm");
}

}  // namespace
