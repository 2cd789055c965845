// gif read: the frame walk and the LZW decoder. Every table entry is made
// as soon as its code is read (its last byte is the next code's first), so
// a code equal to the newest entry needs no special case and the code width
// grows when the next entry number passes 2^width.
#include <cstring>

#include "codecs/gif.h"
#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "storage/fileutil.h"

namespace {

inline u32 le16(const u8* p) { return u32(p[0]) | u32(p[1]) << 8; }

enum : u32 { GIF_PALETTESBYTES = 8192 + 3 * GIF_MAXFRAMES };

// n opaque palette entries from RGB triples.
void readpalette(const u8* p, u32 n, u32* pal) {
  for (u32 i = 0; i < n; i++) pal[i] = 0xFF000000u | u32(p[3 * i]) << 16 | u32(p[3 * i + 1]) << 8 | p[3 * i + 2];
}

// Steps over data sub-blocks from pos to the 0-length one; the position
// after it, or len when the data ends first.
u64 skipblocks(const u8* d, u64 len, u64 pos) {
  while (pos < len) {
    const u32 n = d[pos];
    pos += 1 + u64(n);
    if (n == 0) return pos;
  }
  return len;
}

// Bytes in the data sub-blocks from pos to the 0-length one, inside the file.
u64 databytes(const u8* d, u64 len, u64 pos) {
  u64 n = 0;
  while (pos < len && d[pos] != 0) {
    const u64 end = pos + 1 + u64(d[pos]);
    n += (end < len ? end : len) - (pos + 1);
    pos = end;
  }
  return n;
}

// Records each frame's offset, and the transparent index and disposal
// method of the graphic control extension before it (one extension serves
// the frame after it), and counts the frames' LZW data.
void walk(gifcodec* gif, u64 pos) {
  const u8* d = gif->data;
  const u64 len = gif->length;
  u32 transparent = GIF_OPAQUE, disposal = 0;
  while (pos < len) {
    const u32 b = d[pos];
    if (b == 0x3B) return;
    if (b == 0x2C) {
      if (gif->framecount == GIF_MAXFRAMES || pos + 11 > len) return;
      gif->transparentof[gif->framecount] = static_cast<u16>(transparent);
      gif->disposalof[gif->framecount] = static_cast<u8>(disposal);
      gif->frameoffsets[gif->framecount++] = static_cast<u32>(pos);
      transparent = GIF_OPAQUE;
      disposal = 0;
      const u32 flags = d[pos + 9];
      pos += 10;
      if (flags & 0x80) pos += 3 * (u64(2) << (flags & 7));
      gif->lzwbytes += static_cast<u32>(databytes(d, len, pos + 1));
      pos = skipblocks(d, len, pos + 1);
    } else if (b == 0x21) {
      // Graphic control: block size 4, flags (disposal in bits 2-4,
      // transparency in bit 0), delay, transparent index.
      if (pos + 7 <= len && d[pos + 1] == 0xF9 && d[pos + 2] >= 4) {
        disposal = (d[pos + 3] >> 2) & 7;
        if ((d[pos + 3] & 1) != 0) {
          transparent = d[pos + 6];
          gif->transparency = 1;
        }
      }
      pos = skipblocks(d, len, pos + 2);
    } else {
      // The frames before it are the file: not a refusal, but worth a look.
      dbg_printf_i("gif descriptor %02x\n", static_cast<i32>(b));
      dbg_dumpmem(d + pos, static_cast<i32>(len - pos < 256 ? len - pos : 256));
      return;
    }
  }
}

}  // namespace

bool gif_open(gifcodec* gif, const u8* data) {
  const u32 len = gif->length;
  if (data == nullptr || len < 13 || memcmp(data, "GIF", 3) != 0) {
    if (data == nullptr || len < 13)
      dbg_printf_i("gif file of %d bytes: no header\n", static_cast<i32>(data != nullptr ? len : 0));
    else
      dbg_println("gif signature missing");
    gif_close(gif);
    return false;
  }
  if (gif->palettes == nullptr) gif->palettes = static_cast<u32*>(memory_tmallocz(gif->memory, GIF_PALETTESBYTES));
  if (gif->palettes == nullptr) {
    gif_close(gif);
    return false;
  }
  gif->palette = gif->palettes;
  gif->localpalette = gif->palettes + 256;
  gif->frameoffsets = gif->palettes + 512;
  gif->transparentof = reinterpret_cast<u16*>(gif->palettes + 512 + GIF_MAXFRAMES);
  gif->disposalof = reinterpret_cast<u8*>(gif->transparentof + GIF_MAXFRAMES);
  gif->transparency = 0;
  gif->data = data;
  gif->width = le16(data + 6);
  gif->height = le16(data + 8);
  gif->background = data[11];
  gif->framecount = 0;
  gif->lzwbytes = 0;
  u64 pos = 13;
  gif->hasglobal = (data[10] & 0x80) != 0;
  if (gif->hasglobal) {
    const u32 n = 2u << (data[10] & 7);
    if (13 + 3 * u64(n) <= len) readpalette(data + 13, n, gif->palette);
    pos += 3 * u64(n);
  }
  walk(gif, pos);
  return true;
}

