// vozad: the browser page's GUI runtime (vozad.h).
#include <cstring>
#include <new>

#include "image/image.h"
#include "modules/messenger/messenger_browser.h"
#include "runtime/cal.h"
#include "runtime/memory.h"
#include "runtime/rtctx.h"
#include "runtime/str.h"
#include "script/vm/vm.h"
#include "script/vudi/rtgrproc.h"
#include "script/vudi/vozad.h"
#include "script/vudi/vudi.h"
#include "storage/resources.h"
#include "storage/resources_web.h"

struct vozad {
  memory mem;
  appclock clock;
  messenger msgr;
  resources res;
  rtgrproc rt;
  u32 shown;  // the frame number last rendered
  u8* rgba;
  u32 rgbasize;
  u32 width, height;
  // The frame's own pixels as rgba holds them, while holdsframe (an
  // object's pixels put there by the test seam end this).
  u8* last;
  u32 lastsize;
  bool holdsframe;
  // The part of the frame changed since the page last took it (x0, y0,
  // x1, y1, exclusive ends; empty when x0 >= x1), and the part taken
  // (x, y, width, height).
  u32 changed[4];
  u32 taken[4];
};

namespace {

bool named(const vmvar* v, const char* name) {
  if (!vudi_isstring(v)) return false;
  char s[1000];
  vudi_utf8(v, s, sizeof(s));
  return str_equal(s, name);
}

// An archive load that found its file missing from the cache waits for it
// like a file load: the image or text object stays unloaded (waitload() and
// its ok wait) and a text renderer's ok stays 0; they load now that the file
// is there.
void loadwaiting(rtgrproc* rt, const vmobject* vo, const char* name) {
  if (vo->klass == VC_OBJECT && vo->membercount > VM_OBJECT_RESOURCEFILE && vo->membercount > VM_OBJECT_INDEX) {
    rtgrobject* o = rtgrproc_object(rt, vo->members[VM_OBJECT_INDEX].value);
    if (o != nullptr && o->members == vo->members && o->openrequested && !o->loaded &&
        named(&vo->members[VM_OBJECT_RESOURCEFILE], name))
      vudi_open(rt, o, vo->members);
  } else if (vo->klass == VC_TEXTRENDERER && vo->membercount > VM_TEXTRENDERER_INDEX) {
    vudi_fontarrived(rt, vo->members, name);
  } else if (vo->klass == VC_TEXT && vo->membercount > VM_TEXT_INDEX && vo->membercount > VM_TEXT_P1) {
    rtgrobject* o = rtgrproc_object(rt, vo->members[VM_TEXT_INDEX].value);
    if (o != nullptr && o->members == vo->members && !o->loaded && named(&vo->members[VM_TEXT_P1], name))
      vudi_text(rt, VF_TEXT_LOADRESFILE, vo->members);
  }
}

void loadallwaiting(rtgrproc* rt, const char* name) {
  programctx* p = &rt->program;
  for (u32 i = 0; p->objects != nullptr && i < p->objectcapacity; i++) {
    const vmobject* vo = p->objects[i];
    if (vo == nullptr) continue;
    if (!vo->isarray) {
      loadwaiting(rt, vo, name);
      continue;
    }
    for (u32 k = 0; vo->elements != nullptr && k < vo->elementcapacity; k++)
      if (vo->elements[k] != nullptr) loadwaiting(rt, vo->elements[k], name);
  }
}

}  // namespace

