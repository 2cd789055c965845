// bmp: the reader of uncompressed 24-bit Windows bitmaps, and the built-in
// 5x8 glyph table of the image library's simple text.
//
// Trust: a file is outside input. Only "BM" files with a Windows info
// header, 24 bits a pixel, no compression and sizes of 1 to 65535 are read,
// and every row must lie inside the file; anything else (OS/2's 12-byte
// core header among them) is refused (false) before a pixel is written,
// with one line that names the cause.
#pragma once
#include "runtime/types.h"

struct memory;

struct bmpreader {
  struct memory* memory;
};

void bmp_init(bmpreader* r, struct memory* m);
void bmp_free(bmpreader* r);
inline void bmp_init2(bmpreader* r, struct memory* m) { bmp_init(r, m); }
inline void bmp_free2(bmpreader* r) { bmp_free(r); }

// Width and height (a negative height is a top-down file); false for a file
// the decoder refuses.
bool bmp_readinfo(bmpreader* r, const u8* data, u32 length, u32* width, u32* height);
// w*h pixels 0x00RRGGBB, top row first, into pixels (room for w*h values).
bool bmp_decode24(bmpreader* r, u32* pixels, const u8* data, u32* width, u32* height, u32 length);

// 224 glyphs for the codes 32-255, 8 bytes each (rows top to bottom), bit 4
// the leftmost of 5 columns; bits 5-7 are not drawn.
enum : u32 { FONT5X8_BYTES = 224 * 8 };
const u8* font5x8_get();
