// GIF writer and reader against PIL, gifsicle and giftopnm, the BMP reader
// against PIL and ppmtobmp, and the 5x8 glyph table.
#include "codecs/gif.h"

#include <algorithm>
#include <cstring>

#include "codecs/bmp.h"
#include "codecs_fixture.h"
#include "image/image.h"
#include "runtime/memory.h"
#include "support/allocfail.h"

namespace {

const char* kMakeGifs = R"(
import random
from PIL import Image, ImageDraw
random.seed(11)
noise = Image.frombytes('P', (160, 120), bytes(random.randrange(256) for i in range(160 * 120)))
noise.putpalette([random.randrange(256) for i in range(768)])
noise.save('noise.gif', interlace=False)
noise.save('interlaced.gif')
small = noise.crop((0, 0, 40, 30))
small.save('comment.gif', comment=b'c' * 600, interlace=False)
frames = [Image.frombytes('P', (40, 30), bytes((x + y * k) % 7 for y in range(30) for x in range(40))) for k in range(4)]
for i, f in enumerate(frames):
    f.putpalette([random.randrange(256) for _ in range(21)] + [0] * (768 - 21))
frames[0].save('frames.gif', save_all=True, append_images=frames[1:], duration=50, loop=0, interlace=False)
# An animation whose frames after the first cover only what changed.
anim = []
for k in range(4):
    f = Image.new('RGB', (64, 48), (200, 220, 240))
    d = ImageDraw.Draw(f)
    d.rectangle([5 + k * 10, 10, 15 + k * 10, 20], fill=(200, 30, 30))
    d.ellipse([30, 25 + k * 3, 50, 40 + k * 3], fill=(20, 120, 30))
    anim.append(f.convert('P', palette=Image.ADAPTIVE, colors=16))
anim[0].save('anim.gif', save_all=True, append_images=anim[1:], duration=80, loop=0)
# The same animation whose frames each restore what they covered (3); a
# sprite over nothing whose frames restore to the background (2), and one
# whose frames alternate between staying and restoring what they covered.
anim[0].save('d3.gif', save_all=True, append_images=anim[1:], duration=80, loop=0, disposal=[1, 3, 3, 3])
sprite = []
for k in range(4):
    f = Image.new('RGBA', (64, 48), (0, 0, 0, 0))
    ImageDraw.Draw(f).ellipse([5 + k * 10, 10 + k, 17 + k * 10, 22], fill=(200, 30, 30, 255))
    sprite.append(f)
sprite[0].save('sp2.gif', save_all=True, append_images=sprite[1:], duration=80, loop=0, disposal=2)
sprite[0].save('sp3.gif', save_all=True, append_images=sprite[1:], duration=80, loop=0, disposal=[1, 3, 1, 3])
# sp3 with its global colour table moved into the frames that used it: local
# tables only.
d = bytearray(open('sp3.gif', 'rb').read())
n = 3 * (2 << (d[10] & 7))
table, d[10] = d[13:13 + n], d[10] & 0x78
del d[13:13 + n]
pos = 13
while d[pos] != 0x3B:
    if d[pos] == 0x21:
        pos += 2
    elif d[pos + 9] & 0x80:
        pos += 10 + 3 * (2 << (d[pos + 9] & 7)) + 1
    else:
        d[pos + 9] = (d[pos + 9] & 0x78) | 0x80 | ((n // 3).bit_length() - 2)
        d[pos + 10:pos + 10] = table
        pos += 10 + n + 1
    while d[pos] != 0:
        pos += 1 + d[pos]
    pos += 1
open('local.gif', 'wb').write(d)
# A longer sprite animation whose frames stay, restore to the background and
# restore what they covered, in turn.
longer = []
for k in range(40):
    f = Image.new('RGBA', (64, 48), (0, 0, 0, 0))
    d = ImageDraw.Draw(f)
    x, y = (k * 7) % 50, (k * 5) % 36
    d.ellipse([x, y, x + 12, y + 12], fill=(200, 30 + k * 5, 30, 255))
    d.rectangle([k % 60, 40, k % 60 + 4, 47], fill=(20, 100, 200, 255))
    longer.append(f)
longer[0].save('long.gif', save_all=True, append_images=longer[1:], duration=40, loop=0, disposal=[1, 2, 3] * 13 + [1])
# A 40 x 30 frame for a 64 x 48 screen.
part = Image.frombytes('P', (40, 30), bytes(random.randrange(16) for i in range(1200)))
part.putpalette([random.randrange(256) for i in range(48)])
part.save('part.gif')
)";

// Every frame of a file as PIL composes it, RGBA.
const char* kDumpGifs = R"(
import sys
from PIL import Image
for name in sys.argv[1:]:
    im = Image.open(name)
    out = b''
    for k in range(im.n_frames):
        im.seek(k); out += im.convert('RGBA').tobytes()
    open(name + '.rgba', 'wb').write(out)
)";

// giftopnm's alpha mask: a PBM whose 1-bits are transparent pixels.
bool readpbm(const std::string& path, u32 w, u32 h, std::vector<bool>* transparent) {
  const codecbytes f = codectest_read(path);
  const std::string head = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
  const size_t row = (w + 7) / 8;
  if (f.size() != head.size() + row * h || memcmp(f.data(), head.data(), head.size()) != 0) return false;
  transparent->assign(size_t(w) * h, false);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++)
      (*transparent)[size_t(y) * w + x] = (f[head.size() + y * row + x / 8] >> (7 - x % 8)) & 1;
  return true;
}

