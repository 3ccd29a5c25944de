"""Rings of P points and mapped bins through the package: scikit-image's codes
at hard patterns, the pixels' weights against the windows, the bins' count."""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import qent

RIU2 = "rotation-invariant-uniform"


def interpolated(image, radius, points, p):
    """Point p's values over the image's interior pixels, bilinear as the ring
    reads them (the quarter turns exactly on the axes)."""
    angle = 2.0 * np.pi * p / points
    x, y = radius * np.cos(angle), -radius * np.sin(angle)
    if (4 * p) % points == 0:
        x, y = round(x), round(y)
    rows, columns = image.shape
    ys, xs = np.mgrid[radius:rows - radius, radius:columns - radius]
    fy, fx = y + ys, x + xs
    y0, x0 = np.floor(fy).astype(int), np.floor(fx).astype(int)
    wy, wx = fy - y0, fx - x0
    y1, x1 = np.minimum(y0 + 1, rows - 1), np.minimum(x0 + 1, columns - 1)
    v = image.astype(np.float64)
    return ((1 - wy) * ((1 - wx) * v[y0, x0] + wx * v[y0, x1])
            + wy * ((1 - wx) * v[y1, x0] + wx * v[y1, x1]))


@pytest.mark.parametrize("points, radius", [(8, 1), (16, 2), (24, 3), (12, 2), (32, 4)])
def test_hard_codes_are_scikit_images_away_from_ties(points, radius):
    feature = pytest.importorskip("skimage.feature")
    rng = np.random.default_rng(points)
    image = rng.integers(0, 256, (40, 44), dtype=np.uint8)
    side = 2 * radius + 1
    # Windows of one interior pixel: each histogram is that pixel's code's bin.
    h = qent.window_features(image, window=side, step=1, fuzziness=0, radius=radius,
                             sampling="circle", points=points, mapping=RIU2).histograms
    assert set(np.unique(h)) <= {0.0, 1.0} and (h.sum(axis=-1) == 1).all()
    ours = h.argmax(axis=-1)
    codes = feature.local_binary_pattern(image, points, radius, "uniform")
    theirs = codes[radius:-radius, radius:-radius].astype(int)
    centre = image[radius:-radius, radius:-radius].astype(np.float64)
    # Leave out the pixels where a point lies within rounding of the centre:
    # there the bit hangs on the last digits of the interpolation.
    near = np.zeros(centre.shape, bool)
    for p in range(points):
        near |= np.abs(interpolated(image, radius, points, p) - centre) < 1e-2
    assert (~near).mean() > 0.5
    assert (ours[~near] == theirs[~near]).all()


@pytest.mark.parametrize("points, radius, sampling", [(8, 1, "circle"), (16, 2, "circle"),
                                                      (24, 3, "circle"), (16, 2, "square")])
@pytest.mark.parametrize("fuzziness", [0, 5, 40])
def test_pixel_weights_are_what_the_windows_sum(points, radius, sampling, fuzziness):
    rng = np.random.default_rng(3)
    side = 2 * radius + 1
    image = (rng.integers(0, 12, (side + 3, side + 2)) * 3).astype(np.uint16)
    h = qent.window_features(image, window=side, step=1, fuzziness=fuzziness, radius=radius,
                             sampling=sampling, points=points, mapping=RIU2).histograms
    assert h.shape[-1] == points + 2
    for r in range(h.shape[0]):
        for c in range(h.shape[1]):
            w = qent.pixel_code_distribution(image[r:r + side, c:c + side], fuzziness,
                                             sampling=sampling, points=points, mapping=RIU2)
            assert w.tobytes() == h[r, c].tobytes()
            assert abs(w.sum() - 1.0) <= 1e-12 and (w >= 0).all()


def test_eight_points_keep_the_256_codes_and_the_mappings_bins():
    rng = np.random.default_rng(7)
    block = rng.integers(0, 256, (5, 5), dtype=np.uint8)
    codes = qent.pixel_code_distribution(block, 9, sampling="circle")
    assert codes.tobytes() == qent.pixel_code_distribution(block, 9, sampling="circle",
                                                           points=8).tobytes()
    for mapping in ("uniform", "rotation-invariant", RIU2):
        bins = qent.pixel_code_distribution(block, 9, sampling="circle", mapping=mapping)
        np.testing.assert_allclose(bins, qent.map_histograms(codes, mapping), rtol=0, atol=1e-15)
    assert qent.Settings(points=24, radius=3, sampling="circle", mapping=RIU2).bins == 26
    assert qent.Settings(points=16, radius=2, mapping=RIU2).bins == 18


def test_pixel_code_distribution_refuses_what_the_doors_refuse():
    block = np.zeros((5, 5), np.uint8)
    with pytest.raises(ValueError, match="Invalid mapping: .*: mapping None with 16 points"):
        qent.pixel_code_distribution(block, 1, sampling="circle", points=16)
    with pytest.raises(ValueError, match="Invalid points: .*: points 40 with sampling 'circle'"):
        qent.pixel_code_distribution(block, 1, sampling="circle", points=40, mapping=RIU2)


