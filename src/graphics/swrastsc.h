// swrastsc: the scene compositor. It composes one frame from a table of
// scene objects, each naming an image by id and sub id, a position, a size, a
// layer 0 to 15 and a drawing type that selects a blit. Images are asked for
// lazily from the owner (a callback, or a post through the owner's host) and
// kept until the owner clears `loaded`. Before drawing, every object's list
// of visible rectangles is cut by the opaque objects of higher layers, so
// that the plain copies draw only what stays visible.
//
// An occluder hides only pixels it writes: its rectangle is cut to its image
// as placed, to the destination, to what its formats allow it to draw, and
// for the effect types to the pixels their renderer really writes. Every
// rectangle handed to a blit lies inside the destination and its source.
//
// The frame's command list (u16 words) drives it: swrastsc_run.
#pragma once
#include "graphics/calc3d.h"
#include "graphics/swrast.h"
#include "runtime/memory.h"
#include "runtime/smallmath.h"
#include "runtime/types.h"

struct image;

// Command codes of the command stream (swrastsc_run), their operands after
// the code word in brackets; the object id comes first wherever there is one.
enum : u32 {
  SCCMD_DEFINE = 1,        // [id, image id, sub id] a plain object: type 1, layer 0, hidden
  SCCMD_PLACE = 2,         // [id, x, y, srcx, srcy, w, h, z] then the type's set-up (tiles, quads)
  SCCMD_RENDER = 3,        // draw the frame
  SCCMD_SETTYPE = 4,       // [id, type] a tile map's tile type instead of its own
  SCCMD_TILEMAP = 5,       // [id, image id, tile w, tile h, map w, map h, view w, view h]
  SCCMD_SCROLL = 6,        // [id, x, y] a tile map's scroll and its tile objects
  SCCMD_ALPHA = 7,         // [id, alpha]
  SCCMD_ANGLE = 8,         // [id, angle] the turned-page quad follows
  SCCMD_HIDE = 9,          // [id]
  SCCMD_SHOW = 10,         // [id]
  SCCMD_CAMERA = 11,       // [id, x, y, z, front]
  SCCMD_QUAD = 12,         // [id, x2, y2, x3, y3, x4, y4] a free quad from the object's corner
  SCCMD_IMAGE = 13,        // [id, image id, sub id]
  SCCMD_IMAGE2 = 14,       // [id, image id, sub id, x2, y2, srcx2, srcy2] a cross-fade's second image
  SCCMD_IMAGEID = 15,      // [id, image id] hidden; type 0 becomes 1
  SCCMD_SUBID = 16,        // [id, sub id]
  SCCMD_X = 17,            // [id, x] hidden
  SCCMD_Y = 18,            // [id, y] hidden
  SCCMD_CLEARSCREEN = 19,  // the next raw destination is cleared
  SCCMD_RELOAD = 20,       // [id, sub id] the same as SCCMD_SUBID
  SCCMD_SIZE = 21,         // [id, w, h]
  SCCMD_SUBID32 = 22,      // [id, sub id low, sub id high]
  SCCMD_ZOOMWINDOW = 23,   // [id, x, y (both signed), w, h, zoomx1, zoomx2, zoomy1, zoomy2, z]
  SCCMD_COUNT
};

// Object types: the drawing each object gets. "Whole" types draw the object
// in one call; the others once per visible rectangle.
enum : u32 {
  SCTYPE_NONE = 0,              // a free object
  SCTYPE_COPY = 1,              // plain copy
  SCTYPE_ALPHAZERO = 2,         // copy keyed on alpha 0
  SCTYPE_TILEMAP = 3,           // not drawn itself: its tile objects are
  SCTYPE_FIXEDALPHAPREMUL = 4,  // blend by the object's alpha, premultiplied source
  SCTYPE_TEXT = 5,              // whole: 6 x 13 text cells
  SCTYPE_ZOOMNEAREST = 6,       // whole: nearest-neighbour zoom
  SCTYPE_ZOOMINTERPOLATED = 7,  // whole: interpolated zoom
  SCTYPE_ROTATE = 8,            // whole: rotation by angle, keyed on alpha 0
  SCTYPE_PAGE = 9,              // whole: turned page, nearest
  SCTYPE_PAGEFILTERED = 10,     // whole: turned page, filtered; a copy at angle 0
  SCTYPE_PLANEX = 11,           // whole: plane turned about the vertical axis, nearest
  SCTYPE_PLANEXBILINEAR = 12,   // the same, bilinear
  SCTYPE_PLANEXHALF = 13,       // the same, half-pixel
  SCTYPE_ZOOMBILINEAR = 14,     // whole: bilinear zoom
  SCTYPE_PLANEY = 15,           // whole: plane tilted about the horizontal axis, nearest
  SCTYPE_PLANEYBILINEAR = 16,   // the same, bilinear
  SCTYPE_SKEW = 17,             // whole: skewed quad (draws nothing)
  SCTYPE_FIXEDALPHA = 18,       // blend by the object's alpha (a copy above 250)
  SCTYPE_QUAD = 19,             // whole: free quad, nearest
  SCTYPE_QUADBILINEAR = 20,     // the same, bilinear
  SCTYPE_QUADKEY = 21,          // the same, nearest keyed on 0
  SCTYPE_CROSSFADE = 22,        // cross-fade of two images by alpha
  SCTYPE_ALPHAPREMUL = 23,      // blend, premultiplied source
  SCTYPE_ALPHA = 24,            // blend
  SCTYPE_QUADSIZE = 25,         // copy of a quarter-size source
  SCTYPE_ZOOMWINDOW = 26,       // whole: zoom into a window
  SCTYPE_ALPHA1BIT = 27,        // whole: blend with 1-bit alpha
  SCTYPE_COUNT
};

