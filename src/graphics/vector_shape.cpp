// Ready-made shapes. Drawn unfilled with a line width they are built as
// filled rings directly, so the filler gives them smooth edges.
#include "graphics/vector.h"
#include "runtime/fix.h"

namespace {

// Turns rectangles, circles, lines and polygon lists into path calls on a vectorgraphic. An
// unfilled rectangle or a circle wider than 1.0 becomes two outlines, and filling is switched on
// just while that path is built. Coordinate sums go through addsat, so one past the i32 range
// stops at the limit instead of wrapping. Widths are 16.16 and are cut to whole pixels here.
i32 wholewidth(const vectorgraphic* v) { return fix_raw(v->bwidth) >> 16; }

i32 addsat(i32 a, i64 b) {
  i64 r = a + b;
  return static_cast<i32>(r > INT32_MAX ? INT32_MAX : (r < INT32_MIN ? INT32_MIN : r));
}

}  // namespace

void vector_rect(vectorgraphic* v, i32 x, i32 y, i32 w, i32 h) {
  if (v->bfill) {
    vector_beginpath(v, x, y);
    vector_drawlineto(v, addsat(x, w), y);
    vector_drawlineto(v, addsat(x, w), addsat(y, h));
    vector_drawlineto(v, x, addsat(y, h));
    vector_endpath(v);
    return;
  }
  // Width 4 gives h2 = 2: a rectangle at x = 10 with w = 20 gets outer edges at 8 and 32 and inner
  // ones at 12 and 28.
  vector_fill(v);
  i64 h2 = wholewidth(v) / 2;
  i64 r = static_cast<i64>(x) + w, b = static_cast<i64>(y) + h;
  vector_beginpath(v, addsat(x, -h2), addsat(y, -h2));
  vector_drawlineto(v, addsat(0, r + h2), addsat(y, -h2));
  vector_drawlineto(v, addsat(0, r + h2), addsat(0, b + h2));
  vector_drawlineto(v, addsat(x, -h2), addsat(0, b + h2));
  // The inner outline runs the other way round from the outer one, down first instead of right;
  // keep the two opposed.
  vector_moveto(v, addsat(x, h2), addsat(y, h2));
  vector_drawlineto(v, addsat(x, h2), addsat(0, b - h2));
  vector_drawlineto(v, addsat(0, r - h2), addsat(0, b - h2));
  vector_drawlineto(v, addsat(0, r - h2), addsat(y, h2));
  vector_endpath(v);
  vector_nofill(v);
}

void vector_circle(vectorgraphic* v, i32 cx, i32 cy, i32 r) {
  if (!v->bfill && fix_raw(v->bwidth) > 65536) {
    // An odd width puts the extra pixel inside: width 5 gives h2 = 2 and hin = 3, so r = 20
    // becomes radii 22 and 17.
    const i32 wi = wholewidth(v), h2 = wi / 2, hin = wi - h2;
    const fix16 width = v->bwidth;
    v->bwidth = fix16{65536};
    vector_fill(v);
    const i32 ro = addsat(r, h2), ri = addsat(r, -static_cast<i64>(hin));
    vector_beginpath(v, cx, addsat(cy, -static_cast<i64>(ro)));
    vector_arc(v, cx, addsat(cy, -static_cast<i64>(ro)), cx, addsat(cy, ro), ro, ro, 0, 0, 0);
    vector_arc(v, cx, addsat(cy, ro), cx, addsat(cy, -static_cast<i64>(ro)), ro, ro, 0, 0, 0);
    vector_moveto(v, cx, addsat(cy, -static_cast<i64>(ri)));
    vector_arc(v, cx, addsat(cy, -static_cast<i64>(ri)), cx, addsat(cy, ri), ri, ri, 0, 0, 1);
    vector_arc(v, cx, addsat(cy, ri), cx, addsat(cy, -static_cast<i64>(ri)), ri, ri, 0, 0, 1);
    vector_endpath(v);
    vector_nofill(v);
    v->bwidth = width;
    return;
  }
  vector_beginpath(v, cx, addsat(cy, -static_cast<i64>(r)));
  vector_arc(v, cx, addsat(cy, -static_cast<i64>(r)), cx, addsat(cy, r), r, r, 0, 0, 0);
  vector_arc(v, cx, addsat(cy, r), cx, addsat(cy, -static_cast<i64>(r)), r, r, 0, 0, 0);
  vector_endpath(v);
}

void vector_drawline(vectorgraphic* v, i32 x1, i32 y1, i32 x2, i32 y2) {
  if (fix_raw(v->bwidth) == 0) {
    vector_moveto(v, x1, y1);
    vector_drawlineto(v, x2, y2);
    return;
  }
  // Ordering the ends by y makes dy zero or positive, which is why the loop below has no lower
  // check on dy.
  if (y1 > y2) {
    i32 t = x1;
    x1 = x2;
    x2 = t;
    t = y1;
    y1 = y2;
    y2 = t;
  }
  const i64 h = wholewidth(v) / 2;
  i64 dx = static_cast<i64>(x2) - x1, dy = static_cast<i64>(y2) - y1;
  while (dx > INT32_MAX || dx < -INT32_MAX || dy > INT32_MAX) {
    dx /= 2;
    dy /= 2;
  }
  i32 s, c;
  // The direction turned back by 90 degrees gives the sideways offset. A level line of width 4 has
  // s = -1.0, so ox = 0 and oy = -2.
  fix16_sincos(fix16_atan2(static_cast<i32>(dy), static_cast<i32>(dx)) - 90 * 65536, &s, &c);
  // The offset in whole pixels, rounded.
  const i64 ox = (h * c + 32768) >> 16, oy = (h * s + 32768) >> 16;
  const bool wasfill = v->bfill != 0;
  if (!wasfill) vector_fill(v);
  vector_beginpath(v, addsat(x1, ox), addsat(y1, oy));
  vector_drawlineto(v, addsat(x2, ox), addsat(y2, oy));
  vector_drawlineto(v, addsat(x2, -ox), addsat(y2, -oy));
  vector_drawlineto(v, addsat(x1, -ox), addsat(y1, -oy));
  vector_endpath(v);
  if (!wasfill) vector_nofill(v);
}

void vector_addpolygon(vectorgraphic* v, i32 dx, i32 dy, const i32* list, u32 count) {
  if (list == nullptr) return;
  const i64 mx = static_cast<i64>(vector_to16(dx)), my = static_cast<i64>(vector_to16(dy));
  bool started = false, next = false;
  i32 sx = 0, sy = 0;
  for (u32 i = 0; i < count;) {
    const i32 val = list[i];
    if (val == VECTOR_POLYEND) {
      if (started) {
        vector_lineto(v, sx, sy);
        vector_endpath(v);
      }
      return;
    }
    if (val == VECTOR_POLYNEXT) {
      // The mark only sets a flag; the next point closes the old outline and starts the new one,
      // so repeated marks act as one.
      next = true;
      i++;
      continue;
    }
    if (count - i < 2) break;
    const i32 x = addsat(list[i], mx), y = addsat(list[i + 1], my);
    i += 2;
    if (!started) {
      vector_beginpathfix(v, x, y);
      started = true;
    } else if (next) {
      vector_lineto(v, sx, sy);
      vector_movetofix(v, x, y);
    } else {
      vector_lineto(v, x, y);
      continue;
    }
    // sx, sy keep the first point of the current outline for its closing line; the continue above
    // skips this for later points.
    sx = x;
    sy = y;
    next = false;
  }
}
