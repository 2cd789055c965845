// png: PNG files. The reader turns 8-bit truecolour (with or without
// alpha), palette and grey files, and one-bit files from memory, into the
// image library's 8888, 888, 8, 80 and 1 layouts; the writer makes plain
// files (signature, IHDR, PLTE for palettes, one IDAT, IEND) from those
// layouts and the 38 and 34 row formats.
//
// Trust: a file is outside input. The chunk walk stays inside the data's
// length; sizes with a non-zero top byte, 0 sizes, interlaced files,
// pictures over the image library's pixel cap or beyond what their image
// data could inflate to, a bit depth and colour type
// other than the layout asked for and a palette file without PLTE are
// refused; the image data must inflate to exactly the rows the header
// promises and every filter byte must be 0-4, else NULL, each refusal with
// one line that says why. A grey file read
// into an index layout gets the grey ramp as its palette. Split image data is joined in a block of our
// own, so the caller's data is only read. CRCs are not checked.
#pragma once
#include "runtime/types.h"

struct memory;

struct pngcodec {
  struct memory* memory;
  u32 idatstart;   // output position of the IDAT length field
  u32 idatlength;  // data length of the IDAT chunk
  u32 crc;         // running CRC-32 of the open chunk
  u32* crctable;   // 256 entries, a temporary block taken on first use
  u8 crcbuilt;
  u8* raw;  // filtered rows before compression (temporary block)
  u32 rawcapacity;
  u32 rawused;
  u8 rawfailed;  // a block for the raw rows was refused
};

void png_init(pngcodec* png, struct memory* m);
void png_free(pngcodec* png);
inline void png_init2(pngcodec* png, struct memory* m) { png_init(png, m); }
inline void png_free2(pngcodec* png) { png_free(png); }

// ---- reading ------------------------------------------------------------------------
// The most bytes n bytes of zlib data can inflate to (a match of 258 bytes
// in two bits, and a little for the stream's own framing): rows beyond it
// cannot be in the file, and nothing is allocated for them.
inline u64 png_mostinflated(u64 n) { return 1032 * n + 4096; }

// Size and the format a decoder gives (8888, 888, 8, 80; from memory also 1
// for one-bit files); width and height are written once IHDR is found.
bool png_readinfo(pngcodec* png, const char* path, u32* width, u32* height, u32* fmt);
bool png_readinfomem(pngcodec* png, const u8* data, u32 length, u32* width, u32* height, u32* fmt);

// flag 0: a dynamic block, 1: a temporary block.
u32* png_load8888(pngcodec* png, const char* path);
u32* png_loadtmp8888(pngcodec* png, const char* path);
u32* png_load888(pngcodec* png, const char* path);
u32* png_loadtmp888(pngcodec* png, const char* path);
// w*h indices, then 256 palette entries at w*h rounded up to 4 (dynamic).
u8* png_load8(pngcodec* png, const char* path);
u8* png_load80(pngcodec* png, const char* path);
u32* png_decode8888(pngcodec* png, const u8* data, u32 length, u8 flag);
u32* png_decode888(pngcodec* png, const u8* data, u32 length, u8 flag);
u32* png_decodemem8888(pngcodec* png, const u8* data, u32 length, u8 flag);
u32* png_decodemem888(pngcodec* png, const u8* data, u32 length, u8 flag);
u8* png_decodemem8(pngcodec* png, const u8* data, u32 length, u8 flag);
u8* png_decodemem80(pngcodec* png, const u8* data, u32 length, u8 flag);
// Rows of (w+7)/8 bytes, then two palette entries at h*(w+7)/8 rounded up to 16.
u8* png_decodemem1(pngcodec* png, const u8* data, u32 length, u8 flag);
u8 png_paeth(u8 a, u8 b, u8 c);
// Decodes a file (signature checked) into the caller's block of cap bytes,
// laid out as the image library allocates fmt (8: palette entries into
// palette, missing ones 0). The image loader's path.
bool png_decodeinto(pngcodec* png, const u8* data, u32 length, u32 fmt, void* pixels, u64 cap, u32* palette);

// ---- writing ------------------------------------------------------------------------
// The file in a temporary block and its length, NULL for a 0 size or when a
// block is refused. release: the source (a temporary block) is given back
// on every path.
u8* png_encode8888(pngcodec* png, const u32* pixels, u32 width, u32 height, u32* length, u8 release);
u8* png_encode888(pngcodec* png, const u32* pixels, u32 width, u32 height, u32* length, u8 release);
// palette NULL writes the grey ramp.
u8* png_encode8(pngcodec* png, const u8* indices, u32 width, u32 height, u32* length, const u32* palette, u8 release);
u8* png_encode38(pngcodec* png, const u8* pixels, u32 width, u32 height, u32* length, const u32* palette,
                 u32 palettecount, u8 release);
u8* png_encode34(pngcodec* png, const u8* pixels, u32 width, u32 height, u32* length, const u32* palette,
                 u32 palettecount, u8 release);
u8* png_encode1(pngcodec* png, const u8* bits, u32 width, u32 height, u32* length, const u32* palette, u8 release);

void png_writesignature(pngcodec* png, u8* out, u32* pos);
void png_writechunk(pngcodec* png, u8* out, u32* pos, const char* type, const u8* data, u32 length);
void png_writeihdr(pngcodec* png, u8* out, u32* pos, u32 width, u32 height, u8 depth, u8 colourtype, u8 compression,
                   u8 filter, u8 interlace);
void png_beginidat(pngcodec* png, u8* out, u32* pos);
void png_endidat(pngcodec* png, u8* out, u32* pos);
void png_writebytes(pngcodec* png, u8* out, u32* pos, const u8* data, u32 length);
// Appends to the raw block; total is the whole raw length the rows will take.
void png_addraw(pngcodec* png, const u8* data, u32 length, u32 total);
bool png_makecrctable(pngcodec* png);
// No inversion: start from all ones and invert at the end.
u32 png_crcupdate(pngcodec* png, u32 crc, const u8* data, u32 length);
