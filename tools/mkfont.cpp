// Build-time font maker: renders the glyphs the GUI's texts use from a
// TrueType file into a vx3 type-40 font file (glyph format 1, 8-bit coverage).
//   mkfont IN.ttf OUT.vx3 PIXELS NAME
// The outline is scaled by PIXELS / units per em, its quadratic curves are
// flattened into lines, and each pixel gets the exact area the outline covers
// in it (signed areas summed along each row, so the non-zero rule holds for
// contours that do not overlap inside one pixel). Kerning comes from the
// file's kern table (version 0, format 0). Every read of the TrueType file is
// bounded by its length; a table that does not fit stops the tool.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// The characters the GUI's texts use: ASCII, the German letters, the euro
// sign, the bullet and the en dash.
const unsigned kExtra[] = {0xC4, 0xD6, 0xDC, 0xE4, 0xF6, 0xFC, 0xDF, 0x20AC, 0x2022, 0x2013};

// All offsets used below are absolute positions in d. The entries in tables come from
// readdirectory(), so it has to run before table() can find anything.
struct ttf {
  std::vector<unsigned char> d;
  std::map<std::string, std::pair<size_t, size_t>> tables;  // tag -> offset, length
};

// Ends the process with status 1. Apart from the final write check, the calls in main() come
// before the output is opened, so a rejected font leaves an existing OUT.vx3 as it was.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "mkfont: %s\n", what);
  std::exit(1);
}

// TrueType numbers are big-endian: the bytes 01 02 give 0x0102. The wider and signed readers go
// through here, so they share this bounds check.
unsigned u16at(const ttf& f, size_t off) {
  if (off + 2 > f.d.size()) fail("read past the end of the file");
  return f.d[off] << 8 | f.d[off + 1];
}
// The cast to short brings back the sign: 0xFFFF becomes -1.
int i16at(const ttf& f, size_t off) { return static_cast<short>(u16at(f, off)); }
unsigned long u32at(const ttf& f, size_t off) {
  return static_cast<unsigned long>(u16at(f, off)) << 16 | u16at(f, off + 2);
}

// Returns the table's absolute offset. need is the length that the caller's reads at fixed offsets
// take; with 0 only the table's presence is checked, and later reads are bounded by the file's
// length alone.
size_t table(const ttf& f, const char* tag, size_t need) {
  auto it = f.tables.find(tag);
  if (it == f.tables.end()) {
    std::fprintf(stderr, "mkfont: no %s table\n", tag);
    std::exit(1);
  }
  if (it->second.second < need) fail("table too short");
  return it->second.first;
}

void readdirectory(ttf& f) {
  unsigned n = u16at(f, 4);
  for (unsigned i = 0; i < n; i++) {
    // The records follow a 12-byte header, 16 bytes each: tag, checksum (not checked here),
    // offset, length.
    size_t rec = 12 + 16 * i;
    std::string tag(reinterpret_cast<const char*>(&f.d.at(rec)), 4);
    size_t off = u32at(f, rec + 8), len = u32at(f, rec + 12);
    // off is tested first, so the subtraction cannot wrap below zero.
    if (off > f.d.size() || len > f.d.size() - off) fail("table outside the file");
    f.tables[tag] = {off, len};
  }
}

