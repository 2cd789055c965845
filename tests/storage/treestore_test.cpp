// Tree store: file layout, keys and values, growth, free-space rules,
// the open's check, repair and rebuild, and a random run against a model.
#include "storage/treestore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/memory.h"
#include "runtime/os/os_file.h"
#include "runtime/strbuf.h"
#include "storage/treestore_check.h"
#include "support/memhooks.h"

using namespace tscheck;

namespace {

class TreeStore : public memhooks_fixture {
 protected:
  testutil_tempdir dir{"treestore"};
  treestore ts{};
  std::string path;

  void SetUp() override {
    memhooks_fixture::SetUp();
    ASSERT_TRUE(dir.made());
    path = dir.file("CFG");
    os_file_setretrywait(false);
    treestore_init(&ts, &m);
  }
  void TearDown() override {
    treestore_close(&ts);
    os_file_setretrywait(true);
    memhooks_fixture::TearDown();
  }
  bool open(u32 d = 64, u32 f = 64, u32 g = 4096) { return treestore_open(&ts, path.c_str(), d, f, g); }
  void reopen() {
    treestore_close(&ts);
    ASSERT_TRUE(open());
  }
  std::string dump() {
    strbuf sb;
    strbuf_init(&sb, &m);
    treestore_dump(&ts, &sb, 0, 0);
    std::string s = sb.buf ? std::string(sb.buf, sb.len) : std::string();
    strbuf_free(&sb);
    return s;
  }
};

// "offset: bytes" lines over an otherwise zero image.
std::string hexImage(size_t size, const char* text) {
  std::string f(size, '\0');
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(':') == std::string::npos) continue;
    size_t at = std::stoul(line.substr(0, line.find(':')), nullptr, 16);
    std::istringstream bytes(line.substr(line.find(':') + 1));
    std::string b;
    while (bytes >> b) f[at++] = static_cast<char>(std::stoul(b, nullptr, 16));
  }
  return f;
}

TEST_F(TreeStore, NewStoreIsTheGoldenImage) {
  ASSERT_TRUE(open());
  treestore_close(&ts);
  const char* golden =
      "0000: 76 78 33 20 CD EF 25 00 40 00 00 00 00 00 00 00\n"
      "0010: 40 00 00 00 00 00 00 00 40 0A 00 00 00 00 00 00\n"
      "0020: 40 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
      "0040: FF FF FF FF 00 00 00 00 FF FF FF FF 00 00 00 00\n"
      "0050: 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00\n"
      "0A40: 00 10 00 00 00 00 00 00 00 10 00 00 00 00 00 00\n";
  EXPECT_EQ(testutil_readfile(path), hexImage(8192, golden));
}

// A FIFO put in the store's place (by another user, or by mistake) is not a
// store: the open fails at once instead of waiting for a writer, and the
// FIFO stays where it was.
TEST_F(TreeStore, FifoInPlaceOfTheStoreFailsAtOnce) {
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  testutil_capture quiet;
  EXPECT_FALSE(open());
  quiet.text();
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(TreeStore, CreationSizeStepAndDataStart) {
  struct c {
    u32 d, f, g;
    u64 size, datastart;
  } cases[] = {
      {64, 64, 4096, 8192, 4096},     {64, 64, 100, 8192, 4096},  {64, 64, 5000, 8192, 4096},
      {200, 100, 4096, 16384, 12288}, {2, 1, 65536, 65536, 4096},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.d << "/" << k.f << "/" << k.g);
    std::string p = dir.file("s" + std::to_string(k.d) + "_" + std::to_string(k.g));
    ASSERT_TRUE(treestore_open(&ts, p.c_str(), k.d, k.f, k.g));
    treestore_close(&ts);
    image im = load(p);
    EXPECT_EQ(im.f.size(), k.size);
    EXPECT_EQ(im.freeoffset, 64 + 40ull * k.d);
    EXPECT_EQ(im.freeoff(0), k.datastart);
    EXPECT_EQ(im.freesize(0), k.size - k.datastart);
    EXPECT_TRUE(sound(p));
  }
  // A step of 8192 (from 5000) grows an 8192-byte file by 8192.
  std::string p = dir.file("step");
  ASSERT_TRUE(treestore_open(&ts, p.c_str(), 64, 64, 5000));
  std::string big(5000, 'x');
  ASSERT_TRUE(treestore_setstring(&ts, treestore_setint1(&ts, 1, 0), big.c_str()));
  treestore_close(&ts);
  EXPECT_EQ(testutil_readfile(p).size(), 16384u);
}

TEST_F(TreeStore, SetInt2WritesTheEntriesInPlace) {
  ASSERT_TRUE(open());
  std::string before = testutil_readfile(path);
  EXPECT_EQ(treestore_setint2(&ts, 2, 10, 5), 2u);
  EXPECT_EQ(treestore_getint2(&ts, 2, 10), 5u);
  EXPECT_EQ(treestore_getint2(&ts, 2, 11), 0u);
  EXPECT_EQ(treestore_getint2(&ts, 3, 10), 0u);
  treestore_close(&ts);
  std::string after = testutil_readfile(path);
  std::string want = hexImage(120,
                              "00: FF FF FF FF 00 00 00 00 FF FF FF FF 00 00 00 00\n"
                              "10: 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00\n"
                              "28: 02 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00\n"
                              "38: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                              "48: 02 00 00 00 00 00 00 00 0A 00 00 00 05 00 00 00\n"
                              "58: 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n");
  EXPECT_EQ(after.substr(64, 120), want);
  // Nothing else changed: the free table in particular.
  EXPECT_EQ(after.substr(184), before.substr(184));
}

