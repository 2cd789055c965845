// vudi: image objects (class object): opening from the sources in their
// order, the placement that turns members into compositor commands, and
// the image's own state (bitmap binding, ownership, freeing).
#include "codecs/imagefile.h"
#include "modules/message.h"
#include "runtime/dbg.h"
#include "script/vm/vm.h"
#include "script/vudi/vudi.h"
#include "script/vudi/vudi_video.h"
#include "storage/resources.h"

// Gives each script object a picture and keeps the compositor in step with the object's members.
// vudi_open settles where the pixels come from, then vudi_place runs the members through visible,
// kind and position and sends the resulting commands. A file picture arrives in two steps:
// rtgrproc_imagedata prepares the destination and rtgrproc_loadcomplete fills it. Objects may
// share one image through payload, and ownsimage tells whose it is, so the freeing paths test or
// clear it and unbind script bitmaps before pixels go.
#define I(name) vudi_int(&mb[VM_OBJECT_##name])
// Both macros need a vmvar* called mb in scope. visible relies on this when vudi_blend hands it
// another object's members.
#define SETI(name, v) vudi_setint(&mb[VM_OBJECT_##name], (v))

namespace {

// Reuses the image the object already owns. Otherwise a new zeroed one comes from the pool and a
// borrowed payload pointer is simply overwritten. Returns nullptr, with the payload unchanged,
// when the pool gives nothing.
image* ownimage(rtgrproc* rt, rtgrobject* o) {
  if (o->ownsimage && o->payload != nullptr) return static_cast<image*>(o->payload);
  image* im = static_cast<image*>(pool_alloczero(&rt->pool, sizeof(image)));
  if (im == nullptr) return nullptr;
  image_init(im, rt->mem);
  o->payload = im;
  o->ownsimage = 1;
  return im;
}

// Hides a shown object and makes the compositor drop what it took from it,
// so that it never draws pixels about to be freed.
void forget(rtgrproc* rt, rtgrobject* o) {
  vmvar* mb = o->members;
  rtgrproc_cmd1(rt, SCCMD_HIDE, static_cast<i32>(o->slot));
  rtgrproc_cmd2(rt, SCCMD_SUBID, static_cast<i32>(o->slot), static_cast<i32>(o->frame));
  // HIDE above goes out whatever ACTIVE says. Clearing ACTIVE makes the next vudi_place send SHOW
  // again.
  if (mb != nullptr && I(ACTIVE) != 0) SETI(ACTIVE, 0);
}

// Binds the script's bitmap to a 0 by 0 array without data, so the script cannot index pixels that
// are about to go. The variable's own type picks the short or int form, the two that
// vudi_bindbitmap can bind.
void unbindbitmap(rtgrproc* rt, vmvar* mb) {
  vmvar* v = &mb[VM_OBJECT_BITMAP];
  if (v->type == VMVAR_SHORTARRAY2D)
    vm_bindshortarray2d(&rt->program, v, 0, 0, nullptr);
  else
    vm_bindintarray2d(&rt->program, v, 0, 0, nullptr);
}

// The object's pixels go; references to them are dropped.
void freepixels(rtgrproc* rt, rtgrobject* o) {
  // Nothing happens unless this is an image with pixels. vudi_open counts on that: it clears a
  // borrowed payload first and the call then does nothing.
  if (o->type != RTGRT_IMAGE || o->payload == nullptr || static_cast<image*>(o->payload)->pixels == nullptr) return;
  forget(rt, o);
  unbindbitmap(rt, o->members);
  // Borrowers hold the same payload pointer with ownsimage 0, and their bitmaps point into the
  // same pixels. They must be unbound before rtgrproc_dropimage below. Slot 0 is not used for
  // objects, so the scan starts at 1.
  for (i32 i = 1; i < rt->highmark; i++) {
    rtgrobject* r = rt->objects[i];
    if (r != nullptr && r != o && r->payload == o->payload && !r->ownsimage && r->members != nullptr)
      unbindbitmap(rt, r->members);
  }
  rtgrproc_dropimage(rt, o);
  o->loaded = 0;
}

// Decodes into the object's own image, replacing what it held. On failure the result is false and
// the object keeps an image struct whose picture has been freed.
bool decodevx3(rtgrproc* rt, rtgrobject* o, const u8* data, u32 len) {
  image* im = ownimage(rt, o);
  if (im == nullptr) return false;
  // The struct may still hold an earlier picture, so it is emptied and set up again before the
  // decoder writes to it.
  image_free(im);
  image_init(im, rt->mem);
  if (image_loadvx3(im, data, len) == 0 || im->pixels == nullptr) {
    image_free(im);
    return false;
  }
  return true;
}

// A constant array: its length in bytes, then the vx3 data.
bool fromlength(rtgrproc* rt, rtgrobject* o, const vmvar* v) {
  // At least one element must exist, since element 0 is read next and dims[0] - 1 must not go
  // below zero.
  if (v->ints == nullptr || v->dims == nullptr || v->dims[0] < 1) return false;
  u32 len = v->ints[0];
  // The length counts bytes while dims[0] counts 4-byte elements. With dims[0] = 5 there is room
  // for (5 - 1) * 4 = 16 bytes, so a length of 17 is refused before the decoder could read past
  // the array.
  if (len > (v->dims[0] - 1) * 4) return false;
  return decodevx3(rt, o, reinterpret_cast<const u8*>(v->ints + 1), len);
}

// The visible part of (x, y, xs, ys) within the clip rectangle.
bool visible(rtgrproc* rt, vmvar* mb) {
  // An unset right or bottom edge means the whole window, and the default is written back into the
  // member. Edges are inclusive: a width of 640 gives 639. A zero that counts as set is kept as a
  // real edge.
  if (I(CLIP_RIGHT) == 0 && !vudi_set(&mb[VM_OBJECT_CLIP_RIGHT]))
    SETI(CLIP_RIGHT, static_cast<i32>(rt->window.width) - 1);
  if (I(CLIP_BOTTOM) == 0 && !vudi_set(&mb[VM_OBJECT_CLIP_BOTTOM]))
    SETI(CLIP_BOTTOM, static_cast<i32>(rt->window.height) - 1);
  i32 x = I(X), y = I(Y);
  i32 l = x > I(CLIP_LEFT) ? x : I(CLIP_LEFT);
  i32 t = y > I(CLIP_TOP) ? y : I(CLIP_TOP);
  // With X = -10, XS = 100 and a clip from 0 to 639, l is 0 and r is -10 + 100 - 1 = 89.
  // DISPLAY_XS becomes 90 and DISPLAY_SX becomes 10, the columns skipped on the left.
  i32 r = x + I(XS) - 1 < I(CLIP_RIGHT) ? x + I(XS) - 1 : I(CLIP_RIGHT);
  i32 b = y + I(YS) - 1 < I(CLIP_BOTTOM) ? y + I(YS) - 1 : I(CLIP_BOTTOM);
  // An empty intersection, which includes an XS or YS of 0, leaves the DISPLAY members as they
  // were. Callers must not place from them after a false result.
  if (r < l || b < t) return false;
  SETI(DISPLAY_X, l);
  SETI(DISPLAY_Y, t);
  SETI(DISPLAY_XS, r - l + 1);
  SETI(DISPLAY_YS, b - t + 1);
  SETI(DISPLAY_SX, x < I(CLIP_LEFT) ? I(CLIP_LEFT) - x : 0);
  SETI(DISPLAY_SY, y < I(CLIP_TOP) ? I(CLIP_TOP) - y : 0);
  return true;
}

// Picks the compositor type; the first rule that fits wins, so FIXEDALPHA hides ANGLE and both
// hide stretching. It also sends the ALPHA or ANGLE value its choice needs. visible must have run
// before, because the zoom rules read the DISPLAY members.
u32 kind(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  i32 slot = static_cast<i32>(o->slot);
  // vudi_blend stores this type. Keeping it stops a later vudi_place from turning the cross-fade
  // back into a plain picture.
  if (I(OBJTYPE) == SCTYPE_CROSSFADE) return SCTYPE_CROSSFADE;
  if (I(FIXEDALPHA) != 0) {
    rtgrproc_cmd2(rt, SCCMD_ALPHA, slot, I(FIXEDALPHA));
    return SCTYPE_FIXEDALPHA;
  }
  if (I(ANGLE) != 0) {
    // The 1 stays in the member after ANGLE returns to 0, so an unscaled object without ALPHA is
    // then drawn as ALPHAZERO.
    SETI(ALPHABLACK, 1);
    rtgrproc_cmd2(rt, SCCMD_ANGLE, slot, I(ANGLE));
    return SCTYPE_ROTATE;
  }
  i32 sxs = I(STRETCHXS), sys = I(STRETCHYS);
  // Unscaled means both stretch sizes are 0 or both equal the picture's size. STRETCHXS = 200 with
  // STRETCHYS = 0 is therefore a zoom, and position later fills the missing height from
  // DISPLAY_YS.
  if ((sxs == 0 && sys == 0) || (sxs == I(XS) && sys == I(YS))) {
    if (I(ALPHA) != 0) return SCTYPE_ALPHA;
    if (I(ALPHABLACK) != 0) return SCTYPE_ALPHAZERO;
    if (I(QUADSIZE) != 0) return SCTYPE_QUADSIZE;
    // Without any alpha member set, the pixel format decides whether blending is needed.
    switch (I(FORMAT)) {
      case PIXFMT_8888: return SCTYPE_ALPHA;
      case PIXFMT_1888:
      case PIXFMT_1565: return SCTYPE_ALPHA1BIT;
      default: return SCTYPE_COPY;
    }
  }
  // The plain zooms need a visible part that starts at the picture's corner and has exactly the
  // stretch size. DISPLAY_XS cannot exceed XS, so enlarging from 100 to 200 goes to ZOOMWINDOW.
  if (I(DISPLAY_SX) == 0 && I(DISPLAY_SY) == 0 && I(DISPLAY_XS) == sxs && I(DISPLAY_YS) == sys)
    return I(RENDERFAST) != 0 || rt->renderfast != 0 ? SCTYPE_ZOOMNEAREST : SCTYPE_ZOOMINTERPOLATED;
  return SCTYPE_ZOOMWINDOW;
}

// Sends the one command that places the object, in the operand order the compositor expects for
// that type. It reads what visible wrote, so that call has to come first.
void position(rtgrproc* rt, rtgrobject* o, vmvar* mb, u32 k) {
  i32 slot = static_cast<i32>(o->slot);
  i32 w = I(DISPLAY_XS), h = I(DISPLAY_YS);
  switch (k) {
    case SCTYPE_ZOOMNEAREST:
    case SCTYPE_ZOOMINTERPOLATED:
      if (I(STRETCHXS) != 0) w = I(STRETCHXS);
      if (I(STRETCHYS) != 0) h = I(STRETCHYS);
      [[fallthrough]];
    case SCTYPE_COPY:
    case SCTYPE_ALPHAZERO:
    case SCTYPE_ROTATE:
    case SCTYPE_FIXEDALPHA:
    case SCTYPE_CROSSFADE:
    case SCTYPE_ALPHAPREMUL:
    case SCTYPE_ALPHA:
    case SCTYPE_QUADSIZE:
    case SCTYPE_ALPHA1BIT: {
      i32 ops[8] = {slot, I(DISPLAY_X), I(DISPLAY_Y), I(DISPLAY_SX), I(DISPLAY_SY), w, h, I(Z)};
      rtgrproc_cmd(rt, SCCMD_PLACE, ops, 8);
      break;
    }
    case SCTYPE_ZOOMWINDOW: {
      // ZOOMWINDOW gets the origin and size of the whole stretched picture plus the window it may
      // show through. With X = -10, dx is 0 and sx is 10, so dx - sx gives back -10.
      i32 dx = I(DISPLAY_X), dy = I(DISPLAY_Y), sx = I(DISPLAY_SX), sy = I(DISPLAY_SY);
      w = I(STRETCHXS) != 0 ? I(STRETCHXS) : I(DISPLAY_XS);
      h = I(STRETCHYS) != 0 ? I(STRETCHYS) : I(DISPLAY_YS);
      // A clip edge of 0 is taken as not given here and replaced by the edge of the visible part.
      i32 left = I(CLIP_LEFT) != 0 ? I(CLIP_LEFT) : dx;
      i32 top = I(CLIP_TOP) != 0 ? I(CLIP_TOP) : dy;
      i32 right = I(CLIP_RIGHT) != 0 ? I(CLIP_RIGHT) : w - 1 + dx;
      i32 bottom = I(CLIP_BOTTOM) != 0 ? I(CLIP_BOTTOM) : h - 1 + dy;
      // The window must not reach past the stretched picture. With origin -10, w = 200 and a clip
      // edge of 639, right becomes -10 + 200 - 1 = 189.
      if (dx - sx + w - 1 < right) right = dx - sx + w - 1;
      if (dy - sy + h - 1 < bottom) bottom = dy - sy + h - 1;
      i32 ops[10] = {slot, dx - sx, dy - sy, w, h, left, right, top, bottom, I(Z)};
      rtgrproc_cmd(rt, SCCMD_ZOOMWINDOW, ops, 10);
      break;
    }
    default: dbg_printf_i("t=%d\n", static_cast<i32>(k)); break;
  }
}

// Follows the reference to its source and takes its picture.
rtgrobject* takereference(rtgrproc* rt, rtgrobject* o, vmvar* mb, bool both) {
  rtgrobject* src = vudi_chain(rt, o);
  // An object without a usable reference is its own source and keeps its state.
  if (src == o || src == nullptr) return o;
  vmvar* sm = src->members;
  // Pixels of its own have to go while type and ownsimage still describe them, because freepixels
  // tests the type and the lines below overwrite both.
  if (o->ownsimage && o->payload != nullptr && o->payload != src->payload) freepixels(rt, o);
  o->ownsimage = 0;
  o->type = src->type;
  SETI(XS, vudi_int(&sm[VM_OBJECT_XS]));
  SETI(YS, vudi_int(&sm[VM_OBJECT_YS]));
  // For other source types only type, size, frame and loaded are taken over, and the payload
  // pointer stays as it is.
  if (src->type == RTGRT_IMAGE || src->type == RTGRT_VIDEO) o->payload = src->payload;
  i32 frame = vudi_int(&sm[VM_OBJECT_FRAME]);
  // The source's FRAME wins over the borrower's. Storing it in member and object alike means
  // vudi_place sees no difference afterwards and sends no extra SUBID.
  src->frame = static_cast<u32>(frame);
  o->frame = static_cast<u32>(frame);
  SETI(FRAME, frame);
  o->loaded = src->loaded;
  // The slot says where to draw and the source's serial says which picture, so borrower and source
  // can show the same one.
  rtgrproc_cmd3(rt, SCCMD_IMAGE, static_cast<i32>(o->slot), static_cast<i32>(src->serial), frame);
  if (both) rtgrproc_cmd3(rt, SCCMD_IMAGE, static_cast<i32>(src->slot), static_cast<i32>(src->serial), frame);
  return src;
}

// Sends HIDE only on the change from shown to hidden. Unlike forget, it leaves the pixels and what
// the compositor took from them in place, for an object that merely moved out of its clip.
void hide(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  if (I(ACTIVE) == 0) return;
  SETI(ACTIVE, 0);
  rtgrproc_cmd1(rt, SCCMD_HIDE, static_cast<i32>(o->slot));
}

}  // namespace

