// The render pass: settings, the background, free lines and one-pixel
// polylines; filled paths go to the filler (vector_fill.cpp).
#include "graphics/vector.h"
#include "image/image.h"
#include "runtime/dbg.h"

namespace {

// Rounds 1/16 pixel to the nearest pixel, halves upward: 24 (1.5) gives 2, 23 gives 1. The sum is
// 64-bit so adding 8 cannot overflow.
i32 topixel(fix4 v) { return static_cast<i32>((static_cast<i64>(fix_raw(v)) + 8) >> 4); }

void drawpath(vectorgraphic* v, image* im) {
  if (v->fill)
    vector_fillpolygon(v, im);
  else
    vector_polyline(v, im);
}

}  // namespace

// Paints at most once per pass. The flag is set even with no background chosen, so one that comes
// after the first path cannot wipe out what is drawn.
void vector_drawbackground(vectorgraphic* v, image* im) {
  if (v->bgdone) return;
  v->bgdone = 1;
  // Opaque, as the SVG writer's background rectangle is.
  if (v->bgflag) image_clear(im, v->bgcolor | 0xFF000000u);
}

// Starts from the point VECOP_BEGIN left in x, y and reads on through the shared readpos, so
// vector_render resumes after the path's end. Settings inside a path are reported, not applied.
void vector_polyline(vectorgraphic* v, image* im) {
  i32 lx = topixel(v->x), ly = topixel(v->y);
  while (vector_readcmd(v)) {
    switch (v->op) {
      case VECOP_LINETO: {
        i32 nx = topixel(v->x), ny = topixel(v->y);
        // Neighbouring points can round to the same pixel; such empty segments are skipped.
        if (nx != lx || ny != ly) image_drawline(im, lx, ly, nx, ny, v->color);
        lx = nx;
        ly = ny;
        break;
      }
      case VECOP_MOVETO:
        lx = topixel(v->x);
        ly = topixel(v->y);
        break;
      case VECOP_END: return;
      default: dbg_printf_i("vectorgraphic cmd=%d\n", static_cast<i32>(v->op)); break;
    }
  }
}

void vector_render(vectorgraphic* v, image* im) {
  vector_passreset(v);
  if (im == nullptr || im->pixels == nullptr) return;
  while (vector_readcmd(v)) {
    switch (v->op) {
      case VECOP_BEGIN:
        vector_drawbackground(v, im);
        drawpath(v, im);
        break;
      case VECOP_END: drawpath(v, im); break;
      case VECOP_LINETO:
        // A free line starts where the last free line or move ended, or at 0, 0 after the reset.
        image_drawline(im, topixel(v->lastx), topixel(v->lasty), topixel(v->x), topixel(v->y), v->color);
        v->lastx = v->x;
        v->lasty = v->y;
        break;
      case VECOP_MOVETO:
        v->lastx = v->x;
        v->lasty = v->y;
        break;
      default:
        if (!vector_passsetting(v)) dbg_printf_i("vectorgraphic cmd=%d\n", static_cast<i32>(v->op));
        break;
    }
  }
}
