"""
Picking T under rising noise
============================

How well do the features tell the mosaic's textures apart as noise rises,
and which T should one take? Each sample is a 32 by 32 tile of the mosaic
(one image), with Gaussian noise of a given standard deviation added;
`qent.FuzzyLBP` turns each tile into one normalised histogram, a support
vector machine classifies them, and `GridSearchCV` measures the
cross-validated accuracy of every T.

Without noise hard patterns (T 0) do as well as any; as the noise rises,
their codes flip with every grey level and a larger T holds up better.
"""

from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np
from sklearn.model_selection import GridSearchCV, StratifiedKFold
from sklearn.pipeline import make_pipeline
from sklearn.svm import SVC

import qent

examples = next(p for p in (Path("examples"), Path("..")) if (p / "mosaic-512.raw").exists())
band = qent.read_raw(examples / "mosaic-512.raw", (512, 512))
mask = qent.read_raw(examples / "mosaic-512-mask.raw", (512, 512))

# The tiles whose pixels are all of one class.
tiles, labels = [], []
for r in range(0, 512, 32):
    for c in range(0, 512, 32):
        classes = np.unique(mask[r:r + 32, c:c + 32])
        if classes.size == 1:
            tiles.append(band[r:r + 32, c:c + 32].astype(np.float64))
            labels.append(int(classes[0]))
labels = np.array(labels)
print(f"{len(tiles)} tiles, classes {np.unique(labels).tolist()}")

fuzziness = [0, 1, 2, 5, 10, 20, 40]
noise_levels = [0, 8, 16, 32]
rng = np.random.default_rng(22)
scores = {}
for sigma in noise_levels:
    images = [np.clip(np.rint(t + rng.normal(0, sigma, t.shape)), 0, 255).astype(np.uint8)
              if sigma else t.astype(np.uint8) for t in tiles]
    search = GridSearchCV(make_pipeline(qent.FuzzyLBP(mapping="uniform"), SVC(C=10.0)),
                          {"fuzzylbp__fuzziness": fuzziness},
                          cv=StratifiedKFold(4, shuffle=True, random_state=0))
    search.fit(images, labels)
    scores[sigma] = search.cv_results_["mean_test_score"]
    print(f"noise {sigma:2}: best T {search.best_params_['fuzzylbp__fuzziness']:2},"
          f" accuracy {search.best_score_:.3f}")

# %%
# The accuracy of every T, one curve per noise level (T on a log scale, T 0
# at the left).

fig, ax = plt.subplots(figsize=(8, 4.5), constrained_layout=True)
positions = np.arange(len(fuzziness))
for sigma in noise_levels:
    ax.plot(positions, scores[sigma], marker="o", label=f"noise sigma {sigma}")
ax.set_xticks(positions, [str(t) for t in fuzziness])
ax.set_xlabel("T (fuzziness)")
ax.set_ylabel("cross-validated accuracy")
ax.set_ylim(0, 1.02)
ax.axhline(np.bincount(labels).max() / labels.size, color="0.5", linestyle=":",
           label="the largest class's share")
ax.legend(loc="lower right")
plt.show()
