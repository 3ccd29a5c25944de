"""The block arithmetic of qent.dask against brute force over single windows."""

import numpy as np
import pytest

pytest.importorskip("dask")
from qent.dask._blocks import BLOCK_PIXELS, BLOCK_WINDOWS, blocks, default_block, window_span


def test_window_span_is_the_pixels_of_its_windows_and_their_grid():
    rng = np.random.default_rng(14)
    for _ in range(2000):
        window, step = int(rng.integers(1, 40)), int(rng.integers(1, 40))
        count = int(rng.integers(1, 30))
        first = int(rng.integers(0, count))
        stop = int(rng.integers(first + 1, count + 1))
        start, end = window_span(first, stop, window, step)
        touched = {p for i in range(first, stop) for p in range(i * step, i * step + window)}
        # The slice starts at the first pixel a window touches, ends after the last.
        assert (start, end) == (min(touched), max(touched) + 1)
        # Cut out, the slice's own grid is exactly these windows, in place.
        grid = (end - start - window) // step + 1
        assert [start + k * step for k in range(grid)] == [i * step for i in range(first, stop)]
        # The next block shares window - step pixels with this one (none
        # when the windows do not overlap).
        next_start, _ = window_span(stop, stop + 1, window, step)
        assert end - next_start == window - step


@pytest.mark.parametrize("first, stop", [(0, 0), (3, 2), (-1, 2)])
def test_window_span_refuses_an_empty_block(first, stop):
    with pytest.raises(ValueError, match="at least one window"):
        window_span(first, stop, 32, 16)


@pytest.mark.parametrize("window, step, expected", [
    (32, 16, 128),     # 2064 pixels
    (3, 1, 128),
    (512, 256, 15),    # (4096 - 512) // 256 + 1: 4096 pixels
    (64, 8, 128),
    (4096, 1, 1),
    (5000, 7, 1),      # one window is larger than the pixel bound
])
def test_default_block(window, step, expected):
    per = default_block(window, step)
    assert per == expected
    _, end = window_span(0, per, window, step)
    assert end <= max(BLOCK_PIXELS, window) and per <= BLOCK_WINDOWS


@pytest.mark.parametrize("count, per", [(1, 1), (1, 128), (10, 4), (12, 4), (1023, 128)])
def test_blocks_cover_the_axis_in_order(count, per):
    runs = blocks(count, per)
    assert [i for a, b in runs for i in range(a, b)] == list(range(count))
    assert all(b - a == per for a, b in runs[:-1]) and 1 <= runs[-1][1] - runs[-1][0] <= per
