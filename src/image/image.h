// image: the pixel record every picture of the system lives in, with its
// allocation by pixel format and owner (memtype), drawing, 6x13 text, format
// conversion, planar YUV 4:2:0, copies, scaling and rotation.
//
// Sizes can come from files and scripts, so every size and offset is worked
// out in 64 bits and an image over IMAGE_MAXPIXELS pixels (or a block over
// IMAGE_MAXBYTES) is refused with the allocation error line and no pixels.
#pragma once
#include "runtime/types.h"

struct memory;
struct pool;

// Pixel formats: the decimal digits spell the layout.
enum : u32 {
  PIXFMT_1 = 1,
  PIXFMT_8 = 8,
  PIXFMT_34 = 34,
  PIXFMT_38 = 38,
  PIXFMT_80 = 80,
  PIXFMT_232 = 232,
  PIXFMT_332 = 332,
  PIXFMT_444 = 444,
  PIXFMT_1444 = 1444,
  PIXFMT_4444 = 4444,
  PIXFMT_565 = 565,
  PIXFMT_2565 = 2565,
  PIXFMT_888 = 888,
  PIXFMT_1565 = 1565,
  PIXFMT_1888 = 1888,
  PIXFMT_2888 = 2888,
  PIXFMT_8888 = 8888,
  PIXFMT_88880 = 88880,
  PIXFMT_4411 = 4411,
};

// Who owns the pixel block.
enum : u32 {
  IMAGE_MEMTEMP = 1,     // temporary block of the image's memory
  IMAGE_MEMPOOL = 2,     // piece of the caller's pool
  IMAGE_MEMBUFFER = 3,   // the caller's buffer
  IMAGE_MEMDYNAMIC = 4,  // dynamic block of the image's memory
};

constexpr u64 IMAGE_MAXPIXELS = u64(1) << 28;
constexpr u64 IMAGE_MAXBYTES = u64(1) << 31;

struct image {
  struct memory* memory;
  u32 width;
  u32 height;
  u32 fmt;
  u32 linelength;  // in pixels (fmt 1: width rounded up to 8; fmt 34: bytes of pixel pairs)
  u8 cmpfmt;
  u32 quality;  // 0 is stored as given; the writer decides what it means
  u32 datasize;
  u32 memtype;
  void* pixels;
  u32* palette;
  u32 palettecount;
  u8 alpha;
  i32 penx;
  i32 peny;
  i32 viewx;
  i32 viewy;
  i32 vieww;
  i32 viewh;
  u8 viewon;
};

// Typed views of the one pixel pointer.
inline u32* image_pix32(const image* im) { return static_cast<u32*>(im->pixels); }
inline u16* image_pix16(const image* im) { return static_cast<u16*>(im->pixels); }
inline u8* image_pix8(const image* im) { return static_cast<u8*>(im->pixels); }

inline bool image_is32(u32 fmt) { return fmt == PIXFMT_888 || fmt == PIXFMT_1888 || fmt == PIXFMT_8888; }

// ---- object, allocation ------------------------------------------------------------
void image_initempty(image* im);
void image_init(image* im, struct memory* m);
void image_free(image* im);
void image_alloc(image* im, pool* p, void* buffer);
void image_allocrows(image* im, pool* p, void* buffer, u32 extrarows);
void image_create(image* im, u32 width, u32 height, u32 fmt, u32 extrarows);
void image_createonbuffer(image* im, void* buffer, u32 width, u32 height, u32 fmt);

