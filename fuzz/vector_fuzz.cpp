// Two modes by the first byte. Even: the rest is a type-39 file, loaded,
// rendered into a 64 x 64 image and written as SVG. Odd: the rest drives the
// builder with arbitrary numbers (arcs, circles and rectangles with extreme
// radii and widths, strokes, rotation, offsets, Béziers), then renders.
#include <cstring>

#include "fuzz_support.h"
#include "graphics/svg.h"
#include "graphics/vector.h"
#include "image/image.h"
#include "runtime/strbuf.h"

namespace {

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
};

void build(vectorgraphic* v, reader* r) {
  for (int steps = 0; r->n > 0 && steps < 64; steps++) {
    switch (static_cast<u32>(r->next()) % 16) {
      case 0: vector_beginpath(v, r->num(), r->num()); break;
      case 1: vector_drawlineto(v, r->num(), r->num()); break;
      case 2: vector_moveto(v, r->num(), r->num()); break;
      case 3: vector_endpath(v); break;
      case 4: vector_fill(v); break;
      case 5: vector_nofill(v); break;
      case 6: vector_linewidth(v, r->num() % 64); break;
      case 7: vector_circle(v, r->num(), r->num(), r->num()); break;
      case 8: vector_rect(v, r->num(), r->num(), r->num(), r->num()); break;
      case 9:
        vector_drawarcto(v, r->num(), r->num(), r->num(), r->num(), r->num(), r->next() & 1, r->next() & 1);
        break;
      case 10: vector_rotate(v, r->num(), r->num(), r->num()); break;
      case 11: vector_offset(v, r->num(), r->num()); break;
      case 12: vector_bezier(v, r->next(), r->next(), r->next(), r->next(), r->next(), r->next()); break;
      case 13: vector_drawline(v, r->num(), r->num(), r->num(), r->num()); break;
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
