// The command stream: a table of command lists and what they leave in the
// objects, and the lines of the lists that are cut off or name no object.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graphics/swrastsc.h"
#include "swrastsc_fixture.h"

namespace {

struct cmdcase {
  const char* label;
  std::vector<u16> words;  // run with their count, no 0 word needed
  std::function<void(swrastsc*)> check;
  const char* log;
};

swrastscobject* obj(swrastsc* sc, u32 id) {
  swrastscobject* o = swrastsc_existing(sc, id);
  EXPECT_NE(o, nullptr) << "object " << id;
  return o;
}

struct SwrastscCommands : swrastsctest_fixture {};

TEST_F(SwrastscCommands, Table) {
  const cmdcase cases[] = {
      {"define: type 1, layer 0, hidden",
       {1, 3, 7, 9},
       [](swrastsc* sc) {
         swrastscobject* o = obj(sc, 3);
         EXPECT_EQ(o->type, 1u);
         EXPECT_EQ(o->imageid, 7u);
         EXPECT_EQ(o->subid, 9u);
         EXPECT_EQ(o->visible, 0);
         EXPECT_GE(sc->objectcapacity, 16u);
       },
       ""},
      {"sub id low word first",
       {22, 1, 0x0001, 0x0002},
       [](swrastsc* sc) { EXPECT_EQ(obj(sc, 1)->subid, 0x00020001u); },
       ""},
      {"code 23 places at negative positions",
       {23, 2, 0xFFF6, 0xFFFE, 30, 40, 1, 2, 3, 4, 5},
       [](swrastsc* sc) {
         swrastscobject* o = obj(sc, 2);
         EXPECT_EQ(o->x, -10);
         EXPECT_EQ(o->y, -2);
         EXPECT_EQ(o->w, 30);
         EXPECT_EQ(o->zoomx2, 2);
         EXPECT_EQ(o->zoomy2, 4);
         EXPECT_EQ(o->z, 5u);
       },
       ""},
      {"code 2 carries positions unsigned",
       {1, 2, 0, 0, 2, 2, 0xFFF6, 5, 1, 2, 8, 9, 3},
       [](swrastsc* sc) {
         swrastscobject* o = obj(sc, 2);
         EXPECT_EQ(o->x, 65526);
         EXPECT_EQ(o->srcy, 2);
         EXPECT_EQ(o->h, 9);
         EXPECT_EQ(o->z, 3u);
         EXPECT_EQ(o->visible, 0);  // shown only by code 10
       },
       ""},
      {"x and y alone hide",
       {1, 4, 0, 0, 10, 4, 17, 4, 12, 18, 5, 3},
       [](swrastsc* sc) {
         EXPECT_EQ(obj(sc, 4)->visible, 0);
         EXPECT_EQ(obj(sc, 4)->x, 12);
         EXPECT_EQ(obj(sc, 5)->visible, 0);
         EXPECT_EQ(obj(sc, 5)->y, 3);
       },
       ""},
      {"an unknown code is one word",
       {99, 1, 6, 0, 0, 10, 6},
       [](swrastsc* sc) { EXPECT_EQ(obj(sc, 6)->visible, 1); },
       "swrastsc code 99\n"},
      {"a cut-off command is not run",
       {1, 6, 0, 0, 7, 6},
       [](swrastsc* sc) { EXPECT_EQ(obj(sc, 6)->alpha, 0u); },
       "swrastsc code 7 truncated\n"},
      {"no object for an existing command",
       {7, 40, 5, 2, 41, 1, 2, 3, 4, 5, 6, 7, 6, 42, 0, 0, 1, 6, 0, 0, 9, 6},
       [](swrastsc* sc) {
         EXPECT_EQ(swrastsc_existing(sc, 40), nullptr);
         EXPECT_EQ(obj(sc, 6)->visible, 0);
       },
       "swrastsc no object 40 code 7\nswrastsc no object 41 code 2\nswrastsc no object 42 code 6\n"},
      {"code 4 on a tile map sets the tile type",
       {5, 1, 2, 8, 8, 2, 2, 16, 16, 4, 1, 5},
       [](swrastsc* sc) {
         EXPECT_EQ(obj(sc, 1)->type, 3u);
         EXPECT_EQ(obj(sc, 1)->tiletype, 5u);
       },
       ""},
      {"code 15 makes type 0 a copy and hides",
       {21, 8, 3, 3, 15, 8, 77},
       [](swrastsc* sc) {
         EXPECT_EQ(obj(sc, 8)->type, 1u);
         EXPECT_EQ(obj(sc, 8)->imageid, 77u);
         EXPECT_EQ(obj(sc, 8)->visible, 0);
       },
       ""},
      {"code 8 computes only for pages",
       {1, 1, 0, 0, 8, 1, 30, 1, 2, 0, 0, 4, 2, 9, 2, 2, 0, 0, 0, 0, 91, 91, 1, 8, 2, 45},
       [](swrastsc* sc) {
         EXPECT_EQ(obj(sc, 1)->angle, 30u);
         EXPECT_EQ(obj(sc, 1)->quad.overlap.xs, 0);
         EXPECT_EQ(obj(sc, 2)->quad.overlap.xs, 45);
         EXPECT_EQ(obj(sc, 2)->quad.overlap.y, 22);
       },
       ""},
      {"camera, then code 2 projects a plane",
       {1, 3, 0, 0, 4, 3, 11, 11, 3, 0, 0, 0, 50, 2, 3, 4, 5, 50, 50, 12, 9, 1},
       [](swrastsc* sc) {
         EXPECT_EQ(obj(sc, 3)->quad.valid, 1);
         EXPECT_EQ(obj(sc, 3)->quad.rxs, 12);
         EXPECT_EQ(obj(sc, 3)->quad.p3.x, 15);
       },
       ""},
      {"a plane without camera is not valid",
       {1, 3, 0, 0, 4, 3, 12, 2, 3, 4, 5, 50, 50, 12, 9, 1},
       [](swrastsc* sc) { EXPECT_EQ(obj(sc, 3)->quad.valid, 0); },
       ""},
      {"a free quad from the object's corner",
       {1, 3, 0, 0, 2, 3, 4, 5, 0, 0, 1, 1, 1, 12, 3, 20, 5, 20, 30, 4, 30},
       [](swrastsc* sc) {
         EXPECT_EQ(obj(sc, 3)->quad.p1.x, 4);
         EXPECT_EQ(obj(sc, 3)->quad.bounding.xs, 17);
         EXPECT_EQ(obj(sc, 3)->quad.valid, 1);
       },
       ""},
      {"tile and map sizes of 0 are refused",
       {5, 1, 2, 0, 8, 2, 2, 16, 16, 5, 2, 2, 8, 8, 0, 2, 16, 16},
       [](swrastsc* sc) {
         EXPECT_EQ(obj(sc, 1)->tilemap.cellcount, 0u);
         EXPECT_EQ(obj(sc, 2)->tilemap.cellcount, 0u);
         EXPECT_EQ(swrastsc_existing(sc, 3), nullptr);
       },
       "swrastsc tilemap 0x4 refused\nswrastsc tilemap 4x4 refused\n"},
      {"a map beyond 16384 cells is refused",
       {5, 1, 2, 1, 1, 9, 9, 200, 200},
       [](swrastsc* sc) { EXPECT_EQ(obj(sc, 1)->tilemap.cellcount, 0u); },
       "swrastsc tilemap 202x202 refused\n"},
      {"only the 0 word", {}, [](swrastsc* sc) { EXPECT_EQ(sc->objectcapacity, 0u); }, ""},
  };
  for (const cmdcase& c : cases) {
    SCOPED_TRACE(c.label);
    swrastsc_free(&sc);
    std::vector<u16> w = c.words;
    memhooks_capture cap;
    swrastsc_run(&sc, w.data(), static_cast<u32>(w.size()));
    EXPECT_EQ(cap.text(), c.log);
    c.check(&sc);
  }
}

// Codes 5 then 6 place the tiles: cell positions, sub id row * 65536 + column,
// the parent's layer, image, visibility and tile type.
TEST_F(SwrastscCommands, TilesFollowTheScroll) {
  run({5, 20, 7, 10, 8, 4, 3, 25, 20, 4, 20, 2, 2, 20, 100, 50, 0, 0, 25, 20, 6, 10, 20, 6, 20, 35, 20});
  swrastscobject* parent = obj(&sc, 20);
  ASSERT_EQ(parent->tilemap.cellcount, 16u);
  ASSERT_EQ(parent->tiletype, 2u);
  swrastscobject* first = obj(&sc, 21);
  EXPECT_EQ(first->visible, 1);
  EXPECT_EQ(first->x, 100);
  EXPECT_EQ(first->y, 50);
  EXPECT_EQ(first->w, 5);
  EXPECT_EQ(first->srcx, 5);
  EXPECT_EQ(first->srcy, 4);
  EXPECT_EQ(first->subid, 2u * 65536 + 3);
  EXPECT_EQ(first->type, 2u);
  EXPECT_EQ(first->z, 6u);
  EXPECT_EQ(first->imageid, 7u);
  swrastscobject* next = obj(&sc, 22);
  EXPECT_EQ(next->x, 105);
  EXPECT_EQ(next->subid, 2u * 65536 + 0);
  swrastscobject* below = obj(&sc, 21 + 4);
  EXPECT_EQ(below->y, 54);
  EXPECT_EQ(below->subid, 0u * 65536 + 3);
  EXPECT_EQ(obj(&sc, 21 + 3)->visible, 0);  // the fourth column is not needed
  // Code 5 again rebuilds and resets the tiles.
  run({5, 20, 7, 10, 8, 4, 3, 25, 20});
  EXPECT_EQ(obj(&sc, 21)->type, 0u);
}

// Code 1 on a loaded object keeps its image until a command clears loaded.
TEST_F(SwrastscCommands, LoadedImagesStayUntilCleared) {
  bank[1] = fill(2, 2, 888, 0x00FF0000);
  bank[2] = fill(2, 2, 888, 0x0000FF00);
  newframe(4, 4, 888, 0);
  run({1, 0, 1, 0, 2, 0, 0, 0, 0, 0, 2, 2, 0, 10, 0, 3});
  EXPECT_EQ(at(0, 0), 0x00FF0000u);
  run({1, 0, 2, 0, 10, 0, 3});
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(at(0, 0), 0x00FF0000u);
  run({13, 0, 2, 0, 3});
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(at(0, 0), 0x0000FF00u);
  // Code 19: the next raw destination is cleared first.
  std::vector<u32> raw(16, 0x12345678);
  run({19});
  swrastsc_setdstraw(&sc, raw.data(), 888, 4, 4, 16);
  EXPECT_EQ(raw[15], 0u);
  raw[15] = 5;
  swrastsc_setdstraw(&sc, raw.data(), 888, 4, 4, 16);
  EXPECT_EQ(raw[15], 5u);
}

}  // namespace
