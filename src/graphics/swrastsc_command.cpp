// swrastsc: the command stream. A frame's drawing calls arrive as a list of
// u16 words: a code word, then its operands, the object id first. Operands
// are zero-extended, except SCCMD_ZOOMWINDOW's signed position. A command for an id
// that must exist and does not is ignored; the list is read no further than
// its length.
#include "graphics/swrastsc.h"
#include "runtime/dbg.h"

namespace {

// Words per code, the code word included; 0 for an unknown code.
// Designators: the compiler refuses an entry out of its place.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wc99-designator"
#endif
// clang-format off
constexpr u8 LENGTHS[SCCMD_COUNT] = {
    [0] = 0,  // the end of a list
    [SCCMD_DEFINE]      = 4,
    [SCCMD_PLACE]       = 9,
    [SCCMD_RENDER]      = 1,
    [SCCMD_SETTYPE]     = 3,
    [SCCMD_TILEMAP]     = 9,
    [SCCMD_SCROLL]      = 4,
    [SCCMD_ALPHA]       = 3,
    [SCCMD_ANGLE]       = 3,
    [SCCMD_HIDE]        = 2,
    [SCCMD_SHOW]        = 2,
    [SCCMD_CAMERA]      = 6,
    [SCCMD_QUAD]        = 8,
    [SCCMD_IMAGE]       = 4,
    [SCCMD_IMAGE2]      = 8,
    [SCCMD_IMAGEID]     = 3,
    [SCCMD_SUBID]       = 3,
    [SCCMD_X]           = 3,
    [SCCMD_Y]           = 3,
    [SCCMD_CLEARSCREEN] = 1,
    [SCCMD_RELOAD]      = 3,
    [SCCMD_SIZE]        = 4,
    [SCCMD_SUBID32]     = 4,
    [SCCMD_ZOOMWINDOW]  = 11,
};
// clang-format on
#ifdef __clang__
#pragma clang diagnostic pop
#endif

// Builds the tile map of a tile map object afresh and resets its tile objects.
void buildtiles(swrastsc* sc, swrastscobject* o, u32 id) {
  // The old map goes first, because the builder makes a map only for an object without one;
  // otherwise new tile or map sizes would not take effect.
  swrastsc_tilemapfree(&o->tilemap);
  swrastsc_createtiles(sc, o, id);
}

// Scrolls the map, then copies every visible cell into its own object, whose id is the map's id
// plus 1 plus the cell index: cell 0 of map 100 is object 101. It does nothing until the map has
// cells.
void placetiles(swrastsc* sc, swrastscobject* o, u32 id, u32 sx, u32 sy) {
  swrastsctilemap* map = &o->tilemap;
  if (o->type != SCTYPE_TILEMAP || map->cells == nullptr) return;
  swrastsc_tilemapscroll(map, sx, sy);
  for (u32 i = 0; i < map->cellcount; i++) {
    swrastscobject* t = swrastsc_existing(sc, id + 1 + i);
    if (t == nullptr) continue;
    const swrastsctile& c = map->cells[i];
    // A cell out of view only hides its object; the other fields stay stale until the cell is
    // visible again.
    if (!c.visible) {
      t->visible = 0;
      continue;
    }
    // Tiles take the map's visibility, position and layer as they stand now. SCCMD_SHOW and
    // SCCMD_HIDE set only the map's own flag, so a scroll must follow to pass it on.
    t->visible = o->visible;
    t->x = o->x + c.x;
    t->y = o->y + c.y;
    t->srcx = c.srcx;
    t->srcy = c.srcy;
    t->w = c.w;
    t->h = c.h;
    t->z = o->z;
    t->imageid = o->imageid;
    // Row in the high 16 bits, column in the low ones: row 2, column 3 gives 131075.
    t->subid = c.row * 65536 + c.column;
    t->type = o->tiletype;
    // The object may now stand for another cell, so the image it kept must be asked for again.
    t->loaded = 0;
  }
}

}  // namespace

// The range test comes before the table lookup. The fallback of 1 keeps a caller stepping through
// a list from standing still on an unknown code.
u32 swrastsc_commandlength(u32 code) { return code < SCCMD_COUNT && LENGTHS[code] != 0 ? LENGTHS[code] : 1; }