// The host request code of an image request.
constexpr i32 SWRASTSC_IMAGEREQUEST = -45;
// Tile maps of more cells are refused (the tile objects follow the map's id).
constexpr u32 SWRASTSC_MAXTILECELLS = 16384;

// The owner fills image (or, for SCTYPE_TEXT, text with its length and colour).
struct swrastscrequest {
  u32 type;
  u32 imageid;
  u32 subid;
  struct image* image;
  const u8* text;
  u32 textlen;
  u32 colour;
};

typedef void (*swrastscimagecallback)(void* ctx, swrastscrequest* req);
// How a host-based owner carries the request to its module (its host_post).
typedef void (*swrastschostpost)(void* host, u32 moduleid, i32 code, void* arg);

struct swrastsctile {
  i32 x, y, w, h;
  i32 srcx, srcy;
  u32 column, row;
  u8 visible;
};

struct swrastsctilemap {
  struct memory* memory;
  u32 vieww, viewh;
  u32 tilew, tileh;
  u32 columns, rows;
  u32 mapw, maph;
  u64 scrollx, scrolly;
  u64 mappixw, mappixh;
  swrastsctile* cells;
  u32 cellcount;
};

struct swrastscobject {
  u32 imageid;
  u32 subid;
  u32 type;
  u8 visible;
  i32 x, y;
  i32 srcx, srcy;
  i32 w, h;
  i32 zoomx1, zoomx2, zoomy1, zoomy2;
  u32 z;
  struct image* image;
  struct image* image2;
  const u8* text;
  u32 textlen;
  u32 textcolour;
  u8 loaded;
  rect* rects;  // flag: 1 live, 0 free
  i32 rectcapacity;
  i32 rectcount;
  u32 tilew, tileh, mapw, maph;
  swrastsctilemap tilemap;
  u32 tiletype;
  u32 alpha;
  u32 angle;
  calc3d quad;
  u32 image2id, image2subid;
  i32 x2, y2, srcx2, srcy2;
};

struct swrastsc {
  struct memory* memory;
  struct pool pool;
  struct swrast swrast;
  void* host;
  u32 moduleid;
  swrastschostpost hostpost;
  swrastscimagecallback imagecallback;
  void* imagecallbackctx;
  swrastscobject** objects;
  u32 objectcapacity;
  u8 clearscreen;
};

void swrastsc_construct(swrastsc* sc);
void swrastsc_init(swrastsc* sc, memory* m);
void swrastsc_initmem(swrastsc* sc, memory* m);
void swrastsc_inithost(swrastsc* sc, memory* m, void* host, swrastschostpost post, u32 moduleid);
void swrastsc_sethost(swrastsc* sc, void* host, swrastschostpost post, u32 moduleid);
void swrastsc_free(swrastsc* sc);
void swrastsc_clear(swrastsc* sc);
void swrastsc_setdst(swrastsc* sc, const image* im);
void swrastsc_setdstraw(swrastsc* sc, void* pixels, u32 fmt, u32 width, u32 height, u32 pitchbytes);

// Always a cleared object (NULL when the table or the object cannot be had).
swrastscobject* swrastsc_getobject(swrastsc* sc, u32 id);
swrastscobject* swrastsc_findobject(swrastsc* sc, u32 id);
// The object when it exists, else NULL.
swrastscobject* swrastsc_existing(swrastsc* sc, u32 id);
void swrastsc_setgeometry(swrastsc* sc, u32 id, i32 x, i32 y, i32 srcx, i32 srcy, i32 w, i32 h, u32 z);
// The same fields of an object in hand, its visibility left as it is.
void swrastsc_place(swrastscobject* o, i32 x, i32 y, i32 srcx, i32 srcy, i32 w, i32 h, u32 z);
rect* swrastsc_addvisiblerect(swrastsc* sc, swrastscobject* o, i32 x, i32 y, i32 w, i32 h);
void swrastsc_putvisiblerect(swrastsc* sc, swrastscobject* o, i32 x, i32 y, i32 w, i32 h);
// Builds the map of a tile map object without one and resets its tile objects.
void swrastsc_createtiles(swrastsc* sc, swrastscobject* o, u32 id);
void swrastsc_computevisible(swrastsc* sc);
void swrastsc_render(swrastsc* sc);
// The part of the destination a per-rectangle object can draw into: its image
// (for SCTYPE_CROSSFADE both images) as placed, within the destination.
bool swrastsc_drawarea(swrastsc* sc, swrastscobject* o, rect* out);
// What the object would hide below it this frame: false when nothing.
bool swrastsc_hiddenrect(swrastsc* sc, swrastscobject* o, rect* out);

void swrastsc_tilemapinit(swrastsctilemap* map, memory* m);
void swrastsc_tilemapfree(swrastsctilemap* map);
u32 swrastsc_tilemapsetup(swrastsctilemap* map, u32 vieww, u32 viewh, u32 tilew, u32 tileh, u32 mapw, u32 maph);
void swrastsc_tilemapscroll(swrastsctilemap* map, u32 x, u32 y);

// ---- the command stream ------------------------------------------------------------
// Length in words of a command (code word included); 1 for an unknown code.
u32 swrastsc_commandlength(u32 code);
// Runs the command at words[0] (which holds all of its words); returns its length.
u32 swrastsc_command(swrastsc* sc, const u16* words);
// Runs the list until a 0 word or count words; a command cut off by the end is not run.
void swrastsc_run(swrastsc* sc, const u16* list, u32 count);