class GifFiles : public memhooks_fixture {
 protected:
  static void SetUpTestSuite() {
    int st = 0;
    const std::string out = codectest_py(kMakeGifs, &st);
    made = st == 0;
    if (!made) printf("fixtures not made: %s\n", out.c_str());
    const std::string dir = "cd '" + codectest_dir() + "' && ";
    // gifsicle's optimised animation: unchanged pixels transparent. The
    // frame placed on a larger screen, with a background colour and once
    // with a transparent index.
    // gifsicle's disposals: restore to the background and to the previous
    // picture over partial frames, and its own choice in an optimised
    // sprite; each also unoptimised (every frame the whole picture).
    if (made && codectest_have("gifsicle"))
      codectest_sh(dir + "gifsicle --colors 256 -O2 noise.gif > sicle.gif && gifsicle -O2 anim.gif > opt.gif && " +
                   "gifsicle --logical-screen 64x48 --position 10,8 --background 5 part.gif > screen.gif && " +
                   "gifsicle --logical-screen 64x48 --position 10,8 --transparent 3 part.gif > screent.gif && " +
                   "gifsicle -D background anim.gif > sicle2.gif && gifsicle -D previous anim.gif > sicle3.gif && " +
                   "gifsicle -O3 sp3.gif > sicleo.gif && " +
                   "for n in sicle2 sicle3 sicleo; do gifsicle -U $n.gif > $n.u.gif; done");
    if (made && codectest_have("giftopnm"))
      for (const char* n : {"sicle2", "sicle3", "sicleo"})
        codectest_sh(dir + "giftopnm -image=all -alphaout=" + n + ".pbm " + n + ".u.gif > " + n + ".ppm");
    if (made && codectest_have("giftopnm"))
      for (const char* n : {"screen", "screent"})
        codectest_sh(dir + "giftopnm -alphaout=" + n + ".pbm " + n + ".gif > " + n + ".ppm");
    const std::string py = codectest_file("dump.py");
    testutil_writefile(py, kDumpGifs);
    codectest_sh(dir + "/usr/bin/python3 dump.py noise.gif interlaced.gif comment.gif frames.gif anim.gif " +
                 "sicle.gif opt.gif d3.gif sp2.gif sp3.gif local.gif sicle2.gif sicleo.gif long.gif 2>/dev/null");
  }
  void SetUp() override {
    memhooks_fixture::SetUp();
    if (!made) GTEST_SKIP() << "python3-pil is missing";
  }
  static inline bool made = false;
};

// Frame after frame into one image gives PIL's composed frames: the
// colours, and the alpha of the transparent index alone; frames that restore
// to the background or to the picture before them, and a file whose only
// colour tables are the frames' own (its transparency kept). (sicle3.gif's
// first frame restores to what was before it, the empty screen, where PIL
// keeps that frame; giftopnm's pictures below hold for it.)
TEST_F(GifFiles, ReaderGivesPilsFrames) {
  const char* cases[] = {"noise.gif", "interlaced.gif", "comment.gif", "frames.gif", "anim.gif",
                         "sicle.gif", "opt.gif",        "d3.gif",      "sp2.gif",    "sp3.gif",
                         "local.gif", "sicle2.gif",     "sicleo.gif",  "long.gif"};
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    const bool sicle = std::string(name).find("sicle") != std::string::npos || std::string(name) == "opt.gif";
    if (sicle && !codectest_have("gifsicle")) continue;
    const codecbytes want = codectest_read(codectest_file(std::string(name) + ".rgba"));
    ASSERT_FALSE(want.empty()) << "PIL wrote no frames";
    gifcodec gif;
    gif_init(&gif, &m);
    ASSERT_TRUE(gif_openfile(&gif, codectest_file(name).c_str()));
    const size_t frame = size_t(gif.width) * gif.height;
    ASSERT_EQ(want.size() % (4 * frame), 0u);
    EXPECT_EQ(gif.framecount, want.size() / (4 * frame));
    image im;
    image_init(&im, &m);
    for (u32 k = 0; k < gif.framecount; k++) {
      ASSERT_TRUE(gif_decodeframe(&gif, &im, k));
      ASSERT_EQ(im.fmt, u32(PIXFMT_8888));
      const u32* px = image_pix32(&im);
      for (size_t i = 0; i < frame; i++) {
        const u8* w = want.data() + 4 * (k * frame + i);
        ASSERT_EQ(px[i] >> 24, w[3]) << "frame " << k << " pixel " << i;
        if (w[3] != 0) {
          ASSERT_EQ(px[i] & 0xFFFFFF, u32(w[0]) << 16 | u32(w[1]) << 8 | w[2]) << "frame " << k << " pixel " << i;
        }
      }
    }
    image_free(&im);
    gif_free(&gif);
  }
}

