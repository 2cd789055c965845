// The shared block pieces: the inverse transform bit for bit against an
// independent decoder (djpeg reading baseline files written here), its scalar
// and vector forms against each other, both forward transforms against a
// double-precision DCT, the block coefficient byte code and the plane coder.
#include "codecs/dct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codecs/vx3img.h"
#include "runtime/bytebuf.h"
#include "runtime/memory.h"
#include "support/memhooks.h"
#include "support/testutil.h"

namespace {

using bytes = std::vector<u8>;
using block16 = std::vector<i16>;  // 64 values, zigzag order

// ---- a test-only writer of greyscale baseline JPEG files --------------------------
// The example Huffman tables of ISO/IEC 10918-1 Annex K (luminance DC and AC).
const u8 kDcBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const u8 kDcVals[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const u8 kAcBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D};
const u8 kAcVals[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3,
    0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
    0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
    0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};

// Both arrays are indexed by the symbol, not by the order of the codes; a length of 0 marks a
// symbol without a code.
struct huffcode {
  u32 code[256] = {};
  u32 len[256] = {};
};

// Gives out codes in rising order: within a length the code counts up, and stepping to the next
// length appends a zero bit. With the DC table symbol 0 gets 00, symbols 1 to 5 get 010 to 110,
// and symbol 6 gets 1110.
huffcode makecodes(const u8* bits, const u8* vals) {
  huffcode h;
  u32 code = 0, k = 0;
  for (u32 l = 1; l <= 16; l++, code <<= 1)
    for (u32 i = 0; i < bits[l - 1]; i++, code++) {
      h.code[vals[k]] = code;
      h.len[vals[k]] = l;
      k++;
    }
  return h;
}

// The number of bits in the magnitude of v, whatever its sign: 0 gives 0, 5 and -5 give 3, 255
// gives 8.
u32 category(i32 v) {
  u32 m = static_cast<u32>(v < 0 ? -v : v), n = 0;
  for (; m != 0; m >>= 1) n++;
  return n;
}

// The symbol's code, then the value in size bits. A negative value goes out as v + 2^size - 1, so
// its top bit is 0: -5 in 3 bits is 2 (010), while 5 is 101. Size 0 writes the code alone, as a
// zero DC difference, a run of 16 zeros and an end of block need.
void putvalue(bitwriter* bw, const huffcode& h, u32 symbol, i32 v, u32 size) {
  bitwriter_putbits(bw, h.code[symbol], h.len[symbol]);
  if (size != 0) bitwriter_putbits(bw, static_cast<u32>(v < 0 ? v + (1 << size) - 1 : v), size);
}

// The length is big-endian and counts its own two bytes but not the marker: the 65 bytes of a
// quantiser table are announced as 67. The body must stay below 65534 bytes for the length to fit.
void segment(bytes& f, u8 marker, const bytes& body) {
  f.push_back(0xFF);
  f.push_back(marker);
  f.push_back(static_cast<u8>((body.size() + 2) >> 8));
  f.push_back(static_cast<u8>(body.size() + 2));
  f.insert(f.end(), body.begin(), body.end());
}

// cols x rows blocks (zigzag-order quantised coefficients, DC below 1024 and
// AC below 1024 in magnitude) and a quantiser table in scan order.
bytes jpegfile(memory* m, const std::vector<block16>& blocks, u32 cols, const u16* qtable) {
  // The number of blocks must be a multiple of cols: the frame header takes its height from this
  // quotient, while the scan below writes every block.
  const u32 rows = static_cast<u32>(blocks.size()) / cols;
  bytes f = {0xFF, 0xD8};
  bytes dqt = {0x00};
  // An 8-bit table, so entries must lie in 1 to 255; a larger one would lose its high bits here
  // while ours() still used it whole.
  for (u32 i = 0; i < 64; i++) dqt.push_back(static_cast<u8>(qtable[i]));
  segment(f, 0xDB, dqt);
  segment(f, 0xC0,
          {8, static_cast<u8>(rows * 8 >> 8), static_cast<u8>(rows * 8), static_cast<u8>(cols * 8 >> 8),
           static_cast<u8>(cols * 8), 1, 1, 0x11, 0});
  bytes dht = {0x00};
  dht.insert(dht.end(), kDcBits, kDcBits + 16);
  dht.insert(dht.end(), kDcVals, kDcVals + 12);
  dht.push_back(0x10);
  dht.insert(dht.end(), kAcBits, kAcBits + 16);
  dht.insert(dht.end(), kAcVals, kAcVals + 162);
  segment(f, 0xC4, dht);
  segment(f, 0xDA, {1, 1, 0x00, 0, 63, 0});
  const huffcode dc = makecodes(kDcBits, kDcVals), ac = makecodes(kAcBits, kAcVals);
  bitwriter bw;
  bitwriter_init(&bw, m);
  // In JPEG scan data a 0xFF must be followed by a zero byte, or the decoder takes it for a
  // marker. Stuffing is therefore switched on before the first bit is put.
  bw.stuff = 1;
  i32 pred = 0;
  for (const block16& b : blocks) {
    // DCs are coded as the difference to the block before, the first against 0: 50, 50, 47 go out
    // as 50, 0, -3. With DCs below 1024 in magnitude a difference is at most 2046, which is 11
    // bits, the largest category in the DC table.
    const i32 diff = b[0] - pred;
    pred = b[0];
    putvalue(&bw, dc, category(diff), diff, category(diff));
    u32 run = 0;
    for (u32 i = 1; i < 64; i++) {
      if (b[i] == 0) {
        run++;
        continue;
      }
      // A symbol has four bits for the run, so each full 16 zeros go out as 0xF0 first: 35 zeros
      // become two of them and a run of 3, which with a 2-bit value makes the symbol 0x32.
      for (; run > 15; run -= 16) putvalue(&bw, ac, 0xF0, 0, 0);
      const u32 size = category(b[i]);
      putvalue(&bw, ac, run << 4 | size, b[i], size);
      run = 0;
    }
    // An end of block is written only when zeros are left over. A block whose last coefficient is
    // set has filled all 64 positions, and the decoder goes straight on to the next block.
    if (run != 0) putvalue(&bw, ac, 0x00, 0, 0);
  }
  bitwriter_flush(&bw, 1);
  f.insert(f.end(), bw.data, bw.data + bw.byteindex);
  bitwriter_free(&bw);
  f.push_back(0xFF);
  f.push_back(0xD9);
  return f;
}

// djpeg's greyscale samples of the file; empty when it cannot run.
bytes djpeg(const testutil_tempdir& dir, const bytes& jpeg, u32 w, u32 h) {
  testutil_writefile(dir.file("t.jpg"), std::string(jpeg.begin(), jpeg.end()));
  const std::string cmd =
      "djpeg -dct int -grayscale -pnm -outfile '" + dir.file("t.pgm") + "' '" + dir.file("t.jpg") + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  const std::string pgm = testutil_readfile(dir.file("t.pgm"));
  // The header and the total size must match exactly, so a file decoded to other dimensions also
  // comes back empty and fails the caller's assertion instead of being compared out of step.
  const std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  if (pgm.compare(0, head.size(), head) != 0 || pgm.size() != head.size() + size_t(w) * h) return {};
  return bytes(pgm.begin() + static_cast<long>(head.size()), pgm.end());
}

// Our samples of the same blocks: per-position quantiser, +128, clamped.
bytes ours(const std::vector<block16>& blocks, u32 cols, const u16* qtable, bool* inrange) {
  const u32 rows = static_cast<u32>(blocks.size()) / cols;
  bytes px(size_t(cols) * 8 * rows * 8);
  *inrange = true;
  for (size_t n = 0; n < blocks.size(); n++) {
    i32 b[64], ws[64];
    dct_dequantise(blocks[n].data(), qtable, 0, b);
    dct_idctcore(b, ws);
    // Tested before the bias and the clamp, since the clamp would hide an overshoot. A single
    // sample outside -511 to 383 makes the caller leave out the whole set.
    for (i32 v : b) *inrange = *inrange && v > -512 && v < 384;
    // A row of blocks takes 8 lines of cols * 8 samples, hence 64 * cols. With 8 columns block 10
    // is in row 1, column 2 and starts at 512 + 16 = 528.
    dct_storeclamped(b, px.data() + (n / cols) * 64 * cols + (n % cols) * 8, cols * 8, 8, 8, 128);
  }
  return px;
}

// ---- a double-precision orthonormal DCT -------------------------------------------
void refdct(const i32* x, double* out) {
  for (u32 u = 0; u < 8; u++)
    for (u32 v = 0; v < 8; v++) {
      double s = 0;
      for (u32 r = 0; r < 8; r++)
        for (u32 c = 0; c < 8; c++)
          s += x[r * 8 + c] * std::cos((2 * r + 1) * u * M_PI / 16) * std::cos((2 * c + 1) * v * M_PI / 16);
      // These factors make the transform orthonormal: a flat block of value v gives 64v / 8 = 8v
      // at position 0. The tests of the forward transforms measure their scales against this.
      const double cu = u == 0 ? std::sqrt(0.125) : 0.5, cv = v == 0 ? std::sqrt(0.125) : 0.5;
      out[u * 8 + v] = cu * cv * s;
    }
}

// Random, two-level and smooth 8-bit blocks.
void sampleblock(std::mt19937& rng, u32 kind, i32* x) {
  // All four parameters are drawn whatever the kind, though not every kind uses them. Adding or
  // moving a draw changes every later block of a seeded test.
  const i32 a = static_cast<i32>(rng() % 256), b = static_cast<i32>(rng() % 256);
  const double fx = (rng() % 1000) / 1000.0, fy = (rng() % 1000) / 1000.0;
  for (u32 i = 0; i < 64; i++) {
    const u32 r = i / 8, c = i % 8;
    switch (kind % 3) {
      case 0: x[i] = static_cast<i32>(rng() % 256); break;
      // Slanted stripes: a where the sum modulo 11 is 0 to 4, b elsewhere. The hard edges put
      // energy into high frequencies, which the smooth kind hardly does.
      case 1: x[i] = (r * 3 + c * 5 + static_cast<u32>(a)) % 11 < 5 ? a : b; break;
      default: x[i] = static_cast<i32>(127.5 + 127.5 * std::sin(fx * r + fy * c + a)); break;
    }
  }
}

// ---- the inverse transform ----------------------------------------------------------
struct DctOracle : memhooks_fixture {};

// Each set of blocks is written as a JPEG file and decoded by djpeg, and the samples are compared
// with those of ours(). Every set holds a multiple of 8 blocks, because the picture is laid out 8
// blocks wide.
TEST_F(DctOracle, InverseTransformEqualsDjpegBitForBit) {
  testutil_tempdir dir("dctjpeg");
  ASSERT_TRUE(dir.made());
  std::mt19937 rng(6120);
  struct fileset {
    const char* name;
    std::vector<block16> blocks;
    u16 q[64];
  };
  std::vector<fileset> sets;
  // Quantised forward transforms of 8-bit blocks (level-shifted), with random
  // tables and with flat tables from 1 to 255.
  for (u32 t = 0; t < 12; t++) {
    fileset s{"forward transforms", {}, {}};
    // The first six tables are random; the flat ones are 1, 55, 101, 155, 201 and 255.
    for (u32 i = 0; i < 64; i++) s.q[i] = static_cast<u16>(t < 6 ? 1 + rng() % 255 : (t - 6) * 50 + 1 + t % 2 * 4);
    dctctx c;
    for (u32 n = 0; n < 96; n++) {
      i32 x[64];
      sampleblock(rng, n, x);
      for (i32& v : x) v -= 128;
      dct_fdct(&c, x);
      block16 b(64);
      for (u32 i = 0; i < 64; i++) {
        // dct_fdct gives 8 times the orthonormal values, so the divisor is 8 times the quantiser.
        // Its output is in row order and is read through dct_zigzag, while q is already in scan
        // order. The clamp keeps to the limit of jpegfile: a flat black block at quantiser 1 would
        // give -1024.
        const double v = std::round(x[dct_zigzag[i]] / (8.0 * s.q[i]));
        b[i] = static_cast<i16>(std::max(-1023.0, std::min(1023.0, v)));
      }
      s.blocks.push_back(b);
    }
    sets.push_back(s);
  }
  // DC-only blocks, and one AC value at each of the 64 positions.
  fileset dconly{"dc only", {}, {}};
  for (u32 i = 0; i < 64; i++) dconly.q[i] = static_cast<u16>(1 + i * 3);
  // 67 blocks with DCs from -511 to 511. Five zero blocks are added after them to fill the ninth
  // row of 8.
  for (i32 d = -1023; d <= 1023; d += 31) {
    block16 b(64, 0);
    b[0] = static_cast<i16>(d / 2);
    dconly.blocks.push_back(b);
  }
  while (dconly.blocks.size() % 8 != 0) dconly.blocks.push_back(block16(64, 0));
  sets.push_back(dconly);
  for (i32 v : {-60, -7, 1, 5, 40}) {
    fileset one{"one value per position", {}, {}};
    for (u32 i = 0; i < 64; i++) one.q[i] = static_cast<u16>(1 + (i * 7) % 9);
    for (u32 p = 0; p < 64; p++) {
      block16 b(64, 0);
      b[p] = static_cast<i16>(v);
      // A small DC beside the tested value, so that the AC does not stand alone in the block; at
      // position 0 the tested value is itself the DC.
      if (p != 0) b[0] = static_cast<i16>(p % 5);
      one.blocks.push_back(b);
    }
    sets.push_back(one);
  }
  u32 compared = 0;
  for (const fileset& s : sets) {
    SCOPED_TRACE(s.name);
    const u32 cols = 8, rows = static_cast<u32>(s.blocks.size()) / cols;
    bool inrange = false;
    const bytes mine = ours(s.blocks, cols, s.q, &inrange);
    if (!inrange) continue;  // djpeg wraps where we clamp
    const bytes theirs = djpeg(dir, jpegfile(&m, s.blocks, cols, s.q), cols * 8, rows * 8);
    ASSERT_FALSE(theirs.empty()) << "djpeg (libjpeg-turbo-progs) did not decode the file";
    for (size_t i = 0; i < mine.size(); i++) {
      // The sample index is turned back into a block and a pixel for the message: in a picture 64
      // samples wide, index 700 is x 60, y 10, which is block 15, pixel 4,2.
      const size_t x = i % (cols * 8), y = i / (cols * 8);
      ASSERT_EQ(int(mine[i]), int(theirs[i]))
          << "block " << (y / 8) * cols + x / 8 << " pixel " << x % 8 << "," << y % 8;
    }
    compared++;
  }
  // Guards against a test that passes because everything was skipped: of the 12 + 1 + 5 = 18 sets
  // at least 16 must really have been compared.
  EXPECT_GE(compared, sets.size() - 2) << "too few sets stayed within djpeg's range";
}

TEST(Dct, ScalarAndVectorTransformsAgree) {
#if defined(__SSE2__)
  std::mt19937 rng(2);
  for (u32 n = 0; n < 100000; n++) {
    i32 a[64], b[64], wa[64], wb[64];
    const u32 kind = n % 4;
    for (u32 i = 0; i < 64; i++) {
      i32 v = static_cast<i32>(rng());  // the whole 32-bit range: both must wrap alike
      if (kind == 1) v %= 4096;
      if (kind == 2) v = i == 0 || rng() % 8 == 0 ? v % 100000 : 0;  // sparse, DC-only columns
      if (kind == 3) v = i % 8 == 0 ? v : 0;                         // every column DC-only
      a[i] = b[i] = v;
    }
    // Both forms work in place on equal copies, each with its own work array. Only the results are
    // compared; what is left in the work arrays may differ.
    dct_idctcore_scalar(a, wa);
    dct_idctcore_sse2(b, wb);
    for (u32 i = 0; i < 64; i++) ASSERT_EQ(a[i], b[i]) << "block " << n << " index " << i;
  }
#else
  GTEST_SKIP() << "no vector form in this build";
#endif
}

TEST(Dct, TransformAndStoreEqualTheScalarOne) {
  // Values below 1100 (the column pass stays inside 16 bits), sparse
  // blocks, the whole 16-bit range (the column pass leaves 16 bits and the
  // rows take 32), blocks of the top-left 4 x 4 and, for the 32-bit entry,
  // values past 16 bits; both biases, a line length above 8 with guard
  // bytes around the 8 x 8 written. The quantised entry (as chosen for this
  // processor, and its 128-bit form alone) takes coefficients and a
  // quantiser whose products are those values, past 16 bits too.
  std::mt19937 rng(4);
  for (u32 n = 0; n < 120000; n++) {
    alignas(16) i16 in[64], coef[64], quant[64];
    i32 a[64], wa[64], b[64];
    const u32 kind = n % 6;
    bool four = true;
    for (u32 i = 0; i < 64; i++) {
      const i32 r = static_cast<i32>(rng() % 65536) - 32768;
      i32 v = r;
      if (kind == 1) v = r % 1100;
      if (kind == 2) v = i == 0 || rng() % 8 == 0 ? r % 4000 : 0;
      if (kind == 3) v = i < 16 ? r / (1 + static_cast<i32>(i) * 3) : 0;
      if (kind == 4) v = rng() % 4 == 0 ? r * 9 : r % 900;
      if (kind == 5) v = i / 8 < 4 && i % 8 < 4 ? r % 2000 : 0;
      const i32 q = 1 + static_cast<i32>(rng() % (kind == 4 ? 255 : 24));
      // The division cuts towards zero and the clamp keeps the coefficient in 16 bits, so
      // coefficient times quantiser need not give v back: 1000 with quantiser 24 becomes 41 and
      // then 984.
      coef[i] = static_cast<i16>(std::clamp(v / q, -32768, 32767));
      quant[i] = static_cast<i16>(q);
      // The short form, called with 4, may be asked for only when every coefficient outside the
      // top-left 4 x 4 is zero. One nonzero value there switches this block to the full 8.
      if (coef[i] != 0 && (i / 8 >= 4 || i % 8 >= 4)) four = false;
      in[i] = static_cast<i16>(v);
      a[i] = b[i] = v;
    }
    dct_idctcore_scalar(a, wa);
    // The quantised entries get a reference of their own, made from the products as they really
    // are and not from v. They are formed in 32 bits, where they can pass the 16-bit range.
    i32 aq[64], waq[64];
    for (u32 i = 0; i < 64; i++) aq[i] = coef[i] * quant[i];
    dct_idctcore_scalar(aq, waq);
    const i32 bias = n % 2 ? 128 : 0;
    for (u32 entry = 0; entry < 4; entry++) {
      if (entry == 0 && kind == 4) continue;  // not 16-bit values
      u8 out[10 * 13];
      memset(out, 0xA5, sizeof(out));
      if (entry == 0)
        dct_idctstore16(in, out + 13 + 1, 13, bias);
      else if (entry == 1)
        dct_idctstore(b, out + 13 + 1, 13, bias);
      else if (entry == 2)
        dct_idctstorequant(coef, quant, four ? 4 : 8, out + 13 + 1, 13, bias);
      else
#if defined(__SSE2__)
        dct_idctstorequant_sse2(coef, quant, four ? 4 : 8, out + 13 + 1, 13, bias);
#else
        // Without SSE2 this is the body of the last else: entry 3 has written nothing, so the
        // comparison below must be passed over too.
        continue;
#endif
      const i32* want = entry >= 2 ? aq : a;
      for (u32 y = 0; y < 10; y++)
        for (u32 x = 0; x < 13; x++) {
          const u8 got = out[y * 13 + x];
          if (y < 1 || y > 8 || x < 1 || x > 8) {
            ASSERT_EQ(got, 0xA5) << "block " << n << " wrote outside at " << x << "," << y;
            continue;
          }
          // The guard line and column are taken off again, so out at 1,1 is compared with value 0.
          // The bias is added before the clamp: -140 + 128 must be stored as 0 and 200 + 128 as
          // 255.
          const i32 v = want[(y - 1) * 8 + x - 1] + bias;
          ASSERT_EQ(got, v < 0     ? 0
                         : v > 255 ? 255
                                   : v)
              << "entry " << entry << " block " << n << " at " << x - 1 << "," << y - 1;
        }
    }
  }
}

// ---- forward transforms ---------------------------------------------------------------
TEST(Dct, ScalarAndVectorForwardTransformsAgree) {
#if defined(__SSE2__)
  std::mt19937 rng(3);
  for (u32 n = 0; n < 20000; n++) {
    i32 x[64], a[64], b[64], c[64], d[64];
    sampleblock(rng, n, x);
    // Every seventh block is flat, black for even n and white for odd n, to cover the two ends of
    // the sample range.
    if (n % 7 == 0) std::fill(x, x + 64, n % 2 ? 255 : 0);
    std::copy(x, x + 64, a);
    std::copy(x, x + 64, b);
    std::copy(x, x + 64, c);
    std::copy(x, x + 64, d);
    dct_fdct_scalar(a);
    dct_fdct_sse2(b);
    vx3img_fdct_scalar(nullptr, c);
    vx3img_fdct_sse2(nullptr, d);
    for (u32 i = 0; i < 64; i++) {
      ASSERT_EQ(a[i], b[i]) << "block " << n << " index " << i;
      ASSERT_EQ(c[i], d[i]) << "block " << n << " index " << i;
    }
  }
#else
  GTEST_SKIP() << "no vector form in this build";
#endif
}

// The two forward transforms have different scales: vx3img_fdct follows the orthonormal values
// themselves, dct_fdct 8 times them. The error of each is taken in units of its own output.
TEST(Dct, ForwardTransformsFollowTheOrthonormalDct) {
  std::mt19937 rng(105);
  dctctx c;
  i32 worst103 = 0, worst105 = 0;
  for (u32 n = 0; n < 6000; n++) {
    i32 x[64], a[64], b[64];
    double ref[64];
    sampleblock(rng, n, x);
    refdct(x, ref);
    std::copy(x, x + 64, a);
    std::copy(x, x + 64, b);
    vx3img_fdct(nullptr, a);
    dct_fdct(&c, b);
    for (u32 i = 0; i < 64; i++) {
      // The error is rounded up before it is kept, so 4.1 counts as 5 and fails a limit of 4.
      worst103 = std::max(worst103, static_cast<i32>(std::ceil(std::fabs(a[i] - ref[i]))));
      worst105 = std::max(worst105, static_cast<i32>(std::ceil(std::fabs(b[i] - 8 * ref[i]))));
    }
  }
  EXPECT_LE(worst103, 4);
  EXPECT_LE(worst105, 3);
  // Flat blocks: about 8v (2039 for 255, 797 for 100) and exactly 64v.
  for (i32 v : {0, 1, 100, 255}) {
    i32 a[64], b[64];
    std::fill(a, a + 64, v);
    std::fill(b, b + 64, v);
    vx3img_fdct(nullptr, a);
    dct_fdct(&c, b);
    EXPECT_NEAR(a[0], 8 * v, 4) << v;
    EXPECT_EQ(b[0], 64 * v) << v;
    // Only dct_fdct is held to exact zeros beside the DC; for vx3img_fdct the flat blocks check
    // the DC alone.
    for (u32 i = 1; i < 64; i++) EXPECT_EQ(b[i], 0) << v;
    if (v == 255) {
      EXPECT_EQ(a[0], 2039);
    }
    if (v == 100) {
      EXPECT_EQ(a[0], 797);
    }
  }
}

// ---- block coefficient byte code ---------------------------------------------------------
block16 blk(std::initializer_list<std::pair<u32, i32>> values) {
  block16 b(64, 0);
  for (auto [p, v] : values) b[p] = static_cast<i16>(v);
  return b;
}

// 128 bytes per block are enough for the worst case, 64 literals of two bytes each, since a block
// filled to its last position needs no end-of-block byte. The encoder's return value is the length
// used.
bytes encodeblocks(const std::vector<block16>& blocks) {
  std::vector<i16> flat;
  for (const block16& b : blocks) flat.insert(flat.end(), b.begin(), b.end());
  bytes out(blocks.size() * 128 + 1);
  out.resize(dct_encodeblocks(nullptr, flat.data(), out.data(), static_cast<u32>(blocks.size()), 0, nullptr));
  return out;
}

TEST(DctCode, Vectors) {
  block16 dense(64);
  for (u32 i = 0; i < 64; i++) dense[i] = static_cast<i16>(i + 5);
  // The expected bytes also fix which of several readable forms the encoder picks. From -100 to
  // -132 it takes the one-byte step 0x9F, but from 100 to 132 a literal, although 0x7F would read
  // back the same. Equal neighbours need a second literal, as no step means 0.
  struct vec {
    const char* name;
    std::vector<block16> blocks;
    bytes code;
  } cases[] = {
      {"zeros", {blk({})}, {0xBF}},
      {"5", {blk({{0, 5}})}, {0x24, 0xBF}},
      {"1 2", {blk({{0, 1}, {1, 2}})}, {0xC6, 0xBF}},
      {"0 -2", {blk({{1, -2}})}, {0xF2, 0xBF}},
      {"-1 3", {blk({{0, -1}, {1, 3}})}, {0xD7, 0xBF}},
      {"40 zeros then 7", {blk({{40, 7}})}, {0xBE, 0xA8, 0x26, 0xBF}},
      {"100 120", {blk({{0, 100}, {1, 120}})}, {0x00, 0x64, 0x73, 0xBF}},
      {"-100 -132", {blk({{0, -100}, {1, -132}})}, {0x10, 0x64, 0x9F, 0xBF}},
      {"100 132", {blk({{0, 100}, {1, 132}})}, {0x00, 0x64, 0x00, 0x84, 0xBF}},
      {"4000", {blk({{0, 4000}})}, {0x0F, 0xA0, 0xBF}},
      {"-4000", {blk({{0, -4000}})}, {0x1F, 0xA0, 0xBF}},
      {"equal big values", {blk({{0, 50}, {1, 50}})}, {0x00, 0x32, 0x00, 0x32, 0xBF}},
      {"-2 at the last position", {blk({{63, -2}})}, {0xBE, 0xBE, 0xA0, 0x41}},
      {"last position set, next block right after",
       {blk({{63, 9}}), blk({{0, 1}})},
       {0xBE, 0xBE, 0xA0, 0x28, 0xC4, 0xBF}},
  };
  for (const vec& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeblocks(c.blocks), c.code);
    // Filled with 77 so that a zero the decoder failed to write shows up. The returned pointer
    // must be the end of the code: every byte used and none read beyond.
    std::vector<i16> back(c.blocks.size() * 64, 77);
    EXPECT_EQ(
        dct_decodeblocks(back.data(), c.code.data(), c.code.data() + c.code.size(), static_cast<u32>(c.blocks.size())),
        c.code.data() + c.code.size());
    for (size_t i = 0; i < c.blocks.size(); i++)
      EXPECT_EQ(block16(back.begin() + static_cast<long>(i * 64), back.begin() + static_cast<long>(i * 64 + 64)),
                c.blocks[i]);
  }
  // Empty blocks are counted when asked; DC prediction stores 50, 0, -3.
  std::vector<i16> two(128, 0);
  two[64] = 3;
  u8 out[256];
  u32 empty = 0;
  // The empty first block is one byte, 0xBF; the second is 0x22 for the 3 and 0xBF, which makes
  // three bytes.
  EXPECT_EQ(dct_encodeblocks(nullptr, two.data(), out, 2, 1, &empty), 3u);
  EXPECT_EQ(empty, 1u);
  std::vector<i16> dcs(192, 0);
  dcs[0] = 50;
  dcs[64] = 50;
  dcs[128] = 47;
  dct_dcdiff(nullptr, dcs.data(), 3);
  EXPECT_EQ(dcs[0], 50);
  EXPECT_EQ(dcs[64], 0);
  EXPECT_EQ(dcs[128], -3);
}

