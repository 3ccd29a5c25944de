"""dtype=np.float32: each histogram value is np.float32 of the float64 one, bit for bit."""

import numpy as np
import pytest

import qent
from qent import _features

# (dtype, shape, settings): every pixel type, the 256 codes and mapped bins
# (8 points and rings of more), radii, the six decimals (their fixed-point
# sums on the dense grids), hard patterns, smoothing, thread counts, odd sizes.
CASES = [
    (np.uint8, (37, 41), dict(window=9, step=3, fuzziness=1)),
    (np.uint8, (37, 41), dict(window=9, step=1, fuzziness=5, decimals=6, threads=3)),
    (np.uint8, (33, 40), dict(window=(6, 8), step=2, fuzziness=0, threads=2)),
    (np.uint8, (35, 39), dict(window=9, step=2, fuzziness=3, mapping="uniform")),
    (np.uint8, (35, 39), dict(window=9, step=2, fuzziness=3, mapping="rotation-invariant",
                              decimals=6, threads=4)),
    (np.uint16, (29, 37), dict(window=11, step=1, fuzziness=40, radius=2, sampling="circle",
                               decimals=6)),
    (np.uint16, (33, 37), dict(window=12, step=3, fuzziness=40, radius=2, sampling="circle",
                               points=16, mapping="rotation-invariant-uniform", threads=3)),
    (np.int16, (27, 31), dict(window=(7, 13), step=4, fuzziness=25, radius=3, threads=2)),
    (np.int16, (33, 37), dict(window=13, step=4, fuzziness=30, radius=3, points=24,
                              mapping="rotation-invariant-uniform", decimals=6)),
    (np.float32, (31, 35), dict(window=10, step=2, fuzziness=2.5, sampling="circle",
                                decimals=6, threads=3)),
    (np.float64, (37, 41), dict(window=11, step=3, fuzziness=0.5, radius=2, sampling="circle",
                                points=16, mapping="rotation-invariant-uniform",
                                smoothing=0.8)),
    (np.uint8, (37, 41), dict(window=9, step=2, fuzziness=2, smoothing=1.2, threads=3)),
    (np.uint16, (37, 41), dict(window=9, step=3, fuzziness=20, smoothing=2.0, decimals=6)),
    (np.uint8, (19, 21), dict(window=5, step=2, fuzziness=2, radius=3)),  # no interior: zeros
]


def case_image(rng, dtype, shape):
    """A slope with small noise and the odd far value; real types get fractions."""
    y, x = np.mgrid[0:shape[0], 0:shape[1]]
    v = (3 * x + 2 * y) % 60 + rng.integers(0, 7, shape)
    v = v + np.where(rng.integers(0, 11, shape) == 0, rng.integers(0, 150, shape), 0)
    if np.dtype(dtype).kind == "f":
        return (v * 0.37 + rng.random(shape)).astype(dtype)
    if dtype == np.int16:
        return (v * 13 - 900).astype(dtype)
    return (v if dtype == np.uint8 else v * 29).astype(dtype)


@pytest.mark.parametrize("index", range(len(CASES)))
def test_float32_is_the_rounding_of_float64(index):
    dtype, shape, keywords = CASES[index]
    rng = np.random.default_rng(index)
    image = case_image(rng, dtype, shape)
    mask = rng.integers(0, 4, shape, dtype=np.uint8)
    settings = qent.Settings(**keywords)
    want = _features.compute(image, mask, settings)
    got = _features.compute(image, mask, settings, dtype=np.float32)
    assert want.histograms.dtype == np.float64 and got.histograms.dtype == np.float32
    assert got.histograms.shape == want.histograms.shape
    assert got.histograms.shape[-1] == settings.bins
    np.testing.assert_array_equal(got.histograms.view(np.uint32),
                                  want.histograms.astype(np.float32).view(np.uint32))
    np.testing.assert_array_equal(got.classes, want.classes)
    for a, b in zip(got.offsets, want.offsets):
        np.testing.assert_array_equal(a, b)


def test_dtype_spellings_and_progress():
    rng = np.random.default_rng(1)
    image = case_image(rng, np.uint8, (30, 34))
    settings = qent.Settings(window=8, step=2, fuzziness=3)
    default = _features.compute(image, None, settings)
    np.testing.assert_array_equal(default.histograms,
                                  qent.window_features(image, window=8, step=2,
                                                       fuzziness=3).histograms)
    reports = []
    for dtype in (np.float32, "float32", np.dtype("f4")):
        got = _features.compute(image, None, settings, progress=lambda *a: reports.append(a),
                                dtype=dtype)
        assert got.histograms.dtype == np.float32 and got.classes is None
        np.testing.assert_array_equal(got.histograms, default.histograms.astype(np.float32))
    windows = default.histograms.shape[0] * default.histograms.shape[1]
    assert reports[-1] == (windows, windows)
    assert _features.compute(image, None, settings, dtype="float64").histograms.dtype == np.float64


@pytest.mark.parametrize("dtype", [np.float16, np.int32, ">f4", "complex64", "no such type"])
def test_other_dtypes_are_refused(dtype):
    image = np.zeros((10, 10), np.uint8)
    with pytest.raises(ValueError, match="float64 or float32"):
        _features.compute(image, None, qent.Settings(window=5, step=5), dtype=dtype)
