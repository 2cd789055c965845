// swrastsc: the compositor's object table, visible-rectangle lists, tile maps
// and the occlusion pass.
#include "graphics/swrastsc.h"

#include <cstring>

#include "image/image.h"
#include "runtime/dbg.h"

namespace {

constexpr u32 SCRATCHBYTES = 0x2000;

// Tile cells come from the memory allocator, not the pool, so they must be released one by one
// while the objects that point to them still exist.
void freetiles(swrastsc* sc) {
  for (u32 i = 0; i < sc->objectcapacity; i++)
    if (sc->objects[i] != nullptr) swrastsc_tilemapfree(&sc->objects[i]->tilemap);
}

}  // namespace

void swrastsc_construct(swrastsc* sc) {
  pool_construct(&sc->pool);
  swrast_init(&sc->swrast);
}

// The memset forgets what the struct held without freeing it; swrastsc_clear() is the call that
// releases. The pool is set up afterwards because the memset wipes it too.
void swrastsc_init(swrastsc* sc, memory* m) {
  memset(sc, 0, sizeof(*sc));
  sc->memory = m;
  pool_init(&sc->pool, m);
}

void swrastsc_initmem(swrastsc* sc, memory* m) {
  swrastsc_construct(sc);
  swrastsc_init(sc, m);
}

// The host fields go in last, since swrastsc_init() zeroes the whole struct.
void swrastsc_inithost(swrastsc* sc, memory* m, void* host, swrastschostpost post, u32 moduleid) {
  swrastsc_init(sc, m);
  swrastsc_sethost(sc, host, post, moduleid);
}

void swrastsc_sethost(swrastsc* sc, void* host, swrastschostpost post, u32 moduleid) {
  sc->host = host;
  sc->hostpost = post;
  sc->moduleid = moduleid;
}

// Cells go first, because they are found through the table and the pooled objects. Only the memory
// pointer survives: the host, its callback and the destination are zeroed and must be set again.
void swrastsc_clear(swrastsc* sc) {
  memory* m = sc->memory;
  freetiles(sc);
  if (sc->objects != nullptr) memory_free(m, sc->objects);
  pool_freeall(&sc->pool);
  memset(sc, 0, sizeof(*sc));
  sc->memory = m;
}

// Clearing leaves the pool struct zeroed, so it is set up again on the same memory.
void swrastsc_free(swrastsc* sc) {
  swrastsc_clear(sc);
  pool_init(&sc->pool, sc->memory);
}

void swrastsc_setdst(swrastsc* sc, const image* im) { swrast_setdst(&sc->swrast, im); }

void swrastsc_setdstraw(swrastsc* sc, void* pixels, u32 fmt, u32 width, u32 height, u32 pitchbytes) {
  swrast_setdstraw(&sc->swrast, pixels, fmt, width, height, pitchbytes);
  // A one-time request: the flag is dropped once the clear is done. If the surface did not take
  // these pixels in this format, the flag stays set for a later call.
  if (sc->clearscreen && sc->swrast.dst.pixels8 == pixels && sc->swrast.dst.fmt == fmt) {
    sc->clearscreen = 0;
    memset(pixels, 0, static_cast<size_t>(height) * pitchbytes);
  }
}

// Returns a zeroed object for id, made on demand. An object already there is reset in place, so
// its address stays the same; swrastsc_findobject() is the call that keeps its contents. NULL
// means that memory ran out or the table would be too large.
swrastscobject* swrastsc_getobject(swrastsc* sc, u32 id) {
  if (id >= sc->objectcapacity) {
    // Rounds up to a multiple of 16 with at least 15 slots to spare after id: id 0 gives 16, id 16
    // gives 32, id 17 gives 48.
    u64 cap = (static_cast<u64>(id) + 31) & ~static_cast<u64>(15);
    // The allocator takes a 32-bit size, so a table whose bytes would not fit is refused before
    // the cast.
    if (cap * sizeof(swrastscobject*) > 0xFFFFFFF0ull) return nullptr;
    swrastscobject** t = static_cast<swrastscobject**>(memory_allocz(sc->memory, static_cast<u32>(cap * sizeof(*t))));
    if (t == nullptr) return nullptr;
    // The old table is released only once the new one exists and is filled, so a failed allocation
    // changes nothing. Objects do not move, only the pointers to them; the added slots are zero.
    if (sc->objects != nullptr) {
      memcpy(t, sc->objects, sc->objectcapacity * sizeof(*t));
      memory_free(sc->memory, sc->objects);
    }
    sc->objects = t;
    sc->objectcapacity = static_cast<u32>(cap);
  }
  swrastscobject* o = sc->objects[id];
  if (o == nullptr) {
    o = static_cast<swrastscobject*>(pool_alloc(&sc->pool, sizeof(swrastscobject)));
    if (o == nullptr) return nullptr;
    sc->objects[id] = o;
  } else {
    // The cells must go before the memset below loses the pointer to them.
    swrastsc_tilemapfree(&o->tilemap);
  }
  memset(o, 0, sizeof(*o));
  return o;
}