// Random blocks through all three readings: absolute, DC-predicted and added
// to earlier blocks with unchanged flags.
TEST(DctCode, RandomRoundTrips) {
  std::mt19937 rng(104);
  for (u32 round = 0; round < 300; round++) {
    const u32 count = 1 + rng() % 12;
    std::vector<i16> v(count * 64);
    for (u32 i = 0; i < v.size(); i++) {
      // The kind changes from block to block, so that zero, sparse and dense blocks follow each
      // other in one stream.
      const u32 kind = (round + i / 64) % 4;  // zero, sparse, small, dense
      if (kind == 0) v[i] = 0;
      if (kind == 1) v[i] = rng() % 10 == 0 ? static_cast<i16>(static_cast<i32>(rng() % 8191) - 4095) : 0;
      if (kind == 2) v[i] = static_cast<i16>(static_cast<i32>(rng() % 9) - 4);
      if (kind == 3) v[i] = static_cast<i16>(static_cast<i32>(rng() % 8191) - 4095);
      // DC differences must stay within the literal's 4095.
      if (i % 64 == 0) v[i] = static_cast<i16>(v[i] / 2);
    }
    SCOPED_TRACE(round);
    bytes code(count * 128);
    code.resize(dct_encodeblocks(nullptr, v.data(), code.data(), count, 0, nullptr));
    const u8* end = code.data() + code.size();
    std::vector<i16> back(v.size(), 1);
    ASSERT_EQ(dct_decodeblocksdc(nullptr, code.data(), end, back.data(), count, 1), end);
    ASSERT_EQ(back, v);
    // DC prediction: the stored DCs are differences.
    std::vector<i16> pred = v;
    // Only the first value of each block changes. The halved DCs are at most 2047 in magnitude, so
    // a difference is at most 4094 and still fits a literal.
    dct_dcdiff(nullptr, pred.data(), count);
    bytes pcode(count * 128);
    pcode.resize(dct_encodeblocks(nullptr, pred.data(), pcode.data(), count, 0, nullptr));
    ASSERT_EQ(dct_decodeblocksdc(nullptr, pcode.data(), pcode.data() + pcode.size(), back.data(), count, 0),
              pcode.data() + pcode.size());
    ASSERT_EQ(back, v);
    // Deltas added to a base: the sums wrap at 16 bits; all-zero deltas flag the block.
    std::vector<i16> base(v.size()), sum(v.size());
    for (size_t i = 0; i < base.size(); i++) {
      base[i] = static_cast<i16>(rng());
      // Added as unsigned so that the sum wraps without signed overflow: 32767 + 1 becomes -32768.
      sum[i] = static_cast<i16>(static_cast<u16>(base[i]) + static_cast<u16>(v[i]));
    }
    // 9 is neither of the two flag values, so a flag the reader left unwritten is noticed.
    std::vector<u8> flags(count, 9);
    ASSERT_EQ(dct_adddeltablocks(nullptr, code.data(), end, base.data(), count, flags.data()), end);
    ASSERT_EQ(base, sum);
    for (u32 b = 0; b < count; b++) {
      bool zero = true;
      for (u32 i = 0; i < 64; i++) zero = zero && v[b * 64 + i] == 0;
      EXPECT_EQ(flags[b], zero ? 1 : 0) << "block " << b;
    }
  }
}

