// The filler against exact coverage (tests/graphics/vector_coverage_oracle.py,
// python3 alone): away from edges a smoothed pixel is exactly full or empty,
// near them its error is bounded, a shape's total coverage is its area, and
// an unsmoothed pixel is set or clear wherever its area says so clearly.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "graphics/vector.h"
#include "support/testutil.h"
#include "vector_fixture.h"

namespace {

// Turns the command list back into polygons, so that the oracle measures the coordinates the list
// stores rather than those the shape asked for.
struct VectorCoverage : vectortest_fixture {
  // The list's subpaths as the oracle's input lines.
  std::string polygons(u32 w, u32 h) const {
    std::ostringstream s;
    s << w << " " << h;
    for (u32 i = 0; i < v.used;) {
      u32 o = v.words[i] & 0xFF;
      // The number of operand words after each opcode. A wrong count would make the loop read a
      // coordinate as the next opcode.
      u32 n = (o == 1 || o == 6 || o == 9 || o == 13) ? 2 : (o == 5 || o == 10) ? 1 : 0;
      if (o == 1 || o == 9) s << "\n";
      // Opcodes 1 and 9 start a new line with their point and 6 adds a point to it. Stored
      // coordinates are sixteenths of a pixel, so 168 prints as 10.5.
      if (o == 1 || o == 9 || o == 6)
        s << static_cast<i32>(v.words[i + 1]) / 16.0 << " " << static_cast<i32>(v.words[i + 2]) / 16.0 << " ";
      i += 1 + n;
    }
    s << "\n";
    return s.str();
  }
};

// Tips lie on radius r, starting straight up because y grows downwards. With hole set, each line
// skips a tip (angles -90, 54, 198 and so on), so the outline crosses itself and goes round the
// centre twice.
void star(vectorgraphic* g, double cx, double cy, double r, bool hole) {
  const int pts = 5;
  for (int k = 0; k < pts; k++) {
    int step = hole ? 2 : 1;
    double a = (k * 72.0 * step - 90) * M_PI / 180, rr = r;
    i32 x = static_cast<i32>(std::lround((cx + rr * cos(a)) * 65536)),
        y = static_cast<i32>(std::lround((cy + rr * sin(a)) * 65536));
    if (k == 0)
      vector_beginpathfix(g, x, y);
    else
      vector_lineto(g, x, y);
    if (!hole) {  // a plain star: inner points between the tips
      double b = (k * 72.0 + 36 - 90) * M_PI / 180;
      // Inner points sit at 0.4 r, halfway in angle between this tip and the next, so the plain
      // outline never crosses itself.
      vector_lineto(g, static_cast<i32>(std::lround((cx + 0.4 * r * cos(b)) * 65536)),
                    static_cast<i32>(std::lround((cy + 0.4 * r * sin(b)) * 65536)));
    }
  }
  vector_endpath(g);
}

// A square with a smaller one inside, turning the same way or the other.
void nested(vectorgraphic* g, bool same) {
  vector_beginpath(g, 4, 4);
  vector_drawlineto(g, 44, 4);
  vector_drawlineto(g, 44, 44);
  vector_drawlineto(g, 4, 44);
  // 14.5 and 31.5: the inner edges run through the middle of pixels, so in the opposite case they
  // leave half-covered pixels to check.
  const i32 a = 0xE8000, b = 0x1F8000;
  vector_movetofix(g, a, a);
  // Swapping the second and fourth corners reverses the turn. By the non-zero rule the same turn
  // leaves the full 1600 square pixels covered; the opposite one cuts out 17 * 17, leaving 1311.
  vector_lineto(g, same ? b : a, same ? a : b);
  vector_lineto(g, b, b);
  vector_lineto(g, same ? a : b, same ? b : a);
  vector_endpath(g);
}

TEST_F(VectorCoverage, SmoothedAlphaFollowsTheExactArea) {
  struct shape {
    const char* name;
    std::function<void(vectorgraphic*)> build;
    bool total;  // area of 50 px^2 or more and at least 4 px thick
  } shapes[] = {
      {"whole square", [](vectorgraphic* g) { vector_rect(g, 8, 8, 20, 20); }, true},
      {"fractional square",
       [](vectorgraphic* g) {
         // Some of these coordinates are no whole number of sixteenths (0x51C00 is 5.109375), so
         // the list cannot hold them exactly.
         vector_beginpathfix(g, 0x83000, 0x51C00);
         vector_lineto(g, 0x1D4800, 0x51C00);
         vector_lineto(g, 0x1D4800, 0x1E2000);
         vector_lineto(g, 0x83000, 0x1E2000);
         vector_endpath(g);
       },
       true},
      {"triangle",
       [](vectorgraphic* g) {
         vector_beginpathfix(g, 0x30000, 0x28000);
         vector_lineto(g, 0x2C4000, 0xA0000);
         vector_lineto(g, 0x110000, 0x2B8000);
         vector_endpath(g);
       },
       true},
      {"half-pixel sliver",
       [](vectorgraphic* g) {
         // Half a pixel wide and 36 high, an area of 18, too small for the total check.
         vector_beginpathfix(g, 0xA0000, 0x40000);
         vector_lineto(g, 0xA8000, 0x40000);
         vector_lineto(g, 0xA8000, 0x280000);
         vector_lineto(g, 0xA0000, 0x280000);
         vector_endpath(g);
       },
       false},
      {"one-pixel diagonal bar",
       [](vectorgraphic* g) {
         // Its area is 70, but it is only about 1.4 pixels thick, so nearly every pixel it touches
         // is an edge pixel and the total check is left out.
         vector_beginpath(g, 4, 5);
         vector_drawlineto(g, 5, 4);
         vector_drawlineto(g, 40, 39);
         vector_drawlineto(g, 39, 40);
         vector_endpath(g);
       },
       false},
      {"circle of 20", [](vectorgraphic* g) { vector_circle(g, 24, 24, 20); }, true},
      {"star", [](vectorgraphic* g) { star(g, 24, 25, 21, false); }, true},
      {"star with a hole", [](vectorgraphic* g) { star(g, 24, 25, 21, true); }, true},
      {"nested squares, opposite", [](vectorgraphic* g) { nested(g, false); }, true},
      {"nested squares, same", [](vectorgraphic* g) { nested(g, true); }, true},
      {"stroked ring",
       [](vectorgraphic* g) {
         // The loop turns filling on before it calls build, so the ring has to turn it off itself.
         vector_nofill(g);
         vector_linewidth(g, 5);
         vector_circle(g, 24, 24, 16);
       },
       true},
      {"across every edge",
       [](vectorgraphic* g) {
         // Corners lie beyond all four sides, from -4.5 to 55.5 across and -6.5 to 53.5 down; both
         // totals count only pixels inside the 48 x 48 image.
         vector_beginpathfix(g, -0x48000, 0x18000);
         vector_lineto(g, 0x188000, -0x68000);
         vector_lineto(g, 0x378000, 0x1A0000);
         vector_lineto(g, 0x1C0000, 0x358000);
         vector_lineto(g, -0x28000, 0x2A0000);
         vector_endpath(g);
       },
       true},
  };
  const u32 W = 48, H = 48;
  for (const shape& s : shapes) {
    for (bool smooth : {true, false}) {
      vector_reset(&v);
      vector_dimension(&v, W, H);
      if (!smooth) vector_nosmooth(&v);
      vector_fill(&v);
      s.build(&v);
      // The oracle measures the outlines as filled areas, so the render must fill too, even when
      // build left filling off.
      if (v.bfill == 0) v.bfill = 1;
      canvas(W, H);
      vector_render(&v, &im);
      std::string out;
      ASSERT_TRUE(testutil_python(testutil_readfile(TEST_SOURCE_DIR "/tests/graphics/vector_coverage_oracle.py"),
                                  polygons(W, H), &out))
          << s.name;
      std::istringstream in(out);
      double total = 0, ours = 0, errsum = 0;
      u32 nearcount = 0;
      for (u32 y = 0; y < H; y++)
        for (u32 x = 0; x < W; x++) {
          double a;
          int near;
          // The oracle answers with an area from 0 to 1 and a near-edge flag for each pixel, row
          // by row; these loops must keep that order or the pairs would slip.
          ASSERT_TRUE(in >> a >> near) << s.name;
          total += a;
          u32 got = alphaat(x, y);
          ours += got / 255.0;
          if (!smooth) {
            // Between 0.2 and 0.8 either result is accepted, since one bit cannot express a partly
            // covered pixel.
            if (a >= 0.8) {
              EXPECT_EQ(got, 255u) << s.name << " hard " << x << "," << y << " area " << a;
            }
            if (a <= 0.2) {
              EXPECT_EQ(got, 0u) << s.name << " hard " << x << "," << y << " area " << a;
            }
            continue;
          }
          double err = std::fabs(got - 255 * a);
          if (!near) {
            // Away from edges the area is 0 or 1, so 0.5 only tells the two apart and no error is
            // allowed.
            EXPECT_EQ(got, a > 0.5 ? 255u : 0u) << s.name << " " << x << "," << y << " area " << a;
          } else {
            // A loose limit for a single pixel: at area 0.5 anything from 16 to 239 passes. The
            // mean below keeps such errors rare.
            EXPECT_LE(err, 112) << s.name << " " << x << "," << y << " area " << a << " got " << got;
            errsum += err;
            nearcount++;
          }
        }
      if (!smooth) continue;
      // The max avoids dividing by zero when no pixel is near an edge.
      EXPECT_LE(errsum / std::max(nearcount, 1u), 10.0) << s.name;
      if (s.total) {
        // Catches a steady bias that the limits above let through, as errors of one sign add up
        // here: an area of 1600 may be off by 64.
        EXPECT_NEAR(ours, total, 0.04 * total) << s.name;
      }
    }
  }
}

}  // namespace
