/*
 * Prints a controller image as text, one instruction at a time from offset 0. piclist_image asks
 * picop_length for the size of the next instruction within the bytes left, and only a size other
 * than 0 lets line run. That looks up the instruction's format text and kind, and the kind decides
 * which operand bytes are passed and how they are read. Nothing is kept between calls; text is
 * appended to the caller's buffer.
 */
#include "pic/piclist.h"

#include "pic/picbytecode.h"
#include "runtime/strbuf.h"

namespace {

i32 w16(const u8* c) { return static_cast<i32>(static_cast<u32>(c[0]) | static_cast<u32>(c[1]) << 8); }
// The same two bytes read as signed: FF FF is 65535 from w16 and -1 here.
i32 s16(const u8* c) { return static_cast<i16>(static_cast<u16>(w16(c))); }

void line(strbuf* out, const u8* c, u32 p) {
  const picopinfo* info = picop_info(c[0]);
  const char* t = info->text;
  i32 target = picop_target(c, p);
  switch (info->kind) {
    case PICK_OPERATOR: strbuf_printf(out, "operator %s", t); break;
    case PICK_NONE: strbuf_addstr(out, t); break;
    case PICK_V:
    case PICK_B:
    case PICK_S: strbuf_printf_i(out, t, c[1]); break;
    case PICK_VV:
    case PICK_VS:
    case PICK_SV:
    case PICK_BV: strbuf_printf_ii(out, t, c[1], c[2]); break;
    // The operand is only the low address byte and the op code supplies the rest: D9 gives ED9 for
    // PICOP_SETSFRE and FD9 otherwise.
    case PICK_SB: strbuf_printf_ii(out, t, (c[0] == PICOP_SETSFRE ? 0xE00 : 0xF00) + c[1], c[2]); break;
    case PICK_VW:
      if (c[0] == PICOP_SETVARW)
        strbuf_printf_ii(out, t, c[1], s16(c + 2));
      else
        strbuf_printf_iii(out, t, c[1], s16(c + 2), w16(c + 2));
      break;
    case PICK_VB:
      if (c[0] == PICOP_SETVARB)
        strbuf_printf_ii(out, t, c[1], c[2]);
      else
        strbuf_printf_iii(out, t, c[1], c[2], c[2]);
      break;
    // Adding 2 undoes the translator's subtraction: formatted value 1 is parameter 3.
    case PICK_NV: strbuf_printf_iii(out, t, c[1], c[2], c[1] + 2); break;
    case PICK_N: strbuf_printf_ii(out, t, c[1], c[1] + 2); break;
    case PICK_W: strbuf_printf_i(out, t, w16(c + 1)); break;
    case PICK_PUSHW: strbuf_printf_ii(out, t, s16(c + 1), w16(c + 1)); break;
    case PICK_PUSHB: strbuf_printf_ii(out, t, c[1], c[1]); break;
    case PICK_LOOPVV16:
    case PICK_LOOPVV8:
    case PICK_LOOPVB16:
    case PICK_LOOPVB8: strbuf_printf_iii(out, t, c[1], c[2], target); break;
    case PICK_LOOPVW8: strbuf_printf_iii(out, t, c[1], w16(c + 2), target); break;
    case PICK_FWD16:
    case PICK_BACK16:
    case PICK_BACK16P2:
    case PICK_BACK8: strbuf_printf_i(out, t, target); break;
    case PICK_CASE: strbuf_printf_ii(out, t, c[1], target); break;
    case PICK_WVV:
    case PICK_WBV: strbuf_printf_iii(out, t, w16(c + 1), c[3], c[4]); break;
    case PICK_WB:
    case PICK_WV: strbuf_printf_ii(out, t, w16(c + 1), c[3]); break;
    case PICK_VT: strbuf_printf(out, t, static_cast<i32>(c[1]), reinterpret_cast<const char*>(c + 2)); break;
    case PICK_BBB: strbuf_printf_iii(out, t, c[1], c[2], c[3]); break;
    default: break;
  }
}

}  // namespace

void piclist_image(const u8* image, u32 len, strbuf* out) {
  for (u32 p = 0; p < len;) {
    strbuf_printf_i(out, "%3x: ", static_cast<i32>(p));
    u32 n = picop_length(image + p, len - p);
    // A length of 0 has to end the walk, since p would not advance.
    if (n == 0) {
      strbuf_printf_i(out, "??? %d\n", image[p]);
      return;
    }
    // An instruction cut by the image end is no instruction: picop_length
    // counted its operands inside the image.
    line(out, image + p, p);
    strbuf_addchar(out, '\n');
    if (image[p] == PICOP_END) return;
    p += n;
  }
}
