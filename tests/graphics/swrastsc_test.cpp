// The compositor on small fixtures: a table of scenes, the visible-rectangle
// lists against a pixel count, tile maps, lazy image requests, steady frames
// and refused allocations.
#include "graphics/swrastsc.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "image/image.h"
#include "runtime/os/os_system.h"
#include "support/allocfail.h"
#include "support/memcheck.h"
#include "swrastsc_fixture.h"

namespace {

// Renders small scenes of plain coloured images and checks chosen pixels, request counts and the
// rectangles the compositor keeps. Most scenes are built by place, which writes a spec straight
// into an object, over the three images set up for each test. The tile map test works on a map by
// itself, without a compositor. The last two tests share one command list, first to show that
// repeated frames need no new memory, then to compare frames drawn after refused allocations.
constexpr u32 RED = 0x00FF0000, GREEN = 0x0000FF00, BLUE = 0x000000FF;

// The table rows give their values in exactly this order. A w and h of 0 ask for the image's size,
// and img2 matters only to the cross-fade rows.
struct objspec {
  u32 id, type, img;
  i32 x, y, w, h;
  u32 z, alpha;
  u32 img2;
};

struct scenecase {
  const char* label;
  std::vector<objspec> objs;
  std::vector<std::array<u32, 3>> want;  // x, y, colour
};

struct SwrastscScenes : swrastsctest_fixture {
  void SetUp() override {
    // The base comes first: it prepares the memory object that the images below are made on.
    swrastsctest_fixture::SetUp();
    bank[1] = fill(16, 16, 888, RED);
    bank[2] = fill(8, 8, 888, GREEN);
    bank[3] = fill(4, 4, 888, BLUE);
  }
  swrastscobject* place(const objspec& s) {
    swrastscobject* o = swrastsc_getobject(&sc, s.id);
    o->type = s.type;
    o->imageid = s.img;
    o->x = s.x;
    o->y = s.y;
    o->w = s.w;
    o->h = s.h;
    o->z = s.z;
    o->alpha = s.alpha;
    o->visible = 1;
    o->image2id = s.img2;
    // The second image starts at the first one's corner. In the cross-fade rows an 8 x 8 and a 4 x
    // 4 image both start at (4,4), so (5,5) lies in both and (9,9) only in the larger one, where
    // the background must show.
    o->x2 = s.x;
    o->y2 = s.y;
    return o;
  }
};

TEST_F(SwrastscScenes, Table) {
  // The expected colour comes from swrast's own blend, so the row checks which branch is taken and
  // the order of the colours, not the rounding.
  const u32 blended = swrast_blend(GREEN, RED, 250);
  const scenecase cases[] = {
      {"a higher layer hides a lower one",
       {{0, SCTYPE_COPY, 1, 0, 0, 16, 16, 0, 0, 0}, {1, SCTYPE_COPY, 2, 4, 4, 8, 8, 1, 0, 0}},
       {{5, 5, GREEN}, {0, 0, RED}, {12, 12, RED}}},
      {"layer 16 is not drawn",
       {{0, SCTYPE_COPY, 1, 0, 0, 16, 16, 0, 0, 0}, {1, SCTYPE_COPY, 2, 4, 4, 8, 8, 16, 0, 0}},
       {{5, 5, RED}}},
      {"in one layer the higher id wins",
       {{0, SCTYPE_COPY, 1, 0, 0, 16, 16, 1, 0, 0}, {1, SCTYPE_COPY, 2, 4, 4, 8, 8, 1, 0, 0}},
       {{5, 5, GREEN}, {3, 3, RED}}},
      {"in one layer the higher id wins, reversed",
       {{0, SCTYPE_COPY, 2, 4, 4, 8, 8, 1, 0, 0}, {1, SCTYPE_COPY, 1, 0, 0, 16, 16, 1, 0, 0}},
       {{5, 5, RED}}},
      {"alpha 251 copies",
       {{0, SCTYPE_COPY, 1, 0, 0, 16, 16, 0, 0, 0}, {1, SCTYPE_FIXEDALPHA, 2, 4, 4, 8, 8, 1, 251, 0}},
       {{5, 5, GREEN}}},
      {"alpha 250 blends",
       {{0, SCTYPE_COPY, 1, 0, 0, 16, 16, 0, 0, 0}, {1, SCTYPE_FIXEDALPHA, 2, 4, 4, 8, 8, 1, 250, 0}},
       {{5, 5, blended}}},
      {"alpha 5 draws nothing",
       {{0, SCTYPE_COPY, 1, 0, 0, 16, 16, 0, 0, 0}, {1, SCTYPE_FIXEDALPHA, 2, 4, 4, 8, 8, 1, 5, 0}},
       {{5, 5, RED}}},
      {"cross-fade at 2 shows the first image, clipped to the second",
       {{0, SCTYPE_COPY, 1, 0, 0, 16, 16, 0, 0, 0}, {1, SCTYPE_CROSSFADE, 2, 4, 4, 8, 8, 1, 2, 3}},
       {{5, 5, GREEN}, {9, 9, RED}}},
      {"cross-fade at 253 shows the second image",
       {{0, SCTYPE_COPY, 1, 0, 0, 16, 16, 0, 0, 0}, {1, SCTYPE_CROSSFADE, 2, 4, 4, 8, 8, 1, 253, 3}},
       {{5, 5, BLUE}, {9, 9, RED}}},
      {"size 0 takes the image's",
       {{0, SCTYPE_COPY, 1, 0, 0, 16, 16, 0, 0, 0}, {1, SCTYPE_COPY, 3, 2, 2, 0, 0, 1, 0, 0}},
       {{5, 5, BLUE}, {6, 6, RED}}},
      {"a size above the image is cut to it",
       {{0, SCTYPE_COPY, 1, 0, 0, 16, 16, 0, 0, 0}, {1, SCTYPE_COPY, 3, 2, 2, 10, 10, 1, 0, 0}},
       {{5, 5, BLUE}, {7, 7, RED}, {11, 11, RED}}},
      {"half size reads 2w x 2h",
       {{0, SCTYPE_COPY, 1, 0, 0, 16, 16, 0, 0, 0}, {1, SCTYPE_QUADSIZE, 2, 4, 4, 6, 6, 1, 0, 0}},
       {{5, 5, GREEN}, {7, 7, GREEN}, {8, 8, RED}}},
  };
  for (const scenecase& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops the preceding row's objects, which would otherwise be drawn into this scene too.
    swrastsc_free(&sc);
    sc.imagecallback = deliver;
    sc.imagecallbackctx = this;
    newframe(16, 16, 888, 0);
    for (const objspec& s : c.objs) place(s);
    swrastsc_render(&sc);
    for (const auto& w : c.want)
      EXPECT_EQ(at(w[0], w[1]), w[2]) << std::hex << at(w[0], w[1]) << " at " << std::dec << w[0] << "," << w[1];
  }
}

// After the occlusion pass each object's live rectangles are disjoint and
// cover exactly its pixels that no object of a higher layer hides.
TEST_F(SwrastscScenes, VisibleListsAreTheUncoveredPixels) {
  newframe(40, 30, 888, 0);
  for (int trial = 0; trial < 40; trial++) {
    swrastsc_free(&sc);
    sc.imagecallback = deliver;
    sc.imagecallbackctx = this;
    u32 n = 2 + rand32() % 12;
    for (u32 id = 0; id < n; id++) {
      // Sizes go up to 20 while the images are 16, 8 and 4 wide, so many objects are cut to their
      // image. With only six layers, many also share one, where neither may shorten the other's
      // list.
      objspec s{id,
                rand32() % 3 == 0 ? 2u : 1u,
                1 + rand32() % 3,
                static_cast<i32>(rand32() % 50) - 5,
                static_cast<i32>(rand32() % 40) - 5,
                1 + static_cast<i32>(rand32() % 20),
                1 + static_cast<i32>(rand32() % 20),
                rand32() % 6,
                0,
                0};
      place(s);
    }
    swrastsc_render(&sc);  // delivers the images
    // The lists are read only after this call, made when the images are present.
    swrastsc_computevisible(&sc);
    for (u32 id = 0; id < n; id++) {
      swrastscobject* o = sc.objects[id];
      // A grid with a margin of 10, covering x from -10 to 79 and y from -10 to 69; (0,0) is
      // element 10 * 90 + 10 = 910. Objects reach from -5 to 63 across and 53 down, so no index
      // leaves it.
      std::vector<int> mark(90 * 80, 0);
      for (i32 e = 0; e < o->rectcount; e++) {
        const rect& r = o->rects[e];
        // Entries with flag 0 are no longer part of the list.
        if (!r.flag) continue;
        for (i32 y = r.y; y < r.y + r.ys; y++)
          for (i32 x = r.x; x < r.x + r.xs; x++) mark[(y + 10) * 90 + x + 10]++;
      }
      // Goes beyond the 40 x 30 frame on purpose: the lists must match the objects there too, as
      // they are not clipped to the frame.
      for (i32 y = -10; y < 70; y++)
        for (i32 x = -10; x < 80; x++) {
          bool mine = x >= o->x && x < o->x + o->w && y >= o->y && y < o->y + o->h, hidden = false;
          for (u32 k = 0; k < n && mine; k++) {
            rect h;
            swrastscobject* b = sc.objects[k];
            // Only strictly higher layers count. An object of the same layer with a higher id is
            // drawn over this one but leaves its list whole.
            if (b->z > o->z && swrastsc_hiddenrect(&sc, b, &h))
              hidden |= x >= h.x && x < h.x + h.xs && y >= h.y && y < h.y + h.ys;
          }
          // Exactly 1 is wanted, so two overlapping rectangles fail with 2 and a gap fails with 0.
          ASSERT_EQ(mark[(y + 10) * 90 + x + 10], mine && !hidden ? 1 : 0)
              << "trial " << trial << " object " << id << " at " << x << "," << y;
        }
    }
  }
}

TEST_F(SwrastscScenes, UndeliveredImagesAreAskedAgain) {
  newframe(16, 16, 888, 0);
  // The bank has no image 9, so the request comes back empty.
  place({7, SCTYPE_COPY, 9, 0, 0, 4, 4, 0, 0, 0});
  swrastsc_render(&sc);
  swrastsc_render(&sc);
  // One request per render while the image is missing. ASSERT stops the test here, as the next
  // line reads the second entry.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].imageid, 9u);
  EXPECT_EQ(at(0, 0), 0u);
  // Now the third render gets its image and the fourth asks no more, which makes three requests in
  // all.
  bank[9] = bank[3];
  swrastsc_render(&sc);
  swrastsc_render(&sc);
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(at(0, 0), BLUE);
  // A host-based owner gets the request through its post with code -45.
  struct hostside {
    int posts = 0;
    static void post(void* host, u32 moduleid, i32 code, void* arg) {
      auto* h = static_cast<hostside*>(host);
      h->posts++;
      EXPECT_EQ(moduleid, 33u);
      EXPECT_EQ(code, SWRASTSC_IMAGEREQUEST);
      EXPECT_EQ(static_cast<swrastscrequest*>(arg)->imageid, 4u);
    }
  } host;
  swrastsc_free(&sc);
  // This compositor has the post function instead of the image callback, with 33 as the module id
  // that the post must receive back.
  swrastsc_inithost(&sc, &m, &host, hostside::post, 33);
  newframe(16, 16, 888, 0);
  place({0, SCTYPE_COPY, 4, 0, 0, 4, 4, 0, 0, 0});
  swrastsc_render(&sc);
  EXPECT_EQ(host.posts, 1);
}

TEST_F(SwrastscScenes, TextCellsStopAtTheTextsLength) {
  newframe(24, 13, 888, 0);
  texts[5] = "AB";
  place({0, SCTYPE_TEXT, 5, 0, 0, 24, 13, 0, 0, 0});
  swrastsc_render(&sc);
  // Counts the lit pixels of each 6-pixel cell. The object has room for four cells, but the text
  // has only two characters, so the last two must stay black.
  u32 lit[4] = {0, 0, 0, 0};
  for (u32 y = 0; y < 13; y++)
    for (u32 x = 0; x < 24; x++) lit[x / 6] += at(x, y) != 0;
  EXPECT_GT(lit[0], 0u);
  EXPECT_GT(lit[1], 0u);
  EXPECT_EQ(lit[2], 0u);
  EXPECT_EQ(lit[3], 0u);
}

// One scroll position and the cells expected in the first row. The second row is not listed; the
// test works it out from row0.
struct tilecase {
  const char* label;
  u32 sx, sy;
  std::vector<std::array<i32, 4>> cols;  // x, srcx, w, column of the visible cells of the first row
  std::array<i32, 4> row0;               // y, srcy, h, row of the first row
};

TEST(SwrastscTiles, ScrollTable) {
  memory m{};
  memory_create(&m);
  swrastsctilemap map;
  swrastsc_tilemapinit(&map, &m);
  // Tiles 10 x 8, map 4 x 3 tiles (40 x 24 pixels), view 25 x 20.
  ASSERT_EQ(swrastsc_tilemapsetup(&map, 25, 20, 10, 8, 4, 3), 16u);
  EXPECT_EQ(map.columns, 4u);
  // In each row the visible widths add up to the view's 25: 10 + 10 + 5 at offset 0, 5 + 10 + 10
  // at offset 5. Offset 35 is three tiles and 5 pixels, so it starts in column 3 and goes on with
  // column 0.
  const tilecase cases[] = {
      {"offset 0", 0, 0, {{0, 0, 10, 0}, {10, 0, 10, 1}, {20, 0, 5, 2}}, {0, 0, 8, 0}},
      {"half a tile", 5, 4, {{0, 5, 5, 0}, {5, 0, 10, 1}, {15, 0, 10, 2}}, {0, 4, 4, 0}},
      {"the map's width wraps to 0", 40, 24, {{0, 0, 10, 0}, {10, 0, 10, 1}, {20, 0, 5, 2}}, {0, 0, 8, 0}},
      {"columns wrap", 35, 20, {{0, 5, 5, 3}, {5, 0, 10, 0}, {15, 0, 10, 1}}, {0, 4, 4, 2}},
  };
  for (const tilecase& c : cases) {
    SCOPED_TRACE(c.label);
    swrastsc_tilemapscroll(&map, c.sx, c.sy);
    for (u32 i = 0; i < map.columns; i++) {
      const swrastsctile& t = map.cells[i];
      // A column the view does not need must be switched off; its other fields may hold anything.
      if (i >= c.cols.size()) {
        EXPECT_FALSE(t.visible) << "cell " << i;
        continue;
      }
      EXPECT_TRUE(t.visible);
      EXPECT_EQ((std::array<i32, 4>{t.x, t.srcx, t.w, static_cast<i32>(t.column)}), c.cols[i]) << "cell " << i;
      EXPECT_EQ((std::array<i32, 4>{t.y, t.srcy, t.h, static_cast<i32>(t.row)}), c.row0);
    }
    // The second row follows the first one down, wrapping at the map's height.
    const swrastsctile& below = map.cells[map.columns];
    // The first row starts at 0, so its visible height is where the second one begins. Under map
    // row 2 comes (2 + 1) % 3 = 0.
    EXPECT_EQ(below.y, c.row0[2]);
    EXPECT_EQ(below.row, (c.row0[3] + 1u) % 3);
  }
  // The map goes first, as its cells were taken from m.
  swrastsc_tilemapfree(&map);
  memory_freemem(&m);
}

// A tile map of 8 x 8 tiles (its tiles 11 ...), shown and scrolled, a
// bilinear zoom and an interpolated one.
// clang-format off
const std::vector<u16> ZOOMSCENE = {
    SCCMD_TILEMAP, 10, 1, 8, 8, 4, 3, 40, 30,
    SCCMD_PLACE, 10, 0, 0, 0, 0, 40, 30, 0,
    SCCMD_SHOW, 10,
    SCCMD_SCROLL, 10, 3, 5,
    SCCMD_DEFINE, 1, 4, 0,
    SCCMD_SETTYPE, 1, SCTYPE_ZOOMBILINEAR,
    SCCMD_PLACE, 1, 3, 2, 0, 0, 50, 40, 1,
    SCCMD_SHOW, 1,
    SCCMD_DEFINE, 2, 2, 0,
    SCCMD_SETTYPE, 2, SCTYPE_ZOOMINTERPOLATED,
    SCCMD_PLACE, 2, 5, 0, 0, 0, 30, 20, 3,
    SCCMD_SHOW, 2,
};
// clang-format on

// A steady scene asks for no memory after its first frame.
TEST_F(SwrastscScenes, SteadySceneAllocatesNothing) {
  newframe(64, 48, 888, 0);
  bank[4] = make(20, 20, 8888, [this](u32, u32) { return rand32(); });
  run(ZOOMSCENE);
  run({SCCMD_RENDER});
  // Both counts are taken after one full frame, so tiles and working buffers already exist. The
  // block count also notices an allocation that needed no new page.
  u64 requests = os_pageallocs();
  u32 blocks = memory_liveblocks(&m);
  // Scrolls x to 0, 3, 6 and 9. The last step passes the 8-pixel tile edge, so the cells also
  // change their column without needing memory.
  for (int f = 0; f < 4; f++) run({SCCMD_SCROLL, 10, static_cast<u16>(f * 3), 5, SCCMD_RENDER});
  EXPECT_EQ(os_pageallocs(), requests);
  EXPECT_EQ(memory_liveblocks(&m), blocks);
}

// Every page request refused in turn: the compositor stays usable and the
// frame it then draws is the one a fresh compositor draws.
TEST_F(SwrastscScenes, RefusedAllocations) {
  bank[4] = make(20, 20, 8888, [this](u32, u32) { return rand32(); });
  // The reference, the output and the images are made before the sweep, so its refusals cannot
  // touch them.
  image* ref = fill(64, 48, 888, 0);
  image* out = fill(64, 48, 888, 0);
  // A copy, as the shared scene has neither a render command nor an ending 0. This list goes to
  // swrastsc_run directly, so it carries both.
  std::vector<u16> list = ZOOMSCENE;
  // clang-format off
  list.insert(list.end(), {
      SCCMD_DEFINE, 3, 4, 0,  // a plane, hiding
      SCCMD_SETTYPE, 3, SCTYPE_PLANEX,
      SCCMD_CAMERA, 3, 0, 0, 0, 100,
      SCCMD_PLACE, 3, 5, 0, 100, 100, 20, 20, 2,
      SCCMD_SHOW, 3,
      SCCMD_RENDER,
      0});
  // clang-format on
  auto render = [&](swrastsc* s, image* into) {
    image_clear(into, 0);
    swrastsc_setdst(s, into);
    swrastsc_run(s, list.data(), static_cast<u32>(list.size()));
  };
  {
    // Used for the reference only and freed before the sweep, so nothing of it is shared with s.
    swrastsc fresh{};
    swrastsc_initmem(&fresh, &m);
    fresh.imagecallback = deliver;
    fresh.imagecallbackctx = this;
    render(&fresh, ref);
    swrastsc_free(&fresh);
  }
  swrastsc s{};
  allocfail_case c;
  // Builds s on the memory the sweep passes in, not on the fixture's m.
  c.setup = [&](memory* mm) {
    swrastsc_initmem(&s, mm);
    s.imagecallback = deliver;
    s.imagecallbackctx = this;
  };
  // Returns true whatever happened: the frame drawn while requests are refused may be incomplete
  // and is not compared.
  c.op = [&] {
    render(&s, out);
    return true;
  };
  // Ignores the result of op and draws once more with the same compositor, so objects left half
  // built by a refusal must recover. All 64 * 48 pixels have to match the reference.
  c.check = [&](bool) {
    render(&s, out);
    for (u32 i = 0; i < 64 * 48; i++) ASSERT_EQ(image_pix32(out)[i], image_pix32(ref)[i]) << i;
  };
  c.teardown = [&] { swrastsc_free(&s); };
  EXPECT_GE(allocfail_sweep(c), 1u);
}

}  // namespace
