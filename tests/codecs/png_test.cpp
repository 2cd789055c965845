// PNG reader and writer against PIL and pngcheck: hand-made files (python's
// zlib and struct) for the filters, split and damaged chunks and palettes,
// PIL-written files of each colour type, every encoder's file checked by
// pngcheck and read back by PIL, the file's structure, and damaged files.
#include "codecs/png.h"

#include <algorithm>
#include <cstring>

#include "codecs/imagefile.h"
#include "codecs_fixture.h"
#include "image/image.h"
#include "runtime/memory.h"
#include "runtime/os/os_faults.h"
#include "support/allocfail.h"
#include "support/memcheck.h"

namespace {

// Each fixture NAME.png with NAME.px: "w h mode\n" and PIL's bytes (RGBA,
// RGB, P indices or L) for the same picture.
const char* kMakeFiles = R"(
import struct, zlib, random
from PIL import Image
random.seed(3)
def chunk(t, d, crc=None):
    c = zlib.crc32(t + d) if crc is None else crc
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', c & 0xffffffff)
def png(w, h, depth, ct, raw, split=1, badcrc=False, extra=b'', plte=None, level=6, interlace=0):
    z = zlib.compress(raw, level)
    out = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, ct, 0, 0, interlace), 1 if badcrc else None)
    if plte is not None: out += chunk(b'PLTE', plte)
    out += extra
    step = (len(z) + split - 1) // split
    for i in range(0, len(z), step): out += chunk(b'IDAT', z[i:i + step], 7 if badcrc else None)
    return out + chunk(b'IEND', b'')
def paeth(a, b, c):
    p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)
def filtered(rows, bpp, types):
    out, prev = b'', bytes(len(rows[0]))
    for r, t in zip(rows, types):
        f = bytearray([t])
        for i, x in enumerate(r):
            a = r[i - bpp] if i >= bpp else 0; b = prev[i]; c = prev[i - bpp] if i >= bpp else 0
            pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][t]
            f.append((x - pred) & 255)
        out += bytes(f); prev = r
    return out
def save(name, data, w, h, mode, pixels):
    open(name + '.png', 'wb').write(data)
    open(name + '.px', 'wb').write(b'%d %d %s\n' % (w, h, mode.encode()) + pixels)
w, h = 19, 11
rgba = [bytes(random.randrange(256) if (x * 7 + y) % 5 else 200 for x in range(4 * w)) for y in range(h)]
flat = b''.join(rgba)
save('filters', png(w, h, 8, 6, filtered(rgba, 4, [i % 5 for i in range(h)])), w, h, 'RGBA', flat)
for t, name in ((2, 'firstup'), (3, 'firstavg'), (4, 'firstpaeth')):
    save(name, png(w, h, 8, 6, filtered(rgba, 4, [t] + [1] * (h - 1))), w, h, 'RGBA', flat)
save('split', png(w, h, 8, 6, filtered(rgba, 4, [4] * h), split=5), w, h, 'RGBA', flat)
save('badcrc', png(w, h, 8, 6, filtered(rgba, 4, [1] * h), badcrc=True), w, h, 'RGBA', flat)
save('lowidat', png(w, h, 8, 6, filtered(rgba, 4, [0] * h), extra=chunk(b'idat', b'garbage')), w, h, 'RGBA', flat)
save('level0', png(w, h, 8, 6, filtered(rgba, 4, [3] * h), level=0), w, h, 'RGBA', flat)
rgb = [bytes(r[i] for i in range(4 * w) if i % 4 != 3) for r in rgba]
save('ct2', png(w, h, 8, 2, filtered(rgb, 3, [i % 5 for i in range(h)])), w, h, 'RGB', b''.join(rgb))
idx = [bytes(random.randrange(16) for x in range(w)) for y in range(h)]
pal = bytes(random.randrange(256) for i in range(48))
save('plte16', png(w, h, 8, 3, filtered(idx, 1, [i % 5 for i in range(h)]), plte=pal), w, h, 'P', b''.join(idx) + pal)
save('sixteen', png(w, h, 16, 2, b'\0' * h * (6 * w + 1)), w, h, 'RGB', b'')
save('interlaced', png(w, h, 8, 2, b'\0' * h * (3 * w + 1), interlace=1), w, h, 'RGB', b'')
save('greyalpha', png(w, h, 8, 4, b'\0' * h * (2 * w + 1)), w, h, 'LA', b'')
# PIL's own files of each kind
im = Image.frombytes('RGBA', (w, h), flat)
for mode, name in (('RGBA', 'pilrgba'), ('RGB', 'pilrgb'), ('L', 'pilgrey')):
    c = im.convert(mode); c.save(name + '.png'); save(name, open(name + '.png', 'rb').read(), w, h, mode, c.tobytes())
