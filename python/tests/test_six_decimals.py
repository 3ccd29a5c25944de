"""decimals=6: bit for bit the values that qent.read_features gives for the feature file."""

import dask.array as da
import numpy as np
import pytest
from conftest import random_image, run_tool, sample

import qent
import qent.dask

# (rows, columns, window, step, T, image): random images of every kind, and
# grey levels 100 to 103, whose sums for T 1, 2 and 5 hit the halfway points
# of the six-decimal text; T 0 (hard), exact binary fractions (1, 2, 4), 5
# and 40.
CASES = [
    (40, 50, (10, 12), 2, 0, "random"),
    (40, 50, (10, 12), 2, 1, "halfway"),
    (40, 50, (10, 12), 2, 2, "halfway"),
    (40, 50, (10, 12), 2, 4, "random"),
    (40, 90, (10, 12), 2, 5, "halfway"),
    (48, 48, (16, 16), 3, 5, "random"),
    (48, 48, (16, 16), 2, 40, "random"),
    (33, 27, (5, 11), 20, 255, "random"),
]


def case_image(rng, rows, columns, kind, index):
    if kind == "halfway":
        return (100 + rng.integers(0, 4, (rows, columns))).astype(np.uint8)
    return random_image(rng, rows, columns, index % 3)


def file_values(tmp_path, band, mask, window, step, t, tool=None):
    """The histograms and classes of the feature file, as qent.read_features reads them."""
    path = tmp_path / "f.txt"
    if tool is None:
        qent.write_features(path, qent.window_features(band, mask, window=window, step=step,
                                                       fuzziness=t))
    else:
        run_tool(tool, band, mask, path, step, window[1], window[0], t)
    table = qent.read_features(path)
    rows = (band.shape[0] - window[0]) // step + 1
    columns = (band.shape[1] - window[1]) // step + 1
    classes = None if table.classes is None else table.classes.reshape(rows, columns)
    return table.histograms.reshape(rows, columns, 256), classes


@pytest.mark.parametrize("index", range(len(CASES)))
def test_the_values_of_the_written_file(tmp_path, index):
    rows, columns, window, step, t, kind = CASES[index]
    rng = np.random.default_rng(600 + index)
    band = case_image(rng, rows, columns, kind, index)
    mask = rng.integers(0, 3, band.shape, dtype=np.uint8)
    expect, classes = file_values(tmp_path, band, mask, window, step, t)
    for threads in (1, 3):
        f = qent.window_features(band, mask, window=window, step=step, fuzziness=t,
                                 threads=threads, decimals=6)
        assert f.histograms.tobytes() == expect.tobytes(), threads
        np.testing.assert_array_equal(f.classes, classes)
    # Across dask chunkings of the grid and of the input.
    image = da.from_array(band, chunks=(17, 23))
    for chunks in (1, (2, 3), 64):
        g = qent.dask.window_features(image, window=window, step=step, fuzziness=t,
                                      chunks=chunks, decimals=6)
        assert g.histograms.compute().tobytes() == expect.tobytes(), chunks
    # The default stays the ordered doubles.
    ordered = qent.window_features(band, window=window, step=step, fuzziness=t).histograms
    assert ordered.tobytes() == qent.window_features(
        band, window=window, step=step, fuzziness=t, decimals=None).histograms.tobytes()