// The byte code read by its record table, one record at a time; NULL as the
// decoders give it. add: values added to the block (16-bit wrap) and runs
// left alone, else every position written.
const u8* plainblock(const u8* d, const u8* end, i16* b, bool add) {
  // pos counts the positions filled and prev is the value that the step records count from. The
  // loop ends at 64 without asking for an end-of-block byte, so the next block can follow
  // directly.
  u32 pos = 0;
  i32 prev = 0;
  auto put = [&](i32 v) {
    b[pos] = static_cast<i16>(add ? static_cast<u16>(b[pos]) + static_cast<u16>(v) : static_cast<u16>(v));
    pos++;
  };
  while (pos < 64) {
    if (d >= end) return nullptr;
    // The top three bits choose the record and the low five give a count of 1 to 32. In a literal
    // four of those bits are the high part of a 12-bit magnitude and 0x10 is the sign: 0x1F 0xA0
    // is -4000.
    const u32 c = *d++, n = (c & 0x1F) + 1;
    switch (c >> 5) {
      case 0:
        if (d >= end) return nullptr;
        prev = static_cast<i32>((c & 0x0F) << 8 | *d++) * (c & 0x10 ? -1 : 1);
        put(prev);
        break;
      case 1: put(prev = static_cast<i32>(n)); break;
      case 2: put(prev = -static_cast<i32>(n)); break;
      case 3: put(prev += static_cast<i32>(n)); break;
      case 4: put(prev -= static_cast<i32>(n)); break;
      case 5: {
        // 0xBF would be a run of 32 but means the rest of the block, however long, and so always
        // fits. Other runs may not pass position 64: 40 zeros are 0xBE and 0xA8, 31 + 9.
        const u32 run = c == 0xBF ? 64 - pos : n;
        if (pos + run > 64) return nullptr;
        for (u32 k = 0; k < run; k++, pos++)
          if (!add) b[pos] = 0;
        // A step right after a run counts from 0, not from the last value before the run.
        prev = 0;
        break;
      }
      default:
        if (pos + 2 > 64) return nullptr;
        put(static_cast<i32>((c >> 2) & 3) * (c & 0x10 ? -1 : 1));
        // Only the second value of a pair becomes the base for steps: 0xC6 0x60 reads as 1, 2, 3.
        put(prev = static_cast<i32>(c & 3) * (c & 0x20 ? -1 : 1));
        break;
    }
  }
  return d;
}

