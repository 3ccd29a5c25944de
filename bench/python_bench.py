#!/usr/bin/env python3
"""The qent package against what a Python user does without it, in one run.

On the workloads W3 and W5 (T 0) and W6 (T 40) of the engine's benchmark
(the 512 by 512 mosaic tiled, every other tile mirrored, seeded noise of one
grey level), each round times:

- the package in process: qent.window_features on all CPUs, and on one;
- the RAW round trip: write the RAW rasters, run the tool (all CPUs), read
  its feature file back with numpy.loadtxt;
- for the hard patterns (T 0), what a user would write instead: scikit-image's
  local_binary_pattern codes (P 8, R 1) and a numpy histogram of every
  window's interior (numpy.bincount per window);
- on W6, reading the tool's feature file with qent.read_features against
  numpy.loadtxt, and the package with decimals=6 (the feature file's values,
  from the fixed-point sums) and with a progress callable against its
  default, on all CPUs and on one.

Rounds are spread over the run (every workload's first round, then every
second round, ...); the table is the best round of each path, and the
package's values are checked against the tool's file every round.

usage: python_bench.py --tool build/QENT [--rounds 3] [--work DIR] [--workloads W3,W5,W6]
Needs the package with numpy and scikit-image: pip install ".[bench]".
"""

import argparse
import os
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np
from skimage.feature import local_binary_pattern

import qent

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

# name, image side, window side, step, T
WORKLOADS = [
    ("W3", 2048, 64, 32, 0),
    ("W5", 512, 16, 2, 0),
    ("W6", 2048, 32, 8, 40),
]


