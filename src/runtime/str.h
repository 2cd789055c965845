// Text strings: NUL-terminated UTF-8 (char*) and UTF-16 (u16*) helpers.
//
// Text buffers are 1000 bytes and bounded copies pass str_maxchars (999).
// "narrow" operands are 8-bit texts whose bytes are sign-extended to 16 bits
// before they meet a UTF-16 unit, so only ASCII behaves as one would expect.
// NULL is accepted only where a function says so.
//
// Appending and converting functions that may be fed outside text take the
// size of the destination buffer (bytes or units, terminator included) and
// cut the result so that it fits. For arrays the size is taken from the
// array type: str_cat(buf, src) with char buf[1000] is bounded by 1000.
#pragma once
#include <cstddef>

#include "runtime/types.h"

struct memory;

constexpr u32 str_maxchars = 999;

// ---- length and comparison ----------------------------------------------
u32 str_len(const char* s);                          // NULL gives 0
u32 str_wlen(const u16* s);                          // NULL gives 0
bool str_equal(const char* a, const char* b);        // false when either is NULL
bool str_wequal(const u16* a, const u16* b);         // false when either is NULL
bool str_wequalnarrow(const u16* a, const char* b);  // false when either is NULL
// name has exactly n characters and they equal the first n of token.
bool str_equaltoken(const char* name, const char* token, i32 n);
bool str_startswith(const char* text, const char* prefix);
bool str_startswithn(const char* text, const char* prefix, i32 n);  // n < 1 gives true
bool str_wstartswithnarrow(const u16* text, const char* prefix);
bool str_endswith(const char* text, const char* suffix);  // NULL or empty suffix gives true
// Signed byte order; false for NULL, empty, equal texts and when one is a
// prefix of the other.
bool str_greater(const char* a, const char* b);
// Case-insensitive (ASCII) match with '?' (one character) and '*' (one or
// more characters; a trailing '*' also matches nothing). "*" alone matches
// everything. Both texts are considered up to 999 characters.
bool str_wildcardmatch(const char* pattern, const char* text);

// ---- search --------------------------------------------------------------
const char* str_find(const char* text, const char* pattern);  // empty text/pattern: NULL
const char* str_chr(const char* text, char c);                // c = 0 gives NULL
const u16* str_wchr(const u16* text, char c);                 // c sign-extended
const char* str_rchr(const char* text, char c);               // NULL/empty text: NULL
const char* str_skippast(const char* text, char c);           // after c, else at the NUL
char str_lastchar(const char* text);                          // 0 for NULL/empty
// Characters after the last '.' of the whole path, at most 19, ASCII lower
// case; dst needs 20 bytes and is empty when there is no '.'.
void str_fileext(const char* path, char* dst);

inline char* str_find(char* text, const char* pattern) {
  return const_cast<char*>(str_find(static_cast<const char*>(text), pattern));
}
inline char* str_chr(char* text, char c) { return const_cast<char*>(str_chr(static_cast<const char*>(text), c)); }
inline u16* str_wchr(u16* text, char c) { return const_cast<u16*>(str_wchr(static_cast<const u16*>(text), c)); }
inline char* str_rchr(char* text, char c) { return const_cast<char*>(str_rchr(static_cast<const char*>(text), c)); }
inline char* str_skippast(char* text, char c) {
  return const_cast<char*>(str_skippast(static_cast<const char*>(text), c));
}
// Second names kept for old call sites; same implementation.
inline const char* str_find2(const char* t, const char* p) { return str_find(t, p); }
inline char* str_find2(char* t, const char* p) { return str_find(t, p); }
inline const char* str_chr2(const char* t, char c) { return str_chr(t, c); }
inline char* str_chr2(char* t, char c) { return str_chr(t, c); }
inline const char* str_rchr2(const char* t, char c) { return str_rchr(t, c); }
inline char* str_rchr2(char* t, char c) { return str_rchr(t, c); }

// ---- copying ---------------------------------------------------------------
// At most maxchars characters and a NUL after them (dst needs maxchars + 1).
// NULL dst does nothing. Returns the number of characters copied.
u32 str_copy(char* dst, const char* src, u32 maxchars);
// At most n characters, stops at src's NUL, and always stores a NUL at dst[n].
u32 str_copyn(char* dst, const char* src, u32 n);
u32 str_wcopy(u16* dst, const u16* src, u32 maxchars);
// At most n units, each cut to its low byte; returns the pointer to the NUL.
char* str_wtonarrow(char* dst, const u16* src, u32 n);

// ---- joining (dstsize = whole buffer, terminator included) -----------------
// Each returns the resulting length; NULL dst does nothing and gives 0; NULL
// texts count as empty.
u32 str_cat(char* dst, const char* src, u32 dstsize);
u32 str_addchar(char* dst, char c, u32 dstsize);
u32 str_wcatnarrow(u16* dst, const char* src, u32 dstsize);
u32 str_concat2(char* dst, const char* a, const char* b, u32 dstsize);
u32 str_concat3(char* dst, const char* a, const char* b, const char* c, u32 dstsize);
u32 str_concat4(char* dst, const char* a, const char* b, const char* c, const char* d, u32 dstsize);
u32 str_concat5(char* dst, const char* a, const char* b, const char* c, const char* d, const char* e, u32 dstsize);

