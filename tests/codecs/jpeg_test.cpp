// JPEG decoder and encoder against libjpeg-turbo's tools and PIL: files of
// every sampling layout, scan layout and colour model made by cjpeg and PIL,
// the pixels compared with djpeg's or PIL's and the Y plane with djpeg's, the
// 4:4:4 conversion with PIL's YCbCr samples, both Huffman readers on every
// file, the encoder's files read back by djpeg and PIL, files that end early
// or declare more than they hold, and a table of damaged files.
#include "codecs/jpeg.h"

// jpeglib.h names FILE without including its header.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "codecs/imagefile.h"
#include "codecs_fixture.h"
#include "image/image.h"
#include "runtime/memory.h"
#include "runtime/os/os_faults.h"
#include "support/allocfail.h"

namespace {

// Sources and the cjpeg files, made once.
const char* kMakeSources = R"(
from PIL import Image
import math, random
random.seed(7)
def picture(w, h):
    im = Image.new('RGB', (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            r = int(128 + 100 * math.sin(x * 0.13 + y * 0.05))
            g = int(128 + 90 * math.cos(x * 0.07 - y * 0.11))
            b = int(128 + 110 * math.sin((x + y) * 0.05))
            if (x // 9 + y // 7) % 5 == 0:
                r, g, b = 250, 30, 40
            n = random.randint(-12, 12)
            px[x, y] = (max(0, min(255, r + n)), max(0, min(255, g - n)), max(0, min(255, b + n)))
    return im
picture(64, 48).save('src.ppm')
picture(17, 9).save('odd.ppm')
picture(160, 120).save('big.ppm')
# Adobe CMYK (PIL stores the inks inverted), with black that varies.
c, m, y = picture(64, 48).split()
k = Image.linear_gradient('L').resize((64, 48))
Image.merge('CMYK', (c, m, y, k)).save('cmyk.jpg', quality=92)
Image.open('cmyk.jpg').convert('RGB').save('cmyk.ppm')
)";

// What a file's pixels are compared with: djpeg's (and its Y plane with
// djpeg's grey output), djpeg's alone (the samples are no YCbCr), PIL's, or
// libjpeg's own CMYK samples through the Adobe rule (below).
enum oracle : u8 { DJPEG_YCC, DJPEG_GREY, DJPEG_RGB, PIL_RGB, LIBJPEG_CMYK };

// YCCK files (Adobe's transform 2), which none of Debian's tools writes: the
// source's colours as inks with a black ramp across, through libjpeg's own
// compressor, 4:2:0 (Y and K 2x2) or 4:4:4, restarts every `restart` MCUs.
// Beside each, as a PPM, what it shows: libjpeg's decoded CMYK samples
// (replicated chroma, as djpeg -nosmooth) through the Adobe rule, each stored
// ink times the stored black over 255, rounded to nearest.
bool makeycck(const std::string& source, const std::string& base, bool sub, u32 restart) {
  codectest_pnm src;
  if (!codectest_readpnm(source, &src) || src.channels != 3) return false;
  std::vector<u8> inks(size_t(src.w) * src.h * 4);
  for (u32 y = 0; y < src.h; y++)
    for (u32 x = 0; x < src.w; x++) {
      const size_t i = size_t(y) * src.w + x;
      memcpy(&inks[4 * i], &src.px[3 * i], 3);
      inks[4 * i + 3] = static_cast<u8>(40 + 215 * x / (src.w > 1 ? src.w - 1 : 1));
    }
  jpeg_error_mgr err;
  jpeg_compress_struct c;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &out, &len);
  c.image_width = src.w;
  c.image_height = src.h;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, JCS_YCCK);
  jpeg_set_quality(&c, 90, TRUE);
  c.dct_method = JDCT_ISLOW;
  c.restart_interval = restart;
  for (int k = 0; k < 4; k++) {
    const int f = sub && (k == 0 || k == 3) ? 2 : 1;
    c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = f;
  }
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < src.h) {
    JSAMPROW row = &inks[size_t(c.next_scanline) * src.w * 4];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  const codecbytes file(out, out + len);
  free(out);
  jpeg_destroy_compress(&c);
  codectest_write(base + ".jpg", file);

  jpeg_decompress_struct d;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), file.size());
  jpeg_read_header(&d, TRUE);
  const bool ycck = d.jpeg_color_space == JCS_YCCK && d.saw_Adobe_marker && d.Adobe_transform == 2;
  d.out_color_space = JCS_CMYK;
  d.dct_method = JDCT_ISLOW;
  d.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&d);
  std::vector<u8> cmyk(size_t(src.w) * src.h * 4);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = &cmyk[size_t(d.output_scanline) * src.w * 4];
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::string ppm = "P6\n" + std::to_string(src.w) + " " + std::to_string(src.h) + "\n255\n";
  for (size_t i = 0; i < cmyk.size(); i += 4)
    for (u32 k = 0; k < 3; k++) ppm += static_cast<char>((2 * u32(cmyk[i + k]) * cmyk[i + 3] + 255) / 510);
  testutil_writefile(base + ".ppm", ppm);
  return ycck;
}

struct jpegcase {
  const char* name;
  const char* source;
  const char* options;  // cjpeg's; NULL for a file the python above made
  oracle kind;
};

const jpegcase kCases[] = {
    {"420", "src", "-sample 2x2,1x1,1x1", DJPEG_YCC},
    {"444", "src", "-sample 1x1,1x1,1x1", DJPEG_YCC},
    {"422", "src", "-sample 2x1,1x1,1x1", DJPEG_YCC},
    {"440", "src", "-sample 1x2,1x1,1x1", DJPEG_YCC},
    {"grey", "src", "-grayscale", DJPEG_GREY},
    {"grey22", "src", "-grayscale -sample 2x2", DJPEG_GREY},
    {"odd", "odd", "-sample 2x2,1x1,1x1", DJPEG_YCC},
    {"restart", "src", "-sample 2x2,1x1,1x1 -restart 1", DJPEG_YCC},
    {"q40", "big", "-quality 40 -sample 2x2,1x1,1x1", DJPEG_YCC},
    // A width that is no multiple of 4 with a chroma factor of a third.
    {"odd31", "odd", "-sample 3x1,1x1,1x1", DJPEG_YCC},
    // One scan per component, and Y alone with the chroma interleaved.
    {"scans", "src", "-sample 2x2,1x1,1x1 -scans scans3.txt", DJPEG_YCC},
    {"scans2", "odd", "-sample 2x1,1x1,1x1 -scans scans2.txt", DJPEG_YCC},
    // Restarts in scans of one component, where each block is an MCU.
    {"scansr", "big", "-sample 2x2,1x1,1x1 -scans scans2.txt -restart 3B", DJPEG_YCC},
    // RGB samples, marked by Adobe's segment and by the component ids alone.
    {"rgb", "src", "-rgb", DJPEG_RGB},
    {"rgbids", "src", "-rgb", DJPEG_RGB},
    {"cmyk", "src", nullptr, PIL_RGB},
    // YCCK at both samplings, with restarts, and a size no MCU divides.
    {"ycck444", "src", nullptr, LIBJPEG_CMYK},
    {"ycck420", "src", nullptr, LIBJPEG_CMYK},
    {"ycck444r", "src", nullptr, LIBJPEG_CMYK},
    {"ycck420r", "src", nullptr, LIBJPEG_CMYK},
    {"ycck420odd", "odd", nullptr, LIBJPEG_CMYK},
};