// cmap format 4 of the Windows Unicode (3,1) or Unicode (0,3) subtable.
unsigned glyphindex(const ttf& f, unsigned code) {
  size_t cmap = table(f, "cmap", 4);
  unsigned n = u16at(f, cmap + 2);
  size_t sub = 0;
  for (unsigned i = 0; i < n; i++) {
    unsigned pid = u16at(f, cmap + 4 + 8 * i), eid = u16at(f, cmap + 6 + 8 * i);
    size_t off = cmap + u32at(f, cmap + 8 + 8 * i);
    // There is no break, so when several subtables qualify the last one is used.
    if (((pid == 3 && eid == 1) || (pid == 0 && eid == 3)) && u16at(f, off) == 4) sub = off;
  }
  if (sub == 0) fail("no cmap format 4");
  unsigned segs = u16at(f, sub + 6) / 2;
  // The four arrays follow each other with 2 bytes of padding after the first. With 3 segments
  // they begin at sub + 14, + 22, + 28 and + 34.
  size_t ends = sub + 14, starts = ends + 2 * segs + 2, deltas = starts + 2 * segs, ranges = deltas + 2 * segs;
  for (unsigned i = 0; i < segs; i++) {
    unsigned end = u16at(f, ends + 2 * i), start = u16at(f, starts + 2 * i);
    // Segments are sorted by end code, so the first whose end reaches code is the only one that
    // can hold it. If it starts later, the character is missing and the result is 0.
    if (code > end) continue;
    if (code < start) return 0;
    unsigned delta = u16at(f, deltas + 2 * i), range = u16at(f, ranges + 2 * i);
    // The sum wraps at 16 bits, which is how a delta lowers a code: 0x41 + 0xFFE3 = 0x10024 gives
    // glyph 0x24.
    if (range == 0) return (code + delta) & 0xFFFF;
    // range counts bytes from its own slot in the ranges array, so the slot's position is part of
    // the address.
    unsigned g = u16at(f, ranges + 2 * i + range + 2 * (code - start));
    // A stored 0 means no glyph and must stay 0; adding delta would turn it into some other glyph.
    return g == 0 ? 0 : (g + delta) & 0xFFFF;
  }
  return 0;
}

struct pt {
  double x, y;
};
using contour = std::vector<pt>;  // closed polygon, font units, y up

// Quadratic pieces flattened so that no chord strays more than about 1/16
// pixel from the curve.
void addquad(contour& c, pt a, pt b, pt e, double scale) {
  double dx = (a.x - 2 * b.x + e.x) * scale, dy = (a.y - 2 * b.y + e.y) * scale;
  // A quadratic strays from its chord by at most a quarter of |a - 2b + e|, and n equal steps
  // divide that by n squared. With a = (0,0), b = (8,8), e = (16,0) in pixels, dev is 4, n is 8,
  // and 4/64 = 1/16 remains.
  double dev = std::sqrt(dx * dx + dy * dy) / 4;
  int n = std::max(1, static_cast<int>(std::ceil(std::sqrt(dev * 16))));
  // Starts at 1 because a is already the contour's last point; at i = n the point is exactly e.
  for (int i = 1; i <= n; i++) {
    double t = static_cast<double>(i) / n, u = 1 - t;
    c.push_back({u * u * a.x + 2 * u * t * b.x + t * t * e.x, u * u * a.y + 2 * u * t * b.y + t * t * e.y});
  }
}

