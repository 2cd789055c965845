// vudi: vector objects (class vector). Every method is one call of the vector
// library on the object's graphic; render() asks the worker inbox to draw the
// graphic into an image object, which the worker step does in the next cycle,
// so a script sees the target's pixels (and both ok members at 1) one frame
// later. The rounded rectangle is shared with the image objects' own
// fillroundedrect(), drawn through a temporary graphic.
#include "graphics/svg.h"
#include "graphics/vector.h"
#include "modules/message.h"
#include "runtime/dbg.h"
#include "script/vudi/vudi.h"

#define ARG(n) vudi_arg(&mb[VM_VECTOR_P##n])

namespace {

// Script values are any 32-bit integers: sums wrap rather than overflow.
i32 add(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(b)); }
i32 sub(i32 a, i32 b) { return static_cast<i32>(static_cast<u32>(a) - static_cast<u32>(b)); }

// 16.16 sums are worked out in 64 bits and kept within what 16.16 holds.
i32 sat(i64 v) {
  if (v > 0x7FFFFFFF) return 0x7FFFFFFF;
  if (v < -0x7FFFFFFF) return -0x7FFFFFFF;
  return static_cast<i32>(v);
}

image* targetimage(const rtgrobject* t) {
  if (t == nullptr || t->type != RTGRT_IMAGE || t->members == nullptr) return nullptr;
  image* im = static_cast<image*>(t->payload);
  return im != nullptr && im->pixels != nullptr ? im : nullptr;
}

vectorgraphic* graphicof(const rtgrobject* o) {
  return o != nullptr && o->type == RTGRT_VECTOR && o->members != nullptr ? static_cast<vectorgraphic*>(o->payload)
                                                                          : nullptr;
}

// A ring along the rounded rectangle, inside it: the outer path clockwise,
// the inner one (inset by the ring width t, same radius) the other way round,
// so that the non-zero filler leaves the middle empty. All 16.16.
void roundedring(vectorgraphic* v, i64 x, i64 y, i64 w, i64 h, i64 r, i64 t) {
  vector_beginpathfix(v, sat(x + r), sat(y));
  vector_lineto(v, sat(x + w - r), sat(y));
  vector_drawarctofix(v, sat(x + w), sat(y + r), sat(r), sat(r), 0, 0, 1);
  vector_lineto(v, sat(x + w), sat(y + h - r));
  vector_drawarctofix(v, sat(x + w - r), sat(y + h), sat(r), sat(r), 0, 0, 1);
  vector_lineto(v, sat(x + r), sat(y + h));
  vector_drawarctofix(v, sat(x), sat(y + h - r), sat(r), sat(r), 0, 0, 1);
  vector_lineto(v, sat(x), sat(y + r));
  vector_drawarctofix(v, sat(x + r), sat(y), sat(r), sat(r), 0, 0, 1);
  x += t;
  y += t;
  w -= 2 * t;
  h -= 2 * t;
  vector_movetofix(v, sat(x), sat(y + r));
  vector_lineto(v, sat(x), sat(y + h - r));
  vector_drawarctofix(v, sat(x + r), sat(y + h), sat(r), sat(r), 0, 0, 0);
  vector_lineto(v, sat(x + w - r), sat(y + h));
  vector_drawarctofix(v, sat(x + w), sat(y + h - r), sat(r), sat(r), 0, 0, 0);
  vector_lineto(v, sat(x + w), sat(y + r));
  vector_drawarctofix(v, sat(x + w - r), sat(y), sat(r), sat(r), 0, 0, 0);
  vector_lineto(v, sat(x + r), sat(y));
  vector_drawarctofix(v, sat(x), sat(y + r), sat(r), sat(r), 0, 0, 0);
  vector_endpath(v);
}

