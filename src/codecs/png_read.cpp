// png read: the chunk walk, the format query and the decoders. Rows are
// unfiltered through two row buffers and handed to a store per layout, so
// the 32-bit layouts expand inside the block that is returned: the raw rows
// lie behind the place their pixels go (8888 at the block's start, 888 at
// (w-1)*h), and a row is read whole before its pixels are written.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

#include "codecs/png.h"
#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"
#include "storage/fileutil.h"
#include "storage/zstream.h"

void png_init(pngcodec* png, struct memory* m) {
  memset(png, 0, sizeof(*png));
  png->memory = m;
}

void png_free(pngcodec* png) {
  if (png->crctable != nullptr) memory_tfree(png->memory, png->crctable);
  if (png->raw != nullptr) memory_tfree(png->memory, png->raw);
  png_init(png, png->memory);
}

u8 png_paeth(u8 a, u8 b, u8 c) {
  const i32 pa = b > c ? b - c : c - b, pb = a > c ? a - c : c - a;
  const i32 s = i32(a) + b - 2 * c, pc = s < 0 ? -s : s;
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

namespace {

const u8 kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

inline u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

struct pngfile {
  const u8* ihdr;
  const u8* idat;
  u32 idatlen;
  u32 idatcount;
  u64 idattotal;
  const u8* plte;
  u32 pltelen;
  u32 w, h;
};

// Walks the chunks from offset 8 to IEND; false (with the reason's line)
// when a chunk passes the end, after 10000 chunks, or at IEND before IHDR.
bool walk(const u8* data, u32 len, pngfile* f) {
  memset(f, 0, sizeof(*f));
  u64 pos = 8;
  for (u32 n = 0; n < 10000; n++) {
    if (pos + 8 > len) {
      dbg_printf_i("png no IEND in the file's %d bytes\n", static_cast<i32>(len));
      return false;
    }
    const u32 clen = be32(data + pos);
    const u8* type = data + pos + 4;
    const u8* body = data + pos + 8;
    if (clen > len - pos - 8) {
      dbg_printf_ii("png chunk at %d runs %d bytes past the file's end\n", static_cast<i32>(pos),
                    static_cast<i32>(clen - (len - pos - 8)));
      return false;
    }
    if (memcmp(type, "IHDR", 4) == 0) {
      if (clen < 13) {
        dbg_printf_i("png IHDR of %d bytes\n", static_cast<i32>(clen));
        return false;
      }
      f->ihdr = body;
    } else if (memcmp(type, "IDAT", 4) == 0) {
      if (f->idatcount++ == 0) {
        f->idat = body;
        f->idatlen = clen;
      }
      f->idattotal += clen;
    } else if (memcmp(type, "PLTE", 4) == 0) {
      f->plte = body;
      f->pltelen = clen;
    } else if (memcmp(type, "IEND", 4) == 0) {
      if (f->ihdr == nullptr) {
        dbg_println("png IEND before IHDR");
        return false;
      }
      f->w = be32(f->ihdr);
      f->h = be32(f->ihdr + 4);
      return true;
    }
    pos += u64(clen) + 12;
  }
  dbg_println("png chunk limit: no IEND in 10000 chunks");
  return false;
}

// Sizes a decoder can take: 1 to 2^24 - 1 each, within the pixel cap, not
// interlaced; else false with the reason's line.
bool sizeok(u32 w, u32 h, const u8* ihdr) {
  if (w != 0 && h != 0 && (w >> 24) == 0 && (h >> 24) == 0 && u64(w) * h <= IMAGE_MAXPIXELS && ihdr[12] == 0)
    return true;
  if (ihdr[12] != 0)
    dbg_println("png interlaced");
  else
    dbg_printf_ii("png size %dx%d\n", static_cast<i32>(w), static_cast<i32>(h));
  return false;
}

// The image data as one stream: in place when there is one IDAT chunk, else
// copied together into a temporary block (*joined, given back by the caller).
const u8* joinidat(pngcodec* png, const u8* data, u32 len, const pngfile* f, u8** joined, u32* streamlen) {
  *joined = nullptr;
  if (f->idatcount <= 1) {
    *streamlen = f->idatlen;
    return f->idat;
  }
  if (f->idattotal > 0xFFFFF000u) return nullptr;
  u8* j = static_cast<u8*>(memory_tmalloc(png->memory, static_cast<u32>(f->idattotal)));
  if (j == nullptr) return nullptr;
  u64 pos = 8, used = 0;
  for (u32 n = 0; n < 10000 && pos + 8 <= len; n++) {
    const u32 clen = be32(data + pos);
    if (clen > len - pos - 8 || memcmp(data + pos + 4, "IEND", 4) == 0) break;
    if (memcmp(data + pos + 4, "IDAT", 4) == 0) {
      memcpy(j + used, data + pos + 8, clen);
      used += clen;
    }
    pos += u64(clen) + 12;
  }
  *joined = j;
  *streamlen = static_cast<u32>(used);
  return j;
}

// Unfilters h rows of n bytes (bpp bytes a pixel, each row led by its filter
// byte) and hands each row to store(r, row). False at a filter byte above 4.
template <class Store>
bool unfilter(const u8* raw, u32 h, u32 n, u32 bpp, u8* cur, u8* prev, Store store) {
  memset(prev, 0, n);
  for (u32 r = 0; r < h; r++) {
    const u8* src = raw + u64(r) * (n + 1);
    const u32 ft = src[0];
    src++;
    switch (ft) {
      case 0: memcpy(cur, src, n); break;
      case 1:
        for (u32 i = 0; i < n; i++) cur[i] = static_cast<u8>(src[i] + (i >= bpp ? cur[i - bpp] : 0));
        break;
      case 2:
        for (u32 i = 0; i < n; i++) cur[i] = static_cast<u8>(src[i] + prev[i]);
        break;
      case 3:
        for (u32 i = 0; i < bpp && i < n; i++) cur[i] = static_cast<u8>(src[i] + (prev[i] >> 1));
        for (u32 i = bpp; i < n; i++) cur[i] = static_cast<u8>(src[i] + ((u32(cur[i - bpp]) + prev[i]) >> 1));
        break;
      case 4:
        for (u32 i = 0; i < bpp && i < n; i++) cur[i] = static_cast<u8>(src[i] + prev[i]);
        for (u32 i = bpp; i < n; i++)
          cur[i] = static_cast<u8>(src[i] + png_paeth(cur[i - bpp], prev[i], prev[i - bpp]));
        break;
      default: dbg_printf_ii("png filter %d in row %d\n", static_cast<i32>(ft), static_cast<i32>(r)); return false;
    }
    store(r, cur);
    u8* t = prev;
    prev = cur;
    cur = t;
  }
  return true;
}

// R, G, B, A bytes to 0xAARRGGBB.
void store8888(u32* dst, const u8* row, u32 w) {
  u32 i = 0;
#if defined(__SSE2__)
  const __m128i ga = _mm_set1_epi32(static_cast<int>(0xFF00FF00u)), lo = _mm_set1_epi32(0xFF);
  for (; i + 4 <= w; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * i));
    const __m128i s = _mm_or_si128(_mm_and_si128(v, ga), _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 16), lo),
                                                                      _mm_slli_epi32(_mm_and_si128(v, lo), 16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), s);
  }
