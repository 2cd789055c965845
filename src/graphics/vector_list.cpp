// Reading a vector list: the one command reader every pass uses, the settings
// shared by the rasteriser and the SVG writer, rescaling and replaying.
#include <string.h>

#include "graphics/vector.h"
#include "runtime/dbg.h"

namespace {

// Operand words that follow each op.
u32 operandcount(u32 op) {
  // An op not listed counts as having no operands, so a reader steps just one word past it.
  switch (op) {
    case VECOP_BEGIN:
    case VECOP_LINETO:
    case VECOP_MOVETO:
    case VECOP_ROTATE: return 2;
    case VECOP_WIDTH:
    case VECOP_DIMENSION: return 1;
    default: return 0;
  }
}

// The product is formed in 64 bits, as two 32-bit values can overflow 32. The factor has 16
// fraction bits: v = 160 with f16 = 0x18000 (1.5) gives 240.
i32 scaled(i32 v, i32 f16) {
  return static_cast<i32>(static_cast<u32>(static_cast<u64>((static_cast<i64>(v) * f16) >> 16)));
}

// Builds a little-endian word byte by byte, so p needs no alignment. The top byte is widened to
// unsigned first, since shifting it into the sign bit of an int would overflow.
u32 rd32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

}  // namespace

// The low 8 bits of a command word are the op, the upper 24 its immediate value. On false nothing
// in v has changed. Fields the op doesn't carry keep the values of earlier commands.
bool vector_readcmd(vectorgraphic* v) {
  if (v->readpos >= v->used) return false;
  u32 w = v->words[v->readpos];
  u32 op = w & 0xFF;
  u32 n = operandcount(op);
  // Cannot wrap, because readpos < used was checked above. A command whose operands are cut off
  // ends the list.
  if (n > v->used - v->readpos - 1) return false;
  v->op = op;
  v->imm = w >> 8;
  const u32* o = v->words + v->readpos + 1;
  if (n == 2) {
    v->x = fix4{static_cast<i32>(o[0])};
    v->y = fix4{static_cast<i32>(o[1])};
  } else if (op == VECOP_WIDTH) {
    // The width travels in x, so after this op x no longer holds a point.
    v->x = fix4{static_cast<i32>(o[0])};
  } else if (op == VECOP_DIMENSION) {
    v->height5 = o[0];
  }
  v->readpos += 1 + n;
  return true;
}

// Rewinds the list and restores the defaults, so a pass doesn't inherit the colour, fill or
// position of the one before.
void vector_passreset(vectorgraphic* v) {
  v->fill = 0;
  v->color = 0xFF00FF00u;
  v->bgcolor = 0;
  v->bgflag = 0;
  v->readpos = 0;
  v->dimw = 1000;
  v->dimh = 1000;
  v->bgdone = 0;
  v->alpha = 0;
  v->solidalpha = 0;
  v->smooth = 1;
  v->lastx = v->lasty = fix4{0};
  v->x = v->y = fix4{0};
}

// Applies the command that vector_readcmd just left in v. False means the op is no setting, and
// the caller decides what to do with it.
bool vector_passsetting(vectorgraphic* v) {
  switch (v->op) {
    case VECOP_COLOR: v->color = v->imm | 0xFF000000u; return true;
    case VECOP_BACKGROUND:
      v->bgcolor = v->imm;
      v->bgflag = 1;
      return true;
    case VECOP_DIMENSION:
      v->dimw = v->imm > VECTOR_MAXDIM ? VECTOR_MAXDIM : v->imm;
      v->dimh = v->height5 > VECTOR_MAXDIM ? VECTOR_MAXDIM : v->height5;
      return true;
    case VECOP_FILL: v->fill = 1; return true;
    case VECOP_NOFILL: v->fill = 0; return true;
    case VECOP_WIDTH: v->linewidth = v->x; return true;
    case VECOP_SMOOTH: v->smooth = 1; return true;
    case VECOP_NOSMOOTH: v->smooth = 0; return true;
    case VECOP_ALPHA: v->alpha = v->imm & 0xFF; return true;
    case VECOP_SOLIDALPHA: v->solidalpha = v->imm & 0xFF; return true;
    case VECOP_ROTATE:
    case VECOP_NOROTATE: return true;  // the points are stored turned already
    default: return false;
  }
}

