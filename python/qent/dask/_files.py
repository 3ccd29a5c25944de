"""Many image files on a cluster: one task per file."""

import os
import uuid

import dask
import numpy as np

from .. import read_raw, write_features as _write_file
from .._features import compute
from .._settings import Settings
from ._array import current_client


class FilesFailed(Exception):
    """Some files of `features_of_files` failed; every other file was finished.

    Attributes
    ----------
    errors : dict
        Each failed file's path and its error, as text.
    results : dict
        Each finished file's path and its result.
    """

    def __init__(self, errors, results, total):
        self.errors, self.results = errors, results
        lines = "".join(f"\n  {path}: {error}" for path, error in errors.items())
        super().__init__(f"{len(errors)} of {total} files failed:{lines}")


def _read(source, shape):
    """A file as a 2-D uint8 array: RAW of ``shape``, or any image Pillow reads as 8-bit grey."""
    if not isinstance(source, (str, bytes, os.PathLike)):
        return np.asarray(source)
    if shape is not None:
        return read_raw(source, shape)
    from PIL import Image

    with Image.open(source) as picture:
        if picture.mode != "L":
            raise ValueError(f"{os.fsdecode(source)} is a {picture.mode} image, not 8-bit greyscale (L)")
        return np.asarray(picture)


def _one_file(path, shape, mask, output, settings):
    """One file's task; an ordinary failure comes back as its text, so that it names the file."""
    try:
        image = _read(path, shape)
        f = compute(image, None if mask is None else _read(mask, shape), settings)
        if output is None:
            return True, f
        _write_file(output, f)
        return True, output
    except Exception as e:  # reported per file; the other tasks go on
        return False, f"{type(e).__name__}: {e}"


def features_of_files(paths, shape=None, mask=None, *, window=32, step=16, fuzziness=1,
                      radius=1, sampling="square", mapping=None, decimals=None, threads=1,
                      out_dir=None, client=None, points=8, smoothing=None, components="S",
                      magnitude_threshold=None, centre_threshold=None,
                      magnitude_fuzziness=None):
    """Window features of many image files, one task per file.

    Every file is read, computed with `qent.window_features` and, with
    ``out_dir``, written as its feature file by the tool's writer, within
    one task on whichever worker runs it (the files must be where the
    workers can read and write them).  A file that fails does not stop the
    others: all are finished, then the failures are raised together, each
    named.

    Parameters
    ----------
    paths : sequence of str or os.PathLike
        The images.  RAW rasters when ``shape`` is given; otherwise image
        files that Pillow reads as 8-bit greyscale (mode L: PNG, TIFF, ...).
    shape : (int, int), optional
        (rows, columns) of every RAW file.
    mask : path, array or sequence of them, optional
        The class mask of every file (a RAW file of ``shape``, an image file
        or an array), or one per file.
    window, step, fuzziness, radius, sampling, mapping, decimals, threads, points, smoothing
        As for `qent.window_features`; ``threads`` per task, default 1.
    components, magnitude_threshold, centre_threshold, magnitude_fuzziness
        As for `qent.window_features`: each file is an image of its own,
        whose means are its thresholds where they are not given.
    out_dir : str or os.PathLike, optional
        Where ``NAME_features.txt`` goes for each ``NAME.ext``.  Without it
        the results are returned as arrays.  A feature file holds the 256
        codes: a mapping (and so points other than 8) or components are for
        results returned as arrays.
    client : distributed.Client, optional
        The cluster to run on; by default the current client, or without
        one dask's local scheduler.

    Returns
    -------
    dict
        Each path and its result: the feature file's path with ``out_dir``,
        otherwise its `qent.WindowFeatures`.

    Raises
    ------
    FilesFailed
        After every other file is finished, when some failed (an unreadable
        or short file, an image smaller than the window, a worker that
        died); ``errors`` names each with its error, ``results`` holds the
        others.
    ValueError
        A bad setting, as `qent.window_features` refuses it (before any
        file is read); two files that would write the same feature file, a
        mask list of another length, or a mapping with ``out_dir``.

    Examples
    --------
    >>> import qent.dask
    >>> qent.dask.features_of_files(["a.raw", "b.raw"], (512, 512), "mask.raw",
    ...                             out_dir="features")  # doctest: +SKIP
    {'a.raw': 'features/a_features.txt', 'b.raw': 'features/b_features.txt'}
    """
    settings = Settings(window=window, step=step, fuzziness=fuzziness, radius=radius,
                        sampling=sampling, mapping=mapping, decimals=decimals, threads=threads,
                        points=points, smoothing=smoothing, components=components,
                        magnitude_threshold=magnitude_threshold,
                        centre_threshold=centre_threshold,
                        magnitude_fuzziness=magnitude_fuzziness)
    if out_dir is not None and mapping is not None:
        raise ValueError(f"mapping {mapping!r} with out_dir: a feature file holds the 256 codes"
                         " (leave out out_dir to get the mapped arrays)")
    if out_dir is not None and settings.components != "S":
        raise ValueError(f"components {components!r} with out_dir: a feature file holds the"
                         " 256 codes of the sign (leave out out_dir to get the arrays)")
    paths = list(paths)
    masks = list(mask) if isinstance(mask, (list, tuple)) else [mask] * len(paths)
    if len(masks) != len(paths):
        raise ValueError(f"{len(masks)} masks for {len(paths)} files")
    outputs = [None] * len(paths)
    if out_dir is not None:
        os.makedirs(out_dir, exist_ok=True)
        seen = {}
        for i, path in enumerate(paths):
            name = os.path.splitext(os.path.basename(os.fsdecode(path)))[0]
            outputs[i] = os.path.join(os.fsdecode(out_dir), f"{name}_features.txt")
            if outputs[i] in seen:
                raise ValueError(f"{seen[outputs[i]]} and {path} would both write {outputs[i]}")
            seen[outputs[i]] = path
    # A key of its own per file and call: a file listed twice is two tasks,
    # and as the files are read afresh each time, no task may be taken for
    # one of an earlier call that a cluster still holds (with other
    # settings, a mask of its own, or files since rewritten).
    token = uuid.uuid4().hex
    tasks = [
        dask.delayed(_one_file, pure=False)(
            path, shape, m, out, settings,
            dask_key_name=f"qent-file-{i}-{os.fsdecode(path)}-{token}")
        for i, (path, m, out) in enumerate(zip(paths, masks, outputs))
    ]
    client = client if client is not None else current_client()
    if client is None:
        outcomes = dask.compute(*tasks)
    else:
        # Futures one by one, so that a task whose workers died fails alone;
        # each result is fetched as soon as it is done, before a worker that
        # dies later can take it along.
        from distributed import as_completed

        futures = client.compute(tasks)
        index = {future.key: i for i, future in enumerate(futures)}
        outcomes = [None] * len(futures)
        for future in as_completed(futures):
            try:
                outcome = future.result()
            except Exception as e:  # the task's workers died; its own errors come as values
                outcome = (False, f"{type(e).__name__}: {e}")
            outcomes[index[future.key]] = outcome
    results, errors = {}, {}
    for path, (ok, value) in zip(paths, outcomes):
        (results if ok else errors)[path] = value
    if errors:
        raise FilesFailed(errors, results, len(paths))
    return results
