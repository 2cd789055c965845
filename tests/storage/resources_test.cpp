// Resource archive: layout of packed images, lookups with and without a
// folder prefix, the ring of four inflate buffers, and the linked archive.
#include "storage/resources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/strbuf.h"
#include "storage/zstream.h"
#include "support/memcheck.h"

namespace {

// Packs nine small texts into an archive image and checks both the bytes of the image and what
// lookups return from it. SetUp packs a fresh image for each fixture test, the store r reads from
// that block, and TearDown frees the store before the block. Short texts come back as pointers
// into the image, while long ones are inflated into blocks held by a ring of slots, so those
// pointers last only until their slot is used again. rd32 joins single bytes, lowest first, so
// fields can be read at any alignment. The last two tests do without the fixture and use the
// global lookup and the linked archive.
u32 rd32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

std::string repeated(const char* word, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += word;
  return s;
}

struct Resources : ::testing::Test {
  memory mem;
  u8* archive = nullptr;
  u32 len = 0;
  resources r;
  // Position matters: texts[i] belongs to names[i] in SetUp. The strings must outlive the packing,
  // which is given pointers into them, and the tests compare against them afterwards.
  std::vector<std::string> texts;

  void SetUp() override {
    memory_create(&mem);
    texts = {"webport=8885\r\n",
             "abc",
             repeated("<html>lamp</html>", 60),
             repeated("var a=1;", 40),
             repeated("function c(){}", 30),
             "x",
             repeated("aaaa", 100),
             repeated("bbbb", 100),
             repeated("cccc", 100)};
    // Some names sit on an edge: "abcd" has a length divisible by four, which tests the padding,
    // and "webx" starts like the web folder without being in it.
    const char* names[] = {"set", "abcd", "web/index.html", "web/js/vozad.js", "web/js/comm.js", "webx", "z/a",
                           "z/b", "z/c"};
    std::vector<resinput> in;
    for (size_t i = 0; i < texts.size(); i++)
      in.push_back({names[i], reinterpret_cast<const u8*>(texts[i].data()), static_cast<u32>(texts[i].size())});
    archive = resources_pack(&mem, in.data(), static_cast<u32>(in.size()), &len);
    ASSERT_NE(archive, nullptr);
    resources_initarchive(&r, &mem, archive, len);
  }
  void TearDown() override {
    resources_free(&r);
    memory_free(&mem, archive);
    // The check has to run after both frees, to see their effect, and before memory_freemem ends
    // the pool.
    EXPECT_EQ(memory_check(&mem), nullptr);
    memory_freemem(&mem);
  }
  std::string get(const char* name) {
    u32 n = 0;
    const u8* p = resources_get(&r, name, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string("<none>");
  }
};

TEST_F(Resources, PackedLayout) {
  EXPECT_EQ(std::memcmp(archive, "vx3 \xCD\xEF\x26\x00", 8), 0);
  // The entry count is at byte 8 and the table starts at byte 32, with 16 bytes per entry: name
  // offset, data offset, stored size, and inflated size, which is 0 for a text stored plain.
  EXPECT_EQ(rd32(archive + 8), 9u);
  // Names right after the 9 entries, each padded to (length + 4) & ~3.
  u32 nameoff = 32 + 9 * 16;
  // With nine entries the names start at 32 + 144 = 176, so the first three lie at 176, 180 and
  // 188. A length of 4 takes 8 bytes, because the NUL needs room too.
  u32 expect_names[] = {nameoff, nameoff + 4, nameoff + 12};
  for (int i = 0; i < 3; i++) EXPECT_EQ(rd32(archive + 32 + i * 16), expect_names[i]) << i;
  // "set" (3) takes 4 bytes, "abcd" (4) takes 8, "web/index.html" (14) 16.
  const u8* e0 = archive + 32;
  EXPECT_EQ(rd32(e0 + 12), 0u) << "short text is stored";
  EXPECT_EQ(rd32(e0 + 8), texts[0].size());
  const u8* e2 = archive + 32 + 2 * 16;
  EXPECT_EQ(rd32(e2 + 12), texts[2].size()) << "long text is compressed";
  EXPECT_LT(rd32(e2 + 8), texts[2].size());
  // Re-compressing the inflated entry gives the stored bytes again.
  zstream zs;
  zstream_init(&zs, &mem);
  u32 n = static_cast<u32>(texts[2].size());
  // n goes in as the plain size and comes back as the compressed size. The ASSERT on it keeps the
  // memcmp from running past the shorter block.
  u8* again = deflate_compress(&zs, reinterpret_cast<const u8*>(texts[2].data()), &n);
  ASSERT_EQ(n, rd32(e2 + 8));
  EXPECT_EQ(std::memcmp(again, archive + rd32(e2 + 4), n), 0);
  memory_tfree(&mem, again);
}

TEST_F(Resources, StoredEntriesAreReturnedInPlace) {
  u32 n = 0;
  const u8* p = resources_get(&r, "set", &n);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(p, archive);
  // The comparison is strict because the NUL after the text must lie inside the image too.
  EXPECT_LT(p + n, archive + len);
  EXPECT_EQ(n, texts[0].size());
  EXPECT_EQ(p[n], 0) << "a stored text ends with a NUL in the archive";
  EXPECT_EQ(resources_get(&r, "missing", &n), nullptr);
  EXPECT_EQ(n, 0u);
  // One character less or more than "set" must not match: names are compared whole.
  EXPECT_FALSE(resources_exists(&r, "se"));
  EXPECT_FALSE(resources_exists(&r, "sett"));
}

TEST_F(Resources, CompressedEntriesInflateWithANul) {
  u32 n = 0;
  const u8* p = resources_get(&r, "web/index.html", &n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(n, texts[2].size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), texts[2]);
  // The NUL comes after the 1020 bytes (17 * 60) and is not counted in n, so the text can also be
  // used as a C string.
  EXPECT_EQ(p[n], 0);
}

TEST_F(Resources, PrefixLookups) {
  resources_setdir(&r, "web");
  EXPECT_TRUE(resources_exists(&r, "index.html"));
  // With the folder set, this name is looked up as "web/web/index.html", which does not exist.
  EXPECT_FALSE(resources_exists(&r, "web/index.html"));
  EXPECT_FALSE(resources_exists(&r, "x")) << "webx is not below web/";
  resources_setdir(&r, nullptr);
  EXPECT_TRUE(resources_exists(&r, "web/index.html"));
}

TEST_F(Resources, FifthCompressedReadReusesTheFirstSlot) {
  const char* names[] = {"web/index.html", "web/js/vozad.js", "web/js/comm.js", "z/a", "z/b"};
  const u8* got[5];
  // The fifth read takes over the slot of the first, so got[0] must not be read after this loop.
  // The length pointer may be NULL.
  for (int i = 0; i < 5; i++) got[i] = resources_get(&r, names[i], nullptr);
  // The second to fifth reads still hold their texts (ASan would catch a
  // freed block being read here).
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[1])), texts[3]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[2])), texts[4]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[3])), texts[6]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[4])), texts[7]);
  EXPECT_EQ(r.buffers[0], got[4]);
  EXPECT_EQ(get("set"), texts[0]) << "stored reads take no slot";
  // Five inflated reads went through slots 0, 1, 2, 3 and 0, which leaves slot 1 as the next one.
  EXPECT_EQ(r.ring, 1u);
}

