// Image objects: the compositor commands their placement sends, the image
// ownership between referencing objects, pixels by format, glyph-sheet text,
// dithering against a reference written from the formula, clipping and the
// scaled load.
#include <cstring>

#include "codecs/vx3img.h"
#include "image/image.h"
#include "script/vudi/vudifix.h"
#include "support/testutil.h"

namespace {

// Object 0 is the display (opened 640 x 480), objects 1.. are images.
std::string head(u32 images) {
  // Starts at image 1 because the display takes slot 0, so an object's number in the script is
  // also the one imageof() and members() take. The text has no closing "end"; callers append their
  // statements and add it.
  std::string s = "varmem 16; declobj 1 0.21; call 0 0.1; ";
  for (u32 i = 1; i <= images; i++) s += vudifix_decl(VC_OBJECT, i, VM_OBJECT_COUNT) + "; ";
  return s;
}
constexpr auto m = vudifix_setm;
// The script text wants the method first and then object and class, the reverse of the parameters
// here.
std::string call(u32 object, u32 method) {
  return "call " + std::to_string(method) + " " + std::to_string(object) + "." + std::to_string(VC_OBJECT) + "; ";
}
// Belongs before the open call, which makes the picture in the size found in these members.
std::string size(u32 object, i32 w, i32 h) { return m(object, VM_OBJECT_XS, w) + m(object, VM_OBJECT_YS, h); }

using cmdlist = std::vector<u32>;

class vudiimage : public vudifix {
 public:
  // Runs more statements as a second program on the same objects.
  std::string more(const std::string& text) {
    // Cleared before the start, so commands() then shows only what this program sent, not the
    // definitions from the setup.
    clearcommands();
    return start("varmem 16; " + text + " end");
  }
  image* imageof(u32 slot) {
    // Gives null both for an empty slot and for an object without a picture. The image is the
    // object's current one, so it has to be fetched again after a load or a free.
    rtgrobject* o = rtgrproc_object(&rt, static_cast<i32>(slot));
    return o != nullptr ? static_cast<image*>(o->payload) : nullptr;
  }
};

TEST_F(vudiimage, AnObjectWithoutSourceOpensBlackAndShowsOnlyAfterSet) {
  start(head(1) + size(1, 100, 50) + call(1, VF_OBJECT_OPEN) + "end");
  // Opening defines the object and nothing more; placing and showing wait for the set call.
  EXPECT_EQ(commands(), (cmdlist{SCCMD_DEFINE, 1, 1, 0}));
  image* im = imageof(1);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(im->width, 100u);
  EXPECT_EQ(im->fmt, 888u);
  EXPECT_EQ(image_getpixel(im, 50, 25), 0u);
  EXPECT_EQ(members(1)[VM_OBJECT_OK].value, 1);
  more(call(1, VF_OBJECT_SET));
  EXPECT_EQ(commands(),
            (cmdlist{SCCMD_SETTYPE, 1, SCTYPE_COPY, SCCMD_PLACE, 1, 0, 0, 0, 0, 100, 50, 0, SCCMD_SHOW, 1}));
  // The clip rectangle was not given, so it takes the display's: the last column of 640 is 639.
  EXPECT_EQ(members(1)[VM_OBJECT_CLIP_RIGHT].value, 639);
  // Out of the clip rectangle and back.
  more(m(1, VM_OBJECT_X, 700) + call(1, VF_OBJECT_SET));
  // 700 lies right of column 639, so nothing is visible and the object is hidden without being
  // placed.
  EXPECT_EQ(commands(), (cmdlist{SCCMD_HIDE, 1}));
  more(m(1, VM_OBJECT_X, 600) + m(1, VM_OBJECT_Y, -10) + m(1, VM_OBJECT_Z, 3) + call(1, VF_OBJECT_SET));
  // Columns 600 to 639 leave 40 of the 100 visible. With y at -10 the picture starts at its own
  // row 10 on screen row 0, which leaves 40 of the 50 rows. The type is unchanged and not sent
  // again.
  EXPECT_EQ(commands(), (cmdlist{SCCMD_PLACE, 1, 600, 0, 0, 10, 40, 40, 3, SCCMD_SHOW, 1}));
}

TEST_F(vudiimage, CompositorKinds) {
  struct row {
    std::string set;
    cmdlist expected;
  } rows[] = {
      // Stretched to exactly the visible part: 7, and 6 while renderfast.
      {m(1, VM_OBJECT_CLIP_RIGHT, 49) + m(1, VM_OBJECT_STRETCHXS, 50) + m(1, VM_OBJECT_STRETCHYS, 50),
       {SCCMD_SETTYPE, 1, SCTYPE_ZOOMINTERPOLATED, SCCMD_PLACE, 1, 0, 0, 0, 0, 50, 50, 0, SCCMD_SHOW, 1}},
      {m(1, VM_OBJECT_CLIP_RIGHT, 49) + m(1, VM_OBJECT_STRETCHXS, 50) + m(1, VM_OBJECT_STRETCHYS, 50) +
           m(1, VM_OBJECT_RENDERFAST, 1),
       {SCCMD_SETTYPE, 1, SCTYPE_ZOOMNEAREST, SCCMD_PLACE, 1, 0, 0, 0, 0, 50, 50, 0, SCCMD_SHOW, 1}},
      {m(1, VM_OBJECT_FIXEDALPHA, 128), {7, 1, 128, 4, 1, 18, 2, 1, 0, 0, 0, 0, 100, 50, 0, 10, 1}},
      {m(1, VM_OBJECT_ANGLE, 45), {8, 1, 45, 4, 1, 8, 2, 1, 0, 0, 0, 0, 100, 50, 0, 10, 1}},
      {m(1, VM_OBJECT_ALPHA, 1), {4, 1, 24, 2, 1, 0, 0, 0, 0, 100, 50, 0, 10, 1}},
      {m(1, VM_OBJECT_FORMAT, 8888), {4, 1, 24, 2, 1, 0, 0, 0, 0, 100, 50, 0, 10, 1}},
      {m(1, VM_OBJECT_FORMAT, 1888), {4, 1, 27, 2, 1, 0, 0, 0, 0, 100, 50, 0, 10, 1}},
      {m(1, VM_OBJECT_STRETCHXS, 200) + m(1, VM_OBJECT_STRETCHYS, 100) + m(1, VM_OBJECT_X, 5),
       {SCCMD_SETTYPE, 1, SCTYPE_ZOOMWINDOW, SCCMD_ZOOMWINDOW, 1, 5, 0, 200, 100, 5, 204, 0, 99, 0, SCCMD_SHOW, 1}},
  };
  // Each row gets a fresh runtime. As the type is sent only when it changes, one left over from
  // the row before would alter the expected commands.
  for (const row& r : rows) {
    SCOPED_TRACE(r.set);
    done();
    init(nullptr, nullptr);
    // The row's members are set before the open call, since the format decides what kind of
    // picture is made.
    start(head(1) + size(1, 100, 50) + r.set + call(1, VF_OBJECT_OPEN) + "end");
    more(call(1, VF_OBJECT_SET));
    EXPECT_EQ(commands(), r.expected);
  }
}

TEST_F(vudiimage, CrossFadeCommands) {
  start(head(2) + size(1, 100, 50) + size(2, 100, 50) + m(2, VM_OBJECT_FRAME, 0) + call(1, VF_OBJECT_OPEN) +
        call(2, VF_OBJECT_OPEN) + "end");
  // Object 2 is handed over through member 0 of object 1, and the 77 in P2 comes out as the alpha
  // command's value. Both pictures have the same size, so the second one is given the same place,
  // x 10.
  more(m(1, VM_OBJECT_X, 10) + "refobj 2 1.0; " + m(1, VM_OBJECT_P2, 77) + call(1, VF_OBJECT_SETBLENDIMAGE));
  EXPECT_EQ(commands(), (cmdlist{SCCMD_PLACE, 1,
                                 10,          0,
                                 0,           0,
                                 100,         50,
                                 0,           SCCMD_IMAGE2,
                                 1,           2,
                                 0,           10,
                                 0,           10,
                                 0,           SCCMD_SETTYPE,
                                 1,           SCTYPE_CROSSFADE,
                                 SCCMD_ALPHA, 1,
                                 77,          SCCMD_SUBID,
                                 2,           0}));
  EXPECT_EQ(members(1)[VM_OBJECT_OBJTYPE].value, SCTYPE_CROSSFADE);
  EXPECT_EQ(members(2)[VM_OBJECT_CLIP_LEFT].value, 0) << "B's clip members are restored";
}

TEST_F(vudiimage, OnlyTheOwnerFreesAnImage) {
  // The reference alone does not bring the picture over; the set call on object 2 picks it up from
  // object 1.
  start(head(2) + size(1, 100, 50) + call(1, VF_OBJECT_OPEN) + "refobj 1 2." + std::to_string(VM_OBJECT_IMAGE) + "; " +
        call(2, VF_OBJECT_SET) + "end");
  image* shared = imageof(1);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(imageof(2), shared) << "the reference shows the source's picture";
  // Freeing the reference leaves the source's pixels alone.
  more(call(2, VF_OBJECT_FREEMEM));
  EXPECT_EQ(imageof(2), nullptr);
  ASSERT_NE(shared->pixels, nullptr);
  EXPECT_EQ(commands(), (cmdlist{SCCMD_HIDE, 2, SCCMD_SUBID, 2, 0}));
  // The shown owner hides itself before its pixels go, and references let go.
  more(call(2, VF_OBJECT_SET) + call(1, VF_OBJECT_SET) + call(1, VF_OBJECT_FREEMEM));
  // Reads the image after its owner has freed it, so the struct has to outlive its pixels until
  // something new is loaded.
  EXPECT_EQ(shared->pixels, nullptr);
  EXPECT_EQ(imageof(2), nullptr);
  EXPECT_EQ(rtgrproc_object(&rt, 2)->loaded, 0);
  // The two set calls of the same program sent commands of their own first, so only the last five
  // are compared.
  cmdlist c = commands();
  ASSERT_GE(c.size(), 5u);
  EXPECT_EQ(cmdlist(c.end() - 5, c.end()), (cmdlist{SCCMD_HIDE, 1, SCCMD_SUBID, 1, 0}));
  // A new load of the owner starts from a fresh image.
  more(call(1, VF_OBJECT_LOAD));
  // Fetched again instead of using the earlier pointer, because the load may have put another
  // image in place.
  EXPECT_NE(imageof(1)->pixels, nullptr);
}

TEST_F(vudiimage, SetPixelByFormat) {
  struct row {
    i32 fmt;
    i32 x, y;
    u32 colour;
    // Counted in the format's own units: bytes, 16-bit units for 565 and 32-bit units for 888 and
    // 8888. For 38 it is 1 + 2 * 17 + 3 = 38; for 34, with two pixels to a byte, 1 + 2 * 9 + 1 =
    // 20.
    u32 offset;  // of the byte (or unit) written, from the pixel block's start
    // In the 1-bit row x 9 is the second pixel of its byte. The leftmost pixel is the highest bit,
    // so the value is 0x80 >> 1 = 0x40.
    u32 value;
  } rows[] = {
      {1, 9, 1, 1, 1 * 2 + 9 / 8, 0x40},
      {8, 3, 2, 0x7F, 2 * 16 + 3, 0x7F},
      {565, 2, 1, 0xF81F, 16 + 2, 0xF81F},
      {888, 15, 3, 0x123456, 3 * 16 + 15, 0x123456},
      {8888, 0, 0, 0x80FFFFFF, 0, 0x80FFFFFF},
      {38, 3, 2, 0x7F, 1 + 2 * 17 + 3, 0x7F},  // a leading byte, rows of width + 1
      {34, 3, 2, 0xA, 1 + 2 * 9 + 1, 0x0A},    // odd x in the low nibble, rows of line length + 1
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.fmt);
    done();
    init(nullptr, nullptr);
    // The second setpixel call, with x 99 in a picture 16 wide, must leave the pixel set before it
    // as it was.
    start(head(1) + size(1, 16, 4) + m(1, VM_OBJECT_FORMAT, r.fmt) + call(1, VF_OBJECT_OPEN) + m(1, VM_OBJECT_P1, r.x) +
          m(1, VM_OBJECT_P2, r.y) + m(1, VM_OBJECT_P3, static_cast<i32>(r.colour)) + call(1, VF_OBJECT_SETPIXEL) +
          m(1, VM_OBJECT_P1, 99) + m(1, VM_OBJECT_P2, 0) + call(1, VF_OBJECT_SETPIXEL) + "end");
    image* im = imageof(1);
    ASSERT_NE(im, nullptr);
    u32 got = r.fmt == 565          ? image_pix16(im)[r.offset]
              : image_is32(im->fmt) ? image_pix32(im)[r.offset]
                                    : image_pix8(im)[r.offset];
    EXPECT_EQ(got, r.value);
  }
}

