// The two run-length codes of the vx3 image file: the byte code's exact
// choices (stored files are compared byte for byte) and the 4-bit code.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codecs/vx3img.h"

namespace {

using bytes = std::vector<u8>;

bytes rep(u32 n, u8 v) { return bytes(n, v); }
bytes cat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
bytes seq(u32 from, u32 n) {
  bytes s;
  for (u32 i = 0; i < n; i++) s.push_back(static_cast<u8>(from + i));
  return s;
}

// Encodes at stride 1 and trims the buffer to the end pointer the encoder returns. The buffer
// holds one and a half times the input plus two bytes, so empty input still has room, and it must
// then shrink to nothing.
bytes encode1(const bytes& v) {
  bytes out(v.size() * 3 / 2 + 2);
  u8* end = vx3img_rleencode1(nullptr, out.data(), v.data(), static_cast<u32>(v.size()));
  EXPECT_LE(end - out.data(), static_cast<long>(out.size())) << "over the worst case";
  out.resize(end - out.data());
  return out;
}

// The byte code at stride 1, 2 and 4 decodes back to the values and uses
// every byte of its code.
void roundtrip(const bytes& v, const bytes& code) {
  const u32 n = static_cast<u32>(v.size());
  for (u32 stride : {1u, 2u, 4u}) {
    // Both buffers start as 0x5A, in the gaps between values and in one byte past the end.
    // Comparing them whole at the end therefore also proves that the decoder writes only its own
    // stride positions and nothing beyond the last value.
    bytes spread(v.size() * stride + 1, 0x5A), back(v.size() * stride + 1, 0x5A);
    for (u32 i = 0; i < n; i++) spread[i * stride] = v[i];
    bytes again(code.size() + 8);
    u8* e = stride == 1   ? vx3img_rleencode1(nullptr, again.data(), spread.data(), n)
            : stride == 2 ? vx3img_rleencode2(nullptr, again.data(), spread.data(), n)
                          : vx3img_rleencode4(nullptr, again.data(), spread.data(), n);
    // An ASSERT here leaves only this helper, so the calling test goes on with its next case.
    ASSERT_EQ(bytes(again.data(), e), code) << "stride " << stride;
    const u8* end = code.data() + code.size();
    const u8* d = stride == 1   ? vx3img_rledecode1(nullptr, code.data(), end, back.data(), n)
                  : stride == 2 ? vx3img_rledecode2(nullptr, code.data(), end, back.data(), n)
                                : vx3img_rledecode4(nullptr, code.data(), end, back.data(), n);
    // The decoder returns the place where it stopped reading, so this fails if it leaves code
    // bytes unread.
    ASSERT_EQ(d, end) << "stride " << stride;
    EXPECT_EQ(back, spread) << "stride " << stride;
  }
}

TEST(Vx3Rle, ByteCodeVectors) {
  const u8 v = 7, w = 9;
  // A lead byte below 0x80 is a run count followed by one value; 0x80 + n is followed by n literal
  // values. Both counts stop at 127, so 300 equal values become 127 + 127 + 46 (0x2E). A run that
  // reaches exactly 127 before another value leaves an empty record (0, v), while a 128th equal
  // value makes it (1, v). A pair is split: in 1 2 3 3 4 the first 3 ends one literal and the
  // second 3 opens the next.
  struct vec {
    const char* name;
    bytes values, code;
  } cases[] = {
      {"300 equal", rep(300, v), {0x7F, v, 0x7F, v, 0x2E, v}},
      {"127 equal then another", cat(rep(127, v), {w}), {0x7F, v, 0x00, v, 0x01, w}},
      {"one value", {v}, {0x01, v}},
      {"two values", {1, 2}, {0x82, 1, 2}},
      {"a pair closes a literal", {1, 2, 3, 3, 4}, {0x83, 1, 2, 3, 0x82, 3, 4}},
      {"128 equal", rep(128, v), {0x7F, v, 0x01, v}},
      {"nothing", {}, {}},
      // 127 literals flushed, then an equal pair: the lone 0x80.
      {"literal of 127 then a pair", cat(seq(0, 127), {126, 126}), cat(cat({0xFF}, seq(0, 127)), {0x80, 0x02, 126})},
      {"a b b c c", {1, 2, 2, 3, 3}, {0x82, 1, 2, 0x82, 2, 3, 0x01, 3}},
  };
  for (const vec& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode1(c.values), c.code);
    roundtrip(c.values, c.code);
  }
}

