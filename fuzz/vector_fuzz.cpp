// Two modes by the first byte. Even: the rest is a type-39 file, loaded,
// rendered into a 64 x 64 image and written as SVG. Odd: the rest drives the
// builder with arbitrary numbers (arcs, circles and rectangles with extreme
// radii and widths, strokes, rotation, offsets, Béziers), then renders.
//
// Curves append points in proportion to their size, so a run is bounded
// here: a curve reaches at most REACH pixels from where it starts (its
// radii, or its points from the current point; an arc's radii differ by a
// factor of 4 at most, and equal radii of any size take the short way,
// which stays near the chord) and stays inside the 16.16 range, and the
// builder stops once the list holds MAXWORDS words. Other positions,
// offsets, widths and everything else stay arbitrary.
#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "graphics/svg.h"
#include "graphics/vector.h"
#include "image/image.h"
#include "runtime/strbuf.h"

namespace {

constexpr i32 REACH = 512;
constexpr u32 MAXWORDS = 1u << 14;

struct reader {
  const u8* p;
  size_t n;
  i32 next() {
    i32 v = 0;
    size_t k = n < 4 ? n : 4;
    memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
  // Mostly small values, sometimes anything.
  i32 num() {
    i32 v = next();
    return (v & 3) == 0 ? v : (v >> 2) % 300;
  }
  // Mostly small values, sometimes up to REACH.
  i32 near() {
    i32 v = next();
    return (v & 3) == 0 ? v % REACH : (v >> 2) % 300;
  }
};

// Whether a curve from the current point stays inside the 16.16 range (at
// its limit the points saturate, and a short arc there can fill a list).
bool roomforcurve(const vectorgraphic* v) {
  const i64 limit = static_cast<i64>(32767 - 2 * REACH) * 65536;
  const i64 x = fix_raw(v->reqx), y = fix_raw(v->reqy);
  return x > -limit && x < limit && y > -limit && y < limit;
}

void build(vectorgraphic* v, reader* r) {
  // Every value is read into a name first: the order of a call's arguments
  // is the compiler's, and an input must mean the same to every build.
  for (int steps = 0; r->n > 0 && steps < 64 && v->used <= MAXWORDS; steps++) {
    switch (static_cast<u32>(r->next()) % 16) {
      case 0: {
        i32 x = r->num(), y = r->num();
        vector_beginpath(v, x, y);
        break;
      }
      case 1: {
        i32 x = r->num(), y = r->num();
        vector_drawlineto(v, x, y);
        break;
      }
      case 2: {
        i32 x = r->num(), y = r->num();
        vector_moveto(v, x, y);
        break;
      }
      case 3: vector_endpath(v); break;
      case 4: vector_fill(v); break;
      case 5: vector_nofill(v); break;
      case 6: vector_linewidth(v, r->num() % 64); break;
      case 7: {
        // A ring's radii are the circle's plus and minus half the width.
        const i32 limit = 32767 - 2 * REACH;
        i32 cx = std::clamp(r->num(), -limit, limit), cy = std::clamp(r->num(), -limit, limit), rad = r->near();
        if (fix_raw(v->bwidth) / 65536 > REACH) vector_linewidth(v, REACH);
        vector_circle(v, cx, cy, rad);
        break;
      }
      case 8: {
        i32 x = r->num(), y = r->num(), w = r->num(), h = r->num();
        vector_rect(v, x, y, w, h);
        break;
      }
      case 9: {
        // Radii far apart make the arc an ellipse as long as their ratio
        // times the chord: they stay within a factor of 4.
        i32 dx = r->near(), dy = r->near(), rx = r->num(), ry = rx, large = r->next() & 1;
        if (rx > REACH || rx < -REACH) {
          large = 0;
        } else if (rx != 0) {
          i32 up = 1 + (r->next() & 3), down = 1 + (r->next() & 3);
          ry = rx * up / down;
        }
        i32 angle = r->num(), sweep = r->next() & 1;
        if (!roomforcurve(v)) break;
        vector_drawarcto(v, (fix_raw(v->reqx) >> 16) + dx, (fix_raw(v->reqy) >> 16) + dy, rx, ry, angle, large, sweep);
        break;
      }
      case 10: {
        i32 cx = r->num(), cy = r->num(), angle = r->num();
        vector_rotate(v, cx, cy, angle);
        break;
      }
      case 11: {
        i32 x = r->num(), y = r->num();
        vector_offset(v, x, y);
        break;
      }
      case 12: {
        // Control points up to REACH pixels from the current point.
        i32 p[6];
        for (i32 k = 0; k < 6; k++) {
          i64 whole = r->near(), frac = r->next() & 0xFFFF;
          p[k] = static_cast<i32>(std::clamp(fix_raw(k % 2 == 0 ? v->reqx : v->reqy) + whole * 65536 + frac,
                                             i64{INT32_MIN}, i64{INT32_MAX}));
        }
        if (!roomforcurve(v)) break;
        vector_bezier(v, p[0], p[1], p[2], p[3], p[4], p[5]);
        break;
      }
      case 13: {
        i32 x1 = r->num(), y1 = r->num(), x2 = r->num(), y2 = r->num();
        vector_drawline(v, x1, y1, x2, y2);
        break;
      }
      case 14: vector_alpha(v, static_cast<u32>(r->next())); break;
      default: vector_linewidthfix(v, r->next()); break;
    }
  }
  vector_endpath(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  memory* mem = fuzz_memory();
  vectorgraphic v;
  vector_init(&v, mem);
  if ((data[0] & 1) == 0) {
    if (!vector_loadvx3mem(&v, data + 1, static_cast<u32>(size - 1))) return 0;
  } else {
    reader r{data + 1, size - 1};
    vector_dimension(&v, 64, 64);
    build(&v, &r);
  }
  image im;
  image_init(&im, mem);
  image_create(&im, 64, 64, PIXFMT_8888, 0);
  vector_render(&v, &im);
  strbuf sb;
  strbuf_init(&sb, mem);
  svg_savealt(&v, &sb, "svg");
  strbuf_free(&sb);
  image_free(&im);
  vector_reset(&v);
  return 0;
}