TEST_F(vudiimage, GlyphSheetTextUsesTheCellsOfTheCharacterCodes) {
  // 256 / 16 gives 16 cells in a row and 16 rows, one for each code from 0 to 255.
  start(head(2) + size(1, 256, 256) + call(1, VF_OBJECT_OPEN) + m(1, VM_OBJECT_BLOCKXS, 16) +
        m(1, VM_OBJECT_BLOCKYS, 16) + size(2, 40, 32) + call(2, VF_OBJECT_OPEN) + "end");
  image* sheet = imageof(1);
  // Each pixel holds the number of its cell, so a copied pixel tells which character it came from.
  // The cell at x 16..31, y 64..79 holds 4 << 4 | 1 = 0x41, the code of A.
  for (u32 y = 0; y < 256; y++)
    for (u32 x = 0; x < 256; x++) image_pix32(sheet)[y * sheet->linelength + x] = (y / 16) << 4 | (x / 16);
  more("refobj 1 2." + std::to_string(VM_OBJECT_BLOCKGRAPHIC) + "; " + m(2, VM_OBJECT_P1, 0) + m(2, VM_OBJECT_P2, 0) +
       "setmtext \"ABC\" 2." + std::to_string(VM_OBJECT_P3) + "; " + call(2, VF_OBJECT_SETBLOCKSTRING));
  // The target is 40 wide: A and B fill columns 0 to 31, and C would end at column 47, so it moves
  // down to row 16.
  image* out = imageof(2);
  EXPECT_EQ(image_getpixel(out, 0, 0) & 0xFFFFFF, 0x41u) << "A: cell (1, 4)";
  EXPECT_EQ(image_getpixel(out, 16, 15) & 0xFFFFFF, 0x42u) << "B: cell (2, 4)";
  EXPECT_EQ(image_getpixel(out, 0, 16) & 0xFFFFFF, 0x43u) << "C wraps: the next cell would reach xs";
}