// Appends the glyph's closed contours to out, still in font units. m maps a point to (m0 x + m2 y
// + m4, m1 x + m3 y + m5); scale only sets how finely curves are split. Composite glyphs call this
// again for each component with a combined matrix.
void glyphoutline(const ttf& f, unsigned gid, double scale, const double m[6], std::vector<contour>& out, int depth) {
  // Also ends the recursion for a composite that contains itself.
  if (depth > 8) fail("composite glyphs nested too deep");
  size_t head = table(f, "head", 54), maxp = table(f, "maxp", 6), loca = table(f, "loca", 0);
  size_t glyf = table(f, "glyf", 0), glyflen = f.tables.at("glyf").second;
  if (gid >= u16at(f, maxp + 4)) fail("glyph index beyond the font");
  size_t start, end;
  // The short form of loca stores offsets halved. A glyph ends where the next one starts, hence
  // the read of entry gid + 1.
  if (i16at(f, head + 50) == 0) {
    start = 2 * static_cast<size_t>(u16at(f, loca + 2 * gid));
    end = 2 * static_cast<size_t>(u16at(f, loca + 2 * gid + 2));
  } else {
    start = u32at(f, loca + 4 * gid);
    end = u32at(f, loca + 4 * gid + 4);
  }
  // Must come before the header is read: at this offset there is the next glyph's data or the
  // table's end.
  if (start == end) return;  // no outline
  if (start > end || end > glyflen) fail("glyph outside glyf");
  size_t g = glyf + start;
  int ncont = i16at(f, g);
  if (ncont >= 0) {
    std::vector<unsigned> endpts(ncont);
    for (int i = 0; i < ncont; i++) endpts[i] = u16at(f, g + 10 + 2 * i);
    // Contours number their points consecutively, so the last contour's end is the highest point
    // index.
    unsigned npts = ncont ? endpts.back() + 1 : 0;
    size_t p = g + 10 + 2 * ncont;
    // Skips the hinting instructions: a 2-byte length, then that many bytes.
    p += 2 + u16at(f, p);
    std::vector<unsigned char> flags;
    while (flags.size() < npts) {
      unsigned char fl = f.d.at(p++);
      flags.push_back(fl);
      // Bit 8 means the next byte says how many more points share this flag. The size test keeps a
      // repeat count from running past npts, which the loops below rely on.
      if (fl & 8) {
        unsigned rep = f.d.at(p++);
        while (rep-- && flags.size() < npts) flags.push_back(fl);
      }
    }
    std::vector<pt> pts(npts);
    std::vector<bool> on(npts);
    // Coordinates are stored as differences, so v runs on from point to point. With bit 2 the
    // difference is one byte and bit 16 is its sign; without bit 2, bit 16 means unchanged and
    // otherwise a signed 16-bit difference follows.
    long v = 0;
    for (unsigned i = 0; i < npts; i++) {
      unsigned char fl = flags[i];
      if (fl & 2) {
        int d = f.d.at(p++);
        v += (fl & 16) ? d : -d;
      } else if (!(fl & 16)) {
        v += i16at(f, p);
        p += 2;
      }
      pts[i].x = v;
      on[i] = fl & 1;
    }
    // The y differences start where the x differences ended, so p carries over and only v
    // restarts. Bits 4 and 32 play the parts of 2 and 16.
    v = 0;
    for (unsigned i = 0; i < npts; i++) {
      unsigned char fl = flags[i];
      if (fl & 4) {
        int d = f.d.at(p++);
        v += (fl & 32) ? d : -d;
      } else if (!(fl & 32)) {
        v += i16at(f, p);
        p += 2;
      }
      pts[i].y = v;
    }
    // Done before the curves are flattened, so the tolerance in addquad() applies to the component
    // at its final size.
    for (auto& q : pts) q = {m[0] * q.x + m[2] * q.y + m[4], m[1] * q.x + m[3] * q.y + m[5]};
    unsigned first = 0;
    for (int ci = 0; ci < ncont; ci++) {
      unsigned last = endpts[ci];
      // Contour ends must rise; otherwise n would wrap or the indices below would leave pts.
      if (last < first || last >= npts) fail("bad contour end");
      unsigned n = last - first + 1;
      // The points in order from an on-curve one (or from the midpoint of
      // the last and first when all are off-curve), closed back to it.
      std::vector<pt> seq;
      std::vector<bool> seqon;
      unsigned s = 0;
      while (s < n && !on[first + s]) s++;
      // The rest of the contour follows s and wraps round: with n = 4 and s = 1 the points taken
      // are 2, 3, 0.
      unsigned from = s + 1, count = n - 1;
      if (s == n) {
        const pt a = pts[first], b = pts[last];
        seq.push_back({(a.x + b.x) / 2, (a.y + b.y) / 2});
        from = 0, count = n;
      } else {
        seq.push_back(pts[first + s]);
      }
      seqon.push_back(true);
      for (unsigned k = 0; k < count; k++) {
        seq.push_back(pts[first + (from + k) % n]);
        seqon.push_back(on[first + (from + k) % n]);
      }
      // Repeating the start as an on-curve point lets the loop below finish a curve still pending
      // at the end, so no control point is left over.
      seq.push_back(seq[0]);
      seqon.push_back(true);
      contour c{seq[0]};
      pt cur = seq[0], ctl{};
      bool havectl = false;
      for (size_t k = 1; k < seq.size(); k++) {
        const pt q = seq[k];
        if (seqon[k]) {
          if (havectl)
            addquad(c, cur, ctl, q, scale);
          else
            c.push_back(q);
          cur = q;
          havectl = false;
        } else if (havectl) {
          // Two control points in a row imply an on-curve point halfway: (0,0) and (10,4) give
          // (5,2). The curve ends there and q becomes the next curve's control point.
          const pt mid{(ctl.x + q.x) / 2, (ctl.y + q.y) / 2};
          addquad(c, cur, ctl, mid, scale);
          cur = mid;
          ctl = q;
        } else {
          ctl = q;
          havectl = true;
        }
      }
      out.push_back(c);
      first = last + 1;
    }
    return;
  }
  // Composite: components with their offsets and optional scales.
  size_t p = g + 10;
  for (;;) {
    unsigned flags = u16at(f, p), sub = u16at(f, p + 2);
    p += 4;
    double dx, dy;
    // Bit 1 chooses 16-bit offsets over signed bytes; p must move on by the matching size, as the
    // scales follow directly.
    if (flags & 1) {
      dx = i16at(f, p), dy = i16at(f, p + 2);
      p += 4;
    } else {
      dx = static_cast<signed char>(f.d.at(p)), dy = static_cast<signed char>(f.d.at(p + 1));
      p += 2;
    }
    if (!(flags & 2)) dx = dy = 0;  // point matching: not used by our glyphs
    double a = 1, b = 0, c = 0, d = 1;
    // Scales are signed fixed-point numbers with 14 fraction bits: 0x4000 is 1.0, 0x2000 is 0.5.
    auto f2 = [&](size_t o) { return i16at(f, o) / 16384.0; };
    if (flags & 8) {
      a = d = f2(p);
      p += 2;
    } else if (flags & 0x40) {
      a = f2(p), d = f2(p + 2);
      p += 4;
    } else if (flags & 0x80) {
      a = f2(p), b = f2(p + 2), c = f2(p + 4), d = f2(p + 6);
      p += 8;
    }
    // Parent matrix times component matrix, the component applied first. The parent scales the
    // offset but the component's own scale does not: under a parent of 0.5, dx = 100 moves it by
    // 50.
    double sm[6] = {m[0] * a + m[2] * b, m[1] * a + m[3] * b,          m[0] * c + m[2] * d,
                    m[1] * c + m[3] * d, m[0] * dx + m[2] * dy + m[4], m[1] * dx + m[3] * dy + m[5]};
    glyphoutline(f, sub, scale, sm, out, depth + 1);
    // Bit 0x20 announces another component after this one.
    if (!(flags & 0x20)) break;
  }
}

