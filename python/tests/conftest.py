import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

SOURCE = Path(__file__).resolve().parents[2]
EXAMPLES = SOURCE / "examples"
sys.path.insert(0, str(SOURCE / "tests" / "tools"))

# The sample rasters: (band, mask, rows, columns).
SAMPLES = {
    "1": ("1.raw", "1m.raw", 64, 64),
    "mosaic": ("mosaic-512.raw", "mosaic-512-mask.raw", 512, 512),
}


def pytest_configure(config):
    config.addinivalue_line("markers", "xdist_group(name): tests that pytest-xdist runs in one process")


def pytest_collection_modifyitems(items):
    # The tests on one of a module's cluster fixtures (a LocalCluster of
    # worker processes, test_dask_cluster.py's client) go to one process
    # together under pytest-xdist's loadgroup, so that each cluster starts
    # once; the other tests spread over the processes.
    for item in items:
        callspec = getattr(item, "callspec", None)
        if callspec is not None and "client" in callspec.params:
            item.add_marker(pytest.mark.xdist_group(
                f"{item.module.__name__}-client-{callspec.params['client']}"))


@pytest.fixture(scope="session")
def tool():
    """The QENT tool that CTest built (QENT_EXE), or a skip."""
    path = os.environ.get("QENT_EXE")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("QENT_EXE does not name the tool")
    return path


def run_tool(tool, band, mask, out, step, window_x, window_y, t):
    """The tool's feature file for two arrays, as bytes."""
    rows, columns = band.shape
    band_path, mask_path = out.with_suffix(".band.raw"), out.with_suffix(".mask.raw")
    band_path.write_bytes(np.ascontiguousarray(band).tobytes())
    mask_path.write_bytes(np.ascontiguousarray(mask).tobytes())
    subprocess.run([tool, str(band_path), str(out), str(mask_path), str(columns), str(rows),
                    str(step), str(window_x), str(window_y), str(t)],
                   check=True, stdout=subprocess.DEVNULL)
    return out.read_bytes()


def sample(name):
    import qent

    band, mask, rows, columns = SAMPLES[name]
    return (qent.read_raw(EXAMPLES / band, (rows, columns)),
            qent.read_raw(EXAMPLES / mask, (rows, columns)))


def random_image(rng, rows, columns, kind):
    """Noise, flat, or a smooth ramp with noise of a few grey levels."""
    if kind == 0:
        return rng.integers(0, 256, (rows, columns), dtype=np.uint8)
    if kind == 1:
        return np.full((rows, columns), rng.integers(0, 256), np.uint8)
    y, x = np.mgrid[0:rows, 0:columns]
    ramp = (x * rng.uniform(-3, 3) + y * rng.uniform(-3, 3) + rng.integers(0, 256)) % 200
    return (ramp + rng.integers(0, 5, (rows, columns))).astype(np.uint8)


# ---- An independent computation of the patterns, straight from the definition -------
# (any pixel type and a real T: every value and difference as a Python float)

OFFSETS = [(-1, -1), (0, -1), (1, -1), (-1, 0), (1, 0), (-1, 1), (0, 1), (1, 1)]  # (dx, dy)


def neighbour_value(block, radius, k, sampling):
    """Bit k's neighbour of the block's centre, as a float (interpolated on the circle)."""
    dx, dy = OFFSETS[k]
    c = radius
    if sampling == "square" or dx == 0 or dy == 0:
        return float(block[c + radius * dy, c + radius * dx])
    r = float(radius) / np.sqrt(2.0)
    i = int(np.floor(r))
    f = r - i
    a = float(block[c + dy * i, c + dx * i])
    b = float(block[c + dy * i, c + dx * (i + 1)])
    cc = float(block[c + dy * (i + 1), c + dx * i])
    e = float(block[c + dy * (i + 1), c + dx * (i + 1)])
    top = a + f * (b - a)
    bottom = cc + f * (e - cc)
    return top + f * (bottom - top)


def distribution(block, radius, t, sampling):
    centre = float(block[radius, radius])
    m0, m1 = np.empty(8), np.empty(8)
    for k in range(8):
        d = neighbour_value(block, radius, k, sampling) - centre
        if d >= t:
            m0[k], m1[k] = 0.0, 1.0
        elif d > -t:
            m0[k], m1[k] = (t - d) / (2.0 * t), (t + d) / (2.0 * t)
        else:
            m0[k], m1[k] = 1.0, 0.0
    codes = np.arange(256)
    v = np.ones(256)
    for k in range(8):
        v = v * np.where((codes >> k) & 1, m1[k], m0[k])
    return v


def window_histogram(window, radius, t, sampling):
    rows, columns = window.shape
    h = np.zeros(256)
    side = 2 * radius + 1
    for x in range(columns - 2 * radius):
        for y in range(rows - 2 * radius):
            h = h + distribution(window[y:y + side, x:x + side], radius, t, sampling)
    return h
