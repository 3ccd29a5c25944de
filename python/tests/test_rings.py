"""16-bit images and pattern rings at a radius: qent.window_features,
pixel_code_distribution, FuzzyLBP and qent.dask, against an independent
numpy computation and against each other."""

import numpy as np
import pytest

import qent
from conftest import distribution, window_histogram

DTYPES = (np.uint8, np.uint16, np.int16)


def random_image(rng, dtype, shape, kind):
    """Full range, the extremes only, or a smooth ramp with small noise."""
    info = np.iinfo(dtype)
    if kind == "full":
        return rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)
    if kind == "extremes":
        values = np.array([info.min, info.max, info.min + 1, info.max - 1, 0], dtype=np.int64)
        return rng.choice(values, shape).astype(dtype)
    ramp = np.add.outer(np.arange(shape[0]) * 23, np.arange(shape[1]) * 37) % 600
    return (ramp + rng.integers(0, 9, shape) + max(info.min, -300)).astype(dtype)


@pytest.mark.parametrize("seed", range(12))
def test_windows_are_the_definition(seed):
    rng = np.random.default_rng(seed)
    dtype = DTYPES[seed % 3]
    radius = 1 + seed % 4
    sampling = ("square", "circle")[seed // 3 % 2]
    t = (0, 1, 5, 640, -3, 2**31 - 1)[seed % 6]
    shape = (2 * radius + 1 + int(rng.integers(2, 9)), 2 * radius + 1 + int(rng.integers(2, 9)))
    image = random_image(rng, dtype, shape, ("full", "extremes", "smooth")[seed % 3])
    window = (int(rng.integers(2 * radius + 1, shape[0] + 1)),
              int(rng.integers(2 * radius + 1, shape[1] + 1)))
    step = int(rng.integers(1, 4))
    f = qent.window_features(image, window=window, step=step, fuzziness=t, radius=radius,
                             sampling=sampling, threads=2)
    for i, y0 in enumerate(f.offsets[0]):
        for j, x0 in enumerate(f.offsets[1]):
            want = window_histogram(image[y0:y0 + window[0], x0:x0 + window[1]], radius, t,
                                    sampling)
            assert f.histograms[i, j].tobytes() == want.tobytes(), (i, j)


@pytest.mark.parametrize("radius, sampling", [(1, "square"), (2, "circle"), (3, "square"),
                                              (4, "circle")])
def test_blocks_are_the_definition(radius, sampling):
    rng = np.random.default_rng(radius)
    side = 2 * radius + 1
    for dtype in DTYPES:
        for t in (0, 1, 5, 300, -2):
            block = random_image(rng, dtype, (side, side), "full")
            got = qent.pixel_code_distribution(block, t, sampling=sampling)
            assert got.tobytes() == distribution(block, radius, t, sampling).tobytes()
            # One window of the block's size has the block's pixel alone.
            f = qent.window_features(block, window=side, step=1, fuzziness=t, radius=radius,
                                     sampling=sampling)
            assert f.histograms[0, 0].tobytes() == got.tobytes()


@pytest.mark.parametrize("radius", [1, 2, 3, 5])
@pytest.mark.parametrize("sampling", ["square", "circle"])
def test_eight_bit_values_in_wider_arrays_give_the_eight_bit_result(radius, sampling):
    rng = np.random.default_rng(radius)
    image = rng.integers(0, 256, (45, 38), dtype=np.uint8)
    mask = rng.integers(0, 3, image.shape, dtype=np.uint8)
    want = qent.window_features(image, mask, window=(17, 13), step=3, fuzziness=7,
                                radius=radius, sampling=sampling)
    for wide in (image.astype(np.uint16), image.astype(np.int16), image.astype(">u2")):
        got = qent.window_features(wide, mask, window=(17, 13), step=3, fuzziness=7,
                                   radius=radius, sampling=sampling)
        assert got.histograms.tobytes() == want.histograms.tobytes()
        np.testing.assert_array_equal(got.classes, want.classes)
    if radius == 1 and sampling == "square":
        tool = qent.window_features(image, mask, window=(17, 13), step=3, fuzziness=7)
        assert tool.histograms.tobytes() == want.histograms.tobytes()


IMAGE = np.zeros((12, 10), np.uint16)


@pytest.mark.parametrize("kwargs, error, match", [
    ({"radius": 0}, ValueError, "Invalid pattern radius: it is 1 or more: radius 0 is below 1"),
    ({"radius": -2}, ValueError, "radius -2 is below 1"),
    ({"radius": 1.5}, TypeError, "radius must be an integer"),
    ({"radius": 5}, ValueError, r"Pattern ring exceeds image dimensions: radius 5 needs 11 by 11"
                                r" pixels, more than the image \(12, 10\)"),
    ({"radius": 2**31}, ValueError, "32-bit"),
    ({"sampling": "hexagon"}, ValueError, "Invalid sampling: square or circle: sampling 'hexagon'"),
    ({"sampling": 1}, ValueError, "sampling 1 is not"),
    ({"sampling": None}, ValueError, "sampling None"),
])
def test_refusals(kwargs, error, match):
    with pytest.raises(error, match=match):
        qent.window_features(IMAGE, window=4, **kwargs)


@pytest.mark.parametrize("image, mask, match", [
    (IMAGE.astype(np.complex64), None, "image must have dtype uint8, uint16, int16, float32 or float64, not complex64"),
    (IMAGE.astype(np.int32), None, "uint8, uint16, int16, float32 or float64, not int32"),
    (IMAGE, IMAGE, "mask must have dtype uint8, not uint16"),
])
def test_dtype_refusals(image, mask, match):
    with pytest.raises(ValueError, match=match):
        qent.window_features(image, mask, window=4)


@pytest.mark.parametrize("block, kwargs, match", [
    (np.zeros((4, 4), np.uint16), {}, r"odd side of 3 or more .* not shape \(4, 4\)"),
    (np.zeros((5, 3), np.uint16), {}, "not shape"),
    (np.zeros((1, 1), np.uint16), {}, "not shape"),
    (np.zeros((5, 5), np.int64), {}, "uint8, uint16, int16, float32 or float64"),
    (np.zeros((5, 5), np.int16), {"sampling": "disc"}, "sampling 'disc'"),
])
def test_block_refusals(block, kwargs, match):
    with pytest.raises(ValueError, match=match):
        qent.pixel_code_distribution(block, 1, **kwargs)


def test_windows_narrower_than_the_ring_are_zeros():
    image = np.random.default_rng(1).integers(0, 4096, (30, 30), dtype=np.uint16)
    f = qent.window_features(image, window=(6, 30), step=4, fuzziness=3, radius=3)
    assert f.histograms.shape[:2] == (7, 1) and not f.histograms.any()
    # Radius 1 takes images below 3 pixels, as the tool does.
    assert not qent.window_features(np.zeros((2, 9), np.int16), window=2).histograms.any()


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("radius", [1, 2, 3])
def test_quarter_turns_keep_rotation_invariant_square_histograms(dtype, radius):
    rng = np.random.default_rng(radius)
    image = random_image(rng, dtype, (33, 33), "smooth")
    for t, exact in ((0, True), (9, False)):
        model = qent.FuzzyLBP(fuzziness=t, mapping="rotation-invariant", radius=radius,
                              normalize=False)
        rows = model.fit_transform([np.rot90(image, turn) for turn in range(4)])
        for row in rows[1:]:
            if exact:  # hard patterns: counts, exact in any order
                assert row.tobytes() == rows[0].tobytes()
            else:  # the sums add the same values in another order
                np.testing.assert_allclose(row, rows[0], rtol=1e-12, atol=1e-9)


def test_several_radii_side_by_side():
    rng = np.random.default_rng(4)
    images = [random_image(rng, np.uint16, (40, 36), "smooth") for _ in range(3)]
    for mapping, bins in ((None, 256), ("uniform", qent.map_histograms(np.zeros(256), "uniform").size)):
        multi = qent.FuzzyLBP(fuzziness=20, mapping=mapping, radius=(1, 2, 3),
                              sampling="circle").fit_transform(images)
        assert multi.shape == (3, 3 * bins)
        for i, r in enumerate((1, 2, 3)):
            one = qent.FuzzyLBP(fuzziness=20, mapping=mapping, radius=r,
                                sampling="circle").fit_transform(images)
            assert multi[:, i * bins:(i + 1) * bins].tobytes() == one.tobytes()
            np.testing.assert_allclose(one.sum(axis=1), 1.0)
    with pytest.raises(ValueError, match="radius"):
        qent.FuzzyLBP(radius=()).fit(images)


def test_grid_search_chooses_radius_and_sampling():
    from sklearn.linear_model import LogisticRegression
    from sklearn.model_selection import GridSearchCV
    from sklearn.pipeline import make_pipeline

    rng = np.random.default_rng(5)
    coarse = [np.kron(rng.integers(0, 4000, (8, 8)), np.ones((4, 4))).astype(np.uint16)
              + rng.integers(0, 30, (32, 32)).astype(np.uint16) for _ in range(6)]
    fine = [rng.integers(0, 4000, (32, 32), dtype=np.uint16) for _ in range(6)]
    search = GridSearchCV(
        make_pipeline(qent.FuzzyLBP(mapping="uniform"), LogisticRegression(max_iter=500)),
        {"fuzzylbp__radius": [1, (1, 2, 3)], "fuzzylbp__sampling": ["square", "circle"],
         "fuzzylbp__fuzziness": [20]},
        cv=2)
    search.fit(coarse + fine, [0] * 6 + [1] * 6)
    assert search.best_params_["fuzzylbp__radius"] in (1, (1, 2, 3))
    assert search.best_score_ == 1.0


@pytest.mark.parametrize("radius, sampling, window, step, chunks", [
    (2, "circle", 9, 4, 2),
    (3, "square", 11, 5, (1, 3)),
    (5, "circle", (13, 11), 3, 4),
    (3, "square", (5, 20), 6, 1),  # windows lower than the ring: zeros, blocks too small for it
])
def test_dask_is_the_single_machine_result(radius, sampling, window, step, chunks):
    da = pytest.importorskip("dask.array")
    import qent.dask

    rng = np.random.default_rng(radius)
    image = random_image(rng, np.int16, (61, 57), "full")
    mask = rng.integers(0, 3, image.shape, dtype=np.uint8)
    want = qent.window_features(image, mask, window=window, step=step, fuzziness=50,
                                radius=radius, sampling=sampling)
    for tiles in (13, (30, 17), 61):
        f = qent.dask.window_features(da.from_array(image, chunks=tiles),
                                      da.from_array(mask, chunks=tiles), window=window,
                                      step=step, fuzziness=50, radius=radius, sampling=sampling,
                                      chunks=chunks)
        h, c = f.histograms.compute(), f.classes.compute()
        assert h.tobytes() == want.histograms.tobytes(), tiles
        np.testing.assert_array_equal(c, want.classes)
    with pytest.raises(ValueError, match="uint8, uint16, int16, float32 or float64, not int32"):
        qent.dask.window_features(da.from_array(image.astype(np.int32)))
    with pytest.raises(ValueError, match="sampling 'ring'"):
        qent.dask.window_features(da.from_array(image), sampling="ring")
