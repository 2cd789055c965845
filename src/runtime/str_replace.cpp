// Replacing every occurrence of a text.
#include "runtime/memory.h"
#include "runtime/str.h"

namespace {

constexpr u32 scratchsize = 1024;
constexpr u32 shortlimit = 500;  // longer texts work in a temporary block

bool match_at(const char* p, const char* find, u32 lf) {
  for (u32 i = 0; i < lf; i++) {
    if (p[i] != find[i]) return false;
  }
  return true;
}

}  // namespace

// The result length is known before writing, so the work buffer is sized
// for what will be kept and no write can pass it or the caller's buffer.
i32 str_replaceall(memory* m, char* text, const char* find, const char* replace, u32 textsize) {
  u32 lf = str_len(find);
  if (lf == 0 || textsize == 0) return 0;
  u32 len = str_len(text);
  u32 lr = str_len(replace);

  u32 count = 0;
  for (u32 i = 0; i + lf <= len;) {
    if (match_at(text + i, find, lf)) {
      count++;
      i += lf;
    } else {
      i++;
    }
  }
  if (count == 0) return 0;

  u64 full = static_cast<u64>(len) - static_cast<u64>(count) * lf + static_cast<u64>(count) * lr;
  u32 keep = full < textsize - 1 ? static_cast<u32>(full) : textsize - 1;

  bool scratch = len <= shortlimit && keep < scratchsize;
  char* out = scratch ? memory_getbuf1k(m) : static_cast<char*>(memory_tmalloc(m, keep + 1));
  // A refused buffer was never taken: giving one back here would hand a
  // caller's own buffer out a second time.
  if (out == nullptr) return 0;

  u32 n = 0;
  for (u32 i = 0; i < len && n < keep;) {
    if (i + lf <= len && match_at(text + i, find, lf)) {
      for (u32 k = 0; k < lr && n < keep; k++) out[n++] = replace[k];
      i += lf;
    } else {
      out[n++] = text[i++];
    }
  }
  for (u32 i = 0; i < n; i++) text[i] = out[i];
  text[n] = 0;

  if (scratch) {
    memory_releasebuf1k(m);
  } else {
    memory_tfree(m, out);
  }
  return static_cast<i32>(count);
}
