"""map_histograms: the groups' sizes, and invariance under the image's own
rotations and mirrors, which only the right circle of neighbours gives."""

import numpy as np
import pytest
from conftest import random_image

import qent

MAPPINGS = {"uniform": 59, "rotation-invariant": 36, "rotation-invariant-uniform": 10}


def groups(mapping):
    """The bin of every code, read back through the mapping."""
    return qent.map_histograms(np.eye(256), mapping).argmax(axis=1)


@pytest.mark.parametrize("mapping, bins", MAPPINGS.items())
def test_every_code_in_one_bin(mapping, bins):
    m = qent.map_histograms(np.eye(256), mapping)
    assert m.shape == (256, bins)
    assert (m.sum(axis=1) == 1).all() and (m.sum(axis=0) >= 1).all()


def test_bin_sizes_and_order():
    uniform = groups("uniform")
    sizes = np.bincount(uniform)
    assert (sizes[:58] == 1).all() and sizes[58] == 256 - 58
    # Uniform codes in increasing order; code 0 first, 255 last of them.
    codes = [int(np.flatnonzero(uniform == b)[0]) for b in range(58)]
    assert codes == sorted(codes) and codes[0] == 0 and codes[-1] == 255
    riu2 = groups("rotation-invariant-uniform")
    assert np.bincount(riu2).tolist() == [1, 8, 8, 8, 8, 8, 8, 8, 1, 256 - 58]
    assert riu2[0] == 0 and riu2[255] == 8
    ri = groups("rotation-invariant")
    assert ri[0] == 0 and ri[255] == 35
    # Bit 0 (top-left) and bit 1 (top) are neighbours on the circle, bits 0
    # and 4 (right) are not: codes 3 and 17 differ in transitions.
    assert riu2[0b11] == 2 and riu2[0b10001] == 9


def test_invariant_under_the_image_rotations_and_mirrors():
    rng = np.random.default_rng(4)
    for kind in (0, 2):
        image = random_image(rng, 41, 41, kind)
        def hard(im):
            return qent.window_features(im, window=41, fuzziness=0).histograms[0, 0]
        h = hard(image)
        for k in (1, 2, 3):
            turned = hard(np.rot90(image, k))
            for mapping in ("rotation-invariant", "rotation-invariant-uniform"):
                np.testing.assert_array_equal(qent.map_histograms(turned, mapping),
                                              qent.map_histograms(h, mapping))
            assert not np.array_equal(turned, h)
        for mirrored in (image[::-1], image[:, ::-1]):
            np.testing.assert_array_equal(
                qent.map_histograms(hard(mirrored), "rotation-invariant-uniform"),
                qent.map_histograms(h, "rotation-invariant-uniform"))


def test_shapes_and_refusals():
    h = np.random.default_rng(0).random((2, 3, 256))
    m = qent.map_histograms(h, "uniform")
    assert m.shape == (2, 3, 59)
    np.testing.assert_allclose(m.sum(axis=-1), h.sum(axis=-1))
    with pytest.raises(ValueError, match="last axis of 256"):
        qent.map_histograms(np.zeros((4, 255)), "uniform")
    with pytest.raises(ValueError, match="mapping must be"):
        qent.map_histograms(np.zeros(256), "riu2")