swrastscobject* swrastsc_existing(swrastsc* sc, u32 id) { return id < sc->objectcapacity ? sc->objects[id] : nullptr; }

// Creates only what is missing; an object that exists keeps its state.
swrastscobject* swrastsc_findobject(swrastsc* sc, u32 id) {
  swrastscobject* o = swrastsc_existing(sc, id);
  return o != nullptr ? o : swrastsc_getobject(sc, id);
}

// An unknown id is ignored. Besides placing the object this makes it visible, which
// swrastsc_place() alone does not.
void swrastsc_setgeometry(swrastsc* sc, u32 id, i32 x, i32 y, i32 srcx, i32 srcy, i32 w, i32 h, u32 z) {
  swrastscobject* o = swrastsc_existing(sc, id);
  if (o == nullptr) return;
  swrastsc_place(o, x, y, srcx, srcy, w, h, z);
  o->visible = 1;
}

void swrastsc_place(swrastscobject* o, i32 x, i32 y, i32 srcx, i32 srcy, i32 w, i32 h, u32 z) {
  o->x = x;
  o->y = y;
  o->srcx = srcx;
  o->srcy = srcy;
  o->w = w;
  o->h = h;
  o->z = z;
}

// Appends a rectangle with flag 1, meaning live. A full list moves to a pool array 16 entries
// larger, so a pointer into the list may refer to the old array after another call. NULL leaves
// the list as it was.
rect* swrastsc_addvisiblerect(swrastsc* sc, swrastscobject* o, i32 x, i32 y, i32 w, i32 h) {
  if (o->rectcount == o->rectcapacity) {
    u32 cap = static_cast<u32>(o->rectcapacity) + 16;
    rect* t = static_cast<rect*>(pool_alloczero(&sc->pool, cap * static_cast<u32>(sizeof(rect))));
    if (t == nullptr) return nullptr;
    if (o->rects != nullptr) memcpy(t, o->rects, static_cast<size_t>(o->rectcount) * sizeof(rect));
    o->rects = t;
    o->rectcapacity = static_cast<i32>(cap);
  }
  rect* r = &o->rects[o->rectcount++];
  rect_set(r, x, y, w, h);
  r->flag = 1;
  return r;
}

namespace {
// The first free entry, else a new one at the end; NULL when the list cannot grow.
rect* putrect(swrastsc* sc, swrastscobject* o, i32 x, i32 y, i32 w, i32 h, i32 flag) {
  // A flag of 0 marks an entry whose place can be reused, which keeps the list from growing with
  // each cut.
  rect* r = nullptr;
  for (i32 i = 0; i < o->rectcount && r == nullptr; i++)
    if (o->rects[i].flag == 0) r = &o->rects[i];
  if (r == nullptr) r = swrastsc_addvisiblerect(sc, o, x, y, w, h);
  if (r != nullptr) {
    rect_set(r, x, y, w, h);
    // Set after the append, which marks new entries 1, so that the caller's mark counts in both
    // cases.
    r->flag = flag;
  }
  return r;
}
}  // namespace

void swrastsc_putvisiblerect(swrastsc* sc, swrastscobject* o, i32 x, i32 y, i32 w, i32 h) {
  putrect(sc, o, x, y, w, h, 1);
}

// ---- tile maps -------------------------------------------------------------------

void swrastsc_tilemapinit(swrastsctilemap* map, memory* m) {
  memset(map, 0, sizeof(*map));
  map->memory = m;
}

