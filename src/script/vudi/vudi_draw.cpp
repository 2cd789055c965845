// vudi: the methods of image objects: drawing through the image library,
// pixels by format, glyph-sheet text, dithering, copies and scaling,
// clipping and the expression methods.
#include "codecs/imagefile.h"
#include "graphics/swrast.h"
#include "runtime/dbg.h"
#include "runtime/str.h"
#include "script/vm/vm.h"
#include "script/vudi/vudi.h"
#include "script/vudi/vudi_video.h"
#include "storage/resources.h"

// These three macros read and write members through a local named mb, so a function that uses them
// must have its member array under that name.
#define I(name) vudi_int(&mb[VM_OBJECT_##name])
#define SETI(name, v) vudi_setint(&mb[VM_OBJECT_##name], (v))
#define ARG(n) vudi_arg(&mb[VM_OBJECT_P##n])

void vudi_blend(rtgrproc* rt, rtgrobject* o, vmvar* mb);
void vudi_freemem(rtgrproc* rt, rtgrobject* o, vmvar* mb);

namespace {

// Accepts null, so the result of a reference lookup can be passed in unchecked. A non-null result
// means a loaded object of image type whose pixels exist, and callers rely on that single test.
image* imageof(rtgrobject* o) {
  if (o == nullptr || !o->loaded || o->type != RTGRT_IMAGE) return nullptr;
  image* im = static_cast<image*>(o->payload);
  return im != nullptr && im->pixels != nullptr ? im : nullptr;
}

// The part of a w x h blit at (dx, dy) from (sx, sy) that lies in both
// surfaces; false when nothing does.
bool cliprect(const image* dst, const image* src, i32* dx, i32* dy, i32* sx, i32* sy, i32* w, i32* h) {
  // A negative target start moves the source start by the same amount and shortens the blit: dx
  // -3, sx 0, w 10 becomes dx 0, sx 3, w 7. The start is zeroed last because the other two steps
  // still read it.
  if (*dx < 0) *sx -= *dx, *w += *dx, *dx = 0;
  if (*dy < 0) *sy -= *dy, *h += *dy, *dy = 0;
  // The same shift the other way round. It can only move the target start to the right or down, so
  // the starts made non-negative above stay that way.
  if (*sx < 0) *dx -= *sx, *w += *sx, *sx = 0;
  if (*sy < 0) *dy -= *sy, *h += *sy, *sy = 0;
  // Trimming against the far edges may leave a width or height of zero or less, for a blit wholly
  // outside; the test at the end turns that into false.
  if (*dx + *w > static_cast<i32>(dst->width)) *w = static_cast<i32>(dst->width) - *dx;
  if (*dy + *h > static_cast<i32>(dst->height)) *h = static_cast<i32>(dst->height) - *dy;
  if (*sx + *w > static_cast<i32>(src->width)) *w = static_cast<i32>(src->width) - *sx;
  if (*sy + *h > static_cast<i32>(src->height)) *h = static_cast<i32>(src->height) - *sy;
  return *w > 0 && *h > 0;
}

// Draws the text of P3 with glyphs from the sheet object named by BLOCKGRAPHIC. Cell size, stretch
// factors and colour mode come from the members of the sheet; position, text and colour come from
// those of the target.
void blockstring(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  image* dst = imageof(o);
  rtgrobject* sheet = vudi_refobject(rt, &mb[VM_OBJECT_BLOCKGRAPHIC], VM_OBJECT_INDEX);
  image* src = imageof(sheet);
  const vmvar* t = &mb[VM_OBJECT_P3];
  if (dst == nullptr || src == nullptr || !vudi_isstring(t)) return;
  vmvar* sm = sheet->members;
  i32 cw = vudi_int(&sm[VM_OBJECT_BLOCKXS]), ch = vudi_int(&sm[VM_OBJECT_BLOCKYS]);
  if (cw <= 0 || ch <= 0) return;
  i32 fx = vudi_int(&sm[VM_OBJECT_STRETCHXS]), fy = vudi_int(&sm[VM_OBJECT_STRETCHYS]);
  // A factor of 2 or more on either axis selects the stretched path, and a factor left at 0 on the
  // other axis then counts as 1: 3 and 0 give cells three times as wide and of normal height.
  bool stretch = fx >= 2 || fy >= 2;
  if (stretch && fx == 0) fx = 1;
  if (stretch && fy == 0) fy = 1;
  i32 stepx = stretch ? cw * fx : cw, stepy = stretch ? ch * fy : ch;
  i32 px = ARG(1), py = ARG(2);
  // Unless the sheet asks for pixel positions, P1 and P2 count cells: column 2 with a step of 8
  // starts at pixel 16.
  if (vudi_int(&sm[VM_OBJECT_PIXELPOSITIONS]) == 0) px *= stepx, py *= stepy;
  // The ALPHACOLOR member only selects this mode, and only for a sheet of format 8; the colour
  // drawn is the one in P4.
  bool colours = vudi_set(&sm[VM_OBJECT_ALPHACOLOR]) && src->fmt == 8;
  bool zero = vudi_int(&sm[VM_OBJECT_ALPHABLACK]) != 0;
  swrast sw;
  swrast_init(&sw);
  swrast_setdst(&sw, dst);
  swrast_setsrc(&sw, src);
  u32 colour = static_cast<u32>(ARG(4));
  for (const u16* c = t->text; *c != 0; c++) {
    // The sheet is a grid of 16 by 16 cells indexed by the low byte. Code 0x41 is column 1, row 4,
    // and 0x141 draws the same cell.
    u32 code = *c & 0xFF;
    i32 sx = static_cast<i32>(code & 15) * cw, sy = static_cast<i32>((code >> 4) & 15) * ch;
    // Each glyph works on copies, because cliprect changes its arguments in place and the pen
    // position must not move with the clipping.
    i32 dx = px, dy = py, w = stretch ? stepx : cw, h = stretch ? stepy : ch;
    if (stretch) {
      // The stretched blit reads w / fx source columns; clip in the scaled
      // space and only when the whole cell lies inside.
      if (colours && dx >= 0 && dy >= 0 && dx + w <= static_cast<i32>(dst->width) &&
          dy + h <= static_cast<i32>(dst->height) && sx + cw <= static_cast<i32>(src->width) &&
          sy + ch <= static_cast<i32>(src->height))
        swrast_bltalphacolors8bitstretch(&sw, dx, dy, sx, sy, w, h, colour, fx, fy);
    } else if (cliprect(dst, src, &dx, &dy, &sx, &sy, &w, &h)) {
      // Colour mode takes precedence over ALPHABLACK; without either the cell is copied as it is.
      if (colours)
        swrast_bltalphacolors8bit(&sw, dx, dy, sx, sy, w, h, colour);
      else if (zero)
        swrast_bltalphazero(&sw, dx, dy, sx, sy, w, h);
      else
        image_copyrect(dst, src, dx, dy, sx, sy, w, h);
    }
    px += stepx;
    // Wraps as soon as the next cell would not fit whole. With XS 100 and a step of 8, a cell at
    // 88 still fits, while 96 would end at 104 and goes to the next line. The new line starts at
    // 0, not at P1.
    if (px + stepx > I(XS)) {
      px = 0;
      py += stepy;
    }
  }
  swrast_free(&sw);
}

// Has two sources with different argument layouts. A RESOURCEFILE string is decoded and drawn
// whole at P1, P2; otherwise P1 refers to an object and P2 to P7 hold target position, source
// position and size.
void copy(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  if (vudi_isstring(&mb[VM_OBJECT_RESOURCEFILE])) {
    image* dst = imageof(o);
    char name[1000];
    vudi_utf8(&mb[VM_OBJECT_RESOURCEFILE], name, sizeof(name));
    u32 len = 0;
    const u8* data = rt->res != nullptr ? resources_get(rt->res, name, &len) : nullptr;
    if (dst != nullptr && data != nullptr) {
      image tmp;
      image_init(&tmp, rt->mem);
      if (image_loadvx3(&tmp, data, len) != 0 && tmp.pixels != nullptr) {
        if (tmp.fmt == PIXFMT_8888)
          image_copyalpha(dst, &tmp, ARG(1), ARG(2), 0, 0, static_cast<i32>(tmp.width), static_cast<i32>(tmp.height));
        else
          image_copyrect(dst, &tmp, ARG(1), ARG(2), 0, 0, static_cast<i32>(tmp.width), static_cast<i32>(tmp.height));
      }
      image_free(&tmp);
    }
    // The name is used up even when loading failed, so the next copy goes by the object reference
    // unless the script sets a name again.
    mb[VM_OBJECT_RESOURCEFILE].state = VMSTATE_NEVER;
    return;
  }
  rtgrobject* src = vudi_refobject(rt, &mb[VM_OBJECT_P1], VM_OBJECT_INDEX);
  if (src == nullptr || !o->loaded) return;
  src = vudi_chain(rt, src);
  if (o->type != RTGRT_IMAGE) {
    dbg_printf_i("image_copy t=%d\n", static_cast<i32>(o->type));
    return;
  }
  image* dst = imageof(o);
  const image* from = nullptr;
  if (src->type == RTGRT_IMAGELIST) {
    vudiimagelist* l = static_cast<vudiimagelist*>(src->payload);
    // An image list stands for its first image here.
    if (l != nullptr && l->count > 0) from = l->images[0];
  } else if (src->type == RTGRT_IMAGE) {
    from = static_cast<image*>(src->payload);
  } else {
    dbg_printf_ii("image_copy t=%d ob=%d\n", 1, static_cast<i32>(src->type));
    return;
  }
  if (dst == nullptr || from == nullptr || from->pixels == nullptr) return;
  if (from->fmt == PIXFMT_8888)
    image_copyalpha(dst, from, ARG(2), ARG(3), ARG(4), ARG(5), ARG(6), ARG(7));
  else
    image_copyrect(dst, from, ARG(2), ARG(3), ARG(4), ARG(5), ARG(6), ARG(7));
}

// Brings the members in line after the pixels changed size. The payload is used unchecked, so
// callers must hold a valid image. XS and YS are set first because the display size is compared
// with them: after scaling from 200 to 100, a DXS of 200 becomes 100 but one of 60 stays.
void resized(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  image* im = static_cast<image*>(o->payload);
  SETI(XS, static_cast<i32>(im->width));
  SETI(YS, static_cast<i32>(im->height));
  if (I(DXS) == 0 || I(DXS) > I(XS)) SETI(DXS, I(XS));
  if (I(DYS) == 0 || I(DYS) > I(YS)) SETI(DYS, I(YS));
  vudi_bindbitmap(rt, o, mb);
}

// Clips horizontally only, between P1 and P3, by adjusting the source offset SX, the position X
// and the shown width DXS; the pixels are untouched.
void clip(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  if (imageof(o) == nullptr) return;
  i32 left = ARG(1), right = ARG(3);
  // Offset and width start from the full image on each call, so the cuts of an earlier call do not
  // add up.
  SETI(SX, 0);
  SETI(DXS, I(XS));
  bool clipped = false;
  // The command goes out only on the change from active to inactive, so an object that stays
  // outside is not hidden again on each call.
  auto hideit = [&]() {
    if (I(ACTIVE) != 0) {
      SETI(ACTIVE, 0);
      rtgrproc_cmd1(rt, SCCMD_HIDE, static_cast<i32>(o->slot));
    }
  };
  // With left 50, X 30 and XS 100, d is 20: SX becomes 20, X 50 and DXS 80. A d of 100 or more
  // leaves nothing to show.
  if (I(X) < left) {
    i32 d = left - I(X);
    if (d >= I(XS)) return hideit();
    SETI(SX, d);
    SETI(X, left);
    SETI(DXS, I(XS) - d);
    clipped = true;
  }
  if (right < I(X)) return hideit();
  if (I(X) + I(DXS) > right) {
    // Continuing that example with right at 100, the image would end at 130, so 30 columns go and
    // DXS becomes 50. An X equal to right ends at width 0 and is hidden as well.
    SETI(DXS, I(DXS) - (I(X) + I(DXS) - right));
    if (I(DXS) <= 0) return hideit();
    clipped = true;
  }
  if (clipped) vudi_place(rt, o, mb);
}

// Gives the object an image of its own, XS by YS, filled with a scaled copy of another image or of
// a video frame.
void loadscaled(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  if (!vudi_set(&mb[VM_OBJECT_IMAGE])) return;
  // The request is cleared before the checks below, so one that fails is not tried again until the
  // script sets IMAGE anew.
  mb[VM_OBJECT_IMAGE].state = VMSTATE_NEVER;
  rtgrobject* src = vudi_chain(rt, vudi_refobject(rt, &mb[VM_OBJECT_IMAGE], VM_OBJECT_INDEX));
  image* from = imageof(src);
  // An object cannot be its own source, because its image is released or replaced before the
  // scaling reads it.
  if (src == nullptr || src == o) return;
  u32 fmt;
  if (src->type == RTGRT_IMAGE) {
    if (from == nullptr) return;
    fmt = from->fmt;
  } else if (src->type == RTGRT_VIDEO) {
    from = vudi_videoframe(src, static_cast<u32>(vudi_int(&src->members[VM_OBJECT_FRAME])));
    if (from == nullptr) return;
    // A video frame is scaled into an image of the window's format, while an image source passes
    // on its own.
    fmt = rt->window.fmt;
  } else {
    dbg_printf_i("ro->type=%d\n", static_cast<i32>(src->type));
    return;
  }
  if (I(XS) <= 0 || I(YS) <= 0) return;
  // Must be decided before the payload is replaced. It is true when the object held no image of
  // its own, and only then is a define command sent at the end. A payload it does not own is
  // dropped without being freed.
  bool fresh = !o->ownsimage || o->payload == nullptr;
  if (!fresh) {
    vudi_freemem(rt, o, mb);
  } else if (o->payload != nullptr) {
    o->payload = nullptr;
  }
  o->ownsimage = 0;
  image* im = static_cast<image*>(pool_alloczero(&rt->pool, sizeof(image)));
  if (im == nullptr) return;
  image_init(im, rt->mem);
  image_create(im, static_cast<u32>(I(XS)), static_cast<u32>(I(YS)), fmt, 0);
  if (im->pixels == nullptr) return;
  o->payload = im;
  o->ownsimage = 1;
  o->type = RTGRT_IMAGE;
  memory_compactmem(rt->mem);
  vudi_bindbitmap(rt, o, mb);
  swrast sw;
  swrast_init(&sw);
  swrast_setdst(&sw, im);
  swrast_setsrc(&sw, from);
  // Interpolation needs both switches at zero; either the object's RENDERFAST or the global one
  // selects nearest neighbour.
  if (I(RENDERFAST) == 0 && rt->renderfast == 0)
    swrast_bltzoominterpolated(&sw, rt->mem, 0, 0, I(XS), I(YS));
  else
    swrast_bltzoomnn(&sw, 0, 0, I(XS), I(YS));
  swrast_free(&sw);
  SETI(OK, 1);
  SETI(FORMAT, static_cast<i32>(fmt));
  o->loaded = 1;
  o->openrequested = 1;
  if (fresh) rtgrproc_cmd3(rt, SCCMD_DEFINE, static_cast<i32>(o->slot), static_cast<i32>(o->serial), 0);
}

// Does nothing when the state already matches, so show and hide commands are sent only on a
// change.
void activate(rtgrproc* rt, rtgrobject* o, vmvar* mb, bool on) {
  if ((I(ACTIVE) != 0) == on) return;
  SETI(ACTIVE, on ? 1 : 0);
  rtgrproc_cmd1(rt, on ? SCCMD_SHOW : SCCMD_HIDE, static_cast<i32>(o->slot));
}

// A pixel without bits below 5-6-5 precision keeps its value and passes no
// error on, so runs of them (a picture's untouched background) are passed
// over eight at a time: the work follows what was drawn.
constexpr u32 DITHER_LOWBITS = 0x070307;

// Joining the pixels with OR lets one test answer for all eight. The caller must make sure that
// eight pixels remain in the row.
inline bool ditherquiet8(const u32* p) {
  return ((p[0] | p[1] | p[2] | p[3] | p[4] | p[5] | p[6] | p[7]) & DITHER_LOWBITS) == 0;
}

}  // namespace

