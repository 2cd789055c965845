// The programs of the GUI runtime's golden pictures, which the desktop's
// tests and the browser runtime's draw alike. The scene of the headless
// frames as test-assembler programs: image objects of the compositor kinds
// 1, 2, 24 and 27, a stretched, a rotated and a cross-faded object, a glyph
// sheet (object 9) and its text (object 10), a terminal with text, two
// buttons and sliders at 0, 50 and 100 %. Rounded rectangles of an image
// and a vector object, and a help page excerpt in rich text, as scripts;
// each draws into its first image object (slot 1).
#pragma once
#include <string>

#include "script/vudi/vudifix.h"

namespace vudiscene {

constexpr auto m = vudifix_setm;
constexpr auto text = vudifix_settext;
constexpr auto call = vudifix_call;
inline std::string decl(u32 klass, u32 object, u32 count) { return vudifix_decl(klass, object, count) + "; "; }

// An image object of w x h in fmt at (x, y), layer z, filled with colour.
inline std::string picture(u32 o, i32 x, i32 y, i32 w, i32 h, i32 fmt, u32 colour, const std::string& extra = "") {
  return decl(VC_OBJECT, o, VM_OBJECT_COUNT) + m(o, VM_OBJECT_XS, w) + m(o, VM_OBJECT_YS, h) +
         m(o, VM_OBJECT_FORMAT, fmt) + m(o, VM_OBJECT_X, x) + m(o, VM_OBJECT_Y, y) + m(o, VM_OBJECT_Z, 2) + extra +
         call(o, VC_OBJECT, VF_OBJECT_OPEN) + m(o, VM_OBJECT_P1, static_cast<i32>(colour)) +
         call(o, VC_OBJECT, VF_OBJECT_CLEAR);
}
inline std::string rectin(u32 o, i32 x, i32 y, i32 w, i32 h, u32 colour) {
  return m(o, VM_OBJECT_P1, x) + m(o, VM_OBJECT_P2, y) + m(o, VM_OBJECT_P3, w) + m(o, VM_OBJECT_P4, h) +
         m(o, VM_OBJECT_P5, static_cast<i32>(colour)) + call(o, VC_OBJECT, VF_OBJECT_FILLRECT);
}
inline std::string set(u32 o) { return call(o, VC_OBJECT, VF_OBJECT_SET); }

// The scene; its glyph sheet still empty.
inline std::string program() {
  std::string p = "varmem 16; declobj 1 0.21; call 0 0.1; ";
  // Background, kind 1.
  p += picture(1, 0, 0, 320, 240, 888, 0x203040) + m(1, VM_OBJECT_Z, 1) + m(1, VM_OBJECT_P1, 0x203040) +
       m(1, VM_OBJECT_P2, 0x604020) + call(1, VC_OBJECT, VF_OBJECT_GRADIENTRECT) + set(1);
  // Kind 2: black is not drawn.
  p += picture(2, 8, 8, 32, 32, 888, 0) + rectin(2, 8, 8, 16, 16, 0xFF0000) + m(2, VM_OBJECT_ALPHABLACK, 1) + set(2);
  // Kind 24: 8888 with half alpha; kind 27: 1888.
  p += picture(3, 48, 8, 32, 32, 8888, 0x80FFFF00) + set(3);
  p += picture(4, 88, 8, 32, 32, 1888, 0xFF00C0C0) + set(4);
  // Stretched (kind 26) and rotated (kind 8).
  p += picture(5, 128, 8, 16, 16, 888, 0xFFFFFF) + rectin(5, 0, 0, 8, 8, 0x0000FF) + rectin(5, 8, 8, 8, 8, 0x0000FF) +
       m(5, VM_OBJECT_STRETCHXS, 40) + m(5, VM_OBJECT_STRETCHYS, 24) + set(5);
  p += picture(6, 184, 8, 32, 16, 888, 0x00FF00) + m(6, VM_OBJECT_ANGLE, 30) + set(6);
  // Cross-fade of 7 into 8 at half.
  p += picture(7, 232, 8, 32, 32, 888, 0x0000FF) + picture(8, 232, 8, 32, 32, 888, 0xFF8000) + "refobj 8 7." +
       std::to_string(VM_OBJECT_P1) + "; " + set(7) + m(7, VM_OBJECT_P2, 128) +
       call(7, VC_OBJECT, VF_OBJECT_SETBLENDIMAGE);
  // Glyph-sheet text: object 9 is the sheet (filled in below), 10 the text.
  p += picture(9, 0, 0, 128, 104, 888, 0) + m(9, VM_OBJECT_BLOCKXS, 8) + m(9, VM_OBJECT_BLOCKYS, 13) +
       m(9, VM_OBJECT_ALPHABLACK, 1);
  p += picture(10, 8, 48, 96, 26, 888, 0x000040);
  // Terminal.
  p += decl(VC_TERMINAL, 11, VM_TERMINAL_COUNT) + m(11, VM_TERMINAL_X, 120) + m(11, VM_TERMINAL_Y, 48) +
       m(11, VM_TERMINAL_ROWS, 3) + m(11, VM_TERMINAL_COLUMNS, 16) + m(11, VM_TERMINAL_COLOR, 0xFFFFFF) +
       call(11, VC_TERMINAL, VF_TERMINAL_OPEN) + text(11, VM_TERMINAL_S, "hello\\nterminal %d") +
       m(11, VM_TERMINAL_P1, 42) + call(11, VC_TERMINAL, VF_TERMINAL_PRINTF);
  // Buttons, the second pressed below.
  for (u32 i = 0; i < 2; i++) {
    u32 o = 12 + i;
    p += decl(VC_BUILTINBUTTON, o, VM_BUILTINBUTTON_COUNT) + m(o, VM_BUILTINBUTTON_X, 8 + 80 * static_cast<i32>(i)) +
         m(o, VM_BUILTINBUTTON_Y, 100) + m(o, VM_BUILTINBUTTON_XS, 64) + m(o, VM_BUILTINBUTTON_YS, 20) +
         m(o, VM_BUILTINBUTTON_Z, 3) + m(o, VM_BUILTINBUTTON_COLOR, 0xFFFFFF) +
         m(o, VM_BUILTINBUTTON_BGCOLOR, 0x404040) + m(o, VM_BUILTINBUTTON_MP_COLOR, 0xFFFF00) +
         text(o, VM_BUILTINBUTTON_TEXT, "Press") + call(o, VC_BUILTINBUTTON, VF_BUILTINBUTTON_OPEN);
  }
  // Sliders at 0, 50 and 100 %.
  for (u32 i = 0; i < 3; i++) {
    u32 o = 14 + i;
    p += decl(VC_BUILTINSLIDER, o, VM_BUILTINSLIDER_COUNT) + m(o, VM_BUILTINSLIDER_X, 8) +
         m(o, VM_BUILTINSLIDER_Y, 140 + 24 * static_cast<i32>(i)) + m(o, VM_BUILTINSLIDER_XS, 120) +
         m(o, VM_BUILTINSLIDER_Z, 3) + m(o, VM_BUILTINSLIDER_COLOR, 0xFFFFFF) +
         m(o, VM_BUILTINSLIDER_BGCOLOR, 0x000000) + m(o, VM_BUILTINSLIDER_SLIDERCOLOR, 0x00C000) +
         m(o, VM_BUILTINSLIDER_PERCENT, 50 * static_cast<i32>(i)) + call(o, VC_BUILTINSLIDER, VF_BUILTINSLIDER_OPEN);
  }
  return p + "end";
}

// The glyph sheet's text, once the sheet holds the glyphs.
inline std::string sheettext() {
  return "varmem 16; refobj 9 10." + std::to_string(VM_OBJECT_BLOCKGRAPHIC) + "; " + m(10, VM_OBJECT_P1, 0) +
         m(10, VM_OBJECT_P2, 0) + text(10, VM_OBJECT_P3, "Glyph sheet text") +
         call(10, VC_OBJECT, VF_OBJECT_SETBLOCKSTRING) + set(10) + "end";
}

// The glyph sheet filled by the program itself: 16 x 8 cells of 8 x 13 with
// the 6x13 glyphs of codes 32 to 127 in white, as the desktop's test draws it.
inline std::string glyphsheet() {
  std::string p = "varmem 16; ";
  for (i32 c = 32; c < 128; c++)
    p += m(9, VM_OBJECT_P1, (c & 15) * 8 + 1) + m(9, VM_OBJECT_P2, (c >> 4) * 13) + m(9, VM_OBJECT_P3, 0xFFFFFF) +
         m(9, VM_OBJECT_P4, c) + call(9, VC_OBJECT, VF_OBJECT_PUTCHAR6X13);
  return p + "end";
}

inline const char* ROUNDEDRECTS =
    "display.open();\n"
    "object img; img.xs = 168; img.ys = 60; img.open(); img.clear(0x202428);\n"
    "img.fillroundedrect(4, 4, 50, 50, 12, 0xF0C040);\n"
    "vector v; v.open(168, 60); v.color(0x40C0FF);\n"
    "v.drawroundedrect(60, 4, 50, 50, 12);\n"
    "v.color(0xFF6080); v.drawroundedrect(114, 4, 50, 50, 12, 192);\n"
    "v.render(img);\n";

// A help page excerpt as the GUI shows it: rich text with bold words, a
// rule, an indented block and saved positions, plus a plain line and single
// characters.
inline const char* HELPSCRIPT = R"(
object img;
img.xs = 320;
img.ys = 240;
img.open();
img.clear(0x203040);
textrenderer r;
r.setfont("fnt/sans_16.vx3");
r.setboldfont("fnt/sans_16_bold.vx3");
r.print(img, 8, 20, 0xFFFFFF, "Help: Lamps & colours");
r.putchar(img, 290, 20, 0xFFD000, 228);
r.putchar(img, 302, 20, 0xFFD000, 0x14B);
img.ok = 1;
r.calcrect(300, t);
printf("%d\n", r.rectheight);
r.printrect(img, 10, 30, 300, 0xE0E0E0, t);
printf("%d %d %d %d\n", r.rectheight, img.ok, r.savedxpos[1], r.savedypos[1]);
textrenderer q;
q.rectheight = 7;
q.printrect(0, 10, 30, 300, 0xE0E0E0, t);
printf("%d\n", q.rectheight);
)";

// The help script with its text t.
inline std::string help() {
  const std::string t =
      "<b>Lamp colours</b><br>Each lamp shows up to four segments. <b>Green </b>means ready, "
      "<b>red </b>means stop.<br><hr><left=20>Click a segment to change its colour; the web page "
      "and the mini window follow at once.</left><br><savepos=1>Settings&nbsp;apply at the next blink.";
  return "t = \"" + t + "\";\n" + HELPSCRIPT;
}

}  // namespace vudiscene
