// The length and distance tables of deflate data, shared by the compressor
// and the inflater.
#pragma once
#include "runtime/types.h"

// Entry i belongs to length symbol 257 + i and holds the shortest match length of that symbol; the
// extra bits add to it. Length 20 is entry 12: base 19 plus extra value 1.
inline constexpr u16 zcode_lenbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
// Entry 27 could reach 227 + 31 = 258, yet 258 has its own last entry with no extra bits.
inline constexpr u8 zcode_lenextra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by the distance symbol itself.
inline constexpr u16 zcode_distbase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                           33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                           1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
// The last entry reaches 24577 + 8191 = 32768, the full deflate window.
inline constexpr u8 zcode_distextra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                           6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