TEST_F(TreeStore, TopLevelKeysTakeEntryOneThenChain) {
  ASSERT_TRUE(open());
  EXPECT_EQ(treestore_setint1(&ts, 7, 5), 1u);
  EXPECT_EQ(ts.dirtable[0].next, 1u);
  EXPECT_EQ(treestore_setint1(&ts, 8, 6), 2u);
  EXPECT_EQ(ts.dirtable[1].next, 2u);
  // id 0 is a key like any other; the root's id never is.
  EXPECT_EQ(treestore_setint1(&ts, 0, 9), 3u);
  EXPECT_EQ(treestore_getint1(&ts, 0), 9u);
  EXPECT_EQ(treestore_setint1(&ts, TREESTORE_ROOT, 1), 0u);
  EXPECT_EQ(treestore_getint1(&ts, TREESTORE_ROOT), 0u);
  EXPECT_EQ(treestore_getint1(&ts, 7), 5u);
}

TEST_F(TreeStore, PathsOfOneToFourIdsSurviveReopen) {
  ASSERT_TRUE(open());
  treestore_setint1(&ts, 1, 11);
  treestore_setint2(&ts, 1, 2, 12);
  treestore_setint3(&ts, 1, 2, 3, 13);
  treestore_setint4(&ts, 1, 2, 3, 4, 0xFFFFFFFF);
  treestore_setint4(&ts, 9, 8, 7, 6, 14);
  u32 dircount = ts.dircount;
  u32 n = 0;
  for (u32 i = 0; i < ts.dircount; i++) n += ts.dirtable[i].type != 0;
  // Setting existing paths again creates nothing and touches only the last
  // key: the intermediate (9), (9,8) keep type node.
  treestore_setint3(&ts, 9, 8, 7, 15);
  u32 n2 = 0;
  for (u32 i = 0; i < ts.dircount; i++) n2 += ts.dirtable[i].type != 0;
  EXPECT_EQ(n2, n);
  EXPECT_EQ(ts.dirtable[treestore_find(&ts, std::vector<u32>{9, 8}.data(), 2)].type, (u32)TREESTORE_NODE);
  reopen();
  EXPECT_EQ(ts.dircount, dircount);
  EXPECT_EQ(treestore_getint1(&ts, 1), 11u);
  EXPECT_EQ(treestore_getint2(&ts, 1, 2), 12u);
  EXPECT_EQ(treestore_getint3(&ts, 1, 2, 3), 13u);
  EXPECT_EQ(treestore_getint4(&ts, 1, 2, 3, 4), 0xFFFFFFFFu);
  EXPECT_EQ(treestore_getint3(&ts, 9, 8, 7), 15u);
  EXPECT_EQ(treestore_getint4(&ts, 9, 8, 7, 6), 14u);
  EXPECT_EQ(treestore_getint4(&ts, 9, 8, 7, 5), 0u);
  EXPECT_EQ(treestore_getint2(&ts, 9, 8), 0u);
}

TEST_F(TreeStore, SixtyFourthKeyGrowsTheDirectory) {
  ASSERT_TRUE(open());
  for (u32 k = 0; k < 63; k++) treestore_setint1(&ts, 100 + k, k);
  EXPECT_EQ(ts.dircount, 64u);
  EXPECT_EQ(treestore_setint1(&ts, 163, 63), 64u);
  EXPECT_EQ(ts.dircount, 128u);
  treestore_close(&ts);
  image im = load(path);
  EXPECT_EQ(im.dircount, 128u);
  EXPECT_EQ(im.diroffset, 4096u);  // first fit at the start of the data area
  bool oldtablefree = false;
  for (u32 j = 0; j < im.freecount; j++) oldtablefree |= im.freeoff(j) == 64 && im.freesize(j) == 2560;
  EXPECT_TRUE(oldtablefree);
  EXPECT_TRUE(sound(path));
  ASSERT_TRUE(open());
  for (u32 k = 0; k < 64; k++) EXPECT_EQ(treestore_getint1(&ts, 100 + k), k);
}