class JpegFiles : public memhooks_fixture {
 protected:
  static void SetUpTestSuite() {
    if (!codectest_have("cjpeg") || !codectest_have("djpeg")) return;
    int st = 0;
    codectest_py(kMakeSources, &st);
    ASSERT_EQ(st, 0) << "python3 with PIL (python3-pil) made no sources";
    testutil_writefile(codectest_file("scans3.txt"), "0;1;2;\n");
    testutil_writefile(codectest_file("scans2.txt"), "0;1 2;\n");
    for (const jpegcase& c : kCases) {
      if (c.kind == LIBJPEG_CMYK) {
        const std::string n = c.name;
        ASSERT_TRUE(makeycck(codectest_file(std::string(c.source) + ".ppm"), codectest_file(n),
                             n.find("420") != std::string::npos, n.back() == 'r' ? 1 : 0))
            << "libjpeg wrote no YCCK file";
      }
      if (c.options == nullptr) continue;
      const std::string base = codectest_file(c.name);
      codectest_sh("cd '" + codectest_dir() + "' && cjpeg -quality 90 -dct int " + std::string(c.options) +
                   " -outfile '" + base + ".jpg' '" + codectest_file(std::string(c.source) + ".ppm") + "'");
      codectest_sh("djpeg -dct int -grayscale -pnm -outfile '" + base + ".pgm' '" + base + ".jpg'");
      codectest_sh("djpeg -dct int -nosmooth -pnm -outfile '" + base + ".ppm' '" + base + ".jpg'");
    }
    // The RGB file with Adobe's segment renamed to one that nothing reads.
    codecbytes rgb = codectest_read(codectest_file("rgbids.jpg"));
    if (rgb.size() > 4 && rgb[2] == 0xFF && rgb[3] == 0xEE) rgb[3] = 0xEF;
    codectest_write(codectest_file("rgbids.jpg"), rgb);
    codectest_sh("wrjpgcom -comment 'made for the comment case' '" + codectest_file("420.jpg") + "' > '" +
                 codectest_file("com.jpg") + "'");
    codectest_sh("cjpeg -progressive -outfile '" + codectest_file("prog.jpg") + "' '" + codectest_file("src.ppm") +
                 "'");
  }
  void SetUp() override {
    memhooks_fixture::SetUp();
    if (!codectest_have("cjpeg")) GTEST_SKIP() << "libjpeg-turbo-progs is missing";
  }
  // Decoded pixels of a file in memory; empty on failure.
  std::vector<u32> decode(const codecbytes& f, bool slow, u32* w, u32* h, u8 dconly = 0) {
    jpegdecoder c;
    jpeg_init(&c, &m);
    c.slowhuffman = slow;
    u32 fmt = 0, consumed = 0;
    u32* px = jpeg_decodemem(&c, f.data(), static_cast<u32>(f.size()), w, h, &fmt, &consumed, dconly);
    std::vector<u32> out;
    if (px != nullptr) out.assign(px, px + u64(*w) * *h);
    if (px != nullptr) memory_tfree(&m, px);
    jpeg_free(&c);
    return out;
  }
};

TEST_F(JpegFiles, EveryFileGivesTheOraclesPixels) {
  for (const jpegcase& c : kCases) {
    SCOPED_TRACE(c.name);
    const codecbytes f = codectest_read(codectest_file(std::string(c.name) + ".jpg"));
    codectest_pnm want;
    ASSERT_TRUE(codectest_readpnm(codectest_file(std::string(c.name) + ".ppm"), &want));
    u32 w = 0, h = 0;
    if (c.kind == DJPEG_YCC || c.kind == DJPEG_GREY) {
      codectest_pnm ygrey;
      ASSERT_TRUE(codectest_readpnm(codectest_file(std::string(c.name) + ".pgm"), &ygrey));
      jpegdecoder d;
      jpeg_init(&d, &m);
      u32 consumed = 0;
      u8* planes = jpeg_decodemem4411(&d, f.data(), static_cast<u32>(f.size()), &w, &h, &consumed);
      ASSERT_NE(planes, nullptr);
      EXPECT_EQ(consumed, f.size());
      ASSERT_EQ(w, ygrey.w);
      ASSERT_EQ(h, ygrey.h);
      EXPECT_EQ(0, memcmp(planes, ygrey.px.data(), size_t(w) * h)) << "Y plane differs from djpeg";
      memory_tfree(&m, planes);
      jpeg_free(&d);
    }
    memhooks_capture cap;
    const std::vector<u32> px = decode(f, false, &w, &h);
    EXPECT_EQ(cap.text(), "");
    ASSERT_EQ(px.size(), size_t(want.w) * want.h);
    // djpeg's integer transform and conversion are ours, and so are PIL's
    // (the same library) but for its inverted-ink rounding.
    const int tolerance = c.kind == PIL_RGB ? 1 : 0;
    int worst = 0;
    for (size_t i = 0; i < px.size(); i++)
      for (u32 k = 0; k < 3; k++) {
        const int ours = (px[i] >> (16 - 8 * k)) & 255;
        const int theirs = want.channels == 1 ? want.px[i] : want.px[3 * i + k];
        worst = std::max(worst, std::abs(ours - theirs));
      }
    EXPECT_LE(worst, tolerance);
  }
}

