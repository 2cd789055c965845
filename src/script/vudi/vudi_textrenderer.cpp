// vudi: text renderer objects: fonts selected in the runtime's one font cache
// (from the cache, else from an archive font file), text measured and drawn
// into image objects, plain or as rich-text markup. The cache has a single
// current font, so every renderer selects its own again before it measures or
// draws. A font unused for VUDI_FONTKEEPMS leaves the cache.
#include "graphics/font.h"
#include "graphics/markup.h"
#include "modules/message.h"
#include "runtime/dbg.h"
#include "runtime/rtctx.h"
#include "runtime/str.h"
#include "script/vm/vm.h"
#include "script/vudi/vudi.h"
#include "storage/resources.h"

#define MB(name) (&mb[VM_TEXTRENDERER_##name])
#define SETI(name, v) vudi_setint(MB(name), (v))
#define ARG(n) vudi_arg(MB(P##n))

namespace {

void keep(rtgrproc* rt, font* f) {
  if (f != nullptr && f->type != 0) f->expiry = cal_getms(rt->clock) + VUDI_FONTKEEPMS;
}

// The script's name as UTF-8, cut on a character boundary to fit the
// payload's field.
void fontname(const vmvar* v, char (&out)[VUDI_FONTNAME]) { vudi_utf8(v, out, VUDI_FONTNAME); }

bool inarchive(rtgrproc* rt, const char* name) {
  return str_find(name, ".vx3") != nullptr && rt->res != nullptr && resources_exists(rt->res, name);
}

// Nobody serves it: the shipped programs use archive fonts.
void requestfont(rtgrproc* rt, vuditextrenderer* tr, const char* name) {
  message* msg = rtgrproc_newmessage(rt, true, "loadfont");
  if (msg != nullptr) {
    msg_addstring(msg, name);
    rtgrproc_send(rt, msg);
  }
  tr->request = ++rt->requestcounter;
  // Every text of a page that is still loading its fonts comes here.
  if (g_rt.dbgflags.userlevel.load(std::memory_order_relaxed) != 0)
    dbg_printf_s("%s\n", "!!! suspend thread and wait for font loaded !!!");
}

// The renderer's own fonts become the cache's again, bold first so that the
// regular one ends up current; both stay alive.
void reselect(rtgrproc* rt, vuditextrenderer* tr, bool bold) {
  fontcache* c = rt->fonts;
  if (bold && tr->bold[0] == 0) c->boldfontname[0] = 0;  // not another renderer's
  if (bold && tr->bold[0] != 0 && font_setboldfont(c, tr->bold)) keep(rt, c->current);
  if (tr->regular[0] != 0 && font_setfont(c, tr->regular)) keep(rt, c->current);
}

void setfont(rtgrproc* rt, vuditextrenderer* tr, vmvar* mb) {
  fontcache* c = rt->fonts;
  const vmvar* p1 = MB(P1);
  if (!vudi_isstring(p1)) {
    SETI(OK, 0);
    return;
  }
  if (vudi_isstring(MB(FONT)) && str_wequal(p1->text, MB(FONT)->text)) {
    SETI(OK, 1);
    return;
  }
  SETI(OK, 0);
  vudi_setstring(rt, MB(FONT), "");
  char name[VUDI_FONTNAME];
  fontname(p1, name);
  bool found =
      c != nullptr && (font_isloaded(c, name) || inarchive(rt, name)) && font_setfont(c, name) && c->current != nullptr;
  if (!found) {
    str_copy(tr->waiting, name, VUDI_FONTNAME - 1);
    requestfont(rt, tr, name);
    return;
  }
  tr->waiting[0] = 0;
  keep(rt, c->current);
  str_copy(tr->regular, name, VUDI_FONTNAME - 1);
  vudi_setstringw(rt, MB(FONT), p1->text);
  vudi_setstring(rt, MB(NAME), c->current->fontname);
  SETI(FONTHEIGHT, static_cast<i32>(c->current->lineheight));
  SETI(OK, 1);
}

void setboldfont(rtgrproc* rt, vuditextrenderer* tr, vmvar* mb) {
  fontcache* c = rt->fonts;
  const vmvar* p1 = MB(P1);
  if (!vudi_isstring(p1)) return;
  if (vudi_isstring(MB(FONT)) && str_wequal(p1->text, MB(FONT)->text)) {
    SETI(OK, 1);
    return;
  }
  char name[VUDI_FONTNAME];
  fontname(p1, name);
  if (c != nullptr && (font_isloaded(c, name) || inarchive(rt, name)) && font_setboldfont(c, name)) {
    tr->waitingbold[0] = 0;
    keep(rt, c->current);
    str_copy(tr->bold, name, VUDI_FONTNAME - 1);
    reselect(rt, tr, false);
    return;
  }
  str_copy(tr->waitingbold, name, VUDI_FONTNAME - 1);
  if (vudi_int(MB(OK)) == 0) requestfont(rt, tr, name);
}

// The image object p1 refers to (the end of its image chain), when p1 was
// given; its ok member drops to 0. NULL when there is none.
rtgrobject* target(rtgrproc* rt, vmvar* mb) {
  const vmvar* v = MB(P1);
  if (!vudi_given(v) || v->objref == nullptr || v->objref->klass != VC_OBJECT) return nullptr;
  rtgrobject* t = vudi_refobject(rt, v, VM_OBJECT_INDEX);
  if (t == nullptr || t->members != v->objref->members) return nullptr;
  t = vudi_chain(rt, t);
  if (t != nullptr) vudi_setint(&t->members[VM_OBJECT_OK], 0);
  return t;
}

image* pixelsof(rtgrobject* t) {
  if (t == nullptr || !t->loaded || t->type != RTGRT_IMAGE) return nullptr;
  image* im = static_cast<image*>(t->payload);
  return im != nullptr && im->pixels != nullptr ? im : nullptr;
}

// The markup's saved positions, as the cache holds them now (the arrays
// move when they grow).
void bindpositions(rtgrproc* rt, vmvar* mb) {
  fontcache* c = rt->fonts;
  if (c->savedxpos == nullptr || c->savedcapacity == 0) return;
  vm_bindintarray(&rt->program, MB(SAVEDXPOS), c->savedcapacity, reinterpret_cast<u32*>(c->savedxpos));
  vm_bindintarray(&rt->program, MB(SAVEDYPOS), c->savedcapacity, reinterpret_cast<u32*>(c->savedypos));
}

void draw(rtgrproc* rt, vuditextrenderer* tr, u32 method, vmvar* mb) {
  rtgrobject* t = target(rt, mb);
  if (t == nullptr) return;
  image* im = pixelsof(t);
  fontcache* c = rt->fonts;
  switch (method) {
    case VF_TEXTRENDERER_PRINT:
      reselect(rt, tr, false);
      if (im != nullptr && vudi_isstring(MB(P5)))
        textrender_print(c, im, ARG(2), ARG(3), static_cast<u32>(ARG(4)), MB(P5)->text);
      break;
    case VF_TEXTRENDERER_PUTCHAR: {
      reselect(rt, tr, false);
      const u16 one[2] = {static_cast<u16>(ARG(5) & 0xFF), 0};
      if (im != nullptr) textrender_print(c, im, ARG(2), ARG(3), static_cast<u32>(ARG(4)), one);
      break;
    }
    default:  // printrect
      SETI(RECTHEIGHT, 0);
      if (!vudi_isstring(MB(P6))) break;
      reselect(rt, tr, true);
      if (im != nullptr && c->current != nullptr) {
        SETI(RECTHEIGHT, markup_printrect(c, im, ARG(2), ARG(3), ARG(4), static_cast<u32>(ARG(5)), MB(P6)->text));
        bindpositions(rt, mb);
      }
      break;
  }
}

}  // namespace

