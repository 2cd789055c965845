// The vector builder: the object, the appenders and the paths. Points are
// rotated, then moved by the offset, then stored as fix4.
#include "graphics/vector.h"

#include <string.h>

#include <algorithm>

#include "graphics/stroke.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"

namespace {

constexpr i32 ONE = 65536;

i32 sat32(i64 v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<i32>(v);
}

// The defaults that are not zero, and so must be set after the memset in vector_init.
void builderdefaults(vectorgraphic* v) {
  v->scale = fix16{ONE};
  v->bdimw = 1000;
  v->bdimh = 1000;
}

// Room for n more words. The array grows by half its size, at least 256
// words, so that a long list costs its length in copies, not its length
// squared over 256.
bool makeroom(vectorgraphic* v, u32 n) {
  if (v->used + n > VECTOR_MAXWORDS) {
    dbg_println("vectorgraphic list full");
    return false;
  }
  // More room is asked for than the command needs: 4 words for a single word, 8 for the longer
  // ones.
  u32 slack = n > 1 ? 8 : 4;
  if (v->used + slack <= v->capacity) return true;
  // Half the capacity is rounded down to a multiple of 256. Capacity 0 becomes 256, 256 becomes
  // 512, and 1280 becomes 1792.
  u32 cap = v->capacity + std::max<u32>(256, v->capacity / 2 / 256 * 256);
  // The extra 256 words let the slack still fit when the list is close to its maximum length.
  cap = std::min(cap, VECTOR_MAXWORDS + 256);
  void* p = v->words == nullptr ? memory_alloc(v->memory, cap * 4) : memory_realloc(v->memory, v->words, cap * 4);
  if (p == nullptr) return false;
  // Pointer and capacity change only once the new block exists, so a failed allocation leaves both
  // fields as they were.
  v->words = static_cast<u32*>(p);
  v->capacity = cap;
  return true;
}

// The shift drops any immediate bits above the 24 that fit. Op 3 with 0xFF0000 gives 0xFF000003.
i32 word(u32 op, u32 imm) { return static_cast<i32>((op & 0xFF) | (imm << 8)); }

// The caller's point p (16.16) as it goes into the list: rotated when
// rotation is on.
void transform(const vectorgraphic* v, i32* x, i32* y) {
  if (v->rotate) vector_applyrotation(v, x, y);
}

// The offset is added only here, in 64 bits, on the way into the list. The builder's current and
// start points stay free of it, so they can be passed in again to close a path.
u32 listx(const vectorgraphic* v, i32 x) {
  return static_cast<u32>(vector_tofix4(static_cast<i64>(x) + fix_raw(v->offx)));
}
u32 listy(const vectorgraphic* v, i32 y) {
  return static_cast<u32>(vector_tofix4(static_cast<i64>(y) + fix_raw(v->offy)));
}

}  // namespace

// One fix4 unit is 4096 here, and adding 1024 rounds up only from three quarters of a unit: 3071
// gives 0, 3072 gives 1, and 65536 gives 16.
i32 vector_tofix4(i64 v16) { return static_cast<i32>((v16 + 1024) >> 12); }
i32 vector_to16(i64 whole) { return sat32(whole * ONE); }

// ---- object ------------------------------------------------------------------------

void vector_init(vectorgraphic* v, memory* m) {
  // Clears the word pointer without freeing it, so a builder that already owns words must go
  // through vector_reset instead.
  memset(v, 0, sizeof *v);
  v->memory = m;
  builderdefaults(v);
}

void vector_setup(vectorgraphic* v, memory* m) { vector_init(v, m); }

void vector_reset(vectorgraphic* v) {
  // Saved first because vector_init wipes the field.
  memory* m = v->memory;
  if (v->words != nullptr) memory_free(m, v->words);
  vector_init(v, m);
}

void vector_freemem(vectorgraphic* v) { vector_reset(v); }

// Keeps the allocated words for reuse, and also the builder's settings, such as rotation, offset
// and fill.
void vector_clear(vectorgraphic* v) { v->used = 0; }

// ---- appending ---------------------------------------------------------------------

bool vector_addcmd(vectorgraphic* v, u32 op) { return vector_addcmdimm(v, op, 0); }

bool vector_addcmdimm(vectorgraphic* v, u32 op, u32 imm) {
  if (!makeroom(v, 1)) return false;
  v->words[v->used++] = static_cast<u32>(word(op, imm));
  return true;
}

