"""qent-map: from an image file to a feature map in one command.

The command reads a raster (through rasterio's GDAL with the ``geo`` extra,
through Pillow otherwise), builds one `qent.Settings` from its options (the
checks and the words of every door), computes in this process or, with
``--chunks``, ``--scheduler`` or ``--workers``, through `qent.dask`, and
writes the output that its extension names: beside the output's path
first, renamed over it once whole.
"""

import argparse
import contextlib
import json
import os
import shutil
import signal
import sys
import uuid
import warnings

import numpy as np

from . import _core
from ._features import WindowFeatures, _path, compute, write_features
from ._progress import Reports
from ._settings import PIXEL_DTYPES, Settings, check_raster

PROGRAM = "qent-map"
OUTPUTS = {".tif": "GeoTIFF", ".tiff": "GeoTIFF", ".zarr": "zarr", ".npz": "npz",
           ".txt": "feature file"}

EXAMPLES = """\
examples:
  qent-map scene.tif features.tif --window 32 --step 16 --fuzziness 5
      a GeoTIFF feature map: one band per bin (and per band of the scene)
  qent-map slice.png features.npz --mask labels.png --radius 2 --sampling circle
      the histograms, the classes, the window offsets and the settings
  qent-map image.png features.txt --mask labels.png --window 32 --step 16
      the QENT tool's feature file, byte for byte
  qent-map scene.tif features.zarr --band 4 --chunks 64 --workers 4
      in blocks of 64 by 64 windows on a local Dask cluster of 4 workers

The settings have the names, defaults and checks of qent.window_features.
Exit status: 0 on success, 2 for a usage error, 1 for any other failure.
"""


class UsageError(Exception):
    """A command line that cannot run (exit status 2)."""


class Failure(Exception):
    """A run that could not finish (exit status 1)."""


class Interrupted(BaseException):
    """A signal that ends the run (exit status 128 + its number)."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _window(text):
    """A window as the command line gives it: N or ROWS,COLUMNS."""
    parts = text.replace("x", ",").split(",")
    try:
        values = [int(p) for p in parts]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not N or ROWS,COLUMNS: {text!r}") from None
    return values[0] if len(values) == 1 else tuple(values)


def _mapping(text):
    return None if text.lower() == "none" else text


def _parser():
    p = argparse.ArgumentParser(
        prog=PROGRAM, formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EXAMPLES,
        description="Fuzzy local binary pattern features of an image's windows, from an"
                    " image file to a feature map.")
    p.add_argument("input", metavar="INPUT",
                   help="a raster: any format GDAL reads with the geo extra (GeoTIFF, PNG,"
                        " JPEG, JPEG 2000, ENVI, ...), else PNG, TIFF or JPEG through Pillow;"
                        " 8- or 16-bit, signed 16-bit, one band or several")
    p.add_argument("output", metavar="OUTPUT",
                   help="the map, by its extension: .tif (a tiled, compressed GeoTIFF), .zarr"
                        " (the qent.xarray Dataset), .npz (the arrays and the settings) or .txt"
                        " (the QENT tool's feature file, one band)")
    p.add_argument("--band", type=int, nargs="+", metavar="N",
                   help="the bands to map, numbered from 1 (default: all)")
    p.add_argument("--mask", metavar="FILE",
                   help="classes per pixel (one band of uint8, the image's size): each window"
                        " gets its most frequent class")
    settings = p.add_argument_group("settings (those of qent.window_features)")
    settings.add_argument("--window", type=_window, metavar="N|ROWS,COLUMNS",
                          help="window size in pixels (default 32)")
    settings.add_argument("--step", type=int, metavar="N", help="grid step in pixels (default 16)")
    settings.add_argument("--fuzziness", type=_number, metavar="T",
                          help="the fuzzification parameter, in the image's units (a real"
                               " number); 0 gives hard patterns (default 1)")
    settings.add_argument("--smoothing", type=_number, metavar="SIGMA",
                          help="a Gaussian filter of sigma SIGMA before the patterns"
                               " (default none)")
    settings.add_argument("--radius", type=int, metavar="R", help="ring radius (default 1)")
    settings.add_argument("--sampling", metavar="square|circle",
                          help="how the ring's neighbours are taken (default square)")
    settings.add_argument("--points", type=int, metavar="P",
                          help="points on the ring: 4 to 32 on a circle, 8 or 8R on a square;"
                               " other than 8 with --mapping rotation-invariant-uniform"
                               " (default 8)")
    settings.add_argument("--mapping", type=_mapping, metavar="NAME",
                          help="uniform, rotation-invariant or rotation-invariant-uniform bins"
                               " instead of the 256 codes (default none)")
    settings.add_argument("--decimals", type=int, metavar="6",
                          help="6: the values as the feature file prints them (default: the"
                               " tool's sums)")
    settings.add_argument("--threads", type=int, metavar="N",
                          help="threads per computation; 0 is every CPU (default 0, or 1 per"
                               " Dask task)")
    scale = p.add_argument_group("scale (through qent.dask)")
    scale.add_argument("--chunks", type=int, metavar="N",
                       help="compute in blocks of N by N windows")
    scale.add_argument("--scheduler", metavar="ADDRESS",
                       help="run the blocks on the Dask cluster of this scheduler")
    scale.add_argument("--workers", type=int, metavar="N",
                       help="run the blocks on a local Dask cluster of N worker processes")
    p.add_argument("--overwrite", action="store_true", help="replace an existing output")
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    return p


def _number(text):
    """A real number of the command line: an int where it is written as one."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None