// Walks the IMAGE references to the object that really holds the picture: if A refers to B and B
// to C, the result for A is C. For a non-null o the result is never null, but each object on the
// way must have members.
rtgrobject* vudi_chain(rtgrproc* rt, rtgrobject* o) {
  rtgrobject* cur = o;
  // A chain longer than the table is a loop.
  for (i32 n = 0; n < rt->highmark && cur != nullptr; n++) {
    const vmvar* ref = &cur->members[VM_OBJECT_IMAGE];
    if (!vudi_set(ref)) return cur;
    rtgrobject* next = vudi_refobject(rt, ref, VM_OBJECT_INDEX);
    // A reference that leads nowhere or to itself ends the walk at the object holding it.
    if (next == nullptr || next == cur) return cur;
    cur = next;
  }
  return cur;
}

// Lets the script reach the pixels as a two-dimensional array of rows. The second dimension is
// linelength, not width. Formats other than 565 and the accepted 32-bit ones leave the bitmap
// member untouched.
void vudi_bindbitmap(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  image* im = static_cast<image*>(o->payload);
  if (im == nullptr || im->pixels == nullptr) return;
  if (image_is32(im->fmt) && im->fmt != PIXFMT_1888)
    vm_bindintarray2d(&rt->program, &mb[VM_OBJECT_BITMAP], im->height, im->linelength, image_pix32(im));
  else if (im->fmt == PIXFMT_565)
    vm_bindshortarray2d(&rt->program, &mb[VM_OBJECT_BITMAP], im->height, im->linelength,
                        reinterpret_cast<i16*>(image_pix16(im)));
}

