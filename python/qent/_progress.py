"""Progress of long calls: a callable's reports, or a bar on standard error."""

import sys


class Reports:
    """Reports (windows done, windows in all) to ``progress``, never decreasing, the last
    one (all, all).

    ``progress`` is None or False (no reports), True (a bar on standard error, through
    tqdm) or a callable of two ints.
    """

    def __init__(self, progress, total, *, description=None):
        self.total, self.last, self.bar = total, -1, None
        if type(progress).__name__ == "bool_":  # numpy's, as a comparison gives it
            progress = bool(progress)
        if progress is None or progress is False:
            self.fn = None
        elif progress is True:
            from tqdm import tqdm

            self.bar = tqdm(total=total, unit=" windows", unit_scale=True, file=sys.stderr,
                            desc=description, dynamic_ncols=True)
            self.fn = self._bar
        elif callable(progress):
            self.fn = progress
        else:
            raise TypeError(f"progress must be None, a bool or a callable, not"
                            f" {type(progress).__name__}")
        self(0, total)

    def _bar(self, done, total):
        self.bar.update(done - self.bar.n)

    # With ``held`` the last report waits for `finish`: a run whose output is
    # written after its windows are computed is complete only then.
    held = False

    def __call__(self, done, total=None):
        if self.held and done >= self.total:
            done = self.total - 1
        if self.fn is not None and done > self.last:
            self.last = done
            self.fn(done, self.total)

    @property
    def callback(self):
        """What the compiled core calls, or None when nothing is reported."""
        return None if self.fn is None else self

    def finish(self):
        """The last report, (all, all), after a call that returned its result."""
        self.held = False
        self(self.total)
        self.close()

    def close(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