TEST_F(JpegFiles, FourFourFourIsTheFormulaOverPilSamples) {
  int st = 0;
  const std::string out = codectest_py(R"(
from PIL import Image
im = Image.open('444.jpg'); im.draft('YCbCr', im.size)
assert im.mode == 'YCbCr'
open('444.ycc', 'wb').write(im.tobytes())
)",
                                       &st);
  ASSERT_EQ(st, 0) << out;
  const codecbytes ycc = codectest_read(codectest_file("444.ycc"));
  u32 w = 0, h = 0;
  const std::vector<u32> px = decode(codectest_read(codectest_file("444.jpg")), false, &w, &h);
  ASSERT_EQ(ycc.size(), px.size() * 3);
  for (size_t i = 0; i < px.size(); i++)
    ASSERT_EQ(px[i], image_ycbcrtorgb(ycc[3 * i], ycc[3 * i + 2] - 128, ycc[3 * i + 1] - 128)) << "pixel " << i;
}

TEST_F(JpegFiles, BothHuffmanReadersAgreeOnEveryFileAndOnDamagedOnes) {
  std::vector<codecbytes> files;
  for (const jpegcase& c : kCases) files.push_back(codectest_read(codectest_file(std::string(c.name) + ".jpg")));
  // Damage inside the entropy-coded data: flipped bytes, a stray marker, a cut.
  codecbytes f = files[0];
  for (size_t i = f.size() / 2; i < f.size() - 2; i += 37) f[i] ^= 0x5A;
  files.push_back(f);
  f = files[0];
  f[f.size() - 40] = 0xFF;
  f[f.size() - 39] = 0xC4;
  files.push_back(f);
  f = files[7];
  f.resize(f.size() * 2 / 3);
  files.push_back(f);
  // Single bytes changed at random in the coded data, so that codes meet
  // runs past the block, codes found nowhere, stuffed and stray 0xFF bytes
  // at every distance from a whole table lookup.
  u32 seed = 21;
  for (u32 k = 0; k < 60; k++) {
    f = files[k % 2 ? 8 : 0];
    for (u32 j = 0; j < 1 + k % 4; j++) {
      seed = seed * 1103515245u + 12345u;
      const size_t at = f.size() / 3 + (seed >> 8) % (f.size() * 2 / 3 - 2);
      f[at] = static_cast<u8>(k % 5 == 0 ? 0xFF : seed >> 24);
    }
    files.push_back(f);
  }
  // The same in files with restart intervals (one scan, and scans of one
  // component), with restart markers among the bytes put in, so that
  // intervals end early, late, and at markers out of order.
  const size_t scansr = std::find_if(std::begin(kCases), std::end(kCases),
                                     [](const jpegcase& c) { return std::string(c.name) == "scansr"; }) -
                        std::begin(kCases);
  for (u32 k = 0; k < 40; k++) {
    f = files[k % 2 ? scansr : 7];
    for (u32 j = 0; j < 1 + k % 3; j++) {
      seed = seed * 1103515245u + 12345u;
      const size_t at = f.size() / 4 + (seed >> 8) % (f.size() * 3 / 4 - 3);
      f[at] = static_cast<u8>(k % 4 == 0 ? 0xFF : seed >> 24);
      if (k % 4 == 0) f[at + 1] = static_cast<u8>(0xD0 + (seed >> 28) % 8);
    }
    files.push_back(f);
  }
  for (size_t i = 0; i < files.size(); i++) {
    u32 w1 = 0, h1 = 0, w2 = 0, h2 = 0;
    memhooks_capture cap1;
    const std::vector<u32> fast = decode(files[i], false, &w1, &h1);
    const std::string log1 = cap1.text();
    memhooks_capture cap2;
    const std::vector<u32> slow = decode(files[i], true, &w2, &h2);
    EXPECT_EQ(log1, cap2.text()) << "file " << i;
    EXPECT_EQ(fast, slow) << "file " << i;
    EXPECT_FALSE(fast.empty()) << "file " << i;
  }
}

TEST_F(JpegFiles, MarkersBetweenBlocksAndSegmentsDecodeAsThePlainFile) {
  u32 w = 0, h = 0;
  const std::vector<u32> plain = decode(codectest_read(codectest_file("420.jpg")), false, &w, &h);
  EXPECT_EQ(plain, decode(codectest_read(codectest_file("restart.jpg")), false, &w, &h));
  EXPECT_EQ(plain, decode(codectest_read(codectest_file("com.jpg")), false, &w, &h));
}

// PSNR of 24-bit pixels against a PPM's samples; 99 for the same picture.
double psnr(const std::vector<u32>& px, const codectest_pnm& ref) {
  double se = 0;
  for (size_t i = 0; i < px.size(); i++)
    for (u32 k = 0; k < 3; k++) {
      const double d = double((px[i] >> (16 - 8 * k)) & 255) - ref.px[3 * i + k];
      se += d * d;
    }
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * 3 * double(px.size()) / se);
}

