// Arbitrary text through the PDF writer, as its own tag markup and as screen
// markup converted by markup_topdf: every file made must keep its
// cross-reference table indexed by object number, each offset pointing at
// "N 0 obj", and startxref pointing at the table.
#include <cstdlib>
#include <cstring>
#include <string>

#include "codecs/pdf.h"
#include "fuzz_support.h"
#include "graphics/font.h"
#include "graphics/markup.h"
#include "runtime/str.h"

namespace {

void checkxref(const u8* pdf, u32 len) {
  const std::string s(reinterpret_cast<const char*>(pdf), len);
  if (len < 6 || s.compare(len - 6, 6, "%%EOF\n") != 0) abort();
  const size_t sx = s.rfind("startxref\n");
  if (sx == std::string::npos) abort();
  const size_t xref = std::strtoul(s.c_str() + sx + 10, nullptr, 10);
  if (s.compare(xref, 7, "xref\n0 ") != 0) abort();
  const u32 count = static_cast<u32>(std::strtoul(s.c_str() + xref + 7, nullptr, 10));
  const size_t first = s.find('\n', xref + 7) + 1;
  for (u32 k = 1; k < count; k++) {
    const size_t at = std::strtoul(s.c_str() + first + 20 * k, nullptr, 10);
    const std::string head = std::to_string(k) + " 0 obj\n";
    if (s.compare(at, head.size(), head) != 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 65536) return 0;
  memory& mem = *fuzz_memory();
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first NUL, as the writer reads it
  pdfwriter w;
  pdf_init(&w, &mem);
  u32 len = 0;
  u8* pdf = pdf_make(&w, text.c_str(), &len);
  if (!pdf) abort();
  checkxref(pdf, len);
  memory_tfree(&mem, pdf);
  pdf_free(&w);
  pool_freeall(&w.pl);

  u16* wide = static_cast<u16*>(memory_tmalloc(&mem, 2 * static_cast<u32>(text.size()) + 2));
  str_utf8tow(text.c_str(), wide, static_cast<u32>(text.size()) + 1);
  fontcache c;
  font_initcache(&c, &mem);
  pdf = markup_topdf(&c, wide, static_cast<i32>(size % 40), &len);
  if (!pdf) abort();
  checkxref(pdf, len);
  memory_tfree(&mem, pdf);
  memory_tfree(&mem, wide);
  font_freecache(&c);
  pool_freeall(&c.pl);
  return 0;
}
