// base64: bytes to the standard alphabet (with '=' fill) inside a string
// builder, and back.
#pragma once
#include "runtime/types.h"

struct memory;
struct strbuf;

struct base64 {
  struct memory* memory;  // decode buffers come from here
};

void base64_init(base64* b, struct memory* m);
void base64_clear(base64* b);
// Appends the text of len bytes; with linebreaks a line end follows every
// 72 characters of full groups.
void base64_encode(base64* b, const void* bytes, u32 len, strbuf* out, u8 linebreaks);
// Decodes into a new temporary block (memory_tfree) with a NUL at *outlen.
// Characters outside the alphabet count as 0; the '=' fill is not data.
u8* base64_decodealloc(base64* b, const char* text, u32 len, u32* outlen);
// Decodes into out, which needs ceil(len / 4) * 3 + 1 bytes; a NUL follows
// the last group.
void base64_decode(base64* b, const char* text, u32 len, u8* out);