def _settings(args, lazy):
    given = {name: getattr(args, name) for name in
             ("window", "step", "fuzziness", "radius", "sampling", "points", "decimals",
              "threads", "smoothing")
             if getattr(args, name) is not None}
    if args.mapping is not None:
        given["mapping"] = args.mapping
    if lazy and "threads" not in given:
        given["threads"] = 1
    try:
        return Settings(**given)
    except (TypeError, ValueError) as e:
        raise UsageError(str(e)) from None


# ---- Reading -------------------------------------------------------------------------

def _geo_available():
    """Whether the geo extra is installed (looked up, not imported: xarray takes a second)."""
    import importlib.util

    return all(importlib.util.find_spec(m) is not None
               for m in ("rasterio", "rioxarray", "xarray"))


def _read_rasterio(path):
    """A raster's pixels through rasterio alone, (band, y, x): for the outputs that carry
    no georeference, without xarray's import."""
    import rasterio

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
            with rasterio.open(path) as f:
                return f.read()
    except rasterio.errors.RasterioIOError as e:
        raise Failure(f"{path}: not a raster that GDAL reads ({e})") from None


def _read_geo(path, chunks):
    """A raster through rasterio, as rioxarray opens it: a (band, y, x) DataArray."""
    import rasterio
    import rioxarray

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
            return rioxarray.open_rasterio(path, chunks=chunks)
    except rasterio.errors.RasterioIOError as e:
        raise Failure(f"{path}: not a raster that GDAL reads ({e})") from None


def _read_pillow(path):
    """A raster through Pillow, as a (band, y, x) array; the dtype is the door's to judge."""
    try:
        from PIL import Image, UnidentifiedImageError
    except ImportError:
        raise Failure(f"{path}: reading images needs rasterio (pip install \"qent[geo]\") or"
                      " Pillow (pip install \"qent[image]\")") from None
    try:
        with Image.open(path) as picture:
            mode = picture.mode
            pixels = np.asarray(picture)
    except UnidentifiedImageError:
        raise Failure(f"{path}: not an image that Pillow reads") from None
    if mode == "P":
        raise Failure(f"{path}: a palette image; convert it to greyscale first")
    if mode == "I":  # Pillow gives 16-bit PNGs as 32-bit integers
        if pixels.size and (pixels.min() < 0 or pixels.max() > 65535):
            raise Failure(f"{path}: 32-bit integer pixels beyond 16 bits")
        pixels = pixels.astype(np.uint16)
    elif mode == "1":
        pixels = pixels.astype(np.uint8)
    pixels = pixels.astype(pixels.dtype.newbyteorder("="), copy=False)
    return pixels[None] if pixels.ndim == 2 else np.moveaxis(pixels, -1, 0)


