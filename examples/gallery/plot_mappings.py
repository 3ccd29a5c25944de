"""
The mappings on a rotated texture
=================================

A pattern code reads the eight neighbours in raster order, so turning the
image changes the codes. The mappings (`qent.map_histograms`) sum the 256
bins into fewer: ``"uniform"`` (59 bins) keeps the codes with at most two
0/1 transitions around the circle of neighbours and pools the rest;
``"rotation-invariant"`` (36) pools the codes that are the same pattern
turned around the circle; ``"rotation-invariant-uniform"`` (10) does both.

Here a patch of the brick wall, turned by 90 and by 30 degrees: how far each
mapping's normalised histogram moves from the unturned patch's (the total
variation distance, half the L1 distance: 0 is the same histogram, 1 none
of the same weight). A turn by 90 degrees moves every neighbour two places
around the circle, so the rotation-invariant histograms do not move at all;
by 30 degrees the grey levels are resampled, and they move least.
"""

from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np
from PIL import Image

import qent

examples = next(p for p in (Path("examples"), Path("..")) if (p / "mosaic-512.raw").exists())
band = qent.read_raw(examples / "mosaic-512.raw", (512, 512))

# A patch of brick from the top left quadrant, with room around it to turn.
large = band[20:201, 20:201]
size, margin = 128, (181 - 128) // 2
patch = large[margin:margin + size, margin:margin + size]
turned_30 = np.asarray(Image.fromarray(large).rotate(30, resample=Image.BICUBIC))
turned_30 = np.ascontiguousarray(turned_30[margin:margin + size, margin:margin + size])
images = {"patch": patch, "turned 90°": np.ascontiguousarray(np.rot90(patch)),
          "turned 30°": turned_30}

mappings = [None, "uniform", "rotation-invariant", "rotation-invariant-uniform"]


def histogram(image, mapping):
    h = qent.window_features(image, window=image.shape, fuzziness=5).histograms[0, 0]
    if mapping:
        h = qent.map_histograms(h, mapping)
    return h / h.sum()


distances = {}
for name in ("turned 90°", "turned 30°"):
    distances[name] = [0.5 * np.abs(histogram(images[name], m) - histogram(patch, m)).sum()
                       for m in mappings]
    for m, d in zip(mappings, distances[name]):
        print(f"{name}, {m or 'no mapping'}: {d:.4f}")

# %%
# The three images, and each mapping's distance from the unturned patch.

fig = plt.figure(figsize=(10, 6.5), constrained_layout=True)
grid = fig.add_gridspec(2, 3, height_ratios=[1, 1.1])
for i, (name, image) in enumerate(images.items()):
    ax = fig.add_subplot(grid[0, i])
    ax.imshow(image, cmap="gray", vmin=0, vmax=255)
    ax.set_title(name)
    ax.set_axis_off()
ax = fig.add_subplot(grid[1, :])
labels = ["256 codes", "uniform (59)", "rotation-invariant (36)", "rot.-inv. uniform (10)"]
x = np.arange(len(mappings))
for k, (name, values) in enumerate(distances.items()):
    ax.bar(x + (k - 0.5) * 0.38, values, width=0.38, label=name)
ax.set_xticks(x, labels)
ax.set_ylabel("distance from the patch (T 5)")
ax.legend()
plt.show()
