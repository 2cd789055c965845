// The effect quads: a table of constructions, the failing projections, and
// the renderers' pixels where the arithmetic makes them a plain copy.
#include "graphics/calc3d.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "swrast_fixture.h"

namespace {

// Checks quad construction and drawing in two stages. A table-driven test feeds arguments and a
// camera to the constructors and compares corners, rectangles and return values; a second test
// covers page angles that are refused. The pixel tests then pass such quads to the renderers
// through a shared fixture holding a rasterizer, a source and a 40 by 30 target. They rely on an
// order of calls: camera first, then projection, then drawing, with the target cleared between
// draws so that leftovers can't count as output.
struct quadcase {
  const char* label;
  int kind;  // 0 rotquad, 1 projectx, 2 projecty, 3 skewquad, 4 setquad
  // The constructor's arguments in call order; kinds that take fewer than eight leave the rest
  // zero.
  i32 a[8];
  i32 cam[4];  // x, y, z, front
  // When false, the corners and rectangles below are left empty, because the test stops after the
  // return value and the valid flag.
  bool ok;
  // Corners run clockwise from the top left, except for kind 0, which goes down the left edge
  // first: top left, bottom left, bottom right, top right.
  calc3dpoint p[4];
  // Each is x, y, width, height. Overlap is the inner rectangle and bounding the outer one: "plane
  // turned" has right-edge rows 24 to 55 and left-edge rows 20 to 59, giving heights 32 and 40,
  // both ends counted. Pages count one less (22 to 67 gives 45), and their bounding stays empty
  // because it isn't compared.
  i32 overlap[4], bounding[4];
};

// Natural size needs a depth equal to camera z plus front, as in 20 + 30 = 50 for the tilted
// plane. The edge-on rows have depths that differ by exactly the width (130 - 100 = 30) or height
// (90 - 50 = 40), so nothing is left to project.
const quadcase kQuads[] = {
    {"page at 45", 0, {91, 91, 45}, {}, true, {{0, 0}, {0, 90}, {45, 67}, {45, 22}}, {0, 22, 45, 45}, {}},
    {"page at 0", 0, {10, 8, 0}, {}, true, {{0, 0}, {0, 7}, {9, 7}, {9, 0}}, {0, 0, 9, 7}, {}},
    {"plane at natural size",
     1,
     {10, 20, 30, 40, 100, 100},
     {0, 0, 0, 100},
     true,
     {{10, 20}, {39, 20}, {39, 59}, {10, 59}},
     {10, 20, 30, 40},
     {10, 20, 30, 40}},
    {"plane turned",
     1,
     {10, 20, 30, 40, 100, 120},
     {50, 40, 0, 100},
     true,
     {{10, 20}, {35, 24}, {35, 55}, {10, 59}},
     {10, 24, 26, 32},
     {10, 20, 26, 40}},
    {"plane edge-on", 1, {10, 20, 30, 40, 100, 130}, {0, 0, 0, 100}, false, {}, {}, {}},
    {"camera never set", 1, {10, 20, 30, 40, 100, 100}, {0, 0, 0, 0}, false, {}, {}, {}},
    {"depth 0", 1, {10, 20, 30, 40, 0, 100}, {0, 0, 0, 100}, false, {}, {}, {}},
    {"tilted at natural size",
     2,
     {10, 20, 30, 40, 50, 50},
     {0, 0, 20, 30},
     true,
     {{10, 20}, {39, 20}, {39, 59}, {10, 59}},
     {10, 20, 30, 40},
     {10, 20, 30, 40}},
    {"tilted edge-on", 2, {10, 20, 30, 40, 50, 90}, {0, 0, 20, 30}, false, {}, {}, {}},
    {"skew",
     3,
     {10, 20, 30, 40, 5, 3},
     {},
     true,
     {{10, 20}, {39, 23}, {44, 62}, {15, 59}},
     {15, 23, 25, 37},
     {10, 20, 35, 43}},
    {"free quad",
     4,
     {0, 0, 10, 1, 11, 12, -1, 11},
     {},
     true,
     {{0, 0}, {10, 1}, {11, 12}, {-1, 11}},
     {0, 1, 11, 11},
     {-1, 0, 13, 13}},
};

TEST(Calc3d, Constructions) {
  for (const quadcase& c : kQuads) {
    SCOPED_TRACE(c.label);
    calc3d q{};
    calc3d_setcamera(&q, c.cam[0], c.cam[1], c.cam[2], c.cam[3]);
    // Stays true for the kinds whose result isn't taken, so their rows must have ok set to true.
    bool ok = true;
    const i32* a = c.a;
    switch (c.kind) {
      case 0: calc3d_rotquad(&q, a[0], a[1], a[2]); break;
      case 1: ok = calc3d_projectx(&q, a[0], a[1], a[2], a[3], a[4], a[5]); break;
      case 2: ok = calc3d_projecty(&q, a[0], a[1], a[2], a[3], a[4], a[5]); break;
      case 3: calc3d_skewquad(&q, a[0], a[1], a[2], a[3], a[4], a[5]); break;
      case 4: calc3d_setquad(&q, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]); break;
    }
    EXPECT_EQ(ok, c.ok);
    if (c.kind != 0) {
      EXPECT_EQ(q.valid, c.ok ? 1 : 0);
    }
    if (!c.ok) continue;
    const calc3dpoint* p[4] = {&q.p1, &q.p2, &q.p3, &q.p4};
    for (int k = 0; k < 4; k++)
      EXPECT_TRUE(p[k]->x == c.p[k].x && p[k]->y == c.p[k].y) << "p" << k + 1 << " " << p[k]->x << "." << p[k]->y;
    EXPECT_EQ((std::vector<i32>{q.overlap.x, q.overlap.y, q.overlap.xs, q.overlap.ys}),
              (std::vector<i32>(c.overlap, c.overlap + 4)));
    if (c.kind != 0) {
      EXPECT_EQ((std::vector<i32>{q.bounding.x, q.bounding.y, q.bounding.xs, q.bounding.ys}),
                (std::vector<i32>(c.bounding, c.bounding + 4)));
    }
    // With equal depths the plane isn't turned, so its real width must be the width passed in.
    if (c.kind == 1 && c.a[4] == c.a[5]) {
      EXPECT_EQ(q.rxs, c.a[2]);
    }
  }
}

