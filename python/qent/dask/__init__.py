"""The same window features on a Dask cluster: a scheduling layer over `qent.window_features`.

`window_features` cuts the window grid of a 2-D dask array into blocks, each
one task that calls `qent.window_features` on the pixels its windows need,
and returns dask arrays: bit for bit the single-machine result, whatever the
input's chunks and the number of workers.  `to_zarr` and `write_features`
store that result block by block (a zarr group; the tool's feature file, in
order, complete or not at all), and `features_of_files` runs many image
files, one task per file.  Everything runs on dask's current scheduler: a
`distributed.Client` (a `LocalCluster` or the address of a cluster's
scheduler) when there is one.

Needs the package's ``dask`` extra: ``pip install "qent[dask]"`` (dask,
distributed and zarr).

Examples
--------
>>> import dask.array as da, numpy as np, qent, qent.dask
>>> image = da.from_array(np.arange(200 * 150, dtype=np.uint8).reshape(200, 150), chunks=64)
>>> f = qent.dask.window_features(image, window=32, step=16, chunks=4)
>>> f.histograms
dask.array<qent-histograms, shape=(11, 8, 256), dtype=float64, chunksize=(4, 4, 256), chunktype=numpy.ndarray>
>>> single = qent.window_features(image.compute(), window=32, step=16)
>>> bool((f.histograms.compute() == single.histograms).all())
True
"""

try:
    import dask.array  # noqa: F401
except ImportError as e:  # pragma: no cover - without the extra
    raise ImportError('qent.dask needs dask, distributed and zarr: pip install "qent[dask]"') from e

from ._array import from_zarr, to_zarr, window_features, write_features
from ._blocks import default_block, window_span
from ._files import FilesFailed, features_of_files

__all__ = ["FilesFailed", "default_block", "features_of_files", "from_zarr", "to_zarr",
           "window_features", "window_span", "write_features"]