// The reference gives the colours; the alpha byte stays. The wide picture
// holds runs of pixels already at 5-6-5 precision (passed over in blocks)
// that errors from the row above or the left reach.
TEST_F(vudiimage, Dither565MatchesTheReference) {
  std::vector<u32> wide(21 * 5);
  for (u32 i = 0; i < wide.size(); i++) {
    const u32 x = i % 21, y = i / 21;
    // 0x408020 has its low 3, 2 and 3 bits clear, so it loses nothing at 5-6-5. Row 2 breaks the
    // run, so its errors reach the exact pixels of row 3. The top byte differs from pixel to
    // pixel, which makes a changed alpha visible.
    wide[i] = (x * 37 + y * 11) << 24 | (x >= 3 && x < 17 && y != 2 ? 0x408020u : 0x0F0F0Fu * (x + 1));
  }
  struct picture {
    u32 w, h;
    std::vector<u32> px;
  } pictures[] = {{4,
                   3,
                   {0x010203, 0x07070F, 0xFFFEFD, 0x808080, 0x0F0F0F, 0x333333, 0xFAFBFC, 0x060606, 0x7F3F1F, 0x111111,
                    0x777777, 0xFF00FF}},
                  {21, 5, wide}};
  const std::string script = testutil_readfile(std::string(TEST_SOURCE_DIR) + "/tests/tools/dither565.py");
  for (const picture& c : pictures) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    image im;
    image_init(&im, &mem);
    image_create(&im, c.w, c.h, PIXFMT_8888, 0);
    // A stored row may be longer than the picture is wide, so the flat index is split first: in
    // the picture 4 wide, i = 5 is row 1, column 1.
    for (u32 i = 0; i < c.w * c.h; i++) image_pix32(&im)[(i / c.w) * im.linelength + i % c.w] = c.px[i];
    vudi_dither565(&im);
    std::string input = std::to_string(c.w) + " " + std::to_string(c.h) + "\n";
    // The reference works on colours alone, so alpha is masked off here and compared separately
    // below.
    for (u32 v : c.px) input += std::to_string(v & 0xFFFFFF) + " ";
    std::string ref;
    ASSERT_TRUE(testutil_python(script, input, &ref));
    std::string got;
    for (u32 i = 0; i < c.w * c.h; i++) {
      const u32 v = image_pix32(&im)[(i / c.w) * im.linelength + i % c.w];
      got += std::to_string(v & 0xFFFFFF) + " ";
      EXPECT_EQ(v >> 24, c.px[i] >> 24) << "alpha of pixel " << i;
    }
    // The reference ends its output with a line end, which the list built here lacks.
    EXPECT_EQ(got + "\n", ref);
    image_free(&im);
  }
}

