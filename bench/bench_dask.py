"""qent.dask on LocalClusters of 1, 2, 4 and 8 single-threaded worker
processes against the single-machine qent.window_features on one thread, in
the same run.

The image is 16384 by 16384 pixels (by default), tiled from
examples/mosaic-512.raw (each 512 by 512 tile the mosaic rolled by its own
offset), and its mask the image's grey levels in three classes.  The Dask
path makes it lazily, 2048 by 2048 pixels per chunk, on the workers; the
single-machine call gets it as one numpy array, made before the clock
starts.
Windows 32 by 32, step 16, T 5.  Each Dask configuration runs on a cluster of
its own and computes the result in one of two ways:

  persist  the blocks are computed and kept in the workers' memory;
  zarr     each block is written to a zarr store as it is computed, then
           dropped (qent.dask.to_zarr).

Every run's result is compared with the single-machine one, block by block,
through hashes of the bytes.  In each round the single-machine call also
runs on as many threads as the largest cluster has workers: on a machine
shared with other work, that shows how much parallel room there was.  Peak memory is each process's peak resident set
(VmHWM): the single-machine call runs in a new process of its own, which
makes the image and the mask whole, each worker is a new process, and the
table shows the largest worker's.  The
rounds are interleaved (every configuration once, then again), and each
time is the best of its rounds.

With --decimals, each round also runs the largest cluster in every mode with
decimals=6 (the feature file's values, from the text's fixed-point sums)
right after its default run, checked against the single-machine call's
decimals=6 blocks, and the table adds those runs and their ratio to the
default.

usage: PYTHONPATH=build/python python bench/bench_dask.py [--size N] [--rounds R]
       [--workers 1,2,4,8] [--modes persist,zarr] [--decimals]
"""

import argparse
import hashlib
import multiprocessing
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import dask.array as da
import distributed
import numpy as np

import qent
import qent.dask

WINDOW, STEP, T = 32, 16, 5
EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


TILE = 2048


def make_tile(mosaic, i, j):
    """Tile (i, j) of the image: 2048 by 2048 pixels of mosaics, each rolled by its own offset."""
    per = TILE // 512
    return np.block([[np.roll(mosaic, (37 * (per * i + a), 53 * (per * j + b)), axis=(0, 1))
                      for b in range(per)] for a in range(per)])


