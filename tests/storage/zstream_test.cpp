// zlib streams: exact compressor output, round trips through python3's zlib
// (which checks the Adler-32 too), streams of other encoders, and a table of
// hostile streams that must fail cleanly.
#include "storage/zstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "support/memcheck.h"
#include "support/testutil.h"

namespace {

typedef std::vector<u8> bytes;

struct Zstream : ::testing::Test {
  memory mem;
  zstream zs;
  void SetUp() override {
    memory_create(&mem);
    zstream_init(&zs, &mem);
  }
  void TearDown() override {
    EXPECT_EQ(memory_check(&mem), nullptr);
    memory_freemem(&mem);
  }
  bytes deflate(const bytes& in) {
    u32 len = static_cast<u32>(in.size());
    zstream_reset(&zs);
    u8* out = deflate_compress(&zs, in.data(), &len);
    if (!out) return {};
    bytes r(out, out + len);
    memory_tfree(&mem, out);
    return r;
  }
  // Returns false when the inflater refuses the stream.
  bool inflate(const bytes& in, bytes* out) {
    u32 len = static_cast<u32>(in.size());
    u8* p = inflate_alloc(&zs, in.data(), &len, 0);
    if (!p) {
      EXPECT_EQ(len, in.size()) << "length must stay on failure";
      return false;
    }
    out->assign(p, p + len);
    memory_free(&mem, p);
    return true;
  }
};

// Runs a python3 zlib expression over the bytes: X holds the input, the
// expression's result is what comes back. Empty result on failure.
bool python_zlib(const std::string& expr, const bytes& in, bytes* out) {
  std::string got;
  bool ok = testutil_python("import sys, zlib\nX = sys.stdin.buffer.read()\nsys.stdout.buffer.write(" + expr + ")\n",
                            std::string(in.begin(), in.end()), &got);
  out->assign(got.begin(), got.end());
  return ok;
}

bytes text_corpus(size_t n) {
  static const char* words[] = {"lamp ", "segment ",    "green ", "blink ",  "red ",
                                "the ",  "controller ", "\r\n",   "buzzer ", "phase "};
  std::mt19937 rng(7);
  bytes b;
  while (b.size() < n) {
    const char* w = words[rng() % 10];
    b.insert(b.end(), w, w + std::char_traits<char>::length(w));
  }
  b.resize(n);
  return b;
}

bytes random_bytes(size_t n, u32 seed) {
  std::mt19937 rng(seed);
  bytes b(n);
  for (auto& x : b) x = static_cast<u8>(rng());
  return b;
}

TEST_F(Zstream, CompressorVectors) {
  EXPECT_EQ(deflate({'a', 'b', 'c'}), (bytes{0x78, 0x9C, 0x4B, 0x4C, 0x4A, 0x06, 0x00, 0x02, 0x4D, 0x01, 0x27}));
  // Two literals, a pair of 16 at distance 1 cut where the candidate side
  // reaches n - 3, two literals.
  EXPECT_EQ(deflate(bytes(20, 0)),
            (bytes{0x78, 0x9C, 0x63, 0x60, 0x40, 0x07, 0x0C, 0x0C, 0x00, 0x00, 0x14, 0x00, 0x01}));
  // Four literals and one pair of 8 at distance 3: 54 bits of data.
  bytes abc4;
  for (int k = 0; k < 4; k++) abc4.insert(abc4.end(), {'a', 'b', 'c'});
  bytes s = deflate(abc4);
  EXPECT_EQ(s.size(), 2u + 7u + 4u);
  bytes back;
  ASSERT_TRUE(inflate(s, &back));
  EXPECT_EQ(back, abc4);
  u32 zero = 0;
  EXPECT_EQ(deflate_compress(&zs, abc4.data(), &zero), nullptr);
  EXPECT_EQ(zero, 0u);
}

TEST_F(Zstream, FirstOutputBlockOfTheCompressor) {
  struct {
    u32 n;
    u32 cap;
  } rows[] = {{32768, 16384}, {32769, 16384}, {100000, 50000}};
  for (auto r : rows) {
    bytes in = random_bytes(r.n, r.n);
    u32 len = r.n;
    zstream_reset(&zs);
    // Random data does not compress: the output must have grown past the
    // first block, so its capacity tells the first size plus whole steps.
    u8* out = deflate_compress(&zs, in.data(), &len);
    ASSERT_NE(out, nullptr);
    u32 step = r.n <= 32768 ? 32768 : 262144;
    EXPECT_EQ((zs.capacity - r.cap) % step, 0u) << r.n;
    memory_tfree(&mem, out);
  }
}

TEST_F(Zstream, RoundTripsThroughPythonZlib) {
  std::vector<bytes> inputs = {{'x'},
                               {1, 2},
                               {0, 0, 0},
                               {0, 0, 0, 0},
                               text_corpus(5),
                               text_corpus(4000),
                               random_bytes(3000, 1),
                               text_corpus(300000),
                               random_bytes(70000, 2),
                               bytes(1200000, 'q')};
  // Runs of one byte with a period that lands matches on the 32699 limit.
  bytes periodic;
  for (u32 k = 0; k < 100000; k++) periodic.push_back(static_cast<u8>((k % 32699) * 7));
  inputs.push_back(periodic);
  for (const bytes& in : inputs) {
    bytes stream = deflate(in);
    ASSERT_FALSE(stream.empty());
    bytes py;
    ASSERT_TRUE(python_zlib("zlib.decompress(X)", stream, &py)) << in.size();
    EXPECT_EQ(py, in) << in.size();
    bytes ours;
    ASSERT_TRUE(inflate(stream, &ours));
    EXPECT_EQ(ours, in);
  }
}

TEST_F(Zstream, InflatesOtherEncoders) {
  bytes text = text_corpus(200000);
  bytes mixed = text_corpus(30000);
  bytes noise = random_bytes(20000, 3);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  const char* exprs[] = {
      "zlib.compress(X, 0)",  // stored blocks
      "zlib.compress(X, 1)",
      "zlib.compress(X, 6)",
      "zlib.compress(X, 9)",
      "(lambda c: c.compress(X) + c.flush())(zlib.compressobj(6, zlib.DEFLATED, 15, 9, zlib.Z_FIXED))",
      // A full flush in the middle leaves an empty stored block behind.
      ("(lambda c: c.compress(X[:1000]) + c.flush(zlib.Z_FULL_FLUSH) + c.compress(X[1000:]) + c.flush())"
       "(zlib.compressobj(6))"),
  };
  for (const bytes* in : {&text, &mixed, &noise}) {
    for (const char* e : exprs) {
      bytes stream, out;
      ASSERT_TRUE(python_zlib(e, *in, &stream)) << e;
      ASSERT_TRUE(inflate(stream, &out)) << e;
      EXPECT_EQ(out, *in) << e;
    }
  }
}

// Assembles deflate bits by hand: put() sends values least significant bit
// first, code() sends Huffman codes most significant bit first.
struct BitWriter {
  bytes s;
  u32 acc = 0, nb = 0;
  BitWriter() {
    s.push_back(0x78);
    s.push_back(0x01);
  }
  void put(u32 v, u32 n) {
    for (u32 i = 0; i < n; i++) {
      acc |= ((v >> i) & 1u) << nb;
      if (++nb == 8) flush();
    }
  }
  void code(u32 c, u32 n) {
    for (u32 i = n; i-- > 0;) put((c >> i) & 1u, 1);
  }
  void flush() {
    s.push_back(static_cast<u8>(acc));
    acc = 0;
    nb = 0;
  }
  bytes done() {
    if (nb) flush();
    for (int i = 0; i < 4; i++) s.push_back(0);  // room for a trailer
    return s;
  }
  // Fixed-code literal/length symbol.
  void fixed(u32 sym) {
    if (sym < 144)
      code(0x30 + sym, 8);
    else if (sym < 256)
      code(0x190 + sym - 144, 9);
    else if (sym < 280)
      code(sym - 256, 7);
    else
      code(0xC0 + sym - 280, 8);
  }
  // Dynamic header whose code-length code has symbols 1 and 18 (one bit
  // each: canonical order gives 1 -> 0, 18 -> 1).
  void dynamic_header(u32 hlit, u32 hdist) {
    static const u8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    put(1, 1);
    put(2, 2);
    put(hlit - 257, 5);
    put(hdist - 1, 5);
    put(14, 4);  // 18 code-length lengths, up to symbol 1's slot
    for (u32 i = 0; i < 18; i++) put(order[i] == 18 || order[i] == 1 ? 1 : 0, 3);
  }
  void zeros(u32 n) {  // code 18
    code(1, 1);
    put(n - 11, 7);
  }
  void one() { code(0, 1); }  // code length 1
};

// Literal 'a' and end of block get one-bit codes; a zero run (code 18) runs
// on from the literal/length lengths into the distance lengths.
TEST_F(Zstream, ZeroRunAcrossTheDistanceLengths) {
  BitWriter w;
  w.dynamic_header(258, 3);  // literal/length 0..257, distance 0..2
  w.zeros(97);               // 0..96
  w.one();                   // 'a'
  w.zeros(138);              // 98..235
  w.zeros(20);               // 236..255
  w.one();                   // 256
  w.zeros(11);               // 257 and distances 0..2, then seven more: too many
  bytes bad = w.done();
  bytes out;
  EXPECT_FALSE(inflate(bad, &out)) << "a run past the last length";

  BitWriter v;
  v.dynamic_header(257 + 8, 4);
  v.zeros(97);
  v.one();
  v.zeros(138);
  v.zeros(20);
  v.one();       // 256
  v.zeros(11);   // 257..264 and distances 0..2
  v.one();       // distance 3
  v.code(0, 1);  // 'a'
  v.code(0, 1);  // 'a'
  v.code(1, 1);  // end of block
  ASSERT_TRUE(inflate(v.done(), &out));
  EXPECT_EQ(out, (bytes{'a', 'a'}));
}

TEST_F(Zstream, HostileStreams) {
  bytes good = deflate(text_corpus(600));
  bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  auto fixedblock = [](std::initializer_list<u32> syms, u32 dist, u32 distcode) {
    BitWriter w;
    w.put(1, 1);
    w.put(1, 2);
    for (u32 s : syms) w.fixed(s);
    if (distcode != 99) {
      w.code(distcode, 5);
      w.put(dist, 0);
    }
    w.fixed(256);
    return w.done();
  };
  BitWriter hlit;
  hlit.put(1, 1);
  hlit.put(2, 2);
  hlit.put(30, 5);  // HLIT 287
  hlit.put(0, 5);
  hlit.put(0, 4);
  BitWriter rep16;
  rep16.dynamic_header(257, 1);
  rep16.s.clear();
  rep16.acc = rep16.nb = 0;
  rep16.s.push_back(0x78);
  rep16.s.push_back(0x01);
  {
    // Code-length code with symbols 16 and 1: a repeat before any length.
    static const u8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    rep16.put(1, 1);
    rep16.put(2, 2);
    rep16.put(0, 5);
    rep16.put(0, 5);
    rep16.put(14, 4);
    for (u32 i = 0; i < 18; i++) rep16.put(order[i] == 16 || order[i] == 1 ? 1 : 0, 3);
    rep16.code(1, 1);  // 16 (canonical: 1 -> 0, 16 -> 1)
    rep16.put(0, 2);
  }
  BitWriter over;
  {
    over.put(1, 1);
    over.put(2, 2);
    over.put(0, 5);
    over.put(0, 5);
    over.put(15, 4);
    for (u32 i = 0; i < 19; i++) over.put(1, 3);  // 19 codes of one bit
  }
  BitWriter noend;
  noend.dynamic_header(257, 1);
  noend.one();  // literal 0
  noend.zeros(138);
  noend.zeros(118);  // 1..256: no end-of-block code
  noend.one();       // distance 0
  struct Row {
    const char* label;
    bytes stream;
  } rows[] = {
      {"empty", {}},
      {"header only", {0x78, 0x9C}},
      {"reserved block type", {0x78, 0x9C, 0x07, 0, 0, 0, 0}},
      {"truncated fixed block", truncated},
      {"stored LEN/NLEN mismatch", {0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFE, 'a', 'b', 'c', 'd', 'e'}},
      {"stored longer than input", {0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b'}},
      {"distance before start", fixedblock({'a', 257}, 0, 1)},
      {"distance code 30", fixedblock({'a', 'b', 257}, 0, 30)},
      {"length symbol 286", fixedblock({'a', 286}, 0, 99)},
      {"dynamic HLIT 287", hlit.done()},
      {"dynamic repeat 16 first", rep16.done()},
      {"dynamic code lengths oversubscribed", over.done()},
      {"dynamic without end-of-block code", noend.done()},
      {"non-final blocks without end", {0x78, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF}},
  };
  for (const Row& r : rows) {
    bytes out;
    EXPECT_FALSE(inflate(r.stream, &out)) << r.label;
  }
  // The fixture builder makes streams that do decode when they are sound.
  bytes out;
  ASSERT_TRUE(inflate(fixedblock({'a', 'b', 257}, 0, 1), &out));
  EXPECT_EQ(out, (bytes{'a', 'b', 'a', 'b', 'a'}));
  ASSERT_TRUE(inflate(good, &out));
}

// Canonical codes of a set of lengths (RFC 1951, 3.2.2).
std::vector<u32> canonical(const std::vector<u8>& lengths) {
  u32 count[16] = {}, next[16] = {};
  for (u8 l : lengths) count[l]++;
  count[0] = 0;
  for (u32 len = 1, code = 0; len < 16; len++) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<u32> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); s++)
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  return codes;
}

// Codes of up to 15 bits for literals, lengths and distances, past the
// inflater's first-level tables, each used many times: literal k has k + 1
// bits, the length symbol 257 (3 bytes) and the end 15 bits; distance code k
// has k + 1 bits (14 and 15: 15 bits).
TEST_F(Zstream, FifteenBitCodes) {
  std::vector<u8> lit(258, 0), dist(16, 0);
  for (u32 k = 0; k < 14; k++) lit[k] = dist[k] = static_cast<u8>(k + 1);
  lit[256] = lit[257] = 15;
  dist[14] = dist[15] = 15;
  const std::vector<u32> lc = canonical(lit), dc = canonical(dist);
  BitWriter w;
  w.put(1, 1);
  w.put(2, 2);
  w.put(258 - 257, 5);
  w.put(16 - 1, 5);
  w.put(19 - 4, 4);
  // The code-length code: symbols 0 to 15 of 4 bits each, in the header's order.
  static const u8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (u8 o : order) w.put(o < 16 ? 4 : 0, 3);
  for (u8 l : lit) w.code(l, 4);
  for (u8 l : dist) w.code(l, 4);
  bytes want;
  for (u32 round = 0; round < 300; round++) {
    for (u32 k = 0; k < 14; k++) {
      w.code(lc[k], lit[k]);
      want.push_back(static_cast<u8>(k));
    }
    // Three bytes from each distance code's first distance back.
    const u16 base[16] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193};
    const u32 d = round % 16;
    if (base[d] <= want.size()) {
      w.code(lc[257], 15);
      w.code(dc[d], dist[d]);
      w.put(0, d < 4 ? 0 : d / 2 - 1);
      for (u32 i = 0; i < 3; i++) want.push_back(want[want.size() - base[d]]);
    }
  }
  w.code(lc[256], 15);
  const bytes stream = w.done();
  bytes out;
  ASSERT_TRUE(inflate(stream, &out));
  EXPECT_EQ(out, want);
  std::vector<u8> dst(want.size());
  u32 len = static_cast<u32>(stream.size());
  ASSERT_EQ(inflate_into(&zs, stream.data(), &len, dst.data(), static_cast<u32>(dst.size())), dst.data());
  EXPECT_EQ(dst, want);
}