TEST_F(TreeStore, Delete2KeepsSiblingOrderAndFreesTheSubtree) {
  ASSERT_TRUE(open());
  for (u32 k = 1; k <= 4; k++) treestore_setint2(&ts, 5, k, k);
  treestore_setstring(&ts, treestore_setint3(&ts, 5, 2, 1, 0), std::string(100, 'a').c_str());
  treestore_setstring(&ts, treestore_setint4(&ts, 5, 2, 1, 1, 0), std::string(300, 'b').c_str());
  treestore_setdata(&ts, treestore_setint2(&ts, 5, 2, 0), "xyz", 3);
  u64 usedbefore, expbefore;
  treestore_accounting(&ts, &usedbefore, &expbefore);
  EXPECT_EQ(treestore_delete2(&ts, 5, 2), 1);
  EXPECT_EQ(treestore_delete2(&ts, 5, 2), 0);
  EXPECT_EQ(treestore_delete2(&ts, 6, 1), 0);
  ASSERT_EQ(treestore_children1(&ts, 5), 3u);
  EXPECT_EQ(std::vector<u32>(ts.childids, ts.childids + 3), (std::vector<u32>{1, 3, 4}));
  // Deleting the first child moves the parent's child link.
  EXPECT_EQ(treestore_delete2(&ts, 5, 1), 1);
  ASSERT_EQ(treestore_children1(&ts, 5), 2u);
  EXPECT_EQ(ts.childids[0], 3u);
  u64 used, expected;
  treestore_accounting(&ts, &used, &expected);
  EXPECT_EQ(usedbefore - used, 16u + 112 + 304);
  u32 live = 0;
  for (u32 i = 0; i < ts.dircount; i++) live += ts.dirtable[i].type != 0;
  EXPECT_EQ(live, 1u + 1 + 2);  // root, 5, 3, 4
  treestore_close(&ts);
  EXPECT_TRUE(sound(path, 0));
}

TEST_F(TreeStore, Children1ListsFortyInChainOrder) {
  ASSERT_TRUE(open());
  std::vector<u32> ids;
  for (u32 k = 0; k < 40; k++) {
    ids.push_back(1000 - 7 * k);
    treestore_setint2(&ts, 3, ids.back(), k);
  }
  ASSERT_EQ(treestore_children1(&ts, 3), 40u);
  EXPECT_EQ(std::vector<u32>(ts.childids, ts.childids + 40), ids);
  EXPECT_GE(ts.childcap, 40u);
  EXPECT_EQ(treestore_children1(&ts, 4), 0u);
  treestore_setint1(&ts, 4, 1);
  EXPECT_EQ(treestore_children1(&ts, 4), 0u);
}

TEST_F(TreeStore, BlockReuseRulesAndExactFit) {
  ASSERT_TRUE(open());
  u32 s = treestore_setint1(&ts, 1, 0);
  ASSERT_TRUE(treestore_setstring(&ts, s, "hello world, a text of 37 characters"));
  u64 off = ts.dirtable[s].blockoffset;
  EXPECT_EQ(ts.dirtable[s].blocksize, 48u);
  // A shorter string stays in the larger block, which keeps its size.
  ASSERT_TRUE(treestore_setstring(&ts, s, "short"));
  EXPECT_EQ(ts.dirtable[s].blockoffset, off);
  EXPECT_EQ(ts.dirtable[s].blocksize, 48u);
  u32 len;
  const u8* v = treestore_getvalue(&ts, s, &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), len), "short");
  // An integer keeps the block; it still counts as used.
  treestore_setint1(&ts, 1, 77);
  EXPECT_EQ(ts.dirtable[s].blockoffset, off);
  // Data reuses a block only of exactly its size.
  u32 d = treestore_setint1(&ts, 2, 0);
  ASSERT_TRUE(treestore_setdata(&ts, d, "0123456789abcdefXYZ", 19));
  u64 doff = ts.dirtable[d].blockoffset;
  ASSERT_TRUE(treestore_setdata(&ts, d, "0123456789abcdefQ", 17));
  EXPECT_EQ(ts.dirtable[d].blockoffset, doff);
  // A smaller length frees the block and takes the first fit, which here
  // is the front of the block just freed.
  ASSERT_TRUE(treestore_setdata(&ts, d, "tiny", 4));
  EXPECT_EQ(ts.dirtable[d].blockoffset, doff);
  EXPECT_EQ(ts.dirtable[d].blocksize, 16u);
  v = treestore_getvalue(&ts, d, &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), len), "tiny");
  // A hole of 32 bytes before the tail: a 32-byte block fills it exactly,
  // which empties its slot in place.
  u32 e3 = treestore_setint1(&ts, 3, 0), e4 = treestore_setint1(&ts, 4, 0);
  ASSERT_TRUE(treestore_setdata(&ts, e3, std::string(32, 'h').data(), 32));
  ASSERT_TRUE(treestore_setdata(&ts, e4, "x", 1));
  u64 hole = ts.dirtable[e3].blockoffset;
  ASSERT_TRUE(treestore_setdata(&ts, e3, nullptr, 0));
  u32 slot = 0xFFFFFFFF;
  for (u32 j = 0; j < ts.freecount; j++)
    if (ts.freetable[j].offset == hole && ts.freetable[j].size == 32) slot = j;
  ASSERT_NE(slot, 0xFFFFFFFFu);
  u32 e5 = treestore_setint1(&ts, 5, 0);
  ASSERT_TRUE(treestore_setdata(&ts, e5, std::string(32, 'z').data(), 32));
  EXPECT_EQ(ts.freetable[slot].offset, 0u);
  EXPECT_EQ(ts.dirtable[e5].blockoffset, hole);
  reopen();
  EXPECT_EQ(treestore_getint1(&ts, 1), 77u);
  v = treestore_getvalue(&ts, treestore_find(&ts, std::vector<u32>{5}.data(), 1), &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), len), std::string(32, 'z'));
  treestore_close(&ts);
  EXPECT_TRUE(sound(path));
}

