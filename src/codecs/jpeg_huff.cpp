// jpeg huff: Huffman tables and the one-bit-at-a-time reader of the
// entropy-coded data.
#include <cstring>

#include "codecs/jpeg_local.h"
#include "runtime/memory.h"

namespace {

// The next marker from q on; 0xFF bytes before it are fill, not data. *data:
// whether bytes of data came first. NULL when the data ends first.
const u8* nextmarker(const jpegdecoder* c, const u8* q, bool* data) {
  while (q + 1 < c->end && !(q[0] == 0xFF && q[1] != 0 && q[1] != 0xFF)) {
    *data |= q[0] != 0xFF;
    q++;
  }
  return q + 1 < c->end ? q : nullptr;
}

// The restart marker at m is repeated by the next marker, with data between
// them or not (*between). Two of one number cannot both end intervals.
bool repeated(const jpegdecoder* c, const u8* m, bool* between) {
  const u8* n = nextmarker(c, m + 2, between);
  return n != nullptr && n[1] == m[1];
}

// A restart marker met inside an interval's data with the number due at
// the interval's end, which the next marker repeats: stray, since two of one
// number cannot both end the interval. Its data goes on after it.
bool stray(const jpegdecoder* c, const u8* q) {
  bool between = false;
  return c->restartinterval != 0 && q[1] == 0xD0 + c->nextrestart && repeated(c, q, &between);
}

}  // namespace

i32 jpeg_fetch(jpegdecoder* c, const u8** p, bool code) {
  const u8* q = *p;
  // A run of stray markers is stepped over in this loop, never by recursion.
  while (!c->stopped && q + 1 < c->end && q[0] == 0xFF && stray(c, q)) {
    c->badrestarts++;
    q += 2;
    *p = q;
  }
  if (!c->stopped && q < c->end && !(*q == 0xFF && q + 1 >= c->end)) {
    if (*q != 0xFF) {
      *p = q + 1;
      return *q;
    }
    if (q[1] == 0) {
      *p = q + 2;
      return 0xFF;
    }
    if (jpeg_isrestart(q[1]) && c->restartinterval == 0) {
      *p = q + 2;
      if (code) return JPEG_RESTART;
      c->badmarkers++;
      return 0xFF;
    }
  }
  // The position stays at the marker that ended the data.
  c->stopped = 1;
  c->pastend = 1;
  return 0;
}

namespace {
inline void push(jpegbits* b, u32 v) {
  b->acc |= u64(v) << (56 - b->n);
  b->n += 8;
}
}  // namespace

void jpeg_slowfill(jpegdecoder* c, const u8* end, jpegbits* b) {
  const u8* p = b->p;
  while (b->n <= 56 && c->readahead != JPEG_RESTARTAHEAD && c->readahead != JPEG_DUEAHEAD) {
    if (c->readahead == JPEG_STOPPED) {
      b->n += 8;  // the bits below acc's top n are already 0
      c->padbits += 8;
    } else if (p >= end || (*p == 0xFF && p + 1 >= end)) {
      c->readahead = JPEG_STOPPED;
    } else if (*p != 0xFF) {
      push(b, *p++);
    } else if (p[1] == 0) {
      p += 2;
      push(b, 0xFF);
    } else if (jpeg_isrestart(p[1])) {
      // Without an interval the restart is taken when a code needs its
      // bits; with one, the due marker is placed by the one after it.
      c->readahead = c->restartinterval == 0         ? JPEG_RESTARTAHEAD
                     : p[1] == 0xD0 + c->nextrestart ? JPEG_DUEAHEAD
                                                     : JPEG_STOPPED;
    } else {
      c->readahead = JPEG_STOPPED;
    }
  }
  b->p = p;
}

void jpeg_crossrestart(jpegdecoder* c, jpegbits* b, bool code) {
  if (c->readahead == JPEG_DUEAHEAD) {
    // The interval's data is not done: a stray marker is stepped over, and
    // a real one ends the data.
    if (stray(c, b->p)) {
      c->badrestarts++;
      b->p += 2;
      c->readahead = JPEG_READING;
    } else {
      c->readahead = JPEG_STOPPED;
    }
    return;
  }
  c->readahead = JPEG_READING;
  b->p += 2;
  if (code) {
    b->acc = 0;
    b->n = 0;
    jpeg_restart(c);
  } else {
    c->badmarkers++;
    push(b, 0xFF);
  }
}

