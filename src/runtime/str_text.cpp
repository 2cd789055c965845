// Length, comparison, search, copying, joining and in-place edits.
#include "runtime/str.h"

namespace {

// The UTF-16 side compares against sign-extended bytes.
inline u16 widen(char c) { return static_cast<u16>(static_cast<i16>(static_cast<i8>(c))); }

// Only ASCII capitals change, so the bytes of a multi-byte UTF-8 sequence pass through untouched.
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// A code unit as the UTF-16 side sees it, so that one body serves narrow,
// wide and mixed text; a narrow unit stored back keeps its byte.
inline u16 unit(char c) { return widen(c); }
// Against widened bytes this means that a char 0xE9 becomes 0xFFE9 and does not equal the unit
// 0x00E9.
inline u16 unit(u16 c) { return c; }

template <typename C>
u32 length(const C* s) {
  // str_endswith and str_lastchar rely on NULL counting as empty here.
  if (s == nullptr) return 0;
  u32 n = 0;
  while (s[n] != 0) n++;
  return n;
}

template <typename A, typename B>
bool equal(const A* a, const B* b) {
  if (a == nullptr || b == nullptr) return false;
  while (*a != 0 && unit(*a) == unit(*b)) a++, b++;
  // The loop ended at a's NUL or at the first difference, so the units agree here only when both
  // texts ended together.
  return unit(*a) == unit(*b);
}

template <typename A, typename B>
bool startswith(const A* text, const B* prefix) {
  while (*prefix != 0) {
    // A text shorter than the prefix fails here, because its NUL differs from the prefix
    // character; nothing past its end is read.
    if (unit(*text) != unit(*prefix)) return false;
    text++, prefix++;
  }
  return true;
}

template <typename C>
u32 copy(C* dst, const C* src, u32 maxchars) {
  if (dst == nullptr) return 0;
  u32 n = 0;
  // The bound is tested before src[n] is read, so src needs no terminator when it holds at least
  // maxchars units.
  while (n < maxchars && src[n] != 0) {
    dst[n] = src[n];
    n++;
  }
  dst[n] = 0;
  return n;
}

// Appends src at dst[len], never storing past dst[dstsize - 1].
template <typename D>
u32 append(D* dst, u32 len, const char* src, u32 dstsize) {
  // No terminator is stored here; cat and concat do that after the last piece. With dstsize 4 and
  // len 2 one character fits, and the returned 3 is the slot left for the NUL.
  if (src == nullptr) return len;
  while (len + 1 < dstsize && *src != 0) dst[len++] = static_cast<D>(unit(*src++));
  return len;
}

// Appends src after the text already in dst; a buffer without a terminator
// is left alone.
template <typename D>
u32 cat(D* dst, const char* src, u32 dstsize) {
  if (dst == nullptr || dstsize == 0) return 0;
  u32 len = 0;
  while (len < dstsize && dst[len] != 0) len++;
  // The scan found no NUL inside the buffer, so there is no end to append at.
  if (len == dstsize) return len;
  len = append(dst, len, src, dstsize);
  dst[len] = 0;
  return len;
}

template <typename C>
void replacechar(C* text, C from, C to) {
  if (text == nullptr) return;
  for (; *text != 0; text++) {
    // The loop tests a unit before changing it, so with a `to` of 0 it still runs on to the
    // original terminator.
    if (*text == from) *text = to;
  }
}

u32 concat(char* dst, u32 dstsize, const char* const* parts, int count) {
  if (dst == nullptr || dstsize == 0) return 0;
  u32 len = 0;
  // Writing starts at dst[0], so a part after the first must not lie in dst: earlier parts would
  // overwrite it before it is read.
  for (int i = 0; i < count; i++) len = append(dst, len, parts[i], dstsize);
  dst[len] = 0;
  return len;
}

}  // namespace

u32 str_len(const char* s) { return length(s); }
u32 str_wlen(const u16* s) { return length(s); }

bool str_equal(const char* a, const char* b) { return equal(a, b); }
bool str_wequal(const u16* a, const u16* b) { return equal(a, b); }
bool str_wequalnarrow(const u16* a, const char* b) { return equal(a, b); }

bool str_equaltoken(const char* name, const char* token, i32 n) {
  if (n < 0) return false;
  for (i32 i = 0; i < n; i++) {
    // The NUL test stops the scan when both texts end before n, where the comparison alone would
    // run on.
    if (name[i] == 0 || name[i] != token[i]) return false;
  }
  // For the token "idx" with n = 2, the name "id" passes and "idx" fails here.
  return name[n] == 0;
}

bool str_startswith(const char* text, const char* prefix) { return startswith(text, prefix); }

bool str_startswithn(const char* text, const char* prefix, i32 n) {
  for (i32 i = 0; i < n; i++) {
    if (text[i] == 0 || text[i] != prefix[i]) return false;
  }
  return true;
}

bool str_wstartswithnarrow(const u16* text, const char* prefix) { return startswith(text, prefix); }

bool str_endswith(const char* text, const char* suffix) {
  u32 ls = str_len(suffix);
  if (ls == 0) return true;
  u32 lt = str_len(text);
  // Must come before the subtraction below, which is unsigned and would wrap. For "a.txt" and
  // ".txt" the comparison then starts at 5 - 4 = 1.
  if (ls > lt) return false;
  return str_equal(text + (lt - ls), suffix);
}

