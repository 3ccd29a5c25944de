#!/usr/bin/env python3
"""Smoothing and real-valued images, against the same calls without them, in one run.

On W6's image and grid (the 2048 by 2048 mosaic texture of python_bench.py,
32 by 32 windows, step 8), one thread, in process, each round times:

- T 40, the 256 codes, with smoothing=1.5 against without;
- T 40, P 24, R 3, circle, rotation-invariant-uniform, with smoothing=1.5
  against without;
- the image as float32 against the same values as uint16 (T 40, 256 codes),
  and the filter alone (qent's, and scipy's gaussian_filter for scale).

The table is the best round of each path, with the ratios.

usage: real_bench.py [--rounds 3]
Needs the package with numpy and scipy: pip install ".[bench]".
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np
import scipy.ndimage

import qent
from qent import _core

sys.path.insert(0, str(Path(__file__).resolve().parent))
from python_bench import texture  # noqa: E402  (W6's image)

SIZE, WINDOW, STEP = 2048, 32, 8
RIU2 = "rotation-invariant-uniform"


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def scan(band, **settings):
    return qent.window_features(band, window=WINDOW, step=STEP, threads=1, **settings).histograms


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    band, _ = texture(SIZE, 6)
    wide, real = band.astype(np.uint16), band.astype(np.float32)
    p24 = {"fuzziness": 40, "radius": 3, "sampling": "circle", "points": 24, "mapping": RIU2}
    paths = {
        "256 codes, T 40": lambda: scan(band, fuzziness=40),
        "256 codes, T 40, smoothing 1.5": lambda: scan(band, fuzziness=40, smoothing=1.5),
        "P 24 riu2, T 40": lambda: scan(band, **p24),
        "P 24 riu2, T 40, smoothing 1.5": lambda: scan(band, smoothing=1.5, **p24),
        "uint16 image, T 40": lambda: scan(wide, fuzziness=40),
        "float32 image, T 40": lambda: scan(real, fuzziness=40),
        "the filter alone, sigma 1.5": lambda: _core.gaussian_filter(band, 1.5),
        "scipy gaussian_filter, sigma 1.5": lambda: scipy.ndimage.gaussian_filter(
            band.astype(np.float64), 1.5, mode="reflect", truncate=4.0),
    }
    best = {name: float("inf") for name in paths}
    for _ in range(args.rounds):
        for name, path in paths.items():
            best[name] = min(best[name], timed(path))
    print(f"{'path':36s} {'s':>7s}")
    for name in paths:
        print(f"{name:36s} {best[name]:7.3f}")
    print()
    print("| pair | base s | new s | new / base | target |")
    print("|---|---:|---:|---:|---:|")
    for new, base, target in (
            ("256 codes, T 40, smoothing 1.5", "256 codes, T 40", "<= 1.3"),
            ("P 24 riu2, T 40, smoothing 1.5", "P 24 riu2, T 40", "<= 1.3"),
            ("float32 image, T 40", "uint16 image, T 40", "<= 1.5"),
            ("the filter alone, sigma 1.5", "scipy gaussian_filter, sigma 1.5", "")):
        print(f"| {new} vs {base} | {best[base]:.3f} | {best[new]:.3f} |"
              f" {best[new] / best[base]:.2f} | {target} |")


if __name__ == "__main__":
    main()