# Every door on a square ring of P = 8R, in a process of its own so that a
# crash is a failed test: the name of each door and what it gave ("ok" or
# the exception), as JSON.
DOORS_OF_A_RING = r"""
import json, sys
import numpy as np
import qent
radius, points = int(sys.argv[1]), int(sys.argv[2])
side = min(2 * radius + 1, 41)
image = np.random.default_rng(37).integers(0, 256, (side + 2, side + 3), dtype=np.uint8)
s = dict(window=side, step=1, radius=radius, sampling="square", points=points,
         mapping="rotation-invariant-uniform")

def run(call):
    try:
        call()
        return "ok"
    except Exception as e:
        return f"{type(e).__name__}: {e}"

doors = {
    "Settings": lambda: qent.Settings(**s).check_image(image.shape),
    "window_features": lambda: qent.window_features(image, **s),
    "FuzzyLBP": lambda: qent.FuzzyLBP(**s).fit_transform([image]),
}
if side == 2 * radius + 1:  # a block of the ring's size, whose side gives R
    doors["pixel_code_distribution"] = lambda: qent.pixel_code_distribution(
        image[:side, :side], 1, sampling="square", points=points, mapping=s["mapping"])
try:
    import dask.array as da
    import qent.dask
    doors["dask"] = lambda: qent.dask.window_features(
        da.from_array(image, chunks=(7, 9)), **s).histograms.compute()
except ImportError:
    pass
try:
    import xarray as xr
    import qent.xarray
    doors["xarray"] = lambda: qent.xarray.window_features(
        xr.DataArray(image, dims=("y", "x")), **s)
except ImportError:
    pass
print(json.dumps({name: run(call) for name, call in doors.items()}))
"""


@pytest.mark.parametrize("radius, points, takes", [
    (4, 32, True),     # the most points a ring holds
    (5, 40, False),    # 8R beyond 32: once a crash at every door
    (6, 48, False),
    (10, 80, False),
    (2**31 // 8 - 1, 8 * (2**31 // 8 - 1), False),  # the largest R whose 8R an int holds
])
def test_every_door_takes_8r_square_points_up_to_32_and_refuses_more(radius, points, takes,
                                                                      tmp_path):
    child = subprocess.run([sys.executable, "-c", DOORS_OF_A_RING, str(radius), str(points)],
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    said = json.loads(child.stdout)
    assert {"Settings", "window_features", "FuzzyLBP"} <= set(said)
    refusal = ("ValueError: Invalid points: a circle takes 4 to 32, a square 8 or 8 times the"
               f" radius up to 32: points {points} with sampling 'square' and radius {radius}")
    assert said == {door: "ok" if takes else refusal for door in said}
    # The command: a usage error in the same words, nothing written.
    image = pytest.importorskip("PIL.Image")
    side = min(2 * radius + 1, 41)
    image.fromarray(np.zeros((side + 2, side + 3), np.uint8)).save(tmp_path / "in.png")
    command = Path(sys.executable).with_name("qent-map")
    ran = subprocess.run([str(command), str(tmp_path / "in.png"), str(tmp_path / "out.npz"),
                          "--window", str(side), "--step", "1", "--radius", str(radius),
                          "--sampling", "square", "--points", str(points),
                          "--mapping", RIU2, "--quiet"],
                         capture_output=True, text=True, timeout=300)
    if takes:
        assert ran.returncode == 0, ran.stderr
        assert (tmp_path / "out.npz").exists()
    else:
        assert ran.returncode == 2, ran.stderr
        words = refusal.removeprefix("ValueError: ")
        assert ran.stderr.rstrip().endswith("qent-map: error: " + words)
        assert sorted(p.name for p in tmp_path.iterdir()) == ["in.png"]


@pytest.mark.parametrize("points, radius, mapping", [(24, 3, RIU2), (8, 1, "uniform"),
                                                     (8, 1, "rotation-invariant"), (4, 1, RIU2)])
@pytest.mark.parametrize("with_classes", [True, False])
def test_feature_files_of_mapped_bins_read_back(points, radius, mapping, with_classes, tmp_path):
    rng = np.random.default_rng(points)
    image = rng.integers(0, 256, (30, 34), dtype=np.uint8)
    mask = rng.integers(0, 4, (30, 34), dtype=np.uint8) if with_classes else None
    f = qent.window_features(image, mask, window=12, step=5, fuzziness=4, radius=radius,
                             sampling="circle", points=points, mapping=mapping, decimals=6)
    qent.write_features(tmp_path / "f.txt", f)
    back = qent.read_features(tmp_path / "f.txt")
    bins = f.histograms.shape[-1]
    assert back.values_per_line == bins + with_classes
    assert back.histograms.tobytes() == f.histograms.reshape(-1, bins).tobytes()
    if with_classes:
        assert (back.classes == f.classes.reshape(-1)).all()
    else:
        assert back.classes is None
