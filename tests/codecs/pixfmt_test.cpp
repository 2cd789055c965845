// The size table of the pixel formats against everything that sizes a
// picture by it: the allocation, the vx3 loader's raw blocks, and the PNG and
// vx3 writers, format by format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/imagefile.h"
#include "codecs/vx3img.h"
#include "image/image.h"
#include "support/testutil.h"
#include "vx3_fixture.h"

namespace {

std::vector<pixfmtrule> rules() {
  u32 n = 0;
  const pixfmtrule* t = image_fmtrules(&n);
  return std::vector<pixfmtrule>(t, t + n);
}

// The formats the PNG writer takes.
bool pngwritable(u32 fmt) {
  for (u32 f : {PIXFMT_8888, PIXFMT_888, PIXFMT_8, PIXFMT_80, PIXFMT_232, PIXFMT_38, PIXFMT_34, PIXFMT_1})
    if (f == fmt) return true;
  return false;
}

// A type-25 file of fmt holding raw as its block, the palette at paloff.
vx3bytes type25(u32 fmt, u32 w, u32 h, const std::vector<u8>& raw, u32 paloff) {
  vx3bytes f(VX3IMG_HEADER, 0);
  memcpy(f.data(), "vx3 \xCD\xEF", 6);
  vx3img_put16(f.data(), 6, 25);
  vx3img_put16(f.data(), 8, w);
  vx3img_put16(f.data(), 10, h);
  vx3img_put32(f.data(), 14, static_cast<u32>(raw.size()));
  vx3img_put32(f.data(), 18, paloff);
  vx3img_put16(f.data(), 22, fmt);
  for (size_t i = 0; i < raw.size(); i += 127) {
    const size_t n = raw.size() - i < 127 ? raw.size() - i : 127;
    f.push_back(static_cast<u8>(0x80 + n));
    f.insert(f.end(), raw.begin() + static_cast<long>(i), raw.begin() + static_cast<long>(i + n));
  }
  return f;
}

std::vector<u8> pattern(u64 n) {
  std::vector<u8> v(n);
  for (u64 i = 0; i < n; i++) v[i] = static_cast<u8>(i * 7 + 1);
  return v;
}

struct PixFmt : vx3test_fixture {
  // a becomes a w x h picture of fmt with patterned pixels and, where the
  // format keeps room for one, a full palette inside the block.
  void patterned(const pixfmtrule& r, u32 w, u32 h) {
    make(w, h, r.fmt);
    const std::vector<u8> p = pattern(image_picturebytes(r.fmt, w, h));
    memcpy(a.pixels, p.data(), p.size());
    if (r.paletteroom == 0) return;
    a.palette = reinterpret_cast<u32*>(image_pix8(&a) + image_paletteoffset(r.fmt, w, h));
    for (u32 i = 0; i < r.paletteroom; i++) a.palette[i] = i * 0x030507u;
  }
  std::string path(const char* name) { return dir.path() + "/" + name; }
};

// Every row, at sizes that round differently: the picture fits its block,
// so does the palette after it, and the allocation makes exactly that block.
TEST_F(PixFmt, EveryFormatsBlockHoldsItsPictureAndPalette) {
  const std::vector<pixfmtrule> table = rules();
  ASSERT_FALSE(table.empty());
  for (const pixfmtrule& r : table) {
    SCOPED_TRACE(r.fmt);
    // One row a format: the lookup finds this one.
    ASSERT_NE(image_fmtrule(r.fmt), nullptr);
    EXPECT_EQ(image_fmtrule(r.fmt)->layout, r.layout);
    EXPECT_EQ(std::count_if(table.begin(), table.end(), [&](const pixfmtrule& o) { return o.fmt == r.fmt; }), 1);
    for (const auto& [w, h] : {std::pair<u32, u32>{1, 1}, {5, 2}, {10, 3}, {7, 9}, {31, 17}, {64, 64}, {1000, 1}}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
      const u64 picture = image_picturebytes(r.fmt, w, h), block = image_blocksize(r.fmt, w, h, 0);
      ASSERT_GT(picture, 0u);
      ASSERT_GE(picture, image_rowbytes(r.fmt, w) * (r.layout == PIXLAYOUT_YUV420 ? 1 : h));
      ASSERT_GE(block, picture);
      if (r.paletteroom != 0) {
        ASSERT_LE(image_paletteoffset(r.fmt, w, h) + 4 * u64(r.paletteroom), block);
      }
      image_create(&a, w, h, r.fmt, 0);
      ASSERT_NE(a.pixels, nullptr);
      EXPECT_EQ(a.datasize, block);
      EXPECT_TRUE(image_holdspicture(&a));
      if (a.palette != nullptr) {
        EXPECT_EQ(reinterpret_cast<u8*>(a.palette), image_pix8(&a) + image_paletteoffset(r.fmt, w, h));
      }
    }
  }
}

// What the conversions make from a 32-bit picture is a format of the table,
// in a block that holds the picture and its palette.
TEST_F(PixFmt, ConversionsMakeFormatsOfTheTable) {
  struct conversion {
    u32 memtype, to;
  } cases[] = {{IMAGE_MEMTEMP, PIXFMT_8},    {IMAGE_MEMTEMP, PIXFMT_232},   {IMAGE_MEMTEMP, PIXFMT_332},
               {IMAGE_MEMTEMP, PIXFMT_565},  {IMAGE_MEMTEMP, PIXFMT_1888},  {IMAGE_MEMTEMP, PIXFMT_4411},
               {IMAGE_MEMDYNAMIC, PIXFMT_8}, {IMAGE_MEMDYNAMIC, PIXFMT_80}, {IMAGE_MEMDYNAMIC, PIXFMT_1565}};
  for (const conversion& c : cases) {
    SCOPED_TRACE(c.to);
    image_free(&a);
    a.width = 21;
    a.height = 11;
    a.fmt = PIXFMT_888;
    a.memtype = c.memtype;
    image_alloc(&a, nullptr, nullptr);
    ASSERT_NE(a.pixels, nullptr);
    for (u32 i = 0; i < 21 * 11; i++) image_pix32(&a)[i] = (i % 5) * 0x304050u;
    image_convertto(&a, c.to, 0xFF);
    ASSERT_EQ(a.fmt, c.to);
    ASSERT_NE(image_fmtrule(a.fmt), nullptr);
    EXPECT_TRUE(image_holdspicture(&a));
  }
  // The fixed reductions from a dynamic block.
  for (auto reduce : {image_888to232, image_888to332}) {
    make(9, 4, PIXFMT_888);
    reduce(&a);
    ASSERT_NE(image_fmtrule(a.fmt), nullptr);
    EXPECT_TRUE(image_holdspicture(&a));
    EXPECT_EQ(image_pix8(&a) + image_paletteoffset(a.fmt, 9, 4), reinterpret_cast<u8*>(a.palette));
  }
}

// Type 25 stores any format's block as it is: a raw block one byte short of
// the picture is refused, one that holds it loads, and a palette must leave
// the format's whole palette room inside the block, since a writer reads it.
TEST_F(PixFmt, Type25OfEveryFormat) {
  const u32 w = 6, h = 5;
  for (const pixfmtrule& r : rules()) {
    SCOPED_TRACE(r.fmt);
    if (r.fmt > 0xFFFF) continue;  // no file can name it
    const u64 picture = image_picturebytes(r.fmt, w, h), block = image_blocksize(r.fmt, w, h, 0);
    {
      testutil_capture quiet;
      EXPECT_EQ(load(type25(r.fmt, w, h, pattern(picture - 1), 0)), 0u);
      quiet.text();
      EXPECT_EQ(b.pixels, nullptr);
    }
    ASSERT_EQ(load(type25(r.fmt, w, h, pattern(picture), 0)), 1u);
    EXPECT_EQ(b.fmt, r.fmt);
    EXPECT_TRUE(image_holdspicture(&b));
    EXPECT_EQ(memcmp(b.pixels, pattern(picture).data(), picture), 0);
    if (r.paletteroom == 0) continue;
    const u32 at = static_cast<u32>(image_paletteoffset(r.fmt, w, h));
    ASSERT_EQ(load(type25(r.fmt, w, h, pattern(block), at)), 1u);
    EXPECT_EQ(reinterpret_cast<u8*>(b.palette), image_pix8(&b) + at);
    EXPECT_TRUE(image_holdspicture(&b));
    testutil_capture quiet;
    EXPECT_EQ(load(type25(r.fmt, w, h, pattern(block), static_cast<u32>(block - 4))), 0u) << "palette past the block";
    quiet.text();
  }
}

// Every format through the writers: the PNG writer takes its formats and
// gives back the same pixels, the vx3 writer's every mode saves a file that
// loads into a format of the table (type 25: the same block), and a record
// whose block is short of its picture is refused by both.
TEST_F(PixFmt, EveryFormatThroughTheWriters) {
  const u32 w = 13, h = 7;
  for (const pixfmtrule& r : rules()) {
    SCOPED_TRACE(r.fmt);
    patterned(r, w, h);
    const u64 picture = image_picturebytes(r.fmt, w, h);
    const std::string png = path("a.png"), vx3 = path("a.vx3");
    ASSERT_EQ(image_savepng(&a, png.c_str(), true), pngwritable(r.fmt));
    if (pngwritable(r.fmt) && r.layout != PIXLAYOUT_BITS && r.layout != PIXLAYOUT_LEADNIBBLE) {
      ASSERT_TRUE(image_loadpng(&b, png.c_str()));
      ASSERT_TRUE(image_holdspicture(&b));
      for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
          const u64 i = u64(y) * w + x;
          if (r.layout == PIXLAYOUT_WORDS32) {
            const u32 mask = r.fmt == PIXFMT_8888 ? 0xFFFFFFFFu : 0xFFFFFFu;
            ASSERT_EQ(image_pix32(&b)[i] & mask, image_pix32(&a)[i] & mask) << x << "," << y;
          } else {
            const u64 from = u64(y) * image_rowbytes(r.fmt, w) + x + (r.layout == PIXLAYOUT_LEADBYTE ? 1 : 0);
            ASSERT_EQ(image_pix8(&b)[i], image_pix8(&a)[from]) << x << "," << y;
          }
        }
    }
    for (u8 cmpfmt : {0, 1, 2, 3}) {
      SCOPED_TRACE(cmpfmt);
      a.cmpfmt = cmpfmt;
      testutil_capture quiet;
      const bool saved = image_savevx3(&a, vx3.c_str());
      quiet.text();
      // Type 25 takes any format its 16-bit field can name.
      ASSERT_TRUE(saved || cmpfmt != 3 || r.fmt > 0xFFFF);
      ASSERT_FALSE(saved && cmpfmt == 3 && r.fmt > 0xFFFF) << "saved as another format";
      if (!saved) continue;
      const std::string f = testutil_readfile(vx3);
      ASSERT_EQ(load(vx3bytes(f.begin(), f.end())), 1u);
      ASSERT_NE(image_fmtrule(b.fmt), nullptr);
      ASSERT_TRUE(image_holdspicture(&b));
      if (cmpfmt == 3) {
        EXPECT_EQ(b.fmt, r.fmt);
        EXPECT_EQ(memcmp(b.pixels, a.pixels, picture), 0);
        // What came back saves as what went in.
        EXPECT_EQ(image_savepng(&b, png.c_str(), true), pngwritable(r.fmt));
      }
    }
    a.cmpfmt = 3;
    a.datasize = static_cast<u32>(picture - 1);
    testutil_capture cap;
    EXPECT_FALSE(image_savepng(&a, png.c_str(), true));
    EXPECT_FALSE(image_savevx3(&a, vx3.c_str()));
    const std::string log = cap.text();
    EXPECT_NE(log.find("savepng fmt=" + std::to_string(r.fmt)), std::string::npos) << log;
    EXPECT_NE(log.find("savevx3 fmt=" + std::to_string(r.fmt)), std::string::npos) << log;
  }
}

}  // namespace
