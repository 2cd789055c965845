// Video key-frame groups for tests and benchmarks (the program itself has
// no writer): planes are coded with the block-DCT plane coder without DC
// prediction, then with the block byte code; deltas are the differences of
// the quantised coefficients, so a block that does not change is an end of
// block alone.
#pragma once
#include <functional>
#include <vector>

#include "runtime/types.h"

using videobytes = std::vector<u8>;
using videocoefs = std::vector<i16>;
// The Y, U and V planes of a frame (Y w x h, U and V (w/2) x (h/2)).
using videoplanes = std::vector<videobytes>;

// A smooth picture moving with t.
videoplanes videogroup_planes(u32 w, u32 h, u32 t);
// Quantised coefficient planes of a frame (absolute DC values).
std::vector<videocoefs> videogroup_coefs(u32 w, u32 h, u32 q, const videoplanes& planes);
// One frame: the 32-byte header, then the three streams.
videobytes videogroup_frame(u32 w, u32 h, u32 q, const std::vector<videocoefs>& c);
// The size table and the frames back to back.
videobytes videogroup_pack(const std::vector<videobytes>& frames);
// A group of n frames: a key frame and deltas of the pictures make(t);
// all, when given, receives every frame's coefficient planes.
videobytes videogroup_build(u32 w, u32 h, u32 q, u32 n, const std::function<videoplanes(u32)>& make,
                            std::vector<std::vector<videocoefs>>* all = nullptr);
// The same of videogroup_planes.
videobytes videogroup_make(u32 w, u32 h, u32 q, u32 n, std::vector<std::vector<videocoefs>>* all = nullptr);
