// jpeg scan: decoding the scans. A file of one scan goes one MCU row at a
// time into a strip per component; each strip's rows are then replicated to
// full resolution (Hmax / h, Vmax / v) and converted into the caller's pixels
// or planes, so no picture-sized buffer is needed beside the output. A file
// whose components come in several scans keeps each component's whole frame
// until its last scan and then converts the same way.
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/jpeg_local.h"
#include "image/image.h"
#include "runtime/fmt.h"
#include "runtime/memory.h"
#include "storage/fileutil.h"

namespace {

// What the components hold, from their count, Adobe's transform and the ids.
enum colourmodel : u8 { MODEL_GREY, MODEL_TWO, MODEL_YCC, MODEL_RGB, MODEL_CMYK, MODEL_ADOBECMYK, MODEL_YCCK };

struct compplan {
  jpegcomponent* k;
  u32 bw;       // blocks across the buffer
  u32 brows;    // block rows of the buffer
  u32 stride;   // bw * 8
  u8* plane;    // one strip of blocks, or the whole frame for a file of several scans
  u32 rowbase;  // the component row that buffer row 0 holds
  const u8* q;
  alignas(16) i16 qn[64];  // the quantiser in natural order
  const jpeghufftable* dc;
  const jpeghufftable* ac;
  u32 hmode;  // 0 one sample per pixel, 1 doubled, 2 by colmap
  u32* colmap;
  u8* row;       // the row at full resolution when hmode is not 0
  u32 expanded;  // the buffer row that row holds, ~0 for none
  bool scanned;
};

struct scanplan {
  u32 w, h, hmax, vmax, nf, mcusx, mcusy;
  colourmodel model;
  // YCbCr with chroma at half the luma's width: converted from the chroma
  // rows as they are, a pair of luma rows at a time where the chroma has
  // half their height too.
  bool halfchroma, pairrows;
  bool whole;          // several scans: every component's frame is kept whole
  compplan comp[4];    // by frame index
  u32 ns;              // components of the scan being decoded
  compplan* scan[4];   // theirs, in scan order
  u32 strips;          // of that scan
  u32 scanbw;          // blocks across a one-component scan
  bool dead;           // the scan's data (or the restart interval's) has ended: its other blocks are filled
  u32 togo;            // MCUs before the next restart point (~0 without restarts)
  bool emptyinterval;  // the last restart point found no data for its interval
  u64 intervalfrom;    // blocks decoded before the interval began
  u64 decoded, filled;
  u8* fill;  // w bytes for channels the frame does not have
  u8* block;
};

inline u32 ceildiv(u64 a, u64 b) { return static_cast<u32>((a + b - 1) / b); }

colourmodel modelof(const jpegdecoder* c) {
  switch (c->framecomponents) {
    case 1: return MODEL_GREY;
    case 2: return MODEL_TWO;
    case 3: {
      if (c->adobe) return c->adobetransform == 0 ? MODEL_RGB : MODEL_YCC;
      const jpegcomponent* k = c->components;
      return k[0].id == 'R' && k[1].id == 'G' && k[2].id == 'B' ? MODEL_RGB : MODEL_YCC;
    }
    default:
      if (!c->adobe) return MODEL_CMYK;
      return c->adobetransform == 2 ? MODEL_YCCK : MODEL_ADOBECMYK;
  }
}

bool makeplan(jpegdecoder* c, scanplan* pl, u8 fillvalue) {
  memset(pl, 0, sizeof(*pl));
  pl->w = c->width;
  pl->h = c->height;
  pl->nf = c->framecomponents;
  pl->hmax = pl->vmax = 1;
  for (u32 i = 0; i < pl->nf; i++) {
    if (c->components[i].h > pl->hmax) pl->hmax = c->components[i].h;
    if (c->components[i].v > pl->vmax) pl->vmax = c->components[i].v;
  }
  pl->mcusx = ceildiv(pl->w, 8 * pl->hmax);
  pl->mcusy = ceildiv(pl->h, 8 * pl->vmax);
  pl->whole = c->ncomponents < pl->nf;
  pl->model = modelof(c);
  // Byte rows are padded to 4 so that a column map after them stays aligned.
  const u64 wpad = (u64(pl->w) + 3) & ~u64(3);
  u64 total = wpad;
  for (u32 i = 0; i < pl->nf; i++) {
    compplan& cp = pl->comp[i];
    cp.k = &c->components[i];
    if (pl->nf == 1) {
      cp.bw = ceildiv(ceildiv(u64(pl->w) * cp.k->h, pl->hmax), 8);
      cp.brows = 1;
    } else {
      cp.bw = pl->mcusx * cp.k->h;
      cp.brows = pl->whole ? pl->mcusy * cp.k->v : cp.k->v;
    }
    cp.stride = cp.bw * 8;
    cp.hmode = cp.k->h == pl->hmax ? 0 : 2 * cp.k->h == pl->hmax ? 1 : 2;
    total += u64(cp.stride) * 8 * cp.brows + (cp.hmode != 0 ? wpad : 0) + (cp.hmode == 2 ? 4 * u64(pl->w) : 0);
    cp.k->xscale = pl->hmax / cp.k->h;
    cp.k->yscale = pl->vmax / cp.k->v;
    cp.k->mode = 16 * cp.k->xscale + cp.k->yscale;
  }
  if (pl->model == MODEL_YCC) {
    const compplan* k = pl->comp;
    pl->halfchroma = k[0].hmode == 0 && k[1].hmode == 1 && k[2].hmode == 1;
    pl->pairrows = pl->halfchroma && k[0].k->v == pl->vmax && 2 * k[1].k->v == pl->vmax && 2 * k[2].k->v == pl->vmax;
  }
  if (total > IMAGE_MAXBYTES) return false;
  pl->block = static_cast<u8*>(memory_tmalloc(c->memory, static_cast<u32>(total)));
  if (pl->block == nullptr) return false;
  u8* p = pl->block;
  pl->fill = p;
  memset(p, fillvalue, pl->w);
  p += wpad;
  for (u32 i = 0; i < pl->nf; i++) {
    compplan& cp = pl->comp[i];
    cp.plane = p;
    p += u64(cp.stride) * 8 * cp.brows;
    if (cp.hmode != 0) {
      cp.row = p;
      p += wpad;
    }
    if (cp.hmode == 2) {
      cp.colmap = reinterpret_cast<u32*>(p);
      p += 4 * u64(pl->w);
      for (u32 x = 0; x < pl->w; x++) cp.colmap[x] = static_cast<u32>(u64(x) * cp.k->h / pl->hmax);
    }
  }
  return true;
}

// The scan just parsed: its components' tables and predictors, and its strips.
void beginscan(jpegdecoder* c, scanplan* pl) {
  pl->ns = c->ncomponents;
  for (u32 i = 0; i < pl->ns; i++) {
    compplan* cp = &pl->comp[c->scanorder[i]];
    pl->scan[i] = cp;
    cp->q = c->quanttables[cp->k->quanttable];
    for (u32 n = 0; n < 64; n++) cp->qn[dct_zigzag[n]] = cp->q[n];
    cp->dc = &c->tables[cp->k->dctable];
    cp->ac = &c->tables[cp->k->actable];
    cp->k->dcpred = 0;
    cp->scanned = true;
  }
  if (pl->ns > 1) {
    pl->strips = pl->mcusy;
  } else {
    const jpegcomponent* k = pl->scan[0]->k;
    pl->scanbw = ceildiv(ceildiv(u64(pl->w) * k->h, pl->hmax), 8);
    pl->strips = ceildiv(ceildiv(u64(pl->h) * k->v, pl->vmax), 8);
  }
  pl->dead = false;
  pl->togo = c->restartinterval != 0 ? c->restartinterval : ~0u;
  pl->emptyinterval = false;
  pl->intervalfrom = pl->decoded;
  c->nextrestart = 0;
  c->restartpoints = 0;
}

// The block's samples into the buffer at dst.
template <class R>
__attribute__((always_inline)) inline void blockto(R& r, compplan& cp, u8* dst, u8 dconly, i16* blk) {
  i32 dc;
  const u32 last = jpeg_readblock(&r, cp.k, cp.dc, cp.ac, blk, &dc);
  const u32 dcq = static_cast<u32>(dc) * cp.q[0];
  i32 flat;
  if (dconly) {
    flat = static_cast<i32>(dcq) / 8;
  } else if (last == 0) {
    // What the transform gives for a block with only its DC value.
    flat = static_cast<i32>(((dcq << 2) + 16) << 13) >> 18;
  } else if (dc == static_cast<i16>(dc)) {
    blk[0] = static_cast<i16>(dc);
    // Scan positions up to 9 lie in the top-left 4 x 4.
    dct_idctstorequant(blk, cp.qn, last <= 9 ? 4 : 8, dst, cp.stride, 128);
    return;
  } else {
    alignas(16) i32 b[64];
    for (u32 i = 0; i < 64; i++) b[i] = static_cast<i32>(static_cast<u32>(blk[i]) * cp.qn[i]);
    b[0] = static_cast<i32>(dcq);
    dct_idctstore(b, dst, cp.stride, 128);
    return;
  }
  flat += 128;
  const u8 v = static_cast<u8>(flat < 0 ? 0 : flat > 255 ? 255 : flat);
  for (u32 y = 0; y < 8; y++) memset(dst + y * cp.stride, v, 8);
}

// What a block of no coefficients gives, for blocks the data did not hold.
inline void fillblock(u8* dst, u32 stride) {
  for (u32 y = 0; y < 8; y++) memset(dst + u64(y) * stride, 128, 8);
}

// Block row of strip s in a component's buffer (by block rows of that strip).
inline u64 striprow(const scanplan* pl, const compplan& cp, u32 s) {
  return pl->whole ? u64(s) * (pl->ns > 1 ? cp.k->v : 1) : 0;
}

// One block of strip s: decoded while the data lasts, filled after.
template <class R>
__attribute__((always_inline)) inline void oneblock(R& r, compplan& cp, u8* dst, u8 dconly, i16* blk, bool& dead,
                                                    u64& decoded, u64& filled) {
  if (!dead) {
    blockto(r, cp, dst, dconly, blk);
    if (!r.ended()) {
      decoded++;
      return;
    }
    dead = true;
  }
  fillblock(dst, cp.stride);
  filled++;
}

// Before the first MCU of a restart interval: the data goes on at the next
// restart marker, or the interval has none and its blocks are filled.
// decoded: the blocks of the strip so far.
template <class R>
__attribute__((noinline)) void restartpoint(R& r, scanplan* pl, bool& dead, u32& togo, u32 interval, u64 decoded) {
  const u64 sofar = pl->decoded + decoded;
  dead = !r.resync(!dead                       ? JPEG_INTERVALFULL
                   : pl->emptyinterval         ? JPEG_INTERVALEMPTY
                   : sofar == pl->intervalfrom ? JPEG_INTERVALNOBLOCK
                                               : JPEG_INTERVALSHORT);
  pl->emptyinterval = dead;
  pl->intervalfrom = sofar;
  togo = interval - 1;
}

template <class R>
void decodestrip(R& reader, scanplan* pl, u32 s, u8 dconly, u32 interval) {
  R r = reader;
  alignas(16) i16 blk[64];
  bool dead = pl->dead;
  u32 togo = pl->togo;
  u64 decoded = 0, filled = 0;
  if (pl->ns == 1) {
    compplan& cp = *pl->scan[0];
    u8* base = cp.plane + striprow(pl, cp, s) * 8 * cp.stride;
    for (u32 bx = 0; bx < pl->scanbw; bx++) {
      if (togo-- == 0) restartpoint(r, pl, dead, togo, interval, decoded);
      oneblock(r, cp, base + bx * 8, dconly, blk, dead, decoded, filled);
    }
  } else {
    for (u32 mx = 0; mx < pl->mcusx; mx++) {
      if (togo-- == 0) restartpoint(r, pl, dead, togo, interval, decoded);
      for (u32 i = 0; i < pl->ns; i++) {
        compplan& cp = *pl->scan[i];
        const u32 h = cp.k->h, v = cp.k->v;
        const u64 row0 = striprow(pl, cp, s);
        for (u32 by = 0; by < v; by++)
          for (u32 bx = 0; bx < h; bx++)
            oneblock(r, cp, cp.plane + (row0 + by) * 8 * cp.stride + (mx * h + bx) * 8, dconly, blk, dead, decoded,
                     filled);
      }
    }
  }
  pl->dead = dead;
  pl->togo = togo;
  pl->decoded += decoded;
  pl->filled += filled;
  reader = r;
}

// Strip s of a scan whose data has ended, filled whole.
void fillstrip(scanplan* pl, u32 s) {
  for (u32 i = 0; i < pl->ns; i++) {
    compplan& cp = *pl->scan[i];
    const u32 rows = pl->ns > 1 ? cp.k->v : 1, cols = pl->ns > 1 ? pl->mcusx * cp.k->h : pl->scanbw;
    u8* base = cp.plane + striprow(pl, cp, s) * 8 * cp.stride;
    for (u32 y = 0; y < 8 * rows; y++) memset(base + u64(y) * cp.stride, 128, u64(cols) * 8);
    pl->filled += u64(rows) * cols;
  }
}

// Each of the first (w + 1) / 2 samples twice.
void doublerow(const u8* src, u8* dst, u32 w) {
  u32 x = 0;
#if defined(__SSE2__)
  for (; x + 32 <= w; x += 32) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x / 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_unpacklo_epi8(v, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x + 16), _mm_unpackhi_epi8(v, v));
  }