bool vector_addcmdimm1(vectorgraphic* v, u32 op, u32 imm, u32 w) {
  if (!makeroom(v, 2)) return false;
  v->words[v->used++] = static_cast<u32>(word(op, imm));
  v->words[v->used++] = w;
  return true;
}

bool vector_addcmdimm2(vectorgraphic* v, u32 op, u32 imm, u32 w1, u32 w2) {
  // Room for all three words is secured before the first is written, so a command never enters the
  // list without its operands.
  if (!makeroom(v, 3)) return false;
  v->words[v->used++] = static_cast<u32>(word(op, imm));
  v->words[v->used++] = w1;
  v->words[v->used++] = w2;
  return true;
}

// Converts the operands only: neither the rotation nor the offset is applied.
bool vector_addcmdfix(vectorgraphic* v, u32 op, i32 x16, i32 y16) {
  return vector_addcmdimm2(v, op, 0, static_cast<u32>(vector_tofix4(x16)), static_cast<u32>(vector_tofix4(y16)));
}

void vector_color(vectorgraphic* v, u32 rgb) { vector_addcmdimm(v, VECOP_COLOR, rgb & 0xFFFFFF); }
void vector_background(vectorgraphic* v, u32 rgb) { vector_addcmdimm(v, VECOP_BACKGROUND, rgb & 0xFFFFFF); }
void vector_alpha(vectorgraphic* v, u32 a) { vector_addcmdimm(v, VECOP_ALPHA, a & 0xFF); }
void vector_solidalpha(vectorgraphic* v, u32 a) { vector_addcmdimm(v, VECOP_SOLIDALPHA, a & 0xFF); }
void vector_smooth(vectorgraphic* v) { vector_addcmd(v, VECOP_SMOOTH); }
void vector_nosmooth(vectorgraphic* v) { vector_addcmd(v, VECOP_NOSMOOTH); }

// The width travels in the immediate and the height as an operand. The builder keeps both in full,
// even if the append was dropped.
void vector_dimension(vectorgraphic* v, i32 width, i32 height) {
  vector_addcmdimm1(v, VECOP_DIMENSION, static_cast<u32>(width) & 0xFFFFFF, static_cast<u32>(height));
  v->bdimw = width;
  v->bdimh = height;
}

void vector_fill(vectorgraphic* v) {
  vector_addcmd(v, VECOP_FILL);
  // The builder's own copy lets vector_endpath choose between filling and stroking without walking
  // the list.
  v->bfill = 1;
}

void vector_nofill(vectorgraphic* v) {
  vector_addcmd(v, VECOP_NOFILL);
  v->bfill = 0;
}

void vector_linewidth(vectorgraphic* v, i32 w) { vector_linewidthfix(v, vector_to16(w)); }

void vector_linewidthfix(vectorgraphic* v, i32 w16) {
  v->bwidth = fix16{w16};
  vector_addcmdimm1(v, VECOP_WIDTH, 0, static_cast<u32>(vector_tofix4(w16)));
}

void vector_rotate(vectorgraphic* v, i32 cx, i32 cy, i32 angle) {
  // The remainder keeps the sign of the angle, so negatives are lifted into 0..359: -90 becomes
  // 270.
  i32 a = angle % 360;
  if (a < 0) a += 360;
  // Whole pixels to fix4, multiplied unsigned so that huge centres wrap instead of overflowing a
  // signed value.
  i32 x4 = static_cast<i32>(static_cast<u32>(cx) * 16u), y4 = static_cast<i32>(static_cast<u32>(cy) * 16u);
  vector_addcmdimm2(v, VECOP_ROTATE, static_cast<u32>(a), static_cast<u32>(x4), static_cast<u32>(y4));
  v->rotate = 1;
  v->angle = a;
  v->rotcx = fix4{x4};
  v->rotcy = fix4{y4};
}

void vector_norotate(vectorgraphic* v) {
  vector_addcmd(v, VECOP_NOROTATE);
  v->rotate = 0;
}

void vector_offset(vectorgraphic* v, i32 x, i32 y) { vector_offsetfix(v, vector_to16(x), vector_to16(y)); }

// Adds no command: the offset acts only on points appended afterwards.
void vector_offsetfix(vectorgraphic* v, i32 x16, i32 y16) {
  v->offx = fix16{x16};
  v->offy = fix16{y16};
}