bool gif_openmem(gifcodec* gif, const u8* data, u32 length) {
  gif_close(gif);
  gif->length = data != nullptr ? length : 0;
  return gif_open(gif, data);
}

bool gif_openfile(gifcodec* gif, const char* path) {
  gif_close(gif);
  // Read whole, never mapped: frames are drawn long after the open, and a
  // mapped page that another program cut away would end the process then.
  // A file cut while it was read walks as the bytes that were read.
  u32 len = 0;
  gif->loaded = reinterpret_cast<u8*>(file_loadlen(gif->memory, path, &len));
  if (gif->loaded == nullptr) return false;
  gif->length = len;
  return gif_open(gif, gif->loaded);
}

u32 gif_getcode(gifcodec* gif) {
  const u8* end = gif->data + gif->length;
  while (gif->bitcount < gif->codewidth) {
    if (gif->blockleft == 0) {
      if (gif->readptr >= end || *gif->readptr == 0) return 0xFFFFFFFFu;
      gif->blockleft = *gif->readptr++;
    }
    if (gif->readptr >= end) return 0xFFFFFFFFu;
    gif->bitbuffer |= u32(*gif->readptr++) << gif->bitcount;
    gif->bitcount += 8;
    gif->blockleft--;
  }
  const u32 code = gif->bitbuffer & ((1u << gif->codewidth) - 1);
  gif->bitbuffer >>= gif->codewidth;
  gif->bitcount -= gif->codewidth;
  return code;
}

