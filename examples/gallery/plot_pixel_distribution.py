"""
One noisy pixel's 256 codes at T 0, 1 and 10
============================================

A pixel's local binary pattern code has one bit per neighbour: is the
neighbour at least as bright as the centre? With T = 0 that is all, and the
pixel puts its whole weight on one code. With T > 0 each neighbour within T
grey levels of the centre is only partly "brighter", so the pixel spreads
its weight over several codes: the codes that small changes of grey level,
such as noise, would give.

Here a 3 by 3 neighbourhood of a flat patch with a little noise: its
centre's distribution over the 256 codes at T 0, 1 and 10
(`qent.pixel_code_distribution`).
"""

import matplotlib.pyplot as plt
import numpy as np

import qent

neighbourhood = np.array([[121, 118, 124],
                          [119, 120, 117],
                          [122, 120, 126]], dtype=np.uint8)

fig, axes = plt.subplots(3, 1, figsize=(9, 6.5), sharex=True, constrained_layout=True)
for ax, t in zip(axes, (0, 1, 10)):
    weights = qent.pixel_code_distribution(neighbourhood, t)
    codes = np.nonzero(weights)[0]
    ax.bar(np.arange(256), weights, width=1.0, color="tab:blue")
    ax.set_ylabel("weight")
    ax.set_title(f"T = {t}: {codes.size} codes with weight, the largest "
                 f"{weights.max():.3f} (code {int(weights.argmax())})", fontsize=10)
    print(f"T {t:2}: weights sum to {weights.sum():.6f} over {codes.size} codes")
axes[-1].set_xlabel("pattern code")
axes[-1].set_xlim(-1, 256)
plt.show()

# %%
# The same spreading over a whole window: the histogram of one 32 by 32
# window of grass from the sample image, hard (T 0) beside fuzzy (T 5). The
# hard histogram is spiky, a few codes taking most interior pixels; the fuzzy
# one is smoother, and a grey level of noise moves it only a little.

from pathlib import Path

# The sample rasters, from the repository's root or from this folder (where
# the documentation build runs the script).
examples = next(p for p in (Path("examples"), Path("..")) if (p / "1.raw").exists())
image = qent.read_raw(examples / "1.raw", (64, 64))
window = image[:32, 32:]  # the right half is grass

fig, ax = plt.subplots(figsize=(9, 3.5), constrained_layout=True)
for t, style in ((0, dict(color="0.6", width=1.0)), (5, dict(color="tab:orange", width=0.6))):
    h = qent.window_features(window, window=32, fuzziness=t).histograms[0, 0]
    ax.bar(np.arange(256), h, label=f"T = {t}", **style)
ax.set_xlabel("pattern code")
ax.set_ylabel("interior pixels")
ax.set_xlim(-1, 256)
ax.legend()
plt.show()
