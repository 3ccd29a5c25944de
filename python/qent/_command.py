"""qent-map: from an image file to a feature map in one command.

The command builds one `qent.Settings` from its options (the checks and the
words of every door) and hands it to `qent.map_file`, which reads the scene
in windows, computes it a block at a time (in this process, or on a Dask
cluster with ``--scheduler`` or ``--workers``) and writes each block as it
comes, within the memory budget of ``--memory``: beside the output's path
first, renamed over it once whole.
"""

import argparse
import contextlib
import logging
import signal
import sys
import warnings

from ._settings import Settings
from . import _stream
from ._stream import DEFAULT_BUDGET, MapError, map_file, parse_size, shown_size

PROGRAM = "qent-map"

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
  qent-map slide.tif features.tif --memory 2G
      a scene of any size, read and written a block at a time within 2 GB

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
        description="Fuzzy local binary pattern features of an image's windows,\n"
                    "from an image file to a feature map.")
    p.add_argument("input", metavar="INPUT",
                   help="a raster: any format GDAL reads with the geo extra (GeoTIFF, PNG,"
                        " JPEG, JPEG 2000, ENVI, ...), else PNG, TIFF or JPEG through Pillow;"
                        " 8- or 16-bit, signed 16-bit, float32 or float64 (NaN is nodata, but"
                        " in .txt), one band or several")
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
                          help="points on the ring: 4 to 32 on a circle, 8 or 8R up to 32 on a"
                               " square; other than 8 with --mapping rotation-invariant-uniform"
                               " (default 8)")
    settings.add_argument("--mapping", type=_mapping, metavar="NAME",
                          help="uniform, rotation-invariant or rotation-invariant-uniform bins"
                               " instead of the 256 codes (default none)")
    settings.add_argument("--components", metavar="S|S+M|S+M/C|S_M/C",
                          help="the completed patterns: the sign alone (S, default), then the"
                               " magnitude's bins (S+M), or the joint magnitude and centre bins"
                               " (S+M/C), or the joint bins of all three (S_M/C)")
    settings.add_argument("--magnitude-threshold", type=_number, metavar="C",
                          help="the magnitude's threshold, in the image's units (default: the"
                               " image's mean |g_p - g_c|)")
    settings.add_argument("--centre-threshold", type=_number, metavar="C",
                          help="the centre's threshold, in the image's units (default: the"
                               " image's mean value)")
    settings.add_argument("--magnitude-fuzziness", type=_number, metavar="T",
                          help="the fuzziness of the magnitude and the centre; 0 is hard"
                               " (default: --fuzziness)")
    settings.add_argument("--decimals", type=int, metavar="6",
                          help="6: the values as the feature file prints them (default: the"
                               " tool's sums)")
    settings.add_argument("--threads", type=int, metavar="N",
                          help="threads per computation; 0 is every CPU (default 0, or 1 per"
                               " Dask task)")
    scale = p.add_argument_group("scale")
    scale.add_argument("--memory", type=_size, metavar="SIZE", default=DEFAULT_BUDGET,
                       help="the memory budget of the blocks in flight and GDAL's cache, such"
                            f" as 256M or 4G (default {shown_size(DEFAULT_BUDGET)}; the process"
                            " takes about 200 MB more); .npz, held whole, must fit in it")
    scale.add_argument("--chunks", type=int, metavar="N",
                       help="compute in blocks of N by N windows (default: as large as the"
                            " budget allows; whole tiles for a GeoTIFF)")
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


def _size(text):
    try:
        return parse_size(text)
    except MapError:
        raise argparse.ArgumentTypeError(f"not a size such as 512M or 2G: {text!r}") from None


def _settings(args, lazy):
    given = {name: getattr(args, name) for name in
             ("window", "step", "fuzziness", "radius", "sampling", "points", "decimals",
              "threads", "smoothing", "components", "magnitude_threshold", "centre_threshold",
              "magnitude_fuzziness")
             if getattr(args, name) is not None}
    if args.mapping is not None:
        given["mapping"] = args.mapping
    if lazy and "threads" not in given:
        given["threads"] = 1
    try:
        return Settings(**given)
    except (TypeError, ValueError) as e:
        raise UsageError(str(e)) from None


def _bar(args):
    return not args.quiet and sys.stderr.isatty()


