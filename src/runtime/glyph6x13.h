// The built-in 6x13 bitmap font: glyphs for codes 32 to 255, 13 bytes each (row 0 on top),
// bit 5 the leftmost of six columns, bits 6 and 7 always clear. Glyph c starts at (c - 32) * 13.
#pragma once
#include "runtime/types.h"

constexpr u32 GLYPH6X13_FIRST = 32;
constexpr u32 GLYPH6X13_ROWS = 13;
constexpr u32 GLYPH6X13_BYTES = 224 * GLYPH6X13_ROWS;

const u8* image_getfont6x13();
