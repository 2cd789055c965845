// vozad: the browser page's GUI runtime (vozad.h).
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

// The pixels of im as RGBA bytes into the vozad's buffer.
static const u8* torgba(vozad* v, const image* im) {
  u32 size = im->width * im->height * 4;
  if (size > v->rgbasize) {
    u8* b = static_cast<u8*>(memory_alloc(&v->mem, size));
    if (b == nullptr) return nullptr;
    if (v->rgba != nullptr) memory_free(&v->mem, v->rgba);
    v->rgba = b;
    v->rgbasize = size;
  }
  // WebAssembly is little-endian: R, G, B, A in memory is one word
  // A<<24 | B<<16 | G<<8 | R, written at once (the block is word-aligned).
  u32* o = reinterpret_cast<u32*>(v->rgba);
  bool wide = im->fmt == PIXFMT_888 || im->fmt == PIXFMT_1888 || im->fmt == PIXFMT_8888;
  const u32* row = wide ? image_pix32(im) : nullptr;
  for (u32 y = 0; y < im->height; y++) {
    for (u32 x = 0; x < im->width; x++) {
      u32 p = row != nullptr ? row[x] : image_getpixel(im, static_cast<i32>(x), static_cast<i32>(y));
      *o++ = 0xFF000000u | ((p >> 16) & 0xFFu) | (p & 0xFF00u) | ((p & 0xFFu) << 16);
    }
    if (row != nullptr) row += im->width;
  }
  v->width = im->width;
  v->height = im->height;
  return v->rgba;
}

u32 vozad_frame(vozad* v) {
  rtgrproc* rt = &v->rt;
  if (!rt->windowopen || rt->window.frame.pixels == nullptr) return 0;
  u32 n = rt->frame + 1;
  if (n != v->shown) {
    rtgrproc_renderto(rt, &rt->window.frame);
    if (torgba(v, &rt->window.frame) != nullptr) v->shown = n;
  }
  return v->shown;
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
  *w = v->width;
  *h = v->height;
  return b;
}
}