void vudi_createobject(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  o->type = RTGRT_DECLARED;
  // The slot is a place in the table, while the serial names this object in DEFINE and IMAGE
  // commands. Counting up first gives the new object a number that differs from the one before.
  o->serial = ++rt->serialcounter;
  SETI(RTGRN1, static_cast<i32>(o->serial));
  SETI(BUFFERFRAMES, 12);
  SETI(OBJTYPE, SCTYPE_COPY);
  SETI(FORMAT, PIXFMT_888);
}

// The first source that is set decides, and a failed decode does not fall through to the next one.
// Resource, constant array and blank picture are ready on return; FILE only sends a request, and
// loaded stays 0.
void vudi_open(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  if (o->type == RTGRT_VIDEO) vudi_videorelease(rt, o);
  // Keeps vudi_place from opening the object again on each call. It is taken back below when no
  // source is set, so a later placement tries once more.
  o->openrequested = 1;
  o->loaded = 0;
  if (o->payload != nullptr) {
    // Borrowed pixels belong to another object. Dropping the pointer first makes freepixels skip
    // them.
    if (!o->ownsimage) o->payload = nullptr;
    freepixels(rt, o);
    memory_compactmem(rt->mem);
  }
  // A reference has nothing to load; vudi_place and vudi_blend resolve it each time they run.
  if (vudi_set(&mb[VM_OBJECT_IMAGE])) return;
  SETI(OBJTYPE, SCTYPE_NONE);
  SETI(OK, 0);
  // ACTIVE is remembered and then cleared, because vudi_place sends SHOW only when it finds 0
  // there.
  bool activeset = vudi_set(&mb[VM_OBJECT_ACTIVE]) && I(ACTIVE) != 0;
  SETI(ACTIVE, 0);
  bool made = false;
  if (vudi_set(&mb[VM_OBJECT_SCROLLMAP_BLOCKSX])) {
    // The tile-map form is not implemented.
  } else if (vudi_isstring(&mb[VM_OBJECT_RESOURCEFILE])) {
    char name[1000];
    vudi_utf8(&mb[VM_OBJECT_RESOURCEFILE], name, sizeof(name));
    u32 len = 0;
    const u8* data = rt->res != nullptr ? resources_get(rt->res, name, &len) : nullptr;
    made = data != nullptr && decodevx3(rt, o, data, len);
  } else if (vudi_set(&mb[VM_OBJECT_FILE])) {
    // Asynchronous: a file worker answers with "image" and "imageloaded".
    message* msg = rtgrproc_newmessage(rt, true, "getimage");
    o->request = ++rt->requestcounter;
    if (I(LOAD_FORMAT) == 0) SETI(LOAD_FORMAT, static_cast<i32>(rt->window.fmt));
    if (msg != nullptr) {
      msg_addint(msg, o->request);
      if (vudi_isstring(&mb[VM_OBJECT_FILE])) {
        char name[1000];
        vudi_utf8(&mb[VM_OBJECT_FILE], name, sizeof(name));
        msg_addstring(msg, name);
      } else {
        msg_addint(msg, static_cast<u32>(I(FILE)));
      }
      // The message has no field names, so the order is its layout: request number, file name or
      // number, then these twelve values.
      const i32 rest[] = {I(FILEINDEX1),
                          I(FILEINDEX2),
                          static_cast<i32>(rt->window.width),
                          static_cast<i32>(rt->window.height),
                          static_cast<i32>(rt->window.fmt),
                          I(LOADSCALE_MAXXS),
                          I(LOADSCALE_MAXYS),
                          I(LOAD_FORMAT),
                          I(LOAD_SCALEABS),
                          I(LOAD_SETBLACKTOONE),
                          I(CACHE2HARDDISK),
                          I(LOADSCALE_MAX)};
      for (i32 v : rest) msg_addint(msg, static_cast<u32>(v));
      rtgrproc_send(rt, msg);
    }
  } else if (vudi_set(&mb[VM_OBJECT_RESFILE]) || vudi_set(&mb[VM_OBJECT_VX3CONSTDATA])) {
    made = fromlength(rt, o, vudi_set(&mb[VM_OBJECT_RESFILE]) ? &mb[VM_OBJECT_RESFILE] : &mb[VM_OBJECT_VX3CONSTDATA]);
  } else if (I(XS) > 0 && I(YS) > 0) {
    image* im = ownimage(rt, o);
    if (im != nullptr) {
      image_free(im);
      image_init(im, rt->mem);
      image_create(im, static_cast<u32>(I(XS)), static_cast<u32>(I(YS)), static_cast<u32>(I(FORMAT)), 0);
      // Missing pixels are the sign that creation failed. made then stays false and OK stays 0.
      if (im->pixels != nullptr) {
        image_clear(im, 0);
        made = true;
      }
    }
  } else {
    o->openrequested = 0;
    return;
  }
  if (made) {
    image* im = static_cast<image*>(o->payload);
    o->type = RTGRT_IMAGE;
    SETI(OK, 1);
    // Size and format come from the picture actually made and replace what the script had written.
    SETI(XS, static_cast<i32>(im->width));
    SETI(YS, static_cast<i32>(im->height));
    SETI(FORMAT, static_cast<i32>(im->fmt));
    o->loaded = 1;
    vudi_bindbitmap(rt, o, mb);
  }
  // The compositor learns of the slot and serial even when there is no picture yet, as with a file
  // still being loaded.
  rtgrproc_cmd3(rt, SCCMD_DEFINE, static_cast<i32>(o->slot), static_cast<i32>(o->serial), 0);
  if (activeset && o->loaded) vudi_place(rt, o, mb);
}

