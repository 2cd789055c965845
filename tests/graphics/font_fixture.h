// What the font, text and markup tests share: a writer of tiny synthetic
// vx3 font files, a fixture with a checked memory object and a font cache,
// archives made of named entries, and UTF-16 literals.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "graphics/font.h"
#include "image/image.h"
#include "storage/resources.h"
#include "support/memhooks.h"

using fontbytes = std::vector<u8>;

struct synthglyph {
  u16 code;
  i32 advance;
  i32 w = 0, h = 0, xoff = 0, yoff = 0;
  std::vector<u8> bits = {};                    // w x h
  std::vector<std::pair<u16, i16>> kerns = {};  // previous code, adjustment
};

struct synthfont {
  u16 format = 1;
  u32 lineheight = 10;
  i16 leading = 0;
  u16 space = 4;
  std::string name = "Synth";
  std::vector<synthglyph> glyphs;
};

inline void fonttest_put16(fontbytes& v, size_t at, u32 x) {
  v[at] = u8(x);
  v[at + 1] = u8(x >> 8);
}
inline void fonttest_put32(fontbytes& v, size_t at, u32 x) {
  fonttest_put16(v, at, x & 0xFFFF);
  fonttest_put16(v, at + 2, x >> 16);
}

// The file as the font maker writes it: header, codes, offsets, records.
inline fontbytes fonttest_write(const synthfont& f) {
  const size_t n = f.glyphs.size();
  fontbytes o(130 + 6 * n, 0);
  std::memcpy(o.data(), "vx3 \xCD\xEF", 6);
  fonttest_put16(o, 6, 40);
  fonttest_put16(o, 8, f.lineheight * 64);
  fonttest_put16(o, 10, f.format);
  fonttest_put16(o, 14, u32(n));
  fonttest_put16(o, 18, u16(f.leading));
  fonttest_put16(o, 20, f.space);
  std::strncpy(reinterpret_cast<char*>(&o[32]), f.name.c_str(), 95);
  for (size_t i = 0; i < n; i++) fonttest_put16(o, 128 + 2 * i, f.glyphs[i].code);
  for (size_t i = 0; i < n; i++) {
    const synthglyph& g = f.glyphs[i];
    while (o.size() % 4) o.push_back(0);
    const size_t at = o.size();
    fonttest_put32(o, 130 + 2 * n + 4 * i, u32(at));
    const size_t bm = size_t(g.w) * g.h, padded = (bm + 3) & ~size_t(3);
    const size_t kernat = g.kerns.empty() ? 0 : 64 + padded;
    const size_t rec = 64 + padded + (g.kerns.empty() ? 0 : 4 * (g.kerns.size() + 1));
    o.resize(at + rec, 0);
    const i32 fields[16] = {g.code,      i32(f.lineheight * 64),
                            1,           g.advance,
                            f.space,     i32(rec),
                            i32(bm),     64,
                            i32(kernat), f.leading,
                            0,           0,
                            g.w,         g.h,
                            g.xoff,      g.yoff};
    for (int k = 0; k < 16; k++) fonttest_put32(o, at + 4 * k, u32(fields[k]));
    std::copy(g.bits.begin(), g.bits.end(), o.begin() + at + 64);
    for (size_t k = 0; k < g.kerns.size(); k++)
      fonttest_put32(o, at + kernat + 4 * k, g.kerns[k].first | u32(u16(g.kerns[k].second)) << 16);
  }
  return o;
}

// A solid block glyph: w x h of coverage v with its top row at yoff.
inline synthglyph fonttest_block(u16 code, i32 advance, i32 w, i32 h, i32 yoff, u8 v = 255) {
  synthglyph g{code, advance};
  g.w = w, g.h = h, g.yoff = yoff;
  g.bits.assign(size_t(w) * h, v);
  return g;
}

// A fixed-advance font: every printable ASCII character a block of 8 x 7
// pixels above the baseline advancing 8, line height 10, leading 2.
inline synthfont fonttest_fixed(const char* name = "Fixed") {
  synthfont f;
  f.name = name;
  f.lineheight = 10;
  f.leading = 2;
  f.space = 8;
  for (u16 c = 32; c < 127; c++) f.glyphs.push_back(c == ' ' ? synthglyph{c, 8} : fonttest_block(c, 8, 8, 7, -7));
  return f;
}

inline const u16* W(const char16_t* s) { return reinterpret_cast<const u16*>(s); }
inline const u16* W(const std::u16string& s) { return reinterpret_cast<const u16*>(s.c_str()); }

// An archive of named entries (kept alive by the caller's vector).
inline std::vector<u8> fonttest_archive(memory* m,
                                        const std::vector<std::pair<std::string, std::vector<u8>>>& entries) {
  std::vector<resinput> in;
  for (auto& e : entries) in.push_back({e.first.c_str(), e.second.data(), u32(e.second.size())});
  u32 len = 0;
  u8* a = resources_pack(m, in.data(), u32(in.size()), &len);
  std::vector<u8> out(a, a + len);
  memory_free(m, a);
  return out;
}

struct fonttest_fixture : memhooks_fixture {
  fontcache c{};
  void SetUp() override {
    memhooks_fixture::SetUp();
    font_initcache(&c, &m);
  }
  void TearDown() override {
    font_freecache(&c);
    pool_freeall(&c.pl);
    memhooks_fixture::TearDown();
  }
  u32 load(const fontbytes& f, const char* filename) { return font_load(&c, f.data(), u32(f.size()), filename); }
  void usearchive(const std::vector<u8>& a) {
    c.archive = a.data();
    c.archivelen = u32(a.size());
  }
};