def texture(size, seed):
    band = qent.read_raw(EXAMPLES / "mosaic-512.raw", (512, 512))
    mask = qent.read_raw(EXAMPLES / "mosaic-512-mask.raw", (512, 512))
    i = np.arange(size)
    index = np.where((i // 512) % 2 == 1, 511 - i % 512, i % 512)
    noise = np.random.default_rng(seed).integers(-1, 2, (size, size))
    tiled = band[np.ix_(index, index)].astype(np.int16) + noise
    return np.clip(tiled, 0, 255).astype(np.uint8), mask[np.ix_(index, index)]


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def tool_round_trip(tool, work, band, mask, window, step, t):
    size = band.shape[0]
    band.tofile(work / "band.raw")
    mask.tofile(work / "mask.raw")
    subprocess.run([tool, str(work / "band.raw"), str(work / "features.txt"),
                    str(work / "mask.raw"), str(size), str(size), str(step), str(window),
                    str(window), str(t)], check=True, stdout=subprocess.DEVNULL)
    return np.loadtxt(work / "features.txt", skiprows=2)


def scikit_image_path(band, window, step):
    """Hard patterns as a user writes them: codes per pixel, then per window
    a histogram of its interior's codes."""
    codes = local_binary_pattern(band, 8, 1).astype(np.intp)
    rows = (band.shape[0] - window) // step + 1
    columns = (band.shape[1] - window) // step + 1
    out = np.empty((rows, columns, 256))
    for r in range(rows):
        for c in range(columns):
            y, x = r * step, c * step
            out[r, c] = np.bincount(codes[y + 1:y + window - 1, x + 1:x + window - 1].ravel(),
                                    minlength=256)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True, help="the QENT tool")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", help="directory for the RAW and feature files "
                        "(default: a temporary directory beside the tool)")
    parser.add_argument("--workloads", default=",".join(w[0] for w in WORKLOADS),
                        help="the workloads to run, by name (default: all)")
    args = parser.parse_args()
    chosen = args.workloads.split(",")
    if not set(chosen) <= {w[0] for w in WORKLOADS}:
        parser.error(f"--workloads: names among {', '.join(w[0] for w in WORKLOADS)}")
    workloads = [w for w in WORKLOADS if w[0] in chosen]
    work_root = args.work or os.path.dirname(os.path.abspath(args.tool))
    try:
        os.makedirs(work_root, exist_ok=True)
    except OSError as error:
        parser.error(f"--work {work_root}: cannot make it ({error.strerror})")
    cpus = len(os.sched_getaffinity(0))
    inputs = {name: texture(size, 7 + k) for k, (name, size, *_) in enumerate(WORKLOADS)
              if name in chosen}
    best = {}

    def keep(key, seconds):
        best[key] = min(best.get(key, float("inf")), seconds)

    with tempfile.TemporaryDirectory(dir=work_root) as tmp:
        work = Path(tmp)
        for _ in range(args.rounds):
            for name, size, window, step, t in workloads:
                band, mask = inputs[name]
                # On W6 each default call is followed by the same call with
                # decimals=6, so that the two of a pair see the same machine.
                six = {}
                for threads, key in ((0, "package"), (1, "package 1")):
                    seconds, result = timed(lambda: qent.window_features(
                        band, mask, window=window, step=step, fuzziness=t, threads=threads))
                    keep((name, key), seconds)
                    if threads == 0:
                        f = result
                    if name == "W6":
                        seconds, six[threads] = timed(lambda: qent.window_features(
                            band, mask, window=window, step=step, fuzziness=t,
                            threads=threads, decimals=6))
                        keep((name, "six" if threads == 0 else "six 1"), seconds)
                        # The engine's count of windows done, read a few
                        # times a second for a callable that does nothing.
                        seconds, counted = timed(lambda: qent.window_features(
                            band, mask, window=window, step=step, fuzziness=t,
                            threads=threads, progress=lambda done, total: None))
                        keep((name, "progress" if threads == 0 else "progress 1"), seconds)
                        assert counted.histograms.tobytes() == result.histograms.tobytes()
                seconds, table = timed(lambda: tool_round_trip(
                    args.tool, work, band, mask, window, step, t))
                keep((name, "tool"), seconds)
                # The same windows: the tool's six decimals are the package's
                # doubles, rounded.
                h = f.histograms.reshape(-1, 256)
                assert table.shape == (h.shape[0], 257)
                assert np.abs(table[:, :256] - h).max() <= 5e-7 * (1 + np.abs(h).max())
                assert (table[:, 256] == f.classes.reshape(-1)).all()
                if t == 0:
                    seconds, _ = timed(lambda: scikit_image_path(band, window, step))
                    keep((name, "skimage"), seconds)
                if name == "W6":
                    seconds, _ = timed(lambda: np.loadtxt(work / "features.txt", skiprows=2))
                    keep((name, "loadtxt"), seconds)
                    seconds, read = timed(lambda: qent.read_features(work / "features.txt"))
                    keep((name, "read_features"), seconds)
                    assert read.histograms.tobytes() == np.ascontiguousarray(
                        table[:, :256]).tobytes()
                    for result in six.values():
                        assert result.histograms.tobytes() == read.histograms.tobytes()

    print(f"best of {args.rounds} rounds, {cpus} CPUs")
    print("| workload | windows | package, all CPUs | package, 1 CPU | tool + loadtxt"
          " | ratio | scikit-image + numpy | ratio |")
    print("|---|---|---|---|---|---|---|---|")
    for name, size, window, step, t in workloads:
        windows = ((size - window) // step + 1) ** 2
        p, p1, tl = best[(name, "package")], best[(name, "package 1")], best[(name, "tool")]
        sk = best.get((name, "skimage"))
        sk_text = f"{sk:.3f} s | {sk / p:.0f}x" if sk else "- | -"
        print(f"| {name} {size}², {window}², step {step}, T {t} | {windows:,} | {p:.4f} s"
              f" | {p1:.4f} s | {tl:.3f} s | {tl / p:.0f}x | {sk_text} |")
    if "W6" not in chosen:
        return
    lt, rf = best[("W6", "loadtxt")], best[("W6", "read_features")]
    print(f"W6 feature file: numpy.loadtxt {lt:.3f} s, qent.read_features {rf:.3f} s,"
          f" {lt / rf:.1f}x")
    six, six1 = best[("W6", "six")], best[("W6", "six 1")]
    p, p1 = best[("W6", "package")], best[("W6", "package 1")]
    print(f"W6 decimals=6: all CPUs {six:.4f} s ({p / six:.2f}x the default),"
          f" 1 CPU {six1:.4f} s ({p1 / six1:.2f}x)")
    pr, pr1 = best[("W6", "progress")], best[("W6", "progress 1")]
    print(f"W6 progress=: all CPUs {pr:.4f} s ({pr / p:.3f} times the default's time),"
          f" 1 CPU {pr1:.4f} s ({pr1 / p1:.3f} times)")


if __name__ == "__main__":
    main()
