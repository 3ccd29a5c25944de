"""
From a GeoTIFF to a feature map and a class map with qent-map
==============================================================

``qent-map`` turns a scene into a GeoTIFF feature map in one command: one
band per pattern code (or per bin of a mapping), each pixel a window, on
the scene's own reference system. Here the scene is the sample mosaic
written as a georeferenced GeoTIFF, and a classifier trained on half of
its windows maps the classes of the whole scene, written as a GeoTIFF of
its own beside the features.
"""

import subprocess
import sys
import tempfile
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np
import rasterio
from rasterio.transform import from_origin
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

import qent

examples = next(p for p in (Path("examples"), Path("..")) if (p / "mosaic-512.raw").exists())
# A folder of its own for the files, removed at the end (and were the script
# to stop half-way, when the interpreter exits).
work_dir = tempfile.TemporaryDirectory(prefix="qent-map-")
work = Path(work_dir.name)
band = qent.read_raw(examples / "mosaic-512.raw", (512, 512))
mask = qent.read_raw(examples / "mosaic-512-mask.raw", (512, 512))
profile = {"driver": "GTiff", "width": 512, "height": 512, "count": 1, "crs": "EPSG:32633",
           "transform": from_origin(500000, 4200000, 10, 10)}
with rasterio.open(work / "scene.tif", "w", dtype="uint8", **profile) as f:
    f.write(band, 1)
with rasterio.open(work / "labels.tif", "w", dtype="uint8", **profile) as f:
    f.write(mask, 1)

# %%
# The command: 32 by 32 windows every 16 pixels, T 5, the rotation-invariant
# uniform bins (10 per window), the labels' class of each window as the
# file's last band. It is what a shell runs:
#
# .. code-block:: sh
#
#    qent-map scene.tif features.tif --mask labels.tif --window 32 --step 16 \
#        --fuzziness 5 --mapping rotation-invariant-uniform --overwrite

command = Path(sys.executable).with_name("qent-map")
subprocess.run([str(command), str(work / "scene.tif"), str(work / "features.tif"), "--mask",
                str(work / "labels.tif"), "--window", "32", "--step", "16", "--fuzziness", "5",
                "--mapping", "rotation-invariant-uniform", "--overwrite"], check=True)

with rasterio.open(work / "features.tif") as f:
    print(f.count, "bands:", ", ".join(f.descriptions[:3]), "...", f.descriptions[-1])
    print("pixel size", f.transform.a, "m, CRS", f.crs)
    stack = f.read()
    transform, crs = f.transform, f.crs
features, classes = stack[:-1], stack[-1].astype(np.int32)

# %%
# A classifier trained on every other window row (the labelled part)
# predicts every window's class; the class map goes to a GeoTIFF on the
# feature map's grid.

X = features.reshape(features.shape[0], -1).T
y = classes.reshape(-1)
train = (np.arange(classes.shape[0]) % 2 == 0)[:, None].repeat(classes.shape[1], 1).reshape(-1)
model = make_pipeline(StandardScaler(), SVC(C=10.0)).fit(X[train], y[train])
predicted = model.predict(X).reshape(classes.shape).astype(np.uint8)
print(f"accuracy on the other rows: {model.score(X[~train], y[~train]):.3f}")
with rasterio.open(work / "classes.tif", "w", driver="GTiff", width=predicted.shape[1],
                   height=predicted.shape[0], count=1, dtype="uint8", crs=crs,
                   transform=transform) as f:
    f.write(predicted, 1)

fig, axes = plt.subplots(1, 3, figsize=(11, 4), constrained_layout=True)
axes[0].imshow(band, cmap="gray")
axes[0].set_title("scene.tif")
axes[1].imshow(features[9], cmap="magma")
axes[1].set_title("features.tif, bin 9 (non-uniform)")
axes[2].imshow(predicted, cmap=plt.get_cmap("viridis", 3), vmin=0.5, vmax=3.5)
axes[2].set_title("classes.tif (predicted)")
for ax in axes:
    ax.set_xticks([])
    ax.set_yticks([])
plt.show()
work_dir.cleanup()