// A restart marker removed, overwritten or renumbered, several removed in a
// row, a stray one inside an interval, or an interval's data removed between
// its markers: the data goes on at the next marker, each interval in its own
// place, so that the picture is as close to the undamaged one as djpeg's; the
// damage is one line that names the intervals lost, and both readers give
// the same pixels.
TEST_F(JpegFiles, DamagedRestartMarkersResyncAtTheNextOne) {
  codectest_sh("cd '" + codectest_dir() +
               "' && cjpeg -quality 90 -dct int -sample 2x2,1x1,1x1 -restart 4B -outfile rst.jpg big.ppm && "
               "djpeg -dct int -nosmooth -pnm -outfile rst.ppm rst.jpg");
  const codecbytes good = codectest_read(codectest_file("rst.jpg"));
  codectest_pnm want;
  ASSERT_TRUE(codectest_readpnm(codectest_file("rst.ppm"), &want));
  std::vector<size_t> rst;  // each restart marker's 0xFF
  for (size_t i = 0; i + 1 < good.size(); i++)
    if (good[i] == 0xFF && good[i + 1] >= 0xD0 && good[i + 1] <= 0xD7) rst.push_back(i);
  ASSERT_EQ(rst.size(), 19u);  // 80 MCUs, 4 an interval
  enum edit : u8 { REMOVE, ZEROS, AHEAD1, AHEAD3, BACK1, NOISE, STRAYNEXT, STRAYOWN, EMPTIED };
  struct damage {
    const char* name;
    std::vector<std::pair<u32, edit>> edits;  // by marker, in the file's order
    const char* lost;                         // the intervals the line names, "" for none
  };
  const damage cases[] = {
      {"removed", {{6, REMOVE}}, "7"},
      {"overwritten by data", {{6, ZEROS}}, "7"},
      {"the next one's number", {{6, AHEAD1}}, ""},
      {"a number too far off to place", {{6, AHEAD3}}, ""},
      {"the last one's number", {{6, BACK1}}, ""},
      {"two removed", {{2, REMOVE}, {11, REMOVE}}, "3, 12"},
      {"two in a row removed", {{5, REMOVE}, {6, REMOVE}}, "6-7"},
      {"three in a row removed", {{5, REMOVE}, {6, REMOVE}, {7, REMOVE}}, "6-8"},
      {"a stray marker with the next number inside an interval", {{6, STRAYNEXT}}, ""},
      {"a stray marker with its own number inside an interval", {{4, STRAYOWN}}, ""},
      {"an interval's data removed between its markers", {{6, EMPTIED}}, "6"},
      {"two in a row removed after a stray one", {{3, STRAYNEXT}, {5, REMOVE}, {6, REMOVE}}, "6-7"},
      {"the first and the last removed", {{0, REMOVE}, {18, REMOVE}}, "1, 19"},
      {"an interval's data changed", {{9, NOISE}}, ""},
  };
  for (const damage& d : cases) {
    SCOPED_TRACE(d.name);
    codecbytes f = good;
    for (auto e = d.edits.rbegin(); e != d.edits.rend(); ++e) {
      const size_t at = rst[e->first];
      switch (e->second) {
        case REMOVE: f.erase(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at) + 2); break;
        case ZEROS: f[at] = f[at + 1] = 0; break;
        case AHEAD1: f[at + 1] = static_cast<u8>(0xD0 + ((f[at + 1] + 1) & 7)); break;
        case AHEAD3: f[at + 1] = static_cast<u8>(0xD0 + ((f[at + 1] + 3) & 7)); break;
        case BACK1: f[at + 1] = static_cast<u8>(0xD0 + ((f[at + 1] + 7) & 7)); break;
        case NOISE:
          for (size_t i = at - 60; i < at - 50; i++) f[i] = f[i] == 0xFF || f[i - 1] == 0xFF ? f[i] : f[i] ^ 0x3C;
          break;
        case STRAYNEXT:
        case STRAYOWN: {
          // Halfway into the interval that this marker ends, the number after its own or its own.
          const size_t mid = at - (at - (e->first > 0 ? rst[e->first - 1] : at - 200)) / 2;
          const u8 stray[2] = {0xFF, static_cast<u8>(0xD0 + ((f[at + 1] + (e->second == STRAYNEXT)) & 7))};
          f.insert(f.begin() + static_cast<long>(mid) + (f[mid - 1] == 0xFF ? 1 : 0), stray, stray + 2);
          break;
        }
        case EMPTIED:
          f.erase(f.begin() + static_cast<long>(rst[e->first - 1]) + 2, f.begin() + static_cast<long>(at));
          break;
      }
    }
    codectest_write(codectest_file("rstbad.jpg"), f);
    codectest_sh("djpeg -dct int -nosmooth -pnm -outfile '" + codectest_file("rstbad.ppm") + "' '" +
                 codectest_file("rstbad.jpg") + "' 2>/dev/null");
    codectest_pnm theirs;
    ASSERT_TRUE(codectest_readpnm(codectest_file("rstbad.ppm"), &theirs));
    std::vector<u32> djpeg(theirs.px.size() / 3);
    for (size_t i = 0; i < djpeg.size(); i++)
      djpeg[i] = u32(theirs.px[3 * i]) << 16 | u32(theirs.px[3 * i + 1]) << 8 | theirs.px[3 * i + 2];
    u32 w = 0, h = 0;
    memhooks_capture cap1;
    const std::vector<u32> fast = decode(f, false, &w, &h);
    const std::string log = cap1.text();
    memhooks_capture cap2;
    const std::vector<u32> slow = decode(f, true, &w, &h);
    EXPECT_EQ(log, cap2.text());
    EXPECT_EQ(fast, slow);
    ASSERT_EQ(fast.size(), djpeg.size());
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(log.find("jpg data damaged: "), 0u) << log;
    const size_t named = log.find("intervals lost: ");
    EXPECT_EQ(named == std::string::npos ? "" : log.substr(named + 16, log.size() - named - 17), d.lost) << log;
    EXPECT_GE(psnr(fast, want), psnr(djpeg, want) - 0.5) << "djpeg's " << psnr(djpeg, want) << " dB";
  }
}

// Each refusal is one line that names the reason.
// A restart marker put inside an interval's data with the number due at its
// end, at every distance from the interval's start and end, in files of 1-,
// 2- and 4-MCU intervals: the reader steps over it, and the picture is the
// undamaged one.
TEST_F(JpegFiles, StrayMarkersWithTheDueNumberAreSteppedOver) {
  for (u32 mcus : {1u, 2u, 4u}) {
    const std::string name = "due" + std::to_string(mcus);
    codectest_sh("cd '" + codectest_dir() + "' && cjpeg -quality 90 -dct int -sample 2x2,1x1,1x1 -restart " +
                 std::to_string(mcus) + "B -outfile " + name + ".jpg big.ppm");
    const codecbytes good = codectest_read(codectest_file(name + ".jpg"));
    u32 w = 0, h = 0;
    const std::vector<u32> want = decode(good, false, &w, &h);
    std::vector<size_t> rst;  // each restart marker's 0xFF
    for (size_t i = 0; i + 1 < good.size(); i++)
      if (good[i] == 0xFF && good[i + 1] >= 0xD0 && good[i + 1] <= 0xD7) rst.push_back(i);
    ASSERT_EQ(rst.size(), 80 / mcus - 1);
    u32 seed = mcus;
    for (u32 k = 0; k < 40; k++) {
      seed = seed * 1103515245u + 12345u;
      const u32 n = 1 + (seed >> 8) % static_cast<u32>(rst.size() - 1);
      // Right after the interval's start, right before its marker, or between.
      const size_t from = rst[n - 1] + 2, to = rst[n];
      size_t at = k % 8 == 0 ? from : k % 8 == 1 ? to : from + (seed >> 4) % (to - from);
      if (at > from && good[at - 1] == 0xFF) at++;
      codecbytes f = good;
      const u8 stray[2] = {0xFF, good[rst[n] + 1]};
      f.insert(f.begin() + static_cast<long>(at), stray, stray + 2);
      SCOPED_TRACE(name + " interval " + std::to_string(n) + " at " + std::to_string(at - from));
      for (bool slow : {false, true}) {
        memhooks_capture cap;
        EXPECT_EQ(decode(f, slow, &w, &h), want);
        EXPECT_EQ(cap.text(),
                  "jpg data damaged: codes not found=0 markers in values=0 restarts out of order=1, 0 of 480 blocks "
                  "filled grey\n");  // 80 MCUs of 6 blocks
      }
    }
  }
}

