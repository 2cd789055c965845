// dct: what the 8x8 block coders share. The zigzag order, the one integer
// inverse transform (13-bit LL&M constants) with its dequantisers and stores,
// the LL&M forward transform, the block coefficient byte code, the block-DCT
// plane coder and the video key-frame group decoders.
//
// Trust: every decoder here takes the end of its data and stops there, at a
// block's 64 positions and at the count of blocks it was given; a stream that
// would pass any of them is refused (NULL or false), never followed. The
// transforms wrap in 32 bits, as the vector forms do, so damaged coefficients
// give damaged pixels but never undefined arithmetic.
#pragma once
#include "runtime/types.h"

// Position i of the scan holds the row-major block index dct_zigzag[i].
inline constexpr u8 dct_zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                      12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                      35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                      58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// ---- inverse transform -------------------------------------------------------------
// Natural-order coefficients, already dequantised, replaced by the unclamped
// results; ws is a 64-value workspace. The vector form is used where the
// build has SSE2; both forms give the same bits for every input.
void dct_idctcore(i32* block, i32* ws);
void dct_idctcore_scalar(i32* block, i32* ws);
#if defined(__SSE2__)
void dct_idctcore_sse2(i32* block, i32* ws);
#endif

// Natural-order dequantised values of 16 bits, transformed and stored as
// dct_idctcore and dct_storeclamped (8 x 8, bias 0 or 128) give them. The
// vector form works in 16-bit lanes where the column pass's results fit
// them (always for values that come from pixels) and in 32 bits elsewhere.
void dct_idctstore16(const i16* block, u8* dst, u32 stride, i32 bias);
// The same for 32-bit values (the block is used as a workspace).
void dct_idctstore(i32* block, u8* dst, u32 stride, i32 bias);
// The same for natural-order 16-bit coefficients times a natural-order
// quantiser. size 4: only rows and columns 0-3 hold values, and the
// transform leaves the others' products out.
void dct_idctstorequant(const i16* coef, const i16* quant, u32 size, u8* dst, u32 stride, i32 bias);
// Its forms: where the processor has AVX2 the 256-bit one is tried first
// (false, nothing stored, where 16 bits do not hold its values), then the
// 128-bit one, which takes 32 bits where it must. All give the same bits.
#if defined(__SSE2__)
void dct_idctstorequant_sse2(const i16* coef, const i16* quant, u32 size, u8* dst, u32 stride, i32 bias);
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#define DCT_HAVEAVX2 1
__attribute__((target("avx2"))) bool dct_idctstorequant_avx2(const i16* coef, const i16* quant, u32 size, u8* dst,
                                                             u32 stride, i32 bias);
#else
#define DCT_HAVEAVX2 0
#endif

// Zigzag-order coefficients times their quantiser into a natural-order block:
// qtable (indexed by scan position, as stored in files) when given, else step.
// Returns 0 when the block has no AC value.
u32 dct_dequantise(const i16* coef, const u16* qtable, u32 step, i32* block);

// Stores of a transformed block: cols x rows values (the top-left part) at
// dst with the line length stride. Clamped to 0..255 after adding bias (0 or
// 128); the low-8-bit store keeps each value's low byte.
void dct_storeclamped(const i32* block, u8* dst, u32 stride, u32 cols, u32 rows, i32 bias);
void dct_storelow8(const i32* block, u8* dst);

// ---- forward transform and the block-DCT work area ----------------------------------
// Four work blocks: 0, 1, 2 and the inverse transform's workspace.
struct dctctx {
  i32 block[4][64];
};
void dctctx_init(dctctx* c);
void dctctx_free(dctctx* c);

// LL&M forward transform in place: eight times the orthonormal DCT (a flat
// block v gives the DC 64v). Its sums stay inside 32 bits for 8-bit samples;
// the vector form is used where the build has SSE2.
void dct_fdct(dctctx* c, i32* block);
void dct_fdct_scalar(i32* block);
#if defined(__SSE2__)
void dct_fdct_sse2(i32* block);
#endif
void dct_idct(dctctx* c, i32* block);

