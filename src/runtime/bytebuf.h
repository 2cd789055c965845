// Growable byte buffer and MSB-first bit writer (with JPEG byte stuffing) for the image codecs,
// and the bench timer that logs the milliseconds between two marks.
#pragma once
#include "runtime/types.h"

struct memory;

// data is a temporary block of mem, NULL until the first append.
struct bytebuf {
  struct memory* memory;
  u8* data;
  u32 used;
  u32 cap;
};

void bytebuf_construct(bytebuf* b);
void bytebuf_init(bytebuf* b, struct memory* m);
void bytebuf_destruct(bytebuf* b);
void bytebuf_free(bytebuf* b);
void bytebuf_add(bytebuf* b, const void* bytes, u32 n);
void bytebuf_add2bytes(bytebuf* b, u8 first, u8 second);
void bytebuf_addbyte(bytebuf* b, u8 v);
// Hands over data (release with memory_tfree) and its length; the buffer starts empty again.
u8* bytebuf_detach(bytebuf* b, u32* length);

// data is a zeroed temporary block, NULL until the first bit.
struct bitwriter {
  struct memory* memory;
  u8* data;
  u32 bitpos;     // bits already in the current byte
  u32 bits;       // bits written, each stuffed byte counted as 8
  u32 byteindex;  // the current byte
  u32 cap;
  u8 stuff;   // 1: a 0x00 follows every completed 0xFF
  u8 failed;  // a block was refused: later bits are dropped
};

void bitwriter_construct(bitwriter* w);
void bitwriter_init(bitwriter* w, struct memory* m);
void bitwriter_destruct(bitwriter* w);
void bitwriter_free(bitwriter* w);
void bitwriter_putbit(bitwriter* w, u8 bit);
void bitwriter_putbits(bitwriter* w, u32 value, u32 n);  // low n bits, most significant first
void bitwriter_flush(bitwriter* w, u8 bit);              // pads the current byte with bit

// Bench timer: one process-wide mark. The log line is the label, a blank and the signed
// milliseconds since the mark; logging sets the mark again.
void benchtime_start();
void benchtime_log(const char* label);
void benchtime_logw(const u16* label);