#endif
  for (; x < w; x++) dst[x] = src[x >> 1];
}

// A buffer row of a component: the one that picture row y takes.
inline const u8* samplerow(const scanplan* pl, const compplan& cp, u32 y) {
  return cp.plane + u64(static_cast<u32>(u64(y) * cp.k->v / pl->vmax) - cp.rowbase) * cp.stride;
}

// Row y of the picture, one full-resolution row per channel (by frame index).
void channelrows(scanplan* pl, u32 y, const u8** ch) {
  for (u32 c = 0; c < 4; c++) ch[c] = pl->fill;
  for (u32 i = 0; i < pl->nf; i++) {
    compplan& cp = pl->comp[i];
    const u32 crow = static_cast<u32>(u64(y) * cp.k->v / pl->vmax) - cp.rowbase;
    const u8* src = samplerow(pl, cp, y);
    if (cp.hmode != 0 && cp.expanded != crow) {
      // Rows that share a buffer row (vertical replication) expand it once.
      cp.expanded = crow;
      if (cp.hmode == 1)
        doublerow(src, cp.row, pl->w);
      else
        for (u32 x = 0; x < pl->w; x++) cp.row[x] = src[cp.colmap[x]];
    }
    ch[i] = cp.hmode != 0 ? cp.row : src;
  }
}