extern "C" {

vozad* vozad_new() {
  vozad* v = new (std::nothrow) vozad();
  if (v == nullptr) return nullptr;
  memory_create(&v->mem);
  cal_init(&v->clock);
  resources_webinit(&v->mem);
  resources_init(&v->res, &v->mem);
  // The runtime's own inboxes ("vozad_rt", "vozad_w") stay in the page.
  if (!messenger_browserinit(&v->msgr, &v->mem, "vozad_")) {
    memory_freemem(&v->mem);
    delete v;
    return nullptr;
  }
  rtgrproc_init(&v->rt, nullptr, nullptr, &v->msgr, nullptr, &v->mem, &v->clock, "vozad");
  rtgrproc_setheadless(&v->rt, 0, 0);
  v->rt.res = &v->res;
  return v;
}

void vozad_free(vozad* v) {
  if (v == nullptr) return;
  rtgrproc_free(&v->rt);
  rtgrproc_destruct(&v->rt);
  messenger_browserfree(&v->msgr);
  resources_webfree();
  memory_freemem(&v->mem);
  delete v;
}

u32 vozad_load(vozad* v, const u32* words, u32 bytes) { return rtgrproc_loadprogram(&v->rt, words, bytes); }

void vozad_start(vozad* v, u32 param) { rtgrproc_start(&v->rt, param); }

void vozad_cycle(vozad* v) {
  if (!rt_quitting()) rtgrproc_cycle(&v->rt);
}

void vozad_event(vozad* v, u32 code, u32 a, u32 b) { rtgrproc_injectevent(&v->rt, code, a, b); }

// WebAssembly is little-endian: R, G, B, A in memory is one word
// A<<24 | B<<16 | G<<8 | R, written at once (the block is word-aligned).
static inline u32 rgbaword(u32 p) { return 0xFF000000u | ((p >> 16) & 0xFFu) | (p & 0xFF00u) | ((p & 0xFFu) << 16); }

static void addchanged(vozad* v, u32 x0, u32 y0, u32 x1, u32 y1) {
  if (x0 >= x1 || y0 >= y1) return;
  u32* c = v->changed;
  if (c[0] >= c[2]) {
    c[0] = x0, c[1] = y0, c[2] = x1, c[3] = y1;
    return;
  }
  c[0] = c[0] < x0 ? c[0] : x0;
  c[1] = c[1] < y0 ? c[1] : y0;
  c[2] = c[2] > x1 ? c[2] : x1;
  c[3] = c[3] > y1 ? c[3] : y1;
}

// A block of size bytes at *b (grown when smaller); false when refused.
static bool room(vozad* v, u8** b, u32* have, u32 size) {
  if (size <= *have) return true;
  u8* n = static_cast<u8*>(memory_alloc(&v->mem, size));
  if (n == nullptr) return false;
  if (*b != nullptr) memory_free(&v->mem, *b);
  *b = n;
  *have = size;
  v->holdsframe = false;
  return true;
}

// The pixels of im as RGBA bytes into the vozad's buffer.
static const u8* torgba(vozad* v, const image* im) {
  if (!room(v, &v->rgba, &v->rgbasize, im->width * im->height * 4)) return nullptr;
  u32* o = reinterpret_cast<u32*>(v->rgba);
  const u32* row = image_is32(im->fmt) ? image_pix32(im) : nullptr;
  for (u32 y = 0; y < im->height; y++) {
    for (u32 x = 0; x < im->width; x++)
      *o++ = rgbaword(row != nullptr ? row[x] : image_getpixel(im, static_cast<i32>(x), static_cast<i32>(y)));
    if (row != nullptr) row += im->width;
  }
  v->width = im->width;
  v->height = im->height;
  v->holdsframe = false;
  return v->rgba;
}

// The first pixel from x on where the rows differ (n when none), two at a
// time while they agree.
static u32 firstdiff(const u32* a, const u32* b, u32 x, u32 n) {
  for (; x + 2 <= n; x += 2) {
    u64 p, q;
    std::memcpy(&p, a + x, 8);
    std::memcpy(&q, b + x, 8);
    if (p != q) break;
  }
  while (x < n && a[x] == b[x]) x++;
  return x;
}

// A new frame into the RGBA buffer. The frame's own pixels of the last time
// are kept, so that only the rows' changed spans are converted and the page
// hands the canvas only the rectangle that changed: over the whole 640x480
// picture, the conversion and the canvas's copy cost more than drawing it.
static bool frametorgba(vozad* v, const image* im) {
  u32 w = im->width, h = im->height;
  if (!image_is32(im->fmt)) {
    if (torgba(v, im) == nullptr) return false;
    addchanged(v, 0, 0, w, h);
    return true;
  }
  bool compare = v->holdsframe && v->width == w && v->height == h;
  if (!room(v, &v->rgba, &v->rgbasize, w * h * 4) || !room(v, &v->last, &v->lastsize, w * h * 4)) return false;
  compare = compare && v->holdsframe;
  const u32* s = image_pix32(im);
  u32* l = reinterpret_cast<u32*>(v->last);
  u32* o = reinterpret_cast<u32*>(v->rgba);
  u32 x0 = w, y0 = h, x1 = 0, y1 = 0;
  for (u32 y = 0; y < h; y++, s += w, l += w, o += w) {
    u32 lo = 0, hi = w;
    if (compare) {
      lo = firstdiff(s, l, 0, w);
      if (lo == w) continue;
      while (hi > lo + 1 && s[hi - 1] == l[hi - 1]) hi--;
    }
    for (u32 x = lo; x < hi; x++) {
      l[x] = s[x];
      o[x] = rgbaword(s[x]);
    }
    x0 = lo < x0 ? lo : x0;
    x1 = hi > x1 ? hi : x1;
    y0 = y < y0 ? y : y0;
    y1 = y + 1;
  }
  v->width = w;
  v->height = h;
  v->holdsframe = true;
  addchanged(v, x0, y0, x1, y1);
  return true;
}

u32 vozad_frame(vozad* v) {
  rtgrproc* rt = &v->rt;
  if (!rt->windowopen || rt->window.frame.pixels == nullptr) return 0;
  u32 n = rt->frame + 1;
  if (n != v->shown) {
    rtgrproc_renderto(rt, &rt->window.frame);
    if (frametorgba(v, &rt->window.frame)) v->shown = n;
  }
  return v->shown;
}

const u32* vozad_takechanged(vozad* v) {
  u32* c = v->changed;
  bool any = c[0] < c[2] && c[1] < c[3];
  v->taken[0] = any ? c[0] : 0;
  v->taken[1] = any ? c[1] : 0;
  v->taken[2] = any ? c[2] - c[0] : 0;
  v->taken[3] = any ? c[3] - c[1] : 0;
  c[0] = c[1] = c[2] = c[3] = 0;
  return v->taken;
}

const u8* vozad_rgba(vozad* v) { return v->rgba; }
u32 vozad_width(vozad* v) { return v->width; }
u32 vozad_height(vozad* v) { return v->height; }

u32 vozad_message(vozad* v, u8* frame, u32 len) { return messenger_browserframe(&v->msgr, frame, len) ? 1 : 0; }

void vozad_resfile(vozad* v, const char* name, u32 found, const u8* data, u32 len) {
  if (resources_webput(name, found, data, len) && found != 0) loadallwaiting(&v->rt, name);
}

void vozad_screen(vozad* v, u32 width, u32 height) { rtgrproc_setheadless(&v->rt, width, height); }

u32 vozad_ended(vozad*) { return rt_quitting() ? 1 : 0; }

const u8* vozad_objectrgba(vozad* v, u32 slot, u32* w, u32* h) {
  const image* im = nullptr;
  if (slot == 0) {
    im = &v->rt.window.frame;
  } else {
    rtgrobject* o = rtgrproc_object(&v->rt, static_cast<i32>(slot));
    if (o != nullptr && o->type == RTGRT_IMAGE) im = static_cast<const image*>(o->payload);
  }
  if (im == nullptr || im->pixels == nullptr) return nullptr;
  const u8* b = torgba(v, im);
  // The next frame is converted whole again.
  v->shown = 0;
  *w = v->width;
  *h = v->height;
  return b;
}
}
