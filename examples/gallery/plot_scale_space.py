"""
Filtered patterns at two scales: noise, rotation and sub-pixel shifts
=====================================================================

A local binary pattern compares a pixel with its neighbours, so that
noise, the resampling of a rotation or a shift of half a pixel flips the
code of every small difference. Filtering the image with a Gaussian before
the patterns (``smoothing=sigma``), at one scale or at two side by side,
gives the multi-scale, filtered form of the operator: the patterns compare
local means instead of single pixels. With graded memberships (fuzziness
T) on top, a difference near 0 moves a pixel's weights a little instead of
flipping its code; after the filter the differences are small, so T is a
few grey levels.

Here 13 of scikit-image's sample images (``skimage.data``: brick, grass,
gravel, camera, coins, moon, page, text, cell, and astronaut, rocket,
coffee and chelsea converted to grey, all 8-bit) are the classes. From
each, 80 patches of 48 by 48 pixels at random positions (a fixed seed; 80
rather than 100 keeps the page's build under a minute on one CPU), 40 to
train on and 40 to test on. `qent.FuzzyLBP` turns a patch into one row of
rotation-invariant uniform bins at (P, R) = (8, 1), (16, 2) and (24, 3) on a
circle, and an RBF support vector machine (`sklearn.svm.SVC` after a
`StandardScaler`) is trained on the clean training patches only. It is
tested on the test patches as they are; with Gaussian noise of sigma 10
grey levels (clipped to 0..255 and kept as float64, not rounded); turned by
30 and by 45 degrees (a 72 by 72 patch turned with bilinear interpolation,
`skimage.transform.rotate` with ``order=1``, and its centre cut out); and
shifted by half a pixel along both axes (bilinear, `scipy.ndimage.shift`
with ``order=1``, the centre cut out). The resampled patches stay float64
too: the package takes real-valued images as they are.

The settings compared:

- no smoothing, hard (T 0) and fuzzy (T 4): the operator without a filter;
- sigma 1.5, hard (T 0) and fuzzy (T 4): the filtered form at one scale;
- sigma 1 and sigma 2 side by side, each at the three rings, T 4: two
  scales, given as a list of six resolutions (``resolutions=``);
- the completed patterns (``components="S+M/C"``) at sigma 1 and 2, T 4,
  the same six resolutions: beside each one's sign histogram, the joint
  histogram of the magnitude component (the points' ``|g_p - g_c|``
  against a threshold c_M, graded with the same T) and the centre
  component (the pixel's value against c_C).

The thresholds of the completed row are the training set's: each
resolution's exact sums over every training patch (`qent.component_sums`)
added into one `qent.ComponentSums`, whose means (``.thresholds()``) are
its c_M and c_C, given as values (``magnitude_threshold`` and
``centre_threshold`` in each resolution's dict) to the training and the
test patches alike. Left None, each patch would take its own means, and
its centre bins would only say whether a pixel is brighter than its own
patch: in a run with them left None the completed row scored 77.7 / 65.0
/ 76.5 / 77.3 / 76.0 %, below the sign alone in every column but noise.

As measured when this page was written (scikit-image 0.26; clean / noise
10 / turned 30 / turned 45 / shift 1/2), the two scales of the sign alone
scored 82.3 / 59.8 / 81.3 / 79.4 / 79.8 %, and with the completed
patterns 87.5 / 69.6 / 86.0 / 86.9 / 85.8 %: 5 to 10 points more in
every column, the most under noise and rotation. The table below the
code is the accuracies as this build measured them; the figure draws the
same numbers.
"""

import time

import matplotlib.pyplot as plt
import numpy as np
from scipy import ndimage
from skimage import color, data, transform, util
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

import qent

start = time.perf_counter()


def grey(image):
    """An 8-bit grey image: colour images through their luminance."""
    return util.img_as_ubyte(color.rgb2gray(image)) if image.ndim == 3 else image


names = ["brick", "grass", "gravel", "camera", "coins", "moon", "page", "text", "cell",
         "astronaut", "rocket", "coffee", "chelsea"]
images = [grey(getattr(data, name)()) for name in names]

size, room = 48, 72   # the patch, and the square it is turned or shifted in
cut = (room - size) // 2
per_class = 80
rng = np.random.default_rng(0)

train, test, train_y, test_y = [], [], [], []
for label, image in enumerate(images):
    rows, columns = image.shape
    for k in range(per_class):
        y, x = rng.integers(0, rows - room), rng.integers(0, columns - room)
        (train if k % 2 == 0 else test).append(image[y:y + room, x:x + room].astype(np.float64))
        (train_y if k % 2 == 0 else test_y).append(label)
