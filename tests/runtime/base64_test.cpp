/*
 * Checks a base64 encoder and decoder against fixed texts, most of them taken from Python. Encoded
 * text is appended to a string builder, with an optional CR LF after every 18 full groups;
 * decoding goes either into a new block that the caller frees or into the caller's own buffer. The
 * fixture sets up the memory before the coder that uses it and tears them down in the opposite
 * order.
 */
#include "runtime/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/strbuf.h"

namespace {

// python3 base64.b64encode(bytes(range(256)))
const char kAllBytes[] =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1"
    "Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWpr"
    "bG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6Ch"
    "oqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX"
    "2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";

struct Base64Test : ::testing::Test {
  memory mem;
  base64 b;
  void SetUp() override {
    memory_create(&mem);
    base64_init(&b, &mem);
  }
  void TearDown() override {
    base64_clear(&b);
    memory_freemem(&mem);
  }
  // The builder starts with one marker character, which substr(1) takes off again. An encoder that
  // overwrote the builder would lose its own first character here, and the comparison would fail.
  std::string encode(const std::vector<u8>& bytes, u8 linebreaks) {
    strbuf sb;
    strbuf_init(&sb, &mem);
    strbuf_addstr(&sb, "<");  // appends, never replaces
    base64_encode(&b, bytes.data(), static_cast<u32>(bytes.size()), &sb, linebreaks);
    std::string s = sb.buf ? std::string(sb.buf, static_cast<size_t>(sb.len)) : "";
    strbuf_free(&sb);
    return s.substr(1);
  }
};

std::vector<u8> range(u32 n, u32 first = 0) {
  std::vector<u8> v;
  for (u32 i = 0; i < n; i++) v.push_back(static_cast<u8>(first + i));
  return v;
}

TEST_F(Base64Test, EncodeMatchesTheReference) {
  struct Case {
    u32 n;
    const char* want;  // python3 base64 of bytes 0xF0, 0xF1, ...
  };
  const Case cases[] = {{0, ""}, {1, "8A=="}, {2, "8PE="}, {3, "8PHy"}, {4, "8PHy8w=="}, {5, "8PHy8/Q="}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(encode(range(c.n, 0xF0), 0), c.want);
    EXPECT_EQ(encode(range(c.n, 0xF0), 1), c.want);  // far from a line end
  }
  // 256 bytes are 85 full groups and one byte over, so the text has 344 characters and ends in two
  // fill characters.
  EXPECT_EQ(encode(range(256), 0), kAllBytes);
}

TEST_F(Base64Test, LineBreaksFollowEveryEighteenthFullGroupOnly) {
  const std::string all = kAllBytes;
  // A line is 72 characters: 18 groups of 4, made from 54 bytes.
  const std::string l1 = all.substr(0, 72), l2 = all.substr(72, 72);
  struct Case {
    u32 n;
    std::string want;
  };
  const Case cases[] = {
      {53, all.substr(0, 68) + "MzQ="},  // 17 groups and a partial one: no break
      {54, l1 + "\r\n"},                 // the last full group is the 18th
      {55, l1 + "\r\nNg=="},             // never after the partial group
      {57, l1 + "\r\nNjc4"},
      {108, l1 + "\r\n" + l2 + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(encode(range(c.n), 1), c.want);
  }
  std::string framed;
  // The 344 characters give four full lines with a break each and a last piece of 56 characters
  // without one.
  for (size_t i = 0; i < all.size(); i += 72) {
    framed += all.substr(i, 72);
    if (i + 72 <= all.size() - 4) framed += "\r\n";  // the tail holds the partial group
  }
  EXPECT_EQ(encode(range(256), 1), framed);
}

TEST_F(Base64Test, DecodeAllocLeavesTheFillOut) {
  struct Case {
    const char* text;
    std::vector<u8> want;
  };
  const Case cases[] = {
      {"", {}},
      {"QQ==", {0x41}},
      {"QUI=", {0x41, 0x42}},
      {"QUJD", {0x41, 0x42, 0x43}},
      {"QUJDRA==", {0x41, 0x42, 0x43, 0x44}},
      {"AAA=", {0, 0}},                  // real zero bytes stay
      {"Q!==", {0x40}},                  // outside the alphabet counts as 0
      {"QUJD\r\n", {0x41, 0x42, 0x43}},  // a partial last group adds no length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a wrong value, so that the empty text has to set the length to 0 itself.
    u32 outlen = 99;
    u8* out = base64_decodealloc(&b, c.text, static_cast<u32>(strlen(c.text)), &outlen);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::vector<u8>(out, out + outlen), c.want);
    // One zero byte follows the data and is not part of outlen; even the empty text therefore
    // yields a block.
    EXPECT_EQ(out[outlen], 0);
    memory_tfree(&mem, out);
  }
  // Binary data of every length round-trips to exactly its own length.
  for (u32 n = 254; n <= 256; n++) {
    SCOPED_TRACE(n);
    // The lengths 254, 255 and 256 leave 2, 0 and 1 bytes over, so each form of the ending is
    // decoded.
    std::string text = encode(range(n), 0);
    u32 outlen = 0;
    u8* out = base64_decodealloc(&b, text.data(), static_cast<u32>(text.size()), &outlen);
    EXPECT_EQ(std::vector<u8>(out, out + outlen), range(n));
    memory_tfree(&mem, out);
  }
}

TEST_F(Base64Test, DecodeIntoTheCallersBuffer) {
  u8 out[16];
  memset(out, 0xEE, sizeof out);
  // Unlike the allocating call, this one reports no length: two groups write six bytes, fill
  // included as zeros, and a closing zero. The 0xEE behind them shows where writing stopped.
  base64_decode(&b, "QUJDRA==", 8, out);
  EXPECT_EQ(std::vector<u8>(out, out + 7), (std::vector<u8>{0x41, 0x42, 0x43, 0x44, 0, 0, 0}));
  EXPECT_EQ(out[7], 0xEE);

  memset(out, 0xEE, sizeof out);
  // A partial group still writes three bytes and the closing zero, so the buffer needs 4 bytes for
  // 2 characters.
  base64_decode(&b, "QQ", 2, out);  // the missing positions count as 0
  EXPECT_EQ(std::vector<u8>(out, out + 5), (std::vector<u8>{0x41, 0, 0, 0, 0xEE}));

  memset(out, 0xEE, sizeof out);
  base64_decode(&b, "", 0, out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0xEE);
}

}  // namespace