class Raster:
    """An input raster: its pixels (band, y, x), numpy or dask, its band numbers, and the
    DataArray it came as (None through Pillow)."""

    def __init__(self, path, bands, lazy, geo, bare=False):
        self.path = path
        if not os.path.exists(path):
            raise Failure(f"{path}: no such file")
        if os.path.isdir(path):
            raise Failure(f"{path}: a directory, not an image")
        if geo and bare and not lazy:
            pixels = _read_rasterio(path)
            self.array, self.numbers = pixels, list(range(1, pixels.shape[0] + 1))
        elif geo:
            self.array = _read_geo(path, {"band": 1, "y": 2048, "x": 2048} if lazy else None)
            self.numbers = [int(b) for b in self.array.coords["band"].values]
        else:
            pixels = _read_pillow(path)
            if lazy:
                import dask.array as da

                pixels = da.from_array(pixels, chunks=(1, 2048, 2048))
            self.array, self.numbers = pixels, list(range(1, pixels.shape[0] + 1))
        if bands:
            missing = [b for b in bands if b not in self.numbers]
            if missing:
                raise Failure(f"{path}: no band {missing[0]}; it has bands 1 to"
                              f" {len(self.numbers)}")
            index = [self.numbers.index(b) for b in bands]
            self.array = self.array[index]
            self.numbers = list(bands)

    @property
    def pixels(self):
        return self.array.data if hasattr(self.array, "dims") else self.array

    @property
    def shape(self):
        return tuple(self.array.shape[1:])


def _judged(raster, name, dtypes=PIXEL_DTYPES[:1]):
    """The doors' refusal of a raster's dtype, naming its file."""
    try:
        check_raster(raster.pixels[0], name, dtypes)
    except (TypeError, ValueError) as e:
        raise Failure(f"{raster.path}: {e}") from None


# ---- Writing -------------------------------------------------------------------------

@contextlib.contextmanager
def _beside(output, overwrite):
    """A temporary path beside ``output`` that becomes ``output`` when the block ends
    normally; on any exit by an exception it is removed and ``output`` is as it was."""
    folder = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(folder):
        raise Failure(f"{output}: its folder {folder} does not exist")
    name, ext = os.path.splitext(os.path.basename(output))
    temporary = os.path.join(folder, f".{name}.qent-map-{uuid.uuid4().hex[:12]}{ext}")
    old = temporary + ".old"
    try:
        yield temporary
        if not os.path.lexists(temporary):
            raise Failure(f"{output}: nothing was written")
        if not os.path.lexists(output):
            os.replace(temporary, output)
        elif not overwrite:
            raise Failure(f"{output}: it exists (--overwrite replaces it)")
        elif os.path.isdir(temporary) or os.path.isdir(output):
            # A directory is not renamed over another: the old output goes
            # aside first, back again if the new one cannot take its place.
            os.replace(output, old)
            try:
                os.replace(temporary, output)
            except OSError:
                os.replace(old, output)
                raise
        else:
            os.replace(temporary, output)
    finally:
        _remove(temporary)
        _remove(old)


def _remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        with contextlib.suppress(OSError):
            os.remove(path)


def _dataset(raster, mask, settings, chunks, show):
    import qent.xarray
    import xarray as xr

    image = raster.array
    if not isinstance(image, xr.DataArray):
        image = xr.DataArray(image, dims=("band", "y", "x"),
                             coords={"band": raster.numbers,
                                     "y": np.arange(raster.shape[0]) + 0.5,
                                     "x": np.arange(raster.shape[1]) + 0.5})
    return qent.xarray._dataset.features_of(image, mask, settings, chunks,
                                            progress=show or None)


def _bar(args):
    return not args.quiet and sys.stderr.isatty()


def _finish(work, show):
    """Computes dask work (None: nothing to do), with a bar of its tasks when ``show``:
    on a distributed client, the cluster's progress of the work's futures."""
    if work is None:
        return None
    import dask

    from .dask._array import current_client

    client = current_client()
    if client is None:
        if not show:
            return dask.compute(*work) if isinstance(work, tuple) else dask.compute(work)[0]
        from tqdm.dask import TqdmCallback

        with TqdmCallback(desc="blocks", file=sys.stderr):
            return dask.compute(*work) if isinstance(work, tuple) else dask.compute(work)[0]
    items = [w for w in (work if isinstance(work, tuple) else (work,)) if w is not None]
    futures = client.compute(items)
    if show:
        import distributed

        # distributed's text bar writes to standard output: here it is the
        # terminal's standard error.
        with contextlib.redirect_stdout(sys.stderr):
            distributed.progress(futures)
    results = iter(client.gather(futures))
    out = tuple(None if w is None else next(results)
                for w in (work if isinstance(work, tuple) else (work,)))
    return out if isinstance(work, tuple) else out[0]


def _write_npz(path, features, settings, numbers):
    """The arrays: histograms (band, grid rows, grid columns, bins), classes (grid rows,
    grid columns) with a mask, the windows' offsets, the band numbers and the settings."""
    arrays = {"histograms": np.asarray(features["histograms"], np.float64),
              "row_offsets": np.asarray(features["row_offsets"], np.int64),
              "column_offsets": np.asarray(features["column_offsets"], np.int64),
              "bands": np.asarray(numbers, np.int64),
              "settings": np.array(json.dumps(_settings_record(settings)))}
    if features.get("classes") is not None:
        arrays["classes"] = np.asarray(features["classes"], np.int32)
    with open(path, "wb") as f:
        np.savez(f, **arrays)
        f.flush()
        os.fsync(f.fileno())