TEST_F(TreeStore, FreedRegionsMergeWithTheirTableNeighbours) {
  ASSERT_TRUE(open());
  u32 e[5];
  for (u32 k = 0; k < 5; k++) {
    e[k] = treestore_setint1(&ts, k + 1, 0);
    ASSERT_TRUE(treestore_setdata(&ts, e[k], std::string(32, 'a' + k).data(), 32));
  }
  // Blocks at 4096 + 32k; the rest of the data area follows at 4256.
  u64 at[5];
  for (u32 k = 0; k < 5; k++) at[k] = ts.dirtable[e[k]].blockoffset;
  auto setnull = [&](u32 k) { treestore_setdata(&ts, e[k], nullptr, 0); };
  setnull(1);  // (4128,32) goes to an empty slot and the table is sorted
  setnull(3);  // (4192,32)
  std::vector<std::pair<u64, u32>> got;
  auto regions = [&]() {
    got.clear();
    for (u32 j = 0; j < ts.freecount; j++)
      if (ts.freetable[j].offset) got.push_back({ts.freetable[j].offset, ts.freetable[j].size});
    return got;
  };
  u32 tail = 8192 - 4256;
  EXPECT_EQ(regions(), (std::vector<std::pair<u64, u32>>{{at[1], 32}, {at[3], 32}, {4256, tail}}));
  // Freeing block 2 joins it to the front of (4192): the table neighbour
  // before it ends at 4160 and absorbs the joined region.
  setnull(2);
  EXPECT_EQ(regions(), (std::vector<std::pair<u64, u32>>{{at[1], 96}, {4256, tail}}));
  // Block 4 joins the back of that region; the next slot (4256) begins where
  // it now ends and is absorbed.
  setnull(4);
  EXPECT_EQ(regions(), (std::vector<std::pair<u64, u32>>{{at[1], 128 + tail}}));
  treestore_close(&ts);
  EXPECT_TRUE(sound(path, 0));
}

// A full free table, no region large enough for a bigger table, and a
// small region to free: the new table comes straight out of new file space
// instead of asking the full table for a slot.
TEST_F(TreeStore, FullFreeTableGrowsIntoNewSpace) {
  ASSERT_TRUE(open(64, 1, 4096));
  u32 sizes[4] = {16, 16, 16, 4048};  // the last fills the data area exactly
  u32 e[4];
  for (u32 k = 0; k < 4; k++) {
    e[k] = treestore_setint1(&ts, k + 1, 0);
    ASSERT_TRUE(treestore_setdata(&ts, e[k], std::string(sizes[k], 'd').data(), sizes[k]));
  }
  ASSERT_EQ(ts.freetable[0].offset, 0u);
  ASSERT_TRUE(treestore_setdata(&ts, e[0], nullptr, 0));  // (4096,16) takes the one slot
  ASSERT_TRUE(treestore_setdata(&ts, e[2], nullptr, 0));  // (4128,16) has no slot
  EXPECT_EQ(ts.filesize, 12288u);
  EXPECT_EQ(ts.freeoffset, 8192u);
  EXPECT_EQ(ts.freecount, 5u);  // at least four slots are added
  std::vector<std::pair<u64, u32>> got;
  for (u32 j = 0; j < ts.freecount; j++) got.push_back({ts.freetable[j].offset, ts.freetable[j].size});
  EXPECT_EQ(got, (std::vector<std::pair<u64, u32>>{{0, 0}, {2624, 16}, {4096, 16}, {4128, 16}, {8272, 4016}}));
  treestore_close(&ts);
  EXPECT_TRUE(sound(path, 0));
}

TEST_F(TreeStore, DumpFormat) {
  ASSERT_TRUE(open());
  treestore_setint1(&ts, 0x1A, 0xFFFFFFFF);
  treestore_setint2(&ts, 0x1A, 2, 42);
  treestore_setstring(&ts, treestore_setint2(&ts, 0x1A, 3, 0), "line one\nline two");
  treestore_setstring(&ts, treestore_setint2(&ts, 0x1A, 4, 0), std::string(129, 'q').c_str());
  treestore_setstring(&ts, treestore_setint2(&ts, 0x1A, 5, 0), std::string(128, 'r').c_str());
  treestore_setdata(&ts, treestore_setint3(&ts, 0x1A, 6, 0xBEEF, 0), "abcdefghijklmnopq", 17);
  treestore_setint3(&ts, 0x1A, 7, 1, 0);
  u32 node = treestore_find(&ts, std::vector<u32>{0x1A, 7}.data(), 2);
  EXPECT_EQ(ts.dirtable[node].type, (u32)TREESTORE_NODE);
  treestore_setint1(&ts, 0x12345, 3);
  u32 dataentry = treestore_find(&ts, std::vector<u32>{0x1A, 6, 0xBEEF}.data(), 3);
  char pos[32];
  snprintf(pos, sizeof pos, "%X", (unsigned)ts.dirtable[dataentry].blockoffset);
  std::string want =
      "001A int -1 0xFFFFFFFF\r\n"
      "    0002 int 42 0x2A\r\n"
      "    0003 line one ...\r\n"
      "    0004 " +
      std::string(128, 'q') +
      " ...\r\n"
      "    0005 " +
      std::string(128, 'r') +
      "\r\n"
      "    0006 \r\n"
      "        BEEF data len=11 datalen=20 pos=" +
      pos +
      "\r\n"
      "    0007 \r\n"
      "        0001 int 0 0x0\r\n"
      "12345 int 3 0x3\r\n";
  EXPECT_EQ(dump(), want);
}

