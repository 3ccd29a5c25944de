"""
Window features on a Dask cluster
=================================

`qent.dask.window_features` cuts the window grid of a dask array into
blocks, each one task that calls `qent.window_features` on the pixels its
windows need; the result is bit for bit the single-machine one, whatever the
chunks and the workers. Here a 2048 by 2048 image, tiled from the mosaic
and rolled tile by tile, in chunks of 512 by 512 pixels, on a
`distributed.LocalCluster` of two workers in this process (the same code
runs on a cluster of machines given the scheduler's address). The cluster is
closed at the end, and its scratch folder removed.
"""

import logging
import tempfile
from pathlib import Path

import dask
import dask.array as da
import distributed
import matplotlib.pyplot as plt
import numpy as np

import qent
import qent.dask

examples = next(p for p in (Path("examples"), Path("..")) if (p / "mosaic-512.raw").exists())
mosaic = qent.read_raw(examples / "mosaic-512.raw", (512, 512))
mosaic_mask = qent.read_raw(examples / "mosaic-512-mask.raw", (512, 512))


def tile(block_id, of):
    """Tile (i, j) of the large image: the mosaic rolled by its own offset."""
    i, j = block_id
    return np.roll(of, (97 * i + 31 * j, 53 * j + 17 * i), axis=(0, 1))


def tiled(of):
    tiles = [[da.from_delayed(dask.delayed(tile)((i, j), of), (512, 512), np.uint8)
              for j in range(4)] for i in range(4)]
    return da.block(tiles)


image, mask = tiled(mosaic), tiled(mosaic_mask)

logging.getLogger("distributed").setLevel(logging.ERROR)  # no chatter about starting and stopping
# The scheduler's and the workers' scratch space in a folder of this run's.
scratch = tempfile.TemporaryDirectory(prefix="qent-dask-")
# No dashboard; the HTTP server that the scheduler starts all the same on a
# free port of loopback, not on 8787, which another cluster may hold.
with dask.config.set({"temporary-directory": scratch.name}):
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=False,
                                       dashboard_address="127.0.0.1:0",
                                       scheduler_kwargs={"dashboard": False})
client = distributed.Client(cluster)
try:
    f = qent.dask.window_features(image, mask, window=32, step=16, fuzziness=1,
                                  chunks=(32, 32))
    print(f"grid {f.histograms.shape[:2]}, {f.histograms.numblocks[0] * f.histograms.numblocks[1]}"
          f" blocks of up to {f.histograms.chunksize[:2]} windows")
    histograms, classes = dask.compute(f.histograms, f.classes)
    workers = len(client.scheduler_info()["workers"])
finally:
    client.close()
    cluster.close()
    scratch.cleanup()
print(f"computed on {workers} workers")

single = qent.window_features(image.compute(), mask.compute(), window=32, step=16, fuzziness=1)
same = np.array_equal(histograms, single.histograms) and np.array_equal(classes, single.classes)
print("the same as qent.window_features on the whole image:", same)
assert same

# %%
# The image, each window's class from the mask, and a feature map: each
# window's weight on code 255 (all eight neighbours at least as bright as the
# centre: dark spots, as between gravel stones). The white lines are the
# blocks, one task each.

fig, axes = plt.subplots(1, 3, figsize=(12, 4.4), constrained_layout=True)
axes[0].imshow(image.compute(), cmap="gray")
axes[0].set_title("2048 by 2048 image, 16 chunks")
axes[1].imshow(classes, cmap=plt.get_cmap("viridis", 3), vmin=0.5, vmax=3.5)
axes[1].set_title("class of each window (mask)")
shown = axes[2].imshow(histograms[..., 255], cmap="magma")
axes[2].set_title("weight on code 255")
fig.colorbar(shown, ax=axes[2], shrink=0.8)
edges = np.cumsum(f.histograms.chunks[0])[:-1] - 0.5
for ax in axes[1:]:
    for e in edges:
        ax.axhline(e, color="white", linewidth=0.8)
        ax.axvline(e, color="white", linewidth=0.8)
for ax in axes:
    ax.set_xticks([])
    ax.set_yticks([])
plt.show()