TEST(Vx3Rle, ByteCodeRoundTripOfRunsAndLiterals) {
  // The fixed seed makes each run of the test produce the same inputs, so a failing round number
  // can be repeated.
  std::mt19937 rng(18);
  for (u32 round = 0; round < 400; round++) {
    bytes v;
    const u32 target = rng() % 401;
    while (v.size() < target) {
      // The lengths sit around the 127 limit of one record, and 254 is exactly two full records.
      static const u32 lens[] = {1, 2, 3, 126, 127, 128, 254};
      const u32 n = lens[rng() % 7];
      if (rng() % 2) {
        bytes r = rep(n, static_cast<u8>(rng()));
        v.insert(v.end(), r.begin(), r.end());
      } else {
        // The step from the previous value is 1 to 200, never 0 modulo 256, so neighbours always
        // differ and the stretch holds no accidental run.
        for (u32 i = 0; i < n; i++) v.push_back(static_cast<u8>(v.empty() ? 0 : v.back() + 1 + rng() % 200));
      }
    }
    // The last piece may overshoot the target, and cutting it back also gives final runs and
    // literals of odd lengths.
    v.resize(target);
    SCOPED_TRACE(round);
    // The stride 1 code serves as the expected code, so strides 2 and 4 have to make the same
    // choices byte for byte.
    roundtrip(v, encode1(v));
  }
}

// The 4-bit code: stride 4, high nibbles in, v * 17 out.
TEST(Vx3Rle, NibbleCodeVectors) {
  // The high nibble of a code byte is the run length minus one and the low nibble is the value.
  // Sixteen fives fit in 0xF5, and the seventeenth needs a byte of its own, 0x05.
  struct vec {
    const char* name;
    bytes values, code;
  } cases[] = {
      {"sixteen equal", rep(16, 5), {0xF5}},
      {"seventeen equal", rep(17, 5), {0xF5, 0x05}},
      {"fifteen alone", {15}, {0x0F}},
      {"fifteen in a run", rep(3, 15), {0x2F}},
      {"mixed", {1, 1, 2, 3, 3, 3}, {0x11, 0x02, 0x23}},
  };
  for (const vec& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 n = static_cast<u32>(c.values.size());
    bytes px(n * 4, 0), back(n * 4, 0x33);
    // The 9 in the low nibble is noise that the encoder must ignore: value 5 is stored as 0x59 and
    // still has to code as 5.
    for (u32 i = 0; i < n; i++) px[i * 4] = static_cast<u8>(c.values[i] << 4 | 9);
    bytes code(n + 1);
    code.resize(vx3img_nibbleencode(nullptr, code.data(), px.data(), n) - code.data());
    EXPECT_EQ(code, c.code);
    ASSERT_EQ(vx3img_nibbledecode(nullptr, code.data(), code.data() + code.size(), back.data(), n),
              code.data() + code.size());
    for (u32 i = 0; i < n; i++) EXPECT_EQ(back[i * 4], c.values[i] * 17);
    // The low-nibble form keeps the high nibble already there.
    for (u32 i = 0; i < n; i++) px[i * 4] = static_cast<u8>(0xA0 | c.values[i]);
    bytes low(n + 1);
    low.resize(vx3img_nibbleencodelow(nullptr, low.data(), px.data(), n) - low.data());
    EXPECT_EQ(low, c.code);
    // Each target byte starts with 5 in its high nibble, so decoding value 3 must give 0x53, not
    // 0x03 or 0x33.
    for (u32 i = 0; i < n; i++) back[i * 4] = 0x50;
    vx3img_nibbledecodelow(nullptr, low.data(), low.data() + low.size(), back.data(), n);
    for (u32 i = 0; i < n; i++) EXPECT_EQ(back[i * 4], 0x50 | c.values[i]);
  }
}

