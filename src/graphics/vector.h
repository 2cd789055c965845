// vector: drawings kept as a list of 32-bit command words (op in bits 0-7, a
// 24-bit immediate above, operand words after some ops; coordinates fix4).
// A builder appends paths, shapes and settings; the list is rasterised into
// an image with an anti-aliased non-zero filler, written as SVG (svg.h),
// rescaled, replayed, or saved as a vx3 file of type 39.
//
// Lists can come from files and scripts: every reader checks the end of the
// list before an operand, a loaded file must hold the words its header
// counts, and the filler clips everything to the image.
#pragma once
#include "runtime/fix.h"
#include "runtime/types.h"

struct memory;
struct image;

enum : u32 {
  VECOP_BEGIN = 1,
  VECOP_END = 2,
  VECOP_COLOR = 3,
  VECOP_BACKGROUND = 4,
  VECOP_DIMENSION = 5,
  VECOP_LINETO = 6,
  VECOP_FILL = 7,
  VECOP_NOFILL = 8,
  VECOP_MOVETO = 9,
  VECOP_WIDTH = 10,
  VECOP_SMOOTH = 11,
  VECOP_ALPHA = 12,
  VECOP_ROTATE = 13,
  VECOP_NOROTATE = 14,
  VECOP_NOSMOOTH = 15,
  VECOP_SOLIDALPHA = 16,
};

// A list never holds more words than this; a larger append is dropped.
constexpr u32 VECTOR_MAXWORDS = 1u << 24;
// Dimensions beyond this are taken as this.
constexpr u32 VECTOR_MAXDIM = 16384;
// Point-list markers of vector_addpolygon.
constexpr i32 VECTOR_POLYNEXT = 0x7F000001;
constexpr i32 VECTOR_POLYEND = 0x7F000002;

struct vectorgraphic {
  // Pass state: the settings met so far while a reader walks the list.
  u8 fill;
  u32 color;  // 0xFFRRGGBB
  u32 bgcolor;
  u8 bgflag;
  u32 readpos;
  u32 op;
  u32 imm;
  u32 height5;  // the height word of op 5
  fix4 x, y;    // operands; op 10 leaves its width in x
  u32 dimw, dimh;
  u8 bgdone;  // background drawn, or the SVG header written
  u8 smooth;
  fix4 linewidth;
  fix4 lastx, lasty;
  u32 alpha;
  u32 solidalpha;

  // Builder state. Points kept here are before offset; req is the caller's
  // own point, before rotation as well.
  u8 rotate;
  i32 angle;  // whole degrees, 0..359
  fix4 rotcx, rotcy;
  fix16 startx, starty;
  fix16 curx, cury;
  fix16 reqx, reqy;
  fix16 scale;
  i32 bdimw, bdimh;
  fix16 bwidth;
  u8 bfill;
  u8 pathopen;
  fix16 offx, offy;
  u32 pathfirst;  // index of the open path's first word

  // Pixels the last fill wrote, and the union of all fills.
  u32 fillleft, fillright, filltop, fillbottom;
  u32 unionleft, unionright, uniontop, unionbottom;
  u8 unionset;

  struct memory* memory;
  u32* words;
  u32 used;
  u32 capacity;
};

// ---- object ------------------------------------------------------------------------
void vector_init(vectorgraphic* v, struct memory* m);
void vector_setup(vectorgraphic* v, struct memory* m);
void vector_reset(vectorgraphic* v);
void vector_freemem(vectorgraphic* v);
void vector_clear(vectorgraphic* v);

// ---- appending ---------------------------------------------------------------------
// The generic appenders; false when the word could not be added.
bool vector_addcmd(vectorgraphic* v, u32 op);
bool vector_addcmdimm(vectorgraphic* v, u32 op, u32 imm);
bool vector_addcmdimm1(vectorgraphic* v, u32 op, u32 imm, u32 w);
bool vector_addcmdimm2(vectorgraphic* v, u32 op, u32 imm, u32 w1, u32 w2);
bool vector_addcmdfix(vectorgraphic* v, u32 op, i32 x16, i32 y16);  // operands from 16.16

void vector_color(vectorgraphic* v, u32 rgb);
void vector_background(vectorgraphic* v, u32 rgb);
void vector_alpha(vectorgraphic* v, u32 a);
void vector_solidalpha(vectorgraphic* v, u32 a);
void vector_smooth(vectorgraphic* v);
void vector_nosmooth(vectorgraphic* v);
void vector_dimension(vectorgraphic* v, i32 width, i32 height);
void vector_fill(vectorgraphic* v);
void vector_nofill(vectorgraphic* v);
void vector_linewidth(vectorgraphic* v, i32 w);
void vector_linewidthfix(vectorgraphic* v, i32 w16);
void vector_rotate(vectorgraphic* v, i32 cx, i32 cy, i32 angle);
void vector_norotate(vectorgraphic* v);
void vector_offset(vectorgraphic* v, i32 x, i32 y);
void vector_offsetfix(vectorgraphic* v, i32 x16, i32 y16);

