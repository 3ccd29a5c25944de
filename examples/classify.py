#!/usr/bin/env python3
"""Classify the mosaic's windows by their texture features.

Loads a QENT feature file (two header lines, then per window 256 histogram
values and the mask class), trains a classifier on half of the windows and
reports its accuracy on the other half.  The halves are the two colours of a
checkerboard over the window grid, so both cover the whole image and every
class.  With windows that do not overlap (step equal to the window size) no
test window shares a pixel with a training window.

Writes a picture with the mean histogram of each class and the window class
map, as the mask gives it and as the classifier predicts it.

usage: classify.py FEATURES [--columns N] [--picture PNG]

Prints "windows: ...", "accuracy: 0.992" and similar lines, one fact each.
Needs numpy, scikit-learn and matplotlib (Debian: python3-numpy,
python3-sklearn, python3-matplotlib).
"""
import argparse
import math
import sys

import numpy as np

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import BoundaryNorm, ListedColormap  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.svm import SVC  # noqa: E402

BINS = 256
CLASS_NAMES = {1: "brick", 2: "grass", 3: "gravel"}


def load_features(path):
    """The histograms (one row per window) and the class of each window."""
    with open(path) as f:
        windows = int(f.readline())
        values = int(f.readline())
    if values != BINS + 1:
        sys.exit(f"{path}: {values} values per window, expected {BINS + 1}")
    table = np.loadtxt(path, skiprows=2, ndmin=2)
    if table.shape != (windows, BINS + 1):
        sys.exit(f"{path}: {table.shape[0]} window lines of {table.shape[1]} values, "
                 f"the header announces {windows} of {values}")
    return table[:, :BINS], table[:, BINS].astype(int)


def grid_columns(windows, columns):
    if columns:
        if windows % columns:
            sys.exit(f"{windows} windows do not fill rows of {columns}")
        return columns
    side = math.isqrt(windows)
    if side * side != windows:
        sys.exit(f"{windows} windows are not a square grid: give --columns")
    return side


def class_map_axes(ax, grid, title, cmap, norm):
    ax.imshow(grid, cmap=cmap, norm=norm, interpolation="nearest")
    ax.set_title(title)
    ax.set_xticks([])
    ax.set_yticks([])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("features", help="QENT feature file")
    parser.add_argument("--columns", type=int, default=0,
                        help="windows per grid row (default: the square root of the count)")
    parser.add_argument("--picture", default="classify.png", help="PNG file to write")
    args = parser.parse_args()

    X, y = load_features(args.features)
    columns = grid_columns(len(y), args.columns)
    rows = len(y) // columns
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