// Streams of random records (every byte value appears), through the three
// readings and the record-at-a-time model: the same end, and the same
// blocks wherever the stream reads to its end.
TEST(DctCode, ReadersEqualTheRecordModel) {
  std::mt19937 rng(105);
  u32 whole = 0;
  for (u32 round = 0; round < 3000; round++) {
    const u32 count = 1 + rng() % 6;
    bytes code;
    const u32 len = rng() % (count * 24);
    // The length is independent of what the records fill, so many streams end inside a block, and
    // an empty one occurs too. The weights below favour short records so that enough streams still
    // read to their end.
    for (u32 i = 0; i < len; i++) {
      const u32 pick = rng() % 20;
      u32 b = rng() % 256;  // any byte
      if (pick < 6)
        b = 0x20 + rng() % 64;  // small values
      else if (pick < 9)
        b = 0x60 + rng() % 64;  // steps
      else if (pick < 12)
        b = 0xC0 + rng() % 64;  // pairs
      else if (pick < 14)
        b = 0xA0 + rng() % 4;  // short runs
      else if (pick < 15)
        b = 0xBF;
      code.push_back(static_cast<u8>(b));
    }
    const u8* end = code.data() + code.size();
    SCOPED_TRACE(round);
    for (u32 mode = 0; mode < 3; mode++) {
      std::vector<i16> got(count * 64), want(count * 64);
      // Both sides start from the same random values: the adding mode needs a common base, and in
      // the other modes a position that only one side writes shows as a difference.
      for (size_t i = 0; i < got.size(); i++) got[i] = want[i] = static_cast<i16>(rng());
      std::vector<u8> flags(count, 9);
      const u8* g = mode == 2 ? dct_adddeltablocks(nullptr, code.data(), end, got.data(), count, flags.data())
                              : dct_decodeblocksdc(nullptr, code.data(), end, got.data(), count, mode == 0 ? 1 : 0);
      const u8* w = code.data();
      u16 dc = 0;
      for (u32 b = 0; b < count && w != nullptr; b++) {
        // Looked at before plainblock moves on. The flag stands for a block that begins with 0xBF,
        // not for a sum of zeros: one spelled out with zero pairs or shorter runs gets 0.
        const bool eob = w < end && *w == 0xBF;
        w = plainblock(w, end, want.data() + b * 64, mode == 2);
        // With prediction the stored DC is a difference, so the model keeps a running sum over the
        // blocks, wrapping at 16 bits. The record reader itself knows nothing of it.
        if (mode == 1) want[b * 64] = static_cast<i16>(dc = static_cast<u16>(dc + static_cast<u16>(want[b * 64])));
        if (mode == 2 && w != nullptr) {
          ASSERT_EQ(flags[b], eob ? 1 : 0) << "block " << b;
        }
      }
      ASSERT_EQ(g, w) << "mode " << mode;
      // For a broken stream the readers must agree on NULL only; what they had written by then is
      // not compared.
      if (w == nullptr) continue;
      ASSERT_EQ(got, want) << "mode " << mode;
      whole++;
    }
  }
  EXPECT_GT(whole, 1000u);
}