train_y, test_y = np.array(train_y), np.array(test_y)


def centre(patch):
    return patch[cut:cut + size, cut:cut + size]


conditions = {
    "clean": [centre(p) for p in test],
    "noise 10": [np.clip(centre(p) + rng.normal(0, 10, (size, size)), 0, 255) for p in test],
    "turned 30": [centre(transform.rotate(p, 30, order=1, preserve_range=True)) for p in test],
    "turned 45": [centre(transform.rotate(p, 45, order=1, preserve_range=True)) for p in test],
    "shift 1/2": [centre(ndimage.shift(p, (0.5, 0.5), order=1)) for p in test],
}
train = [centre(p) for p in train]

rings = [(8, 1), (16, 2), (24, 3)]
paired = {"points": tuple(p for p, _ in rings), "radius": tuple(r for _, r in rings)}
two_scales = [{"points": p, "radius": r, "smoothing": sigma} for sigma in (1, 2) for p, r in rings]
common = dict(sampling="circle", mapping="rotation-invariant-uniform")


def kept(resolutions):
    """The resolutions with the training set's thresholds: the means over every
    interior pixel of every training patch, from their exact sums added."""
    with_thresholds = []
    for resolution in resolutions:
        ring = qent.Settings(**common, **resolution, threads=1)
        sums = sum((qent.component_sums(p, ring) for p in train), qent.ComponentSums())
        c_m, c_c = sums.thresholds()
        with_thresholds.append({**resolution, "magnitude_threshold": c_m,
                                "centre_threshold": c_c})
    return with_thresholds


settings = {
    "no smoothing, T 0": dict(paired, fuzziness=0),
    "no smoothing, T 4": dict(paired, fuzziness=4),
    "sigma 1.5, T 0": dict(paired, smoothing=1.5, fuzziness=0),
    "sigma 1.5, T 4": dict(paired, smoothing=1.5, fuzziness=4),
    "sigma 1 and 2, T 4": dict(fuzziness=4, resolutions=two_scales),
    "sigma 1 and 2, T 4, S+M/C": dict(fuzziness=4, components="S+M/C",
                                      resolutions=kept(two_scales)),
}

accuracy = {}
for name, keywords in settings.items():
    lbp = qent.FuzzyLBP(**common, threads=0, **keywords)
    model = make_pipeline(StandardScaler(), SVC(C=10.0)).fit(lbp.transform(train), train_y)
    for kind, patches in conditions.items():
        accuracy[name, kind] = model.score(lbp.transform(patches), test_y)

print(f"{len(names)} classes, {len(train)} training and {len(test)} test patches of"
      f" {size} by {size}")
print(f"{'':26s}" + "".join(f"{kind:>11s}" for kind in conditions))
for name in settings:
    print(f"{name:26s}" + "".join(f"{accuracy[name, kind]:11.3f}" for kind in conditions))
print(f"chance: {1 / len(names):.3f}; run time {time.perf_counter() - start:.0f} s")

# %%
# The test accuracy of every setting under every condition (the training
# patches are always the clean ones). Read the bars of one group against
# each other: the unfiltered patterns see the finest texture, which serves
# them on patches like those they were trained on, while noise, the
# interpolation of a rotation and a half-pixel shift change exactly that
# fine texture. The filter takes it out of both the training and the test
# patches, and the fuzziness keeps the remaining small differences from
# flipping codes, so that the filtered, fuzzy settings lose far less
# under every change; the hard bars at the same sigma show what the graded
# memberships add. The last bar of each group is the two scales again with
# the magnitude and centre beside the sign: how strongly a pixel differs
# from its ring, and how bright it is on the training set's scale, are
# what the sign alone leaves out, and rotation and noise change them
# little after the filter.

fig, ax = plt.subplots(figsize=(10, 4.8), constrained_layout=True)
x = np.arange(len(conditions))
width = 0.8 / len(settings)
for k, name in enumerate(settings):
    ax.bar(x + (k - (len(settings) - 1) / 2) * width,
           [accuracy[name, kind] for kind in conditions], width=width, label=name)
ax.set_xticks(x, list(conditions))
ax.set_ylim(0, 1)
ax.set_ylabel("test accuracy")
ax.axhline(1 / len(names), color="0.5", linestyle=":", label="chance")
fig.legend(loc="outside right upper", fontsize="small")
plt.show()