// Brings the compositor up to date with the members and may be called again after each change.
// SETTYPE, SUBID and SHOW go out only on a difference, the placement each time. SHOW comes last,
// so the object appears with its type and position already set.
void vudi_place(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  if (!o->openrequested) vudi_open(rt, o, mb);
  if (vudi_set(&mb[VM_OBJECT_IMAGE])) takereference(rt, o, mb, true);
  if (!visible(rt, mb)) {
    hide(rt, o, mb);
    return;
  }
  u32 k = kind(rt, o, mb);
  if (static_cast<i32>(k) != I(OBJTYPE)) {
    rtgrproc_cmd2(rt, SCCMD_SETTYPE, static_cast<i32>(o->slot), static_cast<i32>(k));
    SETI(OBJTYPE, static_cast<i32>(k));
  }
  position(rt, o, mb, k);
  if (static_cast<u32>(I(FRAME)) != o->frame) {
    o->frame = static_cast<u32>(I(FRAME));
    rtgrproc_cmd2(rt, SCCMD_SUBID, static_cast<i32>(o->slot), I(FRAME));
  }
  if (I(ACTIVE) == 0) {
    SETI(ACTIVE, 1);
    rtgrproc_cmd1(rt, SCCMD_SHOW, static_cast<i32>(o->slot));
  }
}