TEST_F(JpegFiles, RefusedFramesSayWhy) {
  struct refusal {
    const char* file;
    u8 patchfrom, patchto;
    const char* line;
  };
  const refusal cases[] = {
      {"prog.jpg", 0, 0, "progressive!!\n"},
      {"420.jpg", 0xC0, 0xC1, "error jpg: extended sequential (sof1) coding not supported\n"},
      {"420.jpg", 0xC0, 0xC3, "error jpg: lossless coding not supported\n"},
      {"420.jpg", 0xC0, 0xC9, "error jpg: arithmetic coding not supported\n"},
      {"420.jpg", 0xC0, 0xCA, "error jpg: progressive arithmetic coding not supported\n"},
      {"420.jpg", 0xC0, 0xCB, "error jpg: lossless arithmetic coding not supported\n"},
      {"420.jpg", 0xC0, 0xC5, "error jpg: hierarchical coding not supported\n"},
  };
  for (const refusal& r : cases) {
    SCOPED_TRACE(r.line);
    codecbytes f = codectest_read(codectest_file(r.file));
    for (size_t i = 0; r.patchfrom != 0 && i + 1 < f.size(); i++)
      if (f[i] == 0xFF && f[i + 1] == r.patchfrom) {
        f[i + 1] = r.patchto;
        break;
      }
    memhooks_capture cap;
    u32 w = 77, h = 77;
    EXPECT_TRUE(decode(f, false, &w, &h).empty()) << r.file;
    EXPECT_EQ(cap.text(), r.line);
    EXPECT_EQ(w, 77u);
  }
}

TEST_F(JpegFiles, NothingIsWrittenOutsideThePicture) {
  const codecbytes f = codectest_read(codectest_file("odd.jpg"));
  jpegdecoder c;
  jpeg_init(&c, &m);
  ASSERT_TRUE(jpeg_parseheaders(&c, f.data(), static_cast<u32>(f.size())));
  ASSERT_EQ(c.width, 17u);
  std::vector<u32> buf(17 * 9 + 17 * 16, 0xDEADBEEF);
  ASSERT_TRUE(jpeg_decodeinto(&c, buf.data(), 0));
  for (size_t i = 17 * 9; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xDEADBEEFu) << "canary " << i;
  for (size_t i = 0; i < 17 * 9; i++) ASSERT_EQ(buf[i] >> 24, 0u);
  jpeg_free(&c);
}

TEST_F(JpegFiles, DcOnlyGivesEachBlockItsMean) {
  u32 w = 0, h = 0;
  const std::vector<u32> px = decode(codectest_read(codectest_file("444.jpg")), false, &w, &h, 1);
  const std::vector<u32> full = decode(codectest_read(codectest_file("444.jpg")), false, &w, &h, 0);
  ASSERT_EQ(px.size(), size_t(w) * h);
  for (u32 by = 0; by < h / 8; by++)
    for (u32 bx = 0; bx < w / 8; bx++) {
      const u32 first = px[by * 8 * w + bx * 8];
      double sum = 0;
      for (u32 y = 0; y < 8; y++)
        for (u32 x = 0; x < 8; x++) {
          ASSERT_EQ(px[(by * 8 + y) * w + bx * 8 + x], first);
          sum += (full[(by * 8 + y) * w + bx * 8 + x] >> 8) & 255;
        }
      EXPECT_NEAR(double((first >> 8) & 255), sum / 64, 6.0);
    }
}

TEST_F(JpegFiles, FileLoadersAndTheImageLoader) {
  jpegdecoder c;
  jpeg_init(&c, &m);
  u32 w = 0, h = 0, fmt = 0;
  ASSERT_TRUE(jpeg_readinfo(&c, codectest_file("odd.jpg").c_str(), &w, &h, &fmt));
  EXPECT_EQ(w, 17u);
  EXPECT_EQ(h, 9u);
  EXPECT_EQ(fmt, 888u);
  u32* px = jpeg_loadfile(&c, codectest_file("420.jpg").c_str(), &w, &h, &fmt);
  ASSERT_NE(px, nullptr);
  u32 w2 = 0, h2 = 0;
  const std::vector<u32> mem = decode(codectest_read(codectest_file("420.jpg")), false, &w2, &h2);
  EXPECT_TRUE(std::equal(mem.begin(), mem.end(), px));
  memory_free(&m, px);
  EXPECT_EQ(jpeg_loadfile(&c, codectest_file("missing.jpg").c_str(), &w, &h, &fmt), nullptr);
  jpeg_free(&c);

  image im;
  image_init(&im, &m);
  ASSERT_TRUE(image_loadjpg(&im, codectest_file("420.jpg").c_str()));
  EXPECT_EQ(im.fmt, 888u);
  EXPECT_EQ(im.cmpfmt, 1);
  EXPECT_EQ(im.memtype, u32(IMAGE_MEMDYNAMIC));
  EXPECT_EQ(im.datasize, image_blocksize(PIXFMT_888, im.width, im.height, 0));
  EXPECT_TRUE(std::equal(mem.begin(), mem.end(), image_pix32(&im)));
  EXPECT_FALSE(image_loadjpg(&im, codectest_file("prog.jpg").c_str()));
  EXPECT_EQ(im.width, 0u);
  EXPECT_EQ(im.pixels, nullptr);
  image_free(&im);
}