// a * b / 255 rounded to nearest, for bytes.
inline u32 mul255(u32 a, u32 b) {
  const u32 t = a * b + 128;
  return (t + (t >> 8)) >> 8;
}

void torgb(const scanplan* pl, const u8* const* ch, u32* out) {
  const u32 w = pl->w;
  switch (pl->model) {
    case MODEL_GREY:
      for (u32 x = 0; x < w; x++) out[x] = ch[0][x] * 0x010101u;
      break;
    case MODEL_TWO:
      for (u32 x = 0; x < w; x++) out[x] = ch[0][x] | u32(ch[1][x]) << 8;
      break;
    case MODEL_YCC: image_ycbcrrowtorgb(ch[0], ch[1], ch[2], w, out); break;
    case MODEL_RGB:
      for (u32 x = 0; x < w; x++) out[x] = u32(ch[0][x]) << 16 | u32(ch[1][x]) << 8 | ch[2][x];
      break;
    case MODEL_ADOBECMYK:
      // Adobe stores each ink inverted: the colour is the stored ink times the stored black.
      for (u32 x = 0; x < w; x++) {
        const u32 k = ch[3][x];
        out[x] = mul255(ch[0][x], k) << 16 | mul255(ch[1][x], k) << 8 | mul255(ch[2][x], k);
      }
      break;
    case MODEL_CMYK:
      for (u32 x = 0; x < w; x++) {
        const u32 k = 255 - ch[3][x];
        out[x] = mul255(255 - ch[0][x], k) << 16 | mul255(255 - ch[1][x], k) << 8 | mul255(255 - ch[2][x], k);
      }
      break;
    case MODEL_YCCK:
      // The inks as 255 less a YCbCr colour: inverted back, they are Adobe's
      // stored inks, which go through the Adobe CMYK rule with the stored black.
      image_ycbcrrowtorgb(ch[0], ch[1], ch[2], w, out);
      for (u32 x = 0; x < w; x++) {
        const u32 k = ch[3][x], p = ~out[x];
        out[x] = mul255((p >> 16) & 255, k) << 16 | mul255((p >> 8) & 255, k) << 8 | mul255(p & 255, k);
      }
      break;
  }
}

