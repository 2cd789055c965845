// Build-time image maker: draws every picture of the GUI window ("gui/") and
// the installer window ("ins/") with our own image, vector and text code and
// writes each as a vx3 file (type 11 when opaque, 15 with alpha), so that the
// repository holds no binary art: the archive's images are drawn here, each
// time the program is built.
//   mkimages OUTDIR FONTDIR
// OUTDIR receives gui/NAME.vx3 and ins/NAME.vx3; FONTDIR holds the archive's
// fonts (made by mkfont) that the labels are set in.
//
// Every shape is filled by the vector filler into a coverage mask and laid
// over the picture with straight alpha, so that soft edges stay soft on a
// transparent background (the filler's own 8888 blend darkens them there).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "codecs/imagefile.h"
#include "graphics/font.h"
#include "graphics/vector.h"
#include "image/image.h"
#include "runtime/memory.h"
#include "storage/fileutil.h"
#include "storage/resources.h"

// The tool runs before the archive exists: the libraries' archive readers
// (fonts look there first) see an empty one.
alignas(16) const u8 resarchive_data[32] = {'v', 'x', '3', ' ', 0xCD, 0xEF, 0x26, 0};
const u32 resarchive_size = 32;

namespace {

memory g_mem;
fontcache g_fonts;
std::string g_fontdir;

[[noreturn]] void fail(const char* what, const char* name) {
  std::fprintf(stderr, "mkimages: %s %s\n", what, name);
  std::exit(1);
}

// ---- colours -------------------------------------------------------------------------

u32 argb(u32 rgb, u32 a = 255) { return (rgb & 0xFFFFFFu) | a << 24; }

// Each channel (alpha too) from a towards b by t / 256.
u32 mix(u32 a, u32 b, i32 t) {
  if (t <= 0) return a;
  if (t >= 256) return b;
  u32 out = 0;
  for (u32 s = 0; s < 32; s += 8) {
    const i32 ca = static_cast<i32>(a >> s & 0xFF), cb = static_cast<i32>(b >> s & 0xFF);
    out |= static_cast<u32>(ca + ((cb - ca) * t + 128) / 256) << s;
  }
  return out;
}

// Toward white for k > 0, toward black for k < 0 (k in 1/256), alpha kept.
u32 tone(u32 c, i32 k) { return k >= 0 ? mix(c, c | 0xFFFFFFu, k) : mix(c, c & 0xFF000000u, -k); }

// Straight-alpha "over" of s onto the pixel d.
u32 over(u32 d, u32 s) {
  const u32 sa = s >> 24, da = d >> 24;
  if (sa == 255 || da == 0) return s;
  if (sa == 0) return d;
  const u32 rest = da * (255 - sa);  // /255 of the destination left
  const u32 oa255 = sa * 255 + rest;
  u32 out = 0;
  for (u32 sh = 0; sh < 24; sh += 8) {
    const u32 cs = s >> sh & 0xFF, cd = d >> sh & 0xFF;
    out |= ((cs * sa * 255 + cd * rest + oa255 / 2) / oa255) << sh;
  }
  return out | ((oa255 + 127) / 255) << 24;
}

// ---- the picture and its shapes -------------------------------------------------------

struct picture {
  image im;  // 8888, transparent to begin with
  u32 w, h;
};

void picture_open(picture* p, u32 w, u32 h) {
  image_init(&p->im, &g_mem);
  image_create(&p->im, w, h, PIXFMT_8888, 0);
  if (p->im.pixels == nullptr) fail("no memory for a picture", "");
  p->w = w;
  p->h = h;
  image_clear(&p->im, 0);
}

u32& pix(picture* p, u32 x, u32 y) { return image_pix32(&p->im)[u64(y) * p->im.linelength + x]; }

// 16.16 from a coordinate in pixels (halves and quarters are exact).
i32 F(double v) { return static_cast<i32>(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }

// A shape under construction: a fill-mode vector list of the picture's size.
struct shape {
  vectorgraphic v;
};

// Where shapes are drawn from: a glyph designed for one tile size is moved
// into the middle of a larger one.
i32 g_shiftx, g_shifty;

void shape_begin(shape* s, const picture* p) {
  vector_setup(&s->v, &g_mem);
  vector_offset(&s->v, g_shiftx, g_shifty);
  vector_dimension(&s->v, static_cast<i32>(p->w), static_cast<i32>(p->h));
  vector_fill(&s->v);
}

void poly(shape* s, std::initializer_list<double> xy) {
  const double* q = xy.begin();
  vector_beginpathfix(&s->v, F(q[0]), F(q[1]));
  for (size_t i = 2; i + 1 < xy.size(); i += 2) vector_lineto(&s->v, F(q[i]), F(q[i + 1]));
  vector_endpath(&s->v);
}

void rrect(shape* s, double x, double y, double w, double h, double r) {
  vectorgraphic* v = &s->v;
  const double rt = x + w, bt = y + h;
  if (r <= 0) {
    poly(s, {x, y, rt, y, rt, bt, x, bt});
    return;
  }
  vector_beginpathfix(v, F(x + r), F(y));
  vector_lineto(v, F(rt - r), F(y));
  vector_drawarctofix(v, F(rt), F(y + r), F(r), F(r), 0, 0, 1);
  vector_lineto(v, F(rt), F(bt - r));
  vector_drawarctofix(v, F(rt - r), F(bt), F(r), F(r), 0, 0, 1);
  vector_lineto(v, F(x + r), F(bt));
  vector_drawarctofix(v, F(x), F(bt - r), F(r), F(r), 0, 0, 1);
  vector_lineto(v, F(x), F(y + r));
  vector_drawarctofix(v, F(x + r), F(y), F(r), F(r), 0, 0, 1);
  vector_endpath(v);
}

void ellipse(shape* s, double cx, double cy, double rx, double ry) {
  vectorgraphic* v = &s->v;
  vector_beginpathfix(v, F(cx + rx), F(cy));
  vector_drawarctofix(v, F(cx - rx), F(cy), F(rx), F(ry), 0, 0, 1);
  vector_drawarctofix(v, F(cx + rx), F(cy), F(rx), F(ry), 0, 0, 1);
  vector_endpath(v);
}

// A bar of half width t along the line from (x0, y0) to (x1, y1).
void bar(shape* s, double x0, double y0, double x1, double y1, double t) {
  const double dx = x1 - x0, dy = y1 - y0, len = std::sqrt(dx * dx + dy * dy);
  const double nx = -dy / len * t, ny = dx / len * t;
  poly(s, {x0 + nx, y0 + ny, x1 + nx, y1 + ny, x1 - nx, y1 - ny, x0 - nx, y0 - ny});
}

// A ring sector about (cx, cy) between radii ri and ro, from the direction
// (dx, dy) mirrored about the x axis to (dx, dy) (a unit vector; y down).
void arcband(shape* s, double cx, double cy, double ri, double ro, double dx, double dy) {
  vectorgraphic* v = &s->v;
  vector_beginpathfix(v, F(cx + ro * dx), F(cy - ro * dy));
  vector_drawarctofix(v, F(cx + ro * dx), F(cy + ro * dy), F(ro), F(ro), 0, 0, 1);
  vector_lineto(v, F(cx + ri * dx), F(cy + ri * dy));
  vector_drawarctofix(v, F(cx + ri * dx), F(cy - ri * dy), F(ri), F(ri), 0, 0, 0);
  vector_endpath(v);
}

// Fills the shape into a coverage mask and lays colourat(x, y) over the
// picture by that coverage; the shape is used up.
template <class C>
void paint(picture* p, shape* s, C colourat) {
  image mask;
  image_init(&mask, &g_mem);
  image_create(&mask, p->w, p->h, PIXFMT_80, 0);
  if (mask.pixels == nullptr) fail("no memory for a mask", "");
  std::memset(mask.pixels, 0, u64(p->w) * p->h);
  vector_render(&s->v, &mask);
  vector_reset(&s->v);
  const u8* m = image_pix8(&mask);
  for (u32 y = 0; y < p->h; y++)
    for (u32 x = 0; x < p->w; x++) {
      const u32 k = m[u64(y) * p->w + x];
      if (k == 0) continue;
      const u32 c = colourat(static_cast<i32>(x), static_cast<i32>(y));
      const u32 a = (c >> 24) * k / 255;
      if (a) pix(p, x, y) = over(pix(p, x, y), (c & 0xFFFFFFu) | a << 24);
    }
  image_free(&mask);
}

// Whole pixels x .. x + w - 1, y .. y + h - 1 (clipped), each fully covered.
template <class C>
void paintrect(picture* p, i32 x, i32 y, i32 w, i32 h, C colourat) {
  for (i32 yy = y < 0 ? 0 : y; yy < y + h && yy < static_cast<i32>(p->h); yy++)
    for (i32 xx = x < 0 ? 0 : x; xx < x + w && xx < static_cast<i32>(p->w); xx++)
      pix(p, xx, yy) = over(pix(p, xx, yy), colourat(xx, yy));
}

// Top to bottom from c0 on row y0 to c1 on row y1.
u32 vgrad(i32 y, i32 y0, u32 c0, i32 y1, u32 c1) { return mix(c0, c1, y1 == y0 ? 0 : (y - y0) * 256 / (y1 - y0)); }

void paintsolid(picture* p, shape* s, u32 c) {
  paint(p, s, [c](i32, i32) { return c; });
}

// Top to bottom from c0 at y0 to c1 at y1.
void paintvgrad(picture* p, shape* s, double y0, u32 c0, double y1, u32 c1) {
  const i32 a = F(y0), b = F(y1);
  paint(p, s, [=](i32, i32 y) {
    const i64 at = (i64{y} << 16) + 32768;
    return mix(c0, c1, b == a ? 0 : static_cast<i32>((at - a) * 256 / (b - a)));
  });
}

// ---- text ----------------------------------------------------------------------------

// The archive font file (sans_16_bold and so on) becomes current.
void usefont(const char* name) {
  const std::string path = g_fontdir + "/" + name + ".vx3";
  if (!font_loadfile(&g_fonts, path.c_str())) fail("no font", path.c_str());
}

std::vector<u16> wide(const char* text) {
  std::vector<u16> w;
  for (const char* c = text; *c; c++) w.push_back(static_cast<u8>(*c));
  w.push_back(0);
  return w;
}

i32 textwidth(const char* font, const char* text) {
  usefont(font);
  return textrender_textwidth(&g_fonts, wide(text).data());
}

// The text with its baseline start at (x, y), laid over the picture.
void text(picture* p, const char* font, i32 x, i32 y, u32 colour, const char* t) {
  usefont(font);
  picture layer;
  picture_open(&layer, p->w, p->h);
  textrender_print(&g_fonts, &layer.im, x, y, argb(colour), wide(t).data());
  for (u32 yy = 0; yy < p->h; yy++)
    for (u32 xx = 0; xx < p->w; xx++)
      if (pix(&layer, xx, yy) >> 24) pix(p, xx, yy) = over(pix(p, xx, yy), pix(&layer, xx, yy));
  image_free(&layer.im);
}

// Centred across [x0, x1); a shadow one pixel below when shadow is not 0.
void textcentred(picture* p, const char* font, i32 x0, i32 x1, i32 y, u32 colour, const char* t, u32 shadow = 0) {
  const i32 x = x0 + (x1 - x0 - textwidth(font, t)) / 2;
  if (shadow) text(p, font, x, y + 1, shadow, t);
  text(p, font, x, y, colour, t);
}

// ---- writing -------------------------------------------------------------------------

// Writes the picture as OUTDIR/name: type 11 when every pixel is opaque
// (opaque is then required), else type 15.
void save(picture* p, const std::string& outdir, const char* name, bool opaque) {
  const std::string path = outdir + "/" + name;
  if (opaque) {
    image rgb;
    image_init(&rgb, &g_mem);
    image_create(&rgb, p->w, p->h, PIXFMT_888, 0);
    if (rgb.pixels == nullptr) fail("no memory for", name);
    for (u32 y = 0; y < p->h; y++)
      for (u32 x = 0; x < p->w; x++) {
        if (pix(p, x, y) >> 24 != 255) fail("a pixel not opaque in", name);
        image_pix32(&rgb)[u64(y) * rgb.linelength + x] = pix(p, x, y) & 0xFFFFFFu;
      }
    if (!image_savevx3(&rgb, path.c_str())) fail("cannot write", path.c_str());
    image_free(&rgb);
  } else if (!image_savevx3(&p->im, path.c_str())) {
    fail("cannot write", path.c_str());
  }
  image_free(&p->im);
}

// ---- signal-tower parts --------------------------------------------------------------

// Cylinder light across [x0, x1): darker toward the sides, a highlight left of
// the middle; lit parts glow in the middle.
i32 cylinder(i32 x, double x0, double x1, bool lit) {
  const double u = ((x + 0.5) - x0) / (x1 - x0);  // 0..1 across
  const double d = 2 * u - 1;
  i32 k = static_cast<i32>(-d * d * (lit ? 120 : 150));
  const double hl = u - 0.3;
  if (hl > -0.12 && hl < 0.12) k += static_cast<i32>((0.12 - (hl < 0 ? -hl : hl)) / 0.12 * (lit ? 150 : 90));
  if (lit) k += static_cast<i32>((1 - d * d) * 70);
  return k;
}

const u32 kCapGrey = 0xFF4A5258, kBaseGrey = 0xFF30363C;

void drawcap(picture* p, double x0, double x1, double y0, double y1) {
  const double rx = (x1 - x0) / 2, ry = (y1 - y0) * 0.7;
  shape s;
  shape_begin(&s, p);
  vectorgraphic* v = &s.v;
  vector_beginpathfix(v, F(x0), F(y1));
  vector_lineto(v, F(x0), F(y1 - ry));
  vector_drawarctofix(v, F(x1), F(y1 - ry), F(rx), F(ry), 0, 0, 1);
  vector_lineto(v, F(x1), F(y1));
  vector_endpath(v);
  paint(p, &s, [=](i32 x, i32) { return tone(kCapGrey, cylinder(x, x0, x1, false)); });
}

void drawbase(picture* p, double x0, double x1, double footx0, double footx1, double y0, double y1) {
  const double neck = y0 + (y1 - y0) * 0.45;
  shape s;
  shape_begin(&s, p);
  poly(&s, {x0, y0, x1, y0, x1, neck + 1, x0, neck + 1});
  paint(p, &s, [=](i32 x, i32) { return tone(kBaseGrey, cylinder(x, x0, x1, false)); });
  shape_begin(&s, p);
  rrect(&s, footx0, neck, footx1 - footx0, y1 - neck, 2);
  paint(p, &s, [=](i32 x, i32) { return tone(0xFF24292E, cylinder(x, footx0, footx1, false)); });
}

// One segment, lit or dark; a darker rim on its top and bottom rows keeps
// stacked segments apart.
void drawsegment(picture* p, double x0, double x1, double y0, double y1, u32 colour, bool lit) {
  shape s;
  shape_begin(&s, p);
  poly(&s, {x0, y0, x1, y0, x1, y1, x0, y1});
  const i32 top = static_cast<i32>(y0), bottom = static_cast<i32>(y1) - 1;
  paint(p, &s, [=](i32 x, i32 y) {
    u32 c = tone(argb(colour), cylinder(x, x0, x1, lit));
    if (y == top) c = tone(c, -90);
    if (y == bottom) c = tone(c, -60);
    return c;
  });
}

// Lit and dark colours of the segments: red, yellow, green, blue, white, and
// the neutral dark segment.
struct segcolour {
  const char* name;
  u32 lit;
  u32 dark;
};
const segcolour kSegments[] = {
    {"red", 0xF2281C, 0x5E1812},  {"yellow", 0xFFCC00, 0x5E4E0E}, {"green", 0x1FCB48, 0x124A22},
    {"blue", 0x2F6BFF, 0x16235A}, {"white", 0xF4F6F8, 0x50565C},
};

// A small tower of n segments (indices into kSegments, lit flags) in the box.
void drawtower(picture* p, double x0, double x1, double y0, double y1, const int* seg, const bool* lit, int n) {
  const double capH = (y1 - y0) * 0.16, baseH = (y1 - y0) * 0.17;
  const double sy0 = y0 + capH, sy1 = y1 - baseH, segH = (sy1 - sy0) / n;
  const double inset = (x1 - x0) * 0.1;
  drawcap(p, x0 + inset, x1 - inset, y0, sy0);
  for (int i = 0; i < n; i++) {
    const segcolour& c = kSegments[seg[i]];
    drawsegment(p, x0 + inset, x1 - inset, sy0 + i * segH, sy0 + (i + 1) * segH, lit[i] ? c.lit : c.dark, lit[i]);
  }
  drawbase(p, x0 + inset, x1 - inset, x0, x1, sy1, y1);
}

// ---- the pictures --------------------------------------------------------------------

// Lamp parts: one width, so that the GUI stacks them at one x.
constexpr u32 kLampW = 32, kLampCapH = 8, kLampSegH = 16, kLampBaseH = 8;
constexpr double kLampX0 = 3.5, kLampX1 = 28.5;

void lampparts(const std::string& out) {
  picture p;
  picture_open(&p, kLampW, kLampCapH);
  drawcap(&p, kLampX0, kLampX1, 0, kLampCapH);
  save(&p, out, "gui/lamp_t.vx3", false);
  picture_open(&p, kLampW, kLampBaseH);
  drawbase(&p, kLampX0, kLampX1, 0.5, kLampW - 0.5, 0, kLampBaseH - 0.5);
  save(&p, out, "gui/lamp_b.vx3", false);
  for (const segcolour& c : kSegments) {
    picture_open(&p, kLampW, kLampSegH);
    drawsegment(&p, kLampX0, kLampX1, 0, kLampSegH, c.lit, true);
    save(&p, out, ("gui/lamp_" + std::string(c.name) + ".vx3").c_str(), false);
    picture_open(&p, kLampW, kLampSegH);
    drawsegment(&p, kLampX0, kLampX1, 0, kLampSegH, c.dark, false);
    // The neutral dark segment serves white.
    const std::string off =
        std::string(c.name) == "white" ? "gui/lamp_off.vx3" : "gui/lamp_off_" + std::string(c.name) + ".vx3";
    save(&p, out, off.c_str(), false);
  }
}

// A rounded tile with a one-pixel border, lighter at the top.
void tile(picture* p, double x, double y, double w, double h, double r, u32 top, u32 bottom, u32 border) {
  shape s;
  shape_begin(&s, p);
  rrect(&s, x, y, w, h, r);
  paintsolid(p, &s, border);
  shape_begin(&s, p);
  rrect(&s, x + 1, y + 1, w - 2, h - 2, r > 1 ? r - 1 : 0);
  paintvgrad(p, &s, y + 1, top, y + h - 1, bottom);
}

// The GUI's blue-grey controls and their highlighted form.
const u32 kNormTop = 0xFF4A6580, kNormBottom = 0xFF2E4256, kNormBorder = 0xFF1B2733;
const u32 kHiTop = 0xFF5A9CF0, kHiBottom = 0xFF2C68C4, kHiBorder = 0xFF1A4282;

void normaltile(picture* p, bool hi) {
  tile(p, 0, 0, p->w, p->h, 5, hi ? kHiTop : kNormTop, hi ? kHiBottom : kNormBottom, hi ? kHiBorder : kNormBorder);
}

void menubuttons(const std::string& out) {
  picture p;
  for (int hi = 0; hi < 2; hi++) {
    picture_open(&p, 104, 32);
    normaltile(&p, hi);
    save(&p, out, hi ? "gui/menubtn_mp.vx3" : "gui/menubtn.vx3", false);
  }
  for (int hi = 0; hi < 2; hi++) {
    // Light labels go on it, as on the menu buttons; as wide as the list's
    // entries (the GUI's LISTW), which hold the longest state in German.
    const i32 w = 190;
    picture_open(&p, w, 20);
    const u32 top = hi ? kHiTop : 0xFF34495F, bottom = hi ? kHiBottom : 0xFF283A4D;
    paintrect(&p, 0, 0, w, 19, [=](i32, i32 y) { return vgrad(y, 0, top, 18, bottom); });
    paintrect(&p, 0, 19, w, 1, [=](i32, i32) { return hi ? kHiBorder : kNormBorder; });
    if (hi) paintrect(&p, 0, 0, 3, 19, [](i32, i32) { return 0xFFBFD9FAu; });
    save(&p, out, hi ? "gui/submenubtn_mp.vx3" : "gui/submenubtn.vx3", true);
  }
}

void langbadges(const std::string& out) {
  // Stripes under the letters: the colours of each language's flag.
  const u32 de[3] = {0xFF000000, 0xFFDD0000, 0xFFFFCE00}, en[3] = {0xFF012169, 0xFFFFFFFF, 0xFFC8102E};
  for (int i = 0; i < 2; i++) {
    picture p;
    picture_open(&p, 32, 24);
    normaltile(&p, false);
    textcentred(&p, "narrow_14_bold", 0, 32, 15, 0xFFFFFF, i ? "DE" : "EN", 0x101820);
    const u32* st = i ? de : en;
    for (int k = 0; k < 3; k++) {
      shape s;
      shape_begin(&s, &p);
      rrect(&s, 5 + k * 22 / 3.0, 18.5, 22 / 3.0, 2, 0);
      paintsolid(&p, &s, st[k]);
    }
    save(&p, out, i ? "gui/lang_de.vx3" : "gui/lang_en.vx3", false);
  }
}

void speaker(picture* p, bool on) {
  const u32 white = 0xFFF4F7FA;
  shape s;
  shape_begin(&s, p);
  poly(&s, {6.5, 11, 10.5, 11, 16, 6, 16, 22, 10.5, 17, 6.5, 17});
  paintsolid(p, &s, white);
  if (on) {
    const double c = 0.70710678;
    shape_begin(&s, p);
    arcband(&s, 15, 14, 3.6, 5.2, c, c);
    arcband(&s, 15, 14, 7.2, 8.8, c, c);
    paintsolid(p, &s, white);
  } else {
    shape_begin(&s, p);
    bar(&s, 18.5, 10.5, 24.5, 17.5, 0.9);
    bar(&s, 18.5, 17.5, 24.5, 10.5, 0.9);
    paintsolid(p, &s, 0xFFFF6B5E);
  }
}

void printer(picture* p) {
  shape s;
  shape_begin(&s, p);
  rrect(&s, 9, 5, 10, 6, 0);
  paintsolid(p, &s, 0xFFFFFFFF);
  shape_begin(&s, p);
  rrect(&s, 5, 10, 18, 10, 2);
  paintvgrad(p, &s, 10, 0xFFE4E9EE, 20, 0xFFB7C2CC);
  shape_begin(&s, p);
  rrect(&s, 9, 16, 10, 7, 0);
  paintsolid(p, &s, 0xFFFFFFFF);
  shape_begin(&s, p);
  rrect(&s, 11, 18, 6, 1, 0);
  rrect(&s, 11, 20, 5, 1, 0);
  paintsolid(p, &s, 0xFF7A8896);
  shape_begin(&s, p);
  ellipse(&s, 20, 13, 1, 1);
  paintsolid(p, &s, 0xFF2ECC40);
}

void toolicons(const std::string& out) {
  picture p;
  for (int on = 0; on < 2; on++) {
    picture_open(&p, 32, 32);
    normaltile(&p, on);
    g_shiftx = g_shifty = 2;
    speaker(&p, on);
    g_shiftx = g_shifty = 0;
    save(&p, out, on ? "gui/piep_o.vx3" : "gui/piep.vx3", false);
  }
  for (int hi = 0; hi < 2; hi++) {
    picture_open(&p, 32, 32);
    normaltile(&p, hi);
    g_shiftx = g_shifty = 2;
    printer(&p);
    g_shiftx = g_shifty = 0;
    save(&p, out, hi ? "gui/printer_o.vx3" : "gui/printer.vx3", false);
  }
}

// A page with a folded corner and a red band reading "PDF" (3x5 letters).
void pdficon(const std::string& out) {
  picture p;
  picture_open(&p, 20, 20);
  shape s;
  shape_begin(&s, &p);
  poly(&s, {3, 0.5, 13, 0.5, 17.5, 5, 17.5, 19.5, 3, 19.5});
  paintsolid(&p, &s, 0xFF6B7785);
  shape_begin(&s, &p);
  poly(&s, {4, 1.5, 12.5, 1.5, 16.5, 5.5, 16.5, 18.5, 4, 18.5});
  paintsolid(&p, &s, 0xFFFFFFFF);
  shape_begin(&s, &p);
  poly(&s, {12.5, 1.5, 12.5, 5.5, 16.5, 5.5});
  paintsolid(&p, &s, 0xFFC9D1D9);
  shape_begin(&s, &p);
  rrect(&s, 1, 9, 17, 8, 1.5);
  paintsolid(&p, &s, 0xFFD42A1E);
  static const char* const glyphs[3][5] = {
      {"##.", "#.#", "##.", "#..", "#.."}, {"##.", "#.#", "#.#", "#.#", "##."}, {"###", "#..", "##.", "#..", "#.."}};
  for (int g = 0; g < 3; g++)
    for (int r = 0; r < 5; r++)
      for (int c = 0; c < 3; c++)
        if (glyphs[g][r][c] == '#') pix(&p, 4 + g * 4 + c, 11 + r) = 0xFFFFFFFF;
  save(&p, out, "gui/pdf20.vx3", false);
}

void problem(const std::string& out) {
  picture p;
  picture_open(&p, 32, 32);
  shape s;
  shape_begin(&s, &p);
  poly(&s, {16, 1.5, 31, 29, 1, 29});
  paintsolid(&p, &s, 0xFF8A5A00);
  shape_begin(&s, &p);
  poly(&s, {16, 4.2, 28.8, 27.6, 3.2, 27.6});
  paintvgrad(&p, &s, 4, 0xFFFFDA4A, 28, 0xFFF2A900);
  shape_begin(&s, &p);
  poly(&s, {14.6, 10.5, 17.4, 10.5, 16.8, 20.5, 15.2, 20.5});
  ellipse(&s, 16, 23.8, 1.7, 1.7);
  paintsolid(&p, &s, 0xFF1A1A1A);
  save(&p, out, "gui/problem.vx3", false);
}

void symbols(const std::string& out) {
  picture p;
  picture_open(&p, 48, 48);
  const int seg[3] = {0, 1, 2};
  const bool all[3] = {true, true, true};
  drawtower(&p, 13, 35, 2, 46, seg, all, 3);
  save(&p, out, "gui/lampsymbol.vx3", false);

  picture_open(&p, 48, 48);
  for (int t = 0; t < 3; t++) {
    const bool lit[3] = {t == 0, t == 1, t == 2};
    drawtower(&p, 2 + t * 15, 16 + t * 15, 6, 44, seg, lit, 3);
  }
  save(&p, out, "gui/multilamps.vx3", false);
}

// The program's mark at the left of the top bar: a lit tower on a dark badge.
void logo(const std::string& out) {
  picture p;
  picture_open(&p, 40, 40);
  tile(&p, 0, 0, 40, 40, 8, 0xFF2A4058, 0xFF121E2B, 0xFF456A8E);
  const int seg[3] = {0, 1, 2};
  const bool lit[3] = {true, true, true};
  drawtower(&p, 12, 28, 4, 36, seg, lit, 3);
  save(&p, out, "gui/logo.vx3", false);
}

// A small opaque badge of the library the programs are built on.
void brand(const std::string& out) {
  picture p;
  picture_open(&p, 88, 31);
  paintrect(&p, 0, 0, 88, 31, [](i32, i32) { return 0xFF5D7A96u; });
  paintrect(&p, 1, 1, 86, 29, [](i32, i32 y) { return vgrad(y, 1, 0xFF2C3E50, 29, 0xFF18222D); });
  const int seg[3] = {0, 1, 2};
  const bool lit[3] = {false, true, false};
  drawtower(&p, 6, 18, 3, 28, seg, lit, 3);
  text(&p, "sans_16_bold", 24, 20, 0xFFFFFF, "zidir3");
  save(&p, out, "gui/duzuride3.vx3", true);
}

// ---- installer -------------------------------------------------------------------------

constexpr u32 kInstW = 600, kInstH = 380, kBtnW = 130, kBtnH = 36;

void installerbuttons(const std::string& out) {
  struct btn {
    const char* name;
    const char* label;
    u32 top, bottom, border;
  };
  const btn buttons[] = {
      {"install", "Install", 0xFF47B466, 0xFF2A8A46, 0xFF1D6232},
      {"remove", "Remove", 0xFFDD5C57, 0xFFB53A36, 0xFF7E2522},
      {"exit", "Exit", 0xFF67829C, 0xFF435B72, 0xFF2B3C4C},
  };
  for (const btn& b : buttons)
    for (int mo = 0; mo < 2; mo++) {
      picture p;
      picture_open(&p, kBtnW, kBtnH);
      const i32 k = mo ? 36 : 0;
      tile(&p, 0, 0, kBtnW, kBtnH, 6, tone(b.top, k), tone(b.bottom, k), mo ? 0xFFFFFFFF : b.border);
      textcentred(&p, "sans_16_bold", 0, kBtnW, 24, 0xFFFFFF, b.label, tone(b.bottom, -120) & 0xFFFFFF);
      const std::string name = "ins/btn_" + std::string(b.name) + (mo ? "_mo" : "") + ".vx3";
      save(&p, out, name.c_str(), false);
    }
}

// The window's background: a title band, two lines on what the buttons do,
// and the white field the log terminal (96 x 10 cells of 6 x 13) is shown on.
// The uninstaller's has only its Remove button to describe.
void installerwindow(const std::string& out, bool removal) {
  picture p;
  picture_open(&p, kInstW, kInstH);
  const i32 w = kInstW, h = kInstH;
  paintrect(&p, 0, 0, w, h, [=](i32, i32 y) { return vgrad(y, 0, 0xFFF1F4F8, h - 1, 0xFFD9E0E8); });
  paintrect(&p, 0, 0, w, 72, [](i32, i32 y) { return vgrad(y, 0, 0xFF2C3E50, 71, 0xFF1B2733); });
  paintrect(&p, 0, 72, w, 2, [](i32, i32) { return 0xFF2C68C4u; });
  const int seg[3] = {0, 1, 2};
  const bool lit[3] = {true, true, true};
  drawtower(&p, 18, 40, 8, 66, seg, lit, 3);
  text(&p, "sans_24_bold", 56, 38, 0xFFFFFF, "Pelux Lamp Console");
  text(&p, "sans_16", 56, 60, 0xBFD4E8, removal ? "Removal" : "Installation and removal");
  if (removal) {
    text(&p, "sans_12", 20, 112, 0x2C3E50,
         "Remove takes the program and its start-menu entry away and deletes the data");
    text(&p, "sans_12", 20, 132, 0x2C3E50, "folder with the settings, the lamp store and the logs (named below).");
  } else {
    text(&p, "sans_12", 20, 112, 0x2C3E50, "Install puts the program into your programs folder and the start menu.");
    text(&p, "sans_12", 20, 132, 0x2C3E50,
         "Remove takes them away and deletes the data folder: settings, lamp store, logs.");
  }
  // The program draws the frame on the field's outer pixels.
  const i32 tx = 8, ty = h - 142, tw = 96 * 6 + 2, th = 10 * 13 + 2;
  paintrect(&p, tx + 2, ty + 2, tw, th, [](i32, i32) { return 0x30000000u; });
  paintrect(&p, tx, ty, tw, th, [](i32, i32) { return 0xFFFFFFFFu; });
  save(&p, out, removal ? "ins/uninstwin.vx3" : "ins/instwin.vx3", true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mkimages OUTDIR FONTDIR\n");
    return 2;
  }
  memory_create(&g_mem);
  font_initcache(&g_fonts, &g_mem);
  g_fontdir = argv[2];
  const std::string out = argv[1];
  for (const char* sub : {"/gui", "/ins"}) {
    const std::string d = out + sub;
    file_mkdir(d.c_str());
    if (!file_pathexists(d.c_str())) fail("cannot make the folder", d.c_str());
  }
  lampparts(out);
  menubuttons(out);
  langbadges(out);
  toolicons(out);
  pdficon(out);
  problem(out);
  symbols(out);
  logo(out);
  brand(out);
  installerbuttons(out);
  installerwindow(out, false);
  installerwindow(out, true);
  font_freecache(&g_fonts);
  return 0;
}
