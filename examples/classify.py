#!/usr/bin/env python3
"""Classify the mosaic's windows by their texture features.

Computes the window features of an image with the qent package (the window
histograms and each window's class from the mask), trains a classifier on
half of the windows and reports its accuracy on the other half.  The halves
are the two colours of a checkerboard over the window grid, so both cover the
whole image and every class.  With windows that do not overlap (step equal to
the window size) no test window shares a pixel with a training window.

Writes a picture with the mean histogram of each class and the window class
map, as the mask gives it and as the classifier predicts it.

usage: classify.py IMAGE MASK [--shape ROWS COLUMNS] [--window N] [--step N]
                   [--fuzziness T] [--picture PNG]

IMAGE and MASK are RAW rasters of ROWS by COLUMNS bytes (--shape), or image
files that Pillow reads (converted to 8-bit grey).  Prints "windows: ...",
"accuracy: 0.992" and similar lines, one fact each.  Needs the qent package
with scikit-learn, matplotlib and Pillow: pip install ".[examples]".
"""
import argparse
import sys
from pathlib import Path

import numpy as np

import qent
import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import BoundaryNorm, ListedColormap  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.svm import SVC  # noqa: E402

BINS = 256
CLASS_NAMES = {1: "brick", 2: "grass", 3: "gravel"}


def load_raster(path, shape):
    """A RAW raster of the given shape, or an image file in 8-bit grey."""
    if path.endswith(".raw"):
        if not shape:
            sys.exit(f"{path}: a RAW raster needs --shape ROWS COLUMNS")
        return qent.read_raw(path, shape)
    from PIL import Image

    with Image.open(path) as image:
        return np.asarray(image.convert("L"))


def class_map_axes(ax, grid, title, cmap, norm):
    ax.imshow(grid, cmap=cmap, norm=norm, interpolation="nearest")
    ax.set_title(title)
    ax.set_xticks([])
    ax.set_yticks([])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image", help="the band: a RAW raster or an image file")
    parser.add_argument("mask", help="the class of every pixel, as the image")
    parser.add_argument("--shape", type=int, nargs=2, metavar=("ROWS", "COLUMNS"),
                        help="size of RAW rasters")
    parser.add_argument("--window", type=int, default=32, help="window side (default 32)")
    parser.add_argument("--step", type=int, default=32, help="grid step (default 32)")
    parser.add_argument("--fuzziness", type=int, default=1, help="T (default 1)")
    parser.add_argument("--picture", default="classify.png", help="PNG file to write")
    args = parser.parse_args()
    # The picture's folder first, so that a bad path fails before the work.
    folder = Path(args.picture).parent
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        parser.error(f"--picture {args.picture}: cannot make its folder {folder} ({error.strerror})")

    image = load_raster(args.image, args.shape)
    mask = load_raster(args.mask, args.shape)
    f = qent.window_features(image, mask, window=args.window, step=args.step,
                             fuzziness=args.fuzziness)
    rows, columns = f.classes.shape
    X, y = f.histograms.reshape(-1, BINS), f.classes.reshape(-1)
    row, col = np.divmod(np.arange(len(y)), columns)
    train = (row + col) % 2 == 0
    test = ~train

    # Histogram bins differ in scale by orders of magnitude (flat areas pile
    # up in codes 0 and 255): standardise them before an RBF support vector
    # machine.
    model = make_pipeline(StandardScaler(), SVC(kernel="rbf", C=10.0))
    model.fit(X[train], y[train])
    predicted = model.predict(X)
    accuracy = float(np.mean(predicted[test] == y[test]))
    classes = np.unique(y)
    chance = max(np.mean(y[test] == c) for c in classes)

    print(f"windows: {len(y)} ({rows} rows of {columns})")
    print(f"train: {int(train.sum())} test: {int(test.sum())}")
    print(f"classes: {' '.join(str(c) for c in classes)}")
    print(f"majority-class rate: {chance:.3f}")
    print(f"accuracy: {accuracy:.3f}")

    colours = ["#b5523b", "#5d9c3a", "#8c8c8c", "#3b6fb5", "#d9b43b", "#7b3bb5"]
    cmap = ListedColormap([colours[i % len(colours)] for i in range(len(classes))])
    norm = BoundaryNorm(np.arange(len(classes) + 1) - 0.5, len(classes))
    index = {c: i for i, c in enumerate(classes)}
    true_grid = np.vectorize(index.get)(y).reshape(rows, columns)
    predicted_grid = np.vectorize(index.get)(predicted).reshape(rows, columns)

    fig, (ax_hist, ax_true, ax_pred) = plt.subplots(
        1, 3, figsize=(15, 4.6), gridspec_kw={"width_ratios": [1.6, 1, 1]})
    for c in classes:
        ax_hist.plot(np.arange(BINS), X[y == c].mean(axis=0), lw=1.0,
                     color=colours[index[c] % len(colours)],
                     label=f"{c} {CLASS_NAMES.get(c, '')}".strip())
    ax_hist.set_yscale("log")
    ax_hist.set_xlim(0, BINS - 1)
    ax_hist.set_xlabel("pattern code")
    ax_hist.set_ylabel("mean histogram value")
    ax_hist.set_title("Mean histogram per class")
    ax_hist.legend()

    class_map_axes(ax_true, true_grid, "Window classes (mask)", cmap, norm)
    class_map_axes(ax_pred, predicted_grid,
                   f"Predicted (test accuracy {accuracy:.3f})", cmap, norm)
    # Test windows that were misclassified, and a dot on the training windows.
    wrong = test & (predicted != y)
    ax_pred.scatter(col[wrong], row[wrong], marker="x", color="black", s=30)
    ax_pred.scatter(col[train], row[train], marker="o", color="white", s=6, linewidths=0)
    fig.text(0.99, 0.01, "dots: training windows, crosses: misclassified test windows",
             ha="right", fontsize=8)
    fig.tight_layout()
    fig.savefig(args.picture, dpi=100)
    print(f"picture: {args.picture}")


if __name__ == "__main__":
    main()
