// The rasteriser: exact pixels of small fills on 32 x 32 images, the pixel
// writes of each mode, the edge walk against the plain Bresenham walk, and
// clipping (a list drawn into an image equals the crop of the same list drawn
// moved into a larger one).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "graphics/stroke.h"
#include "graphics/vector.h"
#include "image/image.h"
#include "runtime/memory.h"
#include "support/allocfail.h"
#include "support/testutil.h"
#include "vector_fixture.h"

namespace {

struct VectorFill : vectortest_fixture {
  void square(i32 x0, i32 y0, i32 x1, i32 y1, bool clockwise = true) {
    vector_beginpath(&v, x0, y0);
    if (clockwise) {
      vector_drawlineto(&v, x1, y0);
      vector_drawlineto(&v, x1, y1);
      vector_drawlineto(&v, x0, y1);
    } else {
      vector_drawlineto(&v, x0, y1);
      vector_drawlineto(&v, x1, y1);
      vector_drawlineto(&v, x1, y0);
    }
    vector_endpath(&v);
  }
  // The set of pixels whose value is not `empty`, as "x,y" marks on a grid.
  std::string mask(u32 empty = 0) const {
    std::string s;
    for (u32 y = 0; y < im.height; y++) {
      for (u32 x = 0; x < im.width; x++) s += px(x, y) != empty ? '#' : '.';
      s += '\n';
    }
    return s;
  }
  // Draws what build adds into a size x size image and, moved by size, into
  // one three times as large; each pixel of the first must equal its
  // counterpart in the second. Returns how many pixels are not bg.
  u32 crop(u32 size, u32 bg, const std::function<void(vectorgraphic*)>& build) {
    vectorgraphic big;
    vector_init(&big, &m);
    image large;
    image_init(&large, &m);
    vector_reset(&v);
    vector_dimension(&v, 3 * size, 3 * size);
    vector_dimension(&big, 3 * size, 3 * size);
    vector_offset(&big, static_cast<i32>(size), static_cast<i32>(size));
    build(&v);
    build(&big);
    canvas(size, size, PIXFMT_8888, bg);
    image_create(&large, 3 * size, 3 * size, PIXFMT_8888, 0);
    image_clear(&large, bg);
    vector_render(&v, &im);
    vector_render(&big, &large);
    u32 covered = 0;
    const i32 s = static_cast<i32>(size);
    for (i32 y = 0; y < s && !HasFailure(); y++)
      for (i32 x = 0; x < s; x++) {
        u32 got = px(x, y);
        EXPECT_EQ(got, image_getpixel(&large, x + s, y + s)) << x << "," << y;
        if (HasFailure()) break;
        covered += got != bg;
      }
    image_free(&large);
    vector_reset(&big);
    return covered;
  }
  static std::string rectmask(u32 w, u32 h, u32 x0, u32 y0, u32 x1, u32 y1) {
    std::string s;
    for (u32 y = 0; y < h; y++) {
      for (u32 x = 0; x < w; x++) s += x >= x0 && x < x1 && y >= y0 && y < y1 ? '#' : '.';
      s += '\n';
    }
    return s;
  }
};

TEST_F(VectorFill, SquareUnsmoothedSetsExactlyItsPixels) {
  vector_color(&v, 0x3366CC);
  vector_nosmooth(&v);
  vector_fill(&v);
  square(10, 10, 20, 20);
  for (u32 fmt : {PIXFMT_8888, PIXFMT_888, PIXFMT_80}) {
    canvas(32, 32, fmt);
    vector_render(&v, &im);
    EXPECT_EQ(mask(), rectmask(32, 32, 10, 10, 20, 20)) << fmt;
    EXPECT_EQ(px(15, 15), fmt == PIXFMT_80 ? 0xFFu : 0xFF3366CCu) << fmt;
  }
  EXPECT_EQ(v.fillleft, 9u);  // the pixels written reach one beyond the spans
  EXPECT_EQ(v.fillright, 21u);
  EXPECT_EQ(v.filltop, 10u);
  EXPECT_EQ(v.fillbottom, 19u);
}

TEST_F(VectorFill, SmoothInteriorIsOpaqueAndEdgesAreFractions) {
  vector_color(&v, 0xFF0000);
  vector_fill(&v);
  square(10, 10, 20, 20);
  // A half-pixel sliver and a quarter-pixel one inside one pixel column each.
  vector_beginpathfix(&v, 25 << 16, 4 << 16);
  vector_lineto(&v, (25 << 16) + 0x8000, 4 << 16);
  vector_lineto(&v, (25 << 16) + 0x8000, 28 << 16);
  vector_lineto(&v, 25 << 16, 28 << 16);
  vector_endpath(&v);
  vector_beginpathfix(&v, (28 << 16) + 0x4000, 4 << 16);
  vector_lineto(&v, (28 << 16) + 0x8000, 4 << 16);
  vector_lineto(&v, (28 << 16) + 0x8000, 28 << 16);
  vector_lineto(&v, (28 << 16) + 0x4000, 28 << 16);
  vector_endpath(&v);
  canvas(32, 32);
  vector_render(&v, &im);
  for (i32 y = 11; y < 19; y++)
    for (i32 x = 11; x < 19; x++) ASSERT_EQ(px(x, y), 0xFFFF0000u) << x << "," << y;
  EXPECT_EQ(px(9, 15), 0u);
  EXPECT_EQ(px(20, 15), 0u);
  EXPECT_EQ(px(15, 20), 0u);
  // Half and quarter coverage: their areas.
  EXPECT_EQ(alphaat(25, 16), 128u);
  EXPECT_EQ(alphaat(28, 16), 64u);
  EXPECT_EQ(alphaat(24, 16), 0u);
  EXPECT_EQ(alphaat(26, 16), 0u);
}

// Non-zero winding: opposite directions cut a hole, the same direction fills.
TEST_F(VectorFill, NestedSquaresFollowTheWindingRule) {
  for (bool same : {false, true}) {
    vector_reset(&v);
    vector_nosmooth(&v);
    vector_fill(&v);
    vector_beginpath(&v, 4, 4);
    vector_drawlineto(&v, 28, 4);
    vector_drawlineto(&v, 28, 28);
    vector_drawlineto(&v, 4, 28);
    if (same) {
      vector_moveto(&v, 10, 10);
      vector_drawlineto(&v, 22, 10);
      vector_drawlineto(&v, 22, 22);
      vector_drawlineto(&v, 10, 22);
    } else {
      vector_moveto(&v, 10, 10);
      vector_drawlineto(&v, 10, 22);
      vector_drawlineto(&v, 22, 22);
      vector_drawlineto(&v, 22, 10);
    }
    vector_endpath(&v);
    canvas(32, 32);
    vector_render(&v, &im);
    std::string expect = rectmask(32, 32, 4, 4, 28, 28);
    if (!same)
      for (u32 y = 10; y < 22; y++)
        for (u32 x = 10; x < 22; x++) expect[y * 33 + x] = '.';
    EXPECT_EQ(mask(), expect) << (same ? "same direction" : "opposite directions");
  }
}

// Non-zero winding counts how often an outline goes round, not how often it
// passes a vertex: a triangle traced once, twice and three times in one
// subpath is the same picture, shallow bottom edge and vertices included.
TEST_F(VectorFill, ARetracedOutlineIsTheSamePicture) {
  std::vector<u32> first;
  for (i32 times = 1; times <= 3; times++) {
    vector_reset(&v);
    vector_fill(&v);
    vector_beginpathfix(&v, 0x28000, 0x154000);
    for (i32 k = 0; k < times; k++) {
      vector_lineto(&v, 0x104000, 0x38000);
      vector_lineto(&v, 0x1DC000, 0x188000);
      vector_lineto(&v, 0x28000, 0x154000);
    }
    vector_endpath(&v);
    canvas(32, 32);
    vector_render(&v, &im);
    std::vector<u32> got(image_pix32(&im), image_pix32(&im) + 32 * 32);
    if (times == 1)
      first = got;
    else
      EXPECT_EQ(got, first) << times << " times";
  }
}

// A pixel gets its covered area, rounded: a rectangle whose bottom edge lies
// a quarter into row 10 gives that row 64 (255 / 4), and every other pixel
// is full or empty.
TEST_F(VectorFill, AnEdgeRowGetsItsArea) {
  vector_fill(&v);
  vector_beginpathfix(&v, 2 << 16, 2 << 16);
  vector_lineto(&v, 30 << 16, 2 << 16);
  vector_lineto(&v, 30 << 16, 0xA4000);
  vector_lineto(&v, 2 << 16, 0xA4000);
  vector_endpath(&v);
  canvas(32, 32);
  vector_render(&v, &im);
  for (i32 y = 0; y < 32; y++)
    for (i32 x = 0; x < 32; x++) {
      const u32 want = x < 2 || x >= 30 || y < 2 || y > 10 ? 0 : y == 10 ? 64 : 255;
      ASSERT_EQ(alphaat(x, y), want) << x << "," << y;
    }
}

// The pixel write of each mode on a fully covered pixel over a known one.
TEST_F(VectorFill, PixelWritesFollowSmoothAlphaAndSolidAlpha) {
  struct modecase {
    const char* name;
    u32 fmt;
    bool smooth;
    u32 alpha, solid;
    u32 before, expect;
  } cases[] = {
      {"8888 smooth", PIXFMT_8888, true, 0, 0, 0x00102030, 0xFF4080C0},
      {"8888 solid alpha replaces", PIXFMT_8888, true, 0, 128, 0xFF102030, 0x804080C0},
      {"8888 smooth alpha 128 blends", PIXFMT_8888, true, 128, 0, 0x10102030, 0x90274F77},
      {"888 smooth alpha 128", PIXFMT_888, true, 128, 0, 0xFF102030, 0xFF274F77},
      {"8888 hard alpha 128", PIXFMT_8888, false, 128, 0, 0x00102030, 0xFF274F77},
      {"8888 hard", PIXFMT_8888, false, 0, 0, 0x00102030, 0xFF4080C0},
      {"80 smooth", PIXFMT_80, true, 0, 0, 0x00, 0xFF},
  };
  for (const modecase& c : cases) {
    vector_reset(&v);
    vector_color(&v, 0x4080C0);
    if (!c.smooth) vector_nosmooth(&v);
    if (c.alpha) vector_alpha(&v, c.alpha);
    if (c.solid) vector_solidalpha(&v, c.solid);
    vector_fill(&v);
    square(2, 2, 30, 30);
    canvas(32, 32, c.fmt, c.before);
    vector_render(&v, &im);
    EXPECT_EQ(px(16, 16), c.expect) << c.name;
    EXPECT_EQ(px(0, 0), c.fmt == PIXFMT_80 ? c.before & 0xFF : c.before) << c.name;
  }
}

TEST_F(VectorFill, BackgroundOnceAndUnfilledPathsAsLines) {
  vector_background(&v, 0x000080);
  vector_nofill(&v);
  vector_color(&v, 0xFFFFFF);
  vector_beginpath(&v, 2, 2);
  vector_drawlineto(&v, 12, 2);
  vector_endpath(&v);  // the line back is drawn over the first one
  vector_fill(&v);
  vector_beginpath(&v, 20, 20);  // a second path: no second background
  vector_drawlineto(&v, 22, 20);
  vector_drawlineto(&v, 22, 22);
  vector_endpath(&v);
  // A free-standing line and an unfilled path that returns to its start.
  v.bfill = 0;
  vector_moveto(&v, 0, 31);
  vector_drawlineto(&v, 31, 31);
  vector_addcmdimm2(&v, VECOP_BEGIN, 0, 160, 160);
  vector_addcmdimm2(&v, VECOP_LINETO, 0, 160, 160);
  vector_addcmd(&v, VECOP_END);
  canvas(32, 32, PIXFMT_8888, 0x11111111);
  vector_render(&v, &im);
  EXPECT_EQ(px(0, 0), 0xFF000080u);
  for (i32 x = 2; x <= 12; x++) EXPECT_EQ(px(x, 2), 0xFFFFFFFFu) << x;
  EXPECT_EQ(px(13, 2), 0xFF000080u);
  EXPECT_EQ(px(21, 20), 0xFFFFFFFFu);
  for (i32 x = 0; x < 32; x++) EXPECT_EQ(px(x, 31), 0xFFFFFFFFu) << x;
  EXPECT_EQ(px(10, 10), 0xFF000080u);
}

// The edge stepper gives, for each sub-row whose centre the edge passes, x at
// that centre in 1/256 pixel rounded half up (kept within +-2^30), worked
// here with plain division; for random edges, including ones that start and
// end outside the rows asked for, and very long ones, whose steps start at
// the first row asked for.
TEST(VectorEdgeWalk, GivesXAtEachSubRowCentre) {
  std::mt19937 rng(20);
  typedef std::map<i32, i32> rows;
  auto plain = [](i64 px, i64 py, i64 qx, i64 qy, i32 lo, i32 hi) {
    rows out;
    if (py > qy) {
      std::swap(px, qx);
      std::swap(py, qy);
    }
    for (i64 s = std::max<i64>(py, lo); s < qy && s <= hi; s++) {
      // x = 16 (px + (s + 1/2 - py) dx / dy), rounded: floor of (2 (s - py) + 1) 16 dx + dy over 2 dy.
      __int128 num = __int128(2 * (s - py) + 1) * 16 * (qx - px) + (qy - py), den = 2 * (qy - py);
      __int128 q = num / den;
      if (num % den < 0) q--;
      out[static_cast<i32>(s)] = static_cast<i32>(std::clamp<__int128>(16 * px + q, -(1 << 30), 1 << 30));
    }
    return out;
  };
  auto walk = [](i32 px, i32 py, i32 qx, i32 qy, i32 lo, i32 hi) {
    rows got;
    vector_walkedge(
        px, py, qx, qy, lo, hi,
        [](void* ctx, i32 y, i32 x) {
          rows& r = *static_cast<rows*>(ctx);
          EXPECT_EQ(r.count(y), 0u) << "row given twice";
          r[y] = x;
        },
        &got);
    return got;
  };
  for (int n = 0; n < 4000; n++) {
    i32 span = n % 3 == 0 ? 40 : (n % 3 == 1 ? 600 : 5000);
    std::uniform_int_distribution<i32> d(-span, span);
    i32 px = d(rng), py = d(rng), qx = d(rng), qy = d(rng);
    if (n % 7 == 0) qy = py;
    if (n % 11 == 0) qx = px;
    i32 lo = -span / 3, hi = span / 3;
    ASSERT_EQ(walk(px, py, qx, qy, lo, hi), plain(px, py, qx, qy, lo, hi))
        << px << "," << py << " -> " << qx << "," << qy;
  }
  for (auto e :
       {std::array<i32, 4>{-(1 << 27), 0, 1 << 27, 40}, std::array<i32, 4>{INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX},
        std::array<i32, 4>{5, -(1 << 30), -7, 1 << 30}}) {
    rows got = walk(e[0], e[1], e[2], e[3], 0, 99);
    EXPECT_GE(got.size(), 40u);
    EXPECT_EQ(got, plain(e[0], e[1], e[2], e[3], 0, 99));
  }
}

// Builds one of the clipping test's shapes, whole pixels from its own origin.
void clipshape(vectorgraphic* g, int which) {
  switch (which) {
    case 0:  // triangle through the top left corner
      vector_fill(g);
      vector_beginpath(g, -7, -5);
      vector_drawlineto(g, 25, 3);
      vector_drawlineto(g, 3, 30);
      vector_endpath(g);
      break;
    case 1:  // star with a hole over the right edge
      vector_fill(g);
      for (i32 k = 0; k < 5; k++) {
        i32 s, c;
        fix16_sincos((k * 144 - 90) * 65536, &s, &c);
        i32 x = (30 << 16) + 14 * c, y = (16 << 16) + 14 * s;
        if (k == 0)
          vector_beginpathfix(g, x, y);
        else
          vector_lineto(g, x, y);
      }
      vector_endpath(g);
      break;
    case 2:  // circle over the bottom edge
      vector_fill(g);
      vector_circle(g, 12, 30, 9);
      break;
    case 3:  // stroked ring over every edge
      vector_linewidth(g, 3);
      vector_circle(g, 16, 16, 18);
      vector_linewidthfix(g, 0x28000);
      vector_rect(g, -2, 3, 36, 20);
      break;
    default:  // stroked polyline with sharp joins
      vector_linewidth(g, 2);
      vector_beginpath(g, -5, 20);
      vector_drawlineto(g, 16, 2);
      vector_drawlineto(g, 20, 40);
      vector_drawlineto(g, 37, 10);
      vector_endpath(g);
      break;
  }
}

TEST_F(VectorFill, ClippedRenderEqualsTheCropOfALargerOne) {
  for (int which = 0; which < 5; which++) {
    for (bool smooth : {true, false}) {
      u32 covered = crop(32, 0x00203040, [&](vectorgraphic* g) {
        if (!smooth) vector_nosmooth(g);
        clipshape(g, which);
      });
      ASSERT_FALSE(HasFailure()) << which << " " << smooth;
      EXPECT_GT(covered, 20u) << which;
    }
  }
}

// Random triangles, stars and circles over the left or right side: a row
// cut at the side is drawn the general way, the same row of the larger image
// (whole, at most 15 pixels at each end) takes the way of rows between two
// chains. Both must give every pixel the same.
TEST_F(VectorFill, RowsCutAtTheSideEqualWholeRows) {
  std::mt19937 rng(133);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int n = 0; n < 300; n++) {
    double r = 3 + 37 * unit(rng), cx = (n % 2 ? 48 : 0) + (unit(rng) - 0.5) * r, cy = 48 * unit(rng),
           turn = 6.3 * unit(rng);
    i32 corners = n % 3 == 0 ? 3 : (n % 3 == 1 ? 10 : 64);
    crop(48, 0x80203040, [&](vectorgraphic* g) {
      vector_fill(g);
      vector_alpha(g, n % 3 == 0 ? 160 : 0);
      for (i32 k = 0; k < corners; k++) {
        double rr = corners == 10 && k % 2 ? r * 0.4 : r, a = turn + k * 6.283185307179586 / corners;
        i32 x = static_cast<i32>((cx + rr * cos(a)) * 65536), y = static_cast<i32>((cy + rr * sin(a)) * 65536);
        if (k == 0)
          vector_beginpathfix(g, x, y);
        else
          vector_lineto(g, x, y);
      }
      vector_endpath(g);
    });
    if (HasFailure()) FAIL() << "shape " << n;
  }
}