// A zeroed map passes through untouched, and clearing cells makes a second call harmless. The view
// and tile sizes are kept.
void swrastsc_tilemapfree(swrastsctilemap* map) {
  if (map->cells != nullptr && map->memory != nullptr) memory_free(map->memory, map->cells);
  map->cells = nullptr;
  map->cellcount = 0;
}

// Stores the sizes and allocates one cell for each tile that can touch the view. Returns the
// number of cells, or 0 when refused or out of memory; the old cells are gone either way.
u32 swrastsc_tilemapsetup(swrastsctilemap* map, u32 vieww, u32 viewh, u32 tilew, u32 tileh, u32 mapw, u32 maph) {
  swrastsc_tilemapfree(map);
  map->vieww = vieww;
  map->viewh = viewh;
  map->tilew = tilew;
  map->tileh = tileh;
  map->mapw = mapw;
  map->maph = maph;
  map->mappixw = static_cast<u64>(tilew) * mapw;
  map->mappixh = static_cast<u64>(tileh) * maph;
  // Two more than the whole tiles in the view, for the cut ones at both ends. A view of 100 with
  // tiles of 32 can show 1 + 32 + 32 + 32 + 3 pixels, which is five columns.
  u64 cols = tilew == 0 ? 0 : vieww / tilew + 2ull, rows = tileh == 0 ? 0 : viewh / tileh + 2ull;
  // The scroll divides by the tile and map sizes; the tile objects take the
  // ids after the map's own, one per cell.
  if (tilew == 0 || tileh == 0 || mapw == 0 || maph == 0 || cols * rows > SWRASTSC_MAXTILECELLS) {
    dbg_printf_ii("swrastsc tilemap %dx%d refused\n", static_cast<i32>(cols), static_cast<i32>(rows));
    map->columns = map->rows = 0;
    return 0;
  }
  map->columns = static_cast<u32>(cols);
  map->rows = static_cast<u32>(rows);
  u32 n = map->columns * map->rows;
  map->cells = static_cast<swrastsctile*>(memory_allocz(map->memory, n * static_cast<u32>(sizeof(swrastsctile))));
  if (map->cells == nullptr) return 0;
  map->cellcount = n;
  // swrastsc_createtiles() makes this many tile objects, none on 0.
  return n;
}

namespace {
// One side of a cell: position, offset inside the tile and clipped size.
void cellside(i64 p, i64 tile, i64 view, i32* pos, i32* src, i32* size) {
  // With tile 32 and view 100, p -10 gives position 0, source offset 10, size 22, and p 96 gives
  // size 4. A size can come out zero or negative when the view is empty; the scroll hides such
  // cells at its end.
  i64 x = p < 0 ? 0 : p, s = p < 0 ? -p : 0, w = p < 0 ? tile + p : tile;
  if (x + w >= view) w = view - x;
  *pos = static_cast<i32>(x);
  *src = static_cast<i32>(s);
  *size = static_cast<i32>(w);
}
}  // namespace

// Wraps the scroll position into the map, lays out the first cell row as a pattern of columns,
// then copies it downwards with each row's own y values.
void swrastsc_tilemapscroll(swrastsctilemap* map, u32 x, u32 y) {
  if (map->cells == nullptr || map->mappixw == 0 || map->mappixh == 0) return;
  u64 ox = x % map->mappixw, oy = y % map->mappixh;
  map->scrollx = ox;
  map->scrolly = oy;
  // Both loops stop at the edge of the view, so cells they do not reach must already be off.
  for (u32 i = 0; i < map->cellcount; i++) map->cells[i].visible = 0;
  i64 tw = map->tilew, th = map->tileh, vw = map->vieww, vh = map->viewh;
  u32 c = static_cast<u32>(ox / map->tilew);
  // The first tile starts left of the view by the part scrolled away: x 70 with tiles of 32 begins
  // in map column 2 at -6.
  i64 p = -static_cast<i64>(ox % map->tilew);
  for (u32 i = 0; i < map->columns; i++) {
    swrastsctile* t = &map->cells[i];
    cellside(p, tw, vw, &t->x, &t->srcx, &t->w);
    t->column = c;
    t->visible = 1;
    p += tw;
    if (p >= vw) break;
    // The map repeats: after its last column comes column 0 again.
    if (++c == map->mapw) c = 0;
  }
  u32 r = static_cast<u32>(oy / map->tileh);
  i64 q = -static_cast<i64>(oy % map->tileh);
  for (u32 j = 0; j < map->rows; j++) {
    i32 ty, tsrc, th2;
    cellside(q, th, vh, &ty, &tsrc, &th2);
    for (u32 i = 0; i < map->columns; i++) {
      // The visible flags of the first cell row steer every later row. That is why empty cells are
      // switched off only after this loop.
      if (!map->cells[i].visible) continue;
      swrastsctile* t = &map->cells[i + j * map->columns];
      *t = map->cells[i];
      t->y = ty;
      t->srcy = tsrc;
      t->h = th2;
      t->row = r;
    }
    q += th;
    if (q >= vh) break;
    if (++r == map->maph) r = 0;
  }
  // A cell the view leaves no pixel of shows nothing.
  for (u32 i = 0; i < map->cellcount; i++)
    if (map->cells[i].w <= 0 || map->cells[i].h <= 0) map->cells[i].visible = 0;
}

