#!/usr/bin/env python3
"""The completed patterns beside the sign alone, in one run.

On W6's image and grid (the 2048 by 2048 mosaic texture of python_bench.py,
32 by 32 windows, step 8), one thread, in process, for P 24 R 3 and P 8
R 1 on the circle, rotation-invariant uniform bins, T 5, each round times:

- the sign alone ("S");
- the sign beside the joint magnitude and centre bins ("S+M/C"), the
  thresholds given (a training set's, kept for its test images);
- the same with the image's thresholds, the engine's first pass included;
- that first pass alone (qent.component_thresholds).

The table is the best round of each path, with the ratios to the sign
alone.  The sign's bins of "S+M/C" are checked to be the sign alone's.

usage: components_bench.py [--rounds 3]
Needs the package with numpy and scikit-image: pip install ".[bench]".
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

import qent

sys.path.insert(0, str(Path(__file__).resolve().parent))
from python_bench import texture  # noqa: E402  (W6's image)

SIZE, WINDOW, STEP, T = 2048, 32, 8, 5
RIU2 = "rotation-invariant-uniform"
RINGS = ((24, 3), (8, 1))


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def scan(band, points, radius, **components):
    return qent.window_features(band, window=WINDOW, step=STEP, fuzziness=T, radius=radius,
                                sampling="circle", points=points, mapping=RIU2, threads=1,
                                **components).histograms


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    band, _ = texture(SIZE, 6)
    paths = {}
    for points, radius in RINGS:
        settings = qent.Settings(radius=radius, sampling="circle", points=points, mapping=RIU2,
                                 threads=1)
        m, c = qent.component_thresholds(band, settings)
        ring = f"P {points} R {radius}"
        paths[f"{ring} S"] = lambda p=points, r=radius: scan(band, p, r)
        paths[f"{ring} S+M/C, thresholds given"] = (
            lambda p=points, r=radius, m=m, c=c: scan(band, p, r, components="S+M/C",
                                                      magnitude_threshold=m, centre_threshold=c))
        paths[f"{ring} S+M/C, the image's thresholds"] = (
            lambda p=points, r=radius: scan(band, p, r, components="S+M/C"))
        paths[f"{ring} first pass alone"] = (
            lambda s=settings: qent.component_thresholds(band, s))
    best = {name: float("inf") for name in paths}
    results = {}
    for _ in range(args.rounds):
        for name, path in paths.items():
            seconds, results[name] = timed(path)
            best[name] = min(best[name], seconds)
    for points, radius in RINGS:
        ring = f"P {points} R {radius}"
        sign, joint = results[f"{ring} S"], results[f"{ring} S+M/C, the image's thresholds"]
        assert joint[..., :points + 2].tobytes() == sign.tobytes()
        assert joint.tobytes() == results[f"{ring} S+M/C, thresholds given"].tobytes()
    print(f"{'path':44s} {'s':>7s}")
    for name in paths:
        print(f"{name:44s} {best[name]:7.3f}")
    print()
    print("| path | sign alone s | s | ratio | target |")
    print("|---|---:|---:|---:|---:|")
    for points, radius in RINGS:
        ring = f"P {points} R {radius}"
        target = "<= 1.6" if points == 24 else "<= 1.5"
        base = best[f"{ring} S"]
        for kind in ("S+M/C, thresholds given", "S+M/C, the image's thresholds",
                     "first pass alone"):
            new = best[f"{ring} {kind}"]
            shown = target if kind.startswith("S+M/C") else ""
            print(f"| {ring} {kind} | {base:.3f} | {new:.3f} | {new / base:.2f} | {shown} |")


if __name__ == "__main__":
    main()
