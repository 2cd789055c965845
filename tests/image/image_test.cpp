// Image record: allocation rules per format, memtypes, release and the size cap.
#include "image/image.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/memory.h"
#include "support/memhooks.h"

namespace {

struct ImageAlloc : memhooks_fixture {};

// One row of the layout table. linelength leaves out the leading byte that fmt 34 and 38 put
// before each row; datasize and paloffset are in bytes.
struct layoutcase {
  u32 fmt, w, h;
  u32 linelength, datasize;
  i32 paloffset;  // -1: no palette
  u32 palettecount;
};

TEST_F(ImageAlloc, LayoutPerFormat) {
  // For fmt 38 at 5x3 a row takes 5 + 1 bytes, 18 in three rows. The palette starts at the next
  // multiple of 16, which is 32, and its 256 four-byte entries bring the size to 32 + 1024.
  // Formats 332 and 232 have the same 1024 bytes in their size but a null palette.
  const layoutcase cases[] = {
      {PIXFMT_1, 10, 3, 16, 38, 16, 2},         {PIXFMT_34, 5, 2, 3, 80, 16, 16},
      {PIXFMT_8, 5, 3, 5, 16 + 1024, 16, 256},  {PIXFMT_38, 5, 3, 5, 32 + 1024, 32, 256},
      {PIXFMT_80, 4, 4, 4, 16 + 1024, 16, 256}, {PIXFMT_332, 4, 4, 4, 16 + 1024, -1, 0},
      {PIXFMT_232, 5, 3, 5, 16 + 1024, -1, 0},  {PIXFMT_888, 2, 2, 2, 256, -1, 0},
      {PIXFMT_8888, 2, 2, 2, 256, -1, 0},       {PIXFMT_565, 3, 2, 3, 102, -1, 0},
      {PIXFMT_444, 3, 2, 3, 12, -1, 0},         {PIXFMT_4411, 4, 4, 4, 124, -1, 0},
  };
  for (const layoutcase& c : cases) {
    SCOPED_TRACE(c.fmt);
    image im;
    image_init(&im, &m);
    image_create(&im, c.w, c.h, c.fmt, 0);
    ASSERT_NE(im.pixels, nullptr);
    EXPECT_EQ(im.linelength, c.linelength);
    EXPECT_EQ(im.datasize, c.datasize);
    EXPECT_EQ(im.palettecount, c.palettecount);
    if (c.paloffset < 0) {
      EXPECT_EQ(im.palette, nullptr);
    } else {
      // The palette lies in the same block as the pixels, so the distance is taken between byte
      // pointers.
      EXPECT_EQ(reinterpret_cast<u8*>(im.palette) - image_pix8(&im), c.paloffset);
    }
    if (c.fmt == PIXFMT_1) {
      EXPECT_EQ(im.palette[0], 0x000000u);
      EXPECT_EQ(im.palette[1], 0xFFFFFFu);
    }
    // Entry i is the grey with i in each channel, so entry 200 is 0xC8C8C8.
    if (c.fmt == PIXFMT_80) {
      EXPECT_EQ(im.palette[200], 200u * 0x010101u);
    }
    image_free(&im);
  }
}

TEST_F(ImageAlloc, ExtraRowsAndZeroSizes) {
  image im;
  image_init(&im, &m);
  image_create(&im, 0, 0, PIXFMT_888, 0);
  EXPECT_EQ(im.width, 100u);
  EXPECT_EQ(im.height, 100u);
  image_create(&im, 0, 7, PIXFMT_565, 0);
  EXPECT_EQ(im.width, 100u);
  EXPECT_EQ(im.height, 7u);
  // Spare rows for 32-bit formats use h for the per-row term, not h + extrarows.
  im.width = 2;
  im.height = 2;
  im.fmt = PIXFMT_888;
  image_free(&im);
  // image_free puts the record back to its freshly initialised state, so size, format and memtype
  // must be set again before image_allocrows reads them.
  im.width = 2;
  im.height = 2;
  im.fmt = PIXFMT_888;
  im.memtype = IMAGE_MEMDYNAMIC;
  image_allocrows(&im, nullptr, nullptr, 5);
  // This is 4 * (2 * 22 + 30) = 296 bytes. With the spare rows counted in the last term too it
  // would be 4 * (44 + 105) = 596.
  EXPECT_EQ(im.datasize, 4u * (2 * (2 + 5 + 15) + 15 * 2));
  image_free(&im);
}

TEST_F(ImageAlloc, FreeByMemtype) {
  image im;
  image_init(&im, &m);
  image_create(&im, 8, 8, PIXFMT_888, 0);
  // These fields are set so that the comparison after the release shows the whole record reset,
  // not just the pixel pointer.
  im.penx = 3;
  im.cmpfmt = 1;
  im.quality = 70;
  im.viewon = 1;
  // The pointer is kept because image_free clears im.pixels. Both of its uses vanish when
  // ZIDIR3_MALLOC_MEMORY is defined, hence maybe_unused.
  [[maybe_unused]] void* p = im.pixels;
#ifndef ZIDIR3_MALLOC_MEMORY
  EXPECT_NE(memory_findused(&m, p), nullptr);
#endif
  image_free(&im);
#ifndef ZIDIR3_MALLOC_MEMORY
  EXPECT_EQ(memory_findused(&m, p), nullptr);
#endif
  image cleared;
  image_init(&cleared, &m);
  // memcmp also sees padding bytes, so image_init and image_free must leave the same bytes there.
  // Both records are tied to the same m.
  EXPECT_EQ(memcmp(&im, &cleared, sizeof(im)), 0);

  // Temporary block: freed and purged from the cache.
  im.width = 4;
  im.height = 4;
  im.fmt = PIXFMT_8888;
  im.memtype = IMAGE_MEMTEMP;
  image_alloc(&im, nullptr, nullptr);
  ASSERT_NE(im.pixels, nullptr);
  // The address is kept as a number, since after the release it is compared with the cache entries
  // and not followed.
  u64 adr = reinterpret_cast<uintptr_t>(im.pixels);
  image_free(&im);
  for (u32 i = 0; i < m.tmpcount; i++) EXPECT_NE(m.tmp[i].adr, adr);

  // The caller's buffer is neither written by the allocation of a
  // palette-free format nor touched by the release.
  alignas(16) u8 buf[512];
  memset(buf, 0x5A, sizeof(buf));
  image_createonbuffer(&im, buf, 2, 2, PIXFMT_888);
  EXPECT_EQ(im.pixels, buf);
  EXPECT_EQ(im.memtype, IMAGE_MEMBUFFER);
  image_free(&im);
  // ASSERT stops at the first changed byte instead of reporting up to 512 of them.
  for (u8 b : buf) ASSERT_EQ(b, 0x5A);
  EXPECT_EQ(memcmp(&im, &cleared, sizeof(im)), 0);

  // Pool pieces stay with the pool.
  pool pl;
  pool_init(&pl, &m);
  im.width = 4;
  im.height = 4;
  im.fmt = PIXFMT_565;
  im.memtype = IMAGE_MEMPOOL;
  image_alloc(&im, &pl, nullptr);
  EXPECT_NE(im.pixels, nullptr);
  image_free(&im);
  pool_freeall(&pl);
}

// Each case must log exactly one line and leave both pointers null. For 8888 at 2^28 x 1 the size
// formula gives 4 * (2^28 * 16 + 15) = 2^34 + 60, which would be just 60 in 32 bits. The log
// prints sizes as signed numbers, so 0x80000000 appears as -2147483648.
TEST_F(ImageAlloc, FailuresLogAndHoldNoPixels) {
  struct failcase {
    u32 fmt, w, h, memtype;
    const char* line;
  } cases[] = {
      {12345, 4, 4, IMAGE_MEMDYNAMIC, "error image!! fmt=12345 4x4 memtype=4\n"},
      {PIXFMT_888, 4, 4, 0, "error image!! fmt=888 4x4 memtype=0\n"},
      // Sizes a file or a script can name: they would wrap in 32 bits.
      {PIXFMT_888, 65535, 65535, IMAGE_MEMDYNAMIC, "error image!! fmt=888 65535x65535 memtype=4\n"},
      {PIXFMT_8888, 1u << 28, 1, IMAGE_MEMDYNAMIC, "error image!! fmt=8888 268435456x1 memtype=4\n"},
      {PIXFMT_8, 0x80000000u, 2, IMAGE_MEMTEMP, "error image!! fmt=8 -2147483648x2 memtype=1\n"},
  };
  for (const failcase& c : cases) {
    SCOPED_TRACE(c.fmt);
    image im;
    image_init(&im, &m);
    im.width = c.w;
    im.height = c.h;
    im.fmt = c.fmt;
    im.memtype = c.memtype;
    memhooks_capture cap;
    image_alloc(&im, nullptr, nullptr);
    EXPECT_EQ(cap.text(), c.line);
    EXPECT_EQ(im.pixels, nullptr);
    EXPECT_EQ(im.palette, nullptr);
    // A failure leaves the requested size in the record.
    EXPECT_EQ(im.width, c.w);
    EXPECT_EQ(im.height, c.h);
    image_free(&im);
  }
}

TEST_F(ImageAlloc, UnknownFormatUsesStoredSize) {
  image im;
  image_init(&im, &m);
  im.width = 3;
  im.height = 3;
  im.fmt = 12345;
  // A datasize set beforehand is what lets this format through: the same fmt 12345 fails in the
  // test above, where datasize is as image_init left it.
  im.datasize = 100;
  im.memtype = IMAGE_MEMDYNAMIC;
  image_alloc(&im, nullptr, nullptr);
  EXPECT_NE(im.pixels, nullptr);
  EXPECT_EQ(im.datasize, 100u);
  image_free(&im);
}

TEST(ImageLayout, YuvPlanesNeverOverlap) {
  struct yuvcase {
    u32 w, h, ysize, csize;
  } cases[] = {{8, 8, 64, 16}, {4, 2, 8, 4}, {6, 6, 36, 12}, {3, 3, 12, 4}, {1, 1, 4, 0}, {16, 2, 32, 8}};
  for (const yuvcase& c : cases) {
    SCOPED_TRACE(c.w * 100 + c.h);
    yuv420layout l = yuv420_layout(c.w, c.h);
    EXPECT_EQ(l.ysize, c.ysize);
    EXPECT_EQ(l.csize, c.csize);
    EXPECT_EQ(l.voff, c.ysize);
    EXPECT_EQ(l.uoff, c.ysize + c.csize);
    EXPECT_GE(l.csize, (c.w / 2) * (c.h / 2));
    // The planes must also fit the block that image_blocksize gives for this format.
    EXPECT_LE(l.total, image_blocksize(PIXFMT_4411, c.w, c.h, 0));
  }
}

}  // namespace
