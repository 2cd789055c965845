// vudi: the ready-made screen elements: the text terminal (a cell array the
// compositor draws in the 6x13 glyphs), the button and the slider.
#include "runtime/dbg.h"
#include "runtime/fmt.h"
#include "runtime/os/os_file.h"
#include "runtime/str.h"
#include "script/vudi/vudi.h"

// Turns script calls on terminals, buttons and sliders into cell or pixel buffers and compositor
// commands. Creating an element sets its type, serial, zeroed payload and default members; opening
// it builds the buffers, places it and marks it loaded. After that, printing changes cells, and
// the mouse handlers update members and send a command when the picture must change. Geometry,
// colours and results live in the script's members, while the payload holds buffers and state that
// scripts do not set directly. The macros read a member by name and need a local variable called
// mb.
#define T(name) vudi_int(&mb[VM_TERMINAL_##name])
#define B(name) vudi_int(&mb[VM_BUILTINBUTTON_##name])
#define S(name) vudi_int(&mb[VM_BUILTINSLIDER_##name])

namespace {

// Characters taken from one print call; the rest is cut. The buffers in this file are sized from
// it.
constexpr u32 TEXTMAX = 999;

vuditerminal* terminalof(rtgrobject* o) {
  return o != nullptr && o->type == RTGRT_TERMINAL ? static_cast<vuditerminal*>(o->payload) : nullptr;
}

void place(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  // Not tested for null, so o must be a terminal with a payload. The size comes from the open cell
  // array, not from the members: 25 rows of 80 columns give 480 by 325 pixels.
  vuditerminal* t = terminalof(o);
  i32 ops[8] = {static_cast<i32>(o->slot),      T(X), T(Y), 0, 0, static_cast<i32>(t->columns * 6),
                static_cast<i32>(t->rows * 13), T(Z)};
  rtgrproc_cmd(rt, SCCMD_PLACE, ops, 8);
}

void blankrow(vuditerminal* t, u32 row) {
  for (u32 c = 0; c < t->columns; c++) t->cells[row * t->columns + c] = ' ';
}

void logtext(rtgrproc* rt, vuditerminal* t, vmvar* mb, const char* text, u32 n) {
  if (!vudi_isstring(&mb[VM_TERMINAL_LOGFILE])) return;
  // The file is opened at the first print and tried once. After a failure later prints skip the
  // log, and a changed LOGFILE member has no effect once this has run.
  if (t->log == nullptr && !t->logtried) {
    t->logtried = 1;
    char path[1000];
    vudi_utf8(&mb[VM_TERMINAL_LOGFILE], path, sizeof(path));
    t->log = os_openfile(path, OS_OPEN_APPEND);
  }
  if (t->log == nullptr) return;
  // The cells hold 8-bit characters; the log holds them as UTF-8.
  char out[TEXTMAX * 2 + 2];
  // A character takes at most 2 bytes, so out is large enough as long as callers keep n within
  // TEXTMAX.
  u32 k = 0;
  for (u32 i = 0; i < n; i++) {
    u8 c = static_cast<u8>(text[i]);
    if (c < 0x80) {
      out[k++] = static_cast<char>(c);
    } else {
      // Two-byte UTF-8: 0xE9 becomes 0xC3 0xA9.
      out[k++] = static_cast<char>(0xC0 | c >> 6);
      out[k++] = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  os_writefile(t->log, out, k);
  (void)rt;
}

// Text as 8-bit characters from a member (the low 8 bits of each unit).
u32 narrow(const vmvar* v, char* out) {
  // out needs TEXTMAX + 1 bytes. Units above 0xFF lose their high byte, so U+0141 becomes 'A'.
  u32 n = 0;
  if (vudi_isstring(v))
    for (const u16* c = v->text; *c != 0 && n < TEXTMAX; c++) out[n++] = static_cast<char>(*c & 0xFF);
  out[n] = 0;
  return n;
}

void printf_(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  char format[TEXTMAX + 1];
  u32 n = 0;
  if (vudi_isstring(&mb[VM_TERMINAL_S])) {
    const u16* c = mb[VM_TERMINAL_S].text;
    for (; *c != 0 && n < TEXTMAX; c++) {
      // A backslash followed by n becomes a line feed. Any other backslash is dropped and the
      // character after it is handled as usual, so "\t" gives a plain t.
      if (*c == '\\') {
        if (c[1] == 'n') {
          format[n++] = '\n';
          c++;
        }
        continue;
      }
      format[n++] = static_cast<char>(*c & 0xFF);
    }
  }
  format[n] = 0;
  u32 mask = 0;
  // Bit i is set when parameter i + 1 is a string; the scan ends at the first one not given.
  for (u32 i = 0; i < 16 && vudi_given(&mb[VM_TERMINAL_P1 + i]); i++)
    if (vudi_isstring(&mb[VM_TERMINAL_P1 + i])) mask |= 1u << i;
  // Only the first parameter may be a string. With strings in P1 and P3 the mask is 5, and the
  // format is printed with its placeholders unfilled.
  if (mask > 1) {
    dbg_printf_ii("terminal.printf bm=%d 0x%x\n", static_cast<i32>(mask), static_cast<i32>(mask));
    vudi_termprint(rt, o, mb, format, n);
    return;
  }
  formatarg args[15] = {};
  char first[TEXTMAX + 1];
  // All 15 slots are filled whether given or not, so a format with more placeholders than
  // parameters still finds an argument set.
  for (u32 i = 0; i < 15; i++) {
    const vmvar* v = &mb[VM_TERMINAL_P1 + i];
    if (i == 0 && mask == 1) {
      vudi_utf8(v, first, sizeof(first));
      fmt_setarg(args[0], static_cast<const char*>(first));
    } else {
      fmt_setarg(args[i], vudi_int(v));
    }
  }
  char out[TEXTMAX + 1];
  u32 len = fmt_formattext(out, sizeof(out), format, args, 15);
  // Keeps the count within out, whatever length the formatter reports.
  if (len > TEXTMAX) len = TEXTMAX;
  vudi_termprint(rt, o, mb, out, len);
}

// Draws both looks of the button: image 0 for state 0 and image 1 for state 1. The caller must
// check the pixels of both, as a failed allocation ends this early.
void buttonimages(rtgrproc* rt, vudibutton* b, vmvar* mb) {
  i32 w = B(XS), h = B(YS);
  for (u32 i = 0; i < 2; i++) {
    image* im = &b->images[i];
    // A button can be opened again, so the earlier pictures are released first. This relies on
    // vudi_createbutton having initialised them.
    image_free(im);
    image_init(im, rt->mem);
    image_create(im, static_cast<u32>(w), static_cast<u32>(h), PIXFMT_888, 0);
    if (im->pixels == nullptr) return;
    image_fillrect(im, 0, 0, w, h, static_cast<u32>(B(BGCOLOR)));
    image_drawrect(im, 0, 0, w, h, static_cast<u32>(i == 0 ? B(COLOR) : B(MP_COLOR)));
  }
  if (!vudi_isstring(&mb[VM_BUILTINBUTTON_TEXT])) return;
  const u16* text = mb[VM_BUILTINBUTTON_TEXT].text;
  // Centres glyphs 6 wide and 13 high: 5 characters on a 100 by 15 button start at x 35, y 1.
  i32 x = (w - 6 * static_cast<i32>(str_wlen(text))) / 2, y = (h - 13) / 2;
  // A text wider than the button starts at its left edge and is cut.
  if (x < 0) x = 0;
  if (B(STYLECODE) == 2) {
    // Keeps the left side for the mark that image 1 shows while the button is on.
    if (x < 8) x = 8;
    image_print6x13(&b->images[0], x, y, static_cast<u32>(B(COLOR)), text, 2);
    image_print6x13(&b->images[1], x, y, static_cast<u32>(B(COLOR)), text, 2);
    image_fillrect(&b->images[1], 3, (h - 5) / 2, 6, 5, static_cast<u32>(B(COLOR)));
  } else {
    image_print6x13(&b->images[0], x, y, static_cast<u32>(B(COLOR)), text, 2);
    // The pressed look moves the text one pixel right and down.
    image_print6x13(&b->images[1], x + 1, y + 1, static_cast<u32>(B(MP_COLOR)), text, 2);
  }
}

void knobcommand(rtgrproc* rt, vudislider* s, vmvar* mb) {
  // Must be set by vudi_slider first. The knob is an object of its own, placed one pixel inside
  // the track's border and one Z above it.
  i32 k = s->knobsize;
  i32 ops[8] = {static_cast<i32>(s->knobobject->slot), vudi_knobx(mb, k, S(PERCENT)), S(Y) + 1, 0, 0, k, k, S(Z) + 1};
  rtgrproc_cmd(rt, SCCMD_PLACE, ops, 8);
}

}  // namespace

void vudi_createterminal(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  o->type = RTGRT_TERMINAL;
  o->serial = ++rt->serialcounter;
  // Zeroed, so cells is null and printing does nothing until open. The allocation may fail;
  // terminalof then gives null and later calls return.
  o->payload = pool_alloczero(&rt->pool, sizeof(vuditerminal));
  vudi_setint(&mb[VM_TERMINAL_ACTIVE], 1);
  vudi_setint(&mb[VM_TERMINAL_ROWS], 10);
  vudi_setint(&mb[VM_TERMINAL_COLUMNS], 10);
  vudi_setint(&mb[VM_TERMINAL_Z], 10);
  rtgrproc_cmd3(rt, SCCMD_DEFINE, static_cast<i32>(o->slot), static_cast<i32>(o->serial), 0);
  rtgrproc_cmd2(rt, SCCMD_SETTYPE, static_cast<i32>(o->slot), SCTYPE_TEXT);
}

void vudi_termprint(rtgrproc* rt, rtgrobject* o, vmvar* mb, const char* text, u32 n) {
  vuditerminal* t = terminalof(o);
  // Printing before open() has no cells to write to: it does nothing.
  if (t == nullptr || t->cells == nullptr) return;
  logtext(rt, t, mb, text, n);
  for (u32 i = 0; i < n; i++) {
    // Scrolling waits for the next character, so a line feed on the last row does not push the top
    // row out at once. With 10 rows, row becomes 10; the next character moves rows 1 to 9 up,
    // blanks row 9 and sets row back to 9. This also keeps the cell index below in range.
    if (t->row >= t->rows) {
      for (u32 r = 1; r < t->rows; r++)
        for (u32 c = 0; c < t->columns; c++) t->cells[(r - 1) * t->columns + c] = t->cells[r * t->columns + c];
      blankrow(t, t->rows - 1);
      t->row--;
    }
    char ch = text[i];
    if (ch == '\n') {
      t->row++;
      t->col = 0;
    } else if (ch != '\r') {
      t->cells[t->row * t->columns + t->col] = static_cast<u8>(ch);
      // Wraps as soon as the last column is filled, so a line feed right after a full row leaves
      // an empty row.
      if (++t->col >= t->columns) {
        t->row++;
        t->col = 0;
      }
    }
  }
  rt->repaint = 1;
}

void vudi_terminal(rtgrproc* rt, u32 method, vmvar* mb) {
  rtgrobject* o = vudi_self(rt, mb, VM_TERMINAL_INDEX);
  vuditerminal* t = terminalof(o);
  if (t == nullptr) return;
  switch (method) {
    case VF_TERMINAL_OPEN: {
      u32 rows = T(ROWS) > 0 ? static_cast<u32>(T(ROWS)) : 10,
          cols = T(COLUMNS) > 0 ? static_cast<u32>(T(COLUMNS)) : 10;
      // Limits the array to 1048576 cells. The product is taken in 64 bits because 65536 by 65536
      // would wrap to 0 in 32.
      if (static_cast<u64>(rows) * cols > 1u << 20) return;
      u8* cells = static_cast<u8*>(memory_allocz(rt->mem, rows * cols));
      if (cells == nullptr) return;
      // The old cells go only after the new ones exist, so a refused or failed open leaves the
      // terminal as it was.
      if (t->cells != nullptr) memory_free(rt->mem, t->cells);
      t->cells = cells;
      t->rows = rows;
      t->columns = cols;
      t->row = t->col = 0;
      place(rt, o, mb);
      rtgrproc_cmd1(rt, SCCMD_SHOW, static_cast<i32>(o->slot));
      o->loaded = 1;
      break;
    }
    case VF_TERMINAL_SET:
      // Applies a new position or Z; changed ROWS or COLUMNS wait for the next open.
      if (t->cells != nullptr) place(rt, o, mb);
      break;
    case VF_TERMINAL_CLEAR:
      if (t->cells == nullptr) return;
      for (u32 r = 0; r < t->rows; r++) blankrow(t, r);
      t->row = t->col = 0;
      rt->repaint = 1;
      break;
    case VF_TERMINAL_PRINT: {
      char text[TEXTMAX + 1];
      if (!vudi_isstring(&mb[VM_TERMINAL_S])) return;
      u32 n = narrow(&mb[VM_TERMINAL_S], text);
      vudi_termprint(rt, o, mb, text, n);
      break;
    }
    case VF_TERMINAL_PRINTF:
      // Without parameters the text goes out as it stands: backslashes and percent signs are not
      // interpreted.
      if (!vudi_given(&mb[VM_TERMINAL_P1])) {
        char text[TEXTMAX + 1];
        if (!vudi_isstring(&mb[VM_TERMINAL_S])) return;
        u32 n = narrow(&mb[VM_TERMINAL_S], text);
        vudi_termprint(rt, o, mb, text, n);
      } else {
        printf_(rt, o, mb);
      }
      break;
    case VF_TERMINAL_DELETELASTLINE:
      if (t->cells == nullptr) return;
      // After a finished line the cursor is on the row below it, so it steps back: "abc" and a
      // line feed on row 0 leave row 1, and row 0 is then blanked. On row 0 it stays there.
      if (t->row > 0) t->row--;
      t->col = 0;
      if (t->row < t->rows) blankrow(t, t->row);
      rt->repaint = 1;
      break;
    default: break;
  }
}

// ---- button -------------------------------------------------------------------------------
void vudi_createbutton(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  o->type = RTGRT_BUTTON;
  o->serial = ++rt->serialcounter;
  o->payload = pool_alloczero(&rt->pool, sizeof(vudibutton));
  // Initialises both images so that the first open can free them like any later one.
  if (o->payload != nullptr) {
    vudibutton* b = static_cast<vudibutton*>(o->payload);
    image_init(&b->images[0], rt->mem);
    image_init(&b->images[1], rt->mem);
  }
  vudi_setint(&mb[VM_BUILTINBUTTON_ACTIVE], 1);
  vudi_setint(&mb[VM_BUILTINBUTTON_N1], static_cast<i32>(o->serial));
  rtgrproc_cmd3(rt, SCCMD_DEFINE, static_cast<i32>(o->slot), static_cast<i32>(o->serial), 0);
}

void vudi_button(rtgrproc* rt, vmvar* mb) {
  rtgrobject* o = vudi_self(rt, mb, VM_BUILTINBUTTON_INDEX);
  if (o == nullptr || o->type != RTGRT_BUTTON || o->payload == nullptr) return;
  vudibutton* b = static_cast<vudibutton*>(o->payload);
  // The defaults are written to the members, so the drawing, the placing and the mouse test use
  // the same size.
  if (B(XS) < 10) vudi_setint(&mb[VM_BUILTINBUTTON_XS], 100);
  if (B(YS) < 4) vudi_setint(&mb[VM_BUILTINBUTTON_YS], 15);
  if (B(XS) > 8192 || B(YS) > 8192) return;
  b->state = 0;
  char style[32];
  vudi_utf8(&mb[VM_BUILTINBUTTON_STYLE], style, sizeof(style));
  // Stored as a number so that drawing and the mouse handler need not compare strings: 2 for the
  // on/off style, 1 for anything else.
  vudi_setint(&mb[VM_BUILTINBUTTON_STYLECODE], str_equal(style, "simple_onoff") ? 2 : 1);
  buttonimages(rt, b, mb);
  if (b->images[0].pixels == nullptr || b->images[1].pixels == nullptr) return;
  i32 slot = static_cast<i32>(o->slot);
  rtgrproc_cmd3(rt, SCCMD_DEFINE, slot, static_cast<i32>(o->serial), 0);
  i32 ops[8] = {slot, B(X), B(Y), 0, 0, B(XS), B(YS), B(Z)};
  rtgrproc_cmd(rt, SCCMD_PLACE, ops, 8);
  if (B(ACTIVE) != 0) rtgrproc_cmd1(rt, SCCMD_SHOW, slot);
  o->loaded = 1;
}

void vudi_buttonmouse(rtgrproc* rt, rtgrobject* o, u32 down, i32 px, i32 py) {
  vmvar* mb = o->members;
  vudibutton* b = static_cast<vudibutton*>(o->payload);
  if (b == nullptr || mb == nullptr) return;
  // The comparisons are strict: with X 10 and XS 100, px from 11 to 109 is inside.
  bool inside = B(X) < px && px < B(X) + B(XS) && B(Y) < py && py < B(Y) + B(YS);
  u32 state = b->state;
  // The on/off style flips on an event with down 0 inside, and ON follows the new state.
  if (B(STYLECODE) == 2) {
    if (down == 0 && inside) {
      state = state != 0 ? 0 : 1;
      vudi_setint(&mb[VM_BUILTINBUTTON_ON], static_cast<i32>(state));
    }
  } else if (down == 1 && inside) {
    state = 1;
  } else if (down == 0 && inside && state == 1) {
    // Needs state 1 from an earlier event with down 1 inside. PRESSED is not reset here.
    vudi_setint(&mb[VM_BUILTINBUTTON_PRESSED], 1);
    state = 0;
  } else if (!inside && state == 1) {
    // Leaving the button cancels the press, so a later event with down 0 does not count as a
    // click.
    state = 0;
  }
  // ACTIVE and the reload command follow a change of state only, so plain movement sends nothing.
  if (state == b->state) return;
  b->state = state;
  vudi_setint(&mb[VM_BUILTINBUTTON_ACTIVE], state != 0 ? 1 : 0);
  rtgrproc_cmd2(rt, SCCMD_RELOAD, static_cast<i32>(o->slot), static_cast<i32>(state));
}

// ---- slider -------------------------------------------------------------------------------
bool vudi_createslider(rtgrproc* rt, rtgrobject* o, vmvar* mb) {
  o->type = RTGRT_SLIDER;
  o->serial = ++rt->serialcounter;
  vudislider* s = static_cast<vudislider*>(pool_alloczero(&rt->pool, sizeof(vudislider)));
  o->payload = s;
  vudi_setint(&mb[VM_BUILTINSLIDER_ACTIVE], 1);
  vudi_setint(&mb[VM_BUILTINSLIDER_N1], static_cast<i32>(o->serial));
  rtgrproc_cmd3(rt, SCCMD_DEFINE, static_cast<i32>(o->slot), static_cast<i32>(o->serial), 0);
  // A false result can leave the object without payload or without knob; vudi_slider tests for
  // both before it draws.
  if (s == nullptr) return false;
  image_init(&s->track, rt->mem);
  image_init(&s->knob, rt->mem);
  rtgrobject* knob = rtgrproc_newslot(rt);
  if (knob == nullptr) return false;
  knob->type = RTGRT_SLIDER;
  // The knob shares the slider's payload and members, so a mouse event on it reaches the same
  // PERCENT and geometry.
  knob->payload = s;
  knob->members = mb;
  s->knobobject = knob;
  rtgrproc_cmd3(rt, SCCMD_DEFINE, static_cast<i32>(knob->slot), static_cast<i32>(o->serial), 1);
  return true;
}

// The knob travels the inner width less its own size. With XS 100, knob 13 and X 10 the travel is
// 85, so 50 percent gives 42 + 11 = 53.
i32 vudi_knobx(const vmvar* mb, i32 knob, i32 percent) { return ((S(XS) - 2 - knob) * percent) / 100 + S(X) + 1; }

// Inverse of vudi_knobx, taking px as the knob's middle: with the same sizes px 60 gives 44 * 100
// / 85 = 51. Returns -1 when the knob has no room to move, otherwise 0 to 100.
i32 vudi_knobpercent(const vmvar* mb, i32 knob, i32 px) {
  i32 room = S(XS) - 2 - knob;
  if (room <= 0) return -1;
  i32 p = ((px - S(X) - knob / 2) * 100) / room;
  return p < 0 ? 0 : p > 100 ? 100 : p;
}

void vudi_slider(rtgrproc* rt, vmvar* mb) {
  rtgrobject* o = vudi_self(rt, mb, VM_BUILTINSLIDER_INDEX);
  if (o == nullptr || o->type != RTGRT_SLIDER || o->payload == nullptr) return;
  vudislider* s = static_cast<vudislider*>(o->payload);
  if (s->knobobject == nullptr) return;
  if (S(XS) < 2) vudi_setint(&mb[VM_BUILTINSLIDER_XS], 100);
  if (S(YS) < 2) vudi_setint(&mb[VM_BUILTINSLIDER_YS], 15);
  if (S(XS) > 8192 || S(YS) > 8192) return;
  i32 w = S(XS), h = S(YS);
  i32 k = h - 2;
  // The knob leaves the track at least one column to move in.
  if (k > w - 3) k = w - 3;
  // The smallest track, 2 by 2, would give -1 here. It gets a knob of 1 with no room to move, and
  // vudi_knobpercent answers -1.
  if (k < 1) k = 1;
  // Set before knobcommand below, which reads it, as does the mouse handler later.
  s->knobsize = k;
  image_free(&s->track);
  image_init(&s->track, rt->mem);
  image_create(&s->track, static_cast<u32>(w), static_cast<u32>(h), PIXFMT_888, 0);
  image_free(&s->knob);
  image_init(&s->knob, rt->mem);
  image_create(&s->knob, static_cast<u32>(k), static_cast<u32>(k), PIXFMT_888, 0);
  if (s->track.pixels == nullptr || s->knob.pixels == nullptr) return;
  image_fillrect(&s->track, 0, 0, w, h, static_cast<u32>(S(BGCOLOR)));
  image_drawrect(&s->track, 0, 0, w, h, static_cast<u32>(S(COLOR)));
  image_fillrect(&s->knob, 0, 0, k, k, static_cast<u32>(S(SLIDERCOLOR)));
  i32 ops[8] = {static_cast<i32>(o->slot), S(X), S(Y), 0, 0, w, h, S(Z)};
  rtgrproc_cmd(rt, SCCMD_PLACE, ops, 8);
  knobcommand(rt, s, mb);
  if (S(ACTIVE) != 0) {
    rtgrproc_cmd1(rt, SCCMD_SHOW, static_cast<i32>(o->slot));
    rtgrproc_cmd1(rt, SCCMD_SHOW, static_cast<i32>(s->knobobject->slot));
  }
  o->loaded = 1;
  s->knobobject->loaded = 1;
}

void vudi_slidermouse(rtgrproc* rt, rtgrobject* o, u32 down, i32 px, i32 py) {
  vudislider* s = static_cast<vudislider*>(o->payload);
  // Acts for the knob object alone; the slider's own object shares the payload but is turned away
  // here.
  if (s == nullptr || s->knobobject != o || o->members == nullptr) return;
  vmvar* mb = o->members;
  rt->repaint = 1;
  if (down != 1 && down != 2) return;
  // Tests against the track, not the knob, so the knob jumps to a press elsewhere on the track.
  if (!(S(X) < px && px < S(X) + S(XS) && S(Y) < py && py < S(Y) + S(YS))) return;
  i32 p = vudi_knobpercent(mb, s->knobsize, px);
  if (p < 0) return;
  vudi_setint(&mb[VM_BUILTINSLIDER_PERCENT], p);
  // Moves the knob by placing it again; neither picture is redrawn.
  knobcommand(rt, s, mb);
}
