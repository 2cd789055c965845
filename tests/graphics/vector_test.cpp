// The command list: what the builder appends for each kind of call, reading
// and rescaling lists, replaying blocks, and type-39 files.
#include "graphics/vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "runtime/memory.h"
#include "storage/vx3header.h"
#include "support/allocfail.h"
#include "support/testutil.h"
#include "vector_fixture.h"

namespace {

using VectorList = vectortest_fixture;
typedef std::vector<u32> wordlist;

struct buildcase {
  // Labels the failure message. The lists in the cases hold opcodes and operands mixed, so one
  // wrong or extra word shows up as a mismatch of the whole list.
  const char* name;
  std::function<void(vectorgraphic*)> build;
  // A command word keeps its opcode in the low 8 bits and an immediate value above them, which is
  // what vecword builds; further operands follow as whole words.
  wordlist expect;
};

TEST_F(VectorList, BuilderCallsGiveExactWords) {
  const buildcase cases[] = {
      {"rectangle gets its closing line",
       [](vectorgraphic* g) {
         vector_fill(g);
         vector_beginpath(g, 10, 10);
         vector_drawlineto(g, 20, 10);
         vector_drawlineto(g, 20, 20);
         vector_drawlineto(g, 10, 20);
         vector_endpath(g);
       },
       {7, 1, 160, 160, 6, 320, 160, 6, 320, 320, 6, 160, 320, 6, 160, 160, 2}},
      {"last point on the start's row still closes",
       [](vectorgraphic* g) {
         vector_fill(g);
         vector_beginpath(g, 0, 0);
         vector_drawlineto(g, 5, 5);
         // (9,0) shares only y with the start (0,0). Comparing one coordinate would take the path
         // for closed and lose the final 6, 0, 0.
         vector_drawlineto(g, 9, 0);
         vector_endpath(g);
       },
       {7, 1, 0, 0, 6, 80, 80, 6, 144, 0, 6, 0, 0, 2}},
      {"line to the current point adds nothing",
       [](vectorgraphic* g) {
         vector_fill(g);
         vector_beginpath(g, 1, 2);
         vector_drawlineto(g, 1, 2);
         vector_drawlineto(g, 3, 2);
         vector_drawlineto(g, 3, 2);
       },
       {7, 1, 16, 32, 6, 48, 32}},
      {"whole pixels are x16, 16.16 rounds by (v+1024)>>12",
       [](vectorgraphic* g) {
         vector_beginpath(g, 10, 20);
         // 0x8000 is half a pixel: (32768+1024)>>12 gives 8. For -0x8000, (-32768+1024)>>12 is
         // -7.75 rounded down, so -8. No line has been drawn yet, so the moves add no closing
         // line.
         vector_movetofix(g, 0x8000, -0x8000);
         // The fix4 call takes sixteenths of a pixel already, so 3 and -5 go into the list
         // unscaled.
         vector_movetofix4(g, 3, -5);
       },
       {1, 160, 320, 9, 8, static_cast<u32>(-8), 9, 3, static_cast<u32>(-5)}},
      {"move closes an open subpath first",
       [](vectorgraphic* g) {
         vector_beginpath(g, 0, 0);
         vector_drawlineto(g, 4, 0);
         vector_moveto(g, 8, 8);
       },
       {1, 0, 0, 6, 64, 0, 6, 0, 0, 9, 128, 128}},
      {"rotation records normalised angles and turns points, offset after",
       [](vectorgraphic* g) {
         // Angles are stored within one turn: -90 becomes 270 and 725 becomes 5. Each call
         // replaces the rotation before it, so only the last one, 90 degrees, acts on the points
         // below.
         vector_rotate(g, 0, 0, -90);
         vector_rotate(g, 2, 3, 725);
         vector_rotate(g, 0, 0, 90);
         vector_offset(g, 100, 0);
         // Turned by 90 degrees about the origin, (10,0) becomes (0,10); the offset then makes it
         // (100,10), stored as 1600, 160. With rotation off, the next point is only offset, to
         // (110,0), stored as 1760, 0. The offset itself adds no word.
         vector_beginpath(g, 10, 0);
         vector_norotate(g);
         vector_drawlineto(g, 10, 0);
       },
       {vecword(13, 270), 0, 0, vecword(13, 5), 32, 48, vecword(13, 90), 0, 0, 1, 1600, 160, 14, 6, 1760, 0}},
      {"settings",
       [](vectorgraphic* g) {
         // The immediate has room for 24 bits, so the top byte 0x12 is dropped.
         vector_color(g, 0x12345678);
         vector_background(g, 0xABCDEF);
         vector_alpha(g, 128);
         vector_solidalpha(g, 7);
         vector_smooth(g);
         vector_nosmooth(g);
         // The width travels in the command word and the height in a word of its own, so this
         // command takes two words.
         vector_dimension(g, 640, 480);
         vector_linewidth(g, 3);
         // 0x18000 is 1.5 pixels, stored as 24 sixteenths, in the same unit as the 48 for a width
         // of 3.
         vector_linewidthfix(g, 0x18000);
         vector_nofill(g);
       },
       {vecword(3, 0x345678), vecword(4, 0xABCDEF), vecword(12, 128), vecword(16, 7), 11, 15, vecword(5, 640), 480, 10,
        48, 10, 24, 8}},
  };
  for (const buildcase& c : cases) {
    // Starts each case from an empty list, so that a rotation, offset or width set by one case
    // can't alter the words of the next.
    vector_reset(&v);
    c.build(&v);
    EXPECT_EQ(words(), c.expect) << c.name;
  }
}

// An unfilled path with a width becomes its outline between op 7 and op 8.
TEST_F(VectorList, EndingAnUnfilledWidePathStrokesIt) {
  vector_linewidth(&v, 2);
  vector_beginpath(&v, 0, 0);
  vector_drawlineto(&v, 10, 0);
  vector_drawlineto(&v, 10, 10);
  vector_endpath(&v);
  std::vector<u32> w = words();
  // Stops the test before it indexes a list that is too short.
  ASSERT_GT(w.size(), 4u);
  // The width command fills words 0 and 1, so word 2 is where the path's own begin would stand;
  // finding a 7 there shows that the outline took its place.
  EXPECT_EQ(w[2], 7u);
  EXPECT_EQ(w.back(), 8u);
  // The fill used for the outline must not stay on for later paths.
  EXPECT_EQ(v.bfill, 0);
}

TEST_F(VectorList, RescalingHalvesXQuartersYAndRewritesTheDimension) {
  vector_linewidth(&v, 4);
  vector_rotate(&v, 100, 100, 10);
  vector_norotate(&v);
  vector_beginpath(&v, 100, 200);
  vector_drawlineto(&v, 300, 400);
  // Comes after the points on purpose: the whole list is rescaled from this size, including what
  // stands before the dimension command.
  vector_dimension(&v, 1000, 1000);
  // The ratios are 500/1000 and 250/1000. The point (100,200), held as 1600, 3200, becomes 800,
  // 800. The rotation centre is scaled like a point and the angle stays at 10. The line width goes
  // from 64 to 32, following x.
  vector_scaleimage(&v, 500, 250);
  EXPECT_EQ(words(),
            (wordlist{10, 32, vecword(13, 10), 800, 400, 14, 1, 800, 800, 6, 2400, 1600, vecword(5, 500), 250}));
  EXPECT_EQ(v.bdimw, 500);
  EXPECT_EQ(v.bdimh, 250);
}

TEST_F(VectorList, RescalingStopsAtUnknownOpsAndRefusesAZeroDimension) {
  vector_beginpath(&v, 10, 10);
  // The length of an unknown command can't be known, so nothing after it can be told apart as
  // opcode or operand.
  vector_addcmd(&v, 99);
  vector_drawlineto(&v, 20, 20);
  testutil_capture cap;
  vector_scaleimage(&v, 500, 500);
  // The begin point was halved from 160 to 80, which shows that a list with no dimension command
  // counts as 1000 wide and high. The line behind opcode 99 keeps its 320, 320.
  EXPECT_EQ(words(), (wordlist{1, 80, 80, 99, 6, 320, 320}));
  // The old size is the divisor of the scale, so zero has to be turned away before any word is
  // touched.
  v.bdimw = 0;
  vector_scaleimage(&v, 10, 10);
  EXPECT_EQ(words(), (wordlist{1, 80, 80, 99, 6, 320, 320}));
  EXPECT_EQ(cap.text(), "vectorgraphic cmd=99\nvectorgraphic scale from 0\n");
}

// A command whose operands would pass the end of the list ends the reading.
TEST_F(VectorList, ReadingStopsBeforeOperandsPastTheEnd) {
  // Three commands: a colour of one word, a dimension of two, and a begin that needs three but has
  // only its x.
  u32 list[] = {3 | (0x102030 << 8), 5 | (640 << 8), 480, 1, 16};
  for (u32 n = 0; n <= 5; n++) {
    v.words = list;
    v.used = n;
    // Reading goes on from readpos, so every length has to start again from the front.
    vector_passreset(&v);
    u32 read = 0;
    while (vector_readcmd(&v)) read++;
    // Indexed by n. With n = 2 the dimension lacks its height, so only the colour is read; with n
    // = 3 both are. At 4 and 5 the begin is still incomplete and the count stays at 2.
    const u32 expect[] = {0, 1, 1, 2, 2, 2};
    EXPECT_EQ(read, expect[n]) << n;
    EXPECT_LE(v.readpos, n);
  }
  // The words lie in a local array that the list did not allocate, so they are detached before the
  // array goes out of scope.
  v.words = nullptr;
  v.used = 0;
}

TEST_F(VectorList, SavedListLoadsBackEqual) {
  vector_dimension(&v, 320, 200);
  vector_fill(&v);
  for (i32 i = 0; i < 200; i++) vector_drawline(&v, i, 0, 300 - i, 199);
  u32 len = 0;
  u8* data = vector_savevx3mem(&v, &len);
  ASSERT_NE(data, nullptr);
  // The file is a 32-byte header followed by 4 bytes for each word.
  EXPECT_EQ(len, 32 + 4 * v.used);
  EXPECT_TRUE(vx3header_is(data, len, VX3_TYPE_VECTOR));
  // Type and word count are read byte by byte, low byte first, and compared with a literal 39, so
  // a change to the constant or to the byte order on disk fails here.
  EXPECT_EQ(data[6] | (data[7] << 8), 39);
  EXPECT_EQ(data[12] | (data[13] << 8) | (data[14] << 16) | (data[15] << 24), static_cast<i32>(v.used));
  vectorgraphic back;
  vector_init(&back, &m);
  ASSERT_TRUE(vector_loadvx3mem(&back, data, len));
  EXPECT_EQ(std::vector<u32>(back.words, back.words + back.used), words());
  EXPECT_EQ(back.capacity % 256, 0u);
  EXPECT_EQ(back.bdimw, 320);
  EXPECT_EQ(back.bdimh, 200);
  vector_reset(&back);

  testutil_tempdir dir("vector");
  std::string path = dir.file("drawing.vx3");
  ASSERT_TRUE(vector_savevx3(&v, path.c_str()));
  EXPECT_EQ(testutil_readfile(path), std::string(reinterpret_cast<char*>(data), len));
  ASSERT_TRUE(vector_loadvx3(&back, path.c_str()));
  EXPECT_EQ(std::vector<u32>(back.words, back.words + back.used), words());
  EXPECT_FALSE(vector_loadvx3(&back, dir.file("missing").c_str()));
  vector_reset(&back);
  // The saved buffer belongs to the caller. It is released only now because the file comparison
  // above still reads it.
  memory_tfree(&m, data);
}

// Truncated, foreign and oversized files are refused and change nothing.
TEST_F(VectorList, BadFilesAreRefused) {
  // One begin makes three words, so the good file is 32 + 12 = 44 bytes long.
  vector_beginpath(&v, 1, 1);
  u32 len = 0;
  u8* data = vector_savevx3mem(&v, &len);
  ASSERT_NE(data, nullptr);
  std::vector<u8> good(data, data + len);
  memory_tfree(&m, data);
  struct badcase {
    const char* name;
    // Each case damages a fresh copy of the good file. In the last one the count becomes
    // 0x40000003; times 4 that wraps to 12 in 32 bits, exactly the data present, so a size check
    // done in 32 bits would let it through.
    std::function<void(std::vector<u8>&)> spoil;
  } cases[] = {
      {"one byte short", [](std::vector<u8>& f) { f.pop_back(); }},
      {"header only", [](std::vector<u8>& f) { f.resize(32); }},
      {"shorter than the header", [](std::vector<u8>& f) { f.resize(20); }},
      {"another type", [](std::vector<u8>& f) { f[6] = 40; }},
      {"count above the limit with the data",
       [](std::vector<u8>& f) {
         // Together the two bytes make the count 0x01000001.
         f[15] = 1;
         f[12] = 1;
       }},
      {"count near 2^32", [](std::vector<u8>& f) { f[15] = 0x40; }},
  };
  vectorgraphic other;
  vector_init(&other, &m);
  // The target holds a command beforehand, so a refused load that clears or overwrites it is
  // noticed.
  vector_drawlineto(&other, 5, 5);
  const wordlist before(other.words, other.words + other.used);
  for (const badcase& c : cases) {
    std::vector<u8> f = good;
    c.spoil(f);
    EXPECT_FALSE(vector_loadvx3mem(&other, f.data(), static_cast<u32>(f.size()))) << c.name;
    EXPECT_EQ(wordlist(other.words, other.words + other.used), before) << c.name;
  }
  vector_reset(&other);
}

// Replaying a block: begin in 1/16 pixel, moves draw the line back first.
TEST_F(VectorList, AppendedBlocksAreReplayedAndBoundsChecked) {
  // Coordinates here are in sixteenths, while the offset passed below is in whole pixels: (1,2)
  // adds 16 and 32, so the begin at 16, 16 lands at 32, 48. The block's own dimension, fill and
  // width commands leave no words in the result.
  const u32 cmds[] = {5 | (100 << 8), 100, 7, 1, 16, 16, 6, 160, 16, 9, 320, 320, 6, 480, 320, 2, 10, 32};
  std::vector<u8> block(32 + sizeof cmds, 0);
  u32 len = sizeof cmds, off = 32, tag = 0xCAFE;
  // The header fields used are the tag at byte 12, which is returned on success, the command
  // length in bytes at 24 and the offset of the commands at 28.
  memcpy(block.data() + 12, &tag, 4);
  memcpy(block.data() + 24, &len, 4);
  memcpy(block.data() + 28, &off, 4);
  memcpy(block.data() + 32, cmds, sizeof cmds);
  vector_fill(&v);
  EXPECT_EQ(vector_appendcmds(&v, 1, 2, block.data(), static_cast<u32>(block.size())), tag);
  EXPECT_EQ(words(), (wordlist{7, 1, 32, 48, 6, 176, 48, 6, 32, 48, 9, 336, 352, 6, 496, 352, 6, 336, 352, 2}));

  testutil_capture cap;
  // The block is 32 + 72 = 104 bytes. An offset of 33 ends at 105, and 4 more bytes of length end
  // at 108. The next two have a length that is negative as a signed number and an offset far
  // outside. The last is smaller than the header, and is refused even though it asks for no
  // commands.
  struct boundcase {
    u32 len, off, size;
  } bounds[] = {{sizeof cmds, 33, static_cast<u32>(block.size())},
                {sizeof cmds + 4, 32, static_cast<u32>(block.size())},
                {0x80000000u, 32, static_cast<u32>(block.size())},
                {4, 0xFFFFFFF0u, static_cast<u32>(block.size())},
                {0, 32, 31}};
  for (const boundcase& b : bounds) {
    memcpy(block.data() + 24, &b.len, 4);
    memcpy(block.data() + 28, &b.off, 4);
    vector_clear(&v);
    EXPECT_EQ(vector_appendcmds(&v, 0, 0, block.data(), b.size), 0u) << b.len << " " << b.off;
    EXPECT_EQ(v.used, 0u);
  }
  // Opcode 3 is valid in a list, where it sets the colour, but replaying a block does not accept
  // it: the call returns 0 and logs the opcode.
  const u32 unknown[] = {1, 0, 0, 3};
  len = sizeof unknown;
  memcpy(block.data() + 24, &len, 4);
  memcpy(block.data() + 28, &off, 4);
  memcpy(block.data() + 32, unknown, sizeof unknown);
  EXPECT_EQ(vector_appendcmds(&v, 0, 0, block.data(), static_cast<u32>(block.size())), 0u);
  EXPECT_NE(cap.text().find("opcode 3\n"), std::string::npos);
}

// A list stops growing at its limit; the append is dropped, the list kept.
TEST_F(VectorList, AFullListDropsFurtherWords) {
  vector_addcmd(&v, 7);
  // Two words of room are left and the command needs three, so it must be refused whole. The zero
  // capacity keeps the append from finding room in the small real block.
  v.used = VECTOR_MAXWORDS - 2;  // pretend, without the memory
  v.capacity = 0;
  testutil_capture cap;
  EXPECT_FALSE(vector_addcmdimm2(&v, 6, 0, 1, 2));
  EXPECT_EQ(v.used, VECTOR_MAXWORDS - 2);
  EXPECT_EQ(cap.text(), "vectorgraphic list full\n");
  // Puts back the values that match the block really allocated, before anything else uses the
  // list.
  v.used = 1;
  v.capacity = 256;
}

// A long list grows by half its size at a time: a million words take a few
// dozen reallocations, not one per 256 words, and hold no more than half as
// many again.
TEST_F(VectorList, ALongListGrowsGeometrically) {
  u32 grew = 0, cap = v.capacity;
  vector_beginpath4(&v, 0, 0);
  for (i32 i = 1; v.used < 1000000; i++) {
    // Neighbouring points always differ, even where x wraps from 1023 to 0, because y then goes up
    // by one. So no line can be dropped as a line to the current point, and each adds three words.
    vector_lineto(&v, (i & 1023) << 16, (i >> 10) << 16);
    if (v.capacity != cap) {
      grew++;
      cap = v.capacity;
    }
  }
  // Growing from 256 words to a million by halves takes a little over 20 steps; adding 256 at a
  // time would take about 3900.
  EXPECT_LE(grew, 40u);
  EXPECT_LE(v.capacity, v.used + v.used / 2 + 256);
  EXPECT_EQ(v.words[v.used - 3] & 0xFF, static_cast<u32>(VECOP_LINETO));
}

// Growth, saving and loading under refused pages: the list keeps what it had.
TEST(VectorAllocFail, BuildingSavingAndLoadingFailCleanly) {
  // Lives outside the steps because setup, run, check and cleanup all work on the same list.
  vectorgraphic g{};
  u32 len = 0;
  u8* saved = nullptr;
  allocfail_sweep({[&](memory* mem) { vector_init(&g, mem); },
                   [&] {
                     for (i32 i = 1; i <= 400; i++) vector_drawline(&g, i, 0, 0, i);
                     // Each line adds six words. A refused growth drops commands without stopping
                     // the loop, so a short count is how the failure shows.
                     if (g.used != 400 * 6) return false;
                     saved = vector_savevx3mem(&g, &len);
                     if (saved == nullptr) return false;
                     vectorgraphic back;
                     vector_init(&back, g.memory);
                     bool ok = vector_loadvx3mem(&back, saved, len) && back.used == g.used;
                     vector_reset(&back);
                     // Freed whether or not the load succeeded, so that a failed round leaves no
                     // block behind.
                     memory_tfree(g.memory, saved);
                     saved = nullptr;
                     return ok;
                   },
                   [&](bool) {
                     // The list holds only three-word commands, so a remainder means that part of
                     // one was written.
                     EXPECT_EQ(g.used % 3, 0u) << "a command was cut";
                     u32 n = g.used;
                     // With memory available again, the same list must take a full line, whatever
                     // was refused before.
                     vector_drawline(&g, 1, 1, 2, 2);
                     EXPECT_EQ(g.used, n + 6);
                   },
                   [&] { vector_reset(&g); }});
}

}  // namespace