def test_the_default_is_within_half_the_sixth_decimal_and_half_an_ulp_of_the_file():
    # The file's text of a sum is the sum rounded to six decimals (halfway
    # away from zero): at most 5e-7 from it, exactly 5e-7 for a sum halfway
    # between two texts.  Read back, the text is the double nearest it:
    # half an ulp of the value away.  The subtraction of two doubles that
    # close is exact, so the default's distance from the file's values is
    # at most 5e-7 plus half an ulp of the value read.  The README's sample
    # (1.raw, 32 by 32 windows, step 16, T 1) has a sum halfway, 12.4609375,
    # and goes beyond 5e-7.
    band, mask = sample("1")
    runs = [(band, (32, 32), 16, 1)]
    for index, (rows, columns, window, step, t, kind) in enumerate(CASES):
        runs.append((case_image(np.random.default_rng(600 + index), rows, columns, kind, index),
                     window, step, t))
    for image, window, step, t in runs:
        ordered = qent.window_features(image, window=window, step=step, fuzziness=t).histograms
        six = qent.window_features(image, window=window, step=step, fuzziness=t,
                                   decimals=6).histograms
        distance = np.abs(ordered - six)
        assert (distance <= 5e-7 + np.spacing(six) / 2).all(), (window, step, t)
    ordered = qent.window_features(band, window=32, step=16, fuzziness=1).histograms
    six = qent.window_features(band, window=32, step=16, fuzziness=1, decimals=6).histograms
    farthest = np.unravel_index(np.abs(ordered - six).argmax(), ordered.shape)
    assert ordered[farthest] == 12.4609375 and six[farthest] == float("12.460938")
    assert 5e-7 < six[farthest] - ordered[farthest] <= 5e-7 + np.spacing(six[farthest]) / 2


@pytest.mark.parametrize("t", [1, 5, 40])
def test_the_tool_file(tool, tmp_path, t):
    rng = np.random.default_rng(t)
    band = (100 + rng.integers(0, 4, (64, 64))).astype(np.uint8) if t < 40 else \
        rng.integers(0, 256, (64, 64), dtype=np.uint8)
    mask = rng.integers(0, 3, band.shape, dtype=np.uint8)
    expect, classes = file_values(tmp_path, band, mask, (16, 16), 2, t, tool)
    f = qent.window_features(band, mask, window=16, step=2, fuzziness=t, decimals=6)
    assert f.histograms.tobytes() == expect.tobytes()
    np.testing.assert_array_equal(f.classes, classes)


def test_sixteen_bit_pixels_on_a_circle(tmp_path):
    rng = np.random.default_rng(16)
    band = (1000 + rng.integers(0, 200, (36, 40))).astype(np.uint16)
    f = qent.window_features(band, window=14, step=2, fuzziness=40, radius=2, sampling="circle")
    qent.write_features(tmp_path / "f.txt", f)
    expect = qent.read_features(tmp_path / "f.txt").histograms.reshape(f.histograms.shape)
    six = qent.window_features(band, window=14, step=2, fuzziness=40, radius=2,
                               sampling="circle", decimals=6)
    assert six.histograms.tobytes() == expect.tobytes()


def test_fuzzy_lbp_rows(tmp_path):
    rng = np.random.default_rng(7)
    images = [(100 + rng.integers(0, 4, (30, 34))).astype(np.uint8) for _ in range(3)]
    rows = qent.FuzzyLBP(fuzziness=2, window=12, step=2, normalize=False,
                         decimals=6).fit_transform(images)
    for image, row in zip(images, rows):
        expect, _ = file_values(tmp_path, image, None, (12, 12), 2, 2)
        assert row.tobytes() == expect.reshape(-1, 256).mean(axis=0).tobytes()
    assert qent.FuzzyLBP(decimals=6).get_params()["decimals"] == 6


@pytest.mark.parametrize("decimals, error", [(5, ValueError), (0, ValueError), (6.0, TypeError),
                                             (True, TypeError), ("6", TypeError)])
def test_refused_decimals(decimals, error):
    image = np.zeros((8, 8), np.uint8)
    with pytest.raises(error, match="decimals"):
        qent.window_features(image, window=4, step=2, decimals=decimals)
    with pytest.raises(error, match="decimals"):
        qent.dask.window_features(da.from_array(image), window=4, step=2, decimals=decimals)
    with pytest.raises(error, match="decimals"):
        qent.FuzzyLBP(decimals=decimals).fit([image])
