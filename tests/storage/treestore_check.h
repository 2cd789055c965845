// Test helpers for the tree store: a reader of the file format written
// from the layout alone (it does not use the store's code), the invariants
// every store file must keep.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace tscheck {

// Assembles an n-byte little-endian number by starting at the highest byte and shifting down to
// the lowest: the bytes 40 0A with n = 2 give 0x0A40, that is 2624. The caller keeps at + n within
// f.
inline uint64_t rd(const std::string& f, uint64_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(f[at + i]);
  return v;
}

// The inverse of rd: the low byte goes first, bits of v above n bytes are dropped, and the string
// keeps its length.
inline void wr(std::string& f, uint64_t at, int n, uint64_t v) {
  for (int i = 0; i < n; i++, v >>= 8) f[at + i] = static_cast<char>(v & 0xFF);
}

// One directory record in decoded form. Type 0 marks an unused record; next and child are indexes
// into the same table, not file offsets.
struct entry {
  uint32_t id, value, type;
  uint64_t blockoffset;
  uint32_t blocksize, next, child;
};

struct image {
  std::string f;
  uint64_t diroffset = 0, dircount = 0, freeoffset = 0, freecount = 0;
  // Records are 40 bytes apart; bytes 12 to 15 and 36 to 39 of each are not decoded. The 64-bit
  // factor keeps the product from wrapping at a large index.
  entry e(uint32_t i) const {
    uint64_t a = diroffset + 40ull * i;
    return {static_cast<uint32_t>(rd(f, a, 4)),      static_cast<uint32_t>(rd(f, a + 4, 4)),
            static_cast<uint32_t>(rd(f, a + 8, 4)),  rd(f, a + 16, 8),
            static_cast<uint32_t>(rd(f, a + 24, 4)), static_cast<uint32_t>(rd(f, a + 28, 4)),
            static_cast<uint32_t>(rd(f, a + 32, 4))};
  }
  // A slot takes 16 bytes, and an offset of 0 marks it as empty whatever its size says.
  uint64_t freeoff(uint32_t j) const { return rd(f, freeoffset + 16ull * j, 8); }
  uint32_t freesize(uint32_t j) const { return static_cast<uint32_t>(rd(f, freeoffset + 16ull * j + 8, 4)); }
};

inline image load(const std::string& path) {
  image im;
  im.f = testutil_readfile(path);
  // A file too short for a header leaves both counts at 0, so loops over the tables do nothing.
  if (im.f.size() >= 64) {
    im.diroffset = rd(im.f, 8, 8);
    // Only the low half of the 8-byte field is the count.
    im.dircount = rd(im.f, 16, 8) & 0xFFFFFFFF;
    im.freeoffset = rd(im.f, 24, 8);
    im.freecount = rd(im.f, 32, 8) & 0xFFFFFFFF;
  }
  return im;
}

// Every store file: the header names the format; tables, blocks and free
// regions lie inside the file and never share a byte; links stay in the
// table; the space accounting is within the rebuild threshold.
inline ::testing::AssertionResult sound(const std::string& path, uint64_t slack = 65536) {
  image im = load(path);
  const std::string& f = im.f;
  if (f.size() < 4096 || f.compare(0, 6, "vx3 \xCD\xEF") != 0 || f[6] != 0x25)
    return ::testing::AssertionFailure() << "bad header or short file (" << f.size() << " bytes)";
  uint64_t size = f.size();
  struct region {
    uint64_t at, len;
    std::string what;
  };
  std::vector<region> r;
  r.push_back({0, 64, "header"});
  r.push_back({im.diroffset, 40 * im.dircount, "directory"});
  r.push_back({im.freeoffset, 16 * im.freecount, "free table"});
  uint64_t freebytes = 0, blocks = 0;
  for (uint32_t j = 0; j < im.freecount; j++)
    if (im.freeoff(j)) {
      r.push_back({im.freeoff(j), im.freesize(j), "free " + std::to_string(j)});
      freebytes += im.freesize(j);
    }
  for (uint32_t i = 0; i < im.dircount; i++) {
    entry e = im.e(i);
    // Links are checked before the type, so unused records must keep theirs inside the table too.
    if (e.next >= im.dircount || e.child >= im.dircount)
      return ::testing::AssertionFailure() << "entry " << i << " links outside the table";
    if (e.type == 0) continue;
    // The size counts even when the record has no block offset; only a block with both can collide
    // with another region.
    blocks += e.blocksize;
    if (e.blockoffset && e.blocksize) r.push_back({e.blockoffset, e.blocksize, "block of " + std::to_string(i)});
  }
  for (auto& x : r)
    if (x.at + x.len > size) return ::testing::AssertionFailure() << x.what << " ends past the file";
  // Once sorted by start, comparing neighbours is enough to find an overlap. Regions may touch:
  // the header ends at 64, where a new store's directory begins.
  std::sort(r.begin(), r.end(), [](const region& a, const region& b) { return a.at < b.at; });
  for (size_t k = 1; k < r.size(); k++)
    if (r[k - 1].at + r[k - 1].len > r[k].at)
      return ::testing::AssertionFailure() << r[k - 1].what << " overlaps " << r[k].what;
  uint64_t used = size - freebytes;
  uint64_t expected = 16 * im.freecount + 40 * im.dircount + 4096 + blocks;
  // Only an excess fails. A new 8192-byte store with 4096 bytes free uses 4096 against an expected
  // 1024 + 2560 + 4096 = 7680 and passes; testing used > expected first keeps the unsigned
  // difference from wrapping. A slack of ~0 turns this check off.
  if (used > expected && used - expected > slack)
    return ::testing::AssertionFailure() << "accounting off: used " << used << " expected " << expected;
  return ::testing::AssertionSuccess();
}

}  // namespace tscheck