def make_mask(tile):
    return (tile // 86).astype(np.uint8)


def _image_tile(mosaic, block_info=None):
    return make_tile(mosaic, *block_info[None]["chunk-location"])


def _mask_tile(mosaic, block_info=None):
    return make_mask(make_tile(mosaic, *block_info[None]["chunk-location"]))


def mosaic():
    return qent.read_raw(EXAMPLES / "mosaic-512.raw", (512, 512))


def block_hashes(histograms, classes, chunks):
    """sha256 of each block's histogram and class bytes, keyed by block index."""
    rows, columns = np.cumsum((0,) + chunks[0]), np.cumsum((0,) + chunks[1])
    return {(i, j): hashlib.sha256(histograms[rows[i]:rows[i + 1], columns[j]:columns[j + 1]].tobytes()
                                   + classes[rows[i]:rows[i + 1], columns[j]:columns[j + 1]].tobytes()
                                   ).hexdigest()
            for i in range(len(chunks[0])) for j in range(len(chunks[1]))}


def _hash_block(h, c):
    return np.array([[hashlib.sha256(h.tobytes() + c.tobytes()).hexdigest()]], dtype=object)


def peak_memory():
    """This process's peak resident set since it started: VmHWM, which begins
    afresh at the exec of a new process (ru_maxrss would count its parent's)."""
    with open("/proc/self/status") as status:
        kib = next(line.split()[1] for line in status if line.startswith("VmHWM:"))
    return int(kib) * 1024


def single_machine(size, chunks, threads, conn, decimals=None):
    m, tiles = mosaic(), size // TILE
    image = np.block([[make_tile(m, i, j) for j in range(tiles)] for i in range(tiles)])
    mask = make_mask(image)
    start = time.perf_counter()
    f = qent.window_features(image, mask, window=WINDOW, step=STEP, fuzziness=T, threads=threads,
                             decimals=decimals)
    seconds = time.perf_counter() - start
    conn.send((seconds, peak_memory(), block_hashes(f.histograms, f.classes, chunks)))
    conn.close()


def run_single(size, chunks, threads=1, decimals=None):
    """Time, peak memory and block hashes of the single-machine call, in a new process that
    builds the whole image and mask first."""
    parent, child = multiprocessing.Pipe()
    p = multiprocessing.get_context("spawn").Process(target=single_machine,
                                                     args=(size, chunks, threads, child, decimals))
    p.start()
    result = parent.recv()
    p.join()
    return result


def lazy_features(size, decimals=None):
    """The Dask path's input: tiles made on the workers, never one array."""
    m, chunks = mosaic(), ((TILE,) * (size // TILE),) * 2
    meta = np.empty((0, 0), np.uint8)
    image = da.map_blocks(_image_tile, m, chunks=chunks, dtype=np.uint8, meta=meta)
    mask = da.map_blocks(_mask_tile, m, chunks=chunks, dtype=np.uint8, meta=meta)
    return qent.dask.window_features(image, mask, window=WINDOW, step=STEP, fuzziness=T,
                                     decimals=decimals)


def run_dask(size, workers, mode, scratch, decimals=None):
    f = lazy_features(size, decimals)
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                  memory_limit=0) as cluster, distributed.Client(cluster) as client:
        client.run(lambda: None)
        start = time.perf_counter()
        if mode == "persist":
            h, c = client.persist([f.histograms, f.classes])
            distributed.wait([h, c])
        else:
            out = scratch / f"out-{workers}.zarr"
            shutil.rmtree(out, ignore_errors=True)
            qent.dask.to_zarr(f, out)
        seconds = time.perf_counter() - start
        peaks = client.run(peak_memory)
        if mode == "zarr":
            stored = qent.dask.from_zarr(out)
            h, c = stored.histograms, stored.classes
        hashes = da.map_blocks(_hash_block, h[..., 0:256], c[..., None], dtype=object,
                               drop_axis=2, chunks=((1,) * len(h.chunks[0]), (1,) * len(h.chunks[1])))
        got = hashes.compute()
        if mode == "zarr":
            shutil.rmtree(out, ignore_errors=True)
    got = {(i, j): got[i, j] for i in range(got.shape[0]) for j in range(got.shape[1])}
    return seconds, max(peaks.values()), got


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=16384)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--modes", default="persist,zarr")
    parser.add_argument("--decimals", action="store_true",
                        help="also the largest cluster with decimals=6, against the default")
    args = parser.parse_args()
    workers = [int(w) for w in args.workers.split(",")]
    modes = args.modes.split(",")

    scratch = Path(tempfile.mkdtemp(prefix="qent-bench-dask-"))
    try:
        if args.size % TILE:
            sys.exit(f"--size must be a multiple of {TILE}")
        print(f"image {args.size} x {args.size}, windows {WINDOW} x {WINDOW}, step {STEP}, T {T};"
              f" {os.cpu_count()} CPUs; {args.rounds} rounds", flush=True)

        chunks = lazy_features(args.size).histograms.chunks[:2]
        single, single_peak, threaded = float("inf"), 0, float("inf")
        best = {}
        largest = max(workers)
        if args.decimals:
            # The blocks decimals=6 must give: the single-machine call's
            # (the same for every thread count).
            _, _, reference_six = run_single(args.size, chunks, largest, 6)
        for round_ in range(args.rounds):
            seconds, peak, reference = run_single(args.size, chunks)
            single, single_peak = min(single, seconds), max(single_peak, peak)
            print(f"round {round_ + 1}: single machine {seconds:.2f} s", flush=True)
            # The engine's own threads show how much parallel work the
            # machine has room for at the moment.
            seconds, _, hashes = run_single(args.size, chunks, max(workers))
            threaded = min(threaded, seconds)
            if hashes != reference:
                sys.exit(f"{max(workers)} threads: a block differs from one thread's result")
            print(f"round {round_ + 1}: single machine, {max(workers)} threads {seconds:.2f} s",
                  flush=True)
            for mode in modes:
                for n in workers:
                    seconds, peak, hashes = run_dask(args.size, n, mode, scratch)
                    if hashes != reference:
                        sys.exit(f"{mode} on {n} workers: a block differs from the single-machine result")
                    old = best.get((mode, n), (float("inf"), 0))
                    best[(mode, n)] = (min(old[0], seconds), max(old[1], peak))
                    print(f"round {round_ + 1}: {mode} {n} workers {seconds:.2f} s,"
                          f" peak {peak / 2**20:.0f} MiB per worker", flush=True)
                    if args.decimals and n == largest:
                        seconds, peak, hashes = run_dask(args.size, n, mode, scratch, 6)
                        if hashes != reference_six:
                            sys.exit(f"{mode} on {n} workers, decimals=6: a block differs from"
                                     " the single-machine result")
                        old = best.get((mode, n, 6), (float("inf"), 0))
                        best[(mode, n, 6)] = (min(old[0], seconds), max(old[1], peak))
                        print(f"round {round_ + 1}: {mode} {n} workers decimals=6 {seconds:.2f} s,"
                              f" peak {peak / 2**20:.0f} MiB per worker", flush=True)

        print()
        print("| configuration | time | vs 1 worker | vs single machine | peak MiB per process |")
        print("|---|---|---|---|---|")
        print(f"| single machine, 1 thread | {single:.2f} s | | 1.00x | {single_peak / 2**20:.0f} |")
        print(f"| single machine, {max(workers)} threads | {threaded:.2f} s | |"
              f" {single / threaded:.2f}x | |")
        for mode in modes:
            one = best[(mode, workers[0])][0]
            for n in workers:
                seconds, peak = best[(mode, n)]
                print(f"| dask {mode}, {n} worker{'s' if n > 1 else ''} | {seconds:.2f} s |"
                      f" {one / seconds:.2f}x | {single / seconds:.2f}x | {peak / 2**20:.0f} |")
            if args.decimals:
                seconds, peak = best[(mode, largest, 6)]
                print(f"| dask {mode}, {largest} workers, decimals=6 | {seconds:.2f} s |"
                      f" {one / seconds:.2f}x | {single / seconds:.2f}x | {peak / 2**20:.0f} |")
        if args.decimals:
            windows = ((args.size - WINDOW) // STEP + 1) ** 2
            for mode in modes:
                default, six = best[(mode, largest)][0], best[(mode, largest, 6)][0]
                print(f"\ndecimals=6 against the default, dask {mode} on {largest} workers:"
                      f" {windows / six:,.0f} against {windows / default:,.0f} windows/s,"
                      f" {default / six:.2f}x")
        print("\nEvery configuration's blocks equal the single-machine result"
              f"{' (decimals=6: its decimals=6 result)' if args.decimals else ''}.")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