// Acts once per map, as cells that exist mean the tiles were made. The object's w and h serve as
// the view. The tile objects take ids id + 1 to id + n, and an object already holding one of them
// is reset.
void swrastsc_createtiles(swrastsc* sc, swrastscobject* o, u32 id) {
  if (o->type != SCTYPE_TILEMAP || o->tilemap.cells != nullptr) return;
  swrastsc_tilemapinit(&o->tilemap, sc->memory);
  o->tiletype = SCTYPE_COPY;
  u32 n = swrastsc_tilemapsetup(&o->tilemap, static_cast<u32>(o->w), static_cast<u32>(o->h), o->tilew, o->tileh,
                                o->mapw, o->maph);
  // The last tile first: the table grows once.
  for (u32 i = n; i > 0; i--) swrastsc_getobject(sc, id + i);
}

// ---- occlusion -------------------------------------------------------------------

namespace {

// Intersects *r with the given rectangle in place: (0, 0, 100, 100) cut by (-10, 20, 50, 200)
// leaves (0, 20, 40, 80). No overlap leaves all zeros and returns false. Edges are summed in 64
// bits, since a position plus a size can exceed an i32.
bool cut(rect* r, i64 x, i64 y, i64 w, i64 h) {
  i64 l = r->x > x ? r->x : x, t = r->y > y ? r->y : y;
  i64 rr = static_cast<i64>(r->x) + r->xs, rx = x + w, b = static_cast<i64>(r->y) + r->ys, by = y + h;
  rr = rr < rx ? rr : rx;
  b = b < by ? b : by;
  if (rr <= l || b <= t) {
    rect_set(r, 0, 0, 0, 0);
    return false;
  }
  rect_set(r, static_cast<i32>(l), static_cast<i32>(t), static_cast<i32>(rr - l), static_cast<i32>(b - t));
  return true;
}

// Rounds down for negative a as well, where plain division rounds towards zero: -3 by 2 gives -2.
// b must be positive.
inline i64 floordiv(i64 a, i64 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

bool imagesize(const image* im) { return im != nullptr && im->width > 0 && im->height > 0; }

bool srcformat(u32 fmt) { return fmt == 8 || fmt == 565 || fmt == 888 || fmt == 1565 || fmt == 1888 || fmt == 8888; }

// Formats the plain copy takes.
bool bltformats(u32 df, u32 sf) { return df == 565 ? sf == 565 || sf == 888 : swrast_is888(df) && swrast_is888(sf); }
// Stricter than bltformats(), which also lets a 565 destination take an 888 source.
bool wideformats(u32 df, u32 sf) { return swrast_is888(df) && swrast_is888(sf); }

// Cuts *a (already inside the destination) down to pixels an effect object
// really writes: a dry run marks them, the unwritten margins are peeled off
// and what is left must be whole.
bool effectcover(swrastsc* sc, swrastscobject* o, rect* a) {
  u64 n = static_cast<u64>(a->xs) * static_cast<u64>(a->ys);
  // False here means that the object hides nothing. That costs extra drawing but never drops a
  // visible pixel, so every doubtful case ends this way.
  if (n == 0 || n > 0xFFFFF000ull) return false;
  // The mask starts zeroed, one byte per pixel of *a; what the dry run leaves at zero counts as
  // unwritten.
  u8* mask = static_cast<u8*>(memory_tmallocz(sc->memory, static_cast<u32>(n)));
  if (mask == nullptr) return false;
  calc3d_coverage(&sc->swrast, o->type, &o->quad, o->x, o->y, o->w, o->h, mask, a->x, a->y, a->xs, a->ys);
  i64 w = a->xs, l = 0, t = 0, r = a->xs, b = a->ys;
  // Looks only at columns l to r, so a row that failed earlier can pass once a bad column has been
  // peeled off.
  auto rowfull = [&](i64 j) {
    for (i64 i = l; i < r; i++)
      if (!mask[j * w + i]) return false;
    return true;
  };
  auto colfull = [&](i64 i) {
    for (i64 j = t; j < b; j++)
      if (!mask[j * w + i]) return false;
    return true;
  };
  bool changed = true;
  // Each round takes at most one line from each side, and rounds repeat until none changes. Every
  // further round needs a line removed, so the loop ends.
  while (changed && l < r && t < b) {
    changed = false;
    if (!rowfull(t)) t++, changed = true;
    // The step before may have removed the last row, so the bounds are tested again.
    if (t < b && !rowfull(b - 1)) b--, changed = true;
    if (l < r && !colfull(l)) l++, changed = true;
    if (l < r && !colfull(r - 1)) r--, changed = true;
  }
  bool ok = l < r && t < b;
  // Peeling stops at full borders, but a gap can remain inside; one is enough to refuse the whole
  // area.
  for (i64 j = t; ok && j < b; j++) ok = rowfull(j);
  memory_tfree(sc->memory, mask);
  if (!ok) return false;
  rect_set(a, static_cast<i32>(a->x + l), static_cast<i32>(a->y + t), static_cast<i32>(r - l), static_cast<i32>(b - t));
  return true;
}

}  // namespace

// Gives the part of the destination that has image pixels behind it. Starting from the whole
// destination, it cuts by the image as placed, so the object's own w and h play no part. False
// means that nothing is left or an image is empty.
bool swrastsc_drawarea(swrastsc* sc, swrastscobject* o, rect* out) {
  const swrastsurface& d = sc->swrast.dst;
  image* im = o->image;
  rect_set(out, 0, 0, static_cast<i32>(d.width), static_cast<i32>(d.height));
  if (!imagesize(im)) return false;
  i64 x = o->x, y = o->y, iw = im->width, ih = im->height;
  switch (o->type) {
    case SCTYPE_PAGEFILTERED: return cut(out, x, y, iw, ih);
    case SCTYPE_CROSSFADE:
      if (!imagesize(o->image2)) return false;
      // Both pictures must cover a pixel, so the area is cut by each in turn.
      return cut(out, x - o->srcx, y - o->srcy, iw, ih) &&
             cut(out, static_cast<i64>(o->x2) - o->srcx2, static_cast<i64>(o->y2) - o->srcy2, o->image2->width,
                 o->image2->height);
    case SCTYPE_QUADSIZE: {
      // Destination column c reads source columns srcx + 2(c - x) and the one after it.
      i64 c0 = x - floordiv(o->srcx, 2), c1 = x + floordiv(iw - o->srcx, 2);
      i64 r0 = y - floordiv(o->srcy, 2), r1 = y + floordiv(ih - o->srcy, 2);
      return cut(out, c0, r0, c1 - c0, r1 - r0);
    }
    // The image's own left edge falls at x - srcx: x 50, srcx 20 and width 100 cover columns 30 to
    // 129.
    default: return cut(out, x - o->srcx, y - o->srcy, iw, ih);
  }
}

// Finds a rectangle in which this object covers everything beneath it; swrastsc_computevisible()
// cuts it out of lower layers. Unknown types or formats, and objects not loaded or not visible,
// return false. Layer 0 is left out because nothing lies below it.
bool swrastsc_hiddenrect(swrastsc* sc, swrastscobject* o, rect* out) {
  const swrastsurface& d = sc->swrast.dst;
  image* im = o->image;
  if (!o->visible || !o->loaded || o->z < 1 || o->z > 15 || !imagesize(im) || !srcformat(im->fmt)) return false;
  u32 df = d.fmt, sf = im->fmt;
  rect area;
  rect_set(out, o->x, o->y, o->w, o->h);
  bool ok;
  switch (o->type) {
    case SCTYPE_FIXEDALPHA:
      // Up to 250 the layer below still shows through; above that the object counts as opaque and
      // is handled like a copy.
      if (o->alpha <= 250) return false;
      [[fallthrough]];
    case SCTYPE_COPY:
    case SCTYPE_QUADSIZE:
      ok = (o->type == SCTYPE_QUADSIZE ? wideformats(df, sf) : bltformats(df, sf)) && swrastsc_drawarea(sc, o, &area) &&
           cut(out, area.x, area.y, area.xs, area.ys);
      break;
    case SCTYPE_PAGEFILTERED:
      // A turned page covers its overlap rectangle, to be checked by effectcover() below; at angle
      // 0 it is handled as a plain copy.
      if (o->angle != 0) {
        rect_set(out, o->x, o->y + o->quad.overlap.y, o->quad.overlap.xs, o->quad.overlap.ys);
        ok = wideformats(df, sf);
        break;
      }
      ok = bltformats(df, sf) && swrastsc_drawarea(sc, o, &area) && cut(out, area.x, area.y, area.xs, area.ys);
      break;
    case SCTYPE_CROSSFADE: {
      if (!imagesize(o->image2) || !srcformat(o->image2->fmt)) return false;
      u32 s2 = o->image2->fmt;
      // Below 3 only the first image's format has to fit, from 253 on only the second's; in
      // between both are blended and both must fit. The area is cut by both images in every case.
      ok = o->alpha < 3      ? bltformats(df, sf)
           : o->alpha >= 253 ? bltformats(df, s2)
                             : (wideformats(df, sf) && swrast_is888(s2)) || (df == 565 && sf == 565 && s2 == 565);
      ok = ok && swrastsc_drawarea(sc, o, &area) && cut(out, area.x, area.y, area.xs, area.ys);
      break;
    }
    case SCTYPE_ZOOMNEAREST: ok = (df == 565 && sf == 565) || wideformats(df, sf); break;
    case SCTYPE_ZOOMINTERPOLATED: ok = (df == 8 && sf == 8) || (df == 565 && sf == 565) || wideformats(df, sf); break;
    case SCTYPE_ZOOMBILINEAR: ok = o->quad.valid && wideformats(df, sf); break;
    case SCTYPE_ZOOMWINDOW: {
      i32 wx, wy, ww, wh;
      // One less than w and h, the same rectangle swrastsc_computevisible() starts from for this
      // type.
      rect_set(out, o->x, o->y, o->w - 1, o->h - 1);
      ok = wideformats(df, sf) &&
           swrast_zoomwindowrect(&sc->swrast, o->x, o->y, o->zoomx1, o->zoomx2, o->zoomy1, o->zoomy2, &wx, &wy, &ww,
                                 &wh) &&
           cut(out, wx, wy, ww, wh);
      break;
    }
    case SCTYPE_PAGE:
      rect_set(out, o->x, o->y + o->quad.overlap.y, o->quad.overlap.xs, o->quad.overlap.ys);
      ok = wideformats(df, sf);
      break;
    case SCTYPE_PLANEX:
    case SCTYPE_PLANEXBILINEAR:
    case SCTYPE_PLANEXHALF:
    case SCTYPE_PLANEY:
    case SCTYPE_PLANEYBILINEAR:
    case SCTYPE_QUAD:
    case SCTYPE_QUADBILINEAR:
      *out = o->quad.overlap;
      ok = o->quad.valid && wideformats(df, sf);
      break;
    default: return false;
  }
  if (!ok || out->xs <= 0 || out->ys <= 0 || !cut(out, 0, 0, d.width, d.height)) return false;
  // These types may leave pixels of their rectangle unwritten. The plane types are tested as a
  // range, so the order of the SCTYPE values matters; SCTYPE_ZOOMBILINEAR is taken out of it.
  bool effect = o->type == SCTYPE_PAGE || (o->type == SCTYPE_PAGEFILTERED && o->angle != 0) ||
                (o->type >= SCTYPE_PLANEX && o->type <= SCTYPE_PLANEYBILINEAR && o->type != SCTYPE_ZOOMBILINEAR) ||
                o->type == SCTYPE_QUAD || o->type == SCTYPE_QUADBILINEAR;
  return !effect || effectcover(sc, o, out);
}

// Gives each object one starting rectangle by type, then goes up through layers 1 to 15 and cuts
// what each object hides out of the visible objects below. Hidden entries stay in the list with
// flag 0, so a reader must test the flag.
void swrastsc_computevisible(swrastsc* sc) {
  for (u32 id = 0; id < sc->objectcapacity; id++) {
    swrastscobject* o = sc->objects[id];
    if (o == nullptr || o->type == SCTYPE_NONE) continue;
    // Only the count is reset; the array is kept for the new list.
    o->rectcount = 0;
    rect r;
    const calc3d& q = o->quad;
    switch (o->type) {
      case SCTYPE_PAGE: rect_set(&r, o->x, o->y + q.overlap.y, q.overlap.xs, q.overlap.ys); break;
      case SCTYPE_PAGEFILTERED:
        if (o->angle != 0) {
          rect_set(&r, o->x, o->y + q.overlap.y, q.overlap.xs, q.overlap.ys);
        } else {
          rect_set(&r, o->x, o->y, o->w, o->h);
        }
        break;
      case SCTYPE_PLANEX:
      case SCTYPE_PLANEXBILINEAR:
      case SCTYPE_PLANEXHALF:
      case SCTYPE_PLANEY:
      case SCTYPE_PLANEYBILINEAR:
      case SCTYPE_SKEW:
      case SCTYPE_QUAD:
      case SCTYPE_QUADBILINEAR:
        // Without a valid quad the object keeps an empty list.
        if (!q.valid) continue;
        r = q.overlap;
        break;
      case SCTYPE_QUADKEY: continue;
      case SCTYPE_ZOOMWINDOW: rect_set(&r, o->x, o->y, o->w - 1, o->h - 1); break;
      default: rect_set(&r, o->x, o->y, o->w, o->h);
    }
    if (r.xs > 0 && r.ys > 0) swrastsc_addvisiblerect(sc, o, r.x, r.y, r.xs, r.ys);
  }
  // Layers that hold a visible object: only they can hide anything.
  u32 layers = 0;
  for (u32 id = 0; id < sc->objectcapacity; id++) {
    const swrastscobject* o = sc->objects[id];
    // z is tested first because a shift by 32 or more is undefined.
    if (o != nullptr && o->visible && o->z <= 15) layers |= 1u << o->z;
  }
  void* scratch = memory_tmalloc(sc->memory, SCRATCHBYTES);
  for (u32 layer = 1; layer <= 15; layer++)
    for (u32 id = 0; id < sc->objectcapacity && (layers >> layer & 1); id++) {
      swrastscobject* o = sc->objects[id];
      rect hide;
      if (o == nullptr || o->z != layer || !swrastsc_hiddenrect(sc, o, &hide)) continue;
      for (u32 k = 0; k < sc->objectcapacity; k++) {
        swrastscobject* b = sc->objects[k];
        // Only strictly lower layers are cut, so objects sharing a z do not hide each other.
        if (b == nullptr || b->type == SCTYPE_NONE || !b->visible || b->z >= layer || b->rectcount == 0) continue;
        // Pieces made in this turn are marked 2 and not cut again by it.
        i32 n = b->rectcount;
        for (i32 e = 0; e < n; e++) {
          if (b->rects[e].flag != 1) continue;
          rect pieces[4];
          // A copy, because putrect() may overwrite this entry or move the list while its pieces
          // are added.
          rect cur = b->rects[e];
          i32 np = rect_subtract(&cur, &hide, pieces);
          // Freed before the pieces go in, so one of them can take this place. With no pieces the
          // entry was wholly hidden and stays free.
          b->rects[e].flag = 0;
          for (i32 p = 0; p < np; p++) putrect(sc, b, pieces[p].x, pieces[p].y, pieces[p].xs, pieces[p].ys, 2);
        }
        // The finished pieces become ordinary entries again, so the next hiding object can cut
        // them further.
        for (i32 e = 0; e < b->rectcount; e++)
          if (b->rects[e].flag == 2) b->rects[e].flag = 1;
      }
    }
  if (scratch != nullptr) memory_tfree(sc->memory, scratch);
}
