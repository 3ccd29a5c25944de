"""A scikit-learn transformer: one row of texture features per image."""

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin

from ._features import compute
from ._settings import Settings


class FuzzyLBP(TransformerMixin, BaseEstimator):
    """Fuzzy local binary pattern features of whole images.

    Maps a sequence of 2-D images (uint8, uint16 or int16), of equal or
    different sizes, to one row per image: the histogram of the whole image
    taken as one window (default), or the mean of its window histograms,
    optionally grouped by a mapping and normalised so that each row sums to
    1.  With several radii (and points) the row holds the histograms of each
    pair, each mapped and normalised, side by side (multi-resolution
    patterns: ``points=(8, 16, 24), radius=(1, 2, 3),
    mapping="rotation-invariant-uniform"``).  ``fuzziness``, ``mapping``,
    ``points``, ``radius`` and ``sampling`` are
    ordinary parameters, so that `sklearn.model_selection.GridSearchCV` can
    choose them: a larger fuzziness tends to suit noisy images, a small one
    or hard patterns (0) clean ones.

    Parameters
    ----------
    fuzziness : int, default 1
        The fuzzification parameter T, in the images' grey levels.
    mapping : {None, "uniform", "rotation-invariant", "rotation-invariant-uniform"}
        Bins of the rows: None keeps the 256 codes; otherwise the mapping's
        bins, computed by the engine (see `qent.window_features`).
    window : None, int or (int, int), default None
        None: the whole image is one window.  Otherwise the images are
        scanned with this window and ``step``, and each row is the mean of
        the window histograms.
    step : int, default 16
        Grid step when ``window`` is given.
    normalize : bool, default True
        Divide each row by its sum (a row of zeros, from an image without
        interior pixels, stays zero).
    threads : int, default 0
        Threads per image; 0 is every CPU the process may use.
    radius : int or sequence of int, default 1
        The ring's radius R (see `qent.window_features`), or several, such
        as (1, 2, 3): one histogram per radius in each row, in that order.
    points : int or sequence of int, default 8
        P, the points on each ring: one for every radius, or one per radius
        (paired with ``radius`` in order; a single value of either goes
        with every value of the other).
    sampling : {"square", "circle"}, default "square"
        How the neighbours at radius R are taken (see `qent.window_features`).
    decimals : {None, 6}, default None
        6: the histograms as the feature file prints them, from the fast
        fixed-point sums (see `qent.window_features`); a classifier gains
        nothing from the digits beyond the sixth.  None: the ordered doubles.

    Examples
    --------
    >>> import numpy as np, qent
    >>> from sklearn.pipeline import make_pipeline
    >>> from sklearn.linear_model import LogisticRegression
    >>> rng = np.random.default_rng(0)
    >>> flat = [np.full((20, 20), 9, np.uint8) + rng.integers(0, 2, (20, 20), dtype=np.uint8)
    ...         for _ in range(4)]
    >>> noisy = [rng.integers(0, 256, (24, 18), dtype=np.uint8) for _ in range(4)]
    >>> model = make_pipeline(qent.FuzzyLBP(mapping="uniform"), LogisticRegression())
    >>> model.fit(flat + noisy, [0] * 4 + [1] * 4).predict(flat[:1] + noisy[:1]).tolist()
    [0, 1]
    """

    def __init__(self, fuzziness=1, mapping=None, window=None, step=16, normalize=True,
                 threads=0, radius=1, sampling="square", decimals=None, points=8):
        # scikit-learn keeps the parameters as given; they are checked, all
        # at once and as every door checks them, when the images come.
        self.fuzziness = fuzziness
        self.mapping = mapping
        self.window = window
        self.step = step
        self.normalize = normalize
        self.threads = threads
        self.radius = radius
        self.sampling = sampling
        self.decimals = decimals
        self.points = points

    @staticmethod
    def _values(value, name):
        """A parameter as a tuple: one value, or the sequence given."""
        if np.ndim(value) == 0:
            return (value,)
        values = tuple(value)
        if not values:
            raise ValueError(f"{name} must be an int or a non-empty sequence of ints, not ()")
        return values

    def _pairs(self):
        """The (points, radius) pairs, in order."""
        points, radii = self._values(self.points, "points"), self._values(self.radius, "radius")
        if len(points) == 1:
            points = points * len(radii)
        if len(radii) == 1:
            radii = radii * len(points)
        if len(points) != len(radii):
            raise ValueError(f"points {self.points!r} and radius {self.radius!r} pair up in"
                             " order: give as many of each, or a single one")
        return list(zip(points, radii))

    def _settings(self):
        """One checked settings value per pair; the window is each image's when None."""
        window = 1 if self.window is None else self.window
        step = 1 if self.window is None else self.step
        return [Settings(window=window, step=step, fuzziness=self.fuzziness, radius=radius,
                         sampling=self.sampling, mapping=self.mapping, decimals=self.decimals,
                         threads=self.threads, points=points)
                for points, radius in self._pairs()]

    def fit(self, X, y=None):
        """Nothing to learn: checks the parameters and returns self."""
        self._settings()
        return self

    def _row(self, image, settings):
        parts = []
        for s in settings:
            if self.window is None:
                # The whole image as one window; an image that is not 2-D
                # is refused for its shape.
                shape = np.shape(image)
                s = s.replace(window=tuple(shape)) if len(shape) == 2 and min(shape) > 0 else s
            h = compute(image, None, s).histograms
            row = h.reshape(-1, s.bins).mean(axis=0)
            if self.normalize:
                total = row.sum()
                if total > 0:
                    row = row / total
            parts.append(row)
        return np.concatenate(parts)

    def transform(self, X):
        """One row of features per image.

        Parameters
        ----------
        X : sequence of array_like of uint8, uint16 or int16, each 2-D
            The images, of any sizes.

        Returns
        -------
        numpy.ndarray
            float64, shape (len(X), sum of the pairs' bins): 256 bins per
            radius, or the mapping's (P + 2 for P points other than 8).

        Raises
        ------
        TypeError, ValueError
            As `qent.window_features` for an image, or a scalar for X.
        """
        if isinstance(X, np.ndarray) and X.ndim == 2:
            raise ValueError("X must be a sequence of images; wrap a single image in a list")
        settings = self._settings()
        rows = [self._row(image, settings) for image in X]
        bins = sum(s.bins for s in settings)
        return np.array(rows, dtype=np.float64).reshape(len(rows), bins)
