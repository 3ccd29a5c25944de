#!/usr/bin/env python3
"""Independent reference for QENT feature files.

Recomputes a feature file from the band and mask rasters with plain Python
floats (IEEE doubles, one rounding per operation, no fused operations) in the
order the tool uses: memberships as one division of exact integers, each
code's product from 1.0 with bit 0 first, the window histogram summed over
the interior pixels column by column.  Numbers are written with six decimals,
rounded from the exact binary value with halfway cases away from zero, which
Python's own formatting does not do (it rounds halfway cases to even).

usage: reference_features.py band.raw mask.raw x y step wx wy T > out.txt
"""
import sys
from fractions import Fraction


def fixed6(v):
    q = Fraction(v) * 1000000
    sign = "-" if q < 0 else ""
    q = abs(q)
    n = int(q)
    if q - n >= Fraction(1, 2):
        n += 1
    return "%s%d.%06d" % (sign, n // 1000000, n % 1000000)


def memberships(d, t):
    if d >= t:
        return 0.0, 1.0
    if d > -t:
        return (t - d) / (2 * t), (t + d) / (2 * t)
    return 1.0, 0.0


def distribution(nb, t):
    centre = nb[4]
    pairs = [memberships(nb[p] - centre, t) for p in (0, 1, 2, 3, 5, 6, 7, 8)]
    out = []
    for code in range(256):
        v = 1.0
        for k in range(8):
            v = v * (pairs[k][1] if (code >> k) & 1 else pairs[k][0])
        out.append(v)
    return out


def main():
    band_path, mask_path = sys.argv[1], sys.argv[2]
    x, y, step, wx, wy, t = (int(a) for a in sys.argv[3:9])
    band = open(band_path, "rb").read()
    mask = open(mask_path, "rb").read()
    cols = (x - wx) // step + 1
    rows = (y - wy) // step + 1
    lines = ["%d" % (cols * rows), "257"]
    for r in range(rows):
        for c in range(cols):
            ox, oy = c * step, r * step
            hist = [0.0] * 256
            for ic in range(wx - 2):
                for ir in range(wy - 2):
                    px, py = ox + ic + 1, oy + ir + 1
                    nb = [band[(py + dy) * x + px + dx] for dy in (-1, 0, 1) for dx in (-1, 0, 1)]
                    dist = distribution(nb, t)
                    for k in range(256):
                        hist[k] = hist[k] + dist[k]
            counts = [0] * 256
            for yy in range(oy, oy + wy):
                for xx in range(ox, ox + wx):
                    counts[mask[yy * x + xx]] += 1
            best = 0
            for v in range(256):
                if counts[v] > counts[best]:
                    best = v
            lines.append("".join(fixed6(h) + " " for h in hist) + "%d " % best)
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