// The quick path goes on into the caller's buffer's last bytes, every write
// measured: streams cut anywhere in their data fail, and output that fills
// the caller's buffer exactly (matches of every distance up to 40 near its
// end, or text) succeeds without a byte past it, one byte less fails.
TEST_F(Zstream, EndsOfInputAndOutput) {
  bytes runs;
  std::mt19937 rng(11);
  for (u32 period = 1; period <= 40; period++) {
    for (u32 i = 0; i < period; i++) runs.push_back(static_cast<u8>(rng()));
    for (u32 i = 0; i < 3 * period + rng() % 300; i++) runs.push_back(runs[runs.size() - period]);
  }
  const bytes text = text_corpus(3000);
  bytes runsfirst = runs, textfirst = text;
  runsfirst.insert(runsfirst.end(), text.begin(), text.end());
  textfirst.insert(textfirst.end(), runs.end() - 600, runs.end());
  for (const char* e : {"zlib.compress(X, 6)", "zlib.compress(X, 1)"})
    for (const bytes* input : {&runsfirst, &textfirst}) {
      const bytes& in = *input;
      SCOPED_TRACE(testing::Message() << e << (input == &textfirst ? ", runs last" : ", text last"));
      bytes stream;
      ASSERT_TRUE(python_zlib(e, in, &stream));
      for (u32 cap : {static_cast<u32>(in.size()), static_cast<u32>(in.size() - 1)}) {
        std::vector<u8> dst(cap + 64, 0xEE);
        u32 len = static_cast<u32>(stream.size());
        const bool ok = inflate_into(&zs, stream.data(), &len, dst.data(), cap) != nullptr;
        EXPECT_EQ(ok, cap == in.size()) << cap;
        if (ok) {
          EXPECT_TRUE(std::equal(in.begin(), in.end(), dst.begin()));
        }
        EXPECT_EQ(std::count(dst.begin() + cap, dst.end(), 0xEE), 64) << "written past the buffer, cap " << cap;
      }
      // Without the 4-byte trailer, which is not read, the stream is whole.
      for (size_t n = 0; n + 4 < stream.size(); n++) {
        const bytes cut(stream.begin(), stream.begin() + static_cast<long>(n));
        bytes out;
        EXPECT_FALSE(inflate(cut, &out)) << n;
      }
      const bytes body(stream.begin(), stream.end() - 4);
      bytes out;
      ASSERT_TRUE(inflate(body, &out));
      EXPECT_EQ(out, in);
    }
}

