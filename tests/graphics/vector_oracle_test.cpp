// Random polygons as a user would draw them: filled, against their exact
// area (worked here on 256 lines per pixel, exact in x); stroked, against
// cairo's stroke of the same points (tests/graphics/vector_oracle_cairo.py,
// skipped without python3-cairo). Points lie on the 1/16 pixel grid that
// lists hold, so all three see the same shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "graphics/vector.h"
#include "support/testutil.h"
#include "vector_fixture.h"

namespace {

constexpr u32 W = 64, H = 64;

struct pt {
  double x, y;
};
typedef std::vector<pt> polygon;

// Exact coverage of a closed polygon under the non-zero rule.
std::vector<double> exactarea(const polygon& p) {
  std::vector<double> a(W * H, 0);
  for (u32 row = 0; row < H; row++)
    for (int k = 0; k < 256; k++) {
      const double y = row + (k + 0.5) / 256;
      std::vector<std::pair<double, int>> xs;
      for (size_t i = 0; i < p.size(); i++) {
        const pt &s = p[i], &e = p[(i + 1) % p.size()];
        if ((s.y <= y && y < e.y) || (e.y <= y && y < s.y))
          xs.push_back({s.x + (y - s.y) * (e.x - s.x) / (e.y - s.y), e.y > s.y ? 1 : -1});
      }
      std::sort(xs.begin(), xs.end());
      int wind = 0;
      for (size_t i = 0; i + 1 < xs.size(); i++) {
        wind += xs[i].second;
        const double l = std::max(0.0, xs[i].first), r = std::min<double>(W, xs[i + 1].first);
        if (wind == 0 || l >= r) continue;
        for (u32 x = static_cast<u32>(l); x < W && x <= r; x++) {
          const double lo = std::max(l, static_cast<double>(x)), hi = std::min(r, x + 1.0);
          if (hi > lo) a[row * W + x] += (hi - lo) / 256;
        }
      }
    }
  return a;
}

// Random polygons of 3 to 9 points over and around the drawing, crossing
// themselves as they come; the first has a shallow edge (slope 0.054).
std::vector<polygon> randompolygons(u32 count, u32 seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<i32> coord(-4 * 16, 68 * 16), corners(3, 9);
  std::vector<polygon> out{{{2.5, 30.25}, {60.75, 33.4375}, {40.0, 50.5}}};
  while (out.size() < count) {
    polygon p;
    for (i32 k = corners(rng); k > 0; k--) p.push_back({coord(rng) / 16.0, coord(rng) / 16.0});
    out.push_back(p);
  }
  return out;
}

struct VectorOracle : vectortest_fixture {
  void draw(const polygon& p, i32 width16) {
    vector_reset(&v);
    vector_dimension(&v, W, H);
    if (width16 == 0) {
      vector_fill(&v);
    } else {
      vector_nofill(&v);
      vector_linewidthfix(&v, width16);
    }
    for (size_t k = 0; k < p.size(); k++) {
      const i32 x = static_cast<i32>(p[k].x * 65536), y = static_cast<i32>(p[k].y * 65536);
      if (k == 0)
        vector_beginpathfix(&v, x, y);
      else
        vector_lineto(&v, x, y);
    }
    vector_endpath(&v);
    canvas(W, H);
    vector_render(&v, &im);
  }
};

// Every pixel within 24 levels of its exact area, and on average within a
// quarter of a level over the pixels either touches.
TEST_F(VectorOracle, FilledPolygonsKeepTheirArea) {
  double errsum = 0;
  u32 touched = 0;
  const std::vector<polygon> shapes = randompolygons(60, 7);
  for (size_t n = 0; n < shapes.size(); n++) {
    const polygon& p = shapes[n];
    const std::vector<double> want = exactarea(p);
    draw(p, 0);
    for (u32 y = 0; y < H; y++)
      for (u32 x = 0; x < W; x++) {
        const double a = 255 * want[y * W + x], got = alphaat(x, y);
        if (got == 0 && a == 0) continue;
        const double err = std::fabs(got - a);
        ASSERT_LE(err, 24) << "polygon " << n << " pixel " << x << "," << y << " got " << got << " area " << a / 255;
        errsum += err;
        touched++;
      }
  }
  EXPECT_LE(errsum / touched, 0.25);
}

// Paths that turn straight back on themselves, with their widths in 1/16
// pixel: a line that runs on and back over part of itself before it turns
// away; a stem chart drawn as one path (a baseline, each stem up and back
// down, the baseline back to its start); an edge of 0.53 pixels followed by
// one straight back along it (on the list's grid: as points that round so).
// Each band of the path is drawn, whichever way its edges run.
const std::vector<std::pair<i32, polygon>>& reversals() {
  static const std::vector<std::pair<i32, polygon>> shapes = [] {
    std::vector<std::pair<i32, polygon>> out;
    out.push_back({64, {{10, 20}, {50, 20}, {30, 20}, {30, 50}}});
    polygon chart{{4, 56}};
    for (i32 k = 0; k < 9; k++) {
      const double x = 8 + 6 * k, top = 10 + (k * 23) % 37;
      chart.insert(chart.end(), {{x, 56}, {x, top}, {x, 56}});
    }
    chart.push_back({60, 56});
    out.push_back({32, chart});
    out.push_back({48, {{10, 20}, {40, 20}, {40.5, 20.1875}, {32.5, 17.1875}, {32.5, 40}}});
    return out;
  }();
  return shapes;
}

// Closed polygons stroked at widths 1 to 9, then the reversals: every pixel
// that cairo covers whole and that lies well inside the band of one of the
// edges is covered whole here too, whatever the joins around it do (a sharp
// turn's inner side must not cut into the neighbouring bands, a turn straight
// back must not cancel the bands on either side). Where the path turns
// straight back cairo bevels as we do, and the pictures agree pixel for pixel
// but for the edges' rounding.
TEST_F(VectorOracle, StrokesCoverTheirEdgesBands) {
  std::string out;
  if (!testutil_python("import cairo\n", "", &out)) GTEST_SKIP() << "python3-cairo is missing";
  std::mt19937 rng(11);
  std::uniform_int_distribution<i32> width(16, 9 * 16);
  std::vector<polygon> shapes = randompolygons(80, 13);
  std::vector<i32> widths;
  for (size_t n = 0; n < shapes.size(); n++) widths.push_back(width(rng));
  shapes.push_back({{37.25, 46.8125}, {18.8125, 38.1875}, {19.6875, 36.9375}, {18.8125, 14.8125}, {18.4375, 14.0625}});
  widths.push_back(48);
  const size_t firstreversal = shapes.size();
  for (const auto& [w, p] : reversals()) {
    shapes.push_back(p);
    widths.push_back(w);
  }
  std::ostringstream in;
  in << W << " " << H << "\n";
  for (size_t n = 0; n < shapes.size(); n++) {
    in << widths[n] / 16.0;
    for (const pt& q : shapes[n]) in << " " << q.x << " " << q.y;
    in << "\n";
  }
  ASSERT_TRUE(
      testutil_python(testutil_readfile(TEST_SOURCE_DIR "/tests/graphics/vector_oracle_cairo.py"), in.str(), &out));
  std::istringstream theirs(out);
  for (size_t n = 0; n < shapes.size(); n++) {
    const polygon& p = shapes[n];
    draw(p, widths[n] << 12);
    const double h = widths[n] / 32.0;
    double diff = 0;
    for (u32 y = 0; y < H; y++)
      for (u32 x = 0; x < W; x++) {
        u32 cairo;
        ASSERT_TRUE(theirs >> cairo);
        // The pixel's centre is more than a half diagonal inside the band.
        bool inside = false;
        for (size_t i = 0; i < p.size() && !inside; i++) {
          const pt &a = p[i], &b = p[(i + 1) % p.size()];
          const double dx = b.x - a.x, dy = b.y - a.y, len = dx * dx + dy * dy;
          if (len == 0) continue;
          const double t = ((x + 0.5 - a.x) * dx + (y + 0.5 - a.y) * dy) / len;
          if (t < 0 || t > 1) continue;
          inside = std::fabs((x + 0.5 - a.x) * dy - (y + 0.5 - a.y) * dx) / std::sqrt(len) < h - 0.75;
        }
        if (cairo == 255 && inside) {
          ASSERT_GE(alphaat(x, y), 231u) << "polygon " << n << " width " << widths[n] / 16.0 << " pixel " << x << ","
                                         << y;
        }
        if (n >= firstreversal) {
          const double d = std::fabs(double(alphaat(x, y)) - cairo);
          EXPECT_LE(d, 24) << "reversal " << n - firstreversal << " pixel " << x << "," << y;
          diff += d;
        }
      }
    if (n >= firstreversal) {
      EXPECT_LE(diff / (W * H), 0.25) << "reversal " << n - firstreversal;
    }
  }
}

}  // namespace