void jpeg_restart(jpegdecoder* c) {
  for (jpegcomponent& k : c->components) k.dcpred = 0;
}

namespace {

// Interval number n of the scan has no data.
void notelost(jpegdecoder* c, u32 n) {
  const u32 r = c->lostruns;
  if (r != 0 && c->lostto[r - 1] + 1 == n) {
    c->lostto[r - 1] = n;
  } else if (r < 4) {
    c->lostfrom[r] = c->lostto[r] = n;
    c->lostruns = r + 1;
  } else {
    c->lostmore = 1;
  }
}

}  // namespace

bool jpeg_resync(jpegdecoder* c, const u8** p, bool skipped, jpeginterval before) {
  const u8* q = *p;
  const u32 due = c->nextrestart;
  c->nextrestart = (due + 1) & 7;
  const u32 interval = ++c->restartpoints;
  jpeg_restart(c);
  // No block of it was decoded: it is lost, though its markers were found.
  if (before == JPEG_INTERVALNOBLOCK) notelost(c, interval - 1);
  for (;;) {
    const u8* m = nextmarker(c, q, &skipped);
    const u32 marker = m != nullptr ? m[1] : 0xD9;
    if (!jpeg_isrestart(marker) && marker >= 0xC0) {
      // The scan's end: the intervals left have no data.
      if (skipped) c->badrestarts++;
      notelost(c, interval);
      *p = m != nullptr ? m : c->end;
      return false;
    }
    const u32 ahead = (marker - 0xD0 - due) & 7;
    bool between = false;
    if (jpeg_isrestart(marker) && ahead == 0 && repeated(c, m, &between) && !between) {
      // The due marker twice in a row: one is stray, and the data goes on
      // after the second.
      skipped = true;
      q = m + 2;
      continue;
    }
    if (jpeg_isrestart(marker) && !skipped && before == JPEG_INTERVALFULL) {
      // Right where a whole interval's data ended: this point's marker
      // whatever its number says.
      if (ahead != 0) c->badrestarts++;
      *p = m + 2;
      return true;
    }
    if (jpeg_isrestart(marker) && ahead == 0) {
      // The due marker; after data not used, or data that ran short, the
      // interval was damaged. One left by a lost interval is in its place.
      if (skipped || before == JPEG_INTERVALSHORT || before == JPEG_INTERVALNOBLOCK) c->badrestarts++;
      *p = m + 2;
      return true;
    }
    if (jpeg_isrestart(marker) && ahead < 6) {
      // A later number: markers lost before it, a stray one, or the due one
      // renumbered. The restart marker after it tells which.
      bool more = false;
      const u8* n = nextmarker(c, m + 2, &more);
      const u32 after = n != nullptr && jpeg_isrestart(n[1]) ? (n[1] - 0xD0 - due) & 7 : 8;
      if (after == 0) {
        // The due marker follows: this one is stray, and what it holds is
        // the interval's own damaged data.
        skipped = true;
        q = m + 2;
        continue;
      }
      if (after == ahead + 1 || (after != 1 && ahead <= 2)) {
        // In order with the one after it (or, with nothing to tell, near
        // enough to trust): the due marker is lost, this interval has no
        // data, and the marker found starts a later one.
        c->badrestarts++;
        notelost(c, interval);
        *p = m;
        return false;
      }
    }
    if (jpeg_isrestart(marker) && ahead != 6 && ahead != 7) {
      // The due marker renumbered, or one too far off to place: the data goes on here.
      c->badrestarts++;
      *p = m + 2;
      return true;
    }
    // An interval already passed, or no marker a scan may hold: its data is skipped.
    skipped = true;
    q = m + 2;
  }
}

u32 jpeg_getbits(jpegdecoder* c, u32 n) {
  u32 v = 0;
  for (u32 i = 0; i < n; i++) {
    if (c->bitpos == 0) {
      c->curbyte = static_cast<u32>(jpeg_fetch(c, &c->readptr, false));
      c->bitpos = 8;
    }
    v = v << 1 | ((c->curbyte >> 7) & 1);
    c->curbyte = (c->curbyte << 1) & 0xFF;
    c->bitpos--;
  }
  return v;
}