void vector_applyrotation(const vectorgraphic* v, i32* x16, i32* y16) {
  i32 s, c;
  fix16_sincos(v->angle * ONE, &s, &c);
  // The centre is raised from fix4 to 16.16 to match the point. The differences and products stay
  // in 64 bits, and only the results are saturated.
  i64 cx = static_cast<i64>(fix_raw(v->rotcx)) << 12, cy = static_cast<i64>(fix_raw(v->rotcy)) << 12;
  // At 90 degrees about the origin the sine is 1 and the cosine 0, so (10, 0) goes to (0, 10).
  i64 dx = *x16 - cx, dy = *y16 - cy;
  *x16 = sat32(((dx * c - dy * s) >> 16) + cx);
  *y16 = sat32(((dx * s + dy * c) >> 16) + cy);
}

// ---- paths -------------------------------------------------------------------------

void vector_beginpathfix(vectorgraphic* v, i32 x16, i32 y16) {
  // Must be read before the append, while used is still the index the begin command will get.
  v->pathfirst = v->used;
  // The caller's point is kept before transform overwrites the arguments with the rotated one.
  v->reqx = fix16{x16};
  v->reqy = fix16{y16};
  transform(v, &x16, &y16);
  vector_addcmdimm2(v, VECOP_BEGIN, 0, listx(v, x16), listy(v, y16));
  v->pathopen = 1;
  v->curx = v->startx = fix16{x16};
  v->cury = v->starty = fix16{y16};
}

void vector_beginpath(vectorgraphic* v, i32 x, i32 y) { vector_beginpathfix(v, vector_to16(x), vector_to16(y)); }
void vector_beginpath4(vectorgraphic* v, i32 x4, i32 y4) {
  vector_beginpathfix(v, sat32(static_cast<i64>(x4) << 12), sat32(static_cast<i64>(y4) << 12));
}

void vector_movetofix(vectorgraphic* v, i32 x16, i32 y16) {
  v->reqx = fix16{x16};
  v->reqy = fix16{y16};
  transform(v, &x16, &y16);
  // Closes the open subpath before leaving it. After a begin at (0, 0) and a line to (10, 0), a
  // move first adds a line back to (0, 0). The start point is already rotated, so it skips
  // transform.
  if (v->pathopen && (v->curx != v->startx || v->cury != v->starty))
    vector_addcmdimm2(v, VECOP_LINETO, 0, listx(v, fix_raw(v->startx)), listy(v, fix_raw(v->starty)));
  vector_addcmdimm2(v, VECOP_MOVETO, 0, listx(v, x16), listy(v, y16));
  v->curx = v->startx = fix16{x16};
  v->cury = v->starty = fix16{y16};
}

void vector_moveto(vectorgraphic* v, i32 x, i32 y) { vector_movetofix(v, vector_to16(x), vector_to16(y)); }
void vector_movetofix4(vectorgraphic* v, i32 x4, i32 y4) {
  vector_movetofix(v, sat32(static_cast<i64>(x4) << 12), sat32(static_cast<i64>(y4) << 12));
}

// Takes 16.16, unlike vector_moveto and vector_beginpath, which take whole pixels.
void vector_lineto(vectorgraphic* v, i32 x16, i32 y16) {
  i32 px = x16, py = y16;
  transform(v, &px, &py);
  // A line to the current point adds nothing and leaves the requested point unchanged too. The
  // comparison is made after rotation, on full 16.16 values.
  if (fix16{px} == v->curx && fix16{py} == v->cury) return;
  vector_addcmdimm2(v, VECOP_LINETO, 0, listx(v, px), listy(v, py));
  v->curx = fix16{px};
  v->cury = fix16{py};
  v->reqx = fix16{x16};
  v->reqy = fix16{y16};
}

void vector_drawlineto(vectorgraphic* v, i32 x, i32 y) { vector_lineto(v, vector_to16(x), vector_to16(y)); }

void vector_endpath(vectorgraphic* v) {
  // A path whose last point differs from its start gets a closing line; one already closed gets no
  // duplicate.
  if (v->curx != v->startx || v->cury != v->starty)
    vector_addcmdimm2(v, VECOP_LINETO, 0, listx(v, fix_raw(v->startx)), listy(v, fix_raw(v->starty)));
  v->curx = v->startx;
  v->cury = v->starty;
  vector_addcmd(v, VECOP_END);
  v->pathopen = 0;
  // Only an unfilled path with a nonzero width is stroked, and only once its end command is in the
  // list.
  if (!v->bfill && fix_raw(v->bwidth) != 0) {
    stroke_outline(v, fix_raw(v->bwidth));
    // Puts both the list and the builder back to no fill after the outline, so the next path
    // starts with the setting this one had.
    vector_addcmd(v, VECOP_NOFILL);
    v->bfill = 0;
  }
}
