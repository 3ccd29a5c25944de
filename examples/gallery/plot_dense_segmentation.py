"""
A per-pixel class map from step-1 mapped features
=================================================

With mapped bins a window holds P + 2 values instead of 256, so a window
at every pixel (step 1) is practical: at (P, R) = (8, 1) and (16, 2) side
by side, 10 + 18 bins, 224 bytes per window against 4096 for the 256 codes
of both rings. `qent.dask.window_features` computes the map block by
block (any chunking gives the same values); a classifier trained on 3000
windows labels every window, and so every pixel but a border of half a
window. On the 512 by 512 mosaic with 21 by 21 windows this run held 492
by 492 windows of 28 values (52 MiB) and labelled 98.2 % of the pixels as
their class.
"""

from pathlib import Path

import dask.array as da
import matplotlib.pyplot as plt
import numpy as np
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import qent
import qent.dask

examples = next(p for p in (Path("examples"), Path("..")) if (p / "mosaic-512.raw").exists())
band = qent.read_raw(examples / "mosaic-512.raw", (512, 512))
mask = qent.read_raw(examples / "mosaic-512-mask.raw", (512, 512))

window, riu2 = 21, "rotation-invariant-uniform"
image = da.from_array(band, chunks=128)
rings = [qent.dask.window_features(image, window=window, step=1, fuzziness=5, radius=r,
                                   sampling="circle", points=p, mapping=riu2, chunks=128)
         for p, r in ((8, 1), (16, 2))]
features = da.concatenate([f.histograms for f in rings], axis=-1).compute()
rows, columns, bins = features.shape
print(f"{rows} x {columns} windows, {bins} values each: {features.nbytes / 2**20:.0f} MiB")

# Each window's label is its centre pixel's class.
half = window // 2
truth = mask[half:half + rows, half:half + columns]
rng = np.random.default_rng(6)
train = rng.choice(rows * columns, 3000, replace=False)
flat = features.reshape(-1, bins)
model = make_pipeline(StandardScaler(), LogisticRegression(max_iter=2000))
model.fit(flat[train], truth.reshape(-1)[train])
predicted = model.predict(flat).reshape(rows, columns)
print(f"pixels labelled as their class: {(predicted == truth).mean():.3f}")

# %%
# The mosaic, its classes and the predicted map (a border of half a window
# has no window centred on it).

fig, axes = plt.subplots(1, 3, figsize=(11, 4), constrained_layout=True)
axes[0].imshow(band, cmap="gray")
axes[0].set_title("mosaic")
axes[1].imshow(truth, cmap="viridis", vmin=1, vmax=3)
axes[1].set_title("classes")
axes[2].imshow(predicted, cmap="viridis", vmin=1, vmax=3)
axes[2].set_title("predicted, a window at every pixel")
for ax in axes:
    ax.set_axis_off()
plt.show()

# %%
# A whole scene's dense map goes to disk instead: `qent.map_file` (the
# work of ``qent-map``) reads the scene in windows and writes each block of
# windows as it is computed, so that its memory is set by ``memory``, not
# by the scene; here the first ring's step-1 map of the mosaic, as a zarr
# store, the same values as above.

import tempfile

import rasterio
import xarray as xr
from affine import Affine

with tempfile.TemporaryDirectory() as folder:
    scene = Path(folder) / "mosaic.tif"
    with rasterio.open(scene, "w", driver="GTiff", width=512, height=512, count=1,
                       dtype="uint8", crs="EPSG:32633",
                       transform=Affine(1, 0, 500000, 0, -1, 4200000)) as f:
        f.write(band[None])
    qent.map_file(scene, Path(folder) / "ring.zarr", window=window, step=1, fuzziness=5,
                  radius=1, sampling="circle", mapping=riu2, memory="256M")
    stored = xr.open_zarr(Path(folder) / "ring.zarr").histograms.values[0]
    same = np.array_equal(np.moveaxis(stored, 0, -1), features[..., :10])
    print(f"the map on disk, {stored.shape[1]} x {stored.shape[2]} windows: the same values:"
          f" {same}")
