// jpeg parse: the codec object and the walk over the segments up to the scan.
#include <cstring>

#include "codecs/jpeg_local.h"
#include "image/image.h"
#include "runtime/dbg.h"
#include "runtime/memory.h"

void jpeg_init2(jpegdecoder* c, struct memory* m) {
  memset(c, 0, sizeof(*c));
  c->memory = m;
  bytebuf_init(&c->out, m);
  bitwriter_init(&c->bits, m);
  c->bits.stuff = 1;
}

void jpeg_init(jpegdecoder* c, struct memory* m) {
  bytebuf_construct(&c->out);
  bitwriter_construct(&c->bits);
  jpeg_init2(c, m);
}

void jpeg_free(jpegdecoder* c) {
  jpeg_freehufftables(c);
  bytebuf_free(&c->out);
  bitwriter_free(&c->bits);
  struct memory* m = c->memory;
  memset(c, 0, sizeof(*c));
  c->memory = m;
}

void jpeg_reset(jpegdecoder* c) {
  struct memory* m = c->memory;
  jpeg_free(c);
  jpeg_init2(c, m);
}

namespace {

inline u32 be16(const u8* p) { return u32(p[0]) << 8 | p[1]; }

bool parsesof(jpegdecoder* c, const u8* b, u32 n) {
  if (n < 6) return false;
  if (b[0] != 8) {
    dbg_println("error jpg: sof not 8 bit!!");
    return false;
  }
  c->frameheight = be16(b + 1);
  c->framewidth = be16(b + 3);
  const u32 nf = b[5];
  if (nf == 0 || nf > 4 || n < 6 + 3 * nf) {
    dbg_printf_i("error jpg sof components=%d\n", static_cast<i32>(nf));
    return false;
  }
  c->framecomponents = nf;
  for (u32 i = 0; i < nf; i++) {
    const u8* p = b + 6 + 3 * i;
    jpegcomponent* k = &c->components[i];
    k->id = p[0];
    k->h = p[1] >> 4;
    k->v = p[1] & 15;
    k->blocks = k->h * k->v;
    k->quanttable = p[2];
    if (k->h == 0 || k->h > 4 || k->v == 0 || k->v > 4 || k->quanttable > 3) {
      dbg_printf_ii("error jpg sof sampling=%02x table=%d\n", p[1], p[2]);
      return false;
    }
  }
  return true;
}

bool parsedht(jpegdecoder* c, const u8* b, u32 n) {
  u32 p = 0;
  for (u32 t = 0; t < 10 && p < n; t++) {
    if (n - p < 17) return false;
    const u32 tc = b[p], cls = tc >> 4, id = tc & 15;
    u32 sum = 0;
    for (u32 i = 0; i < 16; i++) sum += b[p + 1 + i];
    if (cls > 1 || id > 1 || sum > 256 || sum > n - p - 17) {
      dbg_printf_ii("error jpg dht table=%02x count=%d\n", static_cast<i32>(tc), static_cast<i32>(sum));
      return false;
    }
    c->huffcounts[2 * cls + id] = b + p + 1;
    c->huffsymbols[2 * cls + id] = b + p + 17;
    p += 17 + sum;
  }
  return true;
}

bool parsedqt(jpegdecoder* c, const u8* b, u32 n) {
  if (n >= 1 && (b[0] >> 4) != 0) {
    dbg_println("error jpg: dqt prec!!");
    return false;
  }
  for (u32 p = 0; p + 65 <= n; p += 65) {
    if ((b[p] >> 4) != 0 || (b[p] & 15) > 3) {
      dbg_printf_i("error jpg dqt table=%02x\n", b[p]);
      return false;
    }
    c->quanttables[b[p] & 15] = b + p + 1;
  }
  return true;
}

// The scan's components by id among the frame's, each with defined tables.
bool parsesos(jpegdecoder* c, const u8* b, u32 n) {
  const u32 ns = n >= 1 ? b[0] : 0;
  if (ns == 0 || ns > 4 || n < 1 + 2 * ns) {
    dbg_printf_i("error jpg scan components=%d\n", static_cast<i32>(ns));
    return false;
  }
  // Without a frame (an extended or lossless one was skipped) the parse ends
  // here and fails at its end check, which names what is missing.
  if (c->framecomponents == 0) {
    c->ncomponents = ns;
    return true;
  }
  for (u32 i = 0; i < ns; i++) {
    const u32 id = b[1 + 2 * i], tb = b[2 + 2 * i];
    u32 k = 0;
    while (k < c->framecomponents && c->components[k].id != id) k++;
    if (k == c->framecomponents) {
      dbg_printf_i("error jpg scan component=%d\n", static_cast<i32>(id));
      return false;
    }
    // A component named twice would leave another of the frame's without
    // samples, which the picture would then show as whatever its buffer held.
    for (u32 j = 0; j < i; j++)
      if (c->scanorder[j] == k) {
        dbg_printf_i("error jpg scan names component %d twice\n", static_cast<i32>(id));
        return false;
      }
    jpegcomponent* comp = &c->components[k];
    comp->dctable = tb >> 4;
    comp->actable = (tb & 15) + 2;
    if (comp->dctable > 1 || comp->actable > 3 || c->huffcounts[comp->dctable] == nullptr ||
        c->huffcounts[comp->actable] == nullptr || c->quanttables[comp->quanttable] == nullptr) {
      dbg_printf_ii("error jpg scan table=%02x quant=%d\n", static_cast<i32>(tb), static_cast<i32>(comp->quanttable));
      return false;
    }
    c->scanorder[i] = k;
  }
  c->ncomponents = ns;
  return true;
}

// Adobe's APP14: "Adobe", version, two flag words, the colour transform.
void parseadobe(jpegdecoder* c, const u8* b, u32 n) {
  if (n < 12 || memcmp(b, "Adobe", 5) != 0) return;
  c->adobe = 1;
  c->adobetransform = b[11];
}

// At least one byte of data after the first scan header per four blocks of
// the frame (each component's own blocks): every block takes a DC code and
// an end of block or an AC value, so two bits at the least.
bool plausible(const jpegdecoder* c) {
  u32 hmax = 1, vmax = 1;
  for (u32 i = 0; i < c->framecomponents; i++) {
    if (c->components[i].h > hmax) hmax = c->components[i].h;
    if (c->components[i].v > vmax) vmax = c->components[i].v;
  }
  u64 blocks = 0;
  for (u32 i = 0; i < c->framecomponents; i++) {
    const jpegcomponent& k = c->components[i];
    const u64 cw = (u64(c->framewidth) * k.h + hmax - 1) / hmax, ch = (u64(c->frameheight) * k.v + vmax - 1) / vmax;
    blocks += ((cw + 7) / 8) * ((ch + 7) / 8);
  }
  return u64(c->end - c->scandata) * 4 >= blocks;
}

}  // namespace

