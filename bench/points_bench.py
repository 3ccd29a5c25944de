#!/usr/bin/env python3
"""Mapped bins and rings of P points from the engine, against the other ways, in one run.

On W6's image and grid (the 2048 by 2048 mosaic texture of python_bench.py,
32 by 32 windows, step 8), one thread, in process, each round times:

- P 8, "rotation-invariant-uniform" from the engine, against the 256 codes
  followed by qent.map_histograms, at T 40;
- T 0, P 24, R 3, circle from the engine, against scikit-image's
  local_binary_pattern(image, 24, 3, "uniform") followed by every window's
  counts of its interior's codes through integral images (one per bin);
- T 5, P 24, R 3 against its own T 0.

The table is the best round of each path, with the ratios.

usage: points_bench.py [--rounds 3]
Needs the package with numpy and scikit-image: pip install ".[bench]".
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np
from skimage.feature import local_binary_pattern

import qent

sys.path.insert(0, str(Path(__file__).resolve().parent))
from python_bench import texture  # noqa: E402  (W6's image)

SIZE, WINDOW, STEP = 2048, 32, 8
RIU2 = "rotation-invariant-uniform"


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def engine(band, t, points, radius, mapping):
    return qent.window_features(band, window=WINDOW, step=STEP, fuzziness=t, radius=radius,
                                sampling="circle", points=points, mapping=mapping,
                                threads=1).histograms


def codes_then_mapping(band, t):
    h = qent.window_features(band, window=WINDOW, step=STEP, fuzziness=t, sampling="circle",
                             threads=1).histograms
    return qent.map_histograms(h, RIU2)


def scikit_image_counts(band, points, radius):
    """The codes of every pixel, then each window's interior counts per bin
    from integral images."""
    codes = local_binary_pattern(band, points, radius, "uniform").astype(np.intp)
    rows = (band.shape[0] - WINDOW) // STEP + 1
    columns = (band.shape[1] - WINDOW) // STEP + 1
    y0 = np.arange(rows) * STEP + radius
    x0 = np.arange(columns) * STEP + radius
    y1, x1 = y0 + WINDOW - 2 * radius, x0 + WINDOW - 2 * radius
    out = np.empty((rows, columns, points + 2))
    integral = np.zeros((band.shape[0] + 1, band.shape[1] + 1), np.int32)
    for b in range(points + 2):
        np.cumsum(np.cumsum(codes == b, axis=0, dtype=np.int32), axis=1, out=integral[1:, 1:])
        out[..., b] = (integral[np.ix_(y1, x1)] - integral[np.ix_(y0, x1)]
                       - integral[np.ix_(y1, x0)] + integral[np.ix_(y0, x0)])
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    band, _ = texture(SIZE, 6)
    paths = {
        "riu2 P 8 engine, T 40": lambda: engine(band, 40, 8, 1, RIU2),
        "256 codes + map_histograms, T 40": lambda: codes_then_mapping(band, 40),
        "riu2 P 24 R 3 engine, T 0": lambda: engine(band, 0, 24, 3, RIU2),
        "scikit-image P 24 R 3 + integral images": lambda: scikit_image_counts(band, 24, 3),
        "riu2 P 24 R 3 engine, T 5": lambda: engine(band, 5, 24, 3, RIU2),
    }
    best = {name: float("inf") for name in paths}
    results = {}
    for _ in range(args.rounds):
        for name, path in paths.items():
            seconds, results[name] = timed(path)
            best[name] = min(best[name], seconds)
    mapped, summed = results["riu2 P 8 engine, T 40"], results["256 codes + map_histograms, T 40"]
    pixels = (WINDOW - 2) ** 2
    assert np.abs(mapped - summed).max() <= 1e-12 * pixels
    hard, counted = results["riu2 P 24 R 3 engine, T 0"], results[
        "scikit-image P 24 R 3 + integral images"]
    share = np.mean(hard == counted)
    print(f"{'path':44s} {'s':>7s}")
    for name in paths:
        print(f"{name:44s} {best[name]:7.3f}")
    print()
    print("| pair | base s | new s | ratio | target |")
    print("|---|---:|---:|---:|---:|")
    for new, base, target in (
            ("riu2 P 8 engine, T 40", "256 codes + map_histograms, T 40", ">= 4"),
            ("riu2 P 24 R 3 engine, T 0", "scikit-image P 24 R 3 + integral images", ">= 3"),
            ("riu2 P 24 R 3 engine, T 5", "riu2 P 24 R 3 engine, T 0", "<= 2 (new/base)")):
        speedup = best[base] / best[new]
        shown = f"{best[new] / best[base]:.2f}" if "new/base" in target else f"{speedup:.2f}"
        print(f"| {new} vs {base} | {best[base]:.3f} | {best[new]:.3f} | {shown} | {target} |")
    print(f"\nP 24 T 0 windows' values equal to scikit-image's counts: {100 * share:.2f} %")


if __name__ == "__main__":
    main()