void vudi_createtextrenderer(rtgrproc* rt, vmvar* mb) {
  vudi_setstring(rt, MB(FONT), "");
  if (rt->fonts != nullptr) return;
  fontcache* c = static_cast<fontcache*>(memory_alloc(rt->mem, sizeof(fontcache)));
  if (c == nullptr) return;
  font_initcache(c, rt->mem);
  rt->fonts = c;
}

void vudi_fontarrived(rtgrproc* rt, vmvar* mb, const char* name) {
  rtgrobject* o = vudi_self(rt, mb, VM_TEXTRENDERER_INDEX);
  fontcache* c = rt->fonts;
  if (o == nullptr || o->payload == nullptr || c == nullptr) return;
  vuditextrenderer* tr = static_cast<vuditextrenderer*>(o->payload);
  if (tr->waitingbold[0] != 0 && str_equal(tr->waitingbold, name) && font_setboldfont(c, name)) {
    tr->waitingbold[0] = 0;
    keep(rt, c->current);
    str_copy(tr->bold, name, VUDI_FONTNAME - 1);
    reselect(rt, tr, false);
  }
  if (tr->waiting[0] != 0 && str_equal(tr->waiting, name) && font_setfont(c, name) && c->current != nullptr) {
    tr->waiting[0] = 0;
    keep(rt, c->current);
    str_copy(tr->regular, name, VUDI_FONTNAME - 1);
    vudi_setstring(rt, MB(FONT), name);
    vudi_setstring(rt, MB(NAME), c->current->fontname);
    SETI(FONTHEIGHT, static_cast<i32>(c->current->lineheight));
    SETI(OK, 1);
  }
}