// ---- the size rules of the pixel formats ---------------------------------------------
// Every size of a format comes from one table: the layout of its rows and the
// palette entries its block keeps room for behind the pixels. The allocation,
// the file readers (what they may write) and the writers (what they may read)
// all take their sizes from here, so a format is either known to all of them
// or to none. A format missing from the table is allocated only from a size
// already in the record, and no operation reads its pixels.
enum : u8 {
  PIXLAYOUT_BITS = 1,    // 1 bit a pixel
  PIXLAYOUT_BYTES,       // 1 byte a pixel
  PIXLAYOUT_LEADBYTE,    // 1 byte a pixel after a leading byte in each row
  PIXLAYOUT_LEADNIBBLE,  // 4 bits a pixel after a leading byte in each row
  PIXLAYOUT_WORDS16,     // 16 bits a pixel
  PIXLAYOUT_SPARE16,     // 16 bits a pixel, 15 spare rows (and extra rows)
  PIXLAYOUT_WORDS32,     // 32 bits a pixel, 15 spare rows (and extra rows) and 15 spare pixels a row
  PIXLAYOUT_YUV420,      // planar YUV 4:2:0
};
struct pixfmtrule {
  u32 fmt;
  u8 layout;
  u16 paletteroom;  // entries of a palette the block holds after the pixels (0: none)
};
// The whole table (its row count in *count), and the row of one format
// (NULL for a format without a rule).
const pixfmtrule* image_fmtrules(u32* count);
const pixfmtrule* image_fmtrule(u32 fmt);
// Bytes of one stored row (fmt 4411: of a luma row); 0 without a rule.
u64 image_rowbytes(u32 fmt, u32 width);
// Bytes of the picture's own pixels (no palette, no spare rows): what a
// reader fills and a writer reads; 0 for a fmt without a rule.
u64 image_picturebytes(u32 fmt, u32 width, u32 height);
// Where a palette starts in the block: the picture's bytes rounded up to 16.
u64 image_paletteoffset(u32 fmt, u32 width, u32 height);
// Block size of the allocation rule in 64 bits; 0 for a fmt without a rule.
u64 image_blocksize(u32 fmt, u32 width, u32 height, u32 extrarows);
// True when the image's block holds its picture as the table sizes it, and a
// palette placed inside the block has its room there (a fmt without a rule:
// when it has a block, which only its datasize describes).
bool image_holdspicture(const image* im);
// Releases a block by memtype (1 and 4 only) and drops unused temporary blocks.
void image_releaseblock(struct memory* m, u32 memtype, void* p);
// A fresh block of n bytes for memtype 1 or 4 (NULL for others or over the cap).
void* image_newblock(struct memory* m, u32 memtype, u64 n, bool zeroed);

// ---- planar YUV 4:2:0 layout, shared with the codecs --------------------------------
// Y plane w*h bytes at 0; V (Cr) then U (Cb), one byte per whole 2x2 block,
// block (i, j) at cstride*j + i. The chroma planes never share bytes.
struct yuv420layout {
  u32 ysize;    // (w*h) rounded up to 4
  u32 csize;    // ((w/2)*(h/2)) rounded up to 4
  u32 voff;     // ysize
  u32 uoff;     // ysize + csize
  u32 cstride;  // w/2
  u64 total;    // ysize + 2*csize
};
yuv420layout yuv420_layout(u32 width, u32 height);

// Full-range YCbCr to 0x00RRGGBB, each channel clamped to 0..255; cr and cb
// are the chroma values less 128 (plane 2 and plane 3 of 4411). The factors
// 1.402, 0.34414, 0.71414 and 1.772 in 16 fraction bits, each channel's sum
// rounded to nearest once; every factor is split into a whole part and a
// fraction below 0.5 so that the vector forms can take the products in 16-bit
// lanes with the same bits. The sums stay inside 32 bits for 16-bit chroma.
inline u32 image_ycbcrtorgb(i32 y, i32 cr, i32 cb) {
  const i32 r = y + cr + ((26345 * cr + 32768) >> 16);
  const i32 g = y - cr + ((18734 * cr - 22554 * cb + 32768) >> 16);
  const i32 b = y + 2 * cb + ((32768 - 14942 * cb) >> 16);
  auto clamp = [](i32 v) { return u32(v < 0 ? 0 : v > 255 ? 255 : v); };
  return clamp(r) << 16 | clamp(g) << 8 | clamp(b);
}
// n pixels of full-resolution Y, Cb and Cr rows (chroma 128 neutral) into
// 32-bit pixels (top byte 0); the vector form gives the same bits.
void image_ycbcrrowtorgb(const u8* y, const u8* cb, const u8* cr, u32 n, u32* dst);
// n pixels of two full-resolution Y rows that share rows of Cb and Cr at
// half the width (pixel x takes chroma x / 2) into two rows of 32-bit pixels
// (top byte 0), each chroma pair converted once; y1 NULL: one row (d1 unused).
void image_ycbcr420rowstorgb(const u8* y0, const u8* y1, const u8* cb, const u8* cr, u32 n, u32* d0, u32* d1);
// The forms these take: the 128-bit vector form (where the build has SSE2)
// from pixel from on, and before it, where the processor has AVX2, the
// 256-bit form, which converts whole groups of pixels and says how many.
// All give the same bits.
void image_ycbcrrowtorgb_sse2(const u8* y, const u8* cb, const u8* cr, u32 n, u32* dst, u32 from);
void image_ycbcr420rowstorgb_sse2(const u8* y0, const u8* y1, const u8* cb, const u8* cr, u32 n, u32* d0, u32* d1,
                                  u32 from);
