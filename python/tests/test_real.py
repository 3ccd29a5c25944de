"""Real-valued images, a real T and smoothing: the filter against scipy, real pixels against
an independent reference of the formula, and the same bits for any threads and through
qent.xarray with NaN as nodata."""

import numpy as np
import pytest
import scipy.ndimage
import xarray as xr

import qent
import qent.xarray
from conftest import window_histogram
from qent import _core


@pytest.mark.parametrize("shape", [(17, 23), (9, 5), (5, 3), (2, 7), (1, 1)])
@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.float32, np.float64])
def test_the_filter_is_scipys_within_rounding(shape, dtype):
    rng = np.random.default_rng(shape[0] * 31 + shape[1])
    image = rng.integers(-300 if dtype == np.int16 else 0, 256, shape).astype(dtype)
    if dtype in (np.float32, np.float64):
        image = (image * 0.37).astype(dtype)
    extent = max(float(image.max()) - float(image.min()), 1.0)
    for sigma in (0.3, 0.6, 1.1, 1.5, 2.7, 5.0):  # 5.0: a reach of 20, beyond every side here
        got = _core.gaussian_filter(image, sigma)
        want = scipy.ndimage.gaussian_filter(image.astype(np.float64), sigma, mode="reflect",
                                             truncate=4.0)
        assert got.dtype == np.float64 and got.shape == image.shape
        assert np.abs(got - want).max() <= 1e-12 * extent, (sigma, np.abs(got - want).max())


@pytest.mark.parametrize("t", [-0.3, 0.0, 0.45, 2.5, 7.0])
@pytest.mark.parametrize("radius, circle", [(1, False), (2, True), (1, True)])
def test_real_pixels_are_the_formulas_values(t, radius, circle):
    rng = np.random.default_rng(4)
    image = rng.normal(0.0, 2.0, (15, 13))
    image[::4, ::3] += 30.0  # some far off: hard neighbours at every T
    for dtype in (np.float64, np.float32):
        pixels = image.astype(dtype)
        f = qent.window_features(pixels, window=9, step=3, fuzziness=t, radius=radius,
                                 sampling="circle" if circle else "square")
        for row, y0 in enumerate(f.offsets[0]):
            for column, x0 in enumerate(f.offsets[1]):
                want = window_histogram(pixels[y0:y0 + 9, x0:x0 + 9], radius, t,
                                        "circle" if circle else "square")
                assert f.histograms[row, column].tobytes() == want.tobytes(), (dtype, row, column)


def test_an_integer_valued_t_is_that_int_and_any_threads_give_the_same_bits():
    rng = np.random.default_rng(9)
    image = rng.integers(0, 60, (70, 64)).astype(np.uint16)
    base = qent.window_features(image, window=16, step=4, fuzziness=4).histograms
    assert qent.window_features(image, window=16, step=4, fuzziness=4.0).histograms.tobytes() == \
        base.tobytes()
    assert qent.window_features(image, window=16, step=4, fuzziness=np.float32(4)).histograms \
        .tobytes() == base.tobytes()
    for settings in ({"fuzziness": 2.25, "smoothing": 1.5},
                     {"fuzziness": 3, "smoothing": 2.0, "radius": 3, "sampling": "circle",
                      "points": 24, "mapping": "rotation-invariant-uniform"}):
        one = qent.window_features(image, window=16, step=4, threads=1, **settings).histograms
        for threads in (2, 5):
            got = qent.window_features(image, window=16, step=4, threads=threads, **settings)
            assert got.histograms.tobytes() == one.tobytes(), (settings, threads)
    # Smoothing is the scan of the filtered image.
    filtered = _core.gaussian_filter(image, 1.5)
    assert qent.window_features(image, window=16, step=4, fuzziness=2.25,
                                smoothing=1.5).histograms.tobytes() == \
        qent.window_features(filtered, window=16, step=4, fuzziness=2.25).histograms.tobytes()


@pytest.mark.parametrize("smoothing", [None, 1.2])
def test_nan_is_nodata_in_xarray_through_the_filters_reach(smoothing):
    rng = np.random.default_rng(2)
    pixels = rng.normal(100.0, 5.0, (60, 56)).astype(np.float32)
    pixels[30, 20] = np.nan
    image = xr.DataArray(pixels, dims=("y", "x"))
    ds = qent.xarray.window_features(image, window=12, step=4, fuzziness=1.5, smoothing=smoothing)
    got = ds.histograms.transpose("y", "x", "code").values
    reach = qent.Settings(smoothing=smoothing).reach
    rows, columns = ds.row_offset.values, ds.column_offset.values
    near = (((rows - reach <= 30) & (30 < rows + 12 + reach))[:, None]
            & ((columns - reach <= 20) & (20 < columns + 12 + reach))[None, :])
    assert near.any() and not near.all()
    assert np.isnan(got[near]).all() and not np.isnan(got[~near]).any()
    # Elsewhere the values are those of any finite value in the NaN's place.
    filled = np.nan_to_num(pixels, nan=123.0)
    want = qent.window_features(filled, window=12, step=4, fuzziness=1.5,
                                smoothing=smoothing).histograms
    assert got[~near].tobytes() == want[~near].tobytes()
    if smoothing:
        assert ds.attrs["smoothing"] == smoothing


def test_any_dask_chunking_gives_the_whole_images_bits_with_smoothing():
    import dask.array as da

    import qent.dask

    rng = np.random.default_rng(12)
    image = rng.normal(50.0, 8.0, (90, 77))
    settings = {"window": 14, "step": 5, "fuzziness": 2.5, "smoothing": 2.3, "radius": 2,
                "sampling": "circle"}
    want = qent.window_features(image, **settings).histograms
    for tiles, chunks in (((90, 77), 1), ((13, 29), 2), ((40, 7), (3, 5)), ((31, 31), 100)):
        got = qent.dask.window_features(da.from_array(image, chunks=tiles), chunks=chunks,
                                        **settings).histograms.compute()
        assert got.tobytes() == want.tobytes(), (tiles, chunks)


@pytest.mark.parametrize("smoothing", [None, 1.5])
def test_a_dask_block_names_a_refused_pixel_where_it_lies_in_the_image(smoothing):
    import dask.array as da

    import qent.dask

    image = np.ones((80, 70), np.float32)
    image[57, 44] = np.inf
    f = qent.dask.window_features(da.from_array(image, chunks=(25, 30)), window=12, step=6,
                                  chunks=2, smoothing=smoothing)
    with pytest.raises(ValueError, match=r"image\[57, 44\] is inf"):
        f.histograms.compute()