// The picture door reads the file whole and decodes what it read: it
// refuses what the decoder refuses, with the same line, takes damaged data
// as the decoder does, and says in one line that an empty or missing file
// gave nothing. A file cut between the door's size query and its read is
// decoded from the bytes read, with a line that says it was cut.
TEST_F(JpegFiles, TheImageLoaderTakesAndRefusesWhatTheDecoderDoes) {
  const codecbytes odd = codectest_read(codectest_file("odd.jpg"));
  const codecbytes q40 = codectest_read(codectest_file("q40.jpg"));
  const codecbytes rst = codectest_read(codectest_file("restart.jpg"));
  auto patched = [](codecbytes f, u8 marker, u32 at, u8 v) {
    for (size_t i = 0; i + 1 < f.size(); i++)
      if (f[i] == 0xFF && f[i + 1] == marker) {
        f[i + at] = v;
        break;
      }
    return f;
  };
  auto cut = [](const codecbytes& f, size_t n) { return codecbytes(f.begin(), f.begin() + static_cast<long>(n)); };
  auto norst = [](codecbytes f) {
    for (size_t i = 0; i + 1 < f.size(); i++)
      if (f[i] == 0xFF && f[i + 1] >= 0xD2 && f[i + 1] <= 0xD3)
        f.erase(f.begin() + static_cast<long>(i), f.begin() + static_cast<long>(i) + 2);
    return f;
  };
  struct loadcase {
    const char* name;
    codecbytes file;  // what the door reads
    bool loads;
    codecbytes ondisk = {};  // when not empty: the file before it is cut under the door's read
  };
  const loadcase cases[] = {
      {"whole", odd, true},
      {"whole again", q40, true},
      {"cut between the door's size query and its read", cut(q40, q40.size() / 2), true, q40},
      {"two bytes", cut(odd, 2), false},
      {"cut inside the headers", cut(odd, 100), false},
      {"cut inside the data", cut(q40, q40.size() * 3 / 5), true},
      {"segment length past the end", patched(odd, 0xDB, 2, 0xFF), false},
      {"zero height", patched(patched(odd, 0xC0, 5, 0), 0xC0, 6, 0), false},
      {"scan names an unknown component", patched(odd, 0xDA, 5, 0x77), false},
      {"frame marker damaged", patched(odd, 0xC0, 1, 0xC3), false},
      {"restart markers removed", norst(rst), true},
  };
  image im;
  image_init(&im, &m);
  for (const loadcase& lc : cases) {
    SCOPED_TRACE(lc.name);
    memhooks_capture cap1;
    u32 w = 0, h = 0;
    const std::vector<u32> want = decode(lc.file, false, &w, &h);
    const std::string line = cap1.text();
    ASSERT_EQ(!want.empty(), lc.loads) << line;
    const bool cutunder = !lc.ondisk.empty();
    codectest_write(codectest_file("door.jpg"), cutunder ? lc.ondisk : lc.file);
    memhooks_capture cap2;
    // The door's one read is cut; the block it reads into held the whole file before.
    os_fault_set(OS_FAULT_CUT, cutunder ? 1 : 0);
    const bool loaded = image_loadjpg(&im, codectest_file("door.jpg").c_str());
    os_fault_clearall();
    ASSERT_EQ(loaded, lc.loads);
    EXPECT_EQ(cap2.text(),
              (cutunder ? "file " + codectest_file("door.jpg") + " cut while read: " + std::to_string(lc.file.size()) +
                              " of " + std::to_string(lc.ondisk.size()) + " bytes\n"
                        : "") +
                  line);
    if (lc.loads) {
      ASSERT_EQ(im.width, w);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), image_pix32(&im)));
    } else {
      EXPECT_EQ(im.width, 0u);
      EXPECT_EQ(im.pixels, nullptr);
    }
  }
  codectest_write(codectest_file("empty.jpg"), {});
  for (const char* name : {"empty.jpg", "missing.jpg"}) {
    memhooks_capture cap;
    EXPECT_FALSE(image_loadjpg(&im, codectest_file(name).c_str()));
    EXPECT_EQ(cap.text(), "jpg file empty or not read\n");
    EXPECT_EQ(im.pixels, nullptr);
  }
  image_free(&im);
}

// The door under refused pages: a refusal leaves the image cleared, and the
// temporary blocks it keeps between loads are given back with the rest.
TEST_F(JpegFiles, TheImageLoaderUnderRefusals) {
  const std::string path = codectest_file("restart.jpg");
  image im;
  memory* mm = nullptr;
  allocfail_case ac;
  ac.setup = [&](memory* given) {
    mm = given;
    image_init(&im, mm);
  };
  ac.op = [&] { return image_loadjpg(&im, path.c_str()); };
  ac.check = [&](bool ok) {
    if (!ok) {
      EXPECT_EQ(im.pixels, nullptr);
    }
    ASSERT_TRUE(image_loadjpg(&im, path.c_str()));
  };
  ac.teardown = [&] {
    image_free(&im);
    memory_tpurge(mm);
  };
  memhooks_capture quiet;
  EXPECT_GT(allocfail_sweep(ac), 0u);
}

// A file cut short keeps the rows it holds, fills the rest once and says so
// in one line; one whose data ends before its first block is refused.
TEST_F(JpegFiles, DataThatEndsEarlyIsFilledOnceOrRefused) {
  const codecbytes whole = codectest_read(codectest_file("q40.jpg"));
  codectest_pnm want;
  ASSERT_TRUE(codectest_readpnm(codectest_file("q40.ppm"), &want));
  for (bool slow : {false, true}) {
    SCOPED_TRACE(slow);
    const codecbytes cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() * 3 / 5));
    memhooks_capture cap;
    u32 w = 0, h = 0;
    const std::vector<u32> px = decode(cut, slow, &w, &h);
    const std::string log = cap.text();
    ASSERT_EQ(px.size(), size_t(160) * 120);
    // One line, which counts the blocks: 10 x 8 MCUs of six blocks.
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    int filled = 0, total = 0;
    ASSERT_EQ(sscanf(log.c_str(), "jpg data ends early: %d of %d blocks filled grey", &filled, &total), 2) << log;
    EXPECT_EQ(total, 480);
    EXPECT_GT(filled, 0);
    // The MCU rows decoded whole are djpeg's; the last one is grey.
    const u32 rows = 16 * static_cast<u32>((total - filled) / 6 / 10);
    EXPECT_GE(rows, 32u);
    for (size_t i = 0; i < size_t(rows) * 160; i++)
      ASSERT_EQ(px[i], u32(want.px[3 * i]) << 16 | u32(want.px[3 * i + 1]) << 8 | want.px[3 * i + 2]) << i;
    for (size_t i = 112 * 160; i < px.size(); i++) ASSERT_EQ(px[i], 0x808080u) << i;
  }
  // Scan data that is nothing but fill bytes: no block, so no picture.
  const codecbytes good = codectest_read(codectest_file("odd.jpg"));
  codecbytes f(good.begin(), good.begin() + static_cast<long>(good.size()) - 2);
  for (size_t i = f.size(); i-- > 1;)
    if (f[i - 1] == 0xFF && f[i] == 0xDA) {
      f.resize(i - 1 + 2 + (size_t(f[i + 1]) << 8 | f[i + 2]));
      break;
    }
  const size_t scan = f.size();
  f.insert(f.end(), 5000, 0xFF);
  memhooks_capture cap;
  u32 w = 0, h = 0;
  EXPECT_TRUE(decode(f, false, &w, &h).empty());
  // Where the scan's data starts in the file, never an address.
  EXPECT_EQ(cap.text(), "error jpg data=" + std::to_string(scan) + " xs=17 ys=9 num=3\n");
}