#if defined(__x86_64__) && defined(__GNUC__)
#define IMAGE_HAVEAVX2 1
__attribute__((target("avx2"))) u32 image_ycbcrrowtorgb_avx2(const u8* y, const u8* cb, const u8* cr, u32 n, u32* dst);
__attribute__((target("avx2"))) u32 image_ycbcr420rowstorgb_avx2(const u8* y0, const u8* y1, const u8* cb, const u8* cr,
                                                                 u32 n, u32* d0, u32* d1);
#else
#define IMAGE_HAVEAVX2 0
#endif
// The whole 2x2 blocks of w x h 4411 planes into 32-bit pixels (top byte 0);
// an odd last column or row is left to the caller.
void image_yuv420torgb(const u8* planes, u32 width, u32 height, u32* dst);

// ---- drawing -----------------------------------------------------------------------
void image_clear(image* im, u32 value);
void image_setpixel(image* im, i32 x, i32 y, u32 value);
u32 image_getpixel(const image* im, i32 x, i32 y);
void image_drawline(image* im, i32 x1, i32 y1, i32 x2, i32 y2, u32 colour);
void image_drawline1(image* im, i32 x1, i32 y1, i32 x2, i32 y2, u32 colour);
void image_drawline8(image* im, i32 x1, i32 y1, i32 x2, i32 y2, u32 colour);
void image_drawline34(image* im, i32 x1, i32 y1, i32 x2, i32 y2, u32 colour);
void image_drawline38(image* im, i32 x1, i32 y1, i32 x2, i32 y2, u32 colour);
void image_drawline565(image* im, i32 x1, i32 y1, i32 x2, i32 y2, u32 colour);
void image_drawline888(image* im, i32 x1, i32 y1, i32 x2, i32 y2, u32 colour);
void image_lineto(image* im, i32 x, i32 y, u32 colour);
void image_drawlineangle(image* im, i32 x, i32 y, i32 length, i32 degrees, u32 colour);
void image_drawrect(image* im, i32 x, i32 y, i32 w, i32 h, u32 colour);
void image_fillrect(image* im, i32 x, i32 y, i32 w, i32 h, u32 colour);
void image_gradientrect(image* im, i32 x, i32 y, i32 w, i32 h, u32 colour1, u32 colour2);
void image_fillalpharect(image* im, i32 x, i32 y, i32 w, i32 h, u32 on);
void image_setpixelalpha(image* im, i32 x, i32 y, u32 colour, u32 alpha);
void image_blendargb(image* im, i32 x, i32 y, u32 argb);

// ---- 6x13 text ---------------------------------------------------------------------
// wrap: 0 next line, 1 stop, 2 drop the rest of the line; other values as 0.
// Returns the y of the line drawing ended on; 0 for formats without a drawer.
u32 image_print6x13(image* im, i32 x, i32 y, u32 colour, const u16* text, i32 wrap);
u32 image_print6x13_888(image* im, i32 x, i32 y, u32 colour, const u16* text, i32 wrap);
u32 image_print6x13_444(image* im, i32 x, i32 y, u32 colour, const u16* text, i32 wrap);
u32 image_print6x13_8(image* im, i32 x, i32 y, u32 colour, const u16* text, i32 wrap);
u32 image_print6x13_1(image* im, i32 x, i32 y, u32 colour, const u16* text, i32 wrap);
u32 image_print6x13_38(image* im, i32 x, i32 y, u32 colour, const u16* text, i32 wrap);
u32 image_print6x13_34(image* im, i32 x, i32 y, u32 colour, const u16* text, i32 wrap);

