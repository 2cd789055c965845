// swrast: the software blitter. A context names a destination surface and up
// to two sources borrowed from images or raw buffers; the blits copy, key,
// blend, scale, rotate or convert rectangles of pixels between them.
//
// The blits trust their callers: rectangles lie inside both surfaces (the
// compositor clips first). The scalers, the rotation, the text cells and the
// zoom windows are the exception: they skip destination pixels outside the
// destination surface and begin their stepping at the first visible column
// and row, so a huge target costs only its visible part.
//
// Blends work on packed 32-bit words, green on its own and red with blue in
// one product; the results (truncations included) are part of the picture and
// the vector paths reproduce them bit for bit. swrast_setscalar(true) makes
// every operation with a vector path take its plain-loop reference instead.
#pragma once
#include "runtime/types.h"

struct image;
struct memory;

struct swrastsurface {
  u32 fmt;
  u32* pixels32;
  u32* pixels32b;
  u8* pixels8;
  u16* pixels16;
  u32 pitch;  // in pixels (bytes for fmt 8 and for coverage)
  u32 pitchbytes;
  u32 width;
  u32 height;
  u32 size;  // pitchbytes * height
};

struct swrast {
  swrastsurface dst;
  swrastsurface src;
  swrastsurface src2;
  u32* palette;  // of an 8-bit source
};

inline bool swrast_is888(u32 fmt) { return fmt == 888 || fmt == 1888 || fmt == 8888; }
inline u32 swrast_to565(u32 p) { return ((p & 0xF80000) >> 8) | ((p & 0xFC00) >> 5) | ((p & 0xF8) >> 3); }
inline u32 swrast_from565(u32 v) { return ((v & 0xF800) << 8) | ((v & 0x7E0) << 5) | ((v & 0x1F) << 3); }

// Vector paths off (true) or on; a test seam and the benchmark's baseline.
void swrast_setscalar(bool scalar);
bool swrast_scalar();

// ---- attaching surfaces ---------------------------------------------------------
void swrast_init(swrast* sw);
void swrast_free(swrast* sw);
void swrast_setdst(swrast* sw, const image* im);
void swrast_setdstraw(swrast* sw, void* pixels, u32 fmt, u32 width, u32 height, u32 pitchbytes);
void swrast_setsrc(swrast* sw, const image* im);
void swrast_setsrcraw(swrast* sw, void* pixels, u32 fmt, u32 width, u32 height, u32 pitchbytes);
void swrast_setsrc2(swrast* sw, const image* im);

// ---- plain blits (no scaling) ---------------------------------------------------
void swrast_blt(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h);
void swrast_bltalphazero(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h);
void swrast_bltalpha(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h);
void swrast_bltfixedalphazero(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h, u32 alpha);
void swrast_bltfixedalphapremul(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h, u32 alpha);
void swrast_bltalphapremul(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h);
// Always reads from the source's top-left pixel.
void swrast_bltalpha1bit(swrast* sw, i32 dx, i32 dy, i32 w, i32 h);
// The same from (sx, sy): what a clipped caller needs.
void swrast_bltalpha1bitat(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h);
void swrast_bltquadsize(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h);
void swrast_bltalphacolors8bit(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h, u32 colour);
void swrast_bltalphacolors8bitstretch(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h, u32 colour, i32 sw_,
                                      i32 sh);
void swrast_cleardst(swrast* sw);

// ---- scaling (the whole source into (x, y, w, h)) --------------------------------
void swrast_bltzoomnn(swrast* sw, i32 x, i32 y, i32 w, i32 h);
void swrast_bltzoombilinear(swrast* sw, memory* m, i32 x, i32 y, i32 w, i32 h);
void swrast_bltzoominterpolated(swrast* sw, memory* m, i32 x, i32 y, i32 w, i32 h);
// The interpolated zoom into the window x1..x2, y1..y2; a negative x (y) crops
// -x columns (rows) off each side of the source and widens the window by -2x.
void swrast_bltzoomwindow(swrast* sw, memory* m, i32 x, i32 y, i32 x1, i32 x2, i32 y1, i32 y2);
// The window that call draws into, before the clip to the destination; false
// when the crop leaves no width or height.
bool swrast_zoomwindowrect(const swrast* sw, i32 x, i32 y, i32 x1, i32 x2, i32 y1, i32 y2, i32* wx, i32* wy, i32* ww,
                           i32* wh);
i32 swrast_bltzoomhalf(swrast* sw, memory* m, i32 x, i32 y, i32 sx, i32 sy, i32 sw_, i32 sh, i32 w, i32 h);
i32 swrast_halve(swrast* sw, i32 x, i32 y);          // the whole source halved to (x, y)
i32 swrast_halvechecked(swrast* sw, i32 x, i32 y);   // the same when the destination holds it
i32 swrast_bltzoomtriple(swrast* sw);                // x3 at the destination's top-left
i32 swrast_bltzoomdouble(swrast* sw, i32 x, i32 y);  // x2 through swrast_pixeldouble
// Low bytes of w x h 16-bit samples (rows srcpitch samples apart) into a packed plane.
void swrast_copylowbytes(const u16* src, u8* dst, i32 w, i32 h, i32 srcpitch);
// Timed nearest zoom of the sw x sh source into (x, y, w, h), drawing only the
// inclusive window x1..x2, y1..y2; logs "blt <ms>".
void swrast_bltzoomnnwindow(swrast* sw, i32 x, i32 y, i32 w, i32 h, i32 sw_, i32 sh, i32 x1, i32 x2, i32 y1, i32 y2);