TEST_F(TreeStore, DumpEndsAtAnUnusedEntryAndOnALoop) {
  ASSERT_TRUE(open());
  EXPECT_EQ(dump(), "");  // root, then the unused entry 1
  treestore_setint1(&ts, 1, 1);
  treestore_setint1(&ts, 2, 2);
  // A loop made after the open's check must not hang the dump.
  ts.dirtable[2].next = 1;
  std::string d = dump();
  EXPECT_LE(std::count(d.begin(), d.end(), '\n'), 64);
  EXPECT_EQ(treestore_getint1(&ts, 3), 0u);
  EXPECT_EQ(treestore_setint1(&ts, 3, 3), 0u);  // no end to link to
  ts.dirtable[2].next = 0;
}

TEST_F(TreeStore, PathOf256BytesIsRefused) {
  std::string longpath = dir.path() + "/" + std::string(255 - dir.path().size(), 'p');
  ASSERT_EQ(longpath.size(), 256u);
  EXPECT_FALSE(treestore_open(&ts, longpath.c_str(), 64, 64, 4096));
  EXPECT_FALSE(os_exists(longpath.c_str()));
  longpath.pop_back();
  EXPECT_TRUE(treestore_open(&ts, longpath.c_str(), 64, 64, 4096));
}

// A file damaged in a way that a later access would trip over is moved
// aside unchanged and replaced by an empty store.
TEST_F(TreeStore, DamagedFilesAreMovedAsideAndReplaced) {
  ASSERT_TRUE(open());
  treestore_setint2(&ts, 1, 2, 3);
  treestore_setstring(&ts, treestore_setint1(&ts, 4, 0), "text");
  treestore_close(&ts);
  const std::string good = testutil_readfile(path);
  struct damage {
    const char* label;
    std::string (*make)(std::string);
  } cases[] = {
      {"wrong magic",
       [](std::string f) {
         f[0] = 'V';
         return f;
       }},
      {"marks swapped",
       [](std::string f) {
         std::swap(f[4], f[5]);
         return f;
       }},
      {"other type",
       [](std::string f) {
         f[6] = 0x26;
         return f;
       }},
      {"empty file", [](std::string) { return std::string(); }},
      {"100 bytes", [](std::string f) { return f.substr(0, 100); }},
      {"cut before the tables end", [](std::string f) { return f.substr(0, 4095); }},
      {"dircount past the end",
       [](std::string f) {
         wr(f, 16, 8, 1000);
         return f;
       }},
      {"freeoffset past the end",
       [](std::string f) {
         wr(f, 24, 8, 8190);
         return f;
       }},
      {"zero dircount",
       [](std::string f) {
         wr(f, 16, 8, 0);
         return f;
       }},
      {"table off its alignment",
       [](std::string f) {
         wr(f, 8, 8, 68);
         return f;
       }},
      {"block past the end",
       [](std::string f) {
         wr(f, 64 + 40 * 3 + 16, 8, 8180);
         return f;
       }},
      {"link outside the table",
       [](std::string f) {
         wr(f, 64 + 40 * 1 + 28, 4, 64);
         return f;
       }},
      {"free region past the end",
       [](std::string f) {
         wr(f, 2624 + 8, 4, 8192);
         return f;
       }},
      {"loop in a chain",
       [](std::string f) {
         wr(f, 64 + 40 * 3 + 28, 4, 1);
         return f;
       }},
      {"child loop",
       [](std::string f) {
         wr(f, 64 + 40 * 2 + 32, 4, 1);
         return f;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string bad = c.make(good);
    testutil_writefile(path, bad);
    memhooks_capture out;
    ASSERT_TRUE(open());
    std::string log = out.text();
    EXPECT_NE(log.find("is damaged, moved aside"), std::string::npos);
    EXPECT_EQ(treestore_getint2(&ts, 1, 2), 0u);
    treestore_setint1(&ts, 9, 9);
    treestore_close(&ts);
    EXPECT_EQ(testutil_readfile(path + ".damaged"), bad);
    EXPECT_TRUE(sound(path));
    EXPECT_EQ(testutil_readfile(path).size(), 8192u);
  }
  // The type's high byte is not examined.
  std::string f = good;
  f[7] = 0x7F;
  testutil_writefile(path, f);
  ASSERT_TRUE(open());
  EXPECT_EQ(treestore_getint2(&ts, 1, 2), 3u);
}

// Makes a fixture whose accounting is off by exactly diff bytes: a block
// that nobody owns and that no free region lists.
std::string leaky(std::string f, u32 diff) {
  image im;
  im.f = f;
  im.diroffset = rd(f, 8, 8);
  im.dircount = rd(f, 16, 8);
  im.freeoffset = rd(f, 24, 8);
  im.freecount = rd(f, 32, 8);
  uint64_t freebytes = 0, blocks = 0;
  for (uint32_t j = 0; j < im.freecount; j++)
    if (im.freeoff(j)) freebytes += im.freesize(j);
  for (uint32_t i = 0; i < im.dircount; i++)
    if (im.e(i).type) blocks += im.e(i).blocksize;
  uint64_t used = f.size() - freebytes;
  uint64_t expected = 16 * im.freecount + 40 * im.dircount + 4096 + blocks;
  // Space at the end that no free region lists.
  EXPECT_LE(used, expected + diff);
  f.append(expected + diff - used, '\0');
  return f;
}

// A file whose length is off the 8-byte grid (edited, or cut by another
// program) still grows with its tables and blocks on the grid; UBSan in the
// sanitizer build sees a misaligned table.
TEST_F(TreeStore, GrowthBehindAnOddLength) {
  ASSERT_TRUE(open());
  treestore_setint2(&ts, 1, 1, 11);
  treestore_close(&ts);
  testutil_writefile(path, testutil_readfile(path) + std::string(3, '\0'));
  ASSERT_TRUE(open());
  for (u32 k = 0; k < 200; k++)
    treestore_setdata(&ts, treestore_setint2(&ts, 2, k, k), std::string(3000, char('a' + k % 26)).data(), 3000);
  treestore_close(&ts);
  ASSERT_TRUE(open());
  EXPECT_EQ(treestore_getint2(&ts, 1, 1), 11u);
  const u32 ids[2] = {2, 199};
  u32 len = 0;
  const u8* v = treestore_getvalue(&ts, treestore_find(&ts, ids, 2), &len);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), len), std::string(3000, char('a' + 199 % 26)));
  EXPECT_EQ(ts.freeoffset % 8, 0u);
}