// gifsicle's disposing animations against its own unoptimised copies, read
// by giftopnm one whole picture at a time: the same colours, and transparent
// where giftopnm's alpha mask says so. Frames drawn out of order compose the
// same pictures.
TEST_F(GifFiles, DisposalsGiveGiftopnmsPictures) {
  if (!codectest_have("gifsicle") || !codectest_have("giftopnm")) GTEST_SKIP() << "gifsicle or netpbm is missing";
  for (const char* name : {"sicle2", "sicle3", "sicleo"}) {
    SCOPED_TRACE(name);
    const codecbytes ppm = codectest_read(codectest_file(std::string(name) + ".ppm"));
    const codecbytes pbm = codectest_read(codectest_file(std::string(name) + ".pbm"));
    const std::string phead = "P6\n64 48\n255\n", mhead = "P4\n64 48\n";
    const size_t pframe = phead.size() + 64 * 48 * 3, mframe = mhead.size() + 8 * 48;
    ASSERT_EQ(ppm.size(), 4 * pframe);
    ASSERT_EQ(pbm.size(), 4 * mframe);
    gifcodec gif;
    gif_init(&gif, &m);
    ASSERT_TRUE(gif_openfile(&gif, codectest_file(std::string(name) + ".gif").c_str()));
    ASSERT_EQ(gif.framecount, 4u);
    image im;
    image_init(&im, &m);
    for (u32 k : {0u, 1u, 2u, 3u, 2u, 1u, 3u}) {
      ASSERT_TRUE(gif_decodeframe(&gif, &im, k));
      const u8* rgb = ppm.data() + k * pframe + phead.size();
      const u8* mask = pbm.data() + k * mframe + mhead.size();
      for (u32 i = 0; i < 64 * 48; i++) {
        const u32 px = image_pix32(&im)[i];
        if ((mask[(i / 64) * 8 + (i % 64) / 8] >> (7 - i % 8)) & 1) {
          ASSERT_EQ(px >> 24, 0u) << "frame " << k << " pixel " << i;
        } else {
          ASSERT_EQ(px, 0xFF000000u | u32(rgb[3 * i]) << 16 | u32(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2])
              << "frame " << k << " pixel " << i;
        }
      }
    }
    image_free(&im);
    gif_free(&gif);
  }
}

// A first frame smaller than the screen, decoded into a block that held
// another picture (one just freed, and the image's own): giftopnm's pixels
// inside the frame, the background colour outside, or nothing at all where
// the file has a transparent index.
TEST_F(GifFiles, FrameOnALargerScreenStartsFromTheBackground) {
  for (const char* name : {"screen", "screent"}) {
    SCOPED_TRACE(name);
    if (!codectest_have("gifsicle") || !codectest_have("giftopnm")) GTEST_SKIP() << "gifsicle or netpbm is missing";
    codectest_pnm frame;
    std::vector<bool> transparent;
    ASSERT_TRUE(codectest_readpnm(codectest_file(std::string(name) + ".ppm"), &frame));
    ASSERT_EQ(frame.w, 40u);
    ASSERT_TRUE(readpbm(codectest_file(std::string(name) + ".pbm"), 40, 30, &transparent));
    const bool see = std::string(name) == "screent";
    EXPECT_EQ(std::count(transparent.begin(), transparent.end(), true) > 0, see);
    gifcodec gif;
    gif_init(&gif, &m);
    ASSERT_TRUE(gif_openfile(&gif, codectest_file(std::string(name) + ".gif").c_str()));
    ASSERT_EQ(gif.width, 64u);
    const u32 background = see ? 0 : gif.palette[5];
    EXPECT_EQ(background >> 24, see ? 0u : 0xFFu);
    for (u32 way = 0; way < 2; way++) {
      SCOPED_TRACE(way);
      image old, im;
      image_init(&old, &m);
      image_init(&im, &m);
      image_create(&old, 64, 48, PIXFMT_8888, 0);
      memhooks_fill(old.pixels, 64 * 48 * 4, 9);
      image* into = &old;
      if (way == 0) {
        image_free(&old);
        into = &im;
      }
      ASSERT_TRUE(gif_decodeframe(&gif, into, 0));
      const u32* px = image_pix32(into);
      for (u32 y = 0; y < 48; y++)
        for (u32 x = 0; x < 64; x++) {
          const bool inside = x >= 10 && x < 50 && y >= 8 && y < 38;
          const size_t f = inside ? size_t(y - 8) * 40 + (x - 10) : 0;
          u32 want = background;
          if (inside && !transparent[f])
            want = 0xFF000000u | u32(frame.px[3 * f]) << 16 | u32(frame.px[3 * f + 1]) << 8 | frame.px[3 * f + 2];
          ASSERT_EQ(px[y * 64 + x], want) << x << "," << y;
        }
      image_free(&im);
      image_free(&old);
    }
    gif_free(&gif);
  }
}