// ---- the plane coder ------------------------------------------------------------------
TEST(DctPlane, Quantiser) {
  const std::pair<u32, u32> cases[] = {{90, 9}, {100, 4}, {106, 1}, {107, 1}, {200, 1}, {0, 54}, {50, 29}};
  for (auto [quality, q] : cases) EXPECT_EQ(dct_quantiser(quality), q) << quality;
}

TEST(DctPlane, FlatPlaneIsOneDcAndThenEndsOfBlock) {
  const u32 w = 32, h = 16, q = 9;
  std::vector<u8> plane(w * h, 200);
  std::vector<i16> blocks(dct_blockcount(w, h) * 64);
  dctctx c;
  // The divisor is 8 * q = 72 because the transform is 8 times the orthonormal one. The DC is 64 *
  // 200 = 12800, cut to 177, with no level shift by 128. Later blocks hold 0 as their DCs are
  // stored as differences.
  dct_encodeplane(&c, plane.data(), w, h, blocks.data(), 8 * q, 0);
  EXPECT_EQ(blocks[0], 64 * 200 / 72);
  for (u32 i = 1; i < blocks.size(); i++) EXPECT_EQ(blocks[i], 0) << i;
  bytes code(blocks.size() * 2);
  code.resize(dct_encodeblocks(&c, blocks.data(), code.data(), 8, 0, nullptr));
  EXPECT_EQ(bytes(code.begin() + static_cast<long>(code.size()) - 7, code.end()), bytes(7, 0xBF));
}

