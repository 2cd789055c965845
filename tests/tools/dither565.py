# Reference for the runtime's 5-6-5 dithering, written from its description:
# rows top to bottom, pixels left to right; each channel keeps its top 5, 6
# and 5 bits; a pixel that is not in the first column, the last row or the
# last column passes what was cut off on: 7/16 to the right, 3/16 to the
# lower left, 5/16 below, 1/16 to the lower right, each share rounded toward
# zero and each channel capped at 255.
# Input: "W H" on the first line, then W*H pixels 0xRRGGBB as decimal numbers.
# Output: the dithered pixels in the same form on one line.
import sys

words = sys.stdin.read().split()
w, h = int(words[0]), int(words[1])
px = [[list(((int(words[2 + y * w + x]) >> s) & 0xFF) for s in (16, 8, 0)) for x in range(w)] for y in range(h)]
masks = (0xF8, 0xFC, 0xF8)
for y in range(h):
    for x in range(w):
        p = px[y][x]
        err = [p[c] & ~masks[c] & 0xFF for c in range(3)]
        px[y][x] = [p[c] & masks[c] for c in range(3)]
        if x == 0 or y == h - 1 or x == w - 1:
            continue
        for dx, dy, weight in ((1, 0, 7), (-1, 1, 3), (0, 1, 5), (1, 1, 1)):
            q = px[y + dy][x + dx]
            for c in range(3):
                q[c] = min(255, q[c] + err[c] * weight // 16)
out = []
for y in range(h):
    for x in range(w):
        r, g, b = px[y][x]
        out.append(str(r << 16 | g << 8 | b))
print(" ".join(out) + " ")