#endif
  for (; i < w; i++) {
    const u8* p = row + 4 * i;
    dst[i] = u32(p[3]) << 24 | u32(p[0]) << 16 | u32(p[1]) << 8 | p[2];
  }
}

u32 rowbytes(u32 fmt, u32 w) {
  switch (fmt) {
    case PIXFMT_8888: return 4 * w;
    case PIXFMT_888: return 3 * w;
    case PIXFMT_1: return (w + 7) / 8;
    default: return w;
  }
}

// Whether the header's bit depth and colour type are what the layout holds:
// a grey file gives the indices of 8 and 1 too (its palette is the ramp), a
// palette file only with its PLTE. False with the reason's line.
bool fits(const pngfile* f, u32 fmt) {
  const u32 depth = f->ihdr[8], ct = f->ihdr[9];
  bool ok = false;
  switch (fmt) {
    case PIXFMT_8888: ok = depth == 8 && ct == 6; break;
    case PIXFMT_888: ok = depth == 8 && ct == 2; break;
    case PIXFMT_80: ok = depth == 8 && ct == 0; break;
    case PIXFMT_8:
    case PIXFMT_1:
      ok = depth == (fmt == PIXFMT_8 ? 8u : 1u) && (ct == 0 || ct == 3);
      if (ok && ct == 3 && f->plte == nullptr) {
        dbg_println("png palette file without PLTE");
        return false;
      }
      break;
    default: break;
  }
  if (!ok)
    dbg_printf_iii("png depth %d colour type %d is not fmt %d\n", static_cast<i32>(depth), static_cast<i32>(ct),
                   static_cast<i32>(fmt));
  return ok;
}

