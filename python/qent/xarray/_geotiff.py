"""A feature map as a tiled, compressed GeoTIFF, through rioxarray's ``to_raster``."""

import threading

import numpy as np
import xarray as xr

from ._dataset import _is_dask


def _lock(path):
    """A lock for the blocks' writes: across the workers of a distributed client, else threads."""
    from ..dask._array import current_client

    if current_client() is not None:
        import distributed

        return distributed.Lock(f"qent-geotiff-{path}")
    return threading.Lock()


def to_geotiff(features, path, *, classes=None, dtype=None, compress="deflate", blocksize=256,
               compute=True):
    """Write a feature map of `window_features` as a tiled, compressed GeoTIFF.

    One GeoTIFF band per bin (``band b code k`` per band and bin for a
    scene of several bands), each named in its band description, with the
    map's CRS, transform and nodata, and the settings as tags.  A dask-backed
    map is written block by block as its blocks are computed, under a lock
    (a `distributed.Lock` on a distributed client: the workers must then
    see ``path``).

    Parameters
    ----------
    features : xarray.DataArray
        ``ds.histograms`` (dims ([band,] code or bin, y, x)) or
        ``ds.classes`` (y, x) of `window_features`, or a selection of them.
    path : str or os.PathLike
    classes : xarray.DataArray, optional
        ``ds.classes`` (y, x) of the same map, written as the file's last
        band, named ``class`` (in the file's data type; -1 where a window
        touches nodata).
    dtype : str or numpy.dtype, optional
        The file's data type; by default float32 for histograms (the usual
        type of feature images: rounded to float32, not the float64 bits)
        and the map's own type for classes.
    compress : str, default "deflate"
        GDAL's compression (``"deflate"``, ``"lzw"``, ``"zstd"``, ``"none"``).
    blocksize : int, default 256
        Tile width and height in output pixels, a multiple of 16.
    compute : bool, default True
        Dask-backed only: False returns the delayed writes.

    Returns
    -------
    None, or the delayed writes of a dask-backed map with ``compute=False``.

    Raises
    ------
    TypeError
        ``features`` not a DataArray.
    ValueError
        A DataArray with dims other than those above, a blocksize that is not
        a positive multiple of 16.

    Examples
    --------
    >>> ds = qent.xarray.window_features(scene, mask, window=32, step=16)  # doctest: +SKIP
    >>> qent.xarray.to_geotiff(ds.histograms, "features.tif")  # doctest: +SKIP
    >>> qent.xarray.to_geotiff(ds.classes, "classes.tif")  # doctest: +SKIP
    """
    if not isinstance(features, xr.DataArray):
        raise TypeError(f"features must be an xarray.DataArray, not {type(features).__name__}")
    if blocksize < 16 or blocksize % 16:
        raise ValueError(f"blocksize {blocksize} is not a positive multiple of 16")
    dims = tuple(features.dims)
    if dims[-2:] != ("y", "x") or len(dims) > 4:
        raise ValueError(f"features must have dims ([band,] code or bin, y, x) or (y, x),"
                         f" not {dims}")
    attrs = {k: v for k, v in features.attrs.items() if k not in ("long_name", "_FillValue")}
    nodata = features.rio.nodata
    if len(dims) == 4:  # one file band per band and bin
        band, bin_ = dims[:2]
        names = [f"band {b} {bin_} {k}" for b in features[band].values
                 for k in features[bin_].values]
        features = features.stack(feature=(band, bin_)).transpose("feature", "y", "x")
        features = features.drop_vars(["feature", band, bin_], errors="ignore")
    elif len(dims) == 3:
        names = [f"{dims[0]} {k}" for k in features[dims[0]].values]
    else:
        names = None
    if dtype is None:
        dtype = np.float32 if features.dtype.kind == "f" else features.dtype
    if classes is not None:
        if not isinstance(classes, xr.DataArray) or tuple(classes.dims) != ("y", "x"):
            raise ValueError("classes must be the map's (y, x) DataArray of classes")
        if names is None:
            raise ValueError("classes go beside histograms, not beside another (y, x) map")
        if len(dims) == 3:
            features = features.drop_vars(dims[0], errors="ignore").rename({dims[0]: "feature"})
        last = classes.astype(features.dtype).expand_dims("feature", 0)
        last = last.drop_vars([c for c in last.coords if c not in ("y", "x")], errors="ignore")
        features = xr.concat([features.drop_vars(
            [c for c in features.coords if c not in ("y", "x")], errors="ignore"), last],
            "feature", coords="minimal", compat="override")
        features = features.rio.write_crs(classes.rio.crs) if classes.rio.crs else features
        features = features.rio.write_transform(classes.rio.transform())
        names = names + ["class"]
    out = features.astype(dtype)
    out.attrs = dict(attrs, **({} if names is None else {"long_name": names}))
    if nodata is not None:
        out = out.rio.write_nodata(nodata, encoded=False)
    lazy = _is_dask(out.data)
    if lazy:
        # Whole tiles per block, so that no compressed tile is written twice.
        out = out.chunk({"y": blocksize, "x": blocksize})
    floating = np.dtype(dtype).kind == "f"
    return out.rio.to_raster(
        path, tiled=True, blockxsize=blocksize, blockysize=blocksize, compress=compress,
        predictor=3 if floating else 2, BIGTIFF="IF_SAFER",
        lock=_lock(path) if lazy else None, compute=compute)