TEST(Calc3d, PageOutsideItsAnglesKeepsItsShape) {
  calc3d q{};
  calc3d_rotquad(&q, 91, 91, 45);
  calc3d before = q;
  // 90 is the first angle past the accepted range. The 40 by 40 size differs from the 91 by 91
  // page already built, so a rebuilt shape would show up in the corner and overlap checks.
  for (i32 angle : {90, 91, -5}) {
    memhooks_capture cap;
    calc3d_rotquad(&q, 40, 40, angle);
    EXPECT_EQ(cap.text(), "calc3d neg rot\n");
    EXPECT_EQ(memcmp(&q.p3, &before.p3, sizeof(q.p3)), 0);
    EXPECT_EQ(q.overlap.xs, before.overlap.xs);
    EXPECT_EQ(q.overlap.y, before.overlap.y);
  }
}

struct Calc3dPixels : swrasttest_fixture {
  swrast sw{};
  image* src = nullptr;
  image* dst = nullptr;
  void SetUp() override {
    swrasttest_fixture::SetUp();
    // Red is a multiple of 20 and at least 20, so no source pixel is zero or equals the
    // background, whose red is 0xAB = 171. A pixel that was missed or wrongly drawn can't pass for
    // the other kind.
    src = make(12, 9, 888, [](u32 x, u32 y) { return ((x + 1) * 20) << 16 | ((y + 1) * 25) << 8 | ((x * y) & 0xFF); });
    dst = fill(40, 30, 888, 0x00ABCDEF);
    swrast_setdst(&sw, dst);
    swrast_setsrc(&sw, src);
  }
  // The frame holds the source copied at (x, y) (w x h of it) and the background elsewhere.
  void expectcopy(i32 x, i32 y, i32 w, i32 h) {
    // A failed ASSERT here returns from this helper alone; the calling test goes on. With w and h
    // of 0 no pixel counts as inside, so the whole target must be background.
    for (i32 j = 0; j < 30; j++)
      for (i32 i = 0; i < 40; i++) {
        bool in = i >= x && i < x + w && j >= y && j < y + h;
        u32 want = in ? swrasttest_get(src, i - x, j - y) : 0x00ABCDEFu;
        ASSERT_EQ(swrasttest_get(dst, i, j), want) << i << "," << j;
      }
  }
};