// Picture rows y0 to y1 from the component buffers.
void outputrows(scanplan* pl, u32 y0, u32 y1, u32* pixels, u8* planes) {
  if (pixels != nullptr && pl->halfchroma) {
    // y0 is even wherever rows come in pairs: a strip starts a pair.
    const compplan* k = pl->comp;
    for (u32 y = y0; y < y1; y += pl->pairrows ? 2 : 1) {
      const bool two = pl->pairrows && y + 1 < y1;
      image_ycbcr420rowstorgb(samplerow(pl, k[0], y), two ? samplerow(pl, k[0], y + 1) : nullptr,
                              samplerow(pl, k[1], y), samplerow(pl, k[2], y), pl->w, pixels + u64(y) * pl->w,
                              two ? pixels + u64(y + 1) * pl->w : nullptr);
    }
    return;
  }
  const yuv420layout lay = yuv420_layout(pl->w, pl->h);
  for (u32 y = y0; y < y1; y++) {
    const u8* ch[4];
    channelrows(pl, y, ch);
    if (pixels != nullptr) {
      torgb(pl, ch, pixels + u64(y) * pl->w);
      continue;
    }
    memcpy(planes + u64(y) * pl->w, ch[0], pl->w);
    if ((y & 1) != 0 || y / 2 >= pl->h / 2) continue;
    u8* v = planes + lay.voff + u64(y / 2) * lay.cstride;
    u8* u = planes + lay.uoff + u64(y / 2) * lay.cstride;
    for (u32 i = 0; i < lay.cstride; i++) {
      v[i] = ch[2][2 * i];
      u[i] = ch[1][2 * i];
    }
  }
}

