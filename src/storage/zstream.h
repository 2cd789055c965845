// zstream: zlib streams (RFC 1950) with deflate data (RFC 1951). The
// compressor writes one fixed-Huffman block; the inflater reads stored,
// fixed and dynamic blocks and never leaves its input or output buffers.
#pragma once
#include "runtime/types.h"

struct memory;

struct zstream {
  memory* mem;     // owner of the output and hash blocks
  u32 bitcount;    // inflate: valid bits in bitbuf
  u32 bitbuf;      // inflate: input bits, the next one in bit 0
  u32 inpos;       // inflate: next input byte to load
  u32 hash;        // deflate: rolling key
  u32* hashtable;  // deflate: last position per 14-bit key
  u32 outlen;      // bytes of output completed
  u8* out;         // output buffer
  u32 capacity;    // size of out
  u32 outbit;      // deflate: next bit position in out[outlen]
  u32 growlimit;   // inflate: outlen at which the output grows
  u32 sizehint;    // inflate: expected output size, 0 for none
  u8 tmpblocks;    // output is a temporary block (else dynamic)
  u8 fixedout;     // inflate: output is the caller's buffer, never grown
  // Input bound of the inflater: the decoder never reads past src + inlen.
  const u8* src;
  u32 inlen;
  u32 padbits;  // zero bits fed past the end of the input
};

void zstream_init(zstream* zs, memory* m);
void zstream_reset(zstream* zs);

// len: input length in, output length out (unchanged on failure). The output
// block belongs to the caller; NULL on damaged or truncated input, with
// nothing left allocated.
u8* inflate_alloc(zstream* zs, const u8* src, u32* len, u32 sizehint);
u8* inflate_tmp(zstream* zs, const u8* src, u32* len, u32 sizehint);
// Decodes into dst, which holds dstcap bytes; output that would not fit fails.
u8* inflate_into(zstream* zs, const u8* src, u32* len, u8* dst, u32 dstcap);

// len: input length in, stream length out; the stream is a temporary block
// of zs's memory. NULL for an empty input.
u8* deflate_compress(zstream* zs, const u8* data, u32* len);

u32 adler32(u32 adler, const u8* data, u32 len);  // start with adler = 1
// CRC-32 of zlib's gzip and PNG; start with crc = 0, continue with the last
// result.
u32 zstream_crc32(u32 crc, const u8* data, u32 len);
