// Reads arbitrary bytes as a BMP file: a file the query takes decodes into
// exactly its w*h pixels from rows inside the data.
#include <vector>

#include "codecs/bmp.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  bmpreader r;
  bmp_init(&r, fuzz_memory());
  u32 w = 0, h = 0;
  if (bmp_readinfo(&r, data, static_cast<u32>(size), &w, &h)) {
    std::vector<u32> px(size_t(w) * h);
    bmp_decode24(&r, px.data(), data, &w, &h, static_cast<u32>(size));
  }
  bmp_free(&r);
  return 0;
}