// Whether the image data could inflate to the rows at all.
bool canhold(const pngfile* f, u32 fmt) {
  const u64 need = u64(f->h) * (rowbytes(fmt, f->w) + 1);
  if (need <= png_mostinflated(f->idattotal)) return true;
  dbg_printf_ii("png image data of %d bytes cannot hold %d bytes of rows\n", static_cast<i32>(f->idattotal),
                static_cast<i32>(need > 0x7FFFFFFF ? 0x7FFFFFFF : need));
  return false;
}

// The palette of an index layout (max entries): PLTE's complete triples, or
// for a grey file the grey of each index at its depth; the rest stays 0.
void palettefrom(const pngfile* f, u32* pal, u32 max) {
  if (f->ihdr[9] == 0) {
    const u32 top = (1u << f->ihdr[8]) - 1;
    for (u32 i = 0; i <= top && i < max; i++) pal[i] = (i * 255 / top) * 0x010101u;
    return;
  }
  const u32 n = f->plte != nullptr ? f->pltelen / 3 : 0;
  for (u32 i = 0; i < n && i < max; i++) {
    const u8* p = f->plte + 3 * i;
    pal[i] = u32(p[0]) << 16 | u32(p[1]) << 8 | p[2];
  }
}

// Inflates exactly h rows into dst (cap bytes) and unfilters them into out.
// For the 32-bit layouts out may be the block that holds dst. The room past
// the rows tells data after them from damage, as far as it reaches.
bool inflaterows(pngcodec* png, const u8* stream, u32 streamlen, u32 fmt, u32 w, u32 h, u8* dst, u64 cap, u8* out) {
  const u32 n = rowbytes(fmt, w);
  const u64 need = u64(h) * (n + 1);
  if (need > cap || need > 0xFFFFFFFFu) return false;
  zstream zs;
  zstream_init(&zs, png->memory);
  u32 got = streamlen;
  const u8* ok = inflate_into(&zs, stream, &got, dst, static_cast<u32>(cap < 0xFFFFFFFFu ? cap : 0xFFFFFFFFu));
  zstream_reset(&zs);
  if (ok == nullptr) {
    dbg_printf_i("png image data damaged, or more than %d bytes past its rows\n", static_cast<i32>(cap - need));
    return false;
  }
  if (got != need) {
    dbg_printf_ii(got < need ? "png image data short: %d of %d bytes\n" : "png data after the rows: %d of %d bytes\n",
                  static_cast<i32>(got), static_cast<i32>(need));
    return false;
  }
  u8* rows = static_cast<u8*>(memory_tmalloc(png->memory, 2 * n));
  if (rows == nullptr) return false;
  const u32 bpp = fmt == PIXFMT_8888 ? 4 : fmt == PIXFMT_888 ? 3 : 1;
  bool done;
  if (fmt == PIXFMT_8888) {
    u32* px = reinterpret_cast<u32*>(out);
    done = unfilter(dst, h, n, bpp, rows, rows + n, [&](u32 r, const u8* row) { store8888(px + u64(r) * w, row, w); });
  } else if (fmt == PIXFMT_888) {
    u32* px = reinterpret_cast<u32*>(out);
    done = unfilter(dst, h, n, bpp, rows, rows + n, [&](u32 r, const u8* row) {
      u32* d = px + u64(r) * w;
      for (u32 i = 0; i < w; i++) d[i] = u32(row[3 * i]) << 16 | u32(row[3 * i + 1]) << 8 | row[3 * i + 2];
    });
  } else {
    done = unfilter(dst, h, n, bpp, rows, rows + n, [&](u32 r, const u8* row) { memcpy(out + u64(r) * n, row, n); });
  }
  memory_tfree(png->memory, rows);
  return done;
}

// Decodes into a block laid out for fmt. The 32-bit layouts inflate inside
// it; the others through a temporary block of raw rows.
bool decodeinto(pngcodec* png, const pngfile* f, const u8* stream, u32 streamlen, u32 fmt, u8* out, u64 cap) {
  const u32 w = f->w, h = f->h;
  if (fmt == PIXFMT_8888) return inflaterows(png, stream, streamlen, fmt, w, h, out, cap, out);
  if (fmt == PIXFMT_888) {
    const u64 off = u64(w - 1) * h;
    if (off > cap) return false;
    return 4 * u64(w) * h <= cap && inflaterows(png, stream, streamlen, fmt, w, h, out + off, cap - off, out);
  }
  const u64 need = u64(h) * (rowbytes(fmt, w) + 1);
  if (need > 0xFFFFF000u || u64(h) * rowbytes(fmt, w) > cap) return false;
  // Room for 16 rows more, as the 32-bit layouts' blocks have.
  const u64 room = need + 16 * (u64(rowbytes(fmt, w)) + 1);
  u8* raw = room <= 0xFFFFF000u ? static_cast<u8*>(memory_tmalloc(png->memory, static_cast<u32>(room))) : nullptr;
  if (raw == nullptr) return false;
  const bool ok = inflaterows(png, stream, streamlen, fmt, w, h, raw, room, out);
  memory_tfree(png->memory, raw);
  return ok;
}