TEST(Vx3Rle, NibbleRowsAndQuads) {
  // Two rows of four pixels, channel 0 only.
  const u8 top[4] = {0x10, 0x30, 0xF0, 0x70}, below[4] = {0x30, 0x30, 0xE0, 0x00};
  // A row is 4 pixels of 4 bytes, so the second row starts at byte 16.
  bytes px(32, 0);
  for (u32 i = 0; i < 4; i++) {
    px[i * 4] = top[i];
    px[16 + i * 4] = below[i];
  }
  bytes code(8);
  code.resize(vx3img_nibbleencoderows(nullptr, code.data(), px.data(), 4) - code.data());
  EXPECT_EQ(code, (bytes{0x02, 0x03, 0x0E, 0x03}));  // (1+3)/2, (3+3)/2, (15+14)/2, (7+0)/2
  // The buffer was trimmed to the four bytes of the first code and needs its room back before the
  // next encoder writes.
  code.resize(8);
  code.resize(vx3img_nibbleencodequads(nullptr, code.data(), px.data(), 4) - code.data());
  EXPECT_EQ(code, (bytes{0x02, 0x09}));  // (1+3+3+3)>>2, (15+7+14+0)>>2
  bytes back(16, 0);
  // Each decoded value fills two neighbouring pixels, so the two code bytes cover a row of four: 2
  // becomes 0x22 twice and 9 becomes 0x99 twice.
  vx3img_nibbledecode2x(nullptr, code.data(), code.data() + code.size(), back.data(), 4);
  EXPECT_EQ(back[0], 0x22);
  EXPECT_EQ(back[4], 0x22);
  EXPECT_EQ(back[8], 0x99);
  EXPECT_EQ(back[12], 0x99);
}

// Records that write nothing are accepted; a run or literal past the count,
// or data that ends early, is refused.
TEST(Vx3Rle, DecoderBounds) {
  // In the first case 0x00 1 is an empty run and 0x80 an empty literal with no value after it;
  // only 0x02 4 produces output, and its two values meet the count exactly.
  struct vec {
    const char* name;
    bytes code;
    u32 count;
    bool ok;
  } cases[] = {
      {"(0, v) and 0x80 write nothing", {0x00, 1, 0x80, 0x02, 4}, 2, true},
      {"run past the count", {0x03, 1}, 2, false},
      {"literal past the count", {0x83, 1, 2, 3}, 2, false},
      {"literal past the data", {0x84, 1, 2}, 4, false},
      {"run value missing", {0x02}, 2, false},
      {"data ends early", {0x01, 1}, 2, false},
  };
  for (const vec& c : cases) {
    SCOPED_TRACE(c.name);
    bytes out(c.count, 0);
    const u8* end = c.code.data() + c.code.size();
    EXPECT_EQ(vx3img_rledecode1(nullptr, c.code.data(), end, out.data(), c.count) != nullptr, c.ok);
  }
  const bytes runpast = {0x21};  // a 4-bit run of 3 where 2 are wanted
  bytes out(8, 0);
  EXPECT_EQ(vx3img_nibbledecode(nullptr, runpast.data(), runpast.data() + 1, out.data(), 2), nullptr);
  // Begin and end are the same pointer here: no data at all while two values are still wanted must
  // also give null.
  EXPECT_EQ(vx3img_nibbledecode(nullptr, runpast.data(), runpast.data(), out.data(), 2), nullptr);
}

}  // namespace
