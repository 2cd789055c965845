// stroke: turns the path just ended into its outline, a filled ring of the
// line width. Each closed subpath is offset to both sides by half the width,
// neighbouring offset edges meet at the intersection of their lines (mitre
// joins, without a limit), except where that point falls back along an edge
// by more than half its length (the inner side of a sharp turn): there the
// side goes in to the vertex and out again. Where the path turns straight
// back, the offset lines never meet: the side goes across from one to the
// other (a bevel). The inner side runs the other way so that the non-zero
// filler leaves the inside of the ring empty.
#pragma once
#include "runtime/types.h"

struct vectorgraphic;

// Replaces the words from the open path's first word to the end of the list
// by the outline (op 7 first; the caller appends op 8). Width in 16.16.
void stroke_outline(vectorgraphic* v, i32 width16);
void stroke_outlineint(vectorgraphic* v, i32 width);
// Points are fix4 pairs; words holds count line commands, the first being
// start -> first; distance 16.16. Appends one side as a path of its own.
void stroke_offsetside(vectorgraphic* v, const u32* words, u32 count, const i32* start, const i32* first,
                       const i32* beforelast, const i32* last, i32 distance);
// The other side: offset by -distance, continuing the outer side's path
// (op 9), its points reversed and the path ended.
void stroke_innerside(vectorgraphic* v, const u32* words, u32 count, const i32* start, const i32* first,
                      const i32* beforelast, const i32* last, i32 distance);
// The lines p0-p1 and p2-p3 (fix4) each moved by distance to the left of
// their direction (clockwise on screen: outward for a clockwise path) and
// intersected; false for parallel lines. The point is 16.16, rounded to the
// nearest unit and clamped to the range that the list's points can hold.
bool stroke_intersect(const i32* p0, const i32* p1, const i32* p2, const i32* p3, i32 distance, i32* x16, i32* y16);
// Reverses the points of the line commands between the command at word index
// from and the list's last command.
void stroke_reverse(vectorgraphic* v, u32 from);