// A frame header that declares far more than its data can hold is refused
// before anything is allocated for it: within a CPU limit and a memory bound
// that the declared picture would pass many times over.
TEST_F(JpegFiles, DeclaredSizesBeyondTheDataAreRefusedWithinBounds) {
  const codecbytes good = codectest_read(codectest_file("420.jpg"));
  for (u32 side : {8192u, 16384u}) {
    SCOPED_TRACE(side);
    codecbytes f = good;
    for (size_t i = 0; i + 8 < f.size(); i++)
      if (f[i] == 0xFF && f[i + 1] == 0xC0) {
        f[i + 5] = f[i + 7] = static_cast<u8>(side >> 8);
        f[i + 6] = f[i + 8] = static_cast<u8>(side);
        break;
      }
    const std::string path = codectest_file("declared.jpg");
    codectest_write(path, f);
    memhooks_capture cap;
    const codectest_cost cost = codectest_bounded(
        [&] {
          u32 w = 0, h = 0;
          const bool none = decode(f, false, &w, &h).empty();
          image im;
          image_init(&im, &m);
          const bool loaded = image_loadjpg(&im, path.c_str());
          image_free(&im);
          return none && !loaded ? 0 : 1;
        },
        20);
    const std::string log = cap.text();
    ASSERT_TRUE(cost.finished) << "the decode passed 20 s of CPU time";
    EXPECT_EQ(cost.result, 0) << "a picture came back";
    EXPECT_LT(cost.growkb, 64 * 1024) << "the resident set grew by " << cost.growkb << " kB";
    // One refusal line per decode.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log.substr(0, 500);
    EXPECT_EQ(log.find("error jpg data="), 0u) << log.substr(0, 500);
  }
}

// ---- encoder ------------------------------------------------------------------------

class JpegEncode : public JpegFiles {
 protected:
  // The big source picture as 32-bit pixels.
  std::vector<u32> source(u32* w, u32* h) {
    codectest_pnm p;
    EXPECT_TRUE(codectest_readpnm(codectest_file("big.ppm"), &p));
    *w = p.w;
    *h = p.h;
    std::vector<u32> px(size_t(p.w) * p.h);
    for (size_t i = 0; i < px.size(); i++) px[i] = u32(p.px[3 * i]) << 16 | u32(p.px[3 * i + 1]) << 8 | p.px[3 * i + 2];
    return px;
  }
  codecbytes encode(const std::vector<u32>& px, u32 w, u32 h, u32 q) {
    jpegdecoder c;
    jpeg_init(&c, &m);
    u32 len = 0;
    u8* f = jpeg_encode(&c, &len, px.data(), 888, w, h, q);
    codecbytes out;
    if (f != nullptr) out.assign(f, f + len);
    if (f != nullptr) memory_tfree(&m, f);
    jpeg_free(&c);
    return out;
  }
};

TEST_F(JpegEncode, QualityGivesItsTableAndAPictureDjpegReads) {
  u32 w = 0, h = 0;
  const std::vector<u32> src = source(&w, &h);
  const std::map<u32, std::pair<u32, double>> cases = {
      {0, {32, 23}}, {1, {32, 23}}, {50, {16, 26.5}}, {75, {8, 30.5}}, {90, {3, 36.5}}, {95, {1, 41}}, {200, {1, 41}}};
  for (const auto& [q, expect] : cases) {
    SCOPED_TRACE(q);
    const codecbytes f = encode(src, w, h, q);
    ASSERT_FALSE(f.empty());
    codectest_write(codectest_file("enc.jpg"), f);
    int st = 0;
    const std::string qt = codectest_py(R"(
from PIL import Image
im = Image.open('enc.jpg')
print(sorted(set(im.quantization[0]) | set(im.quantization[1])), im.size)
)",
                                        &st);
    EXPECT_EQ(qt, "[" + std::to_string(expect.first) + "] (" + std::to_string(w) + ", " + std::to_string(h) + ")\n");
    const std::string err = codectest_sh("djpeg -pnm -outfile '" + codectest_file("enc.ppm") + "' '" +
                                         codectest_file("enc.jpg") + "' 2>&1");
    EXPECT_EQ(err, "");
    codectest_pnm back;
    ASSERT_TRUE(codectest_readpnm(codectest_file("enc.ppm"), &back));
    ASSERT_EQ(back.w, w);
    ASSERT_EQ(back.h, h);
    double se = 0;
    for (size_t i = 0; i < src.size(); i++)
      for (u32 k = 0; k < 3; k++) {
        const double d = double((src[i] >> (16 - 8 * k)) & 255) - back.px[3 * i + k];
        se += d * d;
      }
    const double psnr = 10 * std::log10(255.0 * 255.0 * 3 * double(src.size()) / se);
    EXPECT_GE(psnr, expect.second);
    // Our own decoder reads it at the same size.
    u32 w2 = 0, h2 = 0;
    EXPECT_EQ(decode(f, false, &w2, &h2).size(), src.size());
  }
}

