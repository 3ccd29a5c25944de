#!/usr/bin/env python3
"""Candidate GeoTIFF profiles for a feature map, written as a streaming writer
writes them, in one run.

The map: ``qent.window_features`` of an 8192 by 8192 16-bit scene (the 512 by
512 mosaic tiled, every other tile mirrored, scaled to 16 bits with seeded
noise, as bench_qent_map.py makes it), window 32, step 16, T 5: 511 by 511
windows, float32, 256 bins (the default mapping) and 10 bins
(rotation-invariant-uniform), one file band per bin.

Each candidate profile (interleave, predictor, tile size, compression, GDAL's
threads) is written by a child process of its own with rasterio, through
windowed writes of whole tile rows of every band in row-major order (the
blocks a writer that streams rows of windows hands to GDAL), under a bounded
GDAL_CACHEMAX (--cachemax MiB; rasterio takes it in bytes: an int there is not
GDAL's count of megabytes), BIGTIFF=IF_SAFER.  The blocks are cut from the map before the
clock starts, so the time is rasterio's and GDAL's: open, every write, close.
Per candidate:

- write: wall time of the write, best of the rounds;
- size: the file's bytes;
- RSS+: the child's peak resident memory during the write above its
  resident memory before it (the blocks it holds), from VmHWM after resetting
  it through /proc/self/clear_refs;
- the reads a GIS user makes, each from a fresh open, the file in the page
  cache, no GDAL threads: ``all``, every band of the map's whole extent (a
  512 by 512 window holds all 511 by 511 pixels); ``spot``, every band of the
  64 by 64 window at row and column 300 (the histograms of a small region, an
  inspection tool; one tile of 256 or 512, four of 128); ``band``, one band
  whole (a display of one bin).

Every written file is read back once and checked to hold the map's bits.
The rounds are interleaved (every candidate once, then again), and each time
is the best of its rounds.

Then:

- partial tiles: the recommended profile, and the same with the other
  interleave, written through whole tile rows, whole tiles one at a time, and
  blocks that cover only part of a tile row (64 and 16 rows, full width; 16
  rows of one tile's width), under a cache of a quarter of a tile row of every
  band and under one of twice a tile row: the file's size, the bytes no tile
  points at (the header and directories, and the space left behind when GDAL
  wrote a tile before it was complete and again later), and the time;
- the I/O floor: a whole process that imports numpy and rasterio, reads the
  scene (rasterio, GDAL's threads), loads the map's values from a .npy file
  and writes them in one call with a profile, timed from its start to its
  exit: for the recommended profile and for the profile that qent.xarray's
  to_geotiff writes (pixel-interleaved, deflate, predictor 3, 256 by 256
  tiles, no GDAL threads).

The recommendation: of the compressed candidates whose one-band read is
within --read-slack of the fastest (a GIS draws one bin at a time) and whose
RSS+ is at most --rss-cap MiB (GDAL's share of the command's memory budget),
those whose write is within --slack of the fastest of them (within that,
times are as good as equal on a shared machine); of those, the smallest file.
The threaded and unthreaded versions of it are printed side by side.  Last,
the bytes of one tile row of every band at a few scene sizes: what a writer
that computes bands of rows holds to hand GDAL whole tile rows.

usage: geotiff_profiles.py [--rounds 3] [--cachemax 256] [--size 8192]
                           [--cases 256,10] [--slack 1.25] [--read-slack 2]
                           [--rss-cap 64] [--work DIR] [--quick]
Needs numpy, rasterio and the qent package (pip install numpy rasterio .).
"""

import argparse
import itertools
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

WINDOW, STEP, T = 32, 16, 5
EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
CRS, ORIGIN, PIXEL = "EPSG:32633", (500000.0, 4200000.0), 10.0