void vudi_textrenderer(rtgrproc* rt, u32 method, vmvar* mb) {
  if (method >= VF_TEXTRENDERER_COUNT) {
    dbg_printf_i("vx3pl call txtrend fct %d\n", static_cast<i32>(method));
    return;
  }
  rtgrobject* o = vudi_self(rt, mb, VM_TEXTRENDERER_INDEX);
  fontcache* c = rt->fonts;
  // No payload or no cache: memory was refused at the declaration.
  if (o == nullptr || o->payload == nullptr || c == nullptr) return;
  vuditextrenderer* tr = static_cast<vuditextrenderer*>(o->payload);
  vudi_fontarchive(rt, c);
  switch (method) {
    case VF_TEXTRENDERER_OPEN:
      SETI(OK, 0);
      if (vudi_given(MB(P1))) setfont(rt, tr, mb);
      break;
    case VF_TEXTRENDERER_SETFONT: setfont(rt, tr, mb); break;
    case VF_TEXTRENDERER_SETBOLDFONT: setboldfont(rt, tr, mb); break;
    case VF_TEXTRENDERER_CALCSTRINGWIDTH: {
      reselect(rt, tr, false);
      i32 w = vudi_isstring(MB(P1)) ? textrender_textwidth(c, MB(P1)->text) : 0;
      SETI(STRINGWIDTH, w > 0 ? w : 0);
      break;
    }
    case VF_TEXTRENDERER_CALCRECT:
      reselect(rt, tr, true);
      // Without a current font there is nothing to lay out.
      if (vudi_isstring(MB(P2)) && c->current != nullptr) {
        SETI(RECTHEIGHT, markup_calcrect(c, ARG(1), MB(P2)->text));
        bindpositions(rt, mb);
      } else {
        SETI(RECTHEIGHT, 0);
      }
      break;
    default: draw(rt, tr, method, mb); break;
  }
}

void vudi_fontarchive(rtgrproc* rt, fontcache* c) {
  c->archive = rt->res != nullptr ? rt->res->archive : nullptr;
  c->archivelen = rt->res != nullptr ? rt->res->archivelen : 0;
}

void vudi_fontseconds(rtgrproc* rt) {
  if (rt->clock == nullptr) return;
  u64 now = cal_getms(rt->clock);
  cal_update(rt->clock);
  i32 second = static_cast<i32>(rt->clock->second);
  if (second == rt->lastsecond) return;
  rt->lastsecond = second;
  if (rt->fonts != nullptr) font_freeexpired(rt->fonts, now);
}

void vudi_freefonts(rtgrproc* rt) {
  if (rt->fonts == nullptr) return;
  font_clearcache(rt->fonts);
  memory_free(rt->mem, rt->fonts);
  rt->fonts = nullptr;
}