// A filled zigzag of 1000 long edges over the whole default drawing (a
// waveform, a chart): every column holds one edge from row 10 to row 990, so
// at height y each pixel is covered (y - 10) / 980 of its width. Every row
// is drawn with that coverage, and the edges' long runs cost no more memory
// than the rows they meet.
TEST_F(VectorFill, ALargeZigzagDrawsWhole) {
  vector_fill(&v);
  vector_beginpath(&v, 0, 10);
  for (i32 x = 1; x < 1000; x++) vector_drawlineto(&v, x, x % 2 ? 990 : 10);
  vector_drawlineto(&v, 999, 999);
  vector_drawlineto(&v, 0, 999);
  vector_endpath(&v);
  canvas(1000, 1000);
  testutil_capture cap;
  vector_render(&v, &im);
  EXPECT_EQ(cap.text(), "");
  for (i32 y = 0; y < 1000; y++) {
    const double want = y == 999 ? 0 : 255 * std::clamp((y + 0.5 - 10) / 980, 0.0, 1.0);
    i32 worst = 0, at = 0;
    for (i32 x = 0; x < 999; x++) {
      const i32 err = std::abs(static_cast<i32>(alphaat(x, y)) - static_cast<i32>(std::lround(want)));
      if (err > worst) {
        worst = err;
        at = x;
      }
    }
    ASSERT_LE(worst, 1) << "row " << y << " pixel " << at << " " << alphaat(at, y) << " want " << want;
    ASSERT_EQ(alphaat(999, y), 0u) << y;
  }
}