void jpeg_logdata(const jpegdecoder* c) {
  // Where the scan's data starts in the file (0 for none), never an address.
  const i32 at = c->scandata != nullptr ? static_cast<i32>(c->scandata - c->data) : 0;
  dbg_printf_iiii("error jpg data=%d xs=%d ys=%d num=%d\n", at, static_cast<i32>(c->framewidth),
                  static_cast<i32>(c->frameheight), static_cast<i32>(c->ncomponents));
}

namespace {

// The codings of the frame headers this decoder does not read, by marker.
const char* unreadframe(u32 marker) {
  switch (marker) {
    case 0xC1: return "extended sequential (sof1)";
    case 0xC3: return "lossless";
    case 0xC5:
    case 0xC6:
    case 0xC7: return "hierarchical";
    case 0xC9: return "arithmetic";
    case 0xCA: return "progressive arithmetic";
    case 0xCB: return "lossless arithmetic";
    case 0xCD:
    case 0xCE:
    case 0xCF: return "hierarchical arithmetic";
    default: return nullptr;
  }
}

}  // namespace

jpegwalk jpeg_walksegments(jpegdecoder* c, u32 pos, bool afterscan) {
  const u8* data = c->data;
  const u64 len = u64(c->end - data);
  c->scandata = nullptr;
  for (u32 seg = 0; seg < 1000; seg++) {
    if (pos + 2 > len) return JPEGWALK_END;
    if (data[pos] != 0xFF) {
      dbg_println("error jpg1");
      return JPEGWALK_BAD;
    }
    const u32 marker = data[pos + 1];
    // Markers without a length: the start of the image, fill bytes, restarts.
    if (marker == 0xD8 || marker == 0x01 || jpeg_isrestart(marker)) {
      pos += 2;
      continue;
    }
    if (marker == 0xFF) {
      pos += 1;
      continue;
    }
    // The end of the image; after a scan a frame header starts another
    // picture, whose sizes the planes were not made for.
    if (marker == 0xD9 || (afterscan && marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xCC))
      return JPEGWALK_END;
    if (u64(pos) + 4 > len) return JPEGWALK_END;
    const u32 seglen = be16(data + pos + 2);
    if (seglen < 2 || u64(pos) + 2 + seglen > len) return JPEGWALK_END;
    const u8* body = data + pos + 4;
    const u32 n = seglen - 2;
    if (const char* coding = unreadframe(marker)) {
      dbg_printf_s("error jpg: %s coding not supported\n", coding);
      return JPEGWALK_BAD;
    }
    bool ok = true;
    switch (marker) {
      case 0xC0: ok = parsesof(c, body, n); break;
      case 0xC2: dbg_println("progressive!!"); return JPEGWALK_BAD;
      case 0xC4: ok = parsedht(c, body, n); break;
      case 0xDB: ok = parsedqt(c, body, n); break;
      case 0xEE: parseadobe(c, body, n); break;
      case 0xDD:
        if (n >= 2) c->restartinterval = be16(body);
        break;
      case 0xDA:
        if (!parsesos(c, body, n)) return JPEGWALK_BAD;
        c->scandata = body + n;
        return JPEGWALK_SCAN;
      default: break;
    }
    if (!ok) return JPEGWALK_BAD;
    pos += 2 + seglen;
  }
  return JPEGWALK_END;
}

