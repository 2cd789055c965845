// vudi utilities: rectangle arithmetic (rect), indexed variables (varobject),
// the line and comma splitters (getstringline, getstringcomma) and the release
// of what file, settings, process and splitter objects hold beyond the pool.
#include <string.h>

#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "runtime/str.h"
#include "script/vm/vm.h"
#include "script/vudi/vudi.h"

namespace {

// Longest line and field the splitters hand out; longer ones are cut.
constexpr u32 klinemax = 2047;
constexpr u32 kfieldmax = 511;

// 64-bit copies of a rect's members, so that sums such as x + xs of two 32-bit script integers
// cannot overflow while a result is worked out.
struct box {
  i64 x, y, xs, ys, left, right, top, bottom;
};

// The rect object a member refers to, or NULL.
vmvar* rectof(const vmvar* v) {
  const vmobject* o = v->objref;
  if (o == nullptr || o->members == nullptr || o->klass != VC_RECT || o->membercount < VM_RECT_COUNT) return nullptr;
  return o->members;
}

box read(const vmvar* r) {
  return {vudi_int(&r[VM_RECT_X]),   vudi_int(&r[VM_RECT_Y]),     vudi_int(&r[VM_RECT_XS]),
          vudi_int(&r[VM_RECT_YS]),  vudi_int(&r[VM_RECT_LEFT]),  vudi_int(&r[VM_RECT_RIGHT]),
          vudi_int(&r[VM_RECT_TOP]), vudi_int(&r[VM_RECT_BOTTOM])};
}

// Narrows back to a script integer: a result outside the 32-bit range keeps its low 32 bits.
void put(vmvar* mb, u32 member, i64 v) { vudi_setint(&mb[member], static_cast<i32>(v)); }

// x, y, xs, ys; the edges and valid only when the size is positive.
void result(vmvar* mb, i64 x, i64 y, i64 xs, i64 ys, i64 left, i64 right, i64 top, i64 bottom) {
  put(mb, VM_RECT_X, x);
  put(mb, VM_RECT_Y, y);
  put(mb, VM_RECT_XS, xs);
  put(mb, VM_RECT_YS, ys);
  // Leaving here keeps valid at the 0 vudi_rect() has set, and the four edges at their earlier
  // values.
  if (xs <= 0 || ys <= 0) return;
  put(mb, VM_RECT_LEFT, left);
  put(mb, VM_RECT_RIGHT, right);
  put(mb, VM_RECT_TOP, top);
  put(mb, VM_RECT_BOTTOM, bottom);
  put(mb, VM_RECT_VALID, 1);
}

// The index member and the expected object type both follow from klass. The type is compared
// before the cast, because the payload of another kind of object is not a vudisplit.
vudisplit* splitof(rtgrproc* rt, vmvar* mb, u32 klass) {
  u32 index = klass == VC_GETSTRINGLINE ? u32{VM_GETSTRINGLINE_INDEX} : u32{VM_GETSTRINGCOMMA_INDEX};
  u32 type = klass == VC_GETSTRINGLINE ? RTGRT_GETSTRINGLINE : RTGRT_GETSTRINGCOMMA;
  rtgrobject* o = vudi_self(rt, mb, index);
  return o != nullptr && o->type == type ? static_cast<vudisplit*>(o->payload) : nullptr;
}

}  // namespace

void vudi_rect(rtgrproc* rt, u32 method, vmvar* mb) {
  (void)rt;
  if (method < VF_RECT_GETOVERLAPPING || method > VF_RECT_GETNONOVERLAPPINGRIGHT) return;
  // Cleared before any test, so that a missing operand, an unmatched case or an empty result all
  // leave valid at 0.
  vudi_setint(&mb[VM_RECT_VALID], 0);
  const vmvar* ra = rectof(&mb[VM_RECT_P1]);
  const vmvar* rb = rectof(&mb[VM_RECT_P2]);
  if (ra == nullptr || rb == nullptr) return;
  // Both operands are copied before result() writes, so the object being written may itself be p1
  // or p2.
  const box a = read(ra), b = read(rb);
  switch (method) {
    case VF_RECT_GETOVERLAPPING: {
      // The ends r and d lie one past the last pixel, while the stored right and bottom are
      // inclusive. With a from x 0 and b from x 6, both 10 wide, l is 6 and r is 10: xs becomes 4,
      // left 6, right 9.
      i64 l = a.x > b.x ? a.x : b.x, t = a.y > b.y ? a.y : b.y;
      i64 r = a.x + a.xs < b.x + b.xs ? a.x + a.xs : b.x + b.xs;
      i64 d = a.y + a.ys < b.y + b.ys ? a.y + a.ys : b.y + b.ys;
      if (r > l && d > t) result(mb, l, t, r - l, d - t, l, r - 1, t, d - 1);
      break;
    }
    case VF_RECT_GETNONOVERLAPPINGTOP:
      // The strip of a above b, in a's full width. With a.top 0 and b.top 4 it is 4 high and its
      // bottom is 3.
      if (a.top < b.top) result(mb, a.x, a.y, a.xs, b.top - a.top, a.left, a.right, a.top, b.top - 1);
      break;
    case VF_RECT_GETNONOVERLAPPINGBOTTOM:
      // Edges are inclusive, so the strip starts one below b: a.bottom 9 and b.bottom 5 give y 6
      // and height 4.
      if (b.bottom < a.bottom)
        result(mb, a.x, b.bottom + 1, a.xs, a.bottom - b.bottom, a.left, a.right, b.bottom + 1, a.bottom);
      break;
    case VF_RECT_GETNONOVERLAPPINGLEFT:
      if (a.left < b.left) result(mb, a.x, a.y, b.left - a.left, a.ys, a.left, b.left - 1, a.top, a.bottom);
      break;
    case VF_RECT_GETNONOVERLAPPINGRIGHT:
      if (b.right < a.right)
        result(mb, b.right + 1, a.y, a.right - b.right, a.ys, b.right + 1, a.right, a.top, a.bottom);
      break;
    default: break;
  }
}