TEST_F(JpegEncode, SmallPicturesStuffedBytesAndRefusedSizes) {
  // One pixel: a single MCU whose other positions are mid grey.
  codecbytes f = encode({0xFF0000}, 1, 1, 90);
  ASSERT_FALSE(f.empty());
  codectest_write(codectest_file("one.jpg"), f);
  EXPECT_EQ(codectest_sh("djpeg -pnm -outfile /dev/null '" + codectest_file("one.jpg") + "' 2>&1"), "");
  u32 w = 0, h = 0;
  const std::vector<u32> one = decode(f, false, &w, &h);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(double(one[0] >> 16), 255, 12);
  // A noisy picture's scan data holds 0xFF bytes, each followed by 0x00.
  std::vector<u32> noise(64 * 64);
  u32 s = 1;
  for (u32& p : noise) p = (s = s * 1103515245u + 12345u) >> 8;
  f = encode(noise, 64, 64, 100);
  size_t sos = 0;
  for (size_t i = 0; i + 1 < f.size(); i++)
    if (f[i] == 0xFF && f[i + 1] == 0xDA) sos = i;
  size_t stuffed = 0;
  for (size_t i = sos + 14; i + 2 < f.size(); i++)
    if (f[i] == 0xFF) {
      EXPECT_EQ(f[i + 1], 0x00) << i;
      stuffed++;
    }
  EXPECT_GT(stuffed, 0u);
  codectest_write(codectest_file("noise.jpg"), f);
  EXPECT_EQ(codectest_sh("djpeg -pnm -outfile /dev/null '" + codectest_file("noise.jpg") + "' 2>&1"), "");
  for (const auto& [ww, hh] : {std::pair<u32, u32>{0, 5}, {5, 0}, {65536, 1}, {1, 65536}})
    EXPECT_TRUE(encode(std::vector<u32>(1), ww, hh, 50).empty());
}

TEST_F(JpegEncode, RefusedBlocksGiveNoFile) {
  u32 w = 0, h = 0;
  const std::vector<u32> src = source(&w, &h);
  jpegdecoder c;
  u8* out = nullptr;
  u32 len = 0;
  allocfail_case ac;
  ac.setup = [&](memory* mm) { jpeg_init(&c, mm); };
  ac.op = [&] {
    out = jpeg_encode(&c, &len, src.data(), 888, w, h, 75);
    return out != nullptr;
  };
  ac.check = [&](bool ok) {
    if (ok) memory_tfree(c.memory, out);
    out = jpeg_encode(&c, &len, src.data(), 888, 16, 16, 75);
    ASSERT_NE(out, nullptr);
    memory_tfree(c.memory, out);
  };
  ac.teardown = [&] { jpeg_free(&c); };
  EXPECT_GT(allocfail_sweep(ac), 0u);
}

// ---- damaged files ------------------------------------------------------------------

// Ends cleanly on each damaged file: NULL or pixels, never a read or write outside.
TEST_F(JpegFiles, HostileFilesEndCleanly) {
  const codecbytes good = codectest_read(codectest_file("odd.jpg"));
  ASSERT_FALSE(good.empty());
  auto find = [&](const codecbytes& f, u8 marker) {
    for (size_t i = 0; i + 1 < f.size(); i++)
      if (f[i] == 0xFF && f[i + 1] == marker) return i;
    return size_t(0);
  };
  // Patches at offsets from the segment's 0xFF (2-3 length, then the body).
  struct hostile {
    const char* name;
    const char* file;
    u8 marker;
    u32 at1;
    u8 v1;
    u32 at2;
    u8 v2;
    bool refused;
  };
  const hostile cases[] = {
      {"segment length past the end", "odd.jpg", 0xDB, 2, 0xFF, 2, 0xFF, true},
      {"zero height", "odd.jpg", 0xC0, 5, 0, 6, 0, true},
      {"size over the cap", "odd.jpg", 0xC0, 5, 0xFF, 7, 0xFF, true},
      {"five components", "odd.jpg", 0xC0, 9, 5, 9, 5, true},
      {"sampling 0", "odd.jpg", 0xC0, 11, 0x00, 11, 0x00, true},
      {"sampling 5", "odd.jpg", 0xC0, 11, 0x51, 11, 0x51, true},
      {"quant table 9", "odd.jpg", 0xC0, 12, 9, 12, 9, true},
      {"dht class 2", "odd.jpg", 0xC4, 4, 0x20, 4, 0x20, true},
      {"dht id 3", "odd.jpg", 0xC4, 4, 0x03, 4, 0x03, true},
      {"dht counts past the segment", "odd.jpg", 0xC4, 20, 0xFF, 19, 0xFF, true},
      {"dqt id 7", "odd.jpg", 0xDB, 4, 0x07, 4, 0x07, true},
      {"dqt 16-bit", "odd.jpg", 0xDB, 4, 0x10, 4, 0x10, true},
      {"scan names table 1, never defined", "grey.jpg", 0xDA, 6, 0x11, 6, 0x11, true},
      {"scan names ac table 3", "odd.jpg", 0xDA, 6, 0x03, 6, 0x03, true},
      {"scan names an unknown component", "odd.jpg", 0xDA, 5, 0x77, 5, 0x77, true},
      {"scan of 0 components", "odd.jpg", 0xDA, 4, 0, 4, 0, true},
      {"scan of 5 components", "odd.jpg", 0xDA, 4, 5, 4, 5, true},
      // The third component of the frame would keep what its buffer held.
      {"scan names a component twice", "odd.jpg", 0xDA, 9, 1, 9, 1, true},
      {"sampling 4x4 of a 1x1 scan", "grey.jpg", 0xC0, 11, 0x44, 11, 0x44, false},
  };
  for (const hostile& hc : cases) {
    SCOPED_TRACE(hc.name);
    codecbytes f = codectest_read(codectest_file(hc.file));
    const size_t at = find(f, hc.marker);
    ASSERT_NE(at, 0u);
    f[at + hc.at1] = hc.v1;
    f[at + hc.at2] = hc.v2;
    for (bool slow : {false, true}) {
      memhooks_capture cap;
      u32 w = 0, h = 0;
      const bool none = decode(f, slow, &w, &h).empty();
      cap.text();
      if (hc.refused) {
        EXPECT_TRUE(none);
      }
    }
  }
  // Cut at every length, under both readers.
  for (size_t n = 0; n < good.size(); n++) {
    codecbytes f(good.begin(), good.begin() + static_cast<long>(n));
    memhooks_capture cap;
    u32 w = 0, h = 0;
    decode(f, false, &w, &h);
    decode(f, true, &w, &h);
  }
}

}  // namespace
