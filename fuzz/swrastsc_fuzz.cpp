// Feeds arbitrary bytes to the compositor as a command list (u16 words with
// their count), once over a 64 x 48 frame of 888 and once of 565. The owner
// delivers small images of every source format, sized from their ids, each
// on a buffer of exactly its size, so that a read or write past any image or
// the frame is caught.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "graphics/swrastsc.h"
#include "image/image.h"

namespace {

constexpr u32 kFormats[] = {8, 565, 888, 1565, 1888, 8888};
constexpr u32 kImages = 48;

struct bankimage {
  image im;
  void* block;
};
bankimage g_bank[kImages];
std::string g_texts[kImages];

size_t exactsize(u32 fmt, u32 w, u32 h) {
  size_t n = static_cast<size_t>(w) * h;
  switch (fmt) {
    case 8: return ((n + 15) & ~size_t(15)) + 1024;
    case 565: return 2 * n;
    default: return 4 * n;
  }
}

void setup() {
  memory* m = fuzz_memory();
  for (u32 id = 0; id < kImages; id++) {
    u32 fmt = kFormats[id % 6], w = 1 + (id * 7) % 23, h = 1 + (id * 5) % 17;
    bankimage* b = &g_bank[id];
    size_t n = exactsize(fmt, w, h);
    b->block = malloc(n);
    u8* p = static_cast<u8*>(b->block);
    for (size_t i = 0; i < n; i++) p[i] = static_cast<u8>(i * 37 + id * 11 + (i >> 5));
    image_init(&b->im, m);
    image_createonbuffer(&b->im, b->block, w, h, fmt);
    g_texts[id] = "cells " + std::to_string(id) + " \x21\x7F\xDF\xE0";
  }
}

void deliver(void*, swrastscrequest* req) {
  u32 k = (req->imageid + req->subid * 3) % (kImages + 5);
  if (k >= kImages) return;  // some images never come
  if (req->type == SCTYPE_TEXT) {
    req->text = reinterpret_cast<const u8*>(g_texts[k].data());
    req->textlen = static_cast<u32>(g_texts[k].size());
    req->colour = 0x00FFFFFF;
    return;
  }
  req->image = &g_bank[k].im;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static bool made = (setup(), true);
  (void)made;
  if (size > 65536) return 0;
  u32 count = static_cast<u32>(size / 2);
  u16* words = static_cast<u16*>(malloc(count ? count * 2 : 2));
  if (count) memcpy(words, data, count * 2);
  for (u32 fmt : {888u, 565u}) {
    u32 bpp = fmt == 888 ? 4 : 2;
    void* frame = malloc(64 * 48 * bpp);
    memset(frame, 0, 64 * 48 * bpp);
    swrastsc sc;
    swrastsc_initmem(&sc, fuzz_memory());
    sc.imagecallback = deliver;
    swrastsc_setdstraw(&sc, frame, fmt, 64, 48, 64 * bpp);
    swrastsc_run(&sc, words, count);
    // A second frame over the state the list left.
    swrastsc_setdstraw(&sc, frame, fmt, 64, 48, 64 * bpp);
    swrastsc_render(&sc);
    swrastsc_free(&sc);
    memory_tpurge(fuzz_memory());
    free(frame);
  }
  free(words);
  return 0;
}