void vudi_varobject(rtgrproc* rt, vmvar* mb) {
  i32 v = vudi_int(&mb[VM_VAROBJECT_V]);
  // v selects one of sixteen members in a row from V0; any other value would write into an
  // unrelated member.
  if (v < 0 || v > 15) {
    dbg_printf_i("varobject v=%d refused\n", v);
    return;
  }
  vmvar* target = &mb[VM_VAROBJECT_V0 + static_cast<u32>(v)];
  const vmvar* value = &mb[VM_VAROBJECT_P2];
  if (vudi_isstring(value))
    vudi_setstringw(rt, target, value->text);
  else
    vudi_setint(target, vudi_int(value));
}

void vudi_splitinit(rtgrproc* rt, vmvar* mb, u32 klass) {
  vudisplit* s = splitof(rt, mb, klass);
  if (s == nullptr) return;
  // The splitter keeps its own copy: the script may change or drop its text.
  if (s->text != nullptr) memory_free(rt->mem, s->text);
  *s = vudisplit{};
  const vmvar* p1 = &mb[klass == VC_GETSTRINGLINE ? u32{VM_GETSTRINGLINE_P1} : u32{VM_GETSTRINGCOMMA_P1}];
  // Without a string in p1 the splitter stays empty, and the first get call returns 0.
  if (!vudi_isstring(p1)) return;
  u32 n = str_wlen(p1->text);
  // Two bytes per character, plus the terminator; len leaves the terminator out. It is set last,
  // so a failed allocation also leaves an empty splitter.
  s->text = static_cast<u16*>(memory_alloc(rt->mem, (n + 1) * 2));
  if (s->text == nullptr) return;
  memcpy(s->text, p1->text, (n + 1) * 2);
  s->len = n;
}

// Line breaks are skipped before a line is read, not after it. "\r\n" therefore needs no special
// case, and empty lines are never handed out: "a\r\n\r\nb" gives "a", then "b".
u32 vudi_getline(rtgrproc* rt, vmvar* mb) {
  vudisplit* s = splitof(rt, mb, VC_GETSTRINGLINE);
  if (s == nullptr) return 0;
  while (s->pos < s->len && (s->text[s->pos] == '\r' || s->text[s->pos] == '\n')) s->pos++;
  // At the end the line member keeps the last line, whereas vudi_getstring() empties its field.
  if (s->pos >= s->len) return 0;
  u32 start = s->pos;
  while (s->pos < s->len && s->text[s->pos] != '\r' && s->text[s->pos] != '\n') s->pos++;
  u32 n = s->pos - start;
  // pos already stands behind the whole line, so what is cut from a long line is dropped and does
  // not come back as the next one.
  vm_setvarstringwn(&rt->program, &mb[VM_GETSTRINGLINE_LINE], s->text + start, n < klinemax ? n : klinemax);
  return 1;
}

// Unlike lines, empty fields count: "a,,b" gives "a", "" and "b". A comma at the very end adds no
// field, because stepping over it brings pos to len: "a," gives "a" and then 0.
u32 vudi_getstring(rtgrproc* rt, vmvar* mb) {
  vudisplit* s = splitof(rt, mb, VC_GETSTRINGCOMMA);
  if (s == nullptr) return 0;
  vmvar* field = &mb[VM_GETSTRINGCOMMA_STRING];
  if (s->pos >= s->len) {
    vudi_setstring(rt, field, "");
    return 0;
  }
  u32 start = s->pos;
  while (s->pos < s->len && s->text[s->pos] != ',') s->pos++;
  u32 n = s->pos - start;
  vm_setvarstringwn(&rt->program, field, s->text + start, n < kfieldmax ? n : kfieldmax);
  if (s->pos < s->len) s->pos++;
  return 1;
}

void vudi_releasefiles(rtgrproc* rt, rtgrobject* o) {
  if (o->payload == nullptr) return;
  switch (o->type) {
    case RTGRT_EXEC: proc_free(&static_cast<vudiexec*>(o->payload)->child); break;
    case RTGRT_SETTINGSFILE: vudi_releasesettings(rt, static_cast<vudisettings*>(o->payload)); break;
    case RTGRT_GETSTRINGLINE:
    case RTGRT_GETSTRINGCOMMA: {
      vudisplit* s = static_cast<vudisplit*>(o->payload);
      // The record is cleared after the free, so that a second release does not free the text
      // again.
      if (s->text != nullptr) memory_free(rt->mem, s->text);
      *s = vudisplit{};
      break;
    }
    default: break;
  }
}
