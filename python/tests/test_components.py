"""The completed patterns: window_features' magnitude and centre components against a plain
reference written here, the thresholds against exact fractions and the same for any threads or
cut of the image, and the settings' checks."""

import fractions
import itertools

import numpy as np
import pytest

import qent
from qent import _features

RNG = np.random.default_rng(39)
# Values close together (graded memberships) with a few far off (hard ones).
IMAGE = (RNG.integers(0, 9, (26, 31)) + (RNG.random((26, 31)) < 0.2) * RNG.integers(0, 90, (26, 31))
         ).astype(np.uint8)
RIU2 = "rotation-invariant-uniform"
OFFSETS = [(-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 1), (1, -1), (1, 0), (1, 1)]  # (dy, dx), raster


def memberships(e, t):
    """(m0, m1) of differences e against T, the sign's rule."""
    e = np.asarray(e, dtype=np.float64)
    if t <= 0:
        m1 = (e >= t).astype(np.float64)
        return 1.0 - m1, m1
    m0 = np.where(e >= t, 0.0, np.where(e > -t, (t - e) / (2.0 * t), 1.0))
    m1 = np.where(e >= t, 1.0, np.where(e > -t, (t + e) / (2.0 * t), 0.0))
    return m0, m1


def codes(m0, m1):
    """The 256 code values of every pixel: bit k the k-th neighbour, the product from 1.0, bit 0
    first."""
    out = np.empty(m0.shape[1:] + (256,))
    for c in range(256):
        v = np.ones(m0.shape[1:])
        for k in range(8):
            v = v * (m1[k] if c >> k & 1 else m0[k])
        out[..., c] = v
    return out


def riu2(m0, m1):
    """The 10 rotation-invariant uniform bins of P 8 (the ring counterclockwise from the right),
    every code enumerated in code order; within rounding of the engine's runs."""
    ring = [4, 2, 1, 0, 3, 5, 6, 7]  # the raster neighbour of point p
    out = np.zeros(m0.shape[1:] + (10,))
    for code in range(256):
        bits = [code >> p & 1 for p in range(8)]
        changes = sum(bits[p] != bits[(p + 1) % 8] for p in range(8))
        v = np.ones(m0.shape[1:])
        for p in range(8):
            v = v * (m1[ring[p]] if bits[p] else m0[ring[p]])
        out[..., sum(bits) if changes <= 2 else 9] += v
    return out


def reference_rows(image, t, tc, cm, cc, components, mapping):
    """Every interior pixel's row (rows - 2, columns - 2, bins): the tool's 3 by 3 ring."""
    g = image.astype(np.float64)
    centre = g[1:-1, 1:-1]
    d = np.stack([g[1 + dy:g.shape[0] - 1 + dy, 1 + dx:g.shape[1] - 1 + dx] - centre
                  for dy, dx in OFFSETS])
    form = codes if mapping is None else riu2
    sign = form(*memberships(d, t))
    magnitude = form(*memberships(np.abs(d) - cm, tc))
    c0, c1 = memberships(centre - cc, tc)
    w = np.stack([c0, c1], axis=-1)
    if components == "S":
        return sign
    if components == "S+M":
        return np.concatenate([sign, magnitude], axis=-1)
    joint = (magnitude[..., :, None] * w[..., None, :]).reshape(magnitude.shape[:-1] + (-1,))
    if components == "S+M/C":
        return np.concatenate([sign, joint], axis=-1)
    sm = sign[..., :, None] * magnitude[..., None, :]
    return (sm[..., None] * w[..., None, None, :]).reshape(sign.shape[:-1] + (-1,))


def reference_windows(image, window, step, t, tc, cm, cc, components, mapping):
    """The windows' rows in the stated order: the sign's 256 codes one running sum column by
    column, every other value the column sums (rows top to bottom) added left to right."""
    rows = reference_rows(image, t, tc, cm, cc, components, mapping)
    n = 256 if mapping is None else 10
    running = n if mapping is None and components != "S_M/C" else 0
    grid_rows = (image.shape[0] - window) // step + 1
    grid_columns = (image.shape[1] - window) // step + 1
    out = np.zeros((grid_rows, grid_columns, rows.shape[-1]))
    inner = window - 2
    for j, i in itertools.product(range(grid_rows), range(grid_columns)):
        block = rows[j * step:j * step + inner, i * step:i * step + inner]
        h = np.zeros(rows.shape[-1])
        for x in range(inner):
            column = np.zeros(rows.shape[-1])
            for y in range(inner):
                h[:running] = h[:running] + block[y, x, :running]
                column = column + block[y, x]
            h[running:] = h[running:] + column[running:]
        out[j, i] = h
    return out