TEST_F(Resources, AppendDirKeepsArchiveOrderAndThePrefix) {
  strbuf sb;
  strbuf_init(&sb, &mem);
  resources_setdir(&r, "web");
  resources_appenddir(&r, "js", &sb);
  std::string out(sb.buf ? sb.buf : "", sb.len);
  // vozad.js comes before comm.js, as packed and not by name, and each text is followed by a line
  // end. index.html is left out because it is not below web/js/.
  EXPECT_EQ(out, texts[3] + "\r\n" + texts[4] + "\r\n");
  EXPECT_TRUE(resources_exists(&r, "index.html")) << "prefix restored";
  strbuf_free(&sb);
}

// Entries pointing outside the image, or at a name without its NUL, are never
// matched (the image is copied into an exact-size block so ASan sees reads
// past it).
TEST_F(Resources, DamagedEntriesAreNeverRead) {
  std::vector<u8> copy(archive, archive + len);
  u8* e = copy.data() + 32;
  // Entry 0's name runs to the very end of the image with no NUL.
  u32 tail = len - 3;
  // Two bytes are enough for the offset: the image is far below 65536 bytes, so the upper two are
  // already zero.
  e[0] = static_cast<u8>(tail);
  e[1] = static_cast<u8>(tail >> 8);
  copy[len - 3] = 'q';
  copy[len - 2] = 'q';
  copy[len - 1] = 'q';
  // Entry 1 claims more data than the image holds.
  e[16 + 8] = 0xFF;
  // The size of 3 becomes 0xFFFF = 65535, well past the end of the image.
  e[16 + 9] = 0xFF;
  // Entry 2 claims an inflated size deflate could never produce.
  e[32 + 15] = 0x7F;
  u8* exact = static_cast<u8*>(memory_alloc(&mem, len));
  std::memcpy(exact, copy.data(), len);
  resources d;
  resources_initarchive(&d, &mem, exact, len);
  EXPECT_FALSE(resources_exists(&d, "qqq"));
  EXPECT_FALSE(resources_exists(&d, "abcd"));
  u32 n = 1;
  EXPECT_EQ(resources_get(&d, "web/index.html", &n), nullptr);
  EXPECT_TRUE(resources_exists(&d, "webx")) << "sound entries still work";
  resources_free(&d);
  memory_free(&mem, exact);
}

TEST(ResourcesGlobal, NoGlobalStore) {
  // Starting at 7 shows that the length is really set to 0 when nothing is found.
  u32 n = 7;
  EXPECT_EQ(resources_getptrlen("web/index.html", &n), nullptr);
  EXPECT_EQ(n, 0u);
}

TEST(ResourcesLinked, TheProgramConstants) {
  memory mem;
  memory_create(&mem);
  resources r;
  resources_init(&r, &mem);
  u32 n = 0;
  const u8* p = resources_get(&r, "settings.txt", &n);
  ASSERT_NE(p, nullptr);
  // The four lines take 14 + 12 + 13 + 20 = 59 bytes, line ends included; the NUL checked below is
  // not counted.
  EXPECT_EQ(n, 59u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n),
            "webport=8885\r\npic_ma=500\r\nversion=1.1\r\npicbuiltnumber=293\r\n");
  EXPECT_EQ(p[n], 0);
  EXPECT_EQ(rd32(resarchive_data + 32), 32u + rd32(resarchive_data + 8) * 16) << "first name after the table";
  resources_free(&r);
  memory_freemem(&mem);
}

}  // namespace
