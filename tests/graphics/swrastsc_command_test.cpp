// The command stream: a table of command lists and what they leave in the
// objects, and the lines of the lists that are cut off or name no object.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graphics/swrastsc.h"
#include "swrastsc_fixture.h"

namespace {

// Feeds lists of 16-bit command words to the compositor and then inspects the objects and the
// captured log. Each table row starts from a freed compositor, passes its words with their exact
// count, has its log compared in full and then runs its own check. The two tests after the table
// go through the fixture's run, which appends the ending 0 word, and their later lists act on the
// objects the earlier lists left behind.
struct cmdcase {
  const char* label;
  std::vector<u16> words;  // run with their count, no 0 word needed
  std::function<void(swrastsc*)> check;
  const char* log;
};

// Looks up without creating, so a check cannot bring into being the object it asks for. A missing
// id is reported by EXPECT, as gtest's ASSERT macros only work in functions returning void; the
// result is then null.
swrastscobject* obj(swrastsc* sc, u32 id) {
  swrastscobject* o = swrastsc_existing(sc, id);
  EXPECT_NE(o, nullptr) << "object " << id;
  return o;
}

struct SwrastscCommands : swrastsctest_fixture {};

TEST_F(SwrastscCommands, Table) {
  const cmdcase cases[] = {
      {"define: type 1, layer 0, hidden",
       {SCCMD_DEFINE, 3, 7, 9},
       [](swrastsc* sc) {
         swrastscobject* o = obj(sc, 3);
         EXPECT_EQ(o->type, SCTYPE_COPY);
         EXPECT_EQ(o->imageid, 7u);
         EXPECT_EQ(o->subid, 9u);
         EXPECT_EQ(o->visible, 0);
         // Id 3 needs only four slots, but the object table must already hold at least 16.
         EXPECT_GE(sc->objectcapacity, 16u);
       },
       ""},
      {"sub id low word first",
       {SCCMD_SUBID32, 1, 0x0001, 0x0002},
       [](swrastsc* sc) { EXPECT_EQ(obj(sc, 1)->subid, 0x00020001u); },
       ""},
      {"code 23 places at negative positions",
       {SCCMD_ZOOMWINDOW, 2, 0xFFF6, 0xFFFE, 30, 40, 1, 2, 3, 4, 5},
       [](swrastsc* sc) {
         swrastscobject* o = obj(sc, 2);
         // Position words are read as signed 16-bit values here: 0xFFF6 is 65526 - 65536 = -10 and
         // 0xFFFE is -2.
         EXPECT_EQ(o->x, -10);
         EXPECT_EQ(o->y, -2);
         EXPECT_EQ(o->w, 30);
         // The last five words are 1 to 5, all different, so a swapped or skipped word shows up in
         // these three fields.
         EXPECT_EQ(o->zoomx2, 2);
         EXPECT_EQ(o->zoomy2, 4);
         EXPECT_EQ(o->z, 5u);
       },
       ""},
      {"code 2 carries positions unsigned",
       {SCCMD_DEFINE, 2, 0, 0, SCCMD_PLACE, 2, 0xFFF6, 5, 1, 2, 8, 9, 3},
       [](swrastsc* sc) {
         swrastscobject* o = obj(sc, 2);
         // The same word 0xFFF6 that code 23 turns into -10 stays 65526 here.
         EXPECT_EQ(o->x, 65526);
         EXPECT_EQ(o->srcy, 2);
         EXPECT_EQ(o->h, 9);
         EXPECT_EQ(o->z, 3u);
         EXPECT_EQ(o->visible, 0);  // shown only by code 10
       },
       ""},
      {"x and y alone hide",
       {SCCMD_DEFINE, 4, 0, 0, SCCMD_SHOW, 4, SCCMD_X, 4, 12, SCCMD_Y, 5, 3},
       [](swrastsc* sc) {
         // Object 4 was shown before its x was set, so this proves that the move hides it. Object
         // 5 was never defined; setting its y alone creates it.
         EXPECT_EQ(obj(sc, 4)->visible, 0);
         EXPECT_EQ(obj(sc, 4)->x, 12);
         EXPECT_EQ(obj(sc, 5)->visible, 0);
         EXPECT_EQ(obj(sc, 5)->y, 3);
       },
       ""},
      {"an unknown code is one word",
       {99, SCCMD_DEFINE, 6, 0, 0, SCCMD_SHOW, 6},
       [](swrastsc* sc) { EXPECT_EQ(obj(sc, 6)->visible, 1); },
       "swrastsc code 99\n"},
      {"a cut-off command is not run",
       {SCCMD_DEFINE, 6, 0, 0, SCCMD_ALPHA, 6},
       [](swrastsc* sc) { EXPECT_EQ(obj(sc, 6)->alpha, 0u); },
       "swrastsc code 7 truncated\n"},
      {"no object for an existing command",
       {SCCMD_ALPHA,  40, 5, SCCMD_PLACE, 41,           1, 2, 3, 4,          5, 6, 7,
        SCCMD_SCROLL, 42, 0, 0,           SCCMD_DEFINE, 6, 0, 0, SCCMD_HIDE, 6},
       [](swrastsc* sc) {
         // The refused commands must not create their objects. Their operand words must still be
         // skipped, or the define and hide of object 6 at the end of the list would be read out of
         // step.
         EXPECT_EQ(swrastsc_existing(sc, 40), nullptr);
         EXPECT_EQ(obj(sc, 6)->visible, 0);
       },
       "swrastsc no object 40 code 7\nswrastsc no object 41 code 2\nswrastsc no object 42 code 6\n"},
      {"code 4 on a tile map sets the tile type",
       {SCCMD_TILEMAP, 1, 2, 8, 8, 2, 2, 16, 16, SCCMD_SETTYPE, 1, SCTYPE_TEXT},
       [](swrastsc* sc) {
         // The map object keeps its own type; the new one goes to tiletype, from which the tiles
         // take theirs when the map is scrolled.
         EXPECT_EQ(obj(sc, 1)->type, SCTYPE_TILEMAP);
         EXPECT_EQ(obj(sc, 1)->tiletype, SCTYPE_TEXT);
       },
       ""},
      {"code 15 makes type 0 a copy and hides",
       {SCCMD_SIZE, 8, 3, 3, SCCMD_IMAGEID, 8, 77},
       [](swrastsc* sc) {
         // The size command created object 8 with type 0, and the image id then turns it into a
         // copy.
         EXPECT_EQ(obj(sc, 8)->type, SCTYPE_COPY);
         EXPECT_EQ(obj(sc, 8)->imageid, 77u);
         EXPECT_EQ(obj(sc, 8)->visible, 0);
       },
       ""},
      {"code 8 computes only for pages",
       // clang-format off
       {
           SCCMD_DEFINE, 1, 0, 0,
           SCCMD_ANGLE, 1, 30,
           SCCMD_DEFINE, 2, 0, 0,
           SCCMD_SETTYPE, 2, SCTYPE_PAGE,
           SCCMD_PLACE, 2, 0, 0, 0, 0, 91, 91, 1,
           SCCMD_ANGLE, 2, 45},
       // clang-format on
       [](swrastsc* sc) {
         // Object 1 is a plain copy: it stores the angle but its quad stays untouched. Object 2
         // gets its size before its angle, because the quad is computed when code 8 runs.
         EXPECT_EQ(obj(sc, 1)->angle, 30u);
         EXPECT_EQ(obj(sc, 1)->quad.overlap.xs, 0);
         EXPECT_EQ(obj(sc, 2)->quad.overlap.xs, 45);
         EXPECT_EQ(obj(sc, 2)->quad.overlap.y, 22);
       },
       ""},
      {"camera, then code 2 projects a plane",
       {SCCMD_DEFINE, 3,  0, 0, SCCMD_SETTYPE, 3, SCTYPE_PLANEX, SCCMD_CAMERA, 3, 0, 0, 0, 50, SCCMD_PLACE, 3, 4, 5, 50,
        50,           12, 9, 1},
       [](swrastsc* sc) {
         // The camera's last word and the two words after the position are all 50, so the
         // projection keeps the size: rxs is 12 and p3.x is 4 + 12 - 1 = 15.
         EXPECT_EQ(obj(sc, 3)->quad.valid, 1);
         EXPECT_EQ(obj(sc, 3)->quad.rxs, 12);
         EXPECT_EQ(obj(sc, 3)->quad.p3.x, 15);
       },
       ""},
      {"a plane without camera is not valid",
       {SCCMD_DEFINE, 3, 0, 0, SCCMD_SETTYPE, 3, SCTYPE_PLANEXBILINEAR, SCCMD_PLACE, 3, 4, 5, 50, 50, 12, 9, 1},
       [](swrastsc* sc) { EXPECT_EQ(obj(sc, 3)->quad.valid, 0); },
       ""},
      {"a free quad from the object's corner",
       {SCCMD_DEFINE, 3, 0, 0, SCCMD_PLACE, 3, 4, 5, 0, 0, 1, 1, 1, SCCMD_QUAD, 3, 20, 5, 20, 30, 4, 30},
       [](swrastsc* sc) {
         EXPECT_EQ(obj(sc, 3)->quad.p1.x, 4);
         // The bounding box counts both end columns: from 4 to 20 is 20 - 4 + 1 = 17.
         EXPECT_EQ(obj(sc, 3)->quad.bounding.xs, 17);
         EXPECT_EQ(obj(sc, 3)->quad.valid, 1);
       },
       ""},
      {"tile and map sizes of 0 are refused",
       {SCCMD_TILEMAP, 1, 2, 0, 8, 2, 2, 16, 16, SCCMD_TILEMAP, 2, 2, 8, 8, 0, 2, 16, 16},
       [](swrastsc* sc) {
         // The log names the cells asked for, view / tile + 2 each way: 16 / 8 + 2 = 4, and 0
         // columns for a tile width of 0. The next row asks for 200 / 1 + 2 = 202 each way, or
         // 40804 cells.
         EXPECT_EQ(obj(sc, 1)->tilemap.cellcount, 0u);
         EXPECT_EQ(obj(sc, 2)->tilemap.cellcount, 0u);
         // Tiles take the ids after their map's, so a refused map 2 must leave no object 3.
         EXPECT_EQ(swrastsc_existing(sc, 3), nullptr);
       },
       "swrastsc tilemap 0x4 refused\nswrastsc tilemap 4x4 refused\n"},
      {"a map beyond 16384 cells is refused",
       {SCCMD_TILEMAP, 1, 2, 1, 1, 9, 9, 200, 200},
       [](swrastsc* sc) { EXPECT_EQ(obj(sc, 1)->tilemap.cellcount, 0u); },
       "swrastsc tilemap 202x202 refused\n"},
      {"only the 0 word", {}, [](swrastsc* sc) { EXPECT_EQ(sc->objectcapacity, 0u); }, ""},
  };
  for (const cmdcase& c : cases) {
    SCOPED_TRACE(c.label);
    swrastsc_free(&sc);
    // No 0 word is added, so the count alone ends the list; the last row passes no words at all.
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
  // clang-format off
  run({
      SCCMD_TILEMAP, 20, 7, 10, 8, 4, 3, 25, 20,
      SCCMD_SETTYPE, 20, SCTYPE_ALPHAZERO,
      SCCMD_PLACE, 20, 100, 50, 0, 0, 25, 20, 6,
      SCCMD_SHOW, 20,
      SCCMD_SCROLL, 20, 35, 20});
  // clang-format on
  swrastscobject* parent = obj(&sc, 20);
  // 25 / 10 + 2 = 4 columns by 20 / 8 + 2 = 4 rows. The tile in row r and column c is object 21 +
  // 4r + c, which the lookups below rely on.
  ASSERT_EQ(parent->tilemap.cellcount, 16u);
  ASSERT_EQ(parent->tiletype, SCTYPE_ALPHAZERO);
  swrastscobject* first = obj(&sc, 21);
  EXPECT_EQ(first->visible, 1);
  EXPECT_EQ(first->x, 100);
  EXPECT_EQ(first->y, 50);
  // Scroll 35 is three tiles of 10 and 5 pixels, so the first cell shows the last 5 pixels of
  // column 3. Scroll 20 is two tiles of 8 and 4 pixels, giving row 2 and srcy 4.
  EXPECT_EQ(first->w, 5);
  EXPECT_EQ(first->srcx, 5);
  EXPECT_EQ(first->srcy, 4);
  EXPECT_EQ(first->subid, 2u * 65536 + 3);
  EXPECT_EQ(first->type, SCTYPE_ALPHAZERO);
  EXPECT_EQ(first->z, 6u);
  EXPECT_EQ(first->imageid, 7u);
  swrastscobject* next = obj(&sc, 22);
  EXPECT_EQ(next->x, 105);
  // Column 3 is the map's last, so the next cell wraps to column 0.
  EXPECT_EQ(next->subid, 2u * 65536 + 0);
  swrastscobject* below = obj(&sc, 21 + 4);
  // The first row shows only 8 - 4 = 4 pixels, so the second starts at 50 + 4; its map row wraps
  // from 2 to 0.
  EXPECT_EQ(below->y, 54);
  EXPECT_EQ(below->subid, 0u * 65536 + 3);
  EXPECT_EQ(obj(&sc, 21 + 3)->visible, 0);  // the fourth column is not needed
  // Code 5 again rebuilds and resets the tiles.
  run({SCCMD_TILEMAP, 20, 7, 10, 8, 4, 3, 25, 20});
  // The tiles have no type again until another scroll command fills them from the parent.
  EXPECT_EQ(obj(&sc, 21)->type, SCTYPE_NONE);
}

// Code 1 on a loaded object keeps its image until a command clears loaded.
TEST_F(SwrastscCommands, LoadedImagesStayUntilCleared) {
  bank[1] = fill(2, 2, 888, 0x00FF0000);
  bank[2] = fill(2, 2, 888, 0x0000FF00);
  newframe(4, 4, 888, 0);
  run({SCCMD_DEFINE, 0, 1, 0, SCCMD_PLACE, 0, 0, 0, 0, 0, 2, 2, 0, SCCMD_SHOW, 0, SCCMD_RENDER});
  EXPECT_EQ(at(0, 0), 0x00FF0000u);
  run({SCCMD_DEFINE, 0, 2, 0, SCCMD_SHOW, 0, SCCMD_RENDER});
  // The new image id alone causes no second request, and the red pixels stay.
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(at(0, 0), 0x00FF0000u);
  // The image command clears loaded, so this render asks again and gets the green image.
  run({SCCMD_IMAGE, 0, 2, 0, SCCMD_RENDER});
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(at(0, 0), 0x0000FF00u);
  // Code 19: the next raw destination is cleared first.
  std::vector<u32> raw(16, 0x12345678);
  run({SCCMD_CLEARSCREEN});
  swrastsc_setdstraw(&sc, raw.data(), 888, 4, 4, 16);
  // The last pixel is checked, so the clear must have reached the end of the buffer. It works
  // once: the second call below leaves the 5 in place.
  EXPECT_EQ(raw[15], 0u);
  raw[15] = 5;
  swrastsc_setdstraw(&sc, raw.data(), 888, 4, 4, 16);
  EXPECT_EQ(raw[15], 5u);
}

}  // namespace
