// Decodes arbitrary bytes as a PNG file by every decoder: the chunk walk and
// the rows stay inside the data and the blocks, and the data is only read.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/png.h"
#include "fuzz_support.h"
#include "runtime/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  memory* m = fuzz_memory();
  pngcodec png;
  png_init(&png, m);
  u32 w = 0, h = 0, fmt = 0;
  png_readinfomem(&png, data, static_cast<u32>(size), &w, &h, &fmt);
  if (u64(w) * h > (1u << 20)) return 0;
  const std::vector<u8> before(data, data + size);
  const u32 n = static_cast<u32>(size);
  u32* p32 = png_decodemem8888(&png, data, n, 1);
  if (p32 != nullptr) memory_tfree(m, p32);
  p32 = png_decodemem888(&png, data, n, 0);
  if (p32 != nullptr) memory_free(m, p32);
  u8* p8 = png_decodemem8(&png, data, n, 1);
  if (p8 != nullptr) memory_tfree(m, p8);
  p8 = png_decodemem80(&png, data, n, 1);
  if (p8 != nullptr) memory_tfree(m, p8);
  p8 = png_decodemem1(&png, data, n, 1);
  if (p8 != nullptr) memory_tfree(m, p8);
  if (size != 0 && memcmp(before.data(), data, size) != 0) abort();
  png_free(&png);
  return 0;
}
