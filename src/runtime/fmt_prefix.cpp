// fmt: the trace prefix of "%D".
#include "runtime/fmt.h"

u32 fmt_traceprefix(char* dst, u32 size)
{
    if (!dst || size == 0)
        return 0;
    dst[0] = 0;
    return 0;
}