// Rewrites the stored words in place by new size over old. Going from width 100 to 200, an x of
// 160 becomes 320. The new size is then recorded, because the next call must measure from the
// points as they now are.
void vector_scaleimage(vectorgraphic* v, i32 width, i32 height) {
  if (v->bdimw == 0 || v->bdimh == 0) {
    dbg_println("vectorgraphic scale from 0");
    return;
  }
  fix16 fx, fy;
  fix16_setratio(&fx, width, v->bdimw);
  fix16_setratio(&fy, height, v->bdimh);
  u32 pos = 0;
  while (pos < v->used) {
    u32* w = v->words + pos;
    u32 op = *w & 0xFF;
    u32 n = operandcount(op);
    if (n > v->used - pos - 1) break;
    switch (op) {
      case VECOP_BEGIN:
      case VECOP_LINETO:
      case VECOP_MOVETO:
      case VECOP_ROTATE:
        w[1] = static_cast<u32>(scaled(static_cast<i32>(w[1]), fix_raw(fx)));
        w[2] = static_cast<u32>(scaled(static_cast<i32>(w[2]), fix_raw(fy)));
        break;
      // A pen has one width, so it follows the horizontal factor only.
      case VECOP_WIDTH: w[1] = static_cast<u32>(scaled(static_cast<i32>(w[1]), fix_raw(fx))); break;
      case VECOP_DIMENSION:
        // The width sits in the 24 bits above the op and the height in the next word. Both are set
        // outright, which avoids rounding.
        w[0] = VECOP_DIMENSION | ((static_cast<u32>(width) & 0xFFFFFF) << 8);
        w[1] = static_cast<u32>(height);
        break;
      case VECOP_END:
      case VECOP_COLOR:
      case VECOP_BACKGROUND:
      case VECOP_FILL:
      case VECOP_NOFILL:
      case VECOP_SMOOTH:
      case VECOP_ALPHA:
      case VECOP_NOROTATE:
      case VECOP_NOSMOOTH:
      case VECOP_SOLIDALPHA: break;
      default:
        dbg_printf_i("vectorgraphic cmd=%d\n", static_cast<i32>(op));
        // A break here would only leave the switch; moving pos to the end stops the loop.
        pos = v->used;
        continue;
    }
    pos += 1 + n;
  }
  v->bdimw = width;
  v->bdimh = height;
}

// Lends the caller's words to v for one render, then puts v's own list back. The words are not
// copied here, so they must stay valid during the call.
void vector_renderlist(vectorgraphic* v, image* im, u32* words, u32 count) {
  u32* ownwords = v->words;
  u32 ownused = v->used, owncap = v->capacity;
  v->words = words;
  v->used = count;
  v->capacity = count;
  vector_render(v, im);
  v->words = ownwords;
  v->used = ownused;
  v->capacity = owncap;
}

// Appends a block's outlines to v, moved by dx, dy whole pixels. Returns the header word at offset
// 12, or 0 if the block is rejected or holds an unknown op; commands before that op stay appended.
u32 vector_appendcmds(vectorgraphic* v, i32 dx, i32 dy, const u8* block, u32 size) {
  if (block == nullptr || size < 32) {
    dbg_println("vectorgraphic block outside");
    return 0;
  }
  i32 len = static_cast<i32>(rd32(block + 24)), off = static_cast<i32>(rd32(block + 28));
  // Added in 64 bits, so two large values cannot wrap and pass the test.
  if (len < 0 || off < 0 || static_cast<u64>(off) + static_cast<u64>(len) > size) {
    dbg_println("vectorgraphic block outside");
    return 0;
  }
  const u8* p = block + off;
  u32 count = static_cast<u32>(len) / 4;
  i64 mx = static_cast<i64>(dx) * 16, my = static_cast<i64>(dy) * 16;
  // The last begin or move point, 1/16 pixel, moved.
  i64 sx = 0, sy = 0;
  auto at = [&](u32 i) { return static_cast<i64>(static_cast<i32>(rd32(p + 4 * i))); };
  // From 1/16 pixel to 16 fraction bits is a factor of 4096: 48 (3 pixels) becomes 196608. Results
  // beyond 32 bits are clamped.
  auto tofix = [](i64 v4) {
    i64 r = v4 * 4096;
    return static_cast<i32>(r > INT32_MAX ? INT32_MAX : (r < INT32_MIN ? INT32_MIN : r));
  };
  for (u32 i = 0; i < count;) {
    u32 op = rd32(p + 4 * i) & 0xFF;
    u32 n = operandcount(op);
    if (n > count - i - 1) break;
    i64 x = n == 2 ? at(i + 1) + mx : 0, y = n == 2 ? at(i + 2) + my : 0;
    switch (op) {
      case VECOP_BEGIN:
        vector_beginpathfix(v, tofix(x), tofix(y));
        sx = x;
        sy = y;
        break;
      case VECOP_LINETO: vector_lineto(v, tofix(x), tofix(y)); break;
      case VECOP_MOVETO:
        // Closes the current contour back to its start before a new one begins; VECOP_END does the
        // same for the last.
        vector_lineto(v, tofix(sx), tofix(sy));
        vector_movetofix(v, tofix(x), tofix(y));
        sx = x;
        sy = y;
        break;
      case VECOP_END:
        vector_lineto(v, tofix(sx), tofix(sy));
        vector_endpath(v);
        break;
      case VECOP_DIMENSION:
      case VECOP_WIDTH:
      case VECOP_FILL:
      // Dropped, so v keeps its own size, width and fill mode.
      case VECOP_NOFILL: break;
      default: dbg_printf_i("opcode %d\n", static_cast<i32>(op)); return 0;
    }
    i += 1 + n;
  }
  return rd32(block + 12);
}