TEST_F(Calc3dPixels, NaturalSizeIsACopy) {
  for (u32 type : {11u, 12u, 13u, 15u, 16u}) {
    SCOPED_TRACE(testing::Message() << "type " << type);
    image_clear(dst, 0x00ABCDEF);
    calc3d q{};
    // Depth 50 equals z + front = 0 + 50, so the scale is 1 and the off-centre camera position
    // must not shift anything.
    calc3d_setcamera(&q, 7, 3, 0, 50);
    bool ok = type < 15 ? calc3d_projectx(&q, 5, 6, 12, 9, 50, 50) : calc3d_projecty(&q, 5, 6, 12, 9, 50, 50);
    ASSERT_TRUE(ok);
    switch (type) {
      case 11: swrast_drawplanex(&sw, &q); break;
      case 12: swrast_drawplanexbilinear(&sw, &q); break;
      case 13: swrast_drawplanexhalf(&sw, &q); break;
      case 15: swrast_drawplaney(&sw, &q); break;
      case 16: swrast_drawplaneybilinear(&sw, &q); break;
    }
    expectcopy(5, 6, 12, 9);
  }
  // A free quad on the object's own rectangle (right edge at x + W, bottom at
  // y + H - 1) lands every pixel in place; the filtered one also weighs in the
  // left edge's drift of 1/H per row, so only the nearest one is a copy.
  image_clear(dst, 0x00ABCDEF);
  calc3d fq{};
  calc3d_setquad(&fq, 3, 4, 3 + 12, 4, 3 + 12, 4 + 8, 3, 4 + 8);
  swrast_drawquad(&sw, &fq);
  expectcopy(3, 4, 12, 9);
  // The page at angle 0: its first w - 1 columns.
  image_clear(dst, 0x00ABCDEF);
  calc3d q{};
  calc3d_rotquad(&q, 12, 9, 0);
  swrast_drawpage(&sw, &q, 2, 1, 12, 9);
  // The width is 11 because a page 12 wide at angle 0 has its right edge at 11, while the height
  // stays the full 9 rows.
  expectcopy(2, 1, 11, 9);
}

TEST_F(Calc3dPixels, KeyedQuadSkipsZero) {
  // With the quad's corner at (3, 4), source pixel (4, 4) falls on target (7, 8), which must keep
  // the background; its right neighbour proves that the row was drawn.
  swrasttest_put(src, 4, 4, 0);
  calc3d q{};
  calc3d_setquad(&q, 3, 4, 3 + 12, 4, 3 + 12, 4 + 8, 3, 4 + 8);
  swrast_drawquadkey(&sw, &q);
  EXPECT_EQ(swrasttest_get(dst, 7, 8), 0x00ABCDEFu);
  EXPECT_EQ(swrasttest_get(dst, 8, 8), swrasttest_get(src, 5, 4));
}