TEST_F(vudiimage, ClipAndLoadScaled) {
  start(head(2) + size(1, 100, 50) + m(1, VM_OBJECT_X, 20) + call(1, VF_OBJECT_OPEN) + call(1, VF_OBJECT_SET) + "end");
  more(m(1, VM_OBJECT_P1, 50) + m(1, VM_OBJECT_P3, 99) + call(1, VF_OBJECT_CLIP));
  // The object covers columns 20 to 119. Cutting it at 50 skips 30 source columns and moves x to
  // 50; the 70 columns left would pass 99, so dxs becomes 99 - 50 = 49.
  EXPECT_EQ(members(1)[VM_OBJECT_SX].value, 30);
  EXPECT_EQ(members(1)[VM_OBJECT_X].value, 50);
  EXPECT_EQ(members(1)[VM_OBJECT_DXS].value, 49) << "x + dxs may not pass p3";
  // 500 lies beyond the object's right edge, so no column is left.
  more(m(1, VM_OBJECT_P1, 500) + m(1, VM_OBJECT_P3, 600) + call(1, VF_OBJECT_CLIP));
  EXPECT_EQ(commands(), (cmdlist{SCCMD_HIDE, 1})) << "nothing left: hidden";
  // A scaled copy of the source into a new image of this object's size.
  image_fillrect(imageof(1), 0, 0, 100, 50, 0xFF0000);
  more("refobj 1 2." + std::to_string(VM_OBJECT_IMAGE) + "; " + size(2, 10, 5) + call(2, VF_OBJECT_LOADSCALED));
  image* small = imageof(2);
  ASSERT_NE(small, nullptr);
  // The image member of object 2 still refers to object 1, but loadscaled has to give it a picture
  // of its own, not the shared one.
  EXPECT_NE(small, imageof(1));
  EXPECT_EQ(small->width, 10u);
  EXPECT_EQ(image_getpixel(small, 5, 2) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(commands(), (cmdlist{SCCMD_DEFINE, 2, 2, 0}));
}

// Image data that loads in another format is converted to the object's; the
// converted block (no spare rows) is copied only as far as it goes.
TEST_F(vudiimage, LoadedDataOfAnotherFormatIsCopiedWithinItsBlock) {
  const u32 w = 16, h = 8;
  start(head(1) + size(1, w, h) + call(1, VF_OBJECT_OPEN) + "end");
  // Type 25 holding 4:2:0 planes of one grey.
  const u32 raw = static_cast<u32>(image_picturebytes(PIXFMT_4411, w, h));
  // The first 32 bytes are the header, filled in by offset below; the packed picture data is
  // appended after them.
  std::vector<u8> f(32, 0);
  memcpy(f.data(), "vx3 \xCD\xEF", 6);
  vx3img_put16(f.data(), 6, 25);
  vx3img_put16(f.data(), 8, w);
  vx3img_put16(f.data(), 10, h);
  vx3img_put32(f.data(), 14, raw);
  vx3img_put16(f.data(), 22, PIXFMT_4411);
  // Each pair is a count and a value, with at most 127 bytes to a run: 200 bytes would become 127
  // and 73. The subtraction takes the same amount as the pair, so left ends at exactly 0.
  for (u32 left = raw; left > 0; left -= left < 127 ? left : 127) {
    f.push_back(static_cast<u8>(left < 127 ? left : 127));
    // One value serves all planes: 0x80 is middle grey in the brightness plane and neutral in the
    // colour planes, hence 0x808080 below.
    f.push_back(0x80);
  }
  rtgrobject* o = rtgrproc_object(&rt, 1);
  ASSERT_NE(o, nullptr);
  // Asks for 888 while the header names another format, which is what forces the conversion.
  rtgrproc_imagedata(&rt, o, f.data(), static_cast<u32>(f.size()), w, h, PIXFMT_888);
  rtgrproc_loadcomplete(&rt, 1);
  ASSERT_EQ(imageof(1)->fmt, 888u);
  // The bottom right pixel is the last one the copy has to reach, so a copy that stopped too early
  // would show here.
  EXPECT_EQ(image_getpixel(imageof(1), w - 1, h - 1) & 0xFFFFFF, 0x808080u);
}

}  // namespace