void render(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  vudi_setint(&mb[VM_VECTOR_OK], 0);
  rtgrobject* t = vudi_refobject(rt, &mb[VM_VECTOR_P1], VM_OBJECT_INDEX);
  // Only an image object has an image chain to follow.
  if (t != nullptr && t->type != RTGRT_DECLARED && t->type != RTGRT_IMAGE) t = nullptr;
  if (t != nullptr) t = vudi_chain(rt, t);
  if (targetimage(t) == nullptr) {
    // A script waiting for ok goes on; nothing is drawn.
    dbg_println("vector render: no target");
    vudi_setint(&mb[VM_VECTOR_OK], 1);
    return;
  }
  vudi_setint(&t->members[VM_OBJECT_OK], 0);
  message* msg = rtgrproc_newmessage(rt, true, "vector");
  if (msg == nullptr) {
    // No worker inbox to ask (no messenger, or no memory for the message):
    // drawn at once rather than never.
    rtgrproc_rendervector(rt, o->slot, t->slot);
    return;
  }
  msg_addint(msg, o->slot);
  msg_addint(msg, t->slot);
  rtgrproc_send(rt, msg);
}

void savesvg(vectorgraphic* v, vmvar* mb) {
  char path[VUDI_PATHMAX + 1];
  if (!vudi_path(&mb[VM_VECTOR_P1], path)) return;
  if (!svg_save(v, path, "svg")) dbg_printf_s("vector savesvg: %s not written\n", path);
}

}  // namespace

void vudi_roundedrect(vectorgraphic* v, i32 x, i32 y, i32 w, i32 h, i32 r) {
  i32 right = add(x, w), bottom = add(y, h);
  vector_beginpath(v, add(x, r), y);
  vector_drawlineto(v, sub(right, r), y);
  vector_drawarcto(v, right, add(y, r), r, r, 0, 0, 1);
  vector_drawlineto(v, right, sub(bottom, r));
  vector_drawarcto(v, sub(right, r), bottom, r, r, 0, 0, 1);
  vector_drawlineto(v, add(x, r), bottom);
  vector_drawarcto(v, x, sub(bottom, r), r, r, 0, 0, 1);
  vector_drawlineto(v, x, add(y, r));
  vector_drawarcto(v, add(x, r), y, r, r, 0, 0, 1);
  vector_endpath(v);
}

void vudi_roundedring(vectorgraphic* v, i32 x, i32 y, i32 w, i32 h, i32 r, i32 width64) {
  // The ring width in 1/64 pixel; 0 is one pixel.
  i64 t = (width64 == 0 ? 64 : static_cast<i64>(width64)) * 1024;
  roundedring(v, i64{x} * 65536, i64{y} * 65536, i64{w} * 65536, i64{h} * 65536, i64{r} * 65536, t);
}

void vudi_createvector(rtgrproc* rt, rtgrobject* o) {
  o->type = RTGRT_VECTOR;
  o->serial = ++rt->serialcounter;
  o->loaded = 1;
  vectorgraphic* v = static_cast<vectorgraphic*>(pool_alloczero(&rt->pool, sizeof(vectorgraphic)));
  o->payload = v;
  if (v == nullptr) return;
  vector_setup(v, rt->mem);
  vector_fill(v);
}

void vudi_vectorfree(rtgrobject* o) {
  vectorgraphic* v = graphicof(o);
  if (v != nullptr) vector_freemem(v);
}

bool rtgrproc_rendervector(rtgrproc* rt, u32 vectorslot, u32 targetslot) {
  rtgrobject* o = rtgrproc_object(rt, static_cast<i32>(vectorslot));
  rtgrobject* t = rtgrproc_object(rt, static_cast<i32>(targetslot));
  vectorgraphic* g = graphicof(o);
  image* im = targetimage(t);
  if (g == nullptr || im == nullptr) {
    dbg_println("vector render: no target");
    if (g != nullptr) vudi_setint(&o->members[VM_VECTOR_OK], 1);
    return false;
  }
  // The words are drawn with a graphic of the worker's own, so that the
  // object's pass state stays as the script left it.
  vectorgraphic tmp;
  vector_setup(&tmp, rt->workermem);
  vector_renderlist(&tmp, im, g->words, g->used);
  vector_reset(&tmp);
  vudi_setint(&t->members[VM_OBJECT_OK], 1);
  vudi_setint(&o->members[VM_VECTOR_OK], 1);
  return true;
}

