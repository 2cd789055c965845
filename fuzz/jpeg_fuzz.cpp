// Decodes arbitrary bytes as a JPEG file with both Huffman readers, into
// 32-bit pixels and into planes: every read stays inside the data, every
// write inside the picture, and the two readers give the same pixels.
#include <cstdlib>
#include <cstring>

#include "codecs/jpeg.h"
#include "fuzz_support.h"
#include "runtime/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  memory* m = fuzz_memory();
  jpegdecoder c;
  jpeg_init(&c, m);
  // Sizes stay small enough for a fuzzing run; the cap itself has its tests.
  if (!jpeg_parseheaders(&c, data, static_cast<u32>(size)) || u64(c.width) * c.height > (1u << 20)) {
    jpeg_free(&c);
    return 0;
  }
  u32 w = 0, h = 0, fmt = 0, consumed = 0;
  u32* fast = jpeg_decodemem(&c, data, static_cast<u32>(size), &w, &h, &fmt, &consumed, 0);
  c.slowhuffman = 1;
  u32* slow = jpeg_decodemem(&c, data, static_cast<u32>(size), &w, &h, &fmt, &consumed, 0);
  if ((fast == nullptr) != (slow == nullptr)) abort();
  if (fast != nullptr && memcmp(fast, slow, 4 * u64(w) * h) != 0) abort();
  if (fast != nullptr) memory_tfree(m, fast);
  if (slow != nullptr) memory_tfree(m, slow);
  c.slowhuffman = 0;
  u8* planes = jpeg_decodemem4411(&c, data, static_cast<u32>(size), &w, &h, &consumed);
  if (planes != nullptr) memory_tfree(m, planes);
  u32* dc = jpeg_decodemem(&c, data, static_cast<u32>(size), &w, &h, &fmt, &consumed, 1);
  if (dc != nullptr) memory_tfree(m, dc);
  jpeg_free(&c);
  return 0;
}