# Compression: GDAL's name and its level option.
COMPRESSIONS = {
    "none": {"compress": "none"},
    "deflate-1": {"compress": "deflate", "zlevel": 1},
    "deflate-6": {"compress": "deflate", "zlevel": 6},
    "zstd-1": {"compress": "zstd", "zstd_level": 1},
    "zstd-9": {"compress": "zstd", "zstd_level": 9},
    "lzw": {"compress": "lzw"},
}
# What qent.xarray.to_geotiff writes today (rioxarray's default interleave).
TODAY = {"interleave": "pixel", "predictor": 3, "tile": 256, "compression": "deflate-6",
         "threads": False}


def mosaic(size, seed):
    """The 16-bit scene of bench_qent_map.py: the mosaic tiled, every other tile mirrored."""
    import qent

    band = qent.read_raw(EXAMPLES / "mosaic-512.raw", (512, 512))
    i = np.arange(size)
    index = np.where((i // 512) % 2 == 1, 511 - i % 512, i % 512)
    tiled = band[np.ix_(index, index)].astype(np.int32)
    noise = np.random.default_rng(seed).integers(-1, 2, (size, size))
    return np.clip(tiled * 256 + noise * 40, 0, 65535).astype(np.uint16)


def name(c):
    return (f"{c['interleave']:<5} p{c['predictor']} t{c['tile']:<3} {c['compression']:<9} "
            f"{'threads' if c['threads'] else '1'}")


def creation(c, bands, rows, columns, scale):
    """rasterio's keywords for a candidate: a georeferenced, tiled float32 GeoTIFF."""
    from rasterio.transform import from_origin

    options = dict(driver="GTiff", width=columns, height=rows, count=bands, dtype="float32",
                   crs=CRS, transform=from_origin(*ORIGIN, scale, scale), nodata=float("nan"),
                   tiled=True, blockxsize=c["tile"], blockysize=c["tile"],
                   interleave=c["interleave"], BIGTIFF="IF_SAFER",
                   **COMPRESSIONS[c["compression"]])
    if c["compression"] != "none":
        options["predictor"] = c["predictor"]
    if c["threads"]:
        options["num_threads"] = "ALL_CPUS"
    return options


def candidates(quick):
    """Every combination; --quick keeps the threaded ones at tile 256 and the unthreaded
    counterparts of a few."""
    grid = []
    for interleave, tile, compression in itertools.product(
            ("pixel", "band"), (128, 256, 512), COMPRESSIONS):
        for predictor in ((1,) if compression == "none" else (1, 2, 3)):
            for threads in ((False,) if compression == "none" else (True, False)):
                grid.append({"interleave": interleave, "predictor": predictor, "tile": tile,
                             "compression": compression, "threads": threads})
    if quick:
        grid = [c for c in grid if c["tile"] == 256 and (
            c["threads"] or c["predictor"] == 3 or c["compression"] == "none")]
    return grid


# ---------------------------------------------------------------------------
# Child processes


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def reset_peak():
    """Reset VmHWM to the current resident size; False where the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def cut_blocks(values, height, width):
    """The map's windows of height by width in row-major order, each a contiguous copy."""
    from rasterio.windows import Window

    bands, rows, columns = values.shape
    blocks = []
    for r in range(0, rows, height):
        for c in range(0, columns, width):
            h, w = min(height, rows - r), min(width, columns - c)
            blocks.append((Window(c, r, w, h),
                           np.ascontiguousarray(values[:, r:r + h, c:c + w])))
    return blocks


def child_write(job):
    """Write the map through blocks under a cache limit, time it, and measure the reads."""
    import rasterio
    from rasterio.windows import Window

    values = np.load(job["values"], mmap_mode="r")
    bands, rows, columns = values.shape
    height, width = job["block"]
    blocks = cut_blocks(values, height, min(width, columns))
    del values
    options = creation(job["candidate"], bands, rows, columns, job["scale"])
    out = job["out"]
    if os.path.exists(out):
        os.remove(out)
    result = {}
    with rasterio.Env(GDAL_CACHEMAX=job["cachemax"] * 2**20):
        peak = reset_peak()
        before = rss_kib("VmRSS")
        start = time.perf_counter()
        with rasterio.open(out, "w", **options) as f:
            for window, block in blocks:
                f.write(block, window=window)
        result["write"] = time.perf_counter() - start
        result["rss_growth_mib"] = (rss_kib("VmHWM") - before) / 1024 if peak else None
    result["size"] = os.path.getsize(out)
    if job.get("verify"):
        with rasterio.open(out) as f:
            result["equal"] = all(
                np.array_equal(f.read(window=w).view(np.uint32), b.view(np.uint32))
                for w, b in blocks)
    if job.get("outside"):
        result["outside"] = outside_tiles(out)
    if job.get("reads"):
        with rasterio.Env(GDAL_CACHEMAX=job["cachemax"] * 2**20):
            spot = Window(300, 300, 64, 64)
            whole = Window(0, 0, min(512, columns), min(512, rows))
            for key, read in (("all", lambda f: f.read(window=whole)),
                              ("spot", lambda f: f.read(window=spot)),
                              ("band", lambda f: f.read(1))):
                # Reads of milliseconds are repeated (a fresh open each) for a
                # tenth of a second, at most five times, and the best kept: on a
                # shared machine one read is mostly noise.
                spent, best = 0.0, float("inf")
                for _ in range(5):
                    start = time.perf_counter()
                    with rasterio.open(out) as f:
                        read(f)
                    took = time.perf_counter() - start
                    spent, best = spent + took, min(best, took)
                    if spent > 0.1:
                        break
                result[key] = best
    if not job.get("keep"):
        os.remove(out)
    print(json.dumps(result))


def outside_tiles(path):
    """The file's bytes that no tile points at: its header and directories, and the space
    that tiles written more than once left behind (a rewritten compressed tile goes to the
    end of the file)."""
    import rasterio

    with rasterio.open(path) as f:
        planes = range(1, f.count + 1) if f.interleaving.name == "band" else (1,)
        tiles = sum(int(f.get_tag_item(f"BLOCK_SIZE_{col}_{row}", "TIFF", bidx=b))
                    for b in planes for (row, col), _ in f.block_windows(b))
    return os.path.getsize(path) - tiles


# The floor's process: import numpy and rasterio, read the scene, load the
# map's values, write them in one call with the profile given.
FLOOR = """
import json, sys
import numpy as np, rasterio
from rasterio.transform import from_origin
scene, values, options, out = sys.argv[1:5]
with rasterio.Env(GDAL_NUM_THREADS="ALL_CPUS"):
    with rasterio.open(scene) as f:
        f.read(1)
data = np.load(values)
options = json.loads(options)
options["transform"] = from_origin(*options["transform"])
with rasterio.open(out, "w", **options) as f:
    f.write(data)
"""


# ---------------------------------------------------------------------------
# The parent


def run_child(job):
    out = subprocess.run([sys.executable, __file__, "--child", json.dumps(job)], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def prepare(work, size, cases):
    import qent
    import rasterio
    from rasterio.transform import from_origin

    scene = mosaic(size, 1)
    with rasterio.open(work / "scene.tif", "w", driver="GTiff", width=size, height=size,
                       count=1, dtype="uint16", crs=CRS,
                       transform=from_origin(*ORIGIN, PIXEL, PIXEL), tiled=True,
                       blockxsize=256, blockysize=256) as f:
        f.write(scene, 1)
    maps = {}
    for bins in cases:
        mapping = None if bins == 256 else "rotation-invariant-uniform"
        h = qent.window_features(scene, window=WINDOW, step=STEP, fuzziness=T,
                                 mapping=mapping).histograms
        if h.shape[2] != bins:
            raise SystemExit(f"expected {bins} bins, got {h.shape[2]}")
        values = np.ascontiguousarray(h.astype(np.float32).transpose(2, 0, 1))
        path = work / f"map-{bins}.npy"
        np.save(path, values)
        maps[bins] = path
        nonzero = values > 0
        print(f"map {bins} bins: {values.shape[1]} by {values.shape[2]}, "
              f"{values.nbytes / 2**20:.1f} MiB; nonzero {nonzero.mean():.3f} of the values; "
              f"per histogram the largest bin holds {np.mean(values.max(0) / values.sum(0)):.3f}"
              f" of the sum and the 4 largest {np.mean(np.sort(values, 0)[-4:].sum(0) / values.sum(0)):.3f};"
              f" nonzero values below 1: {np.mean(values[nonzero] < 1):.3f}")
    return maps


def table(title, rows, columns):
    print(f"\n{title}\n")
    print("| " + " | ".join(h for h, _ in columns) + " |")
    print("|" + "|".join("---" if i == 0 else "---:" for i in range(len(columns))) + "|")
    for r in rows:
        print("| " + " | ".join(f(r) for _, f in columns) + " |")


def fmt_mib(b):
    return f"{b / 2**20:.1f}"


def recommend(results, slack, read_slack, rss_cap):
    """Of the compressed candidates whose one-band read is within read_slack of the
    fastest and whose RSS+ is at most rss_cap MiB, those within slack of the fastest
    write among them; of those, the smallest file."""
    compressed = [r for r in results if r["candidate"]["compression"] != "none"]
    fastest_band = min(r["band"] for r in compressed)
    fit = [r for r in compressed if r["band"] <= read_slack * fastest_band
           and (r["rss_growth_mib"] is None or r["rss_growth_mib"] <= rss_cap)]
    fastest_write = min(r["write"] for r in fit)
    return min((r for r in fit if r["write"] <= slack * fastest_write), key=lambda r: r["size"])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--cachemax", type=int, default=256, help="GDAL_CACHEMAX in MiB")
    p.add_argument("--size", type=int, default=8192)
    p.add_argument("--cases", default="256,10")
    p.add_argument("--slack", type=float, default=1.25,
                   help="writes within this factor of the fastest count as fast")
    p.add_argument("--read-slack", type=float, default=2.0,
                   help="one-band reads within this factor of the fastest count as fast")
    p.add_argument("--rss-cap", type=float, default=64.0,
                   help="MiB of RSS+ that a recommended profile may take")
    p.add_argument("--quick", action="store_true")
    p.add_argument("--work")
    p.add_argument("--child", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child_write(json.loads(args.child))
        return

    import rasterio

    work = Path(args.work or tempfile.mkdtemp(prefix="qent-geotiff-"))
    work.mkdir(parents=True, exist_ok=True)
    cases = [int(c) for c in args.cases.split(",")]
    print(f"rasterio {rasterio.__version__}, GDAL {rasterio.__gdal_version__}, "
          f"{os.cpu_count()} CPUs, GDAL_CACHEMAX {args.cachemax} MiB, best of {args.rounds}")
    maps = prepare(work, args.size, cases)
    scale = PIXEL * STEP
    grid = candidates(args.quick)

    results = {}
    for round_ in range(args.rounds):
        for bins in cases:
            for i, c in enumerate(grid):
                r = run_child({"values": str(maps[bins]), "out": str(work / "candidate.tif"),
                               "candidate": c, "cachemax": args.cachemax,
                               "block": [c["tile"], 1 << 30], "scale": scale,
                               "verify": round_ == 0, "reads": True})
                if round_ == 0 and not r["equal"]:
                    raise SystemExit(f"{name(c)}: the file does not hold the map's bits")
                best = results.setdefault((bins, i), dict(r, candidate=c))
                for key in ("write", "all", "spot", "band"):
                    best[key] = min(best[key], r[key])
                if r["rss_growth_mib"] is not None:
                    best["rss_growth_mib"] = max(best["rss_growth_mib"], r["rss_growth_mib"])
        print(f"round {round_ + 1} of {args.rounds} done", file=sys.stderr)

    chosen = {}
    for bins in cases:
        rows = [results[(bins, i)] for i in range(len(grid))]
        raw = next(r for r in rows if r["candidate"]["compression"] == "none")["size"]
        rows.sort(key=lambda r: (r["write"]))
        table(f"## {bins} bins: every candidate, fastest write first "
              f"(uncompressed {fmt_mib(raw)} MiB)", rows, [
                  ("profile", lambda r: name(r["candidate"])),
                  ("write s", lambda r: f"{r['write']:.3f}"),
                  ("MiB", lambda r: fmt_mib(r["size"])),
                  ("ratio", lambda r: f"{raw / r['size']:.2f}"),
                  ("RSS+ MiB", lambda r: "-" if r["rss_growth_mib"] is None
                   else f"{r['rss_growth_mib']:.0f}"),
                  ("all s", lambda r: f"{r['all']:.3f}"),
                  ("spot s", lambda r: f"{r['spot']:.4f}"),
                  ("band s", lambda r: f"{r['band']:.4f}")])
        pick = recommend(rows, args.slack, args.read_slack, args.rss_cap)
        chosen[bins] = pick["candidate"]
        twin = dict(pick["candidate"], threads=not pick["candidate"]["threads"])
        twins = [r for r in rows if r["candidate"] in (pick["candidate"], twin)]
        today = next(r for r in rows if r["candidate"] == TODAY)
        table(f"## {bins} bins: recommended (one-band read within {args.read_slack} times the "
              f"fastest, RSS+ at most {args.rss_cap:g} MiB, write within {args.slack} times the "
              f"fastest of those, then the smallest file), its threads' twin, today's profile",
              twins + [today], [
                  ("profile", lambda r: name(r["candidate"])),
                  ("write s", lambda r: f"{r['write']:.3f}"),
                  ("MiB", lambda r: fmt_mib(r["size"])),
                  ("RSS+ MiB", lambda r: "-" if r["rss_growth_mib"] is None
                   else f"{r['rss_growth_mib']:.0f}"),
                  ("all s", lambda r: f"{r['all']:.3f}"),
                  ("spot s", lambda r: f"{r['spot']:.4f}"),
                  ("band s", lambda r: f"{r['band']:.4f}"),
                  ("write vs today", lambda r: f"{today['write'] / r['write']:.1f} times faster"),
                  ("size vs today", lambda r: f"{r['size'] / today['size']:.3f}")])

    partial_tiles(work, maps, cases, chosen, scale, args)
    floor(work, maps, cases, chosen, args)
    tile_rows(cases)


def tile_rows(cases):
    """A tile row of every band at scene sizes of the issue's range, window 32, step 16."""
    sizes = (8192, 32768, 100000)
    rows = []
    for bins, tile in itertools.product(cases, (128, 256, 512)):
        widths = [-(-((s - WINDOW) // STEP + 1) // tile) * tile for s in sizes]
        rows.append((bins, tile, [tile * w * bins * 4 / 2**20 for w in widths]))
    table("## One tile row of every band, float32 (MiB), by scene side", rows,
          [("bins", lambda r: str(r[0])), ("tile", lambda r: str(r[1]))]
          + [(f"{s}", lambda r, i=i: f"{r[2][i]:.0f}") for i, s in enumerate(sizes)])


def partial_tiles(work, maps, cases, chosen, scale, args):
    """Blocks of part of a tile row, under a cache that holds a tile row of every band and
    one that does not."""
    rows = []
    for bins, other in itertools.product(cases, (False, True)):
        c = dict(chosen[bins])
        if other:
            c["interleave"] = "pixel" if c["interleave"] == "band" else "band"
        columns = np.load(maps[bins], mmap_mode="r").shape[2]
        tile_row_mib = c["tile"] * -(-columns // c["tile"]) * c["tile"] * bins * 4 / 2**20
        small = max(1, int(tile_row_mib / 4))
        for cachemax in (small, max(args.cachemax, int(2 * tile_row_mib) + 1)):
            for height, width in ((c["tile"], 1 << 30), (c["tile"], c["tile"]), (64, 1 << 30),
                                  (16, 1 << 30), (16, c["tile"])):
                    best = None
                    for _ in range(args.rounds):
                        r = run_child({"values": str(maps[bins]), "out": str(work / "partial.tif"),
                                       "candidate": c, "cachemax": cachemax,
                                       "block": [height, width], "scale": scale,
                                       "verify": best is None, "outside": best is None})
                        if best is None:
                            if not r["equal"]:
                                raise SystemExit("a partially written file lost the map's bits")
                            best = r
                        best["write"] = min(best["write"], r["write"])
                    rows.append(dict(best, bins=bins, cachemax=cachemax, height=height,
                                     width=width, tile_row_mib=tile_row_mib, candidate=c))
    table("## Blocks of part of a tile row (the recommended profile and its other interleave)", rows, [
        ("bins", lambda r: str(r["bins"])),
        ("profile", lambda r: name(r["candidate"])),
        ("tile row MiB", lambda r: f"{r['tile_row_mib']:.1f}"),
        ("cache MiB", lambda r: str(r["cachemax"])),
        ("block", lambda r: f"{r['height']} rows, "
         + ("full width" if r["width"] >= 1 << 30 else f"{r['width']} columns")),
        ("write s", lambda r: f"{r['write']:.3f}"),
        ("MiB", lambda r: fmt_mib(r["size"])),
        ("outside tiles MiB", lambda r: fmt_mib(r["outside"])),
        ("RSS+ MiB", lambda r: "-" if r["rss_growth_mib"] is None
         else f"{r['rss_growth_mib']:.0f}")])


def floor(work, maps, cases, chosen, args):
    """The whole-process floor: import, read the scene, load the values, write them."""
    import rasterio

    (work / "floor.py").write_text(FLOOR)
    commands = {}
    for bins in cases:
        with rasterio.open(work / "scene.tif") as f:
            rows, columns = np.load(maps[bins], mmap_mode="r").shape[1:]
        for label, c in (("recommended", chosen[bins]), ("today's", TODAY)):
            options = creation(c, bins, rows, columns, PIXEL * STEP)
            options["transform"] = [ORIGIN[0], ORIGIN[1], PIXEL * STEP, PIXEL * STEP]
            commands[(bins, label, name(c))] = [
                sys.executable, str(work / "floor.py"), str(work / "scene.tif"),
                str(maps[bins]), json.dumps(options), str(work / "floor.tif")]
    commands[(None, "import numpy, rasterio", "")] = [
        sys.executable, "-c", "import numpy, rasterio"]
    best = {k: float("inf") for k in commands}
    for _ in range(args.rounds):
        for k, command in commands.items():
            start = time.perf_counter()
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
            best[k] = min(best[k], time.perf_counter() - start)
    table("## I/O floor: a whole process (start, imports, scene read, map written in one call)",
          list(best.items()), [
              ("bins", lambda kv: "" if kv[0][0] is None else str(kv[0][0])),
              ("profile", lambda kv: f"{kv[0][1]} {kv[0][2]}".strip()),
              ("process s", lambda kv: f"{kv[1]:.3f}")])
    for bins in cases:
        rec = next(v for k, v in best.items() if k[0] == bins and k[1] == "recommended")
        old = next(v for k, v in best.items() if k[0] == bins and k[1] == "today's")
        print(f"\n{bins} bins: the floor with the recommended profile is {old / rec:.1f} times "
              f"faster than with today's ({rec:.3f} s against {old:.3f} s)")


if __name__ == "__main__":
    main()