// The whole decode for the memory and file paths: the block (flag 0
// dynamic, 1 temporary) of the sizes the layouts promise.
u8* decode(pngcodec* png, const u8* data, u32 len, u32 fmt, u8 flag) {
  pngfile f;
  if (data == nullptr || len < 8 || !walk(data, len, &f) || !sizeok(f.w, f.h, f.ihdr) || !fits(&f, fmt) ||
      !canhold(&f, fmt))
    return nullptr;
  const u64 wh = u64(f.w) * f.h;
  u64 size = 0, paloff = 0;
  switch (fmt) {
    // Room for 16 rows past the picture: data after the rows is told from damage.
    case PIXFMT_8888: size = (u64(f.w) * 4 + 4) * f.h + 16 * (u64(f.w) * 4 + 1); break;
    case PIXFMT_888: size = 4 * wh + f.h + 16 * (u64(f.w) * 3 + 1); break;
    case PIXFMT_8:
      size = wh + 1056;
      paloff = (wh + 3) & ~u64(3);
      break;
    case PIXFMT_80: size = wh + 32; break;
    case PIXFMT_1:
      size = (u64(f.h) * (u64(f.w) + 7)) / 8 + 32;
      paloff = ((u64(f.h) * (u64(f.w) + 7)) / 8 + 15) & ~u64(15);
      break;
    default: return nullptr;
  }
  if (size > IMAGE_MAXBYTES) return nullptr;
  u8* block = static_cast<u8*>(flag ? memory_tmalloc(png->memory, static_cast<u32>(size))
                                    : memory_alloc(png->memory, static_cast<u32>(size)));
  if (block == nullptr) return nullptr;
  u8* joined = nullptr;
  u32 streamlen = 0;
  const u8* stream = joinidat(png, data, len, &f, &joined, &streamlen);
  bool ok = stream != nullptr && decodeinto(png, &f, stream, streamlen, fmt, block, paloff != 0 ? paloff : size);
  if (joined != nullptr) memory_tfree(png->memory, joined);
  if (ok && fmt == PIXFMT_8) {
    memset(block + paloff, 0, 1024);
    palettefrom(&f, reinterpret_cast<u32*>(block + paloff), 256);
  }
  if (ok && fmt == PIXFMT_1) {
    memset(block + paloff, 0, 8);
    palettefrom(&f, reinterpret_cast<u32*>(block + paloff), 2);
  }
  if (!ok) {
    if (flag)
      memory_tfree(png->memory, block);
    else
      memory_free(png->memory, block);
    return nullptr;
  }
  return block;
}

bool signatureok(const u8* data, u32 len) {
  if (data != nullptr && len >= 8 && memcmp(data, kSignature, 8) == 0) return true;
  dbg_println("png signature missing");
  return false;
}

u8* loadfile(pngcodec* png, const char* path, u32 fmt, u8 flag) {
  u32 len = 0;
  char* file = file_loadlen(png->memory, path, &len);
  if (file == nullptr) return nullptr;
  const u8* d = reinterpret_cast<const u8*>(file);
  u8* px = signatureok(d, len) ? decode(png, d, len, fmt, flag) : nullptr;
  memory_tfree(png->memory, file);
  return px;
}

