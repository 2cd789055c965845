// vx3img: the system's own image file. A 32-byte header (the common vx3
// start, type 10 to 26, width, height, a parameter and type fields) and the
// pixel data of one of several coders: byte and 4-bit run-length codes by
// row and channel, an 8x8 DCT coder (types 10 and 18), the block-DCT coder of
// 4411 images (type 26) and two progressive row orders (types 19 and 20).
//
// Trust: a file is outside input. Every reader takes the file's length and
// the size of the pixel block it writes; it stops at the data's end, at each
// channel's, block's and pixel block's end, and returns false. The loader
// allocates a picture only for a file at least as long as its header's
// sizes need (vx3img_minsize). Writers take
// their output capacity and fail (false, length 0) rather than pass it.
#pragma once
#include "runtime/types.h"

struct memory;

struct vx3imgcodec {
  struct memory* memory;
};

void vx3img_init(vx3imgcodec* c, struct memory* m);
void vx3img_free(vx3imgcodec* c);
inline void vx3img_init2(vx3imgcodec* c, struct memory* m) { vx3img_init(c, m); }
inline void vx3img_free2(vx3imgcodec* c) { vx3img_free(c); }

// The 32-byte header, little-endian: magic "vx3 ", 0xCD, 0xEF, type (u16 at
// 6), width (8), height (10), parameter (12: quantiser or alpha), u32 fields
// at 14, 18, 22 and 26, u16 at 30.
struct vx3imgheader {
  u8 b[32];
};
enum : u32 { VX3IMG_HEADER = 32 };

inline u32 vx3img_get16(const u8* p, u32 off) { return u32(p[off]) | u32(p[off + 1]) << 8; }
inline u32 vx3img_get32(const u8* p, u32 off) { return vx3img_get16(p, off) | vx3img_get16(p, off + 2) << 16; }
inline void vx3img_put16(u8* p, u32 off, u32 v) {
  p[off] = static_cast<u8>(v);
  p[off + 1] = static_cast<u8>(v >> 8);
}
inline void vx3img_put32(u8* p, u32 off, u32 v) {
  vx3img_put16(p, off, v & 0xFFFF);
  vx3img_put16(p, off + 2, v >> 16);
}

// ---- choosing and writing -----------------------------------------------------------
// The type a save takes (0 when none fits) and the quality it codes with.
u32 vx3img_choosetype(u32 fmt, u8 cmpfmt, u32 quality, u32* usequality);
// The most bytes a file of that type can take, header and pass gaps included.
u64 vx3img_maxsize(u32 type, u32 width, u32 height, u32 datasize);
// The fewest bytes a file of its header's type, size (and for type 25 raw
// size) can take, header included: a shorter file cannot be whole, and is
// refused before anything is allocated for its picture.
u64 vx3img_minsize(const u8* header);
// Encodes into out (cap bytes); outlen gets the file's length, 0 on failure.
bool vx3img_savevx3(vx3imgcodec* c, u32 datasize, u8* out, u32 cap, u32* outlen, const void* pixels, u32 width,
                    u32 height, u32 fmt, u8 cmpfmt, u32 quality, const u32* palette, u8 alpha);

// Writers: a whole file (header first) into out, which has room for cap
// bytes; false when the file would not fit.
bool vx3img_write10(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h, u32 quality);
bool vx3img_write11(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h);
bool vx3img_write12(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h);
bool vx3img_write13(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h);
bool vx3img_write14(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h);
bool vx3img_write15(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h);
bool vx3img_write16(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h, u8 alpha);
bool vx3img_write18(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u8* planes, u32 w, u32 h, u32 quality);
bool vx3img_write19(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h);
bool vx3img_write20(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h);
bool vx3img_write21(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u16* pixels, u32 w, u32 h);
bool vx3img_write23(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u32* pixels, u32 w, u32 h, u8 alpha);
bool vx3img_write24(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u16* pixels, u32 w, u32 h, u8 alpha);
bool vx3img_write25(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u8* data, u32 w, u32 h, u32 rawsize,
                    u32 paletteoffset, u32 fmt, u8 alpha);
bool vx3img_write26(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u8* planes, u32 w, u32 h, u32 quality);