namespace {

struct lzwentry {
  u32 pos;
  u32 len;
};

// Decodes the frame's codes into out (cap indices); the count written.
u32 lzwdecode(gifcodec* gif, u32 mincode, u8* out, u32 cap, lzwentry* table) {
  const u32 clear = 1u << mincode, stop = clear + 1;
  u32 next = clear + 2, written = 0;
  gif->codewidth = static_cast<u8>(mincode + 1);
  for (u32 n = 0; n < 10000000; n++) {
    const u32 code = gif_getcode(gif);
    if (code == 0xFFFFFFFFu || code == stop) break;
    if (code == clear) {
      next = clear + 2;
      gif->codewidth = static_cast<u8>(mincode + 1);
      continue;
    }
    if (code >= next) break;
    u32 pos, len;
    if (code < clear) {
      pos = written;
      len = 1;
      if (written >= cap) break;
      out[written] = static_cast<u8>(code);
    } else {
      const lzwentry e = table[code];
      if (u64(written) + e.len > cap) break;
      // Forward, byte by byte: the newest entry's last byte is its own first.
      for (u32 i = 0; i < e.len; i++) out[written + i] = out[e.pos + i];
      pos = written;
      len = e.len;
    }
    if (next < 4096) {
      table[next] = {pos, len + 1};
      next++;
      if (next > (1u << gif->codewidth) && gif->codewidth < 12) gif->codewidth++;
    }
    written += len;
  }
  return written;
}

// The picture row of the k-th stored row of an interlaced frame of h rows.
u32 interlacedrow(u32 k, u32 h) {
  const u32 p1 = (h + 7) / 8, p2 = (h + 3) / 8, p3 = (h + 1) / 4;
  if (k < p1) return 8 * k;
  k -= p1;
  if (k < p2) return 8 * k + 4;
  k -= p2;
  if (k < p3) return 4 * k + 2;
  return 2 * (k - p3) + 1;
}

// The most indices n bytes of LZW codes can give: a code of b bits stands
// for at most 2^b of them, so 4096 per 12 bits.
inline u64 mostindices(u64 bytes) { return bytes * 8 * 4096 / 12; }

// What a new screen and a frame restored to the background hold.
u32 backgroundof(const gifcodec* gif) {
  return gif->transparency ? 0 : gif->hasglobal ? gif->palette[gif->background & 255] : 0;
}

// Frame k's rectangle clipped to the image: x0, y0, x1, y1 (empty when x0 == x1).
void frameclip(const gifcodec* gif, const image* im, u32 k, u32* r) {
  const u8* d = gif->data + gif->frameoffsets[k];
  const u32 left = le16(d + 1), top = le16(d + 3);
  r[0] = left < im->width ? left : im->width;
  r[1] = top < im->height ? top : im->height;
  r[2] = left + le16(d + 5) < im->width ? left + le16(d + 5) : im->width;
  r[3] = top + le16(d + 7) < im->height ? top + le16(d + 7) : im->height;
  if (r[2] < r[0] || r[3] < r[1]) r[2] = r[0], r[3] = r[1];
}

// The area r of a 32-bit image to or from buf (rows of r's width).
void copyarea(image* im, const u32* r, u32* buf, bool save) {
  const u32 w = r[2] - r[0];
  for (u32 y = r[1]; y < r[3]; y++) {
    u32* row = image_pix32(im) + u64(y) * im->width + r[0];
    u32* b = buf + u64(y - r[1]) * w;
    memcpy(save ? b : row, save ? row : b, u64(w) * 4);
  }
}

// Frame k's disposal, before the next frame is drawn.
void dispose(gifcodec* gif, image* im, u32 k) {
  u32 r[4];
  frameclip(gif, im, k, r);
  if (gif->disposalof[k] == 2) {
    const u32 back = backgroundof(gif);
    for (u32 y = r[1]; y < r[3]; y++)
      for (u32 x = r[0]; x < r[2]; x++) image_pix32(im)[u64(y) * im->width + x] = back;
  } else if (gif->disposalof[k] == 3 && gif->saved != nullptr) {
    copyarea(im, r, gif->saved, false);
  }
  if (gif->saved != nullptr) memory_tfree(gif->memory, gif->saved);
  gif->saved = nullptr;
}

// Why a frame is not drawn, and the line that says so.
enum gifdraw : u8 { GIFDRAW_OK, GIFDRAW_PALETTE, GIFDRAW_EMPTY, GIFDRAW_NODATA, GIFDRAW_CODESIZE, GIFDRAW_MEMORY };
const char* const kDrawRefusals[] = {
    "",
    "gif frame %d: its colour table runs past the file's end\n",
    "gif frame %d has no pixels\n",
    "gif frame %d: no picture data in the file\n",
    "gif frame %d: LZW code size out of range\n",
    nullptr,  // the memory manager has said it
};

// Draws frame index over what the image holds.
gifdraw drawframe(gifcodec* gif, image* im, u32 index) {
  gif->draws++;
  const u32 transparent = gif->transparentof[index];
  const u8* d = gif->data;
  const u64 len = gif->length;
  u64 pos = gif->frameoffsets[index];
  const u32 left = le16(d + pos + 1), top = le16(d + pos + 3), fw = le16(d + pos + 5), fh = le16(d + pos + 7);
  const u32 flags = d[pos + 9];
  pos += 10;
  const u32* pal = gif->palette;
  if (flags & 0x80) {
    const u32 n = 2u << (flags & 7);
    if (pos + 3 * u64(n) > len) return GIFDRAW_PALETTE;
    memset(gif->localpalette, 0, 1024);
    readpalette(d + pos, n, gif->localpalette);
    pal = gif->localpalette;
    pos += 3 * u64(n);
  }
  if (fw == 0 || fh == 0) return GIFDRAW_EMPTY;
  if (pos >= len) return GIFDRAW_NODATA;
  const u32 mincode = d[pos];
  if (mincode < 1 || mincode > 11) return GIFDRAW_CODESIZE;
  if (gif->disposalof[index] == 3) {
    // What the frame covers, for its disposal to give back.
    u32 r[4];
    frameclip(gif, im, index, r);
    // Inside the image, which the pixel cap keeps far below 4 GB.
    const u64 bytes = 4 * u64(r[2] - r[0]) * (r[3] - r[1]) + 4;
    gif->saved = static_cast<u32*>(memory_tmalloc(gif->memory, static_cast<u32>(bytes)));
    if (gif->saved != nullptr) copyarea(im, r, gif->saved, true);
  }
  const u64 most = mostindices(databytes(d, len, pos + 1));
  const u32 cap = static_cast<u32>((u64(fw) * fh < most ? u64(fw) * fh : most) + 100);
  u8* out = static_cast<u8*>(memory_tmalloc(gif->memory, cap));
  lzwentry* table = static_cast<lzwentry*>(memory_tmallocz(gif->memory, 4096 * sizeof(lzwentry)));
  if (out == nullptr || table == nullptr) {
    if (out != nullptr) memory_tfree(gif->memory, out);
    if (table != nullptr) memory_tfree(gif->memory, table);
    return GIFDRAW_MEMORY;
  }
  gif->readptr = d + pos + 1;
  gif->blockleft = 0;
  gif->bitbuffer = gif->bitcount = 0;
  const u32 got = lzwdecode(gif, mincode, out, cap, table);
  const bool interlaced = (flags & 0x40) != 0;
  const u32 rows = got / fw + (got % fw != 0);
  const bool direct = image_is32(im->fmt);
  for (u32 k = 0; k < rows && k < fh; k++) {
    const u32 y = top + (interlaced ? interlacedrow(k, fh) : k);
    if (y >= im->height) continue;
    const u8* src = out + u64(k) * fw;
    const u32 count = k == got / fw ? got % fw : fw;
    if (direct) {
      u32* row = image_pix32(im) + u64(y) * im->width;
      for (u32 x = 0; x < count && left + x < im->width; x++)
        if (src[x] != transparent) row[left + x] = pal[src[x]];
    } else {
      for (u32 x = 0; x < count; x++)
        if (src[x] != transparent) image_setpixel(im, static_cast<i32>(left + x), static_cast<i32>(y), pal[src[x]]);
    }
  }
  memory_tfree(gif->memory, table);
  memory_tfree(gif->memory, out);
  return GIFDRAW_OK;
}

inline u32 isqrt(u32 n) {
  u32 r = 0;
  while ((r + 1) * (r + 1) <= n) r++;
  return r;
}

}  // namespace

