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