// The query on the first bytes of a file (or all of a buffer).
bool info(const u8* data, u32 n, bool withbit1, u32* width, u32* height, u32* fmt) {
  *width = *height = *fmt = 0;
  u32 i = 0;
  const u32 last = n < 61 ? n : 61;
  while (i < last && !(i + 17 <= n && memcmp(data + i, "IHDR", 4) == 0)) i++;
  if (i >= last) {
    dbg_println("png no IHDR");
    return false;
  }
  const u8* h = data + i + 4;
  const u32 w = be32(h), hh = be32(h + 4);
  *width = w & 0xFFFFFF;
  *height = hh & 0xFFFFFF;
  if (!sizeok(w, hh, h)) return false;
  const u32 depth = h[8], ct = h[9];
  if (depth == 8) {
    switch (ct) {
      case 2: *fmt = PIXFMT_888; break;
      case 0: *fmt = PIXFMT_80; break;
      case 3: *fmt = PIXFMT_8; break;
      case 6: *fmt = PIXFMT_8888; break;
      default: dbg_printf_i("png ct=%d\n", static_cast<i32>(ct)); break;
    }
  } else if (depth == 1 && withbit1) {
    if (ct == 0 || ct == 3)
      *fmt = PIXFMT_1;
    else
      dbg_printf_i("png ct=%d\n", static_cast<i32>(ct));
  } else {
    dbg_printf_i("png %d bits\n", static_cast<i32>(depth));
  }
  return *fmt != 0;
}

}  // namespace

bool png_readinfo(pngcodec*, const char* path, u32* width, u32* height, u32* fmt) {
  *width = *height = *fmt = 0;
  u8 head[64];
  const u32 n = file_read(path, head, sizeof(head));
  if (n == 0) {
    dbg_println("png file empty or not read");
    return false;
  }
  return info(head, n, false, width, height, fmt);
}

bool png_readinfomem(pngcodec*, const u8* data, u32 length, u32* width, u32* height, u32* fmt) {
  if (data == nullptr) length = 0;
  return info(data, length < 64 ? length : 64, true, width, height, fmt);
}

u32* png_load8888(pngcodec* png, const char* path) {
  return reinterpret_cast<u32*>(loadfile(png, path, PIXFMT_8888, 0));
}
u32* png_loadtmp8888(pngcodec* png, const char* path) {
  return reinterpret_cast<u32*>(loadfile(png, path, PIXFMT_8888, 1));
}
u32* png_load888(pngcodec* png, const char* path) { return reinterpret_cast<u32*>(loadfile(png, path, PIXFMT_888, 0)); }
u32* png_loadtmp888(pngcodec* png, const char* path) {
  return reinterpret_cast<u32*>(loadfile(png, path, PIXFMT_888, 1));
}
u8* png_load8(pngcodec* png, const char* path) { return loadfile(png, path, PIXFMT_8, 0); }
u8* png_load80(pngcodec* png, const char* path) { return loadfile(png, path, PIXFMT_80, 0); }

u32* png_decode8888(pngcodec* png, const u8* data, u32 length, u8 flag) {
  return reinterpret_cast<u32*>(decode(png, data, length, PIXFMT_8888, flag));
}
u32* png_decode888(pngcodec* png, const u8* data, u32 length, u8 flag) {
  return reinterpret_cast<u32*>(decode(png, data, length, PIXFMT_888, flag));
}
u32* png_decodemem8888(pngcodec* png, const u8* data, u32 length, u8 flag) {
  return signatureok(data, length) ? png_decode8888(png, data, length, flag) : nullptr;
}
u32* png_decodemem888(pngcodec* png, const u8* data, u32 length, u8 flag) {
  return signatureok(data, length) ? png_decode888(png, data, length, flag) : nullptr;
}
u8* png_decodemem8(pngcodec* png, const u8* data, u32 length, u8 flag) {
  return signatureok(data, length) ? decode(png, data, length, PIXFMT_8, flag) : nullptr;
}
u8* png_decodemem80(pngcodec* png, const u8* data, u32 length, u8 flag) {
  return signatureok(data, length) ? decode(png, data, length, PIXFMT_80, flag) : nullptr;
}
u8* png_decodemem1(pngcodec* png, const u8* data, u32 length, u8 flag) {
  return signatureok(data, length) ? decode(png, data, length, PIXFMT_1, flag) : nullptr;
}

bool png_decodeinto(pngcodec* png, const u8* data, u32 length, u32 fmt, void* pixels, u64 cap, u32* palette) {
  pngfile f;
  if (!signatureok(data, length) || !walk(data, length, &f) || !sizeok(f.w, f.h, f.ihdr) || !fits(&f, fmt) ||
      !canhold(&f, fmt))
    return false;
  u8* joined = nullptr;
  u32 streamlen = 0;
  const u8* stream = joinidat(png, data, length, &f, &joined, &streamlen);
  const bool ok = stream != nullptr && decodeinto(png, &f, stream, streamlen, fmt, static_cast<u8*>(pixels), cap);
  if (joined != nullptr) memory_tfree(png->memory, joined);
  if (ok && fmt == PIXFMT_8 && palette != nullptr) {
    memset(palette, 0, 1024);
    palettefrom(&f, palette, 256);
  }
  return ok;
}
