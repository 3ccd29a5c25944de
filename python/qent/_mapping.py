"""Hard-pattern groupings of the 256 pattern codes."""

import numpy as np

# The neighbours' bits in their order around the centre, clockwise from the
# top-left: bit k is the k-th neighbour in raster order (centre skipped), so
# the circle reads top-left 0, top 1, top-right 2, right 4, bottom-right 7,
# bottom 6, bottom-left 5, left 3.
CIRCLE_BITS = (0, 1, 2, 4, 7, 6, 5, 3)


def _circle(code):
    """The code's bits in circle order, as an 8-bit number (circle position i is bit i)."""
    return sum(((code >> b) & 1) << i for i, b in enumerate(CIRCLE_BITS))


def _transitions(pattern):
    rotated = ((pattern >> 1) | ((pattern & 1) << 7)) & 0xFF
    return bin(pattern ^ rotated).count("1")


def _rotation_minimum(pattern):
    return min(((pattern >> r) | (pattern << (8 - r))) & 0xFF for r in range(8))


def _groups(mapping):
    """The group of every code, and the number of groups."""
    patterns = [_circle(c) for c in range(256)]
    if mapping == "uniform":
        uniform = [c for c in range(256) if _transitions(patterns[c]) <= 2]
        index = {c: i for i, c in enumerate(uniform)}
        return [index.get(c, len(uniform)) for c in range(256)], len(uniform) + 1
    if mapping == "rotation-invariant":
        minima = sorted({_rotation_minimum(p) for p in patterns})
        index = {m: i for i, m in enumerate(minima)}
        return [index[_rotation_minimum(p)] for p in patterns], len(minima)
    return [bin(p).count("1") if _transitions(p) <= 2 else 9 for p in patterns], 10


# Each mapping's number of bins; None keeps the 256 codes.
MAPPINGS = {None: 256, "uniform": 59, "rotation-invariant": 36, "rotation-invariant-uniform": 10}


def mapping_bins(mapping):
    """The number of bins of ``mapping`` (256 for None), or the one refusal of an unknown one."""
    try:
        return MAPPINGS[mapping]
    except (KeyError, TypeError):
        raise ValueError(
            "mapping must be None, 'uniform', 'rotation-invariant' or"
            f" 'rotation-invariant-uniform', not {mapping!r}") from None


_tables = {}


def _table(mapping):
    mapping_bins(mapping)
    if mapping not in _tables:
        groups, count = _groups(mapping)
        order = np.argsort(np.asarray(groups), kind="stable")
        starts = np.searchsorted(np.asarray(groups)[order], np.arange(count))
        _tables[mapping] = (order, starts, count)
    return _tables[mapping]


def map_histograms(histograms, mapping):
    """Sum the 256 bins into the groups of a hard-pattern mapping.

    The neighbours' circle around the centre is not the bit order: bit k is
    the k-th neighbour in raster order (centre skipped), so clockwise from
    the top-left the circle holds bits 0, 1, 2, 4, 7, 6, 5, 3.  A code's
    transitions are its 0/1 changes around that circle.

    Parameters
    ----------
    histograms : array_like, shape (..., 256)
        Any array whose last axis is the 256 codes.
    mapping : {None, "uniform", "rotation-invariant", "rotation-invariant-uniform"}
        - None: the 256 codes as they are (a float64 copy).
        - ``"uniform"``: 59 bins.  Bins 0 to 57 are the codes with at most
          two transitions, in increasing order of the code; bin 58 holds all
          other codes.
        - ``"rotation-invariant"``: 36 bins, one per set of codes equal
          under a rotation of the circle, ordered by the smallest circle
          pattern of the set (the circle pattern has circle position i,
          clockwise from the top-left, as bit i).  Bin 0 is code 0 alone,
          bin 35 code 255 alone.
        - ``"rotation-invariant-uniform"``: 10 bins.  Bin n (0 to 8) holds
          the codes with at most two transitions and n neighbour bits set;
          bin 9 all other codes.

    Returns
    -------
    numpy.ndarray
        float64, shape (..., bins): each bin the sum of its codes' values.

    Raises
    ------
    ValueError
        An unknown mapping, or a last axis other than 256.

    Examples
    --------
    >>> import numpy as np, qent
    >>> h = np.zeros(256)
    >>> h[255] = 900.0
    >>> qent.map_histograms(h, "rotation-invariant-uniform").tolist()
    [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 900.0, 0.0]
    >>> qent.map_histograms(np.ones((2, 3, 256)), "uniform").shape
    (2, 3, 59)
    """
    mapping_bins(mapping)
    h = np.asarray(histograms, dtype=np.float64)
    if h.ndim < 1 or h.shape[-1] != 256:
        raise ValueError(f"histograms must have a last axis of 256, not shape {h.shape}")
    if mapping is None:
        return h.copy()
    order, starts, _ = _table(mapping)
    return np.add.reduceat(h[..., order], starts, axis=-1)
