"""Checks a font file of the archive against the TrueType file it was made
from, read by python3-fonttools: the header, every glyph's advance, the
kerning pairs, each glyph's inked box against its scaled outline box, and its
coverage against the outline's area.

    mkfont_oracle.py FONT.vx3 SOURCE.ttf PIXELS NAME

Prints "ok" or one line per difference.
"""
import math
import struct
import sys

from fontTools.pens.areaPen import AreaPen
from fontTools.ttLib import TTFont


def rnd(v):
    return int(math.copysign(math.floor(abs(v) + 0.5), v))


def main():
    path, ttfpath, px, name = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    d = open(path, 'rb').read()
    tt = TTFont(ttfpath)
    scale = px / tt['head'].unitsPerEm
    hhea = tt['hhea']
    cmap = tt.getBestCmap()
    glyphs = tt.getGlyphSet()
    glyf = tt['glyf']
    bad = []

    def check(cond, what):
        if not cond:
            bad.append(what)

    check(d[:8] == b'vx3 \xcd\xef\x28\x00', 'header')
    lh, fmt, n, leading, space = struct.unpack_from('<HHxxHxxhH', d, 8)
    check(lh == rnd((hhea.ascent - hhea.descent + hhea.lineGap) * scale) * 64, 'line height %d' % lh)
    check(fmt == 1 and leading == 0 and n == 105, 'format, leading or count')
    check(d[32:32 + len(name) + 1] == name.encode() + b'\0', 'name')
    codes = struct.unpack_from('<%dH' % n, d, 128)
    offsets = struct.unpack_from('<%dI' % n, d, 130 + 2 * n)
    want = set(range(0x20, 0x7F)) | {0xC4, 0xD6, 0xDC, 0xE4, 0xF6, 0xFC, 0xDF, 0x20AC, 0x2022, 0x2013}
    check(set(codes) == want, 'character set')
    names = {c: cmap[c] for c in codes}
    bycode = {}
    kerns = set()
    for c, off in zip(codes, offsets):
        f = struct.unpack_from('<16i', d, off)
        adv, w, h, xo, yo = f[3], f[12], f[13], f[14], f[15]
        bycode[c] = f
        g = names[c]
        check(adv == rnd(tt['hmtx'][g][0] * scale), 'advance of %04x: %d' % (c, adv))
        if c == 0x20:
            check(w == 0 and h == 0 and space == adv, 'space')
            continue
        bits = d[off + f[7]:off + f[7] + w * h]
        pen = AreaPen(glyphs)
        glyphs[g].draw(pen)
        area = abs(pen.value) * scale * scale
        cover = sum(bits) / 255.0
        check(abs(cover - area) <= 0.02 * area + 3, 'coverage of %04x: %.1f against %.1f' % (c, cover, area))
        gl = glyf[g]
        gl.recalcBounds(glyf)
        box = (gl.xMin * scale, -gl.yMax * scale, gl.xMax * scale, -gl.yMin * scale)
        ink = (xo, yo, xo + w, yo + h)
        check(all(abs(a - b) <= 1 for a, b in zip(ink, box)),
              'inked box of %04x: %s against %s' % (c, ink, tuple(round(v, 2) for v in box)))
        if f[8]:
            k = off + f[8]
            while True:
                e, = struct.unpack_from('<I', d, k)
                if e == 0:
                    break
                adj = (e >> 16) - 65536 if e >> 16 >= 32768 else e >> 16
                kerns.add((e & 0xFFFF, c, adj))
                k += 4
    want_kerns = set()
    if 'kern' in tt:
        rev = {}
        for c, g in names.items():
            rev.setdefault(g, c)
        for table in tt['kern'].kernTables:
            for (left, right), v in table.kernTable.items():
                if left in rev and right in rev and rnd(v * scale) != 0:
                    want_kerns.add((rev[left], rev[right], rnd(v * scale)))
    check(kerns == want_kerns, 'kerning: %d pairs, %d expected; extra %s, missing %s' % (
        len(kerns), len(want_kerns), sorted(kerns - want_kerns)[:5], sorted(want_kerns - kerns)[:5]))
    print('\n'.join(bad) if bad else 'ok')


main()
