// strbuf: writing the text to a file.
#include "runtime/strbuf.h"

bool strbuf_save(strbuf* sb, const char* path)
{
    (void)path;
    if (!sb->buf)
        return false;
    return false;
}