def run(args):
    if args.scheduler and args.workers:
        raise UsageError("--scheduler and --workers: one or the other")
    if args.chunks is not None and args.chunks < 1:
        raise UsageError(f"--chunks {args.chunks}: a block holds at least one window along"
                         " each axis")
    if args.workers is not None and args.workers < 1:
        raise UsageError(f"--workers {args.workers}: at least 1")
    lazy = args.scheduler is not None or args.workers is not None
    settings = _settings(args, lazy)
    with contextlib.ExitStack() as stack:
        if lazy:
            # Once the cluster has stopped, nothing of it writes into this
            # run's temporaries: what a task wrote after their removal goes too.
            stack.callback(_stream.remove_stale, args.output, own=True)
        client = stack.enter_context(_cluster(args)) if lazy else None
        try:
            map_file(args.input, args.output, settings, mask=args.mask, bands=args.band,
                     memory=args.memory, chunks=args.chunks, scheduler=client,
                     progress=_bar(args) or None, overwrite=args.overwrite)
        except _stream.RequestError as e:
            # The request's words name the settings as Python does; here they
            # are options.
            text = str(e)
            for name in ("mapping", "memory"):
                if text.startswith(name + " "):
                    text = "--" + text
            raise UsageError(text) from None
        except MapError as e:
            raise Failure(str(e)) from None
    return 0


@contextlib.contextmanager
def _cluster(args):
    try:
        import distributed
    except ImportError:
        raise Failure("--scheduler and --workers need Dask: pip install \"qent[dask]\"") from None
    # The cluster's own logs of a run being stopped (closed comms, cancelled
    # tasks, its event loop's tracebacks) are not the command's messages.
    for name in ("distributed", "asyncio", "tornado"):
        logging.getLogger(name).setLevel(logging.CRITICAL)
    if args.scheduler:
        try:
            client = distributed.Client(args.scheduler, timeout=_stream.SCHEDULER_TIMEOUT)
        except Exception as e:  # an address it cannot parse, reach or talk to
            raise Failure(f"--scheduler {args.scheduler}: cannot reach it ({e})") from None
        with client:
            yield client
        return
    # The workers start with Ctrl-C ignored: the terminal sends it to the
    # whole process group, and the command, not each worker, ends the run.
    interrupt = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            # No dashboard, and the web server that the scheduler starts all
            # the same on a free loopback port, not on 8787 (taken or not).
            cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                               host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                               scheduler_kwargs={"dashboard": False})
    finally:
        signal.signal(signal.SIGINT, interrupt)
    with cluster, distributed.Client(cluster) as client:
        yield client


_received = []


def _unraisable(unraisable):
    """A signal's exception raised where Python cannot pass it on (a garbage collector's
    callback, a finaliser) is recorded in `_received` and ends the run there; nothing
    else of it is printed."""
    if isinstance(unraisable.exc_value, (Interrupted, KeyboardInterrupt)):
        return
    sys.__unraisablehook__(unraisable)


def _on_signal(signum, frame):
    _received.append(signum)
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    raise Interrupted(signum)


def _said_of(output, signum):
    """What a signal leaves on disk, as the message says it."""
    placed = _stream.Placed.output == output
    return f"{output} was written" if placed else f"{output} was not written"


def main(argv=None):
    """The console script: exit status 0, 1 or 2 (128 + N for a signal N)."""
    parser = _parser()
    args = parser.parse_args(argv)  # a usage error exits 2 with argparse's message
    _received.clear()
    _stream.Placed.output = None
    watched = (signal.SIGTERM, signal.SIGHUP)
    previous = {s: signal.signal(s, _on_signal) for s in watched + (signal.SIGINT,)}
    hook, sys.unraisablehook = sys.unraisablehook, _unraisable
    status = 1
    try:
        with warnings.catch_warnings():
            # zarr 3 warns that consolidated metadata is not yet part of its
            # format: a note for zarr's developers, not the user.
            warnings.filterwarnings("ignore", message="Consolidated metadata")
            status = run(args)
        if _received:
            # A signal that a library's callback caught and did not pass on:
            # the run still ends as the signal asked, saying what is on disk.
            if _received[0] == signal.SIGINT:
                raise KeyboardInterrupt
            raise Interrupted(_received[0])
        return status
    except UsageError as e:
        parser.print_usage(sys.stderr)
        print(f"{PROGRAM}: error: {e}", file=sys.stderr)
        status = 2
    except Failure as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        status = 1
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted; {_said_of(args.output, signal.SIGINT)}",
              file=sys.stderr)
        status = 128 + signal.SIGINT
    except Interrupted as e:
        print(f"{PROGRAM}: ended by signal {e.signum}; {_said_of(args.output, e.signum)}",
              file=sys.stderr)
        status = 128 + e.signum
    except MemoryError:
        print(f"{PROGRAM}: not enough memory", file=sys.stderr)
        status = 1
    except Exception as e:  # a message, never a traceback
        where = args.input if isinstance(e, (ValueError, TypeError)) else args.output
        print(f"{PROGRAM}: {where}: {e}", file=sys.stderr)
        status = 1
    finally:
        if argv is None:
            # The console script: the status is decided and the message
            # written; a signal now would end the process without either.
            signal.pthread_sigmask(signal.SIG_BLOCK, (signal.SIGINT,) + watched)
        else:
            for s, handler in previous.items():
                signal.signal(s, handler)
            sys.unraisablehook = hook
    return status
