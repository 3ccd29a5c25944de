#!/usr/bin/env python3
"""qent-map, a whole process, against its floors, in one run.

- GeoTIFF: ``qent-map scene.tif map.tif`` on a 16-bit GeoTIFF (the 512 by 512
  mosaic tiled to SIZE by SIZE, every other tile mirrored, scaled to 16 bits
  with seeded noise), 32 by 32 windows at step 8, T 5, all CPUs, against the
  I/O floor: a process that reads the scene with rasterio and writes a
  GeoTIFF of the map's size, tiling, compression and values (those of the
  map, read before its clock starts).
- Feature file: ``qent-map scene.tif features.txt --mask mask.tif`` of an
  8-bit scene against the tool on the same image as RAW, all CPUs; the
  interpreter's start-up (``python -c "import qent"``) is timed on its own
  and taken off.

Rounds alternate the commands; the table is the best round of each, and
the ratio of the best rounds.  The feature files are checked to be the
tool's bytes every round.

usage: bench_qent_map.py --tool build/QENT [--size 8192] [--text-size 4096] [--rounds 3]
                         [--work DIR]
Needs the package with its geo extra: pip install ".[geo]".
"""

import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import rasterio
from rasterio.transform import from_origin

import qent

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
QENT_MAP = str(Path(sys.executable).with_name("qent-map"))

# The floor's process: the scene read, the map's values and profile loaded
# (its own reading of them counted, as qent-map reads no such file, is small
# beside the writing), a GeoTIFF of them written.
FLOOR = """
import json, sys, numpy as np, rasterio
from affine import Affine
scene, values, profile, out = sys.argv[1:5]
with rasterio.open(scene) as f:
    f.read()
data = np.load(values)
profile = json.loads(open(profile).read())
profile["transform"] = Affine(*profile["transform"])
with rasterio.open(out, "w", **profile) as f:
    f.write(data)
"""


def mosaic(size, seed, deep):
    band = qent.read_raw(EXAMPLES / "mosaic-512.raw", (512, 512))
    mask = qent.read_raw(EXAMPLES / "mosaic-512-mask.raw", (512, 512))
    i = np.arange(size)
    index = np.where((i // 512) % 2 == 1, 511 - i % 512, i % 512)
    tiled = band[np.ix_(index, index)].astype(np.int32)
    noise = np.random.default_rng(seed).integers(-1, 2, (size, size))
    if deep:
        return np.clip(tiled * 256 + noise * 40, 0, 65535).astype(np.uint16), None
    return np.clip(tiled + noise, 0, 255).astype(np.uint8), mask[np.ix_(index, index)]


def write_tif(path, pixels, tiled=True):
    """A GeoTIFF of one band: tiled as scenes come, or in strips, the layout that reads as
    fast as a RAW file."""
    layout = {"tiled": True, "blockxsize": 256, "blockysize": 256} if tiled else {}
    with rasterio.open(path, "w", driver="GTiff", width=pixels.shape[1], height=pixels.shape[0],
                       count=1, dtype=pixels.dtype, crs="EPSG:32633",
                       transform=from_origin(500000, 4200000, 10, 10), **layout) as f:
        f.write(pixels, 1)


def run(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tool", required=True)
    p.add_argument("--size", type=int, default=8192)
    p.add_argument("--text-size", type=int, default=4096)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--work")
    args = p.parse_args()
    work = Path(args.work or tempfile.mkdtemp(prefix="qent-map-bench-"))
    work.mkdir(parents=True, exist_ok=True)

    scene, _ = mosaic(args.size, 1, deep=True)
    write_tif(work / "scene.tif", scene)
    text, mask = mosaic(args.text_size, 2, deep=False)
    write_tif(work / "text.tif", text, tiled=False)
    write_tif(work / "mask.tif", mask, tiled=False)
    (work / "text.raw").write_bytes(text.tobytes())
    (work / "mask.raw").write_bytes(mask.tobytes())
    del scene, text, mask

    geotiff = [QENT_MAP, str(work / "scene.tif"), str(work / "map.tif"), "--window", "32",
               "--step", "8", "--fuzziness", "5", "--overwrite", "--quiet"]
    run(geotiff)
    with rasterio.open(work / "map.tif") as f:
        profile = {k: v for k, v in f.profile.items() if k not in ("crs", "transform")}
        profile.update(crs=f.crs.to_string(), transform=list(f.transform)[:6])
        np.save(work / "floor.npy", f.read())
    (work / "floor.json").write_text(json.dumps(profile))
    (work / "floor.py").write_text(FLOOR)
    floor = [sys.executable, str(work / "floor.py"), str(work / "scene.tif"),
             str(work / "floor.npy"), str(work / "floor.json"), str(work / "floor.tif")]
    t = args.text_size
    feature_file = [QENT_MAP, str(work / "text.tif"), str(work / "features.txt"), "--mask",
                    str(work / "mask.tif"), "--window", "32", "--step", "8", "--fuzziness", "5",
                    "--overwrite", "--quiet"]
    tool = [args.tool, str(work / "text.raw"), str(work / "tool.txt"), str(work / "mask.raw"),
            str(t), str(t), "8", "32", "32", "5"]
    start_up = [sys.executable, "-c", "import qent"]

    paths = {"qent-map .tif": geotiff, "I/O floor": floor, "qent-map .txt": feature_file,
             "tool": tool, "import qent": start_up}
    best = {name: float("inf") for name in paths}
    for _ in range(args.rounds):
        for name, command in paths.items():
            best[name] = min(best[name], run(command))
        if (work / "features.txt").read_bytes() != (work / "tool.txt").read_bytes():
            raise SystemExit("qent-map's feature file differs from the tool's")

    print(f"{'path':<16} {'best s':>8}")
    for name, seconds in best.items():
        print(f"{name:<16} {seconds:8.3f}")
    print(f"GeoTIFF {args.size}^2 against the I/O floor: "
          f"{best['qent-map .tif'] / best['I/O floor']:.2f} times")
    print(f"feature file {t}^2, start-up taken off, against the tool: "
          f"{(best['qent-map .txt'] - best['import qent']) / best['tool']:.2f} times")


if __name__ == "__main__":
    main()