// Signed area of each line summed into the cells it crosses; the running sum
// along a row is then the covered share of each pixel.
void drawline(std::vector<double>& acc, int w, int h, pt p0, pt p1) {
  // A horizontal line bounds no area in a row, and it would divide by zero below.
  if (p0.y == p1.y) return;
  double dir = 1;
  // Lines are walked towards growing y; dir keeps the original direction, so opposite edges of a
  // shape cancel in the running sum.
  if (p0.y > p1.y) std::swap(p0, p1), dir = -1;
  double dxdy = (p1.x - p0.x) / (p1.y - p0.y);
  double x = p0.x;
  int y0 = std::max(0, static_cast<int>(std::floor(p0.y)));
  if (p0.y < 0) x -= p0.y * dxdy;
  int yend = std::min(h, static_cast<int>(std::ceil(p1.y)));
  for (int y = y0; y < yend; y++) {
    // Rows are w + 2 cells wide because a line at x = w still writes to cells w and w + 1. Nothing
    // clips x, so the caller must shift the outline into 0..w.
    double* row = &acc[static_cast<size_t>(y) * (w + 2)];
    double dy = std::min(y + 1.0, p1.y) - std::max(static_cast<double>(y), p0.y);
    double xnext = x + dxdy * dy, d = dy * dir;
    double xa = std::min(x, xnext), xb = std::max(x, xnext);
    double xaf = std::floor(xa);
    int xai = static_cast<int>(xaf), xbi = static_cast<int>(std::ceil(xb));
    if (xbi <= xai + 1) {
      // Within one column the pixel gets the share right of the line, and the next cell the
      // remainder, so the sum is d from there on. A vertical line at x = 2.25 through a full row
      // adds 0.75 to cell 2 and 0.25 to cell 3.
      double xm = 0.5 * (x + xnext) - xaf;
      row[xai] += d - d * xm;
      row[xai + 1] += d * xm;
    } else {
      // The line crosses several columns; s is the share of its height spent per column. From x =
      // 0 to 2 over a full row, s is 0.5 and the cells get 0.25, 0.5, 0.25, which sum up to
      // coverages 0.25, 0.75, 1.
      double s = 1 / (xb - xa), x0f = xa - xaf;
      double a0 = 0.5 * s * (1 - x0f) * (1 - x0f);
      double x1f = xb - xbi + 1, am = 0.5 * s * x1f * x1f;
      row[xai] += d * a0;
      if (xbi == xai + 2) {
        row[xai + 1] += d * (1 - a0 - am);
      } else {
        // a1 and a2 are running sums after the second cell and before cell xbi - 1. From x = 0 to
        // 4 they are 0.375 and 0.625, and the five cells get 0.125, 0.25, 0.25, 0.25, 0.125,
        // together 1.
        double a1 = s * (1.5 - x0f);
        row[xai + 1] += d * (a1 - a0);
        for (int xi = xai + 2; xi < xbi - 1; xi++) row[xi] += d * s;
        double a2 = a1 + (xbi - xai - 3) * s;
        row[xbi - 1] += d * (1 - a2 - am);
      }
      row[xbi] += d * am;
    }
    x = xnext;
  }
}