// Cross-fade: this object's picture fading into the one p1 refers to.
void vudi_blend(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  // Passing false leaves the source's own slot alone; only this object is pointed at the picture.
  if (vudi_set(&mb[VM_OBJECT_IMAGE])) takereference(rt, o, mb, false);
  if (!visible(rt, mb)) return;
  rtgrobject* b = vudi_refobject(rt, &mb[VM_OBJECT_P1], VM_OBJECT_INDEX);
  if (b == nullptr || b->members == nullptr) return;
  if (static_cast<u32>(I(FRAME)) != o->frame) {
    o->frame = static_cast<u32>(I(FRAME));
    rtgrproc_cmd2(rt, SCCMD_SUBID, static_cast<i32>(o->slot), I(FRAME));
  }
  vmvar* bm = b->members;
  // The second object's clip is borrowed for one call, so that visible works out which part of it
  // lies inside this object's visible area. If this one covers columns 0 to 99 and the other has X
  // = 20 and XS = 100, its DISPLAY_X is 20 and its DISPLAY_XS is 80.
  i32 saved[4] = {vudi_int(&bm[VM_OBJECT_CLIP_LEFT]), vudi_int(&bm[VM_OBJECT_CLIP_TOP]),
                  vudi_int(&bm[VM_OBJECT_CLIP_RIGHT]), vudi_int(&bm[VM_OBJECT_CLIP_BOTTOM])};
  vudi_setint(&bm[VM_OBJECT_CLIP_LEFT], I(DISPLAY_X));
  vudi_setint(&bm[VM_OBJECT_CLIP_TOP], I(DISPLAY_Y));
  vudi_setint(&bm[VM_OBJECT_CLIP_RIGHT], I(DISPLAY_X) + I(DISPLAY_XS) - 1);
  vudi_setint(&bm[VM_OBJECT_CLIP_BOTTOM], I(DISPLAY_Y) + I(DISPLAY_YS) - 1);
  visible(rt, bm);
  // The script's own clip values come back; the DISPLAY members just computed stay for the IMAGE2
  // command below.
  vudi_setint(&bm[VM_OBJECT_CLIP_LEFT], saved[0]);
  vudi_setint(&bm[VM_OBJECT_CLIP_TOP], saved[1]);
  vudi_setint(&bm[VM_OBJECT_CLIP_RIGHT], saved[2]);
  vudi_setint(&bm[VM_OBJECT_CLIP_BOTTOM], saved[3]);
  // The picture and its frame come from the end of the reference chain, while the position comes
  // from b itself.
  rtgrobject* s = vudi_chain(rt, b);
  i32 sframe = vudi_int(&s->members[VM_OBJECT_FRAME]);
  s->frame = static_cast<u32>(sframe);
  i32 slot = static_cast<i32>(o->slot);
  i32 place[8] = {slot, I(DISPLAY_X), I(DISPLAY_Y), I(DISPLAY_SX), I(DISPLAY_SY), I(DISPLAY_XS), I(DISPLAY_YS), I(Z)};
  rtgrproc_cmd(rt, SCCMD_PLACE, place, 8);
  i32 second[7] = {slot,
                   static_cast<i32>(s->serial),
                   sframe,
                   vudi_int(&bm[VM_OBJECT_DISPLAY_X]),
                   vudi_int(&bm[VM_OBJECT_DISPLAY_Y]),
                   vudi_int(&bm[VM_OBJECT_DISPLAY_SX]),
                   vudi_int(&bm[VM_OBJECT_DISPLAY_SY])};
  rtgrproc_cmd(rt, SCCMD_IMAGE2, second, 7);
  rtgrproc_cmd2(rt, SCCMD_SETTYPE, slot, SCTYPE_CROSSFADE);
  rtgrproc_cmd2(rt, SCCMD_ALPHA, slot, vudi_int(&mb[VM_OBJECT_P2]));
  rtgrproc_cmd2(rt, SCCMD_SUBID, static_cast<i32>(s->slot), sframe);
  // Recorded so that kind keeps the cross-fade type when vudi_place runs later.
  SETI(OBJTYPE, SCTYPE_CROSSFADE);
}