def _settings_record(settings):
    record = {name: getattr(settings, name) for name in
              ("window", "step", "fuzziness", "radius", "sampling", "points", "mapping",
               "decimals", "smoothing")}
    record["window"] = list(record["window"])
    return record


def run(args):
    ext = os.path.splitext(args.output)[1].lower()
    if ext not in OUTPUTS:
        shown = ext or "none"
        raise UsageError(f"{args.output}: unknown extension {shown!r}; the output is .tif,"
                         " .zarr, .npz or .txt")
    if args.scheduler and args.workers:
        raise UsageError("--scheduler and --workers: one or the other")
    lazy = args.chunks is not None or args.scheduler is not None or args.workers is not None
    settings = _settings(args, lazy)
    if ext == ".txt" and settings.mapping is not None:
        raise UsageError(f"--mapping {settings.mapping}: a feature file holds the 256 codes"
                         " (write .tif, .zarr or .npz for a mapping's bins)")
    geo = _geo_available()
    if ext in (".tif", ".tiff", ".zarr") and not geo:
        raise Failure(f"{args.output}: a {OUTPUTS[ext]} output needs xarray, rioxarray and"
                      " rasterio: pip install \"qent[geo]\"")
    if not args.overwrite and os.path.lexists(args.output):
        raise Failure(f"{args.output}: it exists (--overwrite replaces it)")
    if args.chunks is not None and args.chunks < 1:
        raise UsageError(f"--chunks {args.chunks}: a block holds at least one window along"
                         " each axis")

    with contextlib.ExitStack() as stack:
        if args.scheduler or args.workers:
            stack.enter_context(_cluster(args))
        # The feature file carries no georeference: its rasters are read
        # without xarray, whose import alone takes longer than many runs.
        bare = ext == ".txt"
        raster = Raster(args.input, args.band, lazy, geo, bare)
        _judged(raster, "image", PIXEL_DTYPES)
        mask = None
        if args.mask is not None:
            m = Raster(args.mask, None, lazy, geo, bare)
            if len(m.numbers) != 1:
                raise Failure(f"{args.mask}: a mask has one band, not {len(m.numbers)}")
            _judged(m, "mask")
            if m.shape != raster.shape:
                raise Failure(f"{args.mask}: mask shape {m.shape} differs from the image shape"
                              f" {raster.shape}")
            mask = m.array[0] if hasattr(m.array, "dims") else m.pixels[0]
            if hasattr(mask, "dims") and m.array.rio.crs is None:
                mask = mask.data  # a picture of classes: on the image's grid by its size
        show = _bar(args)
        if ext == ".txt":
            # The tool's writer goes through a temporary beside the path of
            # its own, and renames it over the path once the file is whole.
            _write_text(args.output, args, raster, mask, settings, lazy, show)
            return 0
        with _beside(args.output, args.overwrite) as temporary:
            if geo:
                ds = _dataset(raster, mask, settings, args.chunks, show)
                if ext == ".zarr":
                    _finish(ds.to_zarr(temporary, compute=not lazy), show)
                elif ext == ".npz":
                    code = "code" if settings.mapping is None else settings.mapping.replace("-", "_")
                    h = ds.histograms.transpose("band", "y", "x", code).data
                    c = ds.classes.data if "classes" in ds else None
                    h, c = _finish((h, c), show) if lazy else (h, c)
                    _write_npz(temporary, {"histograms": h, "classes": c,
                                           "row_offsets": ds.row_offset.values,
                                           "column_offsets": ds.column_offset.values},
                               settings, raster.numbers)
                else:
                    import qent.xarray

                    _finish(qent.xarray.to_geotiff(
                        ds.histograms, temporary,
                        classes=ds.classes if "classes" in ds else None,
                        compute=not lazy), show)
            else:
                features = _bare(raster, mask, settings, args.chunks, show)
                _write_npz(temporary, features, settings, raster.numbers)
    return 0