// ---- format conversion -------------------------------------------------------------
void image_convertto(image* im, u32 fmt, u8 alpha);
void image_convert_temp(image* im, u32 fmt, u8 alpha);
void image_convert_t4(image* im, u32 fmt);
void image_dither565(image* im);
// Tests: the widest vectors in bits (128 or 256) the 5-6-5 dither may use
// where the processor has them; every width gives the same pixels.
void image_setvectorbits(u32 bits);
// Palette reductions: false (image unchanged) on a 256th distinct colour.
bool image_888to8_temp(image* im);
bool image_888to8_t4(image* im);
bool image_444to8(image* im);
void image_888to232(image* im);
void image_888to332(image* im);
void image_1to888(image* im);
void image_8to888(image* im);
void image_80to888(image* im);
void image_565to888(image* im);
void image_565to1888(image* im);
void image_565to1565(image* im);

// ---- planar YUV conversions --------------------------------------------------------
void image_888to4411(image* im);
void image_4411to888_temp(image* im);
void image_4411to888_t4(image* im);

// ---- copy, clone, scale, rotate ----------------------------------------------------
void image_copyrect(image* dst, const image* src, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h);
void image_copyrect32(image* dst, const image* src, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h);
void image_copyalpha(image* dst, const image* src, i32 dx, i32 dy, i32 sx, i32 sy, i32 w, i32 h);
void image_clone(image* dst, const image* src);
void image_scale(image* im, i32 width, i32 height);
void image_scale888(image* im, u32 width, u32 height);
void image_scale8888(image* im, u32 width, u32 height);
void image_scale4411(image* im, u32 width, u32 height);
void image_quarter(image* im);
void image_quarter888(image* im);
void image_quarter8888(image* im);
void image_copyrot(image* dst, const image* src, i32 degrees, i32 dx, i32 dy, i32 cx, i32 cy);

// ---- further drawing operations ----------------------------------------------------
// Index of colour among the palette entries in use, else appended while there
// is room (15 entries for fmt 4 and 34, 255 otherwise), else 0.
u32 image_palettefind(image* im, u32 colour);
void image_blendfillrect(image* im, i32 x, i32 y, i32 w, i32 h, u32 argb);
// Distinct low-24-bit colours of a 32-bit image, no more than max; 0 for other formats.
u32 image_countcolours(image* im, u32 max);
inline u32 image_countcolors(image* im, u32 max) { return image_countcolours(im, max); }
// Alpha 0xFF and the bits below each channel's precision set to 1 (32-bit formats).
void image_setlowbits(image* im, u32 rbits, u32 gbits, u32 bbits);
// Error diffusion to the given channel precisions, with the 5-6-5 dither's rules.
void image_dither(image* im, u32 rbits, u32 gbits, u32 bbits);
inline void image_ditherbits(image* im, u32 rbits, u32 gbits, u32 bbits) { image_dither(im, rbits, gbits, bbits); }
// image_ditherbits, image_setlowbits and image_countcolours in one walk that
// stops once max colours are seen (the rows below then left as they were):
// a reduction that will not fit a palette is known after a few rows.
u32 image_ditherbitscount(image* im, u32 rbits, u32 gbits, u32 bbits, u32 max);
void image_drawlinerot(image* im, i32 x1, i32 y1, i32 x2, i32 y2, i32 cx, i32 cy, u32 colour, i32 degrees);
// Anti-aliased pixel pairs: y (resp. x) is a 16.16 position; each of the two
// pixels gets the colour scaled by its share.
void image_aapixelv(image* im, i32 x, i32 y16, u32 r, u32 g, u32 b);
void image_aapixelh(image* im, i32 x16, i32 y, u32 r, u32 g, u32 b);
void image_drawlineaa(image* im, i32 x1, i32 y1, i32 x2, i32 y2, u32 colour);