// ---- paths -------------------------------------------------------------------------
// Whole pixels; 16.16 in the fix forms; 1/16 pixel in the forms ending in 4.
void vector_beginpath(vectorgraphic* v, i32 x, i32 y);
void vector_beginpathfix(vectorgraphic* v, i32 x16, i32 y16);
void vector_beginpath4(vectorgraphic* v, i32 x4, i32 y4);
void vector_moveto(vectorgraphic* v, i32 x, i32 y);
void vector_movetofix(vectorgraphic* v, i32 x16, i32 y16);
void vector_movetofix4(vectorgraphic* v, i32 x4, i32 y4);
void vector_lineto(vectorgraphic* v, i32 x16, i32 y16);
void vector_drawlineto(vectorgraphic* v, i32 x, i32 y);
void vector_endpath(vectorgraphic* v);
// Turns a 16.16 point about the rotation centre (positive angles clockwise on screen).
void vector_applyrotation(const vectorgraphic* v, i32* x16, i32* y16);

// 16.16 to fix4 as (v + 1024) >> 12; whole pixels to 16.16, saturated.
i32 vector_tofix4(i64 v16);
i32 vector_to16(i64 whole);

// ---- reading -----------------------------------------------------------------------
// Reads the command at the read position into op, imm and the operands and
// moves on; false at the end of the list or when its operands would pass it.
bool vector_readcmd(vectorgraphic* v);
// Pass reset shared by the rasteriser and the SVG writer.
void vector_passreset(vectorgraphic* v);
// Applies the settings ops (3, 4, 5, 7, 8, 10, 11, 12, 13, 14, 15, 16) to the
// pass state; false for any other op.
bool vector_passsetting(vectorgraphic* v);

// Scales every coordinate from the builder dimension to (width, height).
void vector_scaleimage(vectorgraphic* v, i32 width, i32 height);
void vector_renderlist(vectorgraphic* v, image* im, u32* words, u32 count);
// Replays the command block of a descriptor of size bytes, moved by (dx, dy)
// whole pixels: byte length of the words at 24, their offset at 28 (i32).
// Returns the descriptor's u32 at 12, or 0 for a bad block or op.
u32 vector_appendcmds(vectorgraphic* v, i32 dx, i32 dy, const u8* block, u32 size);

// ---- files of type 39 ----------------------------------------------------------------
// A temporary block (memory_tfree) with the 32-byte header and the words.
u8* vector_savevx3mem(vectorgraphic* v, u32* len);
bool vector_savevx3(vectorgraphic* v, const char* path);
bool vector_loadvx3mem(vectorgraphic* v, const u8* data, u32 len);
bool vector_loadvx3(vectorgraphic* v, const char* path);

// ---- rendering -----------------------------------------------------------------------
void vector_render(vectorgraphic* v, image* im);
void vector_drawbackground(vectorgraphic* v, image* im);
// Both read from the op 1 just read up to and including the path's op 2.
void vector_polyline(vectorgraphic* v, image* im);
void vector_fillpolygon(vectorgraphic* v, image* im);
// The filler's edge stepper: for each sub-row of [rowlo, rowhi] (1/16 pixel)
// whose centre the edge passes, the x where it passes it in 1/256 pixel,
// rounded and kept within +-2^30.
void vector_walkedge(i32 px, i32 py, i32 qx, i32 qy, i32 rowlo, i32 rowhi, void (*out)(void*, i32 y, i32 x), void* ctx);
// Tests: whether the filler may take rows in the order their chains keep
// (on, the default) or always sub-row by sub-row; both give the same pixels.
void vector_setorderedrows(bool on);

// ---- arcs and shapes -----------------------------------------------------------------
void vector_drawarcto(vectorgraphic* v, i32 x, i32 y, i32 rx, i32 ry, i32 angle, i32 large, i32 sweep);
// 16.16 point, radii and angle (degrees).
void vector_drawarctofix(vectorgraphic* v, i32 x16, i32 y16, i32 rx16, i32 ry16, i32 angle16, i32 large, i32 sweep);
void vector_drawarc(vectorgraphic* v, i32 x1, i32 y1, i32 x2, i32 y2, i32 rx, i32 ry, i32 angle, i32 large, i32 sweep);
void vector_arc(vectorgraphic* v, i32 x1, i32 y1, i32 x2, i32 y2, i32 rx, i32 ry, i32 angle, i32 large, i32 sweep);
void vector_arcfix(vectorgraphic* v, i32 x1, i32 y1, i32 x2, i32 y2, i32 rx16, i32 ry16, i32 angle16, i32 large,
                   i32 sweep);
// Centre, radii, start point (16.16), rotation, start angle and sweep (16.16 degrees).
void vector_arcsegments(vectorgraphic* v, i64 cx, i64 cy, i64 rx, i64 ry, i32 phi16, i32 x1, i32 y1, i32 t1, i32 dt);
// A cubic from the last requested point; the end point itself is left out.
void vector_bezier(vectorgraphic* v, i32 x1, i32 y1, i32 x2, i32 y2, i32 x3, i32 y3);
void vector_rect(vectorgraphic* v, i32 x, i32 y, i32 w, i32 h);
void vector_circle(vectorgraphic* v, i32 cx, i32 cy, i32 r);
void vector_drawline(vectorgraphic* v, i32 x1, i32 y1, i32 x2, i32 y2);
// count i32 values: 16.16 pairs with the markers above; moved by whole pixels.
void vector_addpolygon(vectorgraphic* v, i32 dx, i32 dy, const i32* list, u32 count);