TEST_F(TreeStore, AccountingThresholdAndRebuild) {
  ASSERT_TRUE(open());
  // Keys with blocks scattered over a grown file, and a hole left by a
  // deletion, so that the rebuild has something to pack.
  for (u32 k = 0; k < 30; k++)
    treestore_setdata(&ts, treestore_setint2(&ts, 1, k, 0), std::string(5000 + k, 'a' + k % 26).data(), 5000 + k);
  treestore_setint3(&ts, 2, 3, 4, 5);
  treestore_setstring(&ts, treestore_setint1(&ts, 6, 0), "kept");
  treestore_setint1(&ts, 6, 66);  // keeps its block
  for (u32 k = 0; k < 30; k += 3) treestore_delete2(&ts, 1, k);
  u32 dircount = ts.dircount, freecount = ts.freecount;
  treestore_close(&ts);
  const std::string base = testutil_readfile(path);

  testutil_writefile(path, leaky(base, 65536));
  {
    memhooks_capture out;
    ASSERT_TRUE(open());
    std::string log = out.text();
    EXPECT_EQ(log, "");
  }
  treestore_close(&ts);
  EXPECT_EQ(testutil_readfile(path), leaky(base, 65536));

  testutil_writefile(path, leaky(base, 65537));
  std::string log;
  {
    memhooks_capture out;
    ASSERT_TRUE(open());
    log = out.text();
  }
  EXPECT_NE(log.find("difference " + path + ": "), std::string::npos);
  EXPECT_NE(log.find(", rebuild!\n"), std::string::npos);
  EXPECT_FALSE(os_exists((path + ".rebuild").c_str()));
  EXPECT_EQ(ts.dircount, dircount);
  EXPECT_EQ(ts.freecount, freecount);
  for (u32 k = 0; k < 30; k++) {
    u32 i = treestore_find(&ts, std::vector<u32>{1, k}.data(), 2);
    if (k % 3 == 0) {
      EXPECT_EQ(i, 0u);
      continue;
    }
    u32 len;
    const u8* v = treestore_getvalue(&ts, i, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), len), std::string(5000 + k, 'a' + k % 26));
  }
  EXPECT_EQ(treestore_getint3(&ts, 2, 3, 4), 5u);
  EXPECT_EQ(treestore_getint1(&ts, 6), 66u);
  treestore_close(&ts);
  // Same entries at the same indexes; blocks packed from the data start in
  // index order.
  image a = load(path), b;
  b.f = base;
  b.diroffset = rd(base, 8, 8);
  b.dircount = dircount;
  u64 expect = (64 + 40ull * dircount + 16ull * freecount + 4095) / 4096 * 4096;
  for (u32 i = 0; i < dircount; i++) {
    entry x = a.e(i), y = b.e(i);
    EXPECT_EQ(std::make_tuple(x.id, x.value, x.type, x.next, x.child, x.blocksize),
              std::make_tuple(y.id, y.value, y.type, y.next, y.child, y.blocksize));
    if (x.type && x.blocksize) {
      EXPECT_EQ(x.blockoffset, expect) << "entry " << i;
      expect += x.blocksize;
    }
  }
  EXPECT_TRUE(sound(path, 0));
}