// The scan's strips; a file of one scan puts out each strip's rows at once.
template <class R>
void runscan(R& r, scanplan* pl, u32* pixels, u8* planes, u8 dconly, u32 interval) {
  for (u32 s = 0; s < pl->strips; s++) {
    // Without restarts, data that has ended stays ended.
    if (pl->dead && interval == 0)
      fillstrip(pl, s);
    else
      decodestrip(r, pl, s, dconly, interval);
    if (pl->whole) continue;
    // The rows whose samples this strip holds.
    for (u32 i = 0; i < pl->nf; i++) {
      compplan& cp = pl->comp[i];
      cp.rowbase = s * 8 * cp.brows;
      cp.expanded = ~0u;
    }
    const compplan& cp = pl->comp[0];
    const u32 y0 = ceildiv(u64(cp.rowbase) * pl->vmax, cp.k->v);
    const u32 y1 = ceildiv((u64(cp.rowbase) + 8 * cp.brows) * pl->vmax, cp.k->v);
    outputrows(pl, y0, y1 < pl->h ? y1 : pl->h, pixels, planes);
  }
}

// Decodes the scan that scandata starts; the reader's position at its end.
const u8* decodescan(jpegdecoder* c, scanplan* pl, u32* pixels, u8* planes, u8 dconly) {
  c->stopped = c->pastend = 0;
  if (c->slowhuffman) {
    c->readptr = c->scandata;
    c->bitpos = 0;
    c->curbyte = 0;
    jpegslowreader r{c};
    runscan(r, pl, pixels, planes, dconly, c->restartinterval);
    return r.position();
  }
  c->readahead = JPEG_READING;
  c->padbits = 0;
  jpegfastreader r{c, c->scandata, c->end, 0, 0};
  runscan(r, pl, pixels, planes, dconly, c->restartinterval);
  return r.position();
}

// The next scan after the data that ended at or after p, for a file of
// several scans: true when one was found whose components have had none.
bool nextscan(jpegdecoder* c, const scanplan* pl, const u8* p) {
  const u8* last = c->scandata;
  while (p + 1 < c->end && !(p[0] == 0xFF && p[1] != 0 && !jpeg_isrestart(p[1]))) p++;
  bool ok = p + 1 < c->end && jpeg_walksegments(c, static_cast<u32>(p - c->data), true) == JPEGWALK_SCAN;
  for (u32 i = 0; ok && i < c->ncomponents; i++) ok = !pl->comp[c->scanorder[i]].scanned;
  if (!ok) c->scandata = last;
  return ok;
}

