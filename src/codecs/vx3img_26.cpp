// vx3img 26: the block-DCT file of a 4411 picture. Each plane is transformed,
// quantised with 8 q', DC-predicted and written with the block coefficient
// byte code; the header holds q' and the byte lengths of the first two planes.
#include <cstring>

#include "codecs/dct.h"
#include "codecs/vx3img_local.h"
#include "image/image.h"
#include "runtime/memory.h"

namespace {

// Sample width and height of one plane, and the byte offset of its first sample in the 4411
// picture.
struct plane26 {
  u32 w, h, off;
};

// Lists the planes in file order: Y, the plane at voff, then the one at uoff. Writer and reader
// both take the order from here, so the header's two lengths mean the same planes to both. Chroma
// sizes round down: a width of 5 gives 2.
void planes26(u32 w, u32 h, plane26* p) {
  const yuv420layout l = yuv420_layout(w, h);
  p[0] = {w, h, 0};
  p[1] = {w / 2, h / 2, l.voff};
  p[2] = {w / 2, h / 2, l.uoff};
}

}  // namespace

bool vx3img_write26(vx3imgcodec* c, u8* out, u32 cap, u32* outlen, const u8* planes, u32 w, u32 h, u32 quality) {
  const u32 q = dct_quantiser(quality);
  if (!vx3img_startheader(out, cap, 26, w, h)) return false;
  vx3img_put16(out, 12, q);
  plane26 p[3];
  planes26(w, h, p);
  const u32 nblocks = dct_blockcount(w, h);
  i16* blocks = nullptr;
  // A block is 64 coefficients of 2 bytes, and the product below is taken in 32 bits, so a size
  // that would wrap is refused. The one buffer, sized for Y, serves the planes in turn, as the
  // chroma planes are no larger.
  if (u64(nblocks) * 128 > 0xFFFFFFFFu) return false;
  if (nblocks != 0) {
    blocks = static_cast<i16*>(memory_tmalloc(c->memory, nblocks * 128));
    if (blocks == nullptr) return false;
  }
  dctctx ctx;
  dctctx_init(&ctx);
  const u8* end = out + cap;
  u8* o = out + VX3IMG_HEADER;
  bool ok = true;
  for (u32 i = 0; i < 3 && ok; i++) {
    const u32 n = dct_blockcount(p[i].w, p[i].h);
    // dct_encodeblocks is given no end pointer, so room is tested first, at 128 bytes a block. A
    // failure leaves the loop instead of returning, so that the context and the buffer are still
    // released.
    ok = vx3img_room(o, end, u64(n) * 128);
    if (!ok) break;
    dct_encodeplane(&ctx, planes + p[i].off, p[i].w, p[i].h, blocks, static_cast<i32>(8 * q), 0);
    const u32 bytes = dct_encodeblocks(&ctx, blocks, o, n, 0, nullptr);
    o += bytes;
    // Lengths, not offsets, go to 22 and 26. The third plane needs none, as it runs to the file's
    // end.
    if (i < 2) vx3img_put32(out, 22 + 4 * i, bytes);
  }
  dctctx_free(&ctx);
  if (blocks != nullptr) memory_tfree(c->memory, blocks);
  if (!ok) return false;
  *outlen = static_cast<u32>(o - out);
  return true;
}

bool vx3img_read26to4411(vx3imgcodec* c, const u8* file, u32 len, u8* planes, u64 blocksize) {
  u32 w, h;
  if (!vx3img_begin(file, len, &w, &h) || yuv420_layout(w, h).total > blocksize) return false;
  const u32 q = vx3img_get16(file, 12);
  // Each plane's stream ends where the header says the next begins.
  const u64 start[4] = {VX3IMG_HEADER, VX3IMG_HEADER + u64(vx3img_get32(file, 22)),
                        VX3IMG_HEADER + u64(vx3img_get32(file, 22)) + vx3img_get32(file, 26), len};
  // The sums are 64-bit and add unsigned lengths, so this one test also keeps start[1] within the
  // file and the four positions in ascending order.
  if (start[2] > len) return false;
  plane26 p[3];
  planes26(w, h, p);
  const u32 nblocks = dct_blockcount(w, h);
  if (nblocks == 0) return true;
  if (u64(nblocks) * 128 > 0xFFFFFFFFu) return false;
  i16* blocks = static_cast<i16*>(memory_tmalloc(c->memory, nblocks * 128));
  if (blocks == nullptr) return false;
  dctctx ctx;
  dctctx_init(&ctx);
  bool ok = true;
  for (u32 i = 0; i < 3 && ok; i++) {
    const u32 n = dct_blockcount(p[i].w, p[i].h);
    ok = dct_decodeblocksdc(&ctx, file + start[i], file + start[i + 1], blocks, n, 0) != nullptr;
    if (ok) dct_decodeplane(&ctx, blocks, p[i].w, p[i].h, planes + p[i].off, q);
  }
  dctctx_free(&ctx);
  memory_tfree(c->memory, blocks);
  return ok;
}

bool vx3img_read26(vx3imgcodec* c, const u8* file, u32 len, u32* pixels, u64 blocksize) {
  u32 w, h;
  if (!vx3img_begin(file, len, &w, &h) || vx3img_bytes32(w, h) > blocksize) return false;
  const yuv420layout l = yuv420_layout(w, h);
  if (l.total == 0) return true;
  if (l.total > 0xFFFFFFFFu) return false;
  u8* planes = static_cast<u8*>(memory_tmalloc(c->memory, static_cast<u32>(l.total)));
  if (planes == nullptr) return false;
  const bool ok = vx3img_read26to4411(c, file, len, planes, l.total);
  if (ok) {
    image_yuv420torgb(planes, w, h, pixels);
    // An odd last column or row takes the nearest chroma sample; a picture
    // one pixel wide or high has none and stays grey.
    const u32 cw = w / 2, ch = h / 2;
    auto edge = [&](u32 x, u32 y) {
      i32 cr = 0, cb = 0;
      if (cw != 0 && ch != 0) {
        // In a picture 5 wide cw is 2, so column 4 gives x / 2 = 2, past the last sample, and
        // takes chroma column 1.
        const u64 ci = u64(y / 2 < ch ? y / 2 : ch - 1) * l.cstride + (x / 2 < cw ? x / 2 : cw - 1);
        cr = planes[l.voff + ci] - 128;
        cb = planes[l.uoff + ci] - 128;
      }
      pixels[u64(y) * w + x] = image_ycbcrtorgb(planes[u64(y) * w + x], cr, cb);
    };
    if (w & 1)
      for (u32 y = 0; y < h; y++) edge(w - 1, y);
    if (h & 1)
      for (u32 x = 0; x < w; x++) edge(x, h - 1);
  }
  memory_tfree(c->memory, planes);
  return ok;
}