bool jpeg_parseheaders(jpegdecoder* c, const u8* data, u32 len) {
  c->scandata = nullptr;
  memset(c->quanttables, 0, sizeof(c->quanttables));
  memset(c->huffcounts, 0, sizeof(c->huffcounts));
  memset(c->huffsymbols, 0, sizeof(c->huffsymbols));
  memset(c->components, 0, sizeof(c->components));
  memset(c->scanorder, 0, sizeof(c->scanorder));
  c->framewidth = c->frameheight = c->ncomponents = c->framecomponents = 0;
  c->adobe = c->adobetransform = 0;
  c->restartinterval = 0;
  if (data == nullptr) len = 0;
  c->data = data;
  c->end = data + len;
  u32 pos = 0;
  const u32 look = len < 1000 ? len : 1000;
  while (pos < look && data[pos] != 0xFF) pos++;
  if (pos == look) pos = 1000;
  if (jpeg_walksegments(c, pos, false) == JPEGWALK_BAD) return false;
  if (c->scandata == nullptr || c->framewidth == 0 || c->frameheight == 0 || c->ncomponents == 0 ||
      c->framecomponents == 0) {
    jpeg_logdata(c);
    return false;
  }
  if (u64(c->framewidth) * c->frameheight > IMAGE_MAXPIXELS) {
    dbg_printf_ii("error jpg size %dx%d\n", static_cast<i32>(c->framewidth), static_cast<i32>(c->frameheight));
    return false;
  }
  if (!plausible(c)) {
    jpeg_logdata(c);
    return false;
  }
  c->width = c->framewidth;
  c->height = c->frameheight;
  c->fmt = PIXFMT_888;
  return true;
}

bool jpeg_readinfomem(jpegdecoder* c, const u8* data, u32 len, u32* width, u32* height, u32* fmt) {
  if (!jpeg_parseheaders(c, data, len)) return false;
  *width = c->width;
  *height = c->height;
  *fmt = c->fmt;
  return true;
}
