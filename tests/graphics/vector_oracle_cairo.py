# cairo's picture of stroked polygons, for the stroker's tests. Input
# (stdin): "W H" on the first line, then one closed polygon per line as
# "width x0 y0 x1 y1 ..." in pixels. Output: for each polygon, H lines of W
# alpha values, stroked with mitre joins (limit 1000) under the non-zero
# rule. Ends with status 2 when python3-cairo is missing.
import sys

try:
    import cairo
except ImportError:
    sys.exit(2)

lines = sys.stdin.read().strip().split('\n')
w, h = map(int, lines[0].split())
out = []
for ln in lines[1:]:
    v = list(map(float, ln.split()))
    s = cairo.ImageSurface(cairo.FORMAT_A8, w, h)
    c = cairo.Context(s)
    c.set_fill_rule(cairo.FILL_RULE_WINDING)
    c.set_line_join(cairo.LINE_JOIN_MITER)
    c.set_miter_limit(1000)
    c.set_line_width(v[0])
    c.move_to(v[1], v[2])
    for i in range(3, len(v) - 1, 2):
        c.line_to(v[i], v[i + 1])
    c.close_path()
    c.stroke()
    s.flush()
    d, stride = s.get_data(), s.get_stride()
    for y in range(h):
        out.append(' '.join(str(d[y * stride + x]) for x in range(w)))
print('\n'.join(out))