def _bare(raster, mask, settings, chunks, show):
    """The features of every band without xarray: a dict of the .npz arrays."""
    per_band = []
    for b in range(len(raster.numbers)):
        with_mask = mask if b == 0 else None
        if chunks is None and not hasattr(raster.pixels, "dask"):
            per_band.append(compute(raster.pixels[b], with_mask, settings,
                                    progress=show or None))
        else:
            import qent.dask

            f = qent.dask._array.features(raster.pixels[b], with_mask, settings, chunks)
            h, c = _finish((f.histograms, f.classes), show)
            per_band.append(WindowFeatures(h, c, f.offsets))
    return {"histograms": np.stack([f.histograms for f in per_band]),
            "classes": per_band[0].classes,
            "row_offsets": per_band[0].offsets[0], "column_offsets": per_band[0].offsets[1]}


def _write_text(path, args, raster, mask, settings, lazy, show):
    """The tool's feature file of one band, through the tool's own writer."""
    if len(raster.numbers) != 1:
        raise Failure(f"{args.input}: a .txt feature file holds one band; the image has"
                      f" {len(raster.numbers)} (pick one with --band)")
    pixels = raster.pixels[0]
    mask = None if mask is None else getattr(mask, "data", mask)
    if lazy:
        import qent.dask

        f = qent.dask._array.features(pixels, mask, settings, args.chunks)
        qent.dask.write_features(path, f)
        return
    pixels = np.asarray(pixels)
    if mask is None:
        # Lines of the 256 values alone, as write_features writes them.
        write_features(path, compute(pixels, None, settings, progress=show or None))
        return
    write_window_features(path, pixels, np.asarray(mask), settings, progress=show or None)


def write_window_features(path, image, mask, settings, progress=None):
    """The tool's feature file of an image and its mask, by the engine's writer."""
    from ._features import _raster, check_real_values
    from ._settings import PIXEL_DTYPES

    band = _raster(image, "image", PIXEL_DTYPES)
    mask = _raster(mask, "mask")
    settings.check_image(band.shape, mask.shape)
    # The feature file has no nodata: a real band's NaN is refused, named.
    check_real_values(band)
    (rows, columns), _ = settings.grid(band.shape)
    window_y, window_x = settings.window
    with Reports(progress, rows * columns) as reports:
        _core.write_window_features(_path(path), os.fsdecode(path), band, mask, band.shape[1],
                                    band.shape[0], window_x, window_y, settings.step,
                                    settings.fuzziness, settings.radius,
                                    settings.sampling_code, settings.threads,
                                    progress=reports.callback,
                                    smoothing=settings.smoothing or 0.0)
        reports.finish()


@contextlib.contextmanager
def _cluster(args):
    try:
        import distributed
    except ImportError:
        raise Failure("--scheduler and --workers need Dask: pip install \"qent[dask]\"") from None
    if args.scheduler:
        try:
            client = distributed.Client(args.scheduler, timeout=30)
        except (OSError, TimeoutError) as e:
            raise Failure(f"--scheduler {args.scheduler}: cannot reach it ({e})") from None
        with client:
            yield client
        return
    if args.workers < 1:
        raise UsageError(f"--workers {args.workers}: at least 1")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                           host="127.0.0.1", dashboard_address=None)
    with cluster, distributed.Client(cluster) as client:
        yield client


def _on_signal(signum, frame):
    raise Interrupted(signum)


def main(argv=None):
    """The console script: exit status 0, 1 or 2 (128 + N for a signal N)."""
    parser = _parser()
    args = parser.parse_args(argv)  # a usage error exits 2 with argparse's message
    previous = {s: signal.signal(s, _on_signal) for s in (signal.SIGTERM, signal.SIGHUP)}
    try:
        with warnings.catch_warnings():
            # zarr 3 warns that consolidated metadata is not yet part of its
            # format: a note for zarr's developers, not the user.
            warnings.filterwarnings("ignore", message="Consolidated metadata")
            return run(args)
    except UsageError as e:
        parser.print_usage(sys.stderr)
        print(f"{PROGRAM}: error: {e}", file=sys.stderr)
        return 2
    except Failure as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted; {args.output} was not written", file=sys.stderr)
        return 128 + signal.SIGINT
    except Interrupted as e:
        print(f"{PROGRAM}: ended by signal {e.signum}; {args.output} was not written",
              file=sys.stderr)
        return 128 + e.signum
    except MemoryError:
        print(f"{PROGRAM}: not enough memory", file=sys.stderr)
        return 1
    except Exception as e:  # a message, never a traceback
        where = args.input if isinstance(e, (ValueError, TypeError)) else args.output
        print(f"{PROGRAM}: {where}: {e}", file=sys.stderr)
        return 1
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