// Reduces a 32-bit image in place to colours that 5-6-5 can hold, passing the rounding error of
// each pixel to neighbours not yet visited. The format and the top byte stay as they are.
void vudi_dither565(image* im) {
  if (im == nullptr || !image_is32(im->fmt) || im->pixels == nullptr) return;
  u32 w = im->width, h = im->height;
  u32* px = image_pix32(im);
  static const u32 MASK[3] = {0xF8, 0xFC, 0xF8};
  for (u32 y = 0; y < h; y++) {
    const u32* row = px + static_cast<u64>(y) * im->linelength;
    for (u32 x = 0; x < w; x++) {
      while (x + 8 <= w && ditherquiet8(row + x)) x += 8;
      // The skip above can end exactly at the row's end, where there is no pixel left to read.
      if (x >= w) break;
      u32* p = px + static_cast<u64>(y) * im->linelength + x;
      i32 err[3];
      u32 v = *p;
      if ((v & DITHER_LOWBITS) == 0) continue;
      u32 out = v & 0xFF000000u;
      for (u32 c = 0; c < 3; c++) {
        u32 shift = 16 - 8 * c;
        u32 ch = (v >> shift) & 0xFF;
        // The cut-off bits are the error, at most 7 for red and blue and 3 for green: 0xFF in red
        // keeps 0xF8 and leaves 7.
        err[c] = static_cast<i32>(ch & ~MASK[c]);
        out |= (ch & MASK[c]) << shift;
      }
      *p = out;
      // Pixels in the first and last column and in the last row are reduced too but pass nothing
      // on, since some of the neighbours would lie outside the row or the image.
      if (x == 0 || y + 1 >= h || x + 1 >= w) continue;
      // Adds the weighted share of the error to one neighbour, rounded down: an error of 7 gives 3
      // at weight 7, 2 at weight 5 and 1 at weight 3. Clamping at 255 keeps a bright channel from
      // carrying into the next one.
      auto spread = [&](u32* q, i32 weight) {
        u32 r = *q;
        for (u32 c = 0; c < 3; c++) {
          u32 shift = 16 - 8 * c;
          u32 ch = ((r >> shift) & 0xFF) + static_cast<u32>(err[c] * weight / 16);
          if (ch > 255) ch = 255;
          r = (r & ~(0xFFu << shift)) | ch << shift;
        }
        *q = r;
      };
      spread(p + 1, 7);
      spread(p + im->linelength - 1, 3);
      spread(p + im->linelength, 5);
      spread(p + im->linelength + 1, 1);
    }
  }
}