u32 swrastsc_command(swrastsc* sc, const u16* w) {
  u32 code = w[0], len = swrastsc_commandlength(code);
  if (code >= SCCMD_COUNT || LENGTHS[code] == 0) {
    dbg_printf_i("swrastsc code %d\n", static_cast<i32>(code));
    return 1;
  }
  // These two commands are a single word, so they are handled before w[1] is read; that word may
  // lie beyond the list.
  if (code == SCCMD_RENDER) {
    swrastsc_render(sc);
    return len;
  }
  if (code == SCCMD_CLEARSCREEN) {
    sc->clearscreen = 1;
    return len;
  }
  u32 id = w[1];
  // Codes that may make their object: besides those named, 15 to 18 and 20 to 23. The rest, such
  // as SCCMD_PLACE or SCCMD_ALPHA, work only on an object that exists.
  bool creates = code == SCCMD_DEFINE || code == SCCMD_SETTYPE || code == SCCMD_TILEMAP || code == SCCMD_IMAGE ||
                 (code >= SCCMD_IMAGEID && code <= SCCMD_Y) || code >= SCCMD_RELOAD;
  swrastscobject* o = creates ? swrastsc_findobject(sc, id) : swrastsc_existing(sc, id);
  if (o == nullptr) {
    if (!creates) dbg_printf_ii("swrastsc no object %d code %d\n", static_cast<i32>(id), static_cast<i32>(code));
    return len;
  }
  switch (code) {
    case SCCMD_DEFINE:
      o->imageid = w[2];
      o->subid = w[3];
      o->type = SCTYPE_COPY;
      o->z = 0;
      o->visible = 0;
      break;
    case SCCMD_PLACE:
      // Visibility stays: a script shows what it placed with SCCMD_SHOW.
      swrastsc_place(o, w[2], w[3], w[4], w[5], w[6], w[7], w[8]);
      switch (o->type) {
        case SCTYPE_TILEMAP:
          // Placing a map again keeps its cells; only SCCMD_TILEMAP rebuilds them.
          if (o->tilemap.cells == nullptr) swrastsc_createtiles(sc, o, id);
          break;
        case SCTYPE_PLANEX:
        case SCTYPE_PLANEXBILINEAR:
        // The quad is worked out from the geometry just placed. SCCMD_X, SCCMD_Y and SCCMD_SIZE do
        // not redo it, so a plane moved by them needs another SCCMD_PLACE.
        case SCTYPE_PLANEXHALF: calc3d_projectx(&o->quad, o->x, o->y, o->w, o->h, o->srcx, o->srcy); break;
        case SCTYPE_PLANEY:
        case SCTYPE_PLANEYBILINEAR: calc3d_projecty(&o->quad, o->x, o->y, o->w, o->h, o->srcx, o->srcy); break;
        case SCTYPE_SKEW: calc3d_skewquad(&o->quad, o->x, o->y, o->w, o->h, o->srcx, o->srcy); break;
        default: break;
      }
      break;
    case SCCMD_SETTYPE:
      // A map must keep its own type to go on working as one; the new type reaches its tile
      // objects at the next scroll.
      if (o->type == SCTYPE_TILEMAP) {
        o->tiletype = w[2];
      } else {
        o->type = w[2];
      }
      o->loaded = 0;
      break;
    case SCCMD_TILEMAP:
      o->imageid = w[2];
      o->subid = 0;
      o->type = SCTYPE_TILEMAP;
      o->z = 0;
      o->visible = 0;
      o->tilew = w[3];
      o->tileh = w[4];
      o->mapw = w[5];
      o->maph = w[6];
      o->w = w[7];
      o->h = w[8];
      // Comes last, since the builder gets the sizes only through the object.
      buildtiles(sc, o, id);
      break;
    case SCCMD_SCROLL: placetiles(sc, o, id, w[2], w[3]); break;
    case SCCMD_ALPHA: o->alpha = w[2]; break;
    case SCCMD_ANGLE:
      o->angle = w[2];
      // Uses the current w and h, so the size must be set before the angle.
      if (o->type == SCTYPE_PAGE || o->type == SCTYPE_PAGEFILTERED)
        calc3d_rotquad(&o->quad, o->w, o->h, static_cast<i32>(o->angle));
      break;
    case SCCMD_HIDE: o->visible = 0; break;
    case SCCMD_SHOW: o->visible = 1; break;
    case SCCMD_CAMERA: calc3d_setcamera(&o->quad, w[2], w[3], w[4], w[5]); break;
    case SCCMD_QUAD: calc3d_setquad(&o->quad, o->x, o->y, w[2], w[3], w[4], w[5], w[6], w[7]); break;
    case SCCMD_IMAGE:
      o->imageid = w[2];
      o->subid = w[3];
      o->loaded = 0;
      break;
    case SCCMD_IMAGE2:
      o->image2id = w[2];
      o->image2subid = w[3];
      o->x2 = w[4];
      o->y2 = w[5];
      o->srcx2 = w[6];
      o->srcy2 = w[7];
      o->loaded = 0;
      break;
    case SCCMD_IMAGEID:
      o->imageid = w[2];
      o->visible = 0;
      if (o->type == SCTYPE_NONE) o->type = SCTYPE_COPY;
      break;
    case SCCMD_SUBID:
      o->subid = w[2];
      o->loaded = 0;
      break;
    case SCCMD_X:
      o->x = w[2];
      o->visible = 0;
      break;
    case SCCMD_Y:
      o->y = w[2];
      o->visible = 0;
      break;
    case SCCMD_RELOAD:
      o->loaded = 0;
      o->subid = w[2];
      break;
    case SCCMD_SIZE:
      o->w = w[2];
      o->h = w[3];
      break;
    case SCCMD_SUBID32:
      // Low word 3 and high word 2 give 131075, the form tile objects use. The cast before the
      // shift keeps a high word of 32768 or more out of signed overflow.
      o->subid = static_cast<u32>(w[2]) | static_cast<u32>(w[3]) << 16;
      o->loaded = 0;
      break;
    case SCCMD_ZOOMWINDOW:
      // The cast through i16 restores the sign: 65520 becomes -16, where SCCMD_X would store
      // 65520.
      o->x = static_cast<i16>(w[2]);
      o->y = static_cast<i16>(w[3]);
      o->w = w[4];
      o->h = w[5];
      o->zoomx1 = w[6];
      o->zoomx2 = w[7];
      o->zoomy1 = w[8];
      o->zoomy2 = w[9];
      o->z = w[10];
      break;
    default: break;
  }
  return len;
}

void swrastsc_run(swrastsc* sc, const u16* list, u32 count) {
  u32 i = 0;
  while (i < count && list[i] != 0) {
    u32 len = swrastsc_commandlength(list[i]);
    // i is below count here, so the subtraction cannot wrap. With count 10 and i 8, an SCCMD_PLACE
    // needs 9 words, finds 2 and ends the run.
    if (len > count - i) {
      dbg_printf_i("swrastsc code %d truncated\n", static_cast<i32>(list[i]));
      return;
    }
    i += swrastsc_command(sc, list + i);
  }
}
