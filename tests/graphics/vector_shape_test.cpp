// Outlines, arcs and shapes: the stroker's rings as words and pixels, the
// points of arcs, circles and Béziers against the same curves worked in
// double precision, and the shapes' rings.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "graphics/stroke.h"
#include "graphics/vector.h"
#include "support/testutil.h"
#include "vector_fixture.h"

namespace {

struct pt {
  double x, y;
};

struct VectorShape : vectortest_fixture {
  // The points of the line commands from word index from on, in pixels.
  std::vector<pt> linepoints(u32 from, u32 op = VECOP_LINETO) const {
    std::vector<pt> out;
    for (u32 i = from; i + 2 < v.used;) {
      u32 o = v.words[i] & 0xFF;
      u32 n = (o == 1 || o == 6 || o == 9 || o == 13) ? 2 : (o == 5 || o == 10) ? 1 : 0;
      if (o == op) out.push_back({static_cast<i32>(v.words[i + 1]) / 16.0, static_cast<i32>(v.words[i + 2]) / 16.0});
      i += 1 + n;
    }
    return out;
  }
};

u32 W(i32 pixels16) { return static_cast<u32>(pixels16); }

// A square of side 20 at width 4: a ring 2 pixels outside and inside, the
// inner side reversed, between op 7 and op 8.
TEST_F(VectorShape, StrokedSquareIsASharpRing) {
  vector_linewidth(&v, 4);
  u32 start = v.used;
  vector_beginpath(&v, 10, 10);
  vector_drawlineto(&v, 20, 10);  // collinear: no vertex of its own
  vector_drawlineto(&v, 30, 10);
  vector_drawlineto(&v, 30, 30);
  vector_drawlineto(&v, 10, 30);
  vector_endpath(&v);
  std::vector<u32> got(v.words + start, v.words + v.used);
  std::vector<u32> expect = {7,      1,      W(128), W(128), 6,      W(512), W(128), 6,      W(512), W(512), 6,
                             W(128), W(512), 6,      W(128), W(128), 9,      W(192), W(192), 6,      W(192), W(448),
                             6,      W(448), W(448), 6,      W(448), W(192), 6,      W(192), W(192), 2,      8};
  EXPECT_EQ(got, expect);
  canvas(40, 40);
  vector_render(&v, &im);
  for (i32 x = 0; x < 40; x++) {
    bool ring = (x >= 8 && x < 12) || (x >= 28 && x < 32);
    EXPECT_EQ(alphaat(x, 20), ring ? 255u : 0u) << x;
  }
  EXPECT_GE(alphaat(8, 8), 240u);  // sharp corner (its first sub-row is a vertex row)
}

TEST_F(VectorShape, TwoSubpathsGiveTwoRingsInOneFill) {
  vector_linewidth(&v, 2);
  vector_beginpath(&v, 2, 2);
  vector_drawlineto(&v, 10, 2);
  vector_drawlineto(&v, 10, 10);
  vector_moveto(&v, 20, 20);
  vector_drawlineto(&v, 30, 20);
  vector_drawlineto(&v, 30, 30);
  vector_endpath(&v);
  u32 fills = 0, ends = 0, begins = 0, moves = 0;
  for (u32 i = 0; i < v.used;) {
    u32 o = v.words[i] & 0xFF;
    fills += o == 7;
    ends += o == 2;
    begins += o == 1;
    moves += o == 9;
    i += (o == 1 || o == 6 || o == 9) ? 3 : (o == 10 ? 2 : 1);
  }
  EXPECT_EQ(fills, 1u);
  EXPECT_EQ(ends, 2u);
  EXPECT_EQ(begins, 2u);
  EXPECT_EQ(moves, 2u);
  EXPECT_EQ(v.words[v.used - 1], 8u);
}

// A path that doubles back turns straight back at both ends: each side
// crosses over there, so the line is drawn as a band with square ends, as
// wide as the line (rows 3 and 6 are half inside).
TEST_F(VectorShape, ADoubledBackPathDrawsItsBand) {
  vector_linewidth(&v, 3);
  vector_beginpath(&v, 5, 5);
  vector_drawlineto(&v, 25, 5);
  vector_endpath(&v);
  canvas(32, 32);
  vector_render(&v, &im);
  for (i32 y = 0; y < 32; y++)
    for (i32 x = 0; x < 32; x++) {
      const u32 want = x < 5 || x >= 25 || y < 3 || y > 6 ? 0 : y == 3 || y == 6 ? 128 : 255;
      ASSERT_EQ(alphaat(x, y), want) << x << "," << y;
    }
}

// The inner side of a near reversal goes in to the vertex: its mitre would
// lie far back on the wrong side and cut the next edges' band away. Every
// pixel whose centre lies within 0.75 of the closing edge (away from its
// ends) is inside the width-3 band there, so it is full.
TEST_F(VectorShape, ANearReversalKeepsTheNextEdgesWidth) {
  const pt p[] = {{37.25, 46.8125}, {18.8125, 38.1875}, {19.6875, 36.9375}, {18.8125, 14.8125}, {18.4375, 14.0625}};
  vector_dimension(&v, 64, 64);
  vector_linewidth(&v, 3);
  vector_beginpathfix(&v, static_cast<i32>(p[0].x * 65536), static_cast<i32>(p[0].y * 65536));
  for (i32 k = 1; k < 5; k++) vector_lineto(&v, static_cast<i32>(p[k].x * 65536), static_cast<i32>(p[k].y * 65536));
  vector_endpath(&v);
  canvas(64, 64);
  vector_render(&v, &im);
  const pt a = p[4], b = p[0];
  const double dx = b.x - a.x, dy = b.y - a.y, len = std::hypot(dx, dy);
  u32 checked = 0;
  for (i32 y = 0; y < 64; y++)
    for (i32 x = 0; x < 64; x++) {
      const double t = ((x + 0.5 - a.x) * dx + (y + 0.5 - a.y) * dy) / (len * len);
      const double d = std::fabs((x + 0.5 - a.x) * dy - (y + 0.5 - a.y) * dx) / len;
      if (t < 0.1 || t > 0.9 || d > 0.75) continue;
      EXPECT_EQ(alphaat(x, y), 255u) << x << "," << y;
      checked++;
    }
  EXPECT_GT(checked, 40u);
}

// Mitres of near reversals lie far away but stay in range; the fill copes.
TEST_F(VectorShape, FarMitresAreClamped) {
  i32 p0[2] = {0, 0}, p1[2] = {16000, 0}, p2[2] = {16000, 0}, p3[2] = {0, 1};
  i32 x, y;
  ASSERT_TRUE(stroke_intersect(p0, p1, p2, p3, 40 << 16, &x, &y));
  EXPECT_EQ(x, (INT32_MAX >> 12) * 4096);
  vector_linewidth(&v, 40);
  vector_beginpath(&v, 0, 0);
  vector_drawlineto(&v, 1000, 0);
  vector_lineto(&v, 0, 1 << 12);
  vector_endpath(&v);
  // The spike's two sides cancel; what matters is that the far points are
  // filled safely (this runs under the sanitizers too).
  canvas(32, 32);
  vector_render(&v, &im);
  double far = 0;
  for (pt p : linepoints(0)) far = std::max(far, std::fabs(p.x));
  EXPECT_GT(far, 1000);
}

// Distance from p to the ellipse (centre c, radii, rotation phi in degrees),
// to first order.
double ellipsedistance(pt p, pt c, double rx, double ry, double phi) {
  double a = phi * M_PI / 180, dx = p.x - c.x, dy = p.y - c.y;
  double ux = (dx * cos(a) + dy * sin(a)) / rx, uy = (-dx * sin(a) + dy * cos(a)) / ry;
  double f = ux * ux + uy * uy - 1;
  double gx = 2 * ux / rx, gy = 2 * uy / ry;  // gradient in the turned frame
  return std::fabs(f) / std::sqrt(gx * gx + gy * gy);
}

// The end-point conversion worked in doubles, enlargement included.
void arccentre(pt p1, pt p2, double* rx, double* ry, double phi, int large, int sweep, pt* c) {
  double a = phi * M_PI / 180;
  for (;;) {
    double u1x = (p1.x * cos(a) + p1.y * sin(a)) / *rx, u1y = (-p1.x * sin(a) + p1.y * cos(a)) / *ry;
    double u2x = (p2.x * cos(a) + p2.y * sin(a)) / *rx, u2y = (-p2.x * sin(a) + p2.y * cos(a)) / *ry;
    double dx = u1x - u2x, dy = u1y - u2y, mx = (u1x + u2x) / 2, my = (u1y + u2y) / 2, q = dx * dx + dy * dy;
    double f = 1 / q - 0.25;
    if (f < 0) {
      *rx *= std::sqrt(q) / (20000.0 / 10001.0);
      *ry *= std::sqrt(q) / (20000.0 / 10001.0);
      continue;
    }
    double s = std::sqrt(f), cx, cy;
    if (large == sweep) {
      cx = mx - s * dy;
      cy = my + s * dx;
    } else {
      cx = mx + s * dy;
      cy = my - s * dx;
    }
    cx *= *rx;
    cy *= *ry;
    c->x = cx * cos(a) - cy * sin(a);
    c->y = cx * sin(a) + cy * cos(a);
    return;
  }
}

TEST_F(VectorShape, ArcPointsLieOnTheEllipse) {
  struct arccase {
    double x1, y1, x2, y2, rx, ry, phi;
    int large, sweep;
  } cases[] = {
      {0, -100, 0, 100, 100, 100, 0, 0, 0},
      {0, -100, 0, 100, 100, 100, 0, 0, 1},
      {10, 10, 30, 10, 10, 10, 0, 1, 1},
      {5, 5, 6, 6, 1, 1, 0, 0, 1},
      {0, 0, 100, 0, 1, 1, 0, 0, 0},
      {100, 200, 300, 250, 150, 80, 30, 1, 0},
      {100, 200, 300, 250, 150, 80, 330, 0, 0},
      {-500, 0, 2500, 700, 2000, 2000, 0, 0, 1},
      {0, 0, 1500, 40, 2000, 1200, 15, 1, 1},
      {3.5, 7.25, 3.75, 9, 1.5, 1, 45, 1, 0},
      {0, 0, 50, 50, 2000, 2000, 0, 0, 0},
      {40, 90, 41, 90, 700, 700, 0, 1, 0},
  };
  for (const arccase& c : cases) {
    vector_reset(&v);
    vector_fill(&v);
    vector_beginpathfix(&v, std::lround(c.x1 * 65536), std::lround(c.y1 * 65536));
    u32 from = v.used;
    vector_arcfix(&v, std::lround(c.x1 * 65536), std::lround(c.y1 * 65536), std::lround(c.x2 * 65536),
                  std::lround(c.y2 * 65536), std::lround(c.rx * 65536), std::lround(c.ry * 65536),
                  std::lround(c.phi * 65536), c.large, c.sweep);
    double rx = c.rx, ry = c.ry;
    pt centre;
    arccentre({c.x1, c.y1}, {c.x2, c.y2}, &rx, &ry, c.phi, c.large, c.sweep, &centre);
    std::vector<pt> pts = linepoints(from);
    ASSERT_GT(pts.size(), 2u) << c.x1 << "," << c.y1 << " r" << c.rx;
    double worst = 0;
    for (pt p : pts) worst = std::max(worst, ellipsedistance(p, centre, rx, ry, c.phi));
    // Points are kept in 1/16 pixel, the check is on 1/4.
    EXPECT_LE(worst, 0.25) << c.x1 << "," << c.y1 << " -> " << c.x2 << "," << c.y2 << " r " << c.rx << "/" << c.ry;
    // The last point lies near the end (one flattening step short of it).
    EXPECT_LT(std::hypot(pts.back().x - c.x2, pts.back().y - c.y2), 8.0);
  }
}

// The semicircle from (0,-100) to (0,100) passes (-100,0), or (100,0) with the
// sweep flag; radii 1 over 100 pixels become a half circle of about 50.
TEST_F(VectorShape, SemicirclesAndTooSmallRadii) {
  for (int sweep = 0; sweep < 2; sweep++) {
    vector_reset(&v);
    vector_fill(&v);
    vector_beginpath(&v, 0, -100);
    vector_drawarcto(&v, 0, 100, 100, 0, 0, 0, sweep);
    double extreme = sweep ? -1e9 : 1e9;
    for (pt p : linepoints(0)) extreme = sweep ? std::max(extreme, p.x) : std::min(extreme, p.x);
    EXPECT_NEAR(extreme, sweep ? 100 : -100, 1.0) << sweep;
  }
  vector_reset(&v);
  vector_fill(&v);
  vector_beginpath(&v, 0, 0);
  vector_drawarcto(&v, 100, 0, 1, 1, 0, 0, 1);
  double far = 0;
  for (pt p : linepoints(0)) far = std::max(far, std::hypot(p.x - 50, p.y));
  EXPECT_NEAR(far, 50.005, 0.1);

  vector_reset(&v);
  testutil_capture cap;
  vector_beginpath(&v, 0, 0);
  vector_drawarcto(&v, 10, 0, 5, 5, 0, 0, 0);
  EXPECT_EQ(cap.text(), "drawarcto no fill!\n");
  EXPECT_EQ(v.used, 3u);
}

TEST_F(VectorShape, BezierPointsLieOnTheCurve) {
  struct bcase {
    double p[8];
  } cases[] = {{{0, 0, 10, 40, 50, -20, 60, 10}},
               {{100.5, 3.25, -300, 800, 900, 900, 20, 1}},
               {{5, 5, 5.2, 5.1, 5.3, 5, 5.6, 5.4}},
               {{0, 0, 2000, 0, 2000, 2000, 0, 2000}}};
  for (const bcase& c : cases) {
    vector_reset(&v);
    vector_beginpathfix(&v, std::lround(c.p[0] * 65536), std::lround(c.p[1] * 65536));
    u32 from = v.used;
    i32 q[6];
    for (int i = 0; i < 6; i++) q[i] = static_cast<i32>(std::lround(c.p[2 + i] * 65536));
    vector_bezier(&v, q[0], q[1], q[2], q[3], q[4], q[5]);
    std::vector<pt> pts = linepoints(from);
    EXPECT_GE(pts.size(), 2u);
    auto at = [&](double t) {
      double a = 1 - t;
      return pt{a * a * a * c.p[0] + 3 * a * a * t * c.p[2] + 3 * a * t * t * c.p[4] + t * t * t * c.p[6],
                a * a * a * c.p[1] + 3 * a * a * t * c.p[3] + 3 * a * t * t * c.p[5] + t * t * t * c.p[7]};
    };
    for (pt p : pts) {
      double best = 1e9;
      for (int k = 0; k <= 20000; k++) {
        pt b = at(k / 20000.0);
        best = std::min(best, std::hypot(b.x - p.x, b.y - p.y));
      }
      ASSERT_LE(best, 0.25) << p.x << "," << p.y;
    }
  }
}

// Legs longer than 65536 pixels: the steps are capped at 65536, so the
// curve appends 65535 points, one 16.16 unit of t apart.
TEST_F(VectorShape, ALongBezierIsCappedAt65536Steps) {
  vector_beginpath(&v, -32000, -32000);
  u32 from = v.used;
  vector_bezier(&v, -32000 << 16, 32000 << 16, 32000 << 16, -32000 << 16, 32000 << 16, 32000 << 16);
  EXPECT_EQ(linepoints(from).size(), 65535u);
}

TEST_F(VectorShape, CirclesAndRectanglesAsRings) {
  // Width 3: a ring of radii r + 1 and r - 2; circles of radius 1 to 2000.
  for (i32 r : {1, 3, 20, 333, 2000}) {
    vector_reset(&v);
    vector_linewidth(&v, 3);
    vector_circle(&v, 50, 60, r);
    std::vector<pt> outer, inner;
    bool second = false;
    for (u32 i = 0; i < v.used;) {
      u32 o = v.words[i] & 0xFF;
      if (o == 9) second = true;
      if (o == 1 || o == 6 || o == 9)
        (second ? inner : outer)
            .push_back({static_cast<i32>(v.words[i + 1]) / 16.0, static_cast<i32>(v.words[i + 2]) / 16.0});
      i += (o == 1 || o == 6 || o == 9) ? 3 : (o == 10 ? 2 : 1);
    }
    ASSERT_FALSE(outer.empty());
    ASSERT_FALSE(inner.empty());
    for (pt p : outer) ASSERT_NEAR(std::hypot(p.x - 50, p.y - 60), r + 1, 0.25) << r;
    for (pt p : inner) ASSERT_NEAR(std::hypot(p.x - 50, p.y - 60), std::abs(r - 2), 0.25) << r;
    EXPECT_EQ(v.words[0], 10u);
    EXPECT_EQ(v.words[2], 7u);
    EXPECT_EQ(v.words[v.used - 1], 8u);
    EXPECT_EQ(v.bwidth, fix16{3 << 16});
    EXPECT_EQ(v.bfill, 0);
  }
  // Width 1: a plain circle path, then stroked.
  vector_reset(&v);
  vector_linewidth(&v, 1);
  vector_circle(&v, 16, 16, 10);
  canvas(32, 32);
  vector_render(&v, &im);
  EXPECT_EQ(alphaat(16, 16), 0u);
  EXPECT_GT(alphaat(16, 6), 100u);

  // rect (10, 10, 20, 20) at width 4: outer 8..32, inner 12..28, reversed.
  vector_reset(&v);
  vector_linewidth(&v, 4);
  vector_rect(&v, 10, 10, 20, 20);
  std::vector<u32> got(v.words + 2, v.words + v.used);
  std::vector<u32> expect = {7,      1,      W(128), W(128), 6,      W(512), W(128), 6,      W(512), W(512), 6,
                             W(128), W(512), 6,      W(128), W(128), 9,      W(192), W(192), 6,      W(192), W(448),
                             6,      W(448), W(448), 6,      W(448), W(192), 6,      W(192), W(192), 2,      8};
  EXPECT_EQ(got, expect);
}

TEST_F(VectorShape, ThickLinesAndPointLists) {
  vector_linewidth(&v, 4);
  vector_drawline(&v, 10, 20, 10, 0);  // drawn from the upper end
  std::vector<u32> got(v.words + 2, v.words + v.used);
  EXPECT_EQ(got, (std::vector<u32>{7, 1, W(192), W(0), 6, W(192), W(320), 6, W(128), W(320), 6, W(128), W(0), 6, W(192),
                                   W(0), 2, 8}));
  vector_reset(&v);
  vector_fill(&v);
  const i32 list[] = {0,       0,       10 << 16, 0,       10 << 16, 10 << 16, VECTOR_POLYNEXT,
                      2 << 16, 2 << 16, 4 << 16,  2 << 16, 4 << 16,  4 << 16,  VECTOR_POLYEND};
  vector_addpolygon(&v, 1, 1, list, sizeof list / 4);
  EXPECT_EQ(std::vector<u32>(v.words, v.words + v.used),
            (std::vector<u32>{7, 1,     W(16), W(16), 6,     W(176), W(16), 6,     W(176), W(176), 6,     W(16), W(16),
                              9, W(48), W(48), 6,     W(80), W(48),  6,     W(80), W(80),  6,      W(48), W(48), 2}));
  // A list cut short is read no further than its count.
  vector_reset(&v);
  vector_addpolygon(&v, 0, 0, list, 3);
  EXPECT_EQ(v.used, 3u);
}

}  // namespace