p = im.convert('RGB').quantize(37); p.save('pilpal.png')
save('pilpal', open('pilpal.png', 'rb').read(), w, h, 'P', p.tobytes() + bytes(p.getpalette()[:3 * 37]))
big = Image.frombytes('RGB', (300, 200), bytes(random.randrange(256) for i in range(180000)))
big.save('pilbig.png', compress_level=6); save('pilbig', open('pilbig.png', 'rb').read(), 300, 200, 'RGB', big.tobytes())
# One-bit files, grey and palette, with the colour of every pixel.
bit = im.convert('L').convert('1'); bit.save('pilbit.png')
save('pilbit', open('pilbit.png', 'rb').read(), w, h, 'BITS', bit.convert('RGB').tobytes())
two = im.convert('RGB').quantize(2); two.save('pilbitpal.png', bits=1)
save('pilbitpal', open('pilbitpal.png', 'rb').read(), w, h, 'BITS', two.convert('RGB').tobytes())
# Palette files without PLTE, grey files of 2 and 4 bits, a one-bit RGB header.
bits1 = [bytes(random.randrange(256) for x in range((w + 7) // 8)) for y in range(h)]
save('nopal', png(w, h, 8, 3, filtered(idx, 1, [0] * h)), w, h, 'P', b'')
save('nopal1', png(w, h, 1, 3, filtered(bits1, 1, [0] * h)), w, h, 'P', b'')
save('grey2', png(w, h, 2, 0, b'\0' * h * ((2 * w + 7) // 8 + 1)), w, h, 'L', b'')
save('grey4', png(w, h, 4, 0, b'\0' * h * ((4 * w + 7) // 8 + 1)), w, h, 'L', b'')
save('rgb1', png(w, h, 1, 2, filtered(bits1, 1, [0] * h)), w, h, 'RGB', b'')
)";

// Holds one NAME.px file: the text header split into its fields, and in bytes what follows the
// header. For mode P that is one index a pixel and then the palette as RGB triples, so bytes is
// longer than w * h there.
struct pxfile {
  u32 w = 0, h = 0;
  std::string mode;
  codecbytes bytes;
};

// Splits the file at its first newline. The header is plain text, so a 0x0A among the pixel bytes
// can't be taken for its end. A file without a newline leaves bytes empty.
pxfile readpx(const std::string& name) {
  pxfile p;
  const codecbytes f = codectest_read(codectest_file(name + ".px"));
  const std::string s(f.begin(), f.end());
  const size_t nl = s.find('\n');
  char mode[8] = {};
  // The width 7 in the format leaves room for the terminator in mode[8]. The newline ends the
  // third field, so the scan doesn't run on into binary pixels.
  sscanf(s.c_str(), "%u %u %7s", &p.w, &p.h, mode);
  p.mode = mode;
  if (nl != std::string::npos) p.bytes.assign(f.begin() + static_cast<long>(nl + 1), f.end());
  return p;
}

// Runs the python script once for the whole suite and leaves its files for the tests to read.
// PngWrite inherits this set-up, so the script runs again for that suite; its fixed random seed
// makes the same pictures.
class PngFiles : public memhooks_fixture {
 protected:
  static void SetUpTestSuite() {
    int st = 0;
    const std::string out = codectest_py(kMakeFiles, &st);
    // A failed script is remembered here instead of failing at once, so that SetUp can turn it
    // into a skip of each test.
    made = st == 0;
    if (!made) printf("fixtures not made: %s\n", out.c_str());
  }
  void SetUp() override {
    // The base goes first, before the skip can return: gtest calls TearDown even for a skipped
    // test, so the base must have been set up by then.
    memhooks_fixture::SetUp();
    if (!made) GTEST_SKIP() << "python3-pil is missing";
  }
  // Static because SetUpTestSuite has no object to write to; the value has to outlive the separate
  // fixture object gtest builds for each test.
  static inline bool made = false;
};

// The 32-bit pixels PIL's bytes stand for (alpha 0 for RGB, as our 888).
std::vector<u32> expected32(const pxfile& p) {
  std::vector<u32> px(size_t(p.w) * p.h);
  // Any mode but RGBA is read at 3 bytes a pixel. Callers must not pass grey or index pictures,
  // whose bytes would run out early.
  const u32 n = p.mode == "RGBA" ? 4 : 3;
  for (size_t i = 0; i < px.size(); i++) {
    const u8* b = p.bytes.data() + n * i;
    // PIL's order is R, G, B, A in memory; ours is 0xAARRGGBB in a word. The bytes 10 20 30 40
    // (hex) become 0x40102030, and the same first three in RGB mode become 0x00102030.
    px[i] = (n == 4 ? u32(b[3]) << 24 : 0) | u32(b[0]) << 16 | u32(b[1]) << 8 | b[2];
  }
  return px;
}

// Asks the query for the format first, then lets that format choose both the decoder and the way
// the result is compared. A query that named the wrong format would therefore fail here too, by a
// null result or by wrong pixels.
TEST_F(PngFiles, DecodesToPilsPixels) {
  const char* cases[] = {"filters", "firstup", "firstavg", "firstpaeth", "split",    "badcrc",
                         "lowidat", "level0",  "ct2",      "plte16",     "pilrgba",  "pilrgb",
                         "pilgrey", "pilpal",  "pilbig",   "pilbit",     "pilbitpal"};
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    const pxfile want = readpx(name);
    const codecbytes f = codectest_read(codectest_file(std::string(name) + ".png"));
    // Kept to compare with after decoding: the decoders get a pointer into f itself, and must not
    // unfilter or join chunks in place there.
    const codecbytes before = f;
    pngcodec png;
    png_init(&png, &m);
    u32 w = 0, h = 0, fmt = 0;
    ASSERT_TRUE(png_readinfomem(&png, f.data(), static_cast<u32>(f.size()), &w, &h, &fmt));
    EXPECT_EQ(w, want.w);
    EXPECT_EQ(h, want.h);
    const size_t n = size_t(w) * h;
    if (fmt == PIXFMT_8888 || fmt == PIXFMT_888) {
      // The last argument chooses the kind of block returned. With 1 it is a temporary one, given
      // back by memory_tfree; the index branch below passes 0 and uses memory_free. The two must
      // stay paired.
      u32* px = fmt == PIXFMT_8888 ? png_decodemem8888(&png, f.data(), static_cast<u32>(f.size()), 1)
                                   : png_decodemem888(&png, f.data(), static_cast<u32>(f.size()), 1);
      ASSERT_NE(px, nullptr);
      EXPECT_EQ(std::vector<u32>(px, px + n), expected32(want));
      memory_tfree(&m, px);
    } else if (fmt == PIXFMT_1) {
      // Rows of (w + 7) / 8 bytes; each bit's palette entry is PIL's colour.
      u8* px = png_decodemem1(&png, f.data(), static_cast<u32>(f.size()), 1);
      ASSERT_NE(px, nullptr);
      const size_t row = (w + 7) / 8;
      // The palette follows the rows at the next multiple of 16. For 19 x 11 a row is 3 bytes, the
      // rows are 33 bytes, and the palette starts at 48.
      const u32* pal = reinterpret_cast<const u32*>(px + ((row * h + 15) & ~size_t(15)));
      for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
          const u8* b = want.bytes.data() + 3 * (size_t(y) * w + x);
          // The leftmost pixel is the top bit of its byte. For x = 10 the byte is row byte 1 and
          // the shift is 7 - 2 = 5.
          ASSERT_EQ(pal[(px[y * row + x / 8] >> (7 - x % 8)) & 1], u32(b[0]) << 16 | u32(b[1]) << 8 | b[2])
              << x << "," << y;
        }
      memory_tfree(&m, px);
    } else {
      u8* px = fmt == PIXFMT_8 ? png_decodemem8(&png, f.data(), static_cast<u32>(f.size()), 0)
                               : png_decodemem80(&png, f.data(), static_cast<u32>(f.size()), 0);
      ASSERT_NE(px, nullptr);
      // Only the first n bytes are compared, since a P fixture has its palette behind the indices.
      EXPECT_EQ(codecbytes(px, px + n), codecbytes(want.bytes.begin(), want.bytes.begin() + static_cast<long>(n)));
      if (fmt == PIXFMT_8) {
        // Entries PLTE gives, and 0 after them.
        const u32* pal = reinterpret_cast<const u32*>(px + ((n + 3) & ~size_t(3)));
        // The .px file stores just the colours the file has: plte16 gives 48 / 3 = 16 and pilpal
        // 111 / 3 = 37. In the decoded block the 256 entries start at the next multiple of 4, so
        // 209 indices put them at 212.
        const size_t entries = (want.bytes.size() - n) / 3;
        for (size_t i = 0; i < 256; i++) {
          const u8* b = want.bytes.data() + n + 3 * i;
          EXPECT_EQ(pal[i], i < entries ? u32(b[0]) << 16 | u32(b[1]) << 8 | b[2] : 0u) << i;
        }
      }
      memory_free(&m, px);
    }
    EXPECT_EQ(f, before) << "the caller's data changed";
    png_free(&png);
  }
}

// The query must refuse these by the header alone, with a log line naming the reason, and a
// decoder given the same file must return null as well.
TEST_F(PngFiles, QueryRefusesWhatNoDecoderTakes) {
  const std::pair<const char*, const char*> cases[] = {{"sixteen", "png 16 bits"},
                                                       {"interlaced", "png interlaced"},
                                                       {"greyalpha", "png ct=4"},
                                                       {"grey2", "png 2 bits"},
                                                       {"grey4", "png 4 bits"}};
  for (const auto& [name, line] : cases) {
    pngcodec png;
    png_init(&png, &m);
    u32 w = 0, h = 0, fmt = 0;
    memhooks_capture cap;
    EXPECT_FALSE(png_readinfo(&png, codectest_file(std::string(name) + ".png").c_str(), &w, &h, &fmt)) << name;
    EXPECT_NE(cap.text().find(line), std::string::npos) << name;
    // The fixtures are all 19 wide. The size is reported even though the file is refused, while
    // fmt stays 0, so a caller must go by the return value and not by a filled-in width.
    EXPECT_EQ(w, 19u);
    EXPECT_EQ(fmt, 0u);
    // The decoders refuse it too.
    const codecbytes f = codectest_read(codectest_file(std::string(name) + ".png"));
    EXPECT_EQ(png_decodemem888(&png, f.data(), static_cast<u32>(f.size()), 1), nullptr) << name;
  }
}

// A decoder asked for a layout the header does not have refuses, and so
// does an index layout of a palette file that has no palette.
TEST_F(PngFiles, IndexLayoutsNeedTheirPalette) {
  // Pairs a file with the format whose decoder is asked for it, which is on purpose not one the
  // file can give.
  struct refusal {
    const char* name;
    u32 fmt;
  };
  // The cases differ in what is wrong: nopal and nopal1 match in depth and colour type but lack
  // PLTE; rgb1, grey2 and pilgrey miss the one-bit grey or palette header; pilpal, ct2 and pilbit
  // have a valid header for another decoder.
  const refusal cases[] = {{"nopal", PIXFMT_8},   {"nopal1", PIXFMT_1},  {"rgb1", PIXFMT_1},   {"grey2", PIXFMT_1},
                           {"pilgrey", PIXFMT_1}, {"pilpal", PIXFMT_80}, {"ct2", PIXFMT_8888}, {"pilbit", PIXFMT_8}};
  for (const refusal& r : cases) {
    SCOPED_TRACE(r.name);
    const codecbytes f = codectest_read(codectest_file(std::string(r.name) + ".png"));
    // An unreadable fixture would also decode to null and let the case pass for the wrong reason,
    // so the file must have bytes first.
    ASSERT_FALSE(f.empty());
    pngcodec png;
    png_init(&png, &m);
    memhooks_capture cap;
    void* px = nullptr;
    switch (r.fmt) {
      case PIXFMT_8: px = png_decodemem8(&png, f.data(), static_cast<u32>(f.size()), 1); break;
      case PIXFMT_1: px = png_decodemem1(&png, f.data(), static_cast<u32>(f.size()), 1); break;
      case PIXFMT_80: px = png_decodemem80(&png, f.data(), static_cast<u32>(f.size()), 1); break;
      default: px = png_decodemem8888(&png, f.data(), static_cast<u32>(f.size()), 1); break;
    }
    EXPECT_EQ(px, nullptr);
    // Reached with a block only when the expectation above has failed; the block is given back so
    // that one wrong acceptance doesn't leave a second problem behind.
    if (px != nullptr) memory_tfree(&m, px);
    cap.text();
  }
  // The one-bit query takes only grey and palette files.
  pngcodec png;
  png_init(&png, &m);
  const codecbytes rgb1 = codectest_read(codectest_file("rgb1.png"));
  u32 w = 0, h = 0, fmt = 0;
  memhooks_capture cap;
  EXPECT_FALSE(png_readinfomem(&png, rgb1.data(), static_cast<u32>(rgb1.size()), &w, &h, &fmt));
  // The whole log is compared, so the query may say one thing only. The header has both depth 1
  // and colour type 2, and the colour type is what is reported.
  EXPECT_EQ(cap.text(), "png ct=2\n");
}

// Goes through image_loadpng instead of a bare decoder, and checks the record it fills: format,
// memory type, block size and where the palette points.
TEST_F(PngFiles, ImageLoaderGivesTheLibrarysLayout) {
  const std::pair<const char*, u32> cases[] = {{"pilrgba", PIXFMT_8888},
                                               {"pilrgb", PIXFMT_888},
                                               {"pilgrey", PIXFMT_80},
                                               {"pilpal", PIXFMT_8},
                                               {"split", PIXFMT_8888}};
  for (const auto& [name, fmt] : cases) {
    SCOPED_TRACE(name);
    image im;
    image_init(&im, &m);
    ASSERT_TRUE(image_loadpng(&im, codectest_file(std::string(name) + ".png").c_str()));
    EXPECT_EQ(im.fmt, fmt);
    EXPECT_EQ(im.memtype, u32(IMAGE_MEMDYNAMIC));
    EXPECT_EQ(im.datasize, image_blocksize(fmt, im.width, im.height, 0));
    const pxfile want = readpx(name);
    const size_t n = size_t(im.width) * im.height;
    if (fmt == PIXFMT_8888 || fmt == PIXFMT_888) {
      EXPECT_EQ(std::vector<u32>(image_pix32(&im), image_pix32(&im) + n), expected32(want));
    } else {
      EXPECT_EQ(codecbytes(image_pix8(&im), image_pix8(&im) + n),
                codecbytes(want.bytes.begin(), want.bytes.begin() + static_cast<long>(n)));
      // Here the palette sits at the next multiple of 16, not of 4 as in the block from
      // png_decodemem8. For 209 index bytes that is 224 instead of 212.
      EXPECT_EQ(reinterpret_cast<u8*>(im.palette), image_pix8(&im) + ((n + 15) & ~size_t(15)));
      // Entry 1 is enough to tell the two palettes apart: a palette file has its second PLTE
      // triple there, at bytes n + 3 to n + 5, and a grey file gets a ramp whose entry 1 is
      // 0x010101.
      const u32 entry1 =
          fmt == PIXFMT_8 ? u32(want.bytes[n + 3]) << 16 | u32(want.bytes[n + 4]) << 8 | want.bytes[n + 5] : 0x010101u;
      EXPECT_EQ(im.palette[1], entry1);
    }
    image_free(&im);
  }
  image im;
  image_init(&im, &m);
  // A refused load must leave a fresh record empty, so that a caller sees neither a size without
  // pixels nor a stray pointer.
  EXPECT_FALSE(image_loadpng(&im, codectest_file("sixteen.png").c_str()));
  EXPECT_EQ(im.width, 0u);
  EXPECT_EQ(im.pixels, nullptr);
}

// Each damaged file is refused in one line that says why.
TEST_F(PngFiles, DamagedFilesAreRefusedSayingWhy) {
  // The victim is the RGBA picture whose data is spread over several IDAT chunks, so damage can
  // hit a chunk header, the IHDR fields or the compressed stream.
  const codecbytes good = codectest_read(codectest_file("split.png"));
  // Gives the offset of a chunk's type, not of the chunk: the length is the 4 bytes before it and
  // the data starts 4 bytes after. IHDR is found at 12, behind the 8 signature bytes and its
  // length. A type that isn't there gives 0.
  auto at = [&](const char* type) {
    for (size_t i = 0; i + 4 <= good.size(); i++)
      if (memcmp(good.data() + i, type, 4) == 0) return i;
    return size_t(0);
  };
  // 3 x 3 RGBA files of rows (13 bytes each) that PIL would not write.
  int st = 0;
  // The compressed streams here are valid, so each refusal has to come from the rows or the chunk
  // order. Three rows need 39 bytes: four rows give 52, two give 26. In filter5 the bad filter
  // byte is in the last row, which is row 2 counted from 0.
  const std::string made = codectest_py(R"(
import struct, zlib
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
ihdr = chunk(b'IHDR', struct.pack('>IIBBBBB', 3, 3, 8, 6, 0, 0, 0))
row = b'\x00' + b'\x10' * 12
def png(raw, before=b''): return b'\x89PNG\r\n\x1a\n' + ihdr + before + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')
open('filter5.png', 'wb').write(png(row * 2 + b'\x05' + b'\x10' * 12))
open('after.png', 'wb').write(png(row * 4))
open('shortrows.png', 'wb').write(png(row * 2))
open('chunks.png', 'wb').write(png(row * 3, chunk(b'teXt', b'') * 10000))
open('iendfirst.png', 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IEND', b'') + ihdr)
)",
                                        &st);
  ASSERT_EQ(st, 0) << made;
  // One case: either a whole file by name, or a single byte replaced in split.png. For a named
  // file offset and value are not used.
  struct hostile {
    const char* name;
    const char* file;  // NULL: split.png with the byte below
    size_t offset;
    u8 value;
    std::string line;
  };
  // From these two offsets the table reaches the fields: idat - 4 is the top byte of a chunk
  // length, ihdr + 4 to ihdr + 7 the width, ihdr + 8 to ihdr + 11 the height, all big-endian.
  const size_t ihdr = at("IHDR"), idat = at("IDAT");
  // Some bytes make numbers: 0x40 at ihdr + 5 turns the width 19 into 0x00400013, and 1 at ihdr +
  // 8 makes the height 0x0100000B. Lines that end in a newline are the full expected text; the
  // others stop where the wording depends on details of the file.
  const hostile cases[] = {
      {"chunk length past the end", nullptr, idat - 4, 0x7F, "png chunk at " + std::to_string(idat - 4) + " runs "},
      {"width 0", nullptr, ihdr + 7, 0, "png size 0x"},
      {"top byte of the height", nullptr, ihdr + 8, 1, "png size "},
      {"size beyond what its data holds", nullptr, ihdr + 5, 0x40, "png image data of "},
      {"damaged stream", nullptr, idat + 10, 0xFF, "png image data "},
      {"no IEND", nullptr, at("IEND"), 'X', "png no IEND in the file's " + std::to_string(good.size()) + " bytes\n"},
      {"no signature", nullptr, 1, 'Q', "png signature missing\n"},
      {"filter byte 5", "filter5.png", 0, 0, "png filter 5 in row 2\n"},
      {"data after the rows", "after.png", 0, 0, "png data after the rows: 52 of 39 bytes\n"},
      {"rows missing", "shortrows.png", 0, 0, "png image data short: 26 of 39 bytes\n"},
      {"chunk limit", "chunks.png", 0, 0, "png chunk limit: no IEND in 10000 chunks\n"},
      {"IEND before IHDR", "iendfirst.png", 0, 0, "png IEND before IHDR\n"},
  };
  for (const hostile& hc : cases) {
    SCOPED_TRACE(hc.name);
    codecbytes f = hc.file != nullptr ? codectest_read(codectest_file(hc.file)) : good;
    // Only this byte changes and the chunk's CRC is left stale. That doesn't cause the refusal,
    // since the badcrc fixture decodes with wrong CRCs.
    if (hc.file == nullptr) f[hc.offset] = hc.value;
    pngcodec png;
    png_init(&png, &m);
    memhooks_capture cap;
    EXPECT_EQ(png_decodemem8888(&png, f.data(), static_cast<u32>(f.size()), 1), nullptr);
    const std::string log = cap.text();
    // Compares the start of the log only. Together with the count of one newline below, an
    // expected line that has its own newline is matched in full.
    EXPECT_EQ(log.compare(0, hc.line.size(), hc.line), 0) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    memhooks_capture cap8;
    // Asks the same bytes for the index layout. These are no palette files, so null is certain;
    // what is tested is that whichever check refuses first, the log gets exactly one line.
    EXPECT_EQ(png_decodemem8(&png, f.data(), static_cast<u32>(f.size()), 1), nullptr);
    const std::string log8 = cap8.text();
    EXPECT_EQ(std::count(log8.begin(), log8.end(), '\n'), 1) << log8;
  }
  // The image loader's door says why once, too.
  image im;
  image_init(&im, &m);
  memhooks_capture cap;
  EXPECT_FALSE(image_loadpng(&im, codectest_file("after.png").c_str()));
  EXPECT_EQ(cap.text(), "png data after the rows: 52 of 39 bytes\n");
  // A file cut under the door's last read (the whole file, after its size
  // was taken), into a block that held the whole file before: decoded from
  // the bytes read, it is refused, and the door says it was cut.
  const std::string split = codectest_file("split.png");
  // The first load runs with 0 and must succeed, which gives the number of calls that can be cut.
  // Setting that number for the second load cuts the last one. This relies on both loads making
  // the same calls on the same file.
  os_fault_set(OS_FAULT_CUT, 0);
  ASSERT_TRUE(image_loadpng(&im, split.c_str()));
  const u32 reads = os_fault_calls(OS_FAULT_CUT);
  memhooks_capture cutcap;
  os_fault_set(OS_FAULT_CUT, reads);
  EXPECT_FALSE(image_loadpng(&im, split.c_str()));
  // Cleared right after the load, before the test goes on to use files again.
  os_fault_clearall();
  const std::string cutline = "file " + split + " cut while read: " + std::to_string(good.size() / 2) + " of " +
                              std::to_string(good.size()) + " bytes\n";
  const std::string cutlog = cutcap.text();
  EXPECT_EQ(cutlog.compare(0, cutline.size(), cutline), 0) << cutlog;
  // Two lines are right here, unlike in the table above: the cut reported by the file door, and
  // one more for the refusal.
  EXPECT_EQ(std::count(cutlog.begin(), cutlog.end(), '\n'), 2) << cutlog;
  EXPECT_EQ(im.pixels, nullptr);
  image_free(&im);
  // A header that declares 16000 x 16000 (1 GB as 8888) in a file of 1 kB:
  // refused before the picture is allocated, within a memory bound.
  codecbytes big = good;
  // k = 0 patches the width and k = 4 the height. 16000 is 0x3E80, so the low two bytes become 3E
  // 80; the upper two are already 0 in a 19 x 11 header.
  for (u32 k : {0u, 4u}) {
    big[ihdr + 4 + k + 2] = 16000 >> 8;
    big[ihdr + 4 + k + 3] = 16000 & 255;
  }
  codectest_write(codectest_file("declared.png"), big);
  memhooks_capture bigcap;
  // The load runs inside a measured call, because a refusal after allocating would return the same
  // result. Only the memory growth shows the difference.
  const codectest_cost cost = codectest_bounded(
      [&] {
        image one;
        image_init(&one, &m);
        const bool loaded = image_loadpng(&one, codectest_file("declared.png").c_str());
        image_free(&one);
        return loaded ? 1 : 0;
      },
      20);
  EXPECT_EQ(bigcap.text(), "png file of " + std::to_string(big.size()) + " bytes cannot hold 16000x16000\n");
  ASSERT_TRUE(cost.finished);
  EXPECT_EQ(cost.result, 0);
  // The picture would need 16000 * 16000 * 4 bytes, which is 1000000 kB; the bound is 65536 kB,
  // far under that but with room for the ordinary cost of a load.
  EXPECT_LT(cost.growkb, 64 * 1024) << "the resident set grew by " << cost.growkb << " kB";
  // Short streams, and files cut at every length.
  for (size_t n = 0; n < good.size(); n++) {
    codecbytes f(good.begin(), good.begin() + static_cast<long>(n));
    pngcodec png;
    png_init(&png, &m);
    u32 w, h, fmt;
    // The result isn't checked, since it depends on how much of the header is left; the call has
    // to cope with any length. The three outputs are not read afterwards, as they may be unset.
    png_readinfomem(&png, f.data(), static_cast<u32>(f.size()), &w, &h, &fmt);
    // Only the end chunk's CRC may be missing.
    u32* px = png_decodemem8888(&png, f.data(), static_cast<u32>(f.size()), 1);
    // The last 4 bytes are the CRC of IEND. With size S, a cut at S - 4 still decodes and a cut at
    // S - 5 must not.
    EXPECT_EQ(px != nullptr, n + 4 >= good.size()) << n;
    if (px != nullptr) memory_tfree(&m, px);
    // The file is RGBA, so the one-bit decoder has to refuse at every length, including those the
    // decoder above accepts.
    EXPECT_EQ(png_decodemem1(&png, f.data(), static_cast<u32>(f.size()), 1), nullptr);
  }
}

// ---- writer -------------------------------------------------------------------------

class PngWrite : public PngFiles {
 protected:
  // Writes the file, runs pngcheck -v on it and PIL's bytes (mode, then data) back.
  std::string check(const u8* file, u32 len, std::string* pil) {
    // The same w.png is overwritten by each call; both pngcheck and the script below read it from
    // there, so it has to be written first.
    codectest_write(codectest_file("w.png"), codecbytes(file, file + len));
    int st = 0;
    const std::string out = codectest_sh("pngcheck -v '" + codectest_file("w.png") + "' 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    *pil = codectest_py(R"(
import sys
from PIL import Image
im = Image.open('w.png'); im.load()
sys.stdout.buffer.write(im.mode.encode() + b' ' + (im.convert('RGBA') if im.mode == 'P' else im).tobytes())
)");
    // The pngcheck text is returned, while pil receives the mode, a space and the raw pixels.
    // Palette pictures are expanded to RGBA there but keep the prefix P, so comparing them tests
    // indices and palette together.
    return out;
  }
  // Chunks in order: type and data length.
  static std::vector<std::pair<std::string, u32>> chunks(const u8* f, u32 len) {
    std::vector<std::pair<std::string, u32>> out;
    // Starts behind the 8-byte signature. A chunk takes 12 bytes besides its data: length, type
    // and CRC. IHDR with 13 data bytes therefore puts the next chunk at 8 + 25 = 33.
    for (u32 pos = 8; pos + 12 <= len;) {
      const u32 n = u32(f[pos]) << 24 | u32(f[pos + 1]) << 16 | u32(f[pos + 2]) << 8 | f[pos + 3];
      out.emplace_back(std::string(reinterpret_cast<const char*>(f + pos + 4), 4), n);
      pos += 12 + n;
    }
    return out;
  }
};

TEST_F(PngWrite, EveryEncoderWritesAFilePngcheckAndPilRead) {
  if (!codectest_have("pngcheck")) GTEST_SKIP() << "pngcheck is missing";
  // Neither side is a multiple of 2 or 8, so the packed rows have to round up: 5 bytes for one-bit
  // rows, and 1 + 19 = 20 for the nibble rows.
  const u32 w = 37, h = 23;
  std::vector<u32> px(w * h);
  u32 s = 5;
  // A fixed generator instead of a random one: u32 arithmetic wraps, so the same noise comes out
  // in each run, with all four bytes in use.
  for (u32& p : px) p = (s = s * 1103515245u + 12345u);
  std::vector<u32> pal(256);
  // The shift leaves 24 bits, so no entry has a top byte; entry 1 is 0x9E3779.
  for (u32 i = 0; i < 256; i++) pal[i] = (i * 0x9E3779B9u) >> 8;
  std::vector<u8> idx(w * h), rows38((w + 1) * h), rows34(((w + 1) / 2 + 1) * h, 0), bits(((w + 7) / 8) * h);
  // One index per pixel, from which the three packed layouts are built. The expected colours of
  // the palette kinds are also taken from idx, so all of them describe the same picture.
  for (u32 i = 0; i < w * h; i++) idx[i] = static_cast<u8>(px[i] >> 3);
  for (u32 y = 0; y < h; y++) {
    // Rows for png_encode38 carry one lead byte before their pixels, so the stride is w + 1 and
    // pixel x is at offset x + 1.
    rows38[y * (w + 1)] = 0;
    memcpy(&rows38[y * (w + 1) + 1], &idx[y * w], w);
    // Even x goes to the high nibble, odd x to the low one, behind the lead byte. Pixel 36, the
    // last, lands in the high nibble of row byte 19, and the low nibble there stays 0.
    for (u32 x = 0; x < w; x++) rows34[y * ((w + 1) / 2 + 1) + 1 + x / 2] |= (idx[y * w + x] & 15) << (x % 2 ? 0 : 4);
    // Pixel 36 goes to byte 4 at shift 7 - 4 = 3. The last three bits of a row are padding and
    // stay 0.
    for (u32 x = 0; x < w; x++) bits[y * ((w + 7) / 8) + x / 8] |= (idx[y * w + x] & 1) << (7 - x % 8);
  }
  // Makes the four bytes PIL reports for one pixel. The casts keep the low 8 bits, so the top byte
  // of c is dropped and alpha comes only from a.
  auto rgba = [](u32 c, u32 a) {
    std::string s4(4, 0);
    s4[0] = static_cast<char>(c >> 16);
    s4[1] = static_cast<char>(c >> 8);
    s4[2] = static_cast<char>(c);
    s4[3] = static_cast<char>(a);
    return s4;
  };
  for (u32 kind = 0; kind < 6; kind++) {
    SCOPED_TRACE(kind);
    pngcodec png;
    png_init(&png, &m);
    u32 len = 0;
    u8* f = nullptr;
    std::string want;
    switch (kind) {
      case 0:
        // The last argument 0 leaves the source with the caller. It must be 0 in this test, since
        // the pixels belong to a std::vector and not to the codec's memory.
        f = png_encode8888(&png, px.data(), w, h, &len, 0);
        want = "RGBA ";
        for (u32 p : px) want += rgba(p, p >> 24);
        break;
      case 1:
        f = png_encode888(&png, px.data(), w, h, &len, 0);
        want = "RGB ";
        for (u32 p : px) want += rgba(p, 0).substr(0, 3);
        break;
      case 2:
        f = png_encode8(&png, idx.data(), w, h, &len, pal.data(), 0);
        want = "P ";
        for (u8 i : idx) want += rgba(pal[i], 255);
        break;
      case 3:
        f = png_encode38(&png, rows38.data(), w, h, &len, pal.data(), 0, 0);
        want = "P ";
        for (u8 i : idx) want += rgba(pal[i], 255);
        break;
      case 4:
        // Asks for 40 colours, more than a nibble can index; the PLTE length expected below is
        // that of 16.
        f = png_encode34(&png, rows34.data(), w, h, &len, pal.data(), 40, 0);
        want = "P ";
        for (u8 i : idx) want += rgba(pal[i & 15], 255);
        break;
      default:
        f = png_encode1(&png, bits.data(), w, h, &len, pal.data(), 0);
        want = "P ";
        for (u8 i : idx) want += rgba(pal[i & 1], 255);
        break;
    }
    ASSERT_NE(f, nullptr);
    // No png_free follows in this loop, so an encoder has to drop its working buffers itself
    // before it returns.
    EXPECT_EQ(png.crctable, nullptr);
    EXPECT_EQ(png.raw, nullptr);
    std::string pil;
    check(f, len, &pil);
    // Compared as a bool so that a mismatch doesn't print thousands of binary bytes.
    EXPECT_TRUE(pil == want) << "PIL read other pixels";
    const auto c = chunks(f, len);
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c.front(), std::make_pair(std::string("IHDR"), 13u));
    EXPECT_EQ(c.back(), std::make_pair(std::string("IEND"), 0u));
    EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const auto& k) { return k.first == "IDAT"; }), 1);
    // PLTE takes 3 bytes a colour: 256, 16 and 2 colours make 768, 48 and 6. For the two
    // direct-colour kinds the value is 0, so a palette with entries would fail.
    const u32 plte = kind == 2 || kind == 3 ? 768 : kind == 4 ? 48 : kind == 5 ? 6 : 0;
    for (const auto& k : c) EXPECT_TRUE(k.first != "PLTE" || k.second == plte) << k.second;
    memory_tfree(&m, f);
  }
}

TEST_F(PngWrite, StructureOfLargeFlatAndDefaultPalettes) {
  pngcodec png;
  png_init(&png, &m);
  // Noise passes the first output block.
  std::vector<u32> noise(120 * 90);
  u32 s = 9;
  for (u32& p : noise) p = (s = s * 1103515245u + 12345u);
  u32 len = 0;
  u8* f = png_encode8888(&png, noise.data(), 120, 90, &len, 0);
  ASSERT_NE(f, nullptr);
  // The rows alone are 120 * 90 * 4 = 43200 bytes and noise deflates badly, so the output has to
  // grow past this size while it is written.
  EXPECT_GT(len, 16284u);
  std::string pil;
  if (codectest_have("pngcheck")) check(f, len, &pil);
  memory_tfree(&m, f);
  // Equal pixels: each row a first pixel, then zeros, all Sub.
  std::vector<u32> flat(9 * 4, 0x80112233u);
  f = png_encode8888(&png, flat.data(), 9, 4, &len, 0);
  ASSERT_NE(f, nullptr);
  codectest_write(codectest_file("flat.png"), codecbytes(f, f + len));
  const std::string raw = codectest_py(R"(
import zlib, struct
d = open('flat.png', 'rb').read(); pos = 8; z = b''
while pos < len(d):
    n = struct.unpack('>I', d[pos:pos + 4])[0]
    if d[pos + 4:pos + 8] == b'IDAT': z += d[pos + 8:pos + 8 + n]
    pos += 12 + n
print(zlib.decompress(z).hex())
)");
  // 01 is the Sub filter, then the first pixel as R, G, B, A. The other 8 pixels equal their left
  // neighbour, so their 32 bytes are differences of 0, which is 64 hex digits.
  const std::string row = "0111223380" + std::string(64, '0');
  std::string want;
  for (int i = 0; i < 4; i++) want += row;
  EXPECT_EQ(raw, want + "\n");
  memory_tfree(&m, f);
  // Palette counts of 0 take the whole table; 34 never writes more than 16.
  std::vector<u8> rows((2 + 1) * 2, 0);
  for (const auto& [count, bytes] : {std::pair<u32, u32>{0, 48}, {16, 48}, {300, 48}, {3, 9}}) {
    // A null palette is allowed and still yields a PLTE chunk, straight after IHDR. The count sets
    // its length: 3 gives 9 bytes, 300 is held to 16 colours.
    f = png_encode34(&png, rows.data(), 3, 2, &len, nullptr, count, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(chunks(f, len)[1], std::make_pair(std::string("PLTE"), bytes)) << count;
    memory_tfree(&m, f);
  }
  std::vector<u8> rows38(4 * 2, 0);
  f = png_encode38(&png, rows38.data(), 3, 2, &len, nullptr, 0, 0);
  EXPECT_EQ(chunks(f, len)[1], std::make_pair(std::string("PLTE"), 768u));
  memory_tfree(&m, f);
  // Refused sizes.
  EXPECT_EQ(png_encode888(&png, noise.data(), 0, 5, &len, 0), nullptr);
  EXPECT_EQ(png_encode8(&png, rows.data(), 5, 0, &len, nullptr, 0), nullptr);
  // 65528 pixels make 8191 bytes a row and one more pixel makes 8192, which is refused. rows has
  // just 9 bytes, so the refusal must come before the source is read.
  EXPECT_EQ(png_encode1(&png, rows.data(), 65529, 1, &len, nullptr, 0), nullptr);
  std::vector<u8> wide(8192 * 2, 0x55);
  f = png_encode1(&png, wide.data(), 65528, 2, &len, nullptr, 0);
  ASSERT_NE(f, nullptr);
  memory_tfree(&m, f);
}

// With the last argument 1 the encoder takes over the source block and must give it back. The test
// sees this in the count of live blocks, as src is never freed here.
TEST_F(PngWrite, ReleaseGivesTheSourceBack) {
  for (u32 kind = 0; kind < 3; kind++) {
    const u32 before = memory_liveblocks(&m);
    // The source has to be a temporary block of the codec's own memory, because the encoder is
    // going to release it there.
    u32* src = static_cast<u32*>(memory_tmalloc(&m, 64 * 64 * 4));
    memset(src, 0x3C, 64 * 64 * 4);
    pngcodec png;
    png_init(&png, &m);
    u32 len = 0;
    u8* f = kind == 0   ? png_encode8888(&png, src, 64, 64, &len, 1)
            : kind == 1 ? png_encode888(&png, src, 64, 64, &len, 1)
                        : png_encode8(&png, reinterpret_cast<u8*>(src), 64, 64, &len, nullptr, 1);
    ASSERT_NE(f, nullptr);
    memory_tfree(&m, f);
    // The count is compared only once the result is freed and the temporary blocks are purged;
    // what is then left over would be a source the encoder kept.
    memory_tpurge(&m);
    EXPECT_EQ(memory_liveblocks(&m), before) << kind;
  }
  // Through the image library: keep false on a temporary block leaves no pixels and no size.
  image im;
  image_init(&im, &m);
  // Size, format and memory type are set by hand before image_alloc, which is how the record gets
  // a temporary block here.
  im.width = 20;
  im.height = 10;
  im.fmt = PIXFMT_888;
  im.memtype = IMAGE_MEMTEMP;
  image_alloc(&im, nullptr, nullptr);
  ASSERT_NE(im.pixels, nullptr);
  image_clear(&im, 0x123456);
  const std::string path = codectest_file("kept.png");
  EXPECT_TRUE(image_savepng(&im, path.c_str(), true));
  EXPECT_NE(im.pixels, nullptr);
  // Giving up the pixels must not cost the file: it is written over the first one and loaded again
  // below.
  EXPECT_TRUE(image_savepng(&im, path.c_str(), false));
  EXPECT_EQ(im.pixels, nullptr);
  EXPECT_EQ(im.width, 0u);
  image back;
  image_init(&back, &m);
  ASSERT_TRUE(image_loadpng(&back, path.c_str()));
  // 199 is the last pixel of 20 x 10, so the picture has to be complete.
  EXPECT_EQ(image_pix32(&back)[199], 0x123456u);
  image_free(&back);
  image_create(&im, 4, 4, PIXFMT_565, 0);
  // PNG has no 565 layout, so the writer refuses and the record keeps its block, which is freed
  // next.
  EXPECT_FALSE(image_savepng(&im, path.c_str(), true));
  image_free(&im);
}

TEST_F(PngWrite, RoundTripsThroughTheImageLibrary) {
  const u32 fmts[] = {PIXFMT_888, PIXFMT_8888, PIXFMT_8, PIXFMT_80, PIXFMT_1, PIXFMT_38, PIXFMT_34};
  for (u32 fmt : fmts) {
    SCOPED_TRACE(fmt);
    image im;
    image_init(&im, &m);
    image_create(&im, 13, 7, fmt, 0);
    ASSERT_NE(im.pixels, nullptr);
    // The product can pass 32 bits, which is well defined for u32 and spreads the values over all
    // four bytes. What a format keeps of a value doesn't matter, since both sides are read back
    // with image_getpixel.
    for (u32 y = 0; y < 7; y++)
      for (u32 x = 0; x < 13; x++) image_setpixel(&im, i32(x), i32(y), (x * 37 + y * 11) * 0x01030507u);
    const std::string path = codectest_file("rt.png");
    ASSERT_TRUE(image_savepng(&im, path.c_str(), true));
    image back;
    image_init(&back, &m);
    // These four come back in the layout they were saved from, so pixels can be compared one to
    // one. The packed formats are checked through pngcheck and PIL instead, for being valid
    // palette files.
    if (fmt == PIXFMT_888 || fmt == PIXFMT_8888 || fmt == PIXFMT_8 || fmt == PIXFMT_80) {
      ASSERT_TRUE(image_loadpng(&back, path.c_str()));
      for (u32 y = 0; y < 7; y++)
        for (u32 x = 0; x < 13; x++) {
          // An RGB file carries no fourth byte, so the top byte of an 888 pixel can't survive and
          // is masked out.
          const u32 mask = fmt == PIXFMT_888 ? 0xFFFFFF : 0xFFFFFFFF;
          ASSERT_EQ(image_getpixel(&back, i32(x), i32(y)) & mask, image_getpixel(&im, i32(x), i32(y)) & mask);
        }
    } else {
      std::string pil;
      if (codectest_have("pngcheck")) {
        const codecbytes f = codectest_read(path);
        check(f.data(), static_cast<u32>(f.size()), &pil);
        EXPECT_EQ(pil.substr(0, 2), "P ");
      }
    }
    image_free(&back);
    image_free(&im);
  }
}

// Runs an encode, then a decode, again and again with allocations refused, and checks that a
// failed run leaves a usable codec and no stray block.
TEST_F(PngWrite, RefusedBlocksLeaveNothingBehind) {
  std::vector<u32> px(200 * 100);
  u32 s = 2;
  for (u32& p : px) p = (s = s * 1103515245u + 12345u);
  pngcodec png;
  u8* out = nullptr;
  u32 len = 0;
  allocfail_case ac;
  // png lives outside the case and is bound here to the memory the sweep hands over. The releases
  // below therefore go through png.memory and not through m.
  ac.setup = [&](memory* mm) { png_init(&png, mm); };
  ac.op = [&] {
    out = png_encode8888(&png, px.data(), 200, 100, &len, 0);
    return out != nullptr;
  };
  // Runs after success and failure alike. The block of a good run is freed first, then a small
  // encode and decode on the same codec show that a refusal has left no half-built state.
  ac.check = [&](bool ok) {
    if (ok) memory_tfree(png.memory, out);
    u32* back = nullptr;
    out = png_encode888(&png, px.data(), 20, 10, &len, 0);
    ASSERT_NE(out, nullptr);
    back = png_decodemem888(&png, out, len, 1);
    ASSERT_NE(back, nullptr);
    memory_tfree(png.memory, back);
    memory_tfree(png.memory, out);
  };
  ac.teardown = [&] { png_free(&png); };
  EXPECT_GT(allocfail_sweep(ac), 0u);
  // The decoder under refusals: split data joined, rows, the result.
  const codecbytes f = codectest_read(codectest_file("split.png"));
  u32* got = nullptr;
  // Only op and check are replaced; setup and teardown stay from the first sweep. The last
  // argument is 0 here, so the result goes back through memory_free.
  ac.op = [&] {
    got = png_decodemem8888(&png, f.data(), static_cast<u32>(f.size()), 0);
    return got != nullptr;
  };
  ac.check = [&](bool ok) {
    if (ok) memory_free(png.memory, got);
  };
  EXPECT_GT(allocfail_sweep(ac), 0u);
}

}  // namespace