// xoff and yoff place the bitmap's top left corner relative to the glyph's origin, y down, so a
// glyph above the baseline has a negative yoff. A glyph without ink keeps w and h at 0 and bits
// empty.
struct glyph {
  unsigned code;
  int advance;
  int w = 0, h = 0, xoff = 0, yoff = 0;
  std::vector<unsigned char> bits;
  std::vector<unsigned long> kerns;  // previous code | adjustment << 16
};

void render(const ttf& f, unsigned gid, double scale, glyph& g) {
  std::vector<contour> cs;
  const double id[6] = {1, 0, 0, 1, 0, 0};
  glyphoutline(f, gid, scale, id, cs, 0);
  double xmin = 1e9, xmax = -1e9, ymin = 1e9, ymax = -1e9;
  for (auto& c : cs)
    for (auto& q : c) {
      xmin = std::min(xmin, q.x * scale), xmax = std::max(xmax, q.x * scale);
      // Font y points up and bitmap rows go down, hence the sign change here and in the drawline()
      // call.
      ymin = std::min(ymin, -q.y * scale), ymax = std::max(ymax, -q.y * scale);
    }
  if (cs.empty() || xmax <= xmin || ymax <= ymin) return;
  int x0 = static_cast<int>(std::floor(xmin)), y0 = static_cast<int>(std::floor(ymin));
  int w = static_cast<int>(std::ceil(xmax)) - x0, h = static_cast<int>(std::ceil(ymax)) - y0;
  std::vector<double> acc(static_cast<size_t>(w + 2) * h);
  for (auto& c : cs)
    for (size_t i = 0; i < c.size(); i++) {
      // addquad() and glyphoutline() already close the contour, so the wrap-around line has no
      // length and drawline() drops it.
      pt a = c[i], b = c[(i + 1) % c.size()];
      drawline(acc, w, h, {a.x * scale - x0, -a.y * scale - y0}, {b.x * scale - x0, -b.y * scale - y0});
    }
  std::vector<unsigned char> cov(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; y++) {
    double sum = 0;
    for (int x = 0; x < w; x++) {
      sum += acc[static_cast<size_t>(y) * (w + 2) + x];
      // The sum's sign depends on the contour's direction, so only its size counts. The cap holds
      // overlapping contours of one direction, which sum to 2, at full coverage.
      double a = std::min(1.0, std::fabs(sum));
      cov[static_cast<size_t>(y) * w + x] = static_cast<unsigned char>(std::lround(a * 255));
    }
  }
  // Trim to the inked box.
  int l = w, r = -1, t = h, b = -1;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      if (cov[static_cast<size_t>(y) * w + x])
        l = std::min(l, x), r = std::max(r, x), t = std::min(t, y), b = std::max(b, y);
  // Coverage too thin to round to 1 of 255 leaves no box to trim to.
  if (r < 0) return;
  g.w = r - l + 1, g.h = b - t + 1, g.xoff = x0 + l, g.yoff = y0 + t;
  for (int y = t; y <= b; y++)
    for (int x = l; x <= r; x++) g.bits.push_back(cov[static_cast<size_t>(y) * w + x]);
}