// A key whose entry was taken in place but never got its type (a writer
// killed in between) is found by its id; keys below it must not be handed
// the same entry.
TEST_F(TreeStore, HalfTakenTopLevelEntryIsClaimed) {
  ASSERT_TRUE(open());
  ts.dirtable[1].id = 7;  // type still unused
  EXPECT_EQ(treestore_setint2(&ts, 7, 1, 5), 2u);
  EXPECT_EQ(ts.dirtable[1].type, (u32)TREESTORE_NODE);
  EXPECT_EQ(ts.dirtable[1].child, 2u);
  EXPECT_EQ(treestore_getint2(&ts, 7, 1), 5u);
  treestore_close(&ts);
  EXPECT_TRUE(sound(path));
}

TEST_F(TreeStore, RebuildLeftBehindIsRecoveredOrDropped) {
  ASSERT_TRUE(open());
  treestore_setint2(&ts, 4, 5, 6);
  treestore_close(&ts);
  const std::string good = testutil_readfile(path);
  const std::string tmp = path + ".rebuild";

  // Store missing, finished rebuild present: that is the store.
  os_renamefile(path.c_str(), tmp.c_str());
  ASSERT_TRUE(open());
  EXPECT_EQ(treestore_getint2(&ts, 4, 5), 6u);
  EXPECT_FALSE(os_exists(tmp.c_str()));
  treestore_close(&ts);

  // Store present: a rebuild beside it never got renamed and is dropped.
  testutil_writefile(tmp, std::string(8192, 'x'));
  ASSERT_TRUE(open());
  EXPECT_EQ(treestore_getint2(&ts, 4, 5), 6u);
  EXPECT_FALSE(os_exists(tmp.c_str()));
  treestore_close(&ts);

  // Store missing, rebuild cut short: it is dropped, the store starts empty.
  os_deletefile(path.c_str());
  testutil_writefile(tmp, good.substr(0, 3000));
  ASSERT_TRUE(open());
  EXPECT_EQ(treestore_getint2(&ts, 4, 5), 0u);
  EXPECT_FALSE(os_exists(tmp.c_str()));
}

// Files over 256 MB are reached through windows: tables in views of their
// own, blocks through a 256 MB window that moves by halves.
TEST_F(TreeStore, LargeFileThroughWindows) {
  const u32 MB = 1048576;
  ASSERT_TRUE(open(64, 64, 300 * MB));  // one step: a sparse 300 MB file
  EXPECT_EQ(ts.filesize, 300ull * MB);
  EXPECT_EQ(ts.wholefile, 0);
  // Two large blocks owned by data keys push the next block to 16 bytes
  // before the 256 MB mark; their bytes are never touched.
  u32 sizes[2] = {128 * MB, 128 * MB - 4112};
  for (u32 k = 0; k < 2; k++) {
    u64 at;
    ASSERT_NE(treestore_allocblock(&ts, sizes[k], &at), nullptr);
    u32 e = treestore_setint1(&ts, 10 + k, 0);
    ts.dirtable[e].blockoffset = at;
    ts.dirtable[e].blocksize = sizes[k];
    ts.dirtable[e].value = sizes[k];
    ts.dirtable[e].type = TREESTORE_DATA;
  }
  std::string text(100, 't');
  u32 s = treestore_setint1(&ts, 3, 0);
  ASSERT_TRUE(treestore_setstring(&ts, s, text.c_str()));
  EXPECT_EQ(ts.dirtable[s].blockoffset, 256ull * MB - 16);
  EXPECT_EQ(ts.windowoffset, 128ull * MB);  // the block crosses 256 MB
  std::string bytes(1000, '\0');
  for (u32 i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(treestore_setdata(&ts, treestore_setint1(&ts, 4, 0), bytes.data(), 1000));
  // The directory grows into the data area above 256 MB.
  for (u32 k = 0; k < 70; k++) ASSERT_NE(treestore_setint2(&ts, 5, k, k), 0u);
  EXPECT_GT(ts.diroffset, 256ull * MB);
  reopen();
  EXPECT_EQ(ts.wholefile, 0);
  for (u32 k = 0; k < 70; k++) EXPECT_EQ(treestore_getint2(&ts, 5, k), k);
  u32 len;
  const u8* v = treestore_getvalue(&ts, treestore_find(&ts, std::vector<u32>{3}.data(), 1), &len);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), len), text);
  v = treestore_getvalue(&ts, treestore_find(&ts, std::vector<u32>{4}.data(), 1), &len);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), len), bytes);
  // A block starting in the first window after one in the second.
  v = treestore_getvalue(&ts, treestore_find(&ts, std::vector<u32>{10}.data(), 1), &len);
  EXPECT_EQ(len, 128u * MB);
  EXPECT_EQ(ts.windowoffset, 0u);
  EXPECT_NE(dump().find("0003 " + text), std::string::npos);
  u64 used, expected;
  treestore_accounting(&ts, &used, &expected);
  EXPECT_LE(used, expected + 65536);
}

