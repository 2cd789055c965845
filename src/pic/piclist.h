// piclist: a controller image as one readable line per instruction, with the
// absolute offsets of every jump target. The listing stops after "program
// end" (constant data follows) or at the first byte that is no instruction.
#pragma once
#include "runtime/types.h"

struct strbuf;

void piclist_image(const u8* image, u32 len, strbuf* out);
