// The plain blits: hand-computed pixels for every format pair and threshold,
// the refusals (nothing drawn, one line), and that a blit writes nothing
// outside its rectangle.
#include "graphics/swrast.h"

#include <gtest/gtest.h>

#include <string>

#include "swrast_fixture.h"

namespace {

// Runs each plain blit on tiny images and compares the resulting pixels and the logged text with
// expected values. The enumerators name the blits; they select the call in a switch, both for the
// table of single pixels and for the sweep that looks for stray writes. That sweep loops from BLT
// to QUAD, so a new blit belongs between those two and needs a case in both switches. The
// remaining tests cover whole rows in both the scalar and the default mode, stretched coverage,
// and what attaching an image or raw memory leaves in the swrast.
enum { BLT, ALPHAZERO, ALPHA, FIXEDZERO, FIXEDPREMUL, PREMUL, ONEBIT, COVERAGE, QUAD };

// One blit of one pixel: d is in the destination beforehand, s at (0, 0) of the source, and param
// is the alpha or colour for the blits that take one. want is the destination afterwards and log
// the exact text, empty for a silent blit. In a refused row want equals d.
struct pixcase {
  const char* label;
  int op;
  u32 dfmt, sfmt, d, s, param, want;
  const char* log;
};

// Palette of the 8-bit sources: index 0 is not black, and still transparent.
constexpr u32 PAL0 = 0x00FF0000, PAL3 = 0xAB102030;

// Worked row "alpha 250 blends": red is (128 * 250 + 32 * 5) >> 8 = 125, or 0x7D. In blue the two
// products are shifted before they are added, 31 + 1 = 0x20, where adding first would give 0x21.
// The weights add up to 255, not 256, so even equal colours darken a little: green 0x40 over 0x40
// gives 0x3F. In 565, white at 128 over black gives 15, 31 and 15, which is 0x7BEF.
const pixcase kCases[] = {
    {"copy keeps all 32 bits", BLT, 888, 8888, 0x11223344, 0xAABBCCDD, 0, 0xAABBCCDD, ""},
    {"888 to 565", BLT, 565, 888, 0x1234, 0x00FF8040, 0, 0xFC08, ""},
    {"565 to 565", BLT, 565, 565, 0x1234, 0xBEEF, 0, 0xBEEF, ""},
    {"8888 into 565 refused", BLT, 565, 8888, 0x1234, 0xFFFFFFFF, 0, 0x1234, "error blt srcfmt2 8888\n"},
    {"565 into 888 refused", BLT, 888, 565, 0x11, 0xFFFF, 0, 0x11, "error blt srcfmt1 565\n"},
    {"key: low 24 bits zero", ALPHAZERO, 888, 8888, 0x11223344, 0xFF000000, 0, 0x11223344, ""},
    {"key: drawn without alpha", ALPHAZERO, 8888, 8888, 0xFF000000, 0x12345678, 0, 0x00345678, ""},
    {"key: index 0", ALPHAZERO, 888, 8, 0x11223344, 0, 0, 0x11223344, ""},
    {"key: index 3 whole entry", ALPHAZERO, 888, 8, 0x11223344, 3, 0, PAL3, ""},
    {"key: 565 widened", ALPHAZERO, 888, 565, 0xFF000000, 0xF800, 0, 0x00F80000, ""},
    {"key: 888 to 565", ALPHAZERO, 565, 1888, 0x1234, 0x01000000, 0, 0x1234, ""},
    {"key: 8 into 565 refused", ALPHAZERO, 565, 8, 0x1234, 3, 0, 0x1234, "error bltalphazero srcfmt 8\n"},
    {"alpha 251 copies", ALPHA, 888, 8888, 0x00204060, 0xFB123456, 0, 0xFB123456, ""},
    {"alpha 250 blends", ALPHA, 888, 8888, 0x00204060, 0xFA804020, 0, 0x007D3F20, ""},
    {"alpha 6 blends", ALPHA, 888, 8888, 0xFF204060, 0x06FFFFFF, 0, 0x00254462, ""},
    {"alpha 5 untouched", ALPHA, 888, 8888, 0x00204060, 0x05FFFFFF, 0, 0x00204060, ""},
    {"alpha into 565", ALPHA, 565, 8888, 0x001F, 0x80FF0000, 0, 0x780F, ""},
    {"alpha from 565 refused", ALPHA, 888, 565, 7, 0xFFFF, 0, 7, "error bltalpha srcfmt 565\n"},
    {"fixed: 0xFF000000 drawn", FIXEDZERO, 888, 8888, 0x00FFFFFF, 0xFF000000, 128, 0x007E7E7E, ""},
    {"fixed: 0 skipped", FIXEDZERO, 888, 8888, 0x00FFFFFF, 0, 128, 0x00FFFFFF, ""},
    {"fixed: 565 into 565", FIXEDZERO, 565, 565, 0, 0xFFFF, 128, 0x7BEF, ""},
    {"fixed: 565 into 888", FIXEDZERO, 888, 565, 0, 0xFFFF, 128, 0x007C7E7C, ""},
    {"fixed: 888 into 565", FIXEDZERO, 565, 888, 0, 0x00FFFFFF, 128, 0x7BEF, ""},
    {"fixed: 8 refused", FIXEDZERO, 888, 8, 5, 3, 128, 5, "error bltfixedalphazero 888 srcfmt 8\n"},
    {"premul: source not scaled", FIXEDPREMUL, 888, 8888, 0x00808080, 0x00404040, 128, 0x007F7F7F, ""},
    {"premul: 0 skipped", FIXEDPREMUL, 888, 8888, 0x00808080, 0, 128, 0x00808080, ""},
    {"premul: 565 frame refused", FIXEDPREMUL, 565, 888, 0x1234, 0x00404040, 128, 0x1234,
     "error bltfixedalphapremul dstfmt 565\n"},
    {"premul: 565 image refused", FIXEDPREMUL, 888, 565, 9, 0xFFFF, 128, 9, "error bltfixedalphapremul srcfmt 565\n"},
    {"premul: 8-bit image refused", FIXEDPREMUL, 8888, 8, 9, 3, 128, 9, "error bltfixedalphapremul srcfmt 8\n"},
    {"alphapremul: bit 31 copies", PREMUL, 888, 8888, 1, 0x80112233, 0, 0x80112233, ""},
    {"alphapremul: no blend below", PREMUL, 888, 8888, 1, 0x7F112233, 0, 1, ""},
    {"1-bit: 1565 widened", ONEBIT, 888, 1565, 1, 0x0100F800, 0, 0x00F80000, ""},
    {"1-bit: alpha 0 skipped", ONEBIT, 888, 8888, 1, 0x00FFFFFF, 0, 1, ""},
    {"1-bit: 1565 into 565", ONEBIT, 565, 1565, 1, 0xFF00ABCD, 0, 0xABCD, ""},
    {"1-bit: 1888 into 565", ONEBIT, 565, 1888, 1, 0x01FFFFFF, 0, 0xFFFF, ""},
    {"1-bit: 888 into 565 refused", ONEBIT, 565, 888, 1, 0x01FFFFFF, 0, 1, "error bltalpha1bit srcfmt2 888\n"},
    {"coverage 251 solid", COVERAGE, 888, 8, 0, 251, 0xFF102030, 0xFF102030, ""},
    {"coverage 250 blends", COVERAGE, 888, 8, 0, 250, 0xFF102030, 0x000F1F2E, ""},
    {"coverage 128 blends", COVERAGE, 888, 8, 0, 128, 0xFF102030, 0x00081018, ""},
    {"coverage 6 blends", COVERAGE, 888, 8, 0x00FFFFFF, 6, 0, 0x00F8F8F8, ""},
    {"coverage 5 nothing", COVERAGE, 888, 8, 0x00FFFFFF, 5, 0, 0x00FFFFFF, ""},
    {"coverage into 565", COVERAGE, 565, 8, 0, 128, 0xFFFF, 0x7BEF, ""},
    {"coverage solid 565", COVERAGE, 565, 8, 0, 255, 0xABCDEF12, 0xEF12, ""},
    {"coverage into 1565 refused", COVERAGE, 1565, 8, 0, 255, 1, 0,
     "swrast error dstfmt 1565\nerror bltalphacolors8bit dstfmt 1565\n"},
    {"quad 2x2 average, alpha 0", QUAD, 888, 8888, 0, 0, 0, 0x00203046, ""},
};

struct SwrastPixels : swrasttest_fixture {};

TEST_F(SwrastPixels, HandComputedTable) {
  for (const pixcase& c : kCases) {
    SCOPED_TRACE(c.label);
    image* d = fill(1, 1, c.dfmt, c.d);
    // For ONEBIT the other three pixels are opaque and of another colour, so reading any pixel but
    // (0, 0) would show in the result.
    image* s = fill(2, 2, c.sfmt, c.op == ONEBIT ? 0x01ABCDEFu : c.s);
    swrasttest_put(s, 0, 0, c.s);
    if (c.op == QUAD) {
      // Only the low byte differs: 0x40 + 0x44 + 0x48 + 0x4F is 283, and a quarter of it rounds
      // down to 70, the 0x46 in the table. The source's top byte 0x10 comes out as 0.
      const u32 q[4] = {0x10203040, 0x10203044, 0x10203048, 0x1020304F};
      for (u32 i = 0; i < 4; i++) swrasttest_put(s, i % 2, i / 2, q[i]);
    }
    // Set for coverage sources too, where it makes no difference because the colour comes from
    // param.
    if (c.sfmt == 8) {
      s->palette[0] = PAL0;
      s->palette[3] = PAL3;
    }
    swrast sw{};
    // Has to exist before the destination is attached: in the 1565 coverage row the first of the
    // two expected lines comes from swrast_setdst.
    memhooks_capture cap;
    swrast_setdst(&sw, d);
    swrast_setsrc(&sw, s);
    switch (c.op) {
      case BLT: swrast_blt(&sw, 0, 0, 0, 0, 1, 1); break;
      case ALPHAZERO: swrast_bltalphazero(&sw, 0, 0, 0, 0, 1, 1); break;
      case ALPHA: swrast_bltalpha(&sw, 0, 0, 0, 0, 1, 1); break;
      case FIXEDZERO: swrast_bltfixedalphazero(&sw, 0, 0, 0, 0, 1, 1, c.param); break;
      case FIXEDPREMUL: swrast_bltfixedalphapremul(&sw, 0, 0, 0, 0, 1, 1, c.param); break;
      case PREMUL: swrast_bltalphapremul(&sw, 0, 0, 0, 0, 1, 1); break;
      case ONEBIT: swrast_bltalpha1bit(&sw, 0, 0, 1, 1); break;
      case COVERAGE: swrast_bltalphacolors8bit(&sw, 0, 0, 0, 0, 1, 1, c.param); break;
      case QUAD: swrast_bltquadsize(&sw, 0, 0, 0, 0, 1, 1); break;
    }
    EXPECT_EQ(cap.text(), c.log);
    // Checked after refusals as well, which shows that the pixel was left alone and not just that
    // a line was logged.
    EXPECT_EQ(swrasttest_get(d, 0, 0), c.want) << std::hex << swrasttest_get(d, 0, 0);
  }
}

// Both sides of every 32-bit row loop agree with the per-pixel formula on
// pixels the vector path handles in groups.
TEST_F(SwrastPixels, RowsMatchTheSinglePixelRule) {
  for (bool scalar : {false, true}) {
    swrast_setscalar(scalar);
    // Nine pixels leave one over after groups of 2, 4 or 8, so the end of the row is checked along
    // with the groups.
    image* d = fill(9, 1, 888, 0x00204060);
    // The alphas are 0, 31, 62 and so on up to 248: the first pixel lies below 6 and stays
    // untouched, the others blend.
    image* s = make(9, 1, 8888, [](u32 x, u32) { return 0x00804020u | (u32(x * 31) << 24); });
    swrast sw{};
    swrast_setdst(&sw, d);
    swrast_setsrc(&sw, s);
    swrast_bltalpha(&sw, 0, 0, 0, 0, 9, 1);
    for (u32 x = 0; x < 9; x++) {
      u32 a = x * 31, want = a >= 251 ? swrasttest_get(s, x, 0)
                             : a < 6  ? 0x00204060
                                      : swrast_blend(swrasttest_get(s, x, 0), 0x00204060, a);
      EXPECT_EQ(swrasttest_get(d, x, 0), want) << "alpha " << a << " scalar " << scalar;
    }
  }
  // The switch belongs to no swrast object, so it would stay on for later tests in the same
  // process. The loop uses EXPECT, since a failing ASSERT would return before this line.
  swrast_setscalar(false);
}

TEST_F(SwrastPixels, StretchedCoverageFillsBlocks) {
  image* d = fill(6, 6, 888, 0);
  // One solid sample, one half covered, and two of coverage 3, which is below 6 and must leave the
  // background.
  image* c = make(2, 2, 8, [](u32 x, u32 y) { return x == 0 && y == 0 ? 255u : x == 1 && y == 1 ? 128u : 3u; });
  swrast sw{};
  swrast_setdst(&sw, d);
  swrast_setsrc(&sw, c);
  // The last two arguments are the block size: each sample fills 2 x 3 pixels. The 2 x 2 samples
  // cover columns 1 to 4 and rows 0 to 5, so columns 0 and 5 must stay 0.
  swrast_bltalphacolors8bitstretch(&sw, 1, 0, 0, 0, 2, 2, 0x00FFFFFF, 2, 3);
  for (u32 y = 0; y < 6; y++)
    for (u32 x = 0; x < 6; x++) {
      u32 want = 0;
      if (x >= 1 && x < 3 && y < 3) want = 0x00FFFFFF;
      // Half coverage of white over 0 gives 0x007F7F7F, as 255 * 128 >> 8 is 127.
      if (x >= 3 && x < 5 && y >= 3) want = swrast_blend(0x00FFFFFF, 0, 128);
      EXPECT_EQ(swrasttest_get(d, x, y), want) << x << "," << y;
    }
}

TEST_F(SwrastPixels, AttachRules) {
  swrast sw{};
  image* a = fill(3, 2, 1565, 0);
  {
    memhooks_capture cap;
    swrast_setdst(&sw, a);  // a 1565 image is a source only
    EXPECT_EQ(cap.text(), "swrast error dstfmt 1565\n");
  }
  // The failed attach still took the image's pointers and size.
  EXPECT_EQ(sw.dst.pixels32, image_pix32(a));
  EXPECT_EQ(sw.dst.width, 3u);
  EXPECT_EQ(sw.dst.fmt, 1565u);
  u32 buf[64];
  // The raw pitch goes in as bytes and is kept in pixels: 40 bytes are 10 pixels of 888 but 20 of
  // 565 below. size stays in bytes, 40 * 4 rows = 160, which buf's 256 bytes can hold.
  swrast_setdstraw(&sw, buf, 888, 5, 4, 40);
  EXPECT_EQ(sw.dst.pitch, 10u);
  EXPECT_EQ(sw.dst.size, 160u);
  swrast_setsrcraw(&sw, buf, 565, 5, 4, 40);
  EXPECT_EQ(sw.src.pitch, 20u);
  memhooks_capture cap;
  swrast_setdstraw(&sw, buf, 8888, 5, 4, 40);
  swrast_setsrcraw(&sw, buf, 1888, 5, 4, 40);
  EXPECT_EQ(cap.text(), "swrast setdst fmt 8888\nswrast setsrc fmt 1888\n");
  // Unlike the failed swrast_setdst above, a refused raw attach changes nothing: the format is
  // still that of the earlier 888 call.
  EXPECT_EQ(sw.dst.fmt, 888u);
}

// Every blit into a destination with a pitch above its width, inside a
// larger block: only the rectangle changes.
TEST_F(SwrastPixels, NothingOutsideTheRectangle) {
  // PITCH counts pixels here and is multiplied by bpp wherever bytes are needed. The 7 columns
  // past W belong to no row of the picture and must survive.
  const u32 W = 13, H = 9, PITCH = 20;
  for (u32 dfmt : {565u, 888u})
    for (int op = BLT; op <= QUAD; op++) {
      SCOPED_TRACE(testing::Message() << "dst " << dfmt << " op " << op);
      u32 bpp = dfmt == 565 ? 2 : 4;
      std::vector<u8> block((PITCH * (H + 2)) * bpp);
      // Setting the low bit keeps every byte from being 0, so a stray zero is noticed wherever it
      // lands.
      for (u8& b : block) b = static_cast<u8>(rand32() | 1);
      std::vector<u8> before = block;
      u8* base = block.data() + PITCH * bpp;  // one guard row above
      // Picks a source format the blit can read, by operation first and then by destination. Some
      // pairs are still refused, such as FIXEDPREMUL into 565; they pass because nothing is
      // written.
      u32 sfmt = op == COVERAGE                                                   ? 8
                 : op == ONEBIT                                                   ? 1888
                 : dfmt == 565 && op != FIXEDPREMUL && op != PREMUL && op != QUAD ? 565
                                                                                  : 8888;
      // Bit 31 makes each 8888 alpha at least 128, so bltalpha draws every pixel and
      // bltalphapremul copies it. The doubled size is for QUAD, which reads 2 x 2 pixels per
      // target: from (1, 1) it needs 14 x 10, more than W and H would offer.
      image* s = make(2 * W, 2 * H, sfmt, [&](u32, u32) { return rand32() | 0x80000000u; });
      swrast sw{};
      swrast_setdstraw(&sw, base, dfmt, W, H, PITCH * bpp);
      swrast_setsrc(&sw, s);
      // The rectangle spans columns 3 to 9 and rows 2 to 6, with frame pixels left on all four
      // sides to catch an overrun.
      const i32 dx = 3, dy = 2, w = 7, h = 5;
      // Keeps the lines of refused blits out of the test output; they are not compared here.
      memhooks_capture quiet;
      switch (op) {
        case BLT: swrast_blt(&sw, dx, dy, 1, 1, w, h); break;
        case ALPHAZERO: swrast_bltalphazero(&sw, dx, dy, 1, 1, w, h); break;
        case ALPHA: swrast_bltalpha(&sw, dx, dy, 1, 1, w, h); break;
        case FIXEDZERO: swrast_bltfixedalphazero(&sw, dx, dy, 1, 1, w, h, 100); break;
        case FIXEDPREMUL: swrast_bltfixedalphapremul(&sw, dx, dy, 1, 1, w, h, 100); break;
        case PREMUL: swrast_bltalphapremul(&sw, dx, dy, 1, 1, w, h); break;
        case ONEBIT: swrast_bltalpha1bit(&sw, dx, dy, w, h); break;
        case COVERAGE: swrast_bltalphacolors8bit(&sw, dx, dy, 1, 1, w, h, 0x123456); break;
        case QUAD: swrast_bltquadsize(&sw, dx, dy, 1, 1, w, h); break;
      }
      quiet.text();
      for (u32 i = 0; i < block.size(); i++) {
        // Turns a byte index back into a frame position. With 888 a row has 80 bytes, so byte 252
        // is row 252 / 80 - 1 = 2, column 12 / 4 = 3, the rectangle's first pixel. The guard row
        // comes out as -1, hence the signed type.
        i64 row = static_cast<i64>(i / (PITCH * bpp)) - 1, col = (i % (PITCH * bpp)) / bpp;
        bool inside = row >= dy && row < dy + h && col >= dx && col < dx + w;
        // Only bytes outside are compared, as the inside may or may not change. This covers the
        // guard rows and the gap between W and PITCH too.
        if (!inside) {
          ASSERT_EQ(block[i], before[i]) << "byte " << i;
        }
      }
    }
}

}  // namespace