// Curve points (16.16 pairs) for flattened curves; grows by 512 points.
struct curvepoints {
  struct memory* memory;
  i32* xy;  // x0, y0, x1, y1, ...
  u32 count;
  u32 capacity;
  i64 tolerance;  // squared distance, 16.16 units squared
};
void curvepoints_init(curvepoints* c, struct memory* m);
void curvepoints_free(curvepoints* c);
void bezier_addpoint(curvepoints* c, i32 x, i32 y);
// p holds x0, y0, ..., x3, y3 in 16.16.
void bezier_flatten(curvepoints* c, const i32* p, u32 depth);
void bezier_run(curvepoints* c, const i32* p, i32 distance);
// Control points in 16.16; distance is the flattening tolerance in 16.16.
void image_drawbezier(image* im, const i32* p, u32 colour, i32 distance);
// Elliptic arc about (cx, cy) with radii rx, ry from angle start to end
// (16.16 degrees, clockwise on screen), in steps of step degrees (16.16).
void image_drawarc(image* im, i32 cx, i32 cy, i32 rx, i32 ry, i32 start, i32 end, u32 colour, i32 step);
// fmt 38: sets the pixel to the palette index of colour, taking or making a palette entry.
void image_setpixel38rgb(image* im, i32 x, i32 y, u32 colour);

// ---- text in loaded glyph fonts ----------------------------------------------------
// A vx3 glyph font file (type 32: one bit per pixel, 33: one coverage byte per
// pixel): line height at byte 12 and ascent at byte 14 (u16); from byte 64 an
// index of u32 pairs, code | advance << 16 then the glyph record's offset,
// ended by the value 1; a record holds width, height, x and y offset (i16)
// and row pitch (u16) with the bitmap from its byte 16. Every read is bounded
// by the file's length.
// Or a text glyph table: records of a u32 length and that many bytes: the
// character code in decimal and a line feed, a line of eight numbers (width,
// height, x offset, y offset, advance, line height, ascent, reserved), then
// height lines of width characters where '#' marks a set pixel.
struct resources;
struct glyphfont {
  struct memory* memory;
  resources* res;  // the reader's own archive access
  u8* filedata;    // a font read from disk: its bytes (a temporary block)
  const u8* data;
  u32 len;
  u32 type;  // 32 or 33 (vx3), 1 (text table) once loaded, else 0
  u32 lineheight;
  u32 ascent;
  u32 indexcount;
  // The glyph made current by glyphfont_glyph.
  u32 code;
  u32 advance;
  u32 width;
  u32 height;
  i32 xoff;
  i32 yoff;
  u32 pitch;
  const u8* bitmap;
};
void glyphfont_open(glyphfont* f, struct memory* m);
void glyphfont_close(glyphfont* f);
// "res:name" from the resource archive; any other name from the archive,
// else as a file.
bool glyphfont_load(glyphfont* f, const char* name);
// Makes the glyph of code current: index search (vx3) or record search (text).
bool glyphfont_glyph(glyphfont* f, u32 code);
bool glyphfont_findtext(glyphfont* f, u32 code);
u32 glyphfont_textwidth(glyphfont* f, const char* text);
// Draws UTF-8 text with its baseline start at (x, y); clipped to the
// viewport when it is on. Returns x after the text.
i32 image_printfont(image* im, glyphfont* f, i32 x, i32 y, u32 colour, const char* text);
i32 image_printfont_i(image* im, glyphfont* f, i32 x, i32 y, u32 colour, const char* format, i32 a);
i32 image_printfont_ii(image* im, glyphfont* f, i32 x, i32 y, u32 colour, const char* format, i32 a, i32 b);
i32 image_printfont_iii(image* im, glyphfont* f, i32 x, i32 y, u32 colour, const char* format, i32 a, i32 b, i32 c);
i32 image_printfont_iiii(image* im, glyphfont* f, i32 x, i32 y, u32 colour, const char* format, i32 a, i32 b, i32 c,
                         i32 d);
// The same into a fmt-38 image through its colour allocation.
i32 image_print38(image* im, glyphfont* f, i32 x, i32 y, u32 colour, const char* text);

// Blends c by its alpha into one pixel of a 32-bit image (formats 888, 1888, 2888, 8888);
// points outside the image and other formats are ignored.
void color_blendpixel(image* img, i32 x, i32 y, u32 c);
