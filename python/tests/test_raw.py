import numpy as np
import pytest
from conftest import EXAMPLES

import qent


def test_read_raw_reads_the_leading_bytes(tmp_path):
    path = tmp_path / "r.raw"
    path.write_bytes(bytes(range(30)))
    a = qent.read_raw(path, (4, 6))
    assert a.dtype == np.uint8 and a.shape == (4, 6) and a.flags.writeable
    assert a[1, 0] == 6 and a[3, 5] == 23
    assert qent.read_raw(str(EXAMPLES / "1.raw"), (64, 64)).shape == (64, 64)


@pytest.mark.parametrize("content, shape, error, match", [
    (bytes(23), (4, 6), ValueError, "fewer than 24 bytes could be read"),
    (b"", (1, 1), ValueError, "fewer than 1 bytes"),
    (bytes(4), (0, 4), ValueError, "Invalid image dimensions"),
    (bytes(4), (2,), TypeError, "pair"),
    (bytes(4), (2, 2.0), TypeError, "pair"),
    # Sizes far beyond the file are refused by its size, before any read.
    (bytes(4), (2**40, 2**40), ValueError, "fewer than 1208925819614629174706176 bytes"),
    (bytes(4), (2**31, 2**31), ValueError, "it holds 4"),
])
def test_read_raw_refusals(tmp_path, content, shape, error, match):
    path = tmp_path / "r.raw"
    path.write_bytes(content)
    with pytest.raises(error, match=match):
        qent.read_raw(path, shape)


def test_read_raw_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        qent.read_raw(tmp_path / "none.raw", (2, 2))