void dct_loadblock(i32* block, const u8* src, u32 stride);
void dct_loadpartial(i32* block, const u8* src, u32 stride, u32 cols, u32 rows);
void dct_storeblock(const i32* block, u8* dst, u32 stride);
void dct_storepartial(const i32* block, u8* dst, u32 stride, u32 cols, u32 rows);
// coef[i] = block[zigzag[i]] / step, truncating toward zero.
void dct_quantise(const i32* block, i16* coef, i32 step);
void dct_dequantidct(dctctx* c, const i16* coef, u32 q);
// The same transform; the 64 results go row after row to dst as their low 8
// bits (no clamping: only for values known to lie in 0..255).
void dct_dequantidctstore(dctctx* c, const i16* coef, u8* dst, u32 q);
void dct_idctblock0(dctctx* c);
void dct_idctblock1(dctctx* c);
void dct_idctblock2(dctctx* c);
void dct_shiftblock(i32* block, u32 n);
void dct_copyblock(dctctx* c);
void dct_dcdiff(dctctx* c, i16* coef, u32 count);
void dct_dumpblock32(const i32* block, const char* title);
void dct_dumpblock16(dctctx* c, const char* title, const i16* coef);

// ---- block coefficient byte code --------------------------------------------------
// Blocks of 64 i16 values in zigzag order. The encoder writes at most 128
// bytes per block; literal magnitudes reach 4095. Returns the bytes written.
u32 dct_encodeblocks(dctctx* c, const i16* blocks, u8* out, u32 count, u8 skipempty, u32* emptycount);
// Absolute values; nodc 0 undoes DC prediction (16-bit running sum). The
// position after the last byte read, NULL when the data ends early or a
// record passes its block.
const u8* dct_decodeblocksdc(dctctx* c, const u8* data, const u8* end, i16* blocks, u32 count, u8 nodc);
// Values added to the blocks (16-bit wrap); runs and the end of block leave
// positions alone; unchanged[i] = 1 for a block that is only an end of block.
const u8* dct_adddeltablocks(dctctx* c, const u8* data, const u8* end, i16* blocks, u32 count, u8* unchanged);

// ---- block-DCT planes ---------------------------------------------------------------
inline u32 dct_blockcount(u32 width, u32 height) { return ((width + 7) >> 3) * ((height + 7) >> 3); }
void dct_encodeplane(dctctx* c, const u8* plane, u32 width, u32 height, i16* blocks, i32 step, u8 nodc);
void dct_decodeplane(dctctx* c, const i16* blocks, u32 width, u32 height, u8* plane, u32 q);
// Type-26 quantiser from the quality: max(1, 54 - quality/2).
u32 dct_quantiser(u32 quality);

// ---- video key-frame groups ---------------------------------------------------------
// A group: u32 framesize[32], then the frames back to back from byte 128.
// A frame: the 32-byte image header (w at 8, h at 10, q at 12, Y length at
// 22, U length at 26), then the Y, U and V streams.
struct dctvideoframe {
  u32 width, height, q;
  u32 blocks[3];  // Y, U, V block counts
  const u8* stream[3];
  const u8* streamend[3];
};
// Frame k of a group of len bytes, each frame and stream bounded by what
// holds it; false with "error video data!" when missing or damaged.
bool dct_videoframe(const u8* group, u32 len, u32 k, dctvideoframe* f);
// Decodes a located frame into the three coefficient planes (each holding
// f->blocks[i] blocks): a key frame replaces them, a delta adds to them and
// sets the flags. False with "error video data!" when a stream is damaged.
bool dct_videodecode(const dctvideoframe* f, i16* const planes[3], u8* const unchanged[3], bool key);

const u8* dct_decodeblocks(i16* blocks, const u8* data, const u8* end, u32 count);
const u8* dct_decodedeltablocks(i16* blocks, const u8* data, const u8* end, u32 count, u8* unchanged);
// De-zigzag, times q, inverse transform, clamp to 0..255: 64 bytes per block.
void dct_idctblocks(const i16* blocks, u8* out, u32 q, u32 count);
void dct_idctchangedblocks(const i16* blocks, u8* out, u32 q, u32 count, const u8* unchanged);