// Random words written over the header and the tables: whatever the open
// makes of the file (accepted or moved aside), nothing reads or writes
// outside the mapping, and the store keeps working.
TEST_F(TreeStore, RandomDamageIsSurvived) {
  ASSERT_TRUE(open());
  for (u32 k = 0; k < 80; k++) treestore_setint2(&ts, k % 5, k, k);
  for (u32 k = 0; k < 20; k++)
    treestore_setstring(&ts, treestore_setint3(&ts, 1, k, 9, 0), std::string(k * 13, 's').c_str());
  for (u32 k = 0; k < 20; k += 3) treestore_delete2(&ts, 1, k);
  treestore_close(&ts);
  const std::string base = testutil_readfile(path);
  image im = load(path);
  std::mt19937 rng(777);
  const uint64_t areas[3][2] = {{0, 64}, {im.diroffset, 40 * im.dircount}, {im.freeoffset, 16 * im.freecount}};
  for (int round = 0; round < 300; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::string f = base;
    for (int w = 1 + rng() % 4; w > 0; w--) {
      const uint64_t* a = areas[rng() % 3];
      uint64_t at = a[0] + (rng() % (a[1] / 4)) * 4;
      uint32_t vals[] = {0,
                         1,
                         2,
                         0xFFFFFFFF,
                         static_cast<uint32_t>(rng() % (f.size() + 64)),
                         static_cast<uint32_t>(rng() % 200),
                         static_cast<uint32_t>(rng())};
      wr(f, at, 4, vals[rng() % 7]);
    }
    testutil_writefile(path, f);
    os_deletefile((path + ".damaged").c_str());
    memhooks_capture quiet;
    ASSERT_TRUE(open());
    strbuf sb;
    strbuf_init(&sb, &m);
    treestore_dump(&ts, &sb, 0, 0);
    strbuf_free(&sb);
    for (u32 k = 0; k < 80; k++) treestore_getint2(&ts, k % 5, k);
    treestore_children1(&ts, 1);
    u32 len;
    for (u32 i = 1; i < ts.dircount; i++) treestore_getvalue(&ts, i, &len);
    treestore_setint2(&ts, 6, 1, 1);
    treestore_setstring(&ts, treestore_setint2(&ts, 6, 2, 0), "after");
    treestore_setdata(&ts, treestore_setint2(&ts, 1, 4, 0), "xy", 2);
    treestore_delete2(&ts, 1, rng() % 20);
    treestore_delete2(&ts, 0, rng() % 80);
    treestore_close(&ts);
    quiet.text();
  }
}

// Random operations against a model, with reopen steps; after each step
// the file keeps its invariants.
TEST_F(TreeStore, RandomOperationsAgreeWithAModel) {
  ASSERT_TRUE(open());
  std::mt19937 rng(12345);
  // (id1, id2) -> value: ints as "i:N", strings "s:...", data "d:..."
  std::map<std::pair<u32, u32>, std::string> model;
  auto check = [&]() {
    for (auto& [k, v] : model) {
      u32 i = treestore_find(&ts, std::vector<u32>{k.first, k.second}.data(), 2);
      ASSERT_NE(i, 0u);
      if (v[0] == 'i') {
        EXPECT_EQ(treestore_getint2(&ts, k.first, k.second), std::stoul(v.substr(2)));
      } else {
        u32 len;
        const u8* p = treestore_getvalue(&ts, i, &len);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), len), v.substr(2));
      }
    }
  };
  for (int step = 0; step < 3000; step++) {
    u32 a = rng() % 6, b = rng() % 40;
    int op = rng() % 100;
    if (op < 35) {
      u32 v = rng();
      ASSERT_NE(treestore_setint2(&ts, a, b, v), 0u);
      model[{a, b}] = "i:" + std::to_string(v);
    } else if (op < 55) {
      std::string s(rng() % 700, static_cast<char>('a' + rng() % 26));
      ASSERT_TRUE(treestore_setstring(&ts, treestore_setint2(&ts, a, b, 0), s.c_str()));
      model[{a, b}] = "s:" + s;
    } else if (op < 75) {
      std::string s(rng() % 3000, '\0');
      for (auto& c : s) c = static_cast<char>(rng());
      ASSERT_TRUE(treestore_setdata(&ts, treestore_setint2(&ts, a, b, 0), s.data(), static_cast<u32>(s.size())));
      model[{a, b}] = "d:" + s;
    } else if (op < 97) {
      EXPECT_EQ(treestore_delete2(&ts, a, b), model.erase({a, b}) ? 1 : 0);
    } else {
      reopen();
      ASSERT_NO_FATAL_FAILURE(check());
    }
    if (step % 50 == 0) {
      treestore_close(&ts);
      ASSERT_TRUE(sound(path)) << "step " << step;
      ASSERT_TRUE(open());
    }
  }
  ASSERT_NO_FATAL_FAILURE(check());
}

}  // namespace