// 12 x 10: 2 x 2 blocks; the edge blocks hold 4 columns and 2 rows of
// samples, zeros beyond, and the decoder writes only inside the plane.
TEST(DctPlane, EdgeBlocks) {
  const u32 w = 12, h = 10;
  // Sixteen bytes of another value follow the samples; were the encoder to take them in, the edge
  // blocks would not have zeros beyond the plane.
  std::vector<u8> plane(w * h + 16, 0xEE);
  for (u32 i = 0; i < w * h; i++) plane[i] = static_cast<u8>(30 + (i * 37) % 190);
  ASSERT_EQ(dct_blockcount(w, h), 4u);
  std::vector<i16> blocks(4 * 64);
  dctctx c;
  dct_encodeplane(&c, plane.data(), w, h, blocks.data(), 8, 1);
  i32 expect[64];
  dct_loadpartial(expect, plane.data() + 8, w, 4, 8);  // block (1, 0)
  for (u32 r = 0; r < 8; r++)
    for (u32 k = 4; k < 8; k++) EXPECT_EQ(expect[r * 8 + k], 0);
  dct_fdct(&c, expect);
  // The expected block is in row order and the stored one in zigzag order. The division cuts
  // towards zero, as the encoder must; the divisor 8 only removes the transform's scale.
  for (u32 i = 0; i < 64; i++) EXPECT_EQ(blocks[64 + i], expect[dct_zigzag[i]] / 8);
  std::vector<u8> back(w * h + 16, 0x11);
  dct_decodeplane(&c, blocks.data(), w, h, back.data(), 1);
  for (u32 i = 0; i < w * h; i++) EXPECT_NEAR(back[i], plane[i], 2) << i;
  for (u32 i = w * h; i < back.size(); i++) EXPECT_EQ(back[i], 0x11) << "written past the plane";
}

}  // namespace
