#!/usr/bin/env python3
"""Texture feature maps of a georeferenced scene, and a class map a GIS opens beside it.

Makes a small two-band GeoTIFF from the sample mosaic (UTM zone 33N, 10 m
pixels, a nodata border; band 1 the mosaic, band 2 a smoothed copy of it)
and its class mask, reads them with rioxarray, and computes the scene's
window features with qent.xarray: one pixel per window, at the window's
centre, NaN where a window touches the border.  A classifier trained on half
of the windows (a checkerboard over the window grid) predicts the class of
every window.  Writes:

  scene.tif, mask.tif  the scene and its mask
  features.tif         the feature map: one float32 band per band and code
  classes.tif          the mask's class per window (-1 at the border)
  predicted.tif        the predicted class per window (-1 at the border)
  geo_features.png     the scene beside the predicted class map, in metres

usage: geo_features.py [--out DIR] [--window N] [--step N] [--fuzziness T]
                       [--chunks PIXELS]

--chunks opens the scene lazily in dask chunks of that many pixels (the
features are then computed block by block, the same bits).  Prints
"windows: ...", "accuracy: 0.985" and similar lines, one fact each.  Needs
pip install ".[examples,geo]" (and the dask extra for --chunks).
"""
import argparse
from pathlib import Path

import numpy as np
import rasterio
import rioxarray
from affine import Affine

import qent
import qent.xarray
import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import BoundaryNorm, ListedColormap  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.svm import SVC  # noqa: E402

EXAMPLES = Path(__file__).resolve().parent
CRS = "EPSG:32633"  # UTM zone 33N
# 10 m pixels, north-up, the top-left corner at easting 500 000 m, northing 5 100 000 m.
TRANSFORM = Affine(10.0, 0.0, 500000.0, 0.0, -10.0, 5100000.0)
BORDER, NODATA = 24, 0
CLASS_NAMES = {1: "brick", 2: "grass", 3: "gravel"}
COLOURS = {1: "#b5523b", 2: "#5d9c3a", 3: "#8c8c8c"}


def make_scene(out):
    """scene.tif (two bands, a nodata border) and mask.tif from the sample mosaic."""
    mosaic = qent.read_raw(EXAMPLES / "mosaic-512.raw", (512, 512))
    mask = qent.read_raw(EXAMPLES / "mosaic-512-mask.raw", (512, 512))
    padded = np.pad(mosaic.astype(np.int32), 1, mode="edge")
    smooth = sum(padded[r:r + 512, c:c + 512] for r in range(3) for c in range(3)) // 9
    bands = np.stack([mosaic, smooth]).clip(1, 255).astype(np.uint8)  # 0 is nodata
    bands[:, :BORDER] = bands[:, -BORDER:] = NODATA
    bands[:, :, :BORDER] = bands[:, :, -BORDER:] = NODATA
    for name, data, nodata in (("scene.tif", bands, NODATA), ("mask.tif", mask[None], None)):
        with rasterio.open(out / name, "w", driver="GTiff", width=512, height=512,
                           count=len(data), dtype="uint8", crs=CRS, transform=TRANSFORM,
                           nodata=nodata) as f:
            f.write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path("."), help="directory to write into")
    parser.add_argument("--window", type=int, default=32, help="window side (default 32)")
    parser.add_argument("--step", type=int, default=16, help="grid step (default 16)")
    parser.add_argument("--fuzziness", type=int, default=1, help="T (default 1)")
    parser.add_argument("--chunks", type=int, help="open the scene lazily in chunks of this size")
    args = parser.parse_args()
    out = args.out
    out.mkdir(parents=True, exist_ok=True)

    make_scene(out)
    options = {} if args.chunks is None else {"chunks": {"band": 1, "y": args.chunks,
                                                         "x": args.chunks}}
    scene = rioxarray.open_rasterio(out / "scene.tif", **options)
    mask = rioxarray.open_rasterio(out / "mask.tif", **options)
    ds = qent.xarray.window_features(scene, mask, window=args.window, step=args.step,
                                     fuzziness=args.fuzziness).compute()

    # One row per window: both bands' 256 codes; windows at the border are NaN.
    rows, columns = ds.classes.shape
    X = ds.histograms.transpose("y", "x", "band", "code").values.reshape(rows * columns, -1)
    y = ds.classes.values.reshape(-1)
    valid = y >= 0
    row, col = np.divmod(np.arange(y.size), columns)
    train = valid & ((row + col) % 2 == 0)
    test = valid & ((row + col) % 2 == 1)
    model = make_pipeline(StandardScaler(), SVC(kernel="rbf", C=10.0))
    model.fit(X[train], y[train])
    predicted = np.full(y.shape, -1, np.int32)
    predicted[valid] = model.predict(X[valid])
    accuracy = float(np.mean(predicted[test] == y[test]))

    qent.xarray.to_geotiff(ds.histograms, out / "features.tif")
    qent.xarray.to_geotiff(ds.classes, out / "classes.tif")
    predicted_map = ds.classes.copy(data=predicted.reshape(rows, columns))
    qent.xarray.to_geotiff(predicted_map, out / "predicted.tif")

    t = ds.rio.transform()
    print(f"scene: {scene.rio.width} by {scene.rio.height} pixels, {scene.sizes['band']} bands,"
          f" {scene.rio.crs}, {scene.rio.resolution()[0]:g} m pixels")
    print(f"windows: {y.size} ({rows} rows of {columns}), {int((~valid).sum())} touch nodata")
    print(f"feature map: {t.a:g} m pixels, first centre at ({ds.x.values[0]:.1f},"
          f" {ds.y.values[0]:.1f})")
    print(f"train: {int(train.sum())} test: {int(test.sum())}")
    print(f"accuracy: {accuracy:.3f}")

    # The scene and the predicted classes side by side, both in map coordinates.
    left, bottom, right, top = scene.rio.bounds()
    fig, (ax_scene, ax_pred) = plt.subplots(1, 2, figsize=(11, 5.4), sharex=True, sharey=True)
    band = np.ma.masked_equal(scene.isel(band=0).values, NODATA)
    ax_scene.imshow(band, cmap="gray", extent=(left, right, bottom, top), interpolation="nearest")
    ax_scene.set_title("Scene, band 1 (nodata border masked)")
    classes = sorted(CLASS_NAMES)
    cmap = ListedColormap([COLOURS[c] for c in classes]).with_extremes(bad="white")
    norm = BoundaryNorm(np.arange(len(classes) + 1) + 0.5, len(classes))
    l, b, r, tp = ds.rio.bounds()
    ax_pred.imshow(np.ma.masked_less(predicted_map.values, 0), cmap=cmap, norm=norm,
                   extent=(l, r, b, tp), interpolation="nearest")
    ax_pred.set_title(f"Predicted classes per window (test accuracy {accuracy:.3f})")
    for ax in (ax_scene, ax_pred):
        ax.set_xlabel("easting (m), UTM 33N")
        ax.ticklabel_format(useOffset=False, style="plain")
    ax_scene.set_ylabel("northing (m)")
    handles = [plt.Rectangle((0, 0), 1, 1, color=COLOURS[c]) for c in classes]
    ax_pred.legend(handles, [CLASS_NAMES[c] for c in classes], loc="lower right", fontsize=8)
    ax_scene.set_xlim(left, right)
    ax_scene.set_ylim(bottom, top)
    fig.tight_layout()
    fig.savefig(out / "geo_features.png", dpi=90)
    print(f"picture: {out / 'geo_features.png'}")


if __name__ == "__main__":
    main()