// Zero divisors draw nothing: a camera changed to F = 0 after the projection,
// a page whose quad has no width, a plane with no real width.
TEST_F(Calc3dPixels, ZeroDivisorsDrawNothing) {
  calc3d q{};
  calc3d_setcamera(&q, 0, 0, 0, 50);
  ASSERT_TRUE(calc3d_projectx(&q, 0, 0, 12, 9, 40, 45));
  // F is z + front: 50 while projecting, so the quad is accepted, then -50 + 50 = 0 when the
  // renderers run.
  calc3d_setcamera(&q, 0, 0, -50, 50);
  swrast_drawplanex(&sw, &q);
  swrast_drawplanexbilinear(&sw, &q);
  swrast_drawplaney(&sw, &q);
  calc3d page{};
  calc3d_rotquad(&page, 1, 9, 0);  // overlap width 0
  swrast_drawpage(&sw, &page, 0, 0, 1, 9);
  swrast_drawpagefiltered(&sw, &page, 0, 0, 1, 9);
  expectcopy(0, 0, 0, 0);
}

// The dry run marks exactly what the renderer writes, for every effect type,
// on quads of every shape.
TEST_F(Calc3dPixels, CoverageIsWhatIsDrawn) {
  // The low bit keeps each source pixel nonzero, so the keyed renderer has nothing to skip and a
  // nonzero target pixel can stand for a written one.
  image* big = make(12, 9, 8888, [this](u32, u32) { return rand32() | 1; });
  swrast_setsrc(&sw, big);
  for (int trial = 0; trial < 200; trial++) {
    // Cycles through the ten types, giving each 20 of the 200 trials.
    u32 type = (u32[]){9, 10, 11, 12, 13, 15, 16, 19, 20, 21}[trial % 10];
    calc3d q{};
    calc3d_setcamera(&q, static_cast<i32>(rand32() % 40), static_cast<i32>(rand32() % 30), 0, 60);
    // Positions start at -5 and x + w can reach 44, so shapes also hang over the target's edges.
    i32 x = static_cast<i32>(rand32() % 30) - 5, y = static_cast<i32>(rand32() % 20) - 5;
    i32 w = 1 + static_cast<i32>(rand32() % 20), h = 1 + static_cast<i32>(rand32() % 16);
    i32 z1 = 30 + static_cast<i32>(rand32() % 60), z2 = 30 + static_cast<i32>(rand32() % 60);
    if (type == 9 || type == 10) calc3d_rotquad(&q, w, h, static_cast<i32>(rand32() % 90));
    // The result is ignored on purpose: depths from 30 to 89 often differ by more than the size,
    // and a refused projection must still give a mask that agrees with the picture.
    if (type >= 11 && type <= 13) calc3d_projectx(&q, x, y, w, h, z1, z2);
    if (type == 15 || type == 16) calc3d_projecty(&q, x, y, w, h, z1, z2);
    if (type >= 19) {
      i32 c[6];
      // Corners are independent values from -5 to 44, so quads may be concave, crossed or flat.
      for (i32& v : c) v = static_cast<i32>(rand32() % 50) - 5;
      calc3d_setquad(&q, x, y, c[0], c[1], c[2], c[3], c[4], c[5]);
    }
    image_clear(dst, 0);
    switch (type) {
      case 9: swrast_drawpage(&sw, &q, x, y, w, h); break;
      case 10: swrast_drawpagefiltered(&sw, &q, x, y, w, h); break;
      case 11: swrast_drawplanex(&sw, &q); break;
      case 12: swrast_drawplanexbilinear(&sw, &q); break;
      case 13: swrast_drawplanexhalf(&sw, &q); break;
      case 15: swrast_drawplaney(&sw, &q); break;
      case 16: swrast_drawplaneybilinear(&sw, &q); break;
      case 19: swrast_drawquad(&sw, &q); break;
      case 20: swrast_drawquadbilinear(&sw, &q); break;
      case 21: swrast_drawquadkey(&sw, &q); break;
    }
    // A fresh mask for each trial, 40 bytes per row like the target, so one index addresses the
    // same pixel in both.
    std::vector<u8> mask(40 * 30, 0);
    calc3d_coverage(&sw, type, &q, x, y, w, h, mask.data(), 0, 0, 40, 30);
    for (u32 i = 0; i < 40 * 30; i++)
      ASSERT_EQ(mask[i] != 0, image_pix32(dst)[i] != 0) << "type " << type << " trial " << trial << " pixel " << i;
  }
}

}  // namespace