// Frames asked for in any order (back, forth, the same again) are the
// pictures the frames give in order, disposals and transparency included;
// played backwards, each costs about the root of the frame count in frames
// drawn, not every frame before it. (Random order only in the shorter files:
// there each frame costs up to all before it.)
TEST_F(GifFiles, FramesInAnyOrderAreTheComposedPictures) {
  // 600 frames of 4 x 1 on an 8 x 8 screen, each at its own place.
  codecbytes many = {'G', 'I', 'F', '8', '9', 'a', 8, 0, 8, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  for (u32 k = 0; k < 600; k++)
    many.insert(many.end(), {0x2C, u8(k % 5), 0, u8(k % 8), 0, 4, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0});
  many.push_back(0x3B);
  std::vector<codecbytes> files = {many};
  for (const char* name : {"long.gif", "d3.gif", "sp3.gif", "sicle2.gif", "sicleo.gif"})
    if (std::string(name).find("sicle") == std::string::npos || codectest_have("gifsicle"))
      files.push_back(codectest_read(codectest_file(name)));
  for (const codecbytes& f : files) {
    SCOPED_TRACE(f.size());
    gifcodec gif;
    gif_init(&gif, &m);
    ASSERT_TRUE(gif_openmem(&gif, f.data(), static_cast<u32>(f.size())));
    const u32 n = gif.framecount;
    ASSERT_GE(n, 4u);
    image im;
    image_init(&im, &m);
    std::vector<std::vector<u32>> want;
    for (u32 k = 0; k < n; k++) {
      ASSERT_TRUE(gif_decodeframe(&gif, &im, k));
      want.emplace_back(image_pix32(&im), image_pix32(&im) + size_t(gif.width) * gif.height);
    }
    EXPECT_EQ(gif.draws, n);
    auto check = [&](u32 k) {
      ASSERT_TRUE(gif_decodeframe(&gif, &im, k));
      ASSERT_TRUE(std::equal(want[k].begin(), want[k].end(), image_pix32(&im))) << "frame " << k;
    };
    for (u32 k = n; k-- > 0;) ASSERT_NO_FATAL_FAILURE(check(k));
    // About sqrt(n) frames drawn for each frame asked for.
    u32 root = 1;
    while (root * root < n) root++;
    EXPECT_LE(gif.draws, n + 2 * n * (root + 1));
    u32 s = 5;
    for (u32 i = 0; n <= 64 && i < 3 * n; i++) {
      s = s * 1103515245u + 12345u;
      const u32 k = (s >> 8) % n;
      ASSERT_NO_FATAL_FAILURE(check(k));
      if (i % 7 == 0) {
        ASSERT_NO_FATAL_FAILURE(check(k));
      }
      if (i % 5 == 0 && k + 1 < n) {
        ASSERT_NO_FATAL_FAILURE(check(k + 1));
      }
    }
    image_free(&im);
    gif_free(&gif);
  }
}

// The reader under refused blocks: the tables, each frame's codes, the area
// a frame gives back, the picture kept for frames asked for backwards, and
// the image; the codec stays usable and leaves nothing behind.
TEST_F(GifFiles, RefusedBlocksLeaveTheReaderUsable) {
  const codecbytes f = codectest_read(codectest_file("long.gif"));
  ASSERT_FALSE(f.empty());
  gifcodec gif;
  image im;
  allocfail_case ac;
  ac.setup = [&](memory* mm) {
    gif_init(&gif, mm);
    image_init(&im, mm);
  };
  ac.op = [&] {
    memhooks_capture cap;
    bool ok = gif_openmem(&gif, f.data(), static_cast<u32>(f.size()));
    for (u32 k : {39u, 38u, 30u, 29u, 3u}) ok = ok && gif_decodeframe(&gif, &im, k);
    cap.text();
    return ok;
  };
  ac.check = [&](bool) {
    ASSERT_TRUE(gif_openmem(&gif, f.data(), static_cast<u32>(f.size())));
    ASSERT_TRUE(gif_decodeframe(&gif, &im, 5));
  };
  ac.teardown = [&] {
    image_free(&im);
    gif_free(&gif);
  };
  EXPECT_GT(allocfail_sweep(ac), 0u);
}

TEST_F(GifFiles, WriterFilesReadByPil) {
  gifcodec gif;
  gif_init(&gif, &m);
  const std::string path = codectest_file("ours.gif");
  ASSERT_TRUE(gif_create(&gif, path.c_str(), 100, 60));
  image src, reduced;
  image_init(&src, &m);
  image_init(&reduced, &m);
  image_create(&src, 100, 60, PIXFMT_888, 0);
  u32 s = 4;
  for (u32 k = 0; k < 3; k++) {
    for (u32 i = 0; i < 6000; i++)
      image_pix32(&src)[i] = k == 1 ? (s = s * 1103515245u + 12345u) >> 8 : i * 977 * (k + 1);
    ASSERT_TRUE(gif_addframe(&gif, &src, 1000));
  }
  gif_finish(&gif);
  EXPECT_EQ(gif.width, 0u);
  int st = 0;
  const std::string out = codectest_py(R"(
from PIL import Image
im = Image.open('ours.gif')
print(im.n_frames, im.info['duration'], im.info['loop'], im.size)
d = open('ours.gif', 'rb').read()
print(d.count(b'\x21\xf9\x04\x08\x64\x00'), d[-2:].hex())
out = b''
for k in range(im.n_frames):
    im.seek(k); out += im.convert('RGB').tobytes()
open('ours.rgb', 'wb').write(out)
)",
                                       &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_EQ(out, "3 1000 0 (100, 60)\n3 003b\n");
  // Our reader gives PIL's colours: those of the reduced frames.
  const codecbytes want = codectest_read(codectest_file("ours.rgb"));
  gifcodec rd;
  gif_init(&rd, &m);
  ASSERT_TRUE(gif_openfile(&rd, path.c_str()));
  ASSERT_EQ(rd.framecount, 3u);
  for (u32 k = 0; k < 3; k++) {
    ASSERT_TRUE(gif_decodeframe(&rd, &reduced, k));
    EXPECT_EQ(reduced.fmt, 888u);
    for (u32 i = 0; i < 6000; i++) {
      const u8* w = want.data() + 3 * (k * 6000 + i);
      ASSERT_EQ(image_pix32(&reduced)[i] & 0xFFFFFF, u32(w[0]) << 16 | u32(w[1]) << 8 | w[2]) << k << " " << i;
    }
  }
  gif_free(&rd);
  image_free(&src);
  image_free(&reduced);
  gif_free(&gif);
}

TEST_F(GifFiles, SingleColourCodesAndOneTrailer) {
  image im;
  image_init(&im, &m);
  image_create(&im, 50, 40, PIXFMT_888, 0);
  image_clear(&im, 0x336699);
  for (u32 way = 0; way < 3; way++) {
    SCOPED_TRACE(way);
    gifcodec gif;
    gif_init(&gif, &m);
    ASSERT_TRUE(gif_creatememory(&gif, 50, 40, 1));
    ASSERT_TRUE(gif_addframe(&gif, &im, 40));
    if (way == 0) gif_finish(&gif);
    codecbytes data;
    if (way < 2) {
      u32 len = 0;
      u8* d = gif_getdata(&gif, &len);
      ASSERT_NE(d, nullptr);
      data.assign(d, d + len);
      memory_tfree(&m, d);
    } else {
      char* url = gif_dataurl(&gif);
      ASSERT_NE(url, nullptr);
      ASSERT_EQ(strncmp(url, "data:image/gif;base64,", 22), 0);
      int st = 0;
      testutil_writefile(codectest_file("url.txt"), url);
      codectest_py("import base64\nopen('url.gif','wb').write(base64.b64decode(open('url.txt').read()[22:]))", &st);
      data = codectest_read(codectest_file("url.gif"));
      char* second = gif_dataurl(&gif);
      EXPECT_STREQ(url, second);
      memory_tfree(&m, url);
      memory_tfree(&m, second);
    }
    gif_free(&gif);
    ASSERT_GT(data.size(), 32u + 8 + 11 + 768);
    EXPECT_EQ(data.back(), 0x3B);
    EXPECT_NE(data[data.size() - 2], 0x3B);
    // The codes: 256, the colour's index, ever longer runs, 256 each 250 entries, 257.
    size_t pos = 32 + 8 + 10 + 768 + 1;
    std::vector<u8> lzw;
    while (data[pos] != 0) {
      lzw.insert(lzw.end(), data.begin() + static_cast<long>(pos + 1),
                 data.begin() + static_cast<long>(pos + 1 + data[pos]));
      pos += 1 + data[pos];
    }
    std::vector<u32> codes;
    for (size_t bit = 0; bit + 9 <= lzw.size() * 8; bit += 9) {
      u32 c = 0;
      for (u32 k = 0; k < 9; k++) c |= ((lzw[(bit + k) / 8] >> ((bit + k) % 8)) & 1u) << k;
      codes.push_back(c);
      if (c == 257) break;
    }
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes[0], 256u);
    EXPECT_LT(codes[1], 256u);
    EXPECT_EQ(codes.back(), 257u);
    u32 run = 1, entries = 0, pixels = 0;
    for (size_t i = 1; i + 1 < codes.size(); i++) {
      if (codes[i] == 256) {
        EXPECT_EQ(entries, 250u);
        run = 1;
        entries = 0;
        continue;
      }
      pixels += run;
      if (i + 2 < codes.size() && codes[i + 1] != 256) entries++;
      if (codes[i + 1] != 256) run++;
    }
    EXPECT_GE(pixels, 50u * 40 - 100);
  }
  image_free(&im);
}