bool decode(jpegdecoder* c, u32* pixels, u8* planes, u8 dconly) {
  if (c->scandata == nullptr) return false;
  scanplan pl;
  if (!makeplan(c, &pl, planes != nullptr ? 128 : 0)) return false;
  c->badcodes = c->badmarkers = c->badrestarts = 0;
  c->lostruns = 0;
  c->lostmore = 0;
  bool ok = true;
  for (;;) {
    if (!jpeg_buildhufftables(c)) {
      ok = false;
      break;
    }
    beginscan(c, &pl);
    const u8* at = decodescan(c, &pl, pixels, planes, dconly);
    jpeg_freehufftables(c);
    if (!pl.whole || !nextscan(c, &pl, at)) break;
  }
  if (ok && pl.whole) {
    for (u32 i = 0; i < pl.nf; i++) {
      compplan& cp = pl.comp[i];
      cp.expanded = ~0u;
      if (cp.scanned) continue;
      memset(cp.plane, 128, u64(cp.stride) * 8 * cp.brows);
      pl.filled += u64(cp.bw) * cp.brows;
    }
    outputrows(&pl, 0, pl.h, pixels, planes);
  }
  memory_tfree(c->memory, pl.block);
  if (!ok) return false;
  if (pl.decoded == 0) {
    jpeg_logdata(c);
    return false;
  }
  // Damage, and the blocks and intervals it cost, in one line.
  if (c->badcodes != 0 || c->badmarkers != 0 || c->badrestarts != 0) {
    char line[200];
    u32 n =
        fmt_sprintf(line, sizeof(line),
                    "jpg data damaged: codes not found=%d markers in values=%d restarts out of order=%d, %d of %d "
                    "blocks filled grey",
                    static_cast<i32>(c->badcodes), static_cast<i32>(c->badmarkers), static_cast<i32>(c->badrestarts),
                    static_cast<i32>(pl.filled), static_cast<i32>(pl.decoded + pl.filled));
    for (u32 r = 0; r < c->lostruns; r++) {
      const i32 from = static_cast<i32>(c->lostfrom[r]), to = static_cast<i32>(c->lostto[r]);
      n += fmt_sprintf(line + n, sizeof(line) - n, r == 0 ? ", intervals lost: %d" : ", %d", from);
      if (to != from) n += fmt_sprintf(line + n, sizeof(line) - n, "-%d", to);
    }
    if (c->lostmore) fmt_sprintf(line + n, sizeof(line) - n, ", more");
    dbg_printf_s("%s\n", line);
  } else if (pl.filled != 0)
    dbg_printf_ii("jpg data ends early: %d of %d blocks filled grey\n", static_cast<i32>(pl.filled),
                  static_cast<i32>(pl.decoded + pl.filled));
  return true;
}

// Bytes from data to the first marker that ends the entropy-coded data,
// with the end marker itself.
u32 consumedby(const jpegdecoder* c, const u8* data) {
  const u8* p = c->scandata;
  while (p + 1 < c->end) {
    if (p[0] == 0xFF && p[1] != 0 && (p[1] < 0xD0 || p[1] > 0xD7))
      return static_cast<u32>(p - data) + (p[1] == 0xD9 ? 2 : 0);
    p++;
  }
  return static_cast<u32>(c->end - data);
}

// The file read whole into a temporary block and parsed; NULL (the block
// given back) when it cannot be read or does not parse. Read, not mapped:
// another program may cut the file, and a mapped page past its new end
// would end the process; a cut file decodes as the bytes that were read.
u8* openfile(jpegdecoder* c, const char* path, u32* len) {
  u8* d = reinterpret_cast<u8*>(file_loadlen(c->memory, path, len));
  if (d == nullptr) return nullptr;
  if (!jpeg_parseheaders(c, d, *len)) {
    memory_tfree(c->memory, d);
    return nullptr;
  }
  return d;
}

u32* loadfile(jpegdecoder* c, const char* path, u32* width, u32* height, u32* fmt, bool tmp) {
  u32 len = 0;
  u8* file = openfile(c, path, &len);
  if (file == nullptr) return nullptr;
  const u64 size = 4 * u64(c->height) * (u64(c->width) + 16);
  u32* px = nullptr;
  if (size <= IMAGE_MAXBYTES)
    px = static_cast<u32*>(tmp ? memory_tmalloc(c->memory, static_cast<u32>(size))
                               : memory_alloc(c->memory, static_cast<u32>(size)));
  if (px != nullptr && !decode(c, px, nullptr, 0)) {
    if (tmp)
      memory_tfree(c->memory, px);
    else
      memory_free(c->memory, px);
    px = nullptr;
  }
  // The file's block goes before the compaction, which may then take its
  // place.
  memory_tfree(c->memory, file);
  memory_compactmem(c->memory);
  if (px == nullptr) return nullptr;
  *width = c->width;
  *height = c->height;
  *fmt = c->fmt;
  return px;
}

}  // namespace