u32 jpeg_receive(jpegdecoder* c, u32 n) { return n == 0 ? 0 : jpeg_getbits(c, n); }

u32 jpeg_decodehuffman(jpegdecoder* c, const u8* lengthbycode, const u8* symbolbycode) {
  u32 code = 0;
  for (u32 l = 1; l <= 16; l++) {
    if (c->bitpos == 0) {
      const i32 b = jpeg_fetch(c, &c->readptr, true);
      if (b == JPEG_RESTART) {
        jpeg_restart(c);
        code = 0;
        l = 0;
        continue;
      }
      c->curbyte = static_cast<u32>(b);
      c->bitpos = 8;
    }
    code = code << 1 | ((c->curbyte >> 7) & 1);
    c->curbyte = (c->curbyte << 1) & 0xFF;
    c->bitpos--;
    if (lengthbycode[code] == l) return symbolbycode[code];
  }
  c->badcodes++;
  return 0;
}

i32 jpeg_extend(jpegdecoder*, u32 bits, u32 size) { return jpeg_extendbits(bits, size); }

// Canonical codes in list order; symbols whose code would pass 16 bits get none.
void jpeg_buildcodes(const u8* counts, const u8* symbols, jpeghufftable* t) {
  memset(t->code, 0, sizeof(t->code));
  memset(t->length, 0, sizeof(t->length));
  u32 code = 0, k = 0;
  for (u32 l = 1; l <= 16; l++, code <<= 1)
    for (u32 i = 0; i < counts[l - 1]; i++, k++) {
      if (code >= (1u << l)) continue;
      t->code[k] = static_cast<u16>(code);
      t->length[k] = static_cast<u8>(l);
      t->lengthbycode[code] = static_cast<u8>(l);
      t->symbolbycode[code] = symbols[k];
      code++;
    }
  // The lookahead gives what the one-bit reader finds within 9 bits.
  for (u32 p = 0; p < 512; p++) {
    t->fast[p] = 0;
    for (u32 l = 1; l <= 9; l++) {
      const u32 v = p >> (9 - l);
      if (t->lengthbycode[v] == l) {
        t->fast[p] = static_cast<u16>(l << 8 | t->symbolbycode[v]);
        break;
      }
    }
  }
  // Whole AC values within 9 bits: code and value bits together.
  for (u32 p = 0; p < 512; p++) {
    t->fastac[p] = 0;
    const u32 l = t->fast[p] >> 8, sym = t->fast[p] & 0xFF, size = sym & 15;
    if (l == 0 || size == 0 || l + size > 9) continue;
    const i32 v = jpeg_extendbits((p >> (9 - l - size)) & ((1u << size) - 1), size);
    t->fastac[p] = static_cast<u32>(v) << 16 | (sym >> 4) << 8 | l << 4 | (l + size);
  }
}

bool jpeg_buildhufftables(jpegdecoder* c) {
  jpeg_freehufftables(c);
  u32 slots = 0;
  for (u32 s = 0; s < 4; s++) slots += c->huffcounts[s] != nullptr;
  const u32 size = 4 * sizeof(jpeghufftable) + slots * 2 * 65536;
  u8* block = static_cast<u8*>(memory_tmalloc(c->memory, size));
  if (block == nullptr) return false;
  c->tables = reinterpret_cast<jpeghufftable*>(block);
  memset(block, 0, 4 * sizeof(jpeghufftable));
  u8* next = block + 4 * sizeof(jpeghufftable);
  for (u32 s = 0; s < 4; s++) {
    if (c->huffcounts[s] == nullptr) continue;
    jpeghufftable* t = &c->tables[s];
    memset(next, 0, 2 * 65536);
    t->lengthbycode = next;
    t->symbolbycode = next + 65536;
    next += 2 * 65536;
    jpeg_buildcodes(c->huffcounts[s], c->huffsymbols[s], t);
  }
  return true;
}

void jpeg_freehufftables(jpegdecoder* c) {
  if (c->tables != nullptr) memory_tfree(c->memory, c->tables);
  c->tables = nullptr;
}