def exact_thresholds(image):
    """The means of |d| over every point of every interior pixel and of their values, as
    fractions rounded once."""
    g = image.astype(np.float64)
    centre = g[1:-1, 1:-1]
    d = [g[1 + dy:g.shape[0] - 1 + dy, 1 + dx:g.shape[1] - 1 + dx] - centre for dy, dx in OFFSETS]
    m = sum(fractions.Fraction(float(v)) for a in d for v in np.abs(a).ravel())
    c = sum(fractions.Fraction(float(v)) for v in centre.ravel())
    return float(m / (8 * centre.size)), float(c / centre.size)


CASES = [
    # (components, mapping, fuzziness, magnitude_fuzziness, thresholds given)
    ("S+M", None, 0, None, False),
    ("S+M/C", None, 3, None, False),
    ("S+M/C", None, 2, 0, True),
    ("S_M/C", None, 4, 2.5, False),
    ("S+M", "rotation-invariant-uniform", 0, 3, True),
    ("S+M/C", "rotation-invariant-uniform", 5, None, False),
    ("S_M/C", "rotation-invariant-uniform", 0, 0, False),
    ("S_M/C", "rotation-invariant-uniform", 2.5, 1, True),
]


@pytest.mark.parametrize("components, mapping, t, tc, given", CASES)
def test_window_features_are_the_references(components, mapping, t, tc, given):
    image = IMAGE if components != "S_M/C" or mapping else IMAGE[:12, :15]
    cm, cc = exact_thresholds(image)
    keywords = dict(window=10, step=4, fuzziness=t, components=components, mapping=mapping,
                    magnitude_fuzziness=tc)
    if given:
        cm, cc = cm + 0.75, cc - 1.5
        keywords.update(magnitude_threshold=cm, centre_threshold=cc)
    got = qent.window_features(image, **keywords).histograms
    want = reference_windows(image, 10, 4, t, t if tc is None else tc, cm, cc, components, mapping)
    assert got.shape == want.shape
    hard = t <= 0 and (t if tc is None else tc) <= 0
    if mapping is None or hard:
        assert got.tobytes() == want.tobytes()
    else:
        assert np.abs(got - want).max() <= 1e-12 * 64
    # The sign beside the others: the sign alone, bit for bit.
    if components != "S_M/C":
        sign = qent.window_features(image, window=10, step=4, fuzziness=t, mapping=mapping)
        assert got[..., :sign.histograms.shape[-1]].tobytes() == sign.histograms.tobytes()
    # Every thread count and six decimals.
    for threads in (1, 3):
        again = qent.window_features(image, threads=threads, **keywords).histograms
        assert again.tobytes() == got.tobytes()
    six = qent.window_features(image, decimals=6, **keywords).histograms
    assert np.abs(six - got).max() <= 5.0001e-7  # halfway rounded away from zero


@pytest.mark.parametrize("dtype, smoothing, ring", [
    (np.uint8, None, {}),
    (np.uint16, None, {"radius": 2, "sampling": "circle", "points": 16, "mapping": RIU2}),
    (np.float32, None, {"radius": 3, "sampling": "circle", "points": 24, "mapping": RIU2}),
    (np.int16, 1.2, {"radius": 2, "sampling": "square", "points": 16, "mapping": RIU2}),
    (np.float64, 0.8, {"sampling": "circle"}),
])
def test_thresholds_are_the_same_for_any_threads_and_cut(dtype, smoothing, ring):
    image = (IMAGE.astype(np.float64) * 1.37 - 20).astype(dtype) if dtype != np.uint8 else IMAGE
    settings = qent.Settings(smoothing=smoothing, **ring)
    want = qent.component_thresholds(image, settings)
    for threads in (1, 2, 0):
        assert qent.component_thresholds(image, settings.replace(threads=threads)) == want
    # Blocks cut like Dask chunks, each with its ring and the filter's reach as halo.
    halo = settings.radius + settings.reach
    rows, columns = image.shape
    total = qent.ComponentSums()
    for y0, x0 in itertools.product(range(0, rows, 9), range(0, columns, 7)):
        y1, x1 = min(rows, y0 + 9), min(columns, x0 + 7)
        by0, bx0 = max(0, y0 - halo), max(0, x0 - halo)
        block = image[by0:min(rows, y1 + halo), bx0:min(columns, x1 + halo)]
        total = total + qent.component_sums(block, settings,
                                            region=((y0 - by0, y1 - by0), (x0 - bx0, x1 - bx0)))
    assert total == qent.component_sums(image, settings)
    assert total.thresholds() == want
    if smoothing is None and ring == {}:
        assert want == exact_thresholds(image)
    # The scan of the whole image takes exactly these.
    keywords = dict(window=12, step=6, fuzziness=2, components="S+M/C", **ring)
    default = qent.window_features(image, smoothing=smoothing, **keywords).histograms
    given = qent.window_features(image, smoothing=smoothing, magnitude_threshold=want[0],
                                 centre_threshold=want[1], **keywords).histograms
    assert default.tobytes() == given.tobytes()