void vudi_vector(rtgrproc* rt, u32 method, vmvar* mb) {
  if (method > VF_VECTOR_DRAWROUNDEDRECT) {
    dbg_printf_i("vx3pl call vector fct %d\n", static_cast<i32>(method));
    return;
  }
  rtgrobject* o = vudi_self(rt, mb, VM_VECTOR_INDEX);
  vectorgraphic* v = graphicof(o);
  if (v == nullptr) return;
  switch (method) {
    case VF_VECTOR_OPEN:
    case VF_VECTOR_DIMENSION: vector_dimension(v, ARG(1), ARG(2)); break;
    case VF_VECTOR_RENDER: render(rt, o, mb); break;
    case VF_VECTOR_FILL: vector_fill(v); break;
    case VF_VECTOR_NOFILL: vector_nofill(v); break;
    case VF_VECTOR_COLOR: vector_color(v, static_cast<u32>(ARG(1))); break;
    case VF_VECTOR_ALPHA: vector_alpha(v, static_cast<u32>(ARG(1))); break;
    case VF_VECTOR_SOLIDALPHA:
      vector_solidalpha(v, vudi_given(&mb[VM_VECTOR_P1]) ? static_cast<u32>(vudi_int(&mb[VM_VECTOR_P1])) : 255u);
      break;
    case VF_VECTOR_LINEWIDTH: vector_linewidth(v, ARG(1)); break;
    case VF_VECTOR_OFFSET: vector_offset(v, ARG(1), ARG(2)); break;
    case VF_VECTOR_ROTATE: vector_rotate(v, ARG(1), ARG(2), ARG(3)); break;
    case VF_VECTOR_NOROTATE: vector_norotate(v); break;
    case VF_VECTOR_BEGINPATH: vector_beginpath(v, ARG(1), ARG(2)); break;
    case VF_VECTOR_DRAWLINETO: vector_drawlineto(v, ARG(1), ARG(2)); break;
    case VF_VECTOR_DRAWARCTO:
      vector_drawarcto(v, ARG(1), ARG(2), ARG(3), ARG(4), ARG(5), ARG(6) != 0 ? 1 : 0, ARG(7) != 0 ? 1 : 0);
      break;
    case VF_VECTOR_ENDPATH: vector_endpath(v); break;
    case VF_VECTOR_RECT: vector_rect(v, ARG(1), ARG(2), ARG(3), ARG(4)); break;
    case VF_VECTOR_CIRCLE: vector_circle(v, ARG(1), ARG(2), ARG(3)); break;
    case VF_VECTOR_FILLROUNDEDRECT: vudi_roundedrect(v, ARG(1), ARG(2), ARG(3), ARG(4), ARG(5)); break;
    case VF_VECTOR_DRAWROUNDEDRECT: vudi_roundedring(v, ARG(1), ARG(2), ARG(3), ARG(4), ARG(5), ARG(6)); break;
    case VF_VECTOR_SCALEIMAGE: vector_scaleimage(v, ARG(1), ARG(2)); break;
    case VF_VECTOR_CLEAR: vector_clear(v); break;
    case VF_VECTOR_FREEMEM: vector_freemem(v); break;
    case VF_VECTOR_SAVESVG: savesvg(v, mb); break;
    default: break;
  }
}

void vudi_fillroundedrect(rtgrproc* rt, image* im, vmvar* mb) {
  if (im == nullptr) return;
  vectorgraphic v;
  vector_setup(&v, rt->mem);
  vector_dimension(&v, static_cast<i32>(im->width), static_cast<i32>(im->height));
  vector_fill(&v);
  u32 colour = static_cast<u32>(vudi_arg(&mb[VM_OBJECT_P6]));
  vector_color(&v, colour & 0xFFFFFF);
  // An 8888 image takes the colour's alpha into its pixels, as fillrect
  // writes the colour whole (the edges get their share of it).
  if (im->fmt == PIXFMT_8888) vector_solidalpha(&v, colour >> 24);
  vudi_roundedrect(&v, vudi_arg(&mb[VM_OBJECT_P1]), vudi_arg(&mb[VM_OBJECT_P2]), vudi_arg(&mb[VM_OBJECT_P3]),
                   vudi_arg(&mb[VM_OBJECT_P4]), vudi_arg(&mb[VM_OBJECT_P5]));
  vector_render(&v, im);
  vector_reset(&v);
}