// openrequested is left as it was, so vudi_place alone does not load the picture again; that takes
// a new vudi_open.
void vudi_freemem(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  if (o->type == RTGRT_VIDEO) vudi_releasevideobuffer(rt, o);
  if (o->type == RTGRT_IMAGE) {
    if (o->ownsimage) {
      freepixels(rt, o);
    } else if (o->payload != nullptr) {
      // A borrower gives up only its own view. The pixels stay with the owner, which may still be
      // shown.
      forget(rt, o);
      unbindbitmap(rt, mb);
      o->payload = nullptr;
    }
  }
  o->loaded = 0;
  SETI(OK, 0);
}

// First step of a file load: keeps a copy of the encoded bytes, makes a destination of the
// announced size and asks for the decoding with "loadimage". The script can already use size and
// bitmap while the pixels are still to come.
void rtgrproc_imagedata(rtgrproc* rt, rtgrobject* o, const u8* data, u32 len, u32 width, u32 height, u32 fmt) {
  vmvar* mb = o->members;
  if (data == nullptr || len == 0 || mb == nullptr) return;
  if (o->type == RTGRT_VIDEO) vudi_videorelease(rt, o);
  // The product is taken in 64 bits. In 32 bits, 65536 by 65536 would wrap to 0 and pass the
  // limit.
  if (width == 0 || height == 0 || static_cast<u64>(width) * height > IMAGE_MAXPIXELS) {
    dbg_printf_ii("image size %dx%d\n", static_cast<i32>(width), static_cast<i32>(height));
    return;
  }
  // The new block is filled before the old one is freed, so a failed allocation leaves the earlier
  // data and its size intact.
  u8* copy = static_cast<u8*>(memory_alloc(rt->mem, len));
  if (copy == nullptr) return;
  for (u32 i = 0; i < len; i++) copy[i] = data[i];
  if (o->data != nullptr) memory_free(rt->mem, o->data);
  o->data = copy;
  o->datasize = len;
  // The byte at offset 6 selects the kind of picture. Shorter data counts as code 0, which ends in
  // the default case.
  u32 code = len >= 7 ? data[6] : 0;
  switch (code) {
    case 10:
    case 11:
    case 15:
    case 21:
    case 25: {
      // A borrowed image must not become the destination. If ownimage then fails, the payload is
      // null and not another object's image.
      if (o->type == RTGRT_IMAGE && !o->ownsimage) o->payload = nullptr;
      o->type = RTGRT_IMAGE;
      image* im = ownimage(rt, o);
      if (im == nullptr) return;
      // A destination that already fits is kept together with its bitmap binding. Otherwise
      // freepixels unbinds the borrowers before a new block is made.
      if (im->pixels == nullptr || im->width != width || im->height != height || im->fmt != fmt) {
        if (im->pixels != nullptr) freepixels(rt, o);
        im = ownimage(rt, o);
        if (im == nullptr) return;
        image_init(im, rt->mem);
        image_create(im, width, height, fmt, 0);
        if (im->pixels == nullptr) return;
        vudi_bindbitmap(rt, o, mb);
      }
      SETI(XS, static_cast<i32>(width));
      SETI(YS, static_cast<i32>(height));
      message* msg = rtgrproc_newmessage(rt, true, "loadimage");
      if (msg != nullptr) {
        msg_addint(msg, o->slot);
        msg_addint(msg, width);
        msg_addint(msg, height);
        msg_addint(msg, fmt);
        rtgrproc_send(rt, msg);
      }
      break;
    }
    case 29: {
      if (o->type == RTGRT_IMAGE) freepixels(rt, o);
      o->type = RTGRT_IMAGELIST;
      vudiimagelist* l = static_cast<vudiimagelist*>(pool_alloczero(&rt->pool, sizeof(vudiimagelist)));
      o->payload = l;
      // The payload is now a list. With ownsimage at 0, ownimage will not take it for an image
      // struct.
      o->ownsimage = 0;
      SETI(XS, static_cast<i32>(width));
      SETI(YS, static_cast<i32>(height));
      SETI(FRAMES, 0);
      if (I(FORMAT) == 0) SETI(FORMAT, static_cast<i32>(rt->window.fmt));
      break;
    }
    default: dbg_printf_i("image unknown %d\n", static_cast<i32>(code)); break;
  }
}