def test_a_block_needs_the_images_thresholds():
    settings = qent.Settings(window=10, step=5, components="S+M")
    with pytest.raises(ValueError, match="whole image's component thresholds"):
        _features.compute_block(IMAGE, None, settings, origin=(0, 0))
    m, c = qent.component_thresholds(IMAGE)
    block, _ = _features.compute_block(IMAGE, None, settings.replace(magnitude_threshold=m,
                                                                     centre_threshold=c),
                                       origin=(0, 0))
    assert block.tobytes() == qent.window_features(IMAGE, window=10, step=5,
                                                   components="S+M").histograms.tobytes()


def test_one_pixels_row():
    block = np.array([[90, 95, 100], [103, 100, 104], [110, 117, 100]], np.uint8)
    keywords = dict(mapping="rotation-invariant-uniform", magnitude_threshold=6,
                    centre_threshold=98, magnitude_fuzziness=3)
    row = qent.pixel_code_distribution(block, 5, components="S+M/C", **keywords)
    assert row.shape == (30,)
    sign = qent.pixel_code_distribution(block, 5, mapping="rotation-invariant-uniform")
    assert row[:10].tobytes() == sign.tobytes()
    # The centre: 100 - 98 = 2 against T 3 gives (1/6, 5/6).
    assert row[10::2].sum() == pytest.approx(1 / 6, abs=1e-15)
    assert row[11::2].sum() == pytest.approx(5 / 6, abs=1e-15)
    with pytest.raises(ValueError, match="given thresholds"):
        qent.pixel_code_distribution(block, 5, components="S+M")


@pytest.mark.parametrize("keywords, bins", [
    ({}, 256),
    ({"components": "S+M"}, 512),
    ({"components": "S+M/C", "mapping": "uniform"}, 177),
    ({"components": "S_M/C", "mapping": "rotation-invariant"}, 2592),
    ({"components": "S+M/C", "radius": 3, "sampling": "circle", "points": 24,
      "mapping": "rotation-invariant-uniform"}, 78),
    ({"components": "S_M/C"}, 131072),
])
def test_settings_give_the_rows_length_and_names(keywords, bins):
    s = qent.Settings(**keywords)
    assert s.bins == bins
    names = s.bin_names()
    assert len(names) == bins == len(set(names))


@pytest.mark.parametrize("bad, error, message", [
    ({"components": "S+C"}, ValueError,
     "Invalid components: S, S+M, S+M/C or S_M/C (given thresholds and an own fuzziness are"
     " switched by 0 or 1): components 'S+C'"),
    ({"components": None}, ValueError, "Invalid components"),
    ({"magnitude_threshold": float("inf")}, ValueError,
     "Invalid component threshold: a finite number of magnitude at most 1e300:"
     " magnitude_threshold inf"),
    ({"centre_threshold": "3"}, TypeError, "centre_threshold must be a real number, not str"),
    ({"magnitude_fuzziness": float("nan")}, ValueError,
     "Invalid fuzziness: T is a finite number of magnitude at most 1e300: magnitude_fuzziness nan"),
])
def test_bad_component_settings_are_refused_in_the_tables_words(bad, error, message):
    with pytest.raises(error) as refused:
        qent.window_features(IMAGE, window=10, **bad)
    assert str(refused.value).startswith(message)


@pytest.mark.parametrize("components", ["S+M", "S+M/C", "S_M/C"])
def test_feature_files_hold_every_layout(components, tmp_path):
    keywords = dict(window=12, step=6, fuzziness=3, radius=2, sampling="circle", points=16,
                    mapping=RIU2, components=components)
    f = qent.window_features(IMAGE, IMAGE % 3, **keywords)
    path = tmp_path / "components.txt"
    qent.write_features(path, f)
    back = qent.read_features(path)
    six = qent.window_features(IMAGE, decimals=6, **keywords).histograms
    assert back.values_per_line == qent.Settings(**keywords).bins + 1
    assert back.histograms.tobytes() == six.reshape(-1, six.shape[-1]).tobytes()
    assert (back.classes == f.classes.ravel()).all()