template <std::size_t N>
inline u32 str_cat(char (&dst)[N], const char* src) {
  return str_cat(dst, src, static_cast<u32>(N));
}
template <std::size_t N>
inline u32 str_addchar(char (&dst)[N], char c) {
  return str_addchar(dst, c, static_cast<u32>(N));
}
template <std::size_t N>
inline u32 str_wcatnarrow(u16 (&dst)[N], const char* src) {
  return str_wcatnarrow(dst, src, static_cast<u32>(N));
}
template <std::size_t N>
inline u32 str_concat2(char (&dst)[N], const char* a, const char* b) {
  return str_concat2(dst, a, b, static_cast<u32>(N));
}
template <std::size_t N>
inline u32 str_concat3(char (&dst)[N], const char* a, const char* b, const char* c) {
  return str_concat3(dst, a, b, c, static_cast<u32>(N));
}
template <std::size_t N>
inline u32 str_concat4(char (&dst)[N], const char* a, const char* b, const char* c, const char* d) {
  return str_concat4(dst, a, b, c, d, static_cast<u32>(N));
}
template <std::size_t N>
inline u32 str_concat5(char (&dst)[N], const char* a, const char* b, const char* c, const char* d, const char* e) {
  return str_concat5(dst, a, b, c, d, e, static_cast<u32>(N));
}

// ---- in-place edits --------------------------------------------------------
void str_replacechar(char* text, char from, char to);  // NULL does nothing
void str_wreplacechar(u16* text, u16 from, u16 to);    // NULL does nothing
void str_tolower(char* text);
void str_trim(char* text);          // blanks and tabs at both ends
void str_removeblanks(char* text);  // result at most 999 characters
// Replaces every occurrence of find; returns the count. The result is cut
// to textsize - 1 characters (text buffers are 1000 bytes unless told).
// Nothing changes when find is empty or absent.
i32 str_replaceall(memory* m, char* text, const char* find, const char* replace, u32 textsize = 1000);

// ---- numbers (dst needs 12 / 21 / 9 / 17 bytes) ---------------------------
char* str_itoa(i32 v, char* dst);  // each returns the pointer to the NUL
char* str_utoa(u32 v, char* dst);
char* str_u64toa(u64 v, char* dst);
char* str_hex32(u32 v, char* dst);  // upper case, no leading zeros, no prefix
char* str_hex64(u64 v, char* dst);
i32 str_atoi(const char* text);    // blanks, '-', digits; wraps
i32 str_watoi(const u16* text);    // '-', digits; no blank skipping
u32 str_hextoi(const char* text);  // no "0x"
u32 str_hextoin(const char* text, i32 n);
char str_hexdigit(u32 v);

// ---- UTF-8 / UTF-16 --------------------------------------------------------
// One unit as 1-3 bytes and a NUL (dst needs 4 bytes); 0xFFFF gives none.
// Surrogates are encoded one by one. Returns the byte count.
u32 str_utf8encode(u16 unit, char* dst);
// Each unit encoded alone; cut at a whole sequence. Returns the byte count.
u32 str_wtoutf8(const u16* src, char* dst, u32 dstsize);
// Value of the sequence led by b0 (>= 0x80); *extra = bytes used after b0.
// Pass 0 for bytes past the text's end. Invalid, overlong and cut sequences
// give 0xFFFD; sequences of encoded surrogates are accepted, since that is
// how str_wtoutf8 writes characters beyond U+FFFF.
u32 str_utf8decode(u8 b0, u8 b1, u8 b2, u8 b3, u32* extra);
// Whole text into units (characters beyond U+FFFF keep their low 16 bits);
// cut to dstsize - 1 units. Returns the unit count.
u32 str_utf8tow(const char* src, u16* dst, u32 dstsize);
u32 str_utf8towide(u16* dst, const char* src, u32 dstsize);  // NULL dst: nothing
// The byte length of text cut to at most maxbytes without splitting a
// UTF-8 sequence (the whole length when it fits).
u32 str_utf8cut(const char* text, u32 maxbytes);
// Texts from outside in a log line: every control character (below 0x20,
// 0x7F and the UTF-8 form of U+0080..U+009F) is shown as an escape (\n, \r,
// \t, else \xhh per byte), so that such a text can neither start a line of
// its own nor send codes to a terminal. Cut where the next byte or escape
// would not fit in dstsize bytes (NUL included); NULL src is "".
// Returns the bytes written.
u32 str_escapecontrols(char* dst, const char* src, u32 dstsize);
bool str_hascontrols(const char* text);  // NULL gives false
// In place to one byte per character (U+2022 -> 0x95, U+2013 -> '-', else
// the low byte), at most 1023 characters.
void str_utf8toansi(char* text);

template <std::size_t N>
inline u32 str_wtoutf8(const u16* src, char (&dst)[N]) {
  return str_wtoutf8(src, dst, static_cast<u32>(N));
}
template <std::size_t N>
inline u32 str_utf8tow(const char* src, u16 (&dst)[N]) {
  return str_utf8tow(src, dst, static_cast<u32>(N));
}
template <std::size_t N>
inline u32 str_utf8towide(u16 (&dst)[N], const char* src) {
  return str_utf8towide(dst, src, static_cast<u32>(N));
}