// Rows taken chain by chain in the order the chains keep must give the
// pixels, and the drawn region, of rows taken sub-row by sub-row, on paths
// whose rows meet many chains: dense charts of steep and upright edges
// meeting at their ends; a zigzag whose sweeps cross each other and whose closing edge
// crosses them all (blocks of crossing chains), the same closed by a flat
// edge that crosses more chains in one row than the filler keeps at hand; a
// star whose spikes come in and end inside rows; shallow edges across a
// dense zigzag; a random walk that crosses itself everywhere; subpaths that end at another height than they began;
// and a spike out to the far range.
TEST_F(VectorFill, RowsInChainOrderEqualRowsSubRowBySubRow) {
  typedef std::vector<std::array<i32, 2>> path;  // fix4
  std::vector<std::pair<const char*, std::vector<path>>> shapes;
  path chart, zigzag, flat, star, walk;
  for (i32 i = 0; i < 1200; i++) chart.push_back({32 + i * 1600 / 1200, i % 2 ? 120 * 16 : 3 * 16});
  chart.push_back({125 * 16, 126 * 16});
  chart.push_back({2 * 16, 126 * 16});
  // Denser still: runs of upright edges at one x between edges that lean
  // by a sixteenth of a pixel, one way and back.
  path dense;
  for (i32 i = 0; i < 1800; i++) dense.push_back({32 + i / 3, i % 2 ? 121 * 16 + 7 : 2 * 16 + 9});
  dense.push_back({92 * 16, 127 * 16});
  dense.push_back({2 * 16, 127 * 16});
  for (i32 i = 0; i < 1500; i++) {
    const i32 k = i % 1000;
    zigzag.push_back({32 + (k < 500 ? k : 999 - k) * 3, i % 2 ? 116 * 16 : 8 * 16});
  }
  flat = zigzag;
  flat.push_back({127 * 16, 62 * 16 + 5});
  flat.push_back({-3 * 16, 61 * 16 + 11});
  for (i32 i = 0; i < 800; i++) {
    const double a = M_PI * i / 400, r = i % 2 ? 24 : 60;
    star.push_back({static_cast<i32>(std::lround((64 + r * std::cos(a)) * 16)),
                    static_cast<i32>(std::lround((64 + r * std::sin(a)) * 16))});
  }
  std::mt19937 rng(48);
  std::uniform_int_distribution<i32> stepd(-64, 64);
  i32 x = 1024, y = 1024;
  for (i32 i = 0; i < 3000; i++) {
    x = std::clamp(x + stepd(rng), -48, 128 * 16 + 48);
    y = std::clamp(y + stepd(rng), -48, 128 * 16 + 48);
    walk.push_back({x, y});
  }
  // Shallow edges back and forth across a dense zigzag: each crosses many
  // chains in one row, some just after others crossed among themselves.
  path hatch = zigzag;
  hatch.resize(1000);
  for (i32 i = 0; i < 40; i++) hatch.push_back({i % 2 ? -40 : 2100, 200 + i * 42 + (i % 3) * 5});
  shapes = {{"chart", {chart}},
            {"dense", {dense}},
            {"hatch", {hatch}},
            {"zigzag", {zigzag}},
            {"flat", {flat}},
            {"star", {star}},
            {"walk", {walk}},
            {"open", {{{160, 160}, {1800, 300}, {900, 1900}}, {{400, 1500}, {1900, 1700}, {1000, 200}, {300, 900}}}},
            {"far", {{{160, 160}, {1 << 26, 1000}, {1900, 1200}, {300, 1900}, {1000, 300}, {200, 1300}}}}};
  for (const auto& [name, subpaths] : shapes) {
    vector_reset(&v);
    vector_dimension(&v, 128, 128);
    vector_fill(&v);
    bool first = true;
    for (const path& p : subpaths) {
      for (size_t k = 0; k < p.size(); k++) {
        const i32 px = p[k][0] << 12, py = p[k][1] << 12;
        if (k > 0)
          vector_lineto(&v, px, py);
        else if (first)
          vector_beginpathfix(&v, px, py);
        else
          vector_movetofix(&v, px, py);
      }
      first = false;
    }
    vector_endpath(&v);
    std::vector<u32> pics[2];
    u32 regions[2][4];
    for (i32 ordered = 1; ordered >= 0; ordered--) {
      vector_setorderedrows(ordered != 0);
      canvas(128, 128, PIXFMT_8888, 0x10203040);
      vector_render(&v, &im);
      pics[ordered].assign(image_pix32(&im), image_pix32(&im) + 128 * 128);
      regions[ordered][0] = v.fillleft;
      regions[ordered][1] = v.filltop;
      regions[ordered][2] = v.fillright;
      regions[ordered][3] = v.fillbottom;
    }
    vector_setorderedrows(true);
    u32 drawn = 0;
    for (u32 i = 0; i < 128 * 128; i++) {
      ASSERT_EQ(pics[1][i], pics[0][i]) << name << " pixel " << i % 128 << "," << i / 128;
      drawn += pics[1][i] != 0x10203040;
    }
    EXPECT_GT(drawn, 500u) << name;
    EXPECT_EQ(std::vector<u32>(regions[1], regions[1] + 4), std::vector<u32>(regions[0], regions[0] + 4)) << name;
  }
}