bool str_greater(const char* a, const char* b) {
  if (a == nullptr || b == nullptr || *a == 0 || *b == 0) return false;
  while (*a != 0 && *b != 0) {
    // As signed values, bytes from 0x80 up sort below ASCII: 0xC3 is -61 and so less than 'A'
    // (65).
    i8 x = static_cast<i8>(*a), y = static_cast<i8>(*b);
    if (x != y) return x > y;
    a++, b++;
  }
  return false;
}

const char* str_find(const char* text, const char* pattern) {
  if (*text == 0 || *pattern == 0) return nullptr;
  for (; *text != 0; text++) {
    u32 i = 0;
    while (pattern[i] != 0 && text[i] == pattern[i]) i++;
    // The whole pattern matched at this position; otherwise the search restarts one character on,
    // so overlapping beginnings are not missed.
    if (pattern[i] == 0) return text;
  }
  return nullptr;
}

const char* str_chr(const char* text, char c) {
  if (c == 0) return nullptr;
  for (; *text != 0; text++) {
    if (*text == c) return text;
  }
  return nullptr;
}

const u16* str_wchr(const u16* text, char c) {
  // A c of 0 finds nothing, since the loop ends before comparing the terminator.
  u16 w = widen(c);
  for (; *text != 0; text++) {
    if (*text == w) return text;
  }
  return nullptr;
}

const char* str_rchr(const char* text, char c) {
  if (text == nullptr) return nullptr;
  const char* last = nullptr;
  for (; *text != 0; text++) {
    if (*text == c) last = text;
  }
  return last;
}

const char* str_skippast(const char* text, char c) {
  for (; *text != 0; text++) {
    if (*text == c) return text + 1;
  }
  return text;
}

char str_lastchar(const char* text) {
  u32 n = str_len(text);
  return n == 0 ? 0 : text[n - 1];
}

void str_fileext(const char* path, char* dst) {
  // Directory names are not set apart: "a.b/c" gives "b/c".
  const char* dot = str_rchr(path, '.');
  u32 n = 0;
  if (dot != nullptr) {
    for (const char* p = dot + 1; *p != 0 && n < 19; p++) dst[n++] = lower(*p);
  }
  dst[n] = 0;
}

u32 str_copy(char* dst, const char* src, u32 maxchars) { return copy(dst, src, maxchars); }

u32 str_copyn(char* dst, const char* src, u32 n) {
  if (dst == nullptr) return 0;
  u32 i = str_copy(dst, src, n);
  // str_copy has already ended the text, but this second NUL means dst needs n + 1 bytes even for
  // a short src. Copying "abc" with n = 5 sets dst[3] and dst[5] to NUL and leaves dst[4] as it
  // was.
  dst[n] = 0;
  return i;
}

u32 str_wcopy(u16* dst, const u16* src, u32 maxchars) { return copy(dst, src, maxchars); }

char* str_wtonarrow(char* dst, const u16* src, u32 n) {
  u32 i = 0;
  while (i < n && src[i] != 0) {
    // A unit such as 0x0100 becomes a NUL byte, so the narrow text can end before the returned
    // pointer.
    dst[i] = static_cast<char>(src[i] & 0xFF);
    i++;
  }
  dst[i] = 0;
  return dst + i;
}

u32 str_cat(char* dst, const char* src, u32 dstsize) { return cat(dst, src, dstsize); }

u32 str_addchar(char* dst, char c, u32 dstsize) {
  // A c of 0 makes this an empty text, and nothing is appended.
  char one[2] = {c, 0};
  return str_cat(dst, one, dstsize);
}

u32 str_wcatnarrow(u16* dst, const char* src, u32 dstsize) { return cat(dst, src, dstsize); }

u32 str_concat2(char* dst, const char* a, const char* b, u32 dstsize) {
  const char* parts[] = {a, b};
  return concat(dst, dstsize, parts, 2);
}

u32 str_concat3(char* dst, const char* a, const char* b, const char* c, u32 dstsize) {
  const char* parts[] = {a, b, c};
  return concat(dst, dstsize, parts, 3);
}

u32 str_concat4(char* dst, const char* a, const char* b, const char* c, const char* d, u32 dstsize) {
  const char* parts[] = {a, b, c, d};
  return concat(dst, dstsize, parts, 4);
}

u32 str_concat5(char* dst, const char* a, const char* b, const char* c, const char* d, const char* e, u32 dstsize) {
  const char* parts[] = {a, b, c, d, e};
  return concat(dst, dstsize, parts, 5);
}

void str_replacechar(char* text, char from, char to) { replacechar(text, from, to); }
void str_wreplacechar(u16* text, u16 from, u16 to) { replacechar(text, from, to); }

void str_tolower(char* text) {
  for (; *text != 0; text++) *text = lower(*text);
}

void str_trim(char* text) {
  u32 start = 0;
  while (blank_or_tab(text[start])) start++;
  // In a text of blanks only, start already stands on the NUL, so end equals start and the result
  // is empty.
  u32 end = start + str_len(text + start);
  while (end > start && blank_or_tab(text[end - 1])) end--;
  u32 n = end - start;
  // Copying upwards is right for the overlap, as the source index is never below the target.
  for (u32 i = 0; i < n; i++) text[i] = text[start + i];
  text[n] = 0;
}

void str_removeblanks(char* text) {
  u32 out = 0;
  // out never passes p, so no character is overwritten before it is read. Tabs are kept.
  for (const char* p = text; *p != 0 && out < str_maxchars; p++) {
    if (*p != ' ') text[out++] = *p;
  }
  text[out] = 0;
}