bool gif_decodeframe(gifcodec* gif, image* im, u32 index) {
  if (gif->data == nullptr) {
    dbg_println("gif no file open");
    return false;
  }
  if (index >= gif->framecount) {
    dbg_printf_ii("gif frame %d of a file of %d frames\n", static_cast<i32>(index), static_cast<i32>(gif->framecount));
    return false;
  }
  if (gif->width == 0 || gif->height == 0) {
    dbg_printf_ii("gif screen %dx%d is empty\n", static_cast<i32>(gif->width), static_cast<i32>(gif->height));
    return false;
  }
  // Every pixel of the screen is background but those its frames' codes
  // give. A small frame on a larger screen is legal, so a megapixel of
  // background (4 MB to clear) is taken whatever the data; beyond it the
  // screen must be what the LZW data could give, comments and bytes after
  // the trailer not counted.
  const u64 pixels = u64(gif->width) * gif->height;
  if (pixels > GIF_SCREENFREE + mostindices(gif->lzwbytes)) {
    dbg_printf_iii("gif screen %dx%d beyond what %d bytes of picture data give\n", static_cast<i32>(gif->width),
                   static_cast<i32>(gif->height), static_cast<i32>(gif->lzwbytes));
    return false;
  }
  const bool fresh = im->width != gif->width || im->height != gif->height || im->pixels == nullptr;
  if (fresh)
    image_create(im, gif->width, gif->height, gif->hasglobal || gif->transparency ? PIXFMT_8888 : PIXFMT_888, 0);
  if (im->pixels == nullptr) return false;
  const bool is32 = image_is32(im->fmt);
  // What the image holds is this file's frames 0 to drawn - 1 only while
  // nothing else has been drawn into its block; frame 0, the usual first
  // call for a new image (whose block may be an old one's), is always drawn
  // on the background.
  const bool kept = !fresh && is32 && gif->drawnto == im->pixels && gif->drawn > 0 && index > 0;
  if (kept && index + 1 == gif->drawn) return gif->drawnok != 0;
  u32 snapto = 0;  // a frame before which to keep the picture (0: none)
  bool disposed = false;
  if (!kept || index < gif->drawn) {
    if (gif->saved != nullptr) memory_tfree(gif->memory, gif->saved);
    gif->saved = nullptr;
    if (is32 && gif->snapshot != nullptr && gif->snapat <= index) {
      memcpy(image_pix32(im), gif->snapshot, 4 * pixels);
      gif->drawn = gif->snapat;
      disposed = true;
    } else {
      // The block may hold another picture, and frame 0 draws on nothing before it.
      image_clear(im, backgroundof(gif));
      gif->drawn = 0;
    }
    // Frames asked for further and further back (an animation played
    // backwards) start from a picture kept about the root of the frame count
    // before this one, so that each costs that many frames, not all before it.
    const u32 step = isqrt(gif->framecount) + 1;
    if (is32 && index > gif->drawn + step) snapto = index - step;
  }
  gif->drawnto = im->pixels;
  gifdraw got = GIFDRAW_OK;
  for (u32 k = gif->drawn; k <= index; k++) {
    if (k > 0 && is32 && !(disposed && k == gif->drawn)) dispose(gif, im, k - 1);
    if (k == snapto) {
      if (gif->snapshot == nullptr)
        gif->snapshot = static_cast<u32*>(memory_tmalloc(gif->memory, static_cast<u32>(4 * pixels)));
      if (gif->snapshot != nullptr) {
        memcpy(gif->snapshot, image_pix32(im), 4 * pixels);
        gif->snapat = k;
      }
    }
    got = drawframe(gif, im, k);
  }
  gif->drawn = index + 1;
  gif->drawnok = got == GIFDRAW_OK;
  if (got != GIFDRAW_OK && kDrawRefusals[got] != nullptr) dbg_printf_i(kDrawRefusals[got], static_cast<i32>(index));
  return got == GIFDRAW_OK;
}