// ---- rotation, cross-fade, text ---------------------------------------------------
void swrast_bltrotalphazero(swrast* sw, i32 x, i32 y, i32 w, i32 h, i32 angle, i32 cx, i32 cy);
void swrast_blt2imagesalpha(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h, i32 s2x, i32 s2y, u32 alpha);
// cols x rows text bytes, row by row; cells past textlen stay blank.
void swrast_drawtextcells(swrast* sw, i32 x, i32 y, i32 cols, i32 rows, u32 colour, const u8* text, u32 textlen);

// ---- YCbCr 4:2:0 in 8x8 blocks ---------------------------------------------------
void swrast_yuvtorgb32(u32* dst, const u8* yb, const u8* crb, const u8* cbb, i32 mbcols, i32 mbrows);
void swrast_yuvtorgb565(u16* dst, const u8* yb, const u8* crb, const u8* cbb, i32 mbcols, i32 mbrows);
// One 16 x 8 half macroblock: yb the two luma blocks of the half (128 bytes),
// crb, cbb the chroma block's four rows of the half; pitch in bytes.
void swrast_yuvmacroblock(const u8* yb, const u8* crb, const u8* cbb, u32* dst, u32 pitch);

// ---- kernels (pitches in bytes) ----------------------------------------------------
void swrast_copydwords(const u32* src, u32* dst, u32 n);
void swrast_copy128aligned(const void* src, void* dst, u32 n);
void swrast_copy128unaligned(const void* src, void* dst, u32 n);
void swrast_copy128srcaligned(const void* src, void* dst, u32 n);
void swrast_copyrect(const u32* src, u32* dst, u32 w, u32 h, u32 dstpitch, u32 srcpitch);
void swrast_pixeldouble(const u32* src, u32* dst, u32 w, u32 h, u32 dstpitch);
void swrast_quadavg(const u32* src, u32* dst, u32 w, u32 h, u32 dstpitch, u32 srcpitch);
// n pairs of pixels (2n pixels), per byte (s * weight + s2 * weight2) >> 8.
void swrast_blend2rows(const u32* src, const u32* src2, u32* dst, u32 n, u32 weight, u32 weight2);
void swrast_copyrows32(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h);
void swrast_blt888to565(const u32* src, u16* dst, u32 n);

// ---- row loops with a vector path (also the scalar references) -------------------
// Per-pixel alpha of s over d (thresholds 6 and 251), into 32-bit pixels.
void swrast_rowalpha(const u32* s, u32* d, u32 n);
// The same, asking for the next row's pixels (snext, dnext; null after the
// last row) ahead of their use.
void swrast_rowalphaahead(const u32* s, u32* d, u32 n, const u32* snext, const u32* dnext);
void swrast_rowalpha_scalar(const u32* s, u32* d, u32 n);
// Constant alpha 6..250, source value 0 skipped.
void swrast_rowfixedalphazero(const u32* s, u32* d, u32 n, u32 a);
void swrast_rowfixedalphazero_scalar(const u32* s, u32* d, u32 n, u32 a);
// Coverage bytes (thresholds 5 and 251) blending one colour.
void swrast_rowcoverage(const u8* c, u32* d, u32 n, u32 colour);
void swrast_rowcoverage_scalar(const u8* c, u32* d, u32 n, u32 colour);
void swrast_blend2rows_scalar(const u32* src, const u32* src2, u32* dst, u32 n, u32 weight, u32 weight2);
void swrast_copyrows32_scalar(swrast* sw, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h);
void swrast_quadavg_scalar(const u32* src, u32* dst, u32 w, u32 h, u32 dstpitch, u32 srcpitch);
void swrast_pixeldouble_scalar(const u32* src, u32* dst, u32 w, u32 h, u32 dstpitch);
void swrast_yuvmacroblock_scalar(const u8* yb, const u8* crb, const u8* cbb, u32* dst, u32 pitch);
// Bilinear: per output pixel the two source pixels at ix and ix + 1 of row r
// weighted by fx (the horizontal pass), and two such rows weighted by fy.
void swrast_rowbilinearh(const u32* row, const i32* ix, const u8* fx, u32* out, u32 n);
void swrast_rowbilinearh_scalar(const u32* row, const i32* ix, const u8* fx, u32* out, u32 n);
void swrast_rowbilinearv(const u32* top, const u32* bottom, u32* out, u32 n, u32 fy);
void swrast_rowbilinearv_scalar(const u32* top, const u32* bottom, u32* out, u32 n, u32 fy);

// The packed-word blend of s over d with weight a (alpha byte 0).
inline u32 swrast_blend(u32 s, u32 d, u32 a) {
  u32 b = 255 - a;
  u32 g = ((((d & 0xFF00) * b) >> 8) + (((s & 0xFF00) * a) >> 8)) & 0xFF00;
  u32 rb = ((((s & 0xFF00FF) * a) >> 8) + (((d & 0xFF00FF) * b) >> 8)) & 0xFF00FF;
  return g | rb;
}
// The 565-from-565 field blend of v over d with weight a.
inline u32 swrast_blend565(u32 v, u32 d, u32 a) {
  u32 b = 255 - a;
  return (((((v & 0xF800) * a) >> 8) + (((d & 0xF800) * b) >> 8)) & 0xF800) |
         (((((v & 0x7E0) * a) >> 8) + (((d & 0x7E0) * b) >> 8)) & 0x7E0) |
         (((((v & 0x1F) * a) >> 8) + (((d & 0x1F) * b) >> 8)) & 0x1F);
}
