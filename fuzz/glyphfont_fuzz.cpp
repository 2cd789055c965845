// Loads arbitrary bytes as a glyph font file and draws text with it: every
// glyph lookup and bitmap read must stay inside the file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "image/image.h"
#include "runtime/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  memory& mem = *fuzz_memory();
  const std::string& path = fuzz_tmpfile("font.vx3");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  glyphfont font;
  glyphfont_open(&font, &mem);
  if (glyphfont_load(&font, path.c_str())) {
    image im;
    image_init(&im, &mem);
    image_create(&im, 64, 32, PIXFMT_8888, 0);
    image_printfont(&im, &font, 2, 20, 0xFFFFFFFF, "Lamp \xC3\xA4 0123");
    glyphfont_textwidth(&font, "wide text");
    for (u32 c = 0; c < 300; c += 7) glyphfont_glyph(&font, c);
    image_free(&im);
  }
  glyphfont_close(&font);
  return 0;
}