TEST_F(GifFiles, DamagedFilesEndCleanly) {
  const codecbytes good = codectest_read(codectest_file("frames.gif"));
  ASSERT_FALSE(good.empty());
  auto decodeall = [&](const codecbytes& f) {
    gifcodec gif;
    gif_init(&gif, &m);
    memhooks_capture cap;
    if (gif_openmem(&gif, f.data(), static_cast<u32>(f.size()))) {
      image im;
      image_init(&im, &m);
      for (u32 k = 0; k < gif.framecount; k++) gif_decodeframe(&gif, &im, k);
      image_free(&im);
    }
    const u32 frames = gif.framecount;
    gif_free(&gif);
    cap.text();
    return frames;
  };
  for (size_t n = 0; n < good.size(); n++) decodeall(codecbytes(good.begin(), good.begin() + static_cast<long>(n)));
  // A hand-made file: header, then frames whose parts are bent one at a time.
  auto file = [](u32 screen, u32 left, u32 fw, u32 codesize, const std::vector<u8>& lzw, u32 frames) {
    codecbytes f = {'G', 'I', 'F', '8', '9', 'a', u8(screen), 0, u8(screen), 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
    for (u32 k = 0; k < frames; k++) {
      const codecbytes d = {0x2C, u8(left), u8(left >> 8), 0, 0, u8(fw), u8(fw >> 8), 4, 0, 0, u8(codesize)};
      f.insert(f.end(), d.begin(), d.end());
      f.push_back(static_cast<u8>(lzw.size()));
      f.insert(f.end(), lzw.begin(), lzw.end());
      f.push_back(0);
    }
    f.push_back(0x3B);
    return f;
  };
  const std::vector<u8> codes = {0x4C, 0x01};  // clear 4, then 1, 1 with 3-bit codes
  EXPECT_EQ(decodeall(file(8, 0, 4, 2, codes, 1)), 1u);
  EXPECT_EQ(decodeall(file(8, 0, 4, 2, {0xFC, 0xFF, 0xFF}, 1)), 1u);          // codes above the next entry
  EXPECT_EQ(decodeall(file(8, 7, 4000, 2, codes, 1)), 1u);                    // a frame past the screen
  EXPECT_EQ(decodeall(file(8, 0, 4, 12, codes, 1)), 1u);                      // code size 12
  EXPECT_EQ(decodeall(file(8, 0, 4, 2, std::vector<u8>(255, 0xAA), 1)), 1u);  // output past w*h + 100
  EXPECT_EQ(decodeall(file(8, 0, 4, 2, codes, 1537)), 1536u);
  codecbytes f = file(8, 0, 4, 2, codes, 1);
  f.insert(f.begin() + 19, {0x21, 0xFE, 200});  // a comment whose sub-block runs past the end
  f.resize(40);
  decodeall(f);
  // mem_find sees a match at the very end.
  const u8 text[] = "abcGIF";
  EXPECT_EQ(mem_find(text, "GIF", 6), text + 3);
  EXPECT_EQ(mem_find(text, "GIFs", 6), nullptr);
}

// A screen beyond a megapixel is what the frames' LZW data could fill:
// comments, and bytes after the trailer, buy none of it, so such a file is
// refused before anything is allocated for its screen, within a memory bound
// that the declared screen (1 GB as 8888) would pass many times over. A
// small frame on a screen just over a megapixel is legal and drawn, and so
// is a screen that its frame's data fills.
TEST_F(GifFiles, ScreenIsBoundByItsFramesData) {
  // A header with a black and white global table (black the background), a
  // comment of `comment` bytes, one fw x fh frame whose codes give one white
  // pixel, the trailer and `after` zeros.
  auto file = [](u32 w, u32 h, size_t comment, u32 fw, u32 fh, size_t after) {
    codecbytes f = {'G',  'I', 'F', '8', '9', 'a', u8(w), u8(w >> 8), u8(h), u8(h >> 8),
                    0x80, 0,   0,   0,   0,   0,   255,   255,        255};
    for (size_t left = comment; left > 0;) {
      const size_t n = left < 255 ? left : 255;
      f.insert(f.end(), {0x21, 0xFE, u8(n)});
      f.insert(f.end(), n, 'c');
      f.push_back(0);
      left -= n;
    }
    f.insert(f.end(), {0x2C, 0, 0, 0, 0, u8(fw), u8(fw >> 8), u8(fh), u8(fh >> 8), 0, 2, 2, 0x4C, 0x01, 0, 0x3B});
    f.insert(f.end(), after, 0);
    return f;
  };
  const codecbytes refused[] = {file(16384, 16384, 100000, 4, 1, 0), file(16384, 16384, 0, 4, 1, 100000),
                                file(2048, 2048, 12000, 4, 1, 0)};
  for (const codecbytes& f : refused) {
    SCOPED_TRACE(f.size());
    memhooks_capture cap;
    const codectest_cost cost = codectest_bounded(
        [&] {
          gifcodec gif;
          gif_init(&gif, &m);
          image im;
          image_init(&im, &m);
          const bool drawn = gif_openmem(&gif, f.data(), static_cast<u32>(f.size())) && gif.framecount == 1 &&
                             gif_decodeframe(&gif, &im, 0);
          const bool none = im.pixels == nullptr;
          image_free(&im);
          gif_free(&gif);
          return !drawn && none ? 0 : 1;
        },
        20);
    const u32 side = f[6] | f[7] << 8;
    EXPECT_EQ(cap.text(), "gif screen " + std::to_string(side) + "x" + std::to_string(side) +
                              " beyond what 2 bytes of picture data give\n");
    ASSERT_TRUE(cost.finished);
    EXPECT_EQ(cost.result, 0) << "a picture came back";
    EXPECT_LT(cost.growkb, 64 * 1024) << "the resident set grew by " << cost.growkb << " kB";
  }
  gifcodec gif;
  gif_init(&gif, &m);
  image im;
  image_init(&im, &m);
  // Small files, each a frame on a screen a megapixel holds or just passes.
  for (const auto& [w, h] : {std::pair<u32, u32>{1000, 1000}, {1025, 1024}}) {
    SCOPED_TRACE(w);
    const codecbytes small = file(w, h, 0, 8, 8, 0);
    ASSERT_LT(small.size(), 40u);
    ASSERT_TRUE(gif_openmem(&gif, small.data(), static_cast<u32>(small.size())));
    ASSERT_TRUE(gif_decodeframe(&gif, &im, 0));
    EXPECT_EQ(im.width, w);
    EXPECT_EQ(image_pix32(&im)[0], 0xFFFFFFFFu);
    EXPECT_EQ(image_pix32(&im)[1], 0xFF000000u);
    EXPECT_EQ(image_pix32(&im)[u64(w) * h - 1], 0xFF000000u);
  }
  // 2048 x 2048 of one colour from our writer: its codes fill the screen.
  image src;
  image_init(&src, &m);
  image_create(&src, 2048, 2048, PIXFMT_888, 0);
  image_clear(&src, 0x3366CC);
  gifcodec w;
  gif_init(&w, &m);
  ASSERT_TRUE(gif_creatememory(&w, 2048, 2048, 1));
  ASSERT_TRUE(gif_addframe(&w, &src, 10));
  u32 len = 0;
  u8* d = gif_getdata(&w, &len);
  ASSERT_NE(d, nullptr);
  const codecbytes full(d, d + len);
  memory_tfree(&m, d);
  gif_free(&w);
  image_free(&src);
  ASSERT_TRUE(gif_openmem(&gif, full.data(), static_cast<u32>(full.size())));
  ASSERT_TRUE(gif_decodeframe(&gif, &im, 0));
  EXPECT_EQ(im.width, 2048u);
  for (u64 i = 0; i < 2048 * 2048; i += 4099) ASSERT_EQ(image_pix32(&im)[i] & 0xFFFFFF, 0x3366CCu) << i;
  image_free(&im);
  gif_free(&gif);
}

TEST_F(GifFiles, WriterRefusesOtherSizesAndGrowsInMemory) {
  image im;
  image_init(&im, &m);
  image_create(&im, 100, 100, PIXFMT_888, 0);
  u32 s = 8;
  for (u32 i = 0; i < 10000; i++) image_pix32(&im)[i] = (s = s * 1103515245u + 12345u) >> 8;
  gifcodec gif;
  gif_init(&gif, &m);
  ASSERT_TRUE(gif_creatememory(&gif, 100, 100, 1));
  ASSERT_TRUE(gif_addframe(&gif, &im, 10));
  EXPECT_GT(gif.used, 8192u);
  image small;
  image_init(&small, &m);
  image_create(&small, 50, 100, PIXFMT_888, 0);
  memhooks_capture cap;
  EXPECT_FALSE(gif_addframe(&gif, &small, 10));
  cap.text();
  gif_free(&gif);
  image_free(&small);
  image_free(&im);
}

// ---- BMP ----------------------------------------------------------------------------

TEST_F(GifFiles, BmpRowsEqualPils) {
  int st = 0;
  const std::string out = codectest_py(R"(
from PIL import Image
import struct
im = Image.frombytes('RGB', (3, 2), bytes(range(10, 28)))
im.save('b3.bmp')
open('b3.rgb', 'wb').write(im.tobytes())
im2 = Image.frombytes('RGB', (2, 2), bytes(range(50, 62)))
im2.save('b2.bmp')
open('b2.rgb', 'wb').write(im2.tobytes())
d = bytearray(open('b2.bmp', 'rb').read())
rows = d[54:]
d[22:26] = struct.pack('<i', -2)
d[54:] = rows[8:16] + rows[0:8]
open('b2top.bmp', 'wb').write(bytes(d))
open('b2top.rgb', 'wb').write(im2.tobytes())
open('b2tail.bmp', 'wb').write(open('b2.bmp', 'rb').read() + b'tail')
open('b2tail.rgb', 'wb').write(im2.tobytes())
im.convert('P').save('b8.bmp')
)",
                                       &st);
  ASSERT_EQ(st, 0) << out;
  if (codectest_have("ppmtobmp")) {
    codectest_sh("cd '" + codectest_dir() +
                 "' && /usr/bin/python3 -c \"open('p.ppm','wb').write(b'P6 5 3 255 '+bytes(range(45)))\" " +
                 "&& ppmtobmp -bpp 24 p.ppm > pbm.bmp 2>/dev/null && /usr/bin/python3 -c "
                 "\"open('pbm.rgb','wb').write(bytes(range(45)))\"");
  }
  const char* cases[] = {"b3", "b2", "b2top", "b2tail", "pbm"};
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    const codecbytes f = codectest_read(codectest_file(std::string(name) + ".bmp"));
    const codecbytes want = codectest_read(codectest_file(std::string(name) + ".rgb"));
    if (f.empty()) continue;
    bmpreader r;
    bmp_init(&r, &m);
    u32 w = 0, h = 0;
    ASSERT_TRUE(bmp_readinfo(&r, f.data(), static_cast<u32>(f.size()), &w, &h));
    std::vector<u32> px(size_t(w) * h);
    ASSERT_TRUE(bmp_decode24(&r, px.data(), f.data(), &w, &h, static_cast<u32>(f.size())));
    ASSERT_EQ(want.size(), px.size() * 3);
    for (size_t i = 0; i < px.size(); i++)
      EXPECT_EQ(px[i], u32(want[3 * i]) << 16 | u32(want[3 * i + 1]) << 8 | want[3 * i + 2]) << i;
    bmp_free(&r);
  }
  // Refused: an 8-bit file, a short file, files cut at every length.
  bmpreader r;
  bmp_init(&r, &m);
  u32 w = 0, h = 0;
  const codecbytes b8 = codectest_read(codectest_file("b8.bmp"));
  memhooks_capture cap;
  EXPECT_FALSE(bmp_readinfo(&r, b8.data(), static_cast<u32>(b8.size()), &w, &h));
  const codecbytes b3 = codectest_read(codectest_file("b3.bmp"));
  for (size_t n = 0; n < b3.size(); n++) {
    std::vector<u32> px(6);
    EXPECT_FALSE(bmp_decode24(&r, px.data(), b3.data(), &w, &h, static_cast<u32>(n)));
  }
  cap.text();
  // OS/2's core header: refused with a line that names it.
  if (!codectest_have("ppmtobmp")) return;
  codectest_sh("cd '" + codectest_dir() + "' && ppmtobmp -os2 -bpp 24 p.ppm > os2.bmp 2>/dev/null");
  const codecbytes os2 = codectest_read(codectest_file("os2.bmp"));
  ASSERT_GT(os2.size(), 26u);
  ASSERT_EQ(os2[14], 12);
  memhooks_capture cap2;
  EXPECT_FALSE(bmp_readinfo(&r, os2.data(), static_cast<u32>(os2.size()), &w, &h));
  std::vector<u32> px(15);
  EXPECT_FALSE(bmp_decode24(&r, px.data(), os2.data(), &w, &h, static_cast<u32>(os2.size())));
  EXPECT_EQ(cap2.text(), "bmp os/2 core header (12 bytes) refused\nbmp os/2 core header (12 bytes) refused\n");
}