TEST_F(Zstream, ManyEmptyStoredBlocksEndWithoutOutput) {
  // 100001 empty non-final stored blocks and no final one: refused, not
  // returned as if complete.
  bytes s{0x78, 0x01};
  for (int i = 0; i < 100001; i++) s.insert(s.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
  s.insert(s.end(), {0x01, 0x00, 0x00, 0xFF, 0xFF});
  bytes out;
  EXPECT_FALSE(inflate(s, &out));
}

TEST_F(Zstream, IntoCallersBuffer) {
  bytes in = text_corpus(5000);
  bytes stream = deflate(in);
  std::vector<u8> dst(in.size() + 1, 0xEE);
  u32 len = static_cast<u32>(stream.size());
  ASSERT_EQ(inflate_into(&zs, stream.data(), &len, dst.data(), static_cast<u32>(in.size())), dst.data());
  EXPECT_EQ(len, in.size());
  EXPECT_TRUE(std::equal(in.begin(), in.end(), dst.begin()));
  EXPECT_EQ(dst.back(), 0xEE);
  len = static_cast<u32>(stream.size());
  EXPECT_EQ(inflate_into(&zs, stream.data(), &len, dst.data(), static_cast<u32>(in.size() - 1)), nullptr);
  EXPECT_EQ(len, stream.size());
  EXPECT_EQ(dst.back(), 0xEE);
}

TEST_F(Zstream, OutputBlockSizes) {
#ifdef ZIDIR3_MALLOC_MEMORY
  GTEST_SKIP() << "block sizes of the page heap";
#endif
  // 100 input bytes and no hint: a 4096-byte block, 8192 after the first grow.
  bytes in = random_bytes(60, 4);
  for (int k = 0; k < 60; k++) in.push_back('z');
  bytes small = deflate(bytes(in.begin(), in.begin() + 100));
  ASSERT_LE(small.size(), 100u);
  bytes padded = small;
  padded.resize(100, 0);
  u32 len = 100;
  u8* p = inflate_alloc(&zs, padded.data(), &len, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(zs.capacity, 4096u);
  memory_free(&mem, p);
  bytes big = deflate(bytes(3500, 'z'));
  ASSERT_LE(big.size(), 100u);
  big.resize(100, 0);
  len = 100;
  p = inflate_alloc(&zs, big.data(), &len, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(len, 3500u);
  EXPECT_EQ(zs.capacity, 8192u);
  memory_free(&mem, p);
  // The hint wins when it is larger, rounded to whole pages.
  len = 100;
  p = inflate_tmp(&zs, big.data(), &len, 20000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(zs.capacity, 20480u);
  memory_tfree(&mem, p);
}

TEST(Adler32, KnownValues) {
  EXPECT_EQ(adler32(1, reinterpret_cast<const u8*>("Wikipedia"), 9), 0x11E60398u);
  EXPECT_EQ(adler32(1, nullptr, 0), 1u);
  bytes big(100000, 0xFF);
  bytes py;
  ASSERT_TRUE(python_zlib("zlib.adler32(X).to_bytes(4,'big')", big, &py));
  u32 expect = (u32(py[0]) << 24) | (u32(py[1]) << 16) | (u32(py[2]) << 8) | py[3];
  EXPECT_EQ(adler32(1, big.data(), static_cast<u32>(big.size())), expect);
}

// CRC-32: the check value, a run continued from its first part's result,
// and a large block against Python's zlib.
TEST(Crc32, KnownValues) {
  const u8* nine = reinterpret_cast<const u8*>("123456789");
  EXPECT_EQ(zstream_crc32(0, nine, 9), 0xCBF43926u);
  EXPECT_EQ(zstream_crc32(zstream_crc32(0, nine, 4), nine + 4, 5), 0xCBF43926u);
  EXPECT_EQ(zstream_crc32(0, nullptr, 0), 0u);
  bytes big(100000);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<u8>(i * 7 + (i >> 8));
  bytes py;
  ASSERT_TRUE(python_zlib("zlib.crc32(X).to_bytes(4,'big')", big, &py));
  u32 expect = (u32(py[0]) << 24) | (u32(py[1]) << 16) | (u32(py[2]) << 8) | py[3];
  EXPECT_EQ(zstream_crc32(0, big.data(), static_cast<u32>(big.size())), expect);
}

}  // namespace