// ---- reading ------------------------------------------------------------------------
// Each reader decodes the file (len bytes, header first) into the pixel block
// (blocksize bytes) allocated for its format: 888 for 10-14, 19, 20 and 26,
// 8888 for 15, 1888 for 16, 4411 for 18, 565 for 21, 2888 for 23, 2565 for
// 24, the stored format for 25. The 32-bit formats keep their spare rows, and
// type 20 needs its rows up to the height rounded up to 8.
bool vx3img_read10(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize);
bool vx3img_read11(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize);
bool vx3img_read12(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize);
bool vx3img_read13(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize);
bool vx3img_read14(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize);
bool vx3img_read15(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize);
bool vx3img_read16(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize, u8* alpha);
bool vx3img_read18(vx3imgcodec* c, const u8* file, u32 len, u8* planes, u64 blocksize);
bool vx3img_read18to888(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize);
// level: passes read after the first (0 to 4; the image library passes 4).
bool vx3img_read19(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize, u32 level);
bool vx3img_read20(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize, u32 level);
bool vx3img_read21(vx3imgcodec* c, const u8* file, u32 len, u16* pixels, u64 blocksize);
bool vx3img_read23(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize, u8* alpha);
bool vx3img_read24(vx3imgcodec* c, const u8* file, u32 len, u16* pixels, u64 blocksize, u8* alpha);
bool vx3img_read25(vx3imgcodec* c, const u8* file, u32 len, u8* data, u64 blocksize, u8* alpha, u32* paletteoffset,
                   u32* fmt);
bool vx3img_read26(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize);
bool vx3img_read26to4411(vx3imgcodec* c, const u8* file, u32 len, u8* planes, u64 blocksize);

// ---- run-length coders (one channel of one row) --------------------------------------
// Encoders return the position after their last byte; the byte code takes at
// most 3 * count / 2 + 2 bytes, the 4-bit code at most count. Decoders
// return the position after the channel, NULL when the data ends first or a
// record passes the channel's count.
u8* vx3img_rleencode4(vx3imgcodec* c, u8* out, const u8* src, u32 count);
u8* vx3img_rleencode2(vx3imgcodec* c, u8* out, const u8* src, u32 count);
u8* vx3img_rleencode1(vx3imgcodec* c, u8* out, const u8* src, u32 count);
const u8* vx3img_rledecode4(vx3imgcodec* c, const u8* data, const u8* end, u8* dst, u32 count);
const u8* vx3img_rledecode2(vx3imgcodec* c, const u8* data, const u8* end, u8* dst, u32 count);
const u8* vx3img_rledecode1(vx3imgcodec* c, const u8* data, const u8* end, u8* dst, u32 count);
u8* vx3img_nibbleencode(vx3imgcodec* c, u8* out, const u8* src, u32 count);
u8* vx3img_nibbleencodelow(vx3imgcodec* c, u8* out, const u8* src, u32 count);
// ((top >> 4) + (below >> 4)) >> 1 with below = src + 4 * count.
u8* vx3img_nibbleencoderows(vx3imgcodec* c, u8* out, const u8* src, u32 count);
// count/2 values: the four high nibbles of a 2x2 quad summed, >> 2.
u8* vx3img_nibbleencodequads(vx3imgcodec* c, u8* out, const u8* src, u32 count);
const u8* vx3img_nibbledecode(vx3imgcodec* c, const u8* data, const u8* end, u8* dst, u32 count);
const u8* vx3img_nibbledecodelow(vx3imgcodec* c, const u8* data, const u8* end, u8* dst, u32 count);
const u8* vx3img_nibbledecode2x(vx3imgcodec* c, const u8* data, const u8* end, u8* dst, u32 count);

// ---- 8x8 DCT coder of types 10 and 18 --------------------------------------------------
extern const i32 vx3img_cosine[8][8];
// Step of type 10 (and plane 1 of type 18) from the quality.
u32 vx3img_step(u32 quality);
// Both passes truncate toward zero; the row pass is vector code where the
// build has SSE2 (same values for 8-bit samples).
void vx3img_fdct(vx3imgcodec* c, i32* block);
void vx3img_fdct_scalar(vx3imgcodec* c, i32* block);
#if defined(__SSE2__)
void vx3img_fdct_sse2(vx3imgcodec* c, i32* block);
#endif
void vx3img_fdctcolumns(vx3imgcodec* c, const i32 (*table)[8], const i32* in, i32* out);
// Coefficients times step, inverse transform; unclamped.
void vx3img_idct(vx3imgcodec* c, i32* block, u32 step, i32* workspace);
u8* vx3img_coefencode(vx3imgcodec* c, const i32* block, u8* out);
const u8* vx3img_coefdecode(vx3imgcodec* c, i32* block, const u8* data, const u8* end);
void vx3img_dumpblock(vx3imgcodec* c, const i32* block);
