"""
The mosaic's class map from a classifier
========================================

The sample mosaic holds brick, grass and gravel; its mask gives each pixel's
class. The window features of 32 by 32 windows side by side train a
support vector machine on half of the windows (the black squares of a
checkerboard over the window grid) and it predicts the other half. No test
window shares a pixel with a training window.
"""

from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

import qent

# The sample rasters, from the repository's root or from this folder (where
# the documentation build runs the script).
examples = next(p for p in (Path("examples"), Path("..")) if (p / "mosaic-512.raw").exists())
band = qent.read_raw(examples / "mosaic-512.raw", (512, 512))
mask = qent.read_raw(examples / "mosaic-512-mask.raw", (512, 512))

f = qent.window_features(band, mask, window=32, step=32, fuzziness=1)
X, y = f.histograms.reshape(-1, 256), f.classes.reshape(-1)
rows, columns = f.classes.shape
train = (np.add.outer(np.arange(rows), np.arange(columns)) % 2 == 0).reshape(-1)

model = make_pipeline(StandardScaler(), SVC(C=10.0)).fit(X[train], y[train])
predicted = model.predict(X).reshape(rows, columns)
accuracy = model.score(X[~train], y[~train])
print(f"windows: {X.shape[0]}, accuracy on the test windows: {accuracy:.3f}")

# %%
# The image, the mask's class of every window and the predicted class (the
# training windows, shown hatched, are predicted too).

names = {1: "brick", 2: "grass", 3: "gravel"}
cmap = plt.get_cmap("viridis", 3)
fig, axes = plt.subplots(1, 3, figsize=(11, 4), constrained_layout=True)
axes[0].imshow(band, cmap="gray")
axes[0].set_title("mosaic-512")
for ax, classes, title in ((axes[1], f.classes, "class of each window (mask)"),
                           (axes[2], predicted, f"predicted (accuracy {accuracy:.3f})")):
    im = ax.imshow(classes, cmap=cmap, vmin=0.5, vmax=3.5)
    ax.set_title(title)
for r, c in zip(*np.nonzero(train.reshape(rows, columns))):
    axes[2].add_patch(plt.Rectangle((c - 0.5, r - 0.5), 1, 1, fill=False, hatch="//",
                                    edgecolor="white", linewidth=0))
cbar = fig.colorbar(im, ax=axes[1:], ticks=[1, 2, 3], shrink=0.8)
cbar.ax.set_yticklabels([names[k] for k in (1, 2, 3)])
for ax in axes:
    ax.set_xticks([])
    ax.set_yticks([])
plt.show()

# %%
# Each class's mean histogram: where the 256 codes put each texture's
# weight, the differences that the classifier learns.

fig, ax = plt.subplots(figsize=(9, 3.5), constrained_layout=True)
for k in (1, 2, 3):
    ax.plot(X[y == k].mean(axis=0), label=names[k], linewidth=1)
ax.set_xlabel("pattern code")
ax.set_ylabel("mean weight per window")
ax.set_xlim(0, 255)
ax.legend()
plt.show()
