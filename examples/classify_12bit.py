#!/usr/bin/env python3
"""Classify the tiles of a 12-bit texture mosaic with FuzzyLBP at one radius and at three.

The 8-bit mosaic (examples/mosaic-512.raw) is scaled to 12 bits (times 16)
with seeded Gaussian noise, as a 12-bit camera or scanner would give it, and
cut into 32 by 32 tiles, each labelled with its most frequent mask class.
Half of the tiles (one colour of a checkerboard) train a classifier on
`qent.FuzzyLBP` features, the other half test it: at radius 1 and at radii
(1, 2, 3) side by side, on the 12-bit image (uint16, T in 12-bit grey levels)
and on the same image rescaled to 8 bits (T divided by 16), for comparison.

usage: classify_12bit.py [--image RAW] [--mask RAW] [--noise SIGMA] [--seed N]
                         [--fuzziness T]

Prints one line per image and radius ("accuracy 12-bit radii 1,2,3: 0.984 (T 160)")
after the tile counts.  Needs the qent package with scikit-learn:
pip install ".[examples]".
"""
import argparse
import os

import numpy as np
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

import qent

HERE = os.path.dirname(os.path.abspath(__file__))
TILE = 32


def tiles(image, mask):
    """The TILE by TILE tiles of an image and their majority classes."""
    rows, columns = image.shape[0] // TILE, image.shape[1] // TILE
    X, y, where = [], [], []
    for i in range(rows):
        for j in range(columns):
            cut = np.s_[i * TILE:(i + 1) * TILE, j * TILE:(j + 1) * TILE]
            X.append(image[cut])
            y.append(int(np.bincount(mask[cut].ravel()).argmax()))
            where.append((i + j) % 2)
    return X, np.array(y), np.array(where)


def accuracy(X, y, train, fuzziness, radius):
    model = make_pipeline(qent.FuzzyLBP(fuzziness=fuzziness, mapping="uniform", radius=radius),
                          StandardScaler(), SVC(kernel="rbf", C=10.0))
    model.fit([x for x, t in zip(X, train) if t], y[train])
    predicted = model.predict([x for x, t in zip(X, train) if not t])
    return float(np.mean(predicted == y[~train]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", default=os.path.join(HERE, "mosaic-512.raw"))
    parser.add_argument("--mask", default=os.path.join(HERE, "mosaic-512-mask.raw"))
    parser.add_argument("--noise", type=float, default=200.0,
                        help="standard deviation of the noise, in 12-bit levels (default 200)")
    parser.add_argument("--seed", type=int, default=12, help="seed of the noise (default 12)")
    parser.add_argument("--fuzziness", type=int, default=160,
                        help="T in 12-bit grey levels (default 160; 8 bits take T / 16)")
    args = parser.parse_args()

    mosaic = qent.read_raw(args.image, (512, 512))
    mask = qent.read_raw(args.mask, (512, 512))
    rng = np.random.default_rng(args.seed)
    noisy = mosaic.astype(np.float64) * 16 + 8 + rng.normal(0.0, args.noise, mosaic.shape)
    twelve = np.clip(np.rint(noisy), 0, 4095).astype(np.uint16)
    eight = (twelve >> 4).astype(np.uint8)

    X12, y, where = tiles(twelve, mask)
    X8, _, _ = tiles(eight, mask)
    train = where == 0
    print(f"tiles: {len(y)} of {TILE} by {TILE}, train: {int(train.sum())} test: {int((~train).sum())}")
    print(f"classes: {' '.join(str(c) for c in np.unique(y))}")
    print(f"majority-class rate: {max(np.mean(y[~train] == c) for c in np.unique(y)):.3f}")
    t8 = max(1, args.fuzziness // 16)
    for name, X, t in (("12-bit", X12, args.fuzziness), ("8-bit", X8, t8)):
        for radius in (1, (1, 2, 3)):
            label = "radius 1" if radius == 1 else "radii 1,2,3"
            print(f"accuracy {name} {label}: {accuracy(X, y, train, t, radius):.3f} (T {t})")


if __name__ == "__main__":
    main()