// Answers the expression methods. The result is 0 without an image or outside it, which a script
// cannot tell from a black pixel.
bool vudi_objectvalue(rtgrproc* rt, u32 method, vmvar* mb, i32 x, i32 y, u32* result) {
  image* im = imageof(vudi_self(rt, mb, VM_OBJECT_INDEX));
  *result = 0;
  if (im == nullptr || x < 0 || y < 0 || static_cast<u32>(x) >= im->width || static_cast<u32>(y) >= im->height)
    return true;
  u32 v = image_getpixel(im, x, y);
  if (method == VF_OBJECT_GETPIXEL) {
    *result = v;
  } else {
    // The mean needs 8-bit channels, so 5-6-5 is widened first; 0xFF8000 then gives (255 + 128 +
    // 0) / 3 = 127. GETPIXEL returns the value in the image's own format instead.
    if (im->fmt == PIXFMT_565) v = swrast_from565(v);
    *result = (((v >> 16) & 0xFF) + ((v >> 8) & 0xFF) + (v & 0xFF)) / 3;
  }
  return true;
}

// Runs one method on the object that mb belongs to. The image is looked up once and is null for an
// object that is not loaded or not an image, so each case that draws tests it first.
void vudi_object(rtgrproc* rt, u32 method, vmvar* mb) {
  rtgrobject* o = vudi_self(rt, mb, VM_OBJECT_INDEX);
  if (o == nullptr) return;
  image* im = imageof(o);
  switch (method) {
    case VF_OBJECT_LOAD:
    case VF_OBJECT_OPEN: vudi_open(rt, o, mb); break;
    case VF_OBJECT_WAITLOAD:
      if (!o->loaded) {
        // The program is stopped only while the object is still loading; the wait carries the
        // object's slot.
        vm_setwait(&rt->program, 0, 1, o->slot, 0, 0, 0);
        vm_stop(&rt->program);
      }
      break;
    case VF_OBJECT_SET: vudi_place(rt, o, mb); break;
    case VF_OBJECT_ACTIVATE: activate(rt, o, mb, true); break;
    case VF_OBJECT_DEACTIVATE: activate(rt, o, mb, false); break;
    case VF_OBJECT_CLEAR:
      if (im != nullptr) image_clear(im, static_cast<u32>(ARG(1)));
      break;
    case VF_OBJECT_SETPIXEL:
      if (im != nullptr) image_setpixel(im, ARG(1), ARG(2), static_cast<u32>(ARG(3)));
      break;
    case VF_OBJECT_FILLRECT:
      if (im != nullptr) image_fillrect(im, ARG(1), ARG(2), ARG(3), ARG(4), static_cast<u32>(ARG(5)));
      break;
    case VF_OBJECT_DRAWRECT:
      if (im != nullptr) image_drawrect(im, ARG(1), ARG(2), ARG(3), ARG(4), static_cast<u32>(ARG(5)));
      break;
    case VF_OBJECT_FILLALPHARECT:
      if (im != nullptr) image_fillalpharect(im, ARG(1), ARG(2), ARG(3), ARG(4), static_cast<u32>(ARG(5)));
      break;
    case VF_OBJECT_DRAWLINE:
      if (im != nullptr) image_drawline(im, ARG(1), ARG(2), ARG(3), ARG(4), static_cast<u32>(ARG(5)));
      break;
    case VF_OBJECT_DRAWLINEANGLE:
      if (im != nullptr) image_drawlineangle(im, ARG(1), ARG(2), ARG(3), ARG(4), static_cast<u32>(ARG(5)));
      break;
    case VF_OBJECT_GRADIENTRECT:
      if (im != nullptr)
        image_gradientrect(im, 0, 0, static_cast<i32>(im->width), static_cast<i32>(im->height),
                           static_cast<u32>(ARG(1)), static_cast<u32>(ARG(2)));
      break;
    case VF_OBJECT_PRINT6X13:
      if (im != nullptr && vudi_isstring(&mb[VM_OBJECT_P4]))
        image_print6x13(im, ARG(1), ARG(2), static_cast<u32>(ARG(3)), mb[VM_OBJECT_P4].text, 0);
      break;
    case VF_OBJECT_PUTCHAR6X13:
      // Code 0 is skipped because the character is printed as a zero-terminated string of length
      // one, which would be empty.
      if (im != nullptr && ARG(4) != 0) {
        u16 text[2] = {static_cast<u16>(ARG(4)), 0};
        image_print6x13(im, ARG(1), ARG(2), static_cast<u32>(ARG(3)), text, 0);
      }
      break;
    case VF_OBJECT_SETBLOCKSTRING: blockstring(rt, o, mb); break;
    case VF_OBJECT_DITHER565: vudi_dither565(im); break;
    case VF_OBJECT_CONVERT:
      if (im == nullptr) {
        dbg_printf_ii("image_convert %d (%d)\n", static_cast<i32>(o->type), ARG(1));
      } else {
        image_convertto(im, static_cast<u32>(ARG(1)), 0);
        // The member takes the format the image has after the call rather than the one asked for.
        SETI(FORMAT, static_cast<i32>(im->fmt));
        vudi_bindbitmap(rt, o, mb);
      }
      break;
    case VF_OBJECT_COPY: copy(rt, o, mb); break;
    case VF_OBJECT_COPYROT: {
      image* from = imageof(vudi_chain(rt, vudi_refobject(rt, &mb[VM_OBJECT_P1], VM_OBJECT_INDEX)));
      // Source and target must differ, as the rotation would otherwise read pixels it has already
      // overwritten.
      if (im != nullptr && from != nullptr && from != im)
        image_copyrot(im, from, ARG(2), ARG(3), ARG(4), ARG(5), ARG(6));
      break;
    }
    case VF_OBJECT_QUARTER:
      // Quarter and scale change the image itself, so they are limited to images the object owns;
      // resized then updates the members and the bitmap.
      if (im != nullptr && o->ownsimage) {
        image_quarter(im);
        resized(rt, o, mb);
      }
      break;
    case VF_OBJECT_SCALE:
      if (im != nullptr && o->ownsimage && ARG(1) > 0 && ARG(2) > 0) {
        image_scale(im, ARG(1), ARG(2));
        resized(rt, o, mb);
      }
      break;
    case VF_OBJECT_CLIP: clip(rt, o, mb); break;
    case VF_OBJECT_FREEMEM: vudi_freemem(rt, o, mb); break;
    case VF_OBJECT_DELETECACHE:
      if (o->data != nullptr) memory_free(rt->mem, o->data);
      // Clearing pointer and size makes a second call harmless.
      o->data = nullptr;
      o->datasize = 0;
      break;
    case VF_OBJECT_SETBLENDIMAGE: vudi_blend(rt, o, mb); break;
    case VF_OBJECT_LOADSCALED: loadscaled(rt, o, mb); break;
    case VF_OBJECT_DECODEVIDEOFRAME: vudi_decodevideoframe(rt, o, mb); break;
    case VF_OBJECT_RELEASEVIDEOBUFFER: vudi_releasevideobuffer(rt, o); break;
    case VF_OBJECT_FILLROUNDEDRECT: vudi_fillroundedrect(rt, im, mb); break;
    case VF_OBJECT_SAVEPNG: {
      // The object keeps its pixels (keep), whatever block they live in.
      char path[VUDI_PATHMAX + 1];
      // A path that is missing or too long ends the case before anything is written; only a failed
      // save is logged here.
      if (im != nullptr && vudi_path(&mb[VM_OBJECT_P1], path) && !image_savepng(im, path, true))
        dbg_printf_is("savepng fmt=%d: %s not written\n", static_cast<i32>(im->fmt), path);
      break;
    }
    // These methods are accepted without effect, which keeps them out of the log of unknown calls
    // below.
    case VF_OBJECT_BUFFERVIDEO:
    case VF_OBJECT_REQUESTVIDEOKEYFRAME:
    case VF_OBJECT_DELETEVIDEOKEYFRAME:
    case VF_OBJECT_GETPAGES:
    case VF_OBJECT_PRINT: break;
    default: dbg_printf_i("vx3pl call image %d\n", static_cast<i32>(method)); break;
  }
}