// Filling and stroking under refused pages: a refused fill draws nothing and
// leaks nothing; the next render draws in full.
TEST(VectorFillAllocFail, FillsFailCleanly) {
  vectorgraphic g{};
  image pic{};
  allocfail_sweep({[&](memory* mem) {
                     vector_init(&g, mem);
                     image_init(&pic, mem);
                     image_create(&pic, 200, 200, PIXFMT_8888, 0);
                     vector_dimension(&g, 200, 200);
                     vector_fill(&g);
                     for (i32 i = 0; i < 30; i++) vector_circle(&g, 100, 100, 90 - 3 * i);
                     vector_nofill(&g);
                     vector_linewidth(&g, 3);
                   },
                   [&] {
                     vector_rect(&g, 10, 10, 100, 50);
                     vector_circle(&g, 50, 50, 20);
                     image_clear(&pic, 0);
                     vector_render(&g, &pic);
                     return image_getpixel(&pic, 100, 100) == 0xFF00FF00u && image_getpixel(&pic, 10, 30) != 0;
                   },
                   [&](bool) {
                     image_clear(&pic, 0);
                     vector_render(&g, &pic);
                     EXPECT_EQ(image_getpixel(&pic, 100, 100), 0xFF00FF00u);
                   },
                   [&] {
                     image_free(&pic);
                     vector_reset(&g);
                   }});
}

}  // namespace
