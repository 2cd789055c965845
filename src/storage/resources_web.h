// The browser build's archive (resources_wasm.cpp): the page has no archive
// of its own but a cache of the files it asked the server for. The usual
// resources calls read the cache; a name that is not there yet is asked for
// once and reads as missing until its answer comes (resources_webput). The
// cache belongs to the page and keeps its files for the page's life.
#pragma once
#include "runtime/memory.h"
#include "runtime/types.h"

// The memory the cache keeps its files in; before any other call.
void resources_webinit(memory* m);
void resources_webfree();
// The server's answer for name: found 0 marks it missing for good.
// False when memory is refused (the name stays asked for).
bool resources_webput(const char* name, u32 found, const u8* data, u32 len);
// 1 when the file is in the cache, 0 when the server had no such file, -1
// while it is asked for (or was never asked).
i32 resources_webstate(const char* name);
