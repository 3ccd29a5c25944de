"""
Rotated textures at several resolutions
=======================================

The literature's multi-resolution operator puts P points on a circle of
radius R, (P, R) = (8, 1), (16, 2) and (24, 3) side by side, each with its
rotation-invariant uniform bins (P + 2 of them). The engine computes the
fuzzy weights of those bins directly, without the 2^P codes, so the graded
memberships (fuzziness T) work at 16 and 24 points too.

Here the mosaic's three textures are cut into 40 by 40 patches; a
classifier (`qent.FuzzyLBP` and a linear SVM) trains on 150 unturned
patches and is tested on 150 patches turned by 30, 60 and 90 degrees, both
clean or both with Gaussian noise (sigma 12 grey levels). Each bar is one
setting's test accuracy: (8, 1) alone against the three rings side by
side, hard (T 0) and fuzzy (T 10). This run measured:

======================  =====  =====  =====  =====
rings                   T 0    T 10   T 0    T 10
                        clean  clean  noisy  noisy
======================  =====  =====  =====  =====
(8, 1)                  0.980  1.000  0.840  0.913
(8, 1) (16, 2) (24, 3)  0.993  1.000  0.960  0.980
======================  =====  =====  =====  =====

The graded memberships carry the most where the noise blurs the sign of
the small differences, and the larger rings see the structure that one
pixel's ring misses.
"""

from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np
from PIL import Image
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import LinearSVC

import qent

examples = next(p for p in (Path("examples"), Path("..")) if (p / "mosaic-512.raw").exists())
band = qent.read_raw(examples / "mosaic-512.raw", (512, 512))
mask = qent.read_raw(examples / "mosaic-512-mask.raw", (512, 512))
rng = np.random.default_rng(28)

size, room = 40, 58  # the patch, and the square it is turned in


def patches(count, angles, noise):
    """Patches of a single texture each, turned by one of ``angles``."""
    images, labels = [], []
    while len(images) < count:
        y, x = rng.integers(0, 512 - room, 2)
        classes = mask[y:y + room, x:x + room]
        if (classes != classes[0, 0]).any():
            continue
        angle = angles[len(images) % len(angles)]
        turned = np.asarray(Image.fromarray(band[y:y + room, x:x + room]).rotate(
            angle, resample=Image.BICUBIC))
        m = (room - size) // 2
        patch = turned[m:m + size, m:m + size].astype(np.float64)
        if noise:
            patch = patch + rng.normal(0, noise, patch.shape)
        images.append(np.clip(patch, 0, 255).astype(np.uint8))
        labels.append(int(classes[0, 0]))
    return images, np.array(labels)


# Per condition, unturned patches to train on and turned ones to test on.
conditions = {kind: (patches(150, [0], noise), patches(150, [30, 60, 90], noise))
              for kind, noise in (("clean", 0), ("noisy", 12))}

riu2 = "rotation-invariant-uniform"
FUZZY = 10
settings = {"(8, 1)": {"points": 8, "radius": 1},
            "(8, 1) (16, 2) (24, 3)": {"points": (8, 16, 24), "radius": (1, 2, 3)}}
accuracy = {}
for name, rings in settings.items():
    for t in (0, FUZZY):
        for kind, ((train_x, train_y), (test_x, test_y)) in conditions.items():
            model = make_pipeline(qent.FuzzyLBP(sampling="circle", mapping=riu2, fuzziness=t,
                                                **rings),
                                  StandardScaler(), LinearSVC(max_iter=20000))
            model.fit(train_x, train_y)
            accuracy[name, t, kind] = (model.predict(test_x) == test_y).mean()
            print(f"{name:24s} T {t:2d}  {kind:5s}: {accuracy[name, t, kind]:.3f}")

# %%
# The test accuracy of each setting on the turned patches.

fig, ax = plt.subplots(figsize=(9, 4.5), constrained_layout=True)
groups = [(name, t) for name in settings for t in (0, FUZZY)]
x = np.arange(len(groups))
for k, kind in enumerate(conditions):
    ax.bar(x + (k - 0.5) * 0.38, [accuracy[name, t, kind] for name, t in groups], width=0.38,
           label=kind)
ax.set_xticks(x, [f"{name}\nT {t}" for name, t in groups])
ax.set_ylim(0, 1)
ax.set_ylabel("accuracy on turned patches")
ax.legend(loc="lower right")
plt.show()