bool jpeg_decodescan(jpegdecoder* c, u32* pixels, u8 dconly) { return decode(c, pixels, nullptr, dconly); }
bool jpeg_decodescan4411(jpegdecoder* c, u8* planes) { return decode(c, nullptr, planes, 0); }
bool jpeg_decodeinto(jpegdecoder* c, u32* pixels, u8 dconly) { return decode(c, pixels, nullptr, dconly); }

void jpeg_idct(jpegdecoder*, const i32* coefficients, const u8* quant, i32* out) {
  alignas(16) i32 ws[64];
  for (u32 i = 0; i < 64; i++) {
    const u32 n = dct_zigzag[i];
    out[n] = static_cast<i32>(static_cast<u32>(coefficients[n]) * quant[i]);
  }
  dct_idctcore(out, ws);
}

void jpeg_ycc420torgb(const i32* y, const i32* cr, const i32* cb, u32* pixels, u32 stride) {
  for (u32 r = 0; r < 8; r++)
    for (u32 x = 0; x < 8; x++) {
      const i32 yy = y[r * 8 + x] < 0 ? 0 : y[r * 8 + x] > 255 ? 255 : y[r * 8 + x];
      const u32 ci = (r / 2) * 8 + x / 2;
      pixels[u64(r) * stride + x] = image_ycbcrtorgb(yy, cr[ci] - 128, cb[ci] - 128);
    }
}

u32* jpeg_loadfile(jpegdecoder* c, const char* path, u32* width, u32* height, u32* fmt) {
  return loadfile(c, path, width, height, fmt, false);
}

u32* jpeg_loadfiletmp(jpegdecoder* c, const char* path, u32* width, u32* height, u32* fmt) {
  return loadfile(c, path, width, height, fmt, true);
}

bool jpeg_readinfo(jpegdecoder* c, const char* path, u32* width, u32* height, u32* fmt) {
  u32 len = 0;
  u8* file = openfile(c, path, &len);
  if (file == nullptr) return false;
  memory_tfree(c->memory, file);
  *width = c->width;
  *height = c->height;
  *fmt = c->fmt;
  return true;
}

u32* jpeg_decodemem(jpegdecoder* c, const u8* data, u32 len, u32* width, u32* height, u32* fmt, u32* consumed,
                    u8 dconly) {
  *consumed = 0;
  if (!jpeg_parseheaders(c, data, len)) return nullptr;
  u32* px = static_cast<u32*>(memory_tmalloc(c->memory, 4 * c->width * c->height));
  if (px == nullptr) return nullptr;
  if (!decode(c, px, nullptr, dconly)) {
    memory_tfree(c->memory, px);
    return nullptr;
  }
  *width = c->width;
  *height = c->height;
  *fmt = c->fmt;
  *consumed = consumedby(c, data);
  return px;
}

u8* jpeg_decodemem4411(jpegdecoder* c, const u8* data, u32 len, u32* width, u32* height, u32* consumed) {
  *consumed = 0;
  if (!jpeg_parseheaders(c, data, len)) return nullptr;
  const u64 size = yuv420_layout(c->width, c->height).total;
  u8* planes = size <= IMAGE_MAXBYTES ? static_cast<u8*>(memory_tmalloc(c->memory, static_cast<u32>(size))) : nullptr;
  if (planes == nullptr) return nullptr;
  if (!decode(c, nullptr, planes, 0)) {
    memory_tfree(c->memory, planes);
    return nullptr;
  }
  *width = c->width;
  *height = c->height;
  *consumed = consumedby(c, data);
  return planes;
}

u8* jpeg_loadfile4411(jpegdecoder* c, const char* path, u32* width, u32* height) {
  u32 len = 0;
  u8* file = openfile(c, path, &len);
  if (file == nullptr) return nullptr;
  u32 consumed = 0;
  u8* planes = jpeg_decodemem4411(c, file, len, width, height, &consumed);
  memory_tfree(c->memory, file);
  memory_compactmem(c->memory);
  return planes;
}
