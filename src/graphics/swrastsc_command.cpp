// swrastsc: the command stream. A frame's drawing calls arrive as a list of
// u16 words: a code word, then its operands, the object id first. Operands
// are zero-extended, except code 23's signed position. A command for an id
// that must exist and does not is ignored; the list is read no further than
// its length.
#include "graphics/swrastsc.h"
#include "runtime/dbg.h"

namespace {

// Words per code, the code word included; 0 for an unknown code.
constexpr u8 LENGTHS[24] = {0, 4, 9, 1, 3, 9, 4, 3, 3, 2, 2, 6, 8, 4, 8, 3, 3, 3, 3, 1, 3, 4, 4, 11};

// Builds the tile map of a type-3 object afresh and resets its tile objects.
void buildtiles(swrastsc* sc, swrastscobject* o, u32 id) {
  swrastsc_tilemapfree(&o->tilemap);
  swrastsc_createtiles(sc, o, id);
}

void placetiles(swrastsc* sc, swrastscobject* o, u32 id, u32 sx, u32 sy) {
  swrastsctilemap* map = &o->tilemap;
  if (o->type != 3 || map->cells == nullptr) return;
  swrastsc_tilemapscroll(map, sx, sy);
  for (u32 i = 0; i < map->cellcount; i++) {
    swrastscobject* t = swrastsc_existing(sc, id + 1 + i);
    if (t == nullptr) continue;
    const swrastsctile& c = map->cells[i];
    if (!c.visible) {
      t->visible = 0;
      continue;
    }
    t->visible = o->visible;
    t->x = o->x + c.x;
    t->y = o->y + c.y;
    t->srcx = c.srcx;
    t->srcy = c.srcy;
    t->w = c.w;
    t->h = c.h;
    t->z = o->z;
    t->imageid = o->imageid;
    t->subid = c.row * 65536 + c.column;
    t->type = o->tiletype;
    t->loaded = 0;
  }
}

}  // namespace

u32 swrastsc_commandlength(u32 code) { return code < 24 && LENGTHS[code] != 0 ? LENGTHS[code] : 1; }

u32 swrastsc_command(swrastsc* sc, const u16* w) {
  u32 code = w[0], len = swrastsc_commandlength(code);
  if (code >= 24 || LENGTHS[code] == 0) {
    dbg_printf_i("swrastsc code %d\n", static_cast<i32>(code));
    return 1;
  }
  if (code == 3) {
    swrastsc_render(sc);
    return len;
  }
  if (code == 19) {
    sc->clearscreen = 1;
    return len;
  }
  u32 id = w[1];
  bool creates = code == 1 || code == 4 || code == 5 || code == 13 || (code >= 15 && code <= 18) || code >= 20;
  swrastscobject* o = creates ? swrastsc_findobject(sc, id) : swrastsc_existing(sc, id);
  if (o == nullptr) {
    if (!creates) dbg_printf_ii("swrastsc no object %d code %d\n", static_cast<i32>(id), static_cast<i32>(code));
    return len;
  }
  switch (code) {
    case 1:
      o->imageid = w[2];
      o->subid = w[3];
      o->type = 1;
      o->z = 0;
      o->visible = 0;
      break;
    case 2:
      // Visibility stays: a script shows what it placed with code 10.
      swrastsc_place(o, w[2], w[3], w[4], w[5], w[6], w[7], w[8]);
      switch (o->type) {
        case 3:
          if (o->tilemap.cells == nullptr) swrastsc_createtiles(sc, o, id);
          break;
        case 11:
        case 12:
        case 13: calc3d_projectx(&o->quad, o->x, o->y, o->w, o->h, o->srcx, o->srcy); break;
        case 15:
        case 16: calc3d_projecty(&o->quad, o->x, o->y, o->w, o->h, o->srcx, o->srcy); break;
        case 17: calc3d_skewquad(&o->quad, o->x, o->y, o->w, o->h, o->srcx, o->srcy); break;
        default: break;
      }
      break;
    case 4:
      if (o->type == 3) {
        o->tiletype = w[2];
      } else {
        o->type = w[2];
      }
      o->loaded = 0;
      break;
    case 5:
      o->imageid = w[2];
      o->subid = 0;
      o->type = 3;
      o->z = 0;
      o->visible = 0;
      o->tilew = w[3];
      o->tileh = w[4];
      o->mapw = w[5];
      o->maph = w[6];
      o->w = w[7];
      o->h = w[8];
      buildtiles(sc, o, id);
      break;
    case 6: placetiles(sc, o, id, w[2], w[3]); break;
    case 7: o->alpha = w[2]; break;
    case 8:
      o->angle = w[2];
      if (o->type == 9 || o->type == 10) calc3d_rotquad(&o->quad, o->w, o->h, static_cast<i32>(o->angle));
      break;
    case 9: o->visible = 0; break;
    case 10: o->visible = 1; break;
    case 11: calc3d_setcamera(&o->quad, w[2], w[3], w[4], w[5]); break;
    case 12: calc3d_setquad(&o->quad, o->x, o->y, w[2], w[3], w[4], w[5], w[6], w[7]); break;
    case 13:
      o->imageid = w[2];
      o->subid = w[3];
      o->loaded = 0;
      break;
    case 14:
      o->image2id = w[2];
      o->image2subid = w[3];
      o->x2 = w[4];
      o->y2 = w[5];
      o->srcx2 = w[6];
      o->srcy2 = w[7];
      o->loaded = 0;
      break;
    case 15:
      o->imageid = w[2];
      o->visible = 0;
      if (o->type == 0) o->type = 1;
      break;
    case 16:
      o->subid = w[2];
      o->loaded = 0;
      break;
    case 17:
      o->x = w[2];
      o->visible = 0;
      break;
    case 18:
      o->y = w[2];
      o->visible = 0;
      break;
    case 20:
      o->loaded = 0;
      o->subid = w[2];
      break;
    case 21:
      o->w = w[2];
      o->h = w[3];
      break;
    case 22:
      o->subid = static_cast<u32>(w[2]) | static_cast<u32>(w[3]) << 16;
      o->loaded = 0;
      break;
    case 23:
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
    if (len > count - i) {
      dbg_printf_i("swrastsc code %d truncated\n", static_cast<i32>(list[i]));
      return;
    }
    i += swrastsc_command(sc, list + i);
  }
}