// Second step of a file load: decodes the kept bytes and copies the pixels into the destination
// that rtgrproc_imagedata made. The block itself is not replaced, so bitmaps bound to it remain
// valid.
void rtgrproc_loadcomplete(rtgrproc* rt, u32 slot) {
  if (slot == 0 || static_cast<i32>(slot) >= rt->highmark || rt->objects[slot] == nullptr) {
    dbg_printf_ii("err load img %d %d\n", static_cast<i32>(slot), rt->highmark);
    return;
  }
  rtgrobject* o = rt->objects[slot];
  // The object may have been given another type between request and completion, so its payload
  // cannot be assumed to be an image.
  if (o->type != RTGRT_IMAGE) {
    dbg_printf_i("err load img t=%d\n", static_cast<i32>(o->type));
    return;
  }
  image* dst = static_cast<image*>(o->payload);
  if (o->data == nullptr || dst == nullptr || dst->width == 0) return;
  image tmp;
  // The decoding uses the worker's memory, which is compacted again once the temporary picture is
  // freed.
  image_init(&tmp, rt->workermem);
  if (image_loadvx3(&tmp, o->data, o->datasize) != 0 && tmp.pixels != nullptr) {
    // The destination's format is fixed by its block and binding, so the decoded picture is
    // converted to it.
    if (tmp.fmt != dst->fmt) {
      image_convertto(&tmp, dst->fmt, 0);
      vudi_setint(&o->members[VM_OBJECT_FORMAT], static_cast<i32>(dst->fmt));
    }
    // The announced size may differ from the decoded one. The bytes are copied only when size and
    // format agree, since rows would not line up otherwise.
    if (tmp.width == dst->width && tmp.height == dst->height && tmp.fmt == dst->fmt) {
      // As far as both blocks go: a converted picture's block (no spare rows)
      // can be shorter than its format's rule.
      const u64 n = tmp.datasize < dst->datasize ? tmp.datasize : dst->datasize;
      u8* d = static_cast<u8*>(dst->pixels);
      const u8* s = static_cast<const u8*>(tmp.pixels);
      for (u64 i = 0; i < n; i++) d[i] = s[i];
    } else {
      dbg_printf_iiii("err load img %dx%d %dx%d\n", static_cast<i32>(tmp.width), static_cast<i32>(tmp.height),
                      static_cast<i32>(dst->width), static_cast<i32>(dst->height));
    }
  }
  image_free(&tmp);
  memory_compactmem(rt->workermem);
  vudi_setint(&o->members[VM_OBJECT_OK], 1);
  message* msg = rtgrproc_newmessage(rt, false, "imageloaded");
  if (msg != nullptr) {
    msg_addint(msg, slot);
    rtgrproc_send(rt, msg);
  }
}
