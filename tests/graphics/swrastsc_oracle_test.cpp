// The compositor against independent oracles on fixed-seed random scenes:
// the occlusion pass hides nothing visible (a naive painter that draws every
// object whole gives the same frame), clipping changes nothing inside (a
// frame equals the crop of the same scene moved into a frame three times as
// large), and an effect object writes every pixel of what it hides.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "graphics/swrastsc.h"
#include "image/image.h"
#include "swrastsc_fixture.h"

namespace {

// Draws random scenes with the compositor and compares the result with a second way of getting it.
// makebank fills the fixture's images and texts, and makescene writes object fields directly
// instead of running commands. A render has to come before paint, which skips objects that are not
// loaded and uses the images, texts and sizes the render left in them. The last test needs no
// second picture: it fills the frame with a marker colour and looks for leftovers in the rectangle
// an effect claims to hide.
constexpr u32 kTypes[] = {SCTYPE_COPY,        SCTYPE_ALPHAZERO,    SCTYPE_FIXEDALPHAPREMUL,
                          SCTYPE_TEXT,        SCTYPE_ZOOMNEAREST,  SCTYPE_ZOOMINTERPOLATED,
                          SCTYPE_ROTATE,      SCTYPE_ZOOMBILINEAR, SCTYPE_FIXEDALPHA,
                          SCTYPE_ALPHAPREMUL, SCTYPE_ALPHA,        SCTYPE_QUADSIZE,
                          SCTYPE_ALPHA1BIT};
constexpr u32 kFormats[] = {8, 565, 888, 1565, 1888, 8888};
// The values sit on both sides of the limits that paint applies to a fixed alpha: 5 and 6, 250 and
// 251.
constexpr u32 kAlphas[] = {0, 3, 5, 6, 128, 250, 251, 255};

struct SwrastscOracle : swrastsctest_fixture {
  // Ids 1 to 14 are the range makescene draws from, so each request of its scenes finds an image
  // or a text.
  void makebank() {
    for (u32 id = 1; id <= 14; id++) {
      u32 fmt = kFormats[rand32() % 6];
      u32 w = 1 + rand32() % 30, h = 1 + rand32() % 30;
      bank[id] = make(w, h, fmt, [this, fmt](u32, u32) {
        u32 p = rand32();
        // About a fifth of the pixels become 0, so the blits that treat 0 specially meet it often.
        // The next line may still give such a pixel an alpha from the table.
        if (rand32() % 5 == 0) p = 0;
        if (rand32() % 3 == 0) p = (p & 0xFFFFFF) | kAlphas[rand32() % 8] << 24;
        // Keeps only the bits the format holds: a palette index for 8, 16 bits for 565.
        return fmt == 8 ? p & 0xFF : fmt == 565 ? p & 0xFFFF : p;
      });
      if (fmt == 8)
        for (u32 k = 0; k < 256; k++) bank[id]->palette[k] = rand32();
      texts[id] = "The 6x13 cells " + std::to_string(id) + "\x21\xDF\xE0 ~";
    }
  }
  // 2 to 40 objects: types without a quad, layers 0 to 17, sizes above and
  // below their images, partly off the frame.
  void makescene(u32 fw, u32 fh) {
    swrastsc_free(&sc);
    sc.imagecallback = deliver;
    sc.imagecallbackctx = this;
    u32 n = 2 + rand32() % 39;
    for (u32 id = 0; id < n; id++) {
      // Ids may collide or leave gaps. Steps 1 and 2 both reach object 2 when the first is doubled
      // and the second is not; the later fields then win, and skipped ids stay null in the table.
      swrastscobject* o = swrastsc_getobject(&sc, id * (1 + rand32() % 2));
      o->type = kTypes[rand32() % 13];
      o->imageid = 1 + rand32() % 14;
      // For a frame 48 wide this gives -15 to 62, so objects hang over both edges or miss the
      // frame entirely.
      o->x = static_cast<i32>(rand32() % (fw + 30)) - 15;
      o->y = static_cast<i32>(rand32() % (fh + 30)) - 15;
      // A width of 0 forces a height of 0, the case in which the image's size is taken. The height
      // can also be 0 on its own.
      o->w = rand32() % 4 == 0 ? 0 : static_cast<i32>(rand32() % 45);
      o->h = o->w == 0 ? 0 : static_cast<i32>(rand32() % 45);
      // From -4 to 7, so a source can start before its image or, with a small image, beyond it.
      o->srcx = static_cast<i32>(rand32() % 12) - 4;
      o->srcy = static_cast<i32>(rand32() % 12) - 4;
      // Layers 16 and 17 are included because they must not be drawn; paint stops at 15.
      o->z = rand32() % 18;
      o->alpha = kAlphas[rand32() % 8];
      o->angle = rand32() % 360;
      // None of the types in kTypes uses the quad, so this random flag must not change the frame.
      o->quad.valid = rand32() % 2;
      o->visible = rand32() % 8 != 0;
    }
  }
  // Every object drawn whole, in layer then id order, clipped only to the
  // frame and its image.
  void paint(image* into) {
    swrast sw{};
    swrast_setdst(&sw, into);
    i64 fw = into->width, fh = into->height;
    // Later drawing covers earlier drawing, so going up through layers and then ids makes the
    // higher layer win, and the higher id within a layer.
    for (u32 layer = 0; layer <= 15; layer++)
      for (u32 id = 0; id < sc.objectcapacity; id++) {
        swrastscobject* o = sc.objects[id];
        if (o == nullptr || !o->visible || o->z != layer || !o->loaded) continue;
        if (o->type == SCTYPE_TEXT) {
          // Cells are 6 x 13 and only whole ones are drawn: a width of 44 gives 7 cells.
          swrast_drawtextcells(&sw, o->x, o->y, o->w / 6, o->h / 13, o->textcolour, o->text, o->textlen);
          continue;
        }
        image* im = o->image;
        swrast_setsrc(&sw, im);
        i64 iw = im->width, ih = im->height;
        // The object's rectangle within the frame, and the source columns it may read.
        i64 l = o->x, t = o->y, r = static_cast<i64>(o->x) + o->w, b = static_cast<i64>(o->y) + o->h;
        // Narrows the rectangle to its overlap with another one. With no overlap the right edge
        // can end up left of the left edge, which the test for some catches later.
        auto clip = [&](i64 x0, i64 y0, i64 x1, i64 y1) {
          l = std::max(l, x0), t = std::max(t, y0), r = std::min(r, x1), b = std::min(b, y1);
        };
        clip(0, 0, fw, fh);
        i32 sx = 0, sy = 0;
        switch (o->type) {
          case SCTYPE_QUADSIZE: {
            // source column srcx + 2(c - x) and the next one inside the image
            auto lo = [](i64 s) { return s > 0 ? -(s / 2) : (-s + 1) / 2; };
            // Finds the columns whose two source pixels both lie in the image. With srcx -3, lo
            // gives 2, and column 2 reads from -3 + 4 = 1. With srcx 0 and an image 5 wide, the
            // right limit is 2, as a third column would need pixel 5.
            clip(o->x + lo(o->srcx), o->y + lo(o->srcy),
                 o->x + (iw - o->srcx >= 0 ? (iw - o->srcx) / 2 : -((o->srcx - iw + 1) / 2)),
                 o->y + (ih - o->srcy >= 0 ? (ih - o->srcy) / 2 : -((o->srcy - ih + 1) / 2)));
            // Each column cut from the left moves the source by two pixels.
            sx = static_cast<i32>(o->srcx + 2 * (l - o->x));
            sy = static_cast<i32>(o->srcy + 2 * (t - o->y));
            break;
          }
          // This type ignores srcx and srcy: the image starts at the object's corner, and the blit
          // gets its offset as X - o->x.
          case SCTYPE_ALPHA1BIT: clip(o->x, o->y, o->x + iw, o->y + ih); break;
          default:
            // Column c reads source column c - x + srcx. With x 10, srcx -4 and an image 8 wide,
            // columns 14 to 21 are left, and sx starts at 14 - 10 - 4 = 0.
            clip(static_cast<i64>(o->x) - o->srcx, static_cast<i64>(o->y) - o->srcy,
                 static_cast<i64>(o->x) - o->srcx + iw, static_cast<i64>(o->y) - o->srcy + ih);
            sx = static_cast<i32>(l - o->x + o->srcx);
            sy = static_cast<i32>(t - o->y + o->srcy);
        }
        i32 X = static_cast<i32>(l), Y = static_cast<i32>(t), W = static_cast<i32>(r - l), H = static_cast<i32>(b - t);
        bool some = W > 0 && H > 0;
        switch (o->type) {
          case SCTYPE_COPY:
            if (some) swrast_blt(&sw, X, Y, sx, sy, W, H);
            break;
          case SCTYPE_ALPHAZERO:
            if (some) swrast_bltalphazero(&sw, X, Y, sx, sy, W, H);
            break;
          case SCTYPE_FIXEDALPHAPREMUL:
            if (some) swrast_bltfixedalphapremul(&sw, X, Y, sx, sy, W, H, o->alpha);
            break;
          case SCTYPE_FIXEDALPHA:
            // Above 250 it is a plain copy, from 6 to 250 a blend, and at 5 or less neither line
            // draws.
            if (some && o->alpha > 250) swrast_blt(&sw, X, Y, sx, sy, W, H);
            if (some && o->alpha > 5 && o->alpha <= 250) swrast_bltfixedalphazero(&sw, X, Y, sx, sy, W, H, o->alpha);
            break;
          case SCTYPE_ALPHAPREMUL:
            if (some) swrast_bltalphapremul(&sw, X, Y, sx, sy, W, H);
            break;
          case SCTYPE_ALPHA:
            if (some) swrast_bltalpha(&sw, X, Y, sx, sy, W, H);
            break;
          case SCTYPE_QUADSIZE:
            if (some) swrast_bltquadsize(&sw, X, Y, sx, sy, W, H);
            break;
          case SCTYPE_ALPHA1BIT:
            if (some) swrast_bltalpha1bitat(&sw, X, Y, X - o->x, Y - o->y, W, H);
            break;
          // The zooms and the rotation get the object's full rectangle and ignore the one clipped
          // above, since a cut rectangle would change their scale or centre.
          case SCTYPE_ZOOMNEAREST: swrast_bltzoomnn(&sw, o->x, o->y, o->w, o->h); break;
          case SCTYPE_ZOOMINTERPOLATED: swrast_bltzoominterpolated(&sw, &m, o->x, o->y, o->w, o->h); break;
          case SCTYPE_ROTATE:
            swrast_bltrotalphazero(&sw, o->x, o->y, o->w, o->h, static_cast<i32>(o->angle), o->w / 2, o->h / 2);
            break;
          case SCTYPE_ZOOMBILINEAR: swrast_bltzoombilinear(&sw, &m, o->x, o->y, o->w, o->h); break;
        }
      }
  }
};

TEST_F(SwrastscOracle, OcclusionHidesNothingVisible) {
  makebank();
  u64 drawn = 0;
  for (u32 fmt : {888u, 565u})
    for (int trial = 0; trial < 150; trial++) {
      SCOPED_TRACE(testing::Message() << "frame " << fmt << " scene " << trial);
      makescene(48, 36);
      image* a = newframe(48, 36, fmt, 0x00336699);
      image* b = fill(48, 36, fmt, 0x00336699);
      memhooks_capture quiet;  // refused format pairs say so, on both sides
      // Must run before paint, which depends on the loaded images.
      swrastsc_render(&sc);
      paint(b);
      quiet.text();
      for (u32 y = 0; y < 36; y++)
        for (u32 x = 0; x < 48; x++) {
          ASSERT_EQ(swrasttest_get(a, x, y), swrasttest_get(b, x, y)) << x << "," << y;
          // Counts pixels that differ from the background; in a 565 frame that is the low 16 bits
          // of 0x00336699, or 0x6699.
          drawn += swrasttest_get(a, x, y) != (fmt == 565 ? 0x6699u : 0x00336699u);
        }
    }
  // At least a tenth of all the pixels of the 300 scenes must be drawn, or two equally empty
  // frames would pass.
  EXPECT_GT(drawn, 300u * 48 * 36 / 10);  // the scenes do draw
}

// A frame taller than a few hundred kilobytes of rows is drawn band by band
// when it holds only copies and alpha blits of 32-bit images: objects across
// the bands' edges come out as drawn whole.
TEST_F(SwrastscOracle, BandsChangeNothing) {
  const u32 kBandable[] = {SCTYPE_COPY, SCTYPE_ALPHAZERO, SCTYPE_ALPHAPREMUL, SCTYPE_ALPHA},
            kWide[] = {888, 1888, 8888};
  for (u32 id = 1; id <= 6; id++) {
    u32 fmt = kWide[id % 3];
    // Heights run from 20 to 169, so the tallest images are higher than a band and must cross an
    // edge.
    bank[id] = make(20 + rand32() % 150, 20 + rand32() % 150, fmt, [this](u32, u32) {
      u32 p = rand32();
      if (rand32() % 5 == 0) p = 0;
      return (p & 0xFFFFFF) | kAlphas[rand32() % 8] << 24;
    });
  }
  // A row is 2560 bytes, so 102 rows are 261120 bytes. The 480 rows make four full bands and a
  // last one of 72.
  const u32 W = 640, H = 480;  // bands of 102 rows
  for (int trial = 0; trial < 20; trial++) {
    SCOPED_TRACE(testing::Message() << "scene " << trial);
    makescene(W, H);
    // Replaces what makescene chose: only types that allow bands, only the six images made here,
    // and size 0 so that whole images are drawn.
    for (u32 id = 0; id < sc.objectcapacity; id++)
      if (swrastscobject* o = sc.objects[id]) {
        o->type = kBandable[rand32() % 4];
        o->imageid = 1 + rand32() % 6;
        o->w = o->h = 0;
      }
    image* a = newframe(W, H, 888, 0x00336699);
    image* b = fill(W, H, 888, 0x00336699);
    swrastsc_render(&sc);
    paint(b);
    ASSERT_EQ(memcmp(a->pixels, b->pixels, static_cast<size_t>(W) * H * 4), 0);
  }
}

TEST_F(SwrastscOracle, ClippingChangesNothingInside) {
  makebank();
  const u32 W = 40, H = 30;
  for (int trial = 0; trial < 150; trial++) {
    SCOPED_TRACE(testing::Message() << "scene " << trial);
    makescene(W, H);
    image* small = newframe(W, H, 888, 0x00336699);
    memhooks_capture quiet;
    swrastsc_render(&sc);
    // Moves the same objects, already loaded, by one small frame each way, so the scene lands in
    // the middle of the large frame.
    for (u32 id = 0; id < sc.objectcapacity; id++)
      if (swrastscobject* o = sc.objects[id]) {
        o->x += W;
        o->y += H;
      }
    // The lowest start of -15 becomes 25 across and 15 down, so the left and top edges that cut
    // objects in the small frame cut none here.
    image* large = newframe(3 * W, 3 * H, 888, 0x00336699);
    swrastsc_render(&sc);
    quiet.text();
    for (u32 y = 0; y < H; y++)
      for (u32 x = 0; x < W; x++)
        ASSERT_EQ(swrasttest_get(small, x, y), swrasttest_get(large, x + W, y + H)) << x << "," << y;
  }
}

TEST_F(SwrastscOracle, EffectsWriteWhatTheyHide) {
  const u32 kEffects[] = {SCTYPE_PAGE,         SCTYPE_PAGEFILTERED, SCTYPE_PLANEX,         SCTYPE_PLANEXBILINEAR,
                          SCTYPE_PLANEXHALF,   SCTYPE_PLANEY,       SCTYPE_PLANEYBILINEAR, SCTYPE_QUAD,
                          SCTYPE_QUADBILINEAR, SCTYPE_ZOOMWINDOW};
  const u32 SENTINEL = 0xFFFFFFFF;  // no source pixel, average or filter gives it
  std::map<u32, u32> perType;
  for (int trial = 0; trial < 1500; trial++) {
    // Takes the ten types in turn, 150 trials each.
    u32 type = kEffects[trial % 10];
    SCOPED_TRACE(testing::Message() << "type " << type << " trial " << trial);
    bank[1] = make(1 + rand32() % 24, 1 + rand32() % 24, rand32() % 2 ? 888 : 8888,
                   [this](u32, u32) { return rand32() & 0x00FFFFFF; });
    swrastsc_free(&sc);
    sc.imagecallback = deliver;
    sc.imagecallbackctx = this;
    newframe(48, 36, 888, SENTINEL);
    swrastscobject* o = swrastsc_getobject(&sc, 0);
    o->type = type;
    o->imageid = 1;
    o->visible = 1;
    o->z = 1 + rand32() % 15;
    o->x = static_cast<i32>(rand32() % 60) - 10;
    o->y = static_cast<i32>(rand32() % 50) - 10;
    o->w = 1 + static_cast<i32>(rand32() % 30);
    o->h = 1 + static_cast<i32>(rand32() % 30);
    o->angle = rand32() % 90;
    // The second depth differs from the first by at most 4, so the planes are only slightly tilted
    // and both depths stay positive.
    i32 z1 = 30 + static_cast<i32>(rand32() % 50), z2 = z1 + static_cast<i32>(rand32() % 9) - 4;
    // The camera has to be in the quad before the projections below use it.
    calc3d_setcamera(&o->quad, static_cast<i32>(rand32() % 48), static_cast<i32>(rand32() % 36), 0, 55);
    switch (type) {
      case SCTYPE_PAGE:
      case SCTYPE_PAGEFILTERED: calc3d_rotquad(&o->quad, o->w, o->h, static_cast<i32>(o->angle)); break;
      case SCTYPE_PLANEX:
      case SCTYPE_PLANEXBILINEAR:
      case SCTYPE_PLANEXHALF: calc3d_projectx(&o->quad, o->x, o->y, o->w, o->h, z1, z2); break;
      case SCTYPE_PLANEY:
      case SCTYPE_PLANEYBILINEAR: calc3d_projecty(&o->quad, o->x, o->y, o->w, o->h, z1, z2); break;
      case SCTYPE_QUAD:
      case SCTYPE_QUADBILINEAR: {
        i32 c[6];
        for (i32& v : c) v = static_cast<i32>(rand32() % 60) - 5;
        if (rand32() % 2) {  // often a plain rectangle, then the quad hides something
          // Three corners clockwise after the object's own: x 5, y 3, w 10 and h 4 give (15,3),
          // (15,6) and (5,6).
          c[0] = c[2] = o->x + o->w, c[1] = o->y, c[3] = c[5] = o->y + o->h - 1, c[4] = o->x;
        }
        calc3d_setquad(&o->quad, o->x, o->y, c[0], c[1], c[2], c[3], c[4], c[5]);
        break;
      }
      case 26:
        // Starts at or just before the frame's corner and may reach past its far edges, while the
        // source window may begin before the image or end beyond it.
        o->x = -static_cast<i32>(rand32() % 4);
        o->y = -static_cast<i32>(rand32() % 4);
        o->w = 1 + static_cast<i32>(rand32() % 60);
        o->h = 1 + static_cast<i32>(rand32() % 50);
        o->zoomx1 = static_cast<i32>(rand32() % 60) - 10;
        o->zoomx2 = o->zoomx1 + static_cast<i32>(rand32() % 40);
        o->zoomy1 = static_cast<i32>(rand32() % 50) - 10;
        o->zoomy2 = o->zoomy1 + static_cast<i32>(rand32() % 30);
        break;
    }
    swrastsc_render(&sc);  // delivers the image
    rect h;
    // An effect that hides nothing makes no promise, so the trial is not counted.
    if (!swrastsc_hiddenrect(&sc, o, &h)) continue;
    perType[type]++;
    // Wipes what the first render drew, so only the second one can remove the marker.
    image_clear(frame, SENTINEL);
    swrastsc_render(&sc);
    for (i32 y = h.y; y < h.y + h.ys; y++)
      for (i32 x = h.x; x < h.x + h.xs; x++) ASSERT_NE(at(x, y), SENTINEL) << x << "," << y;
  }
  // Requires at least 10 of each type's 150 trials to have hidden something, or the pixel loop
  // could pass without running.
  for (u32 t : kEffects) EXPECT_GE(perType[t], 10u) << "type " << t;
}

}  // namespace