// Each refusal of a GIF file or frame and of a BMP file is one line that
// names the cause.
TEST_F(GifFiles, RefusalsNameTheirCause) {
  // An 8 x 8 screen with a two-colour table, then `frame` and the trailer.
  auto gif = [](const codecbytes& frame, u32 w = 8) {
    codecbytes f = {'G', 'I', 'F', '8', '9', 'a', u8(w), 0, 8, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
    f.insert(f.end(), frame.begin(), frame.end());
    return f;
  };
  const codecbytes frame = {0x2C, 0, 0, 0, 0, 4, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0, 0x3B};
  codecbytes sized = frame, bigtable = frame, codesize = frame, tableatend(frame.begin(), frame.begin() + 10);
  sized[5] = 0;        // 0 x 1
  bigtable[9] = 0x87;  // a local table of 256 entries, which the file does not hold
  codesize[10] = 12;
  tableatend[9] = 0x80;  // a local table of 2 entries that ends the file
  tableatend.insert(tableatend.end(), 6, 0x40);
  struct gifrefusal {
    codecbytes file;
    u32 frame;
    const char* line;
  };
  const gifrefusal gifs[] = {
      {{'G', 'I', 'F', '8', '9'}, 0, "gif file of 5 bytes: no header\n"},
      {codecbytes(20, 'P'), 0, "gif signature missing\n"},
      {gif(frame), 1, "gif frame 1 of a file of 1 frames\n"},
      {gif(frame, 0), 0, "gif screen 0x8 is empty\n"},
      {gif(sized), 0, "gif frame 0 has no pixels\n"},
      {gif(bigtable), 0, "gif frame 0: its colour table runs past the file's end\n"},
      {gif(tableatend), 0, "gif frame 0: no picture data in the file\n"},
      {gif(codesize), 0, "gif frame 0: LZW code size out of range\n"},
  };
  for (const gifrefusal& r : gifs) {
    SCOPED_TRACE(r.line);
    gifcodec g;
    gif_init(&g, &m);
    image im;
    image_init(&im, &m);
    memhooks_capture cap;
    EXPECT_FALSE(gif_openmem(&g, r.file.data(), static_cast<u32>(r.file.size())) && gif_decodeframe(&g, &im, r.frame));
    EXPECT_EQ(cap.text(), r.line);
    image_free(&im);
    gif_free(&g);
  }
  // A 2 x 2 24-bit file with its header bent one field at a time.
  codecbytes good = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0};
  good.resize(70, 0);
  struct bmprefusal {
    u32 at, length;  // the field bent, and the file's length
    u8 value;
    const char* line;
  };
  const bmprefusal bmps[] = {
      {0, 10, 'B', "bmp file of 10 bytes: no header\n"},
      {1, 70, 'X', "bmp signature missing\n"},
      {0, 30, 'B', "bmp file of 30 bytes: no info header\n"},
      {28, 70, 8, "bmp refused bits=8 compression=0\n"},
      {30, 70, 1, "bmp refused bits=24 compression=1\n"},
      {18, 70, 0, "bmp size 0x2 refused\n"},
      {22, 70, 9, "bmp rows past the end\n"},
      {14, 70, 12, "bmp os/2 core header (12 bytes) refused\n"},
  };
  bmpreader r;
  bmp_init(&r, &m);
  u32 w = 0, h = 0;
  memhooks_capture unbent;
  EXPECT_TRUE(bmp_readinfo(&r, good.data(), 70, &w, &h));
  EXPECT_EQ(unbent.text(), "");
  for (const bmprefusal& b : bmps) {
    SCOPED_TRACE(b.line);
    codecbytes f = good;
    f[b.at] = b.value;
    memhooks_capture cap;
    EXPECT_FALSE(bmp_readinfo(&r, f.data(), b.length, &w, &h));
    EXPECT_EQ(cap.text(), b.line);
  }
  bmp_free(&r);
}

TEST(Font5x8, GlyphsOfTheTable) {
  const u8* f = font5x8_get();
  const u8 a[8] = {0x0C, 0x12, 0x12, 0x1E, 0x12, 0x12, 0x12, 0x00};
  EXPECT_EQ(0, memcmp(f + ('A' - 32) * 8, a, 8));
  for (u32 i = 0; i < 8; i++) EXPECT_EQ(f[i], 0);
  u32 drawn = 0;
  for (u32 g = 0; g < 224; g++) {
    u32 any = 0;
    for (u32 i = 0; i < 8; i++) any |= f[g * 8 + i] & 0x1F;
    drawn += any != 0;
  }
  EXPECT_GT(drawn, 90u);  // every printable ASCII code at least
}

}  // namespace
