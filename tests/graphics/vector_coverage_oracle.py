# Exact coverage of polygons under the non-zero rule, for the filler's tests.
# Input (stdin): "W H" on the first line, then one subpath per line as
# x0 y0 x1 y1 ... in pixels (closed implicitly). Output: one line per pixel,
# row by row: the covered area (exact in x, on 256 lines per pixel in y) and 1
# when the pixel's centre lies within 1.5 pixels of an edge, else 0.
import sys, math

lines = sys.stdin.read().strip().split('\n')
w, h = map(int, lines[0].split())
edges = []
for ln in lines[1:]:
    v = list(map(float, ln.split()))
    pts = list(zip(v[0::2], v[1::2]))
    for i in range(len(pts)):
        a, b = pts[i], pts[(i + 1) % len(pts)]
        if a != b:
            edges.append((a, b))

area = [0.0] * (w * h)
N = 256
for row in range(h):
    for k in range(N):
        y = row + (k + 0.5) / N
        xs = []
        for (x0, y0), (x1, y1) in edges:
            if (y0 <= y < y1) or (y1 <= y < y0):
                xs.append((x0 + (y - y0) * (x1 - x0) / (y1 - y0), 1 if y1 > y0 else -1))
        xs.sort()
        wind = 0
        for i in range(len(xs) - 1):
            wind += xs[i][1]
            if wind == 0:
                continue
            a, b = max(xs[i][0], 0.0), min(xs[i + 1][0], float(w))
            if a >= b:
                continue
            pa, pb = int(math.floor(a)), int(math.floor(b))
            for p in range(pa, min(pb, w - 1) + 1):
                lo, hi = max(a, p), min(b, p + 1)
                if hi > lo:
                    area[row * w + p] += (hi - lo) / N


def segdist(px, py, a, b):
    (x0, y0), (x1, y1) = a, b
    dx, dy = x1 - x0, y1 - y0
    t = ((px - x0) * dx + (py - y0) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - x0 - t * dx, py - y0 - t * dy)


out = []
for row in range(h):
    for col in range(w):
        cx, cy = col + 0.5, row + 0.5
        near = any(segdist(cx, cy, a, b) <= 1.5 for a, b in edges)
        out.append('%.6f %d' % (area[row * w + col], 1 if near else 0))
print('\n'.join(out))