// The output is little-endian, unlike the TrueType input. The vector must already be large enough.
void put16(std::vector<unsigned char>& o, size_t at, unsigned v) {
  o[at] = v & 0xFF;
  o[at + 1] = (v >> 8) & 0xFF;
}
void put32(std::vector<unsigned char>& o, size_t at, unsigned long v) {
  put16(o, at, v & 0xFFFF);
  put16(o, at + 2, (v >> 16) & 0xFFFF);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: mkfont IN.ttf OUT.vx3 PIXELS NAME\n");
    return 2;
  }
  ttf f;
  {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) fail("cannot read the TrueType file");
    f.d.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  readdirectory(f);
  int px = std::atoi(argv[3]);
  // atoi() gives 0 for text that is no number, so that is refused here too.
  if (px < 4 || px > 200) fail("size out of range");
  size_t head = table(f, "head", 54), hhea = table(f, "hhea", 36), hmtx = table(f, "hmtx", 4);
  size_t maxp = table(f, "maxp", 6);
  double upem = u16at(f, head + 18);
  if (upem < 16) fail("bad units per em");
  double scale = px / upem;
  unsigned nhm = u16at(f, hhea + 34), nglyphs = u16at(f, maxp + 4);
  // At least one full metric must exist, since glyphs past the list fall back on entry nhm - 1.
  if (nhm == 0 || nhm > nglyphs || f.tables.at("hmtx").second < 4 * static_cast<size_t>(nhm)) fail("bad hmtx");
  // Ascender minus descender plus line gap; the descender is normally negative. 1900, -500 and 0
  // at 16/2048 make 18.75, so 19.
  int lineheight =
      static_cast<int>(std::lround((i16at(f, hhea + 4) - i16at(f, hhea + 6) + i16at(f, hhea + 8)) * scale));

  std::vector<unsigned> codes;
  for (unsigned c = 0x20; c <= 0x7E; c++) codes.push_back(c);
  codes.insert(codes.end(), std::begin(kExtra), std::end(kExtra));
  std::vector<glyph> glyphs;
  std::map<unsigned, unsigned> gidcode;  // glyph index -> code
  for (unsigned code : codes) {
    unsigned gid = glyphindex(f, code);
    if (gid == 0) fail("a needed character is missing from the font");
    glyph g;
    g.code = code;
    // Glyphs from nhm on share the last entry's advance.
    unsigned hm = gid < nhm ? gid : nhm - 1;
    g.advance = static_cast<int>(std::lround(u16at(f, hmtx + 4 * hm) * scale));
    if (code != 0x20) render(f, gid, scale, g);
    glyphs.push_back(std::move(g));
    gidcode[gid] = code;
  }
  // Kerning pairs inside the set, on the second glyph.
  auto kt = f.tables.find("kern");
  if (kt != f.tables.end()) {
    size_t k = kt->second.first;
    unsigned nsub = u16at(f, k + 2);
    size_t sub = k + 4;
    for (unsigned s = 0; s < nsub; s++) {
      unsigned len = u16at(f, sub + 2), coverage = u16at(f, sub + 4);
      // Accepts only format 0 (high byte) with horizontal kerning (bit 0). Other subtables are
      // stepped over by their length.
      if ((coverage >> 8) == 0 && (coverage & 1)) {
        unsigned npairs = u16at(f, sub + 6);
        for (unsigned i = 0; i < npairs; i++) {
          size_t pr = sub + 14 + 6 * i;
          unsigned left = u16at(f, pr), right = u16at(f, pr + 2);
          auto li = gidcode.find(left), ri = gidcode.find(right);
          if (li == gidcode.end() || ri == gidcode.end()) continue;
          // Small adjustments vanish in the rounding: at 16/2048, -100 becomes -1 but -50 becomes
          // 0 and is left out.
          long adj = std::lround(i16at(f, pr + 4) * scale);
          if (adj == 0) continue;
          // Packs the previous character and the 16-bit adjustment into one word: 0x41 with -1 is
          // 0xFFFF0041.
          for (auto& g : glyphs)
            if (g.code == ri->second) g.kerns.push_back(li->second | (static_cast<unsigned long>(adj) & 0xFFFF) << 16);
        }
      }
      sub += len;
    }
  }

  const size_t n = glyphs.size();
  // A 128-byte header, n 2-byte codes, 2 zero bytes, then n 4-byte offsets. For 105 glyphs the
  // codes begin at 128, the offsets at 340 and the first glyph record at 760.
  std::vector<unsigned char> o(130 + 6 * n, 0);
  std::memcpy(o.data(), "vx3 \xCD\xEF", 6);
  put16(o, 6, 40);
  put16(o, 8, lineheight * 64);
  put16(o, 10, 1);
  put16(o, 14, static_cast<unsigned>(n));
  put16(o, 18, 0);
  // codes starts with 0x20, so glyphs[0] is the space; its advance goes here and into each glyph's
  // record.
  put16(o, 20, glyphs[0].advance);
  // At most 95 bytes are copied into zeroed space, so byte 127 stays 0 and ends the name.
  std::strncpy(reinterpret_cast<char*>(&o[32]), argv[4], 95);
  for (size_t i = 0; i < n; i++) put16(o, 128 + 2 * i, glyphs[i].code);
  for (size_t i = 0; i < n; i++) {
    const glyph& g = glyphs[i];
    size_t at = o.size();
    put32(o, 130 + 2 * n + 4 * i, at);
    size_t bitmapsize = static_cast<size_t>(g.w) * g.h;
    // The bitmap is padded to a multiple of 4 so that the kerning words after it are aligned. The
    // extra word in recsize stays 0 after the last pair. A 5 by 3 bitmap with 2 pairs has kernat
    // 80 and recsize 92.
    size_t kernat = g.kerns.empty() ? 0 : 64 + ((bitmapsize + 3) & ~size_t(3));
    size_t recsize = 64 + ((bitmapsize + 3) & ~size_t(3)) + (g.kerns.empty() ? 0 : 4 * (g.kerns.size() + 1));
    o.resize(at + recsize, 0);
    const long fields[16] = {static_cast<long>(g.code),
                             lineheight * 64,
                             1,
                             g.advance,
                             glyphs[0].advance,
                             static_cast<long>(recsize),
                             static_cast<long>(bitmapsize),
                             64,
                             static_cast<long>(kernat),
                             0,
                             0,
                             0,
                             g.w,
                             g.h,
                             g.xoff,
                             g.yoff};
    // Sixteen 4-byte fields fill the 64 bytes before the bitmap. The mask stores negative offsets
    // as 32-bit two's complement even where long is wider.
    for (int k = 0; k < 16; k++) put32(o, at + 4 * k, static_cast<unsigned long>(fields[k]) & 0xFFFFFFFF);
    std::copy(g.bits.begin(), g.bits.end(), o.begin() + at + 64);
    for (size_t k = 0; k < g.kerns.size(); k++) put32(o, at + kernat + 4 * k, g.kerns[k]);
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(o.data()), o.size());
  if (!out.good()) fail("cannot write the font file");
  return 0;
}
