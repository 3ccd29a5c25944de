"""The performance page's charts, drawn from the benchmarks' own output.

docs/bench-output/ holds what each benchmark printed on its last recorded
run, as it printed it: qent_bench.txt (bench/bench_engine.cpp's summary),
disk_bench.txt (bench/disk_bench.sh), python_bench.txt
(bench/python_bench.py), bench_dask.txt (bench/bench_dask.py) and
stream_bench.txt (bench/bench_stream.py).  When the
site is built, this extension reads those files and draws one SVG chart per
figure into docs/_charts/, which the page shows; a file that no longer
parses (a benchmark's output changed) fails the build, so the charts cannot
drift from the benchmarks.  To refresh the page: run the benchmarks as
docs/performance.md says, copy their output over the files, build.
"""

import re
from pathlib import Path

HERE = Path(__file__).resolve().parent.parent
OUTPUT = HERE / "bench-output"
CHARTS = HERE / "_charts"

# The colours of the paths, the same on every chart.
COLOURS = {"engine": "#2b6cb0", "engine_all": "#173f6b", "other": "#c05621",
           "other2": "#718096", "dd": "#9c4221"}


class BenchOutputError(Exception):
    pass


def short(value):
    """A bar's label: three significant digits at most, no exponent."""
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 10:
        return f"{value:.0f}" if value >= 20 else f"{value:.1f}"
    return f"{value:.2g}" if value < 1 else f"{value:.1f}"


def numbers(text, name, pattern, fields):
    """Every match of `pattern` in `text`, as dicts of the named fields."""
    found = [m.groupdict() for m in re.finditer(pattern, text, re.M)]
    if not found:
        raise BenchOutputError(f"{name}: no line of the form {pattern!r}")
    for row in found:
        for key, kind in fields.items():
            row[key] = kind(row[key].replace(",", ""))
    return found


def engine_rows(text):
    """qent_bench's summary table: one row per workload."""
    pattern = (r"^(?P<w>W\d)\s+(?P<windows>\d+)\s+(?P<straight_us>[\d.]+)\s+(?P<reduced>\d+)\s+"
               r"(?P<sweep1t>[\d.]+)\s+(?P<engine1t>[\d.]+)\s+(?P<xsweep>[\d.]+)\s+"
               r"(?P<engine_all>[\d.]+)\s+(?P<x_same>[\d.]+)\s+(?P<x1t>[\d.]+)\s+(?P<xall>[\d.]+)\s+"
               r"(?P<allvs1t>[\d.]+)\s+(?P<mib1t>[\d.]+)\s+(?P<miball>[\d.]+)\s+(?P<same>\S+)$")
    rows = numbers(text, "qent_bench.txt", pattern,
                   {k: float for k in ("straight_us", "sweep1t", "engine1t", "xsweep", "engine_all",
                                       "x_same", "x1t", "xall", "allvs1t", "mib1t", "miball")})
    if any(r["same"] != "yes" for r in rows):
        raise BenchOutputError("qent_bench.txt: a workload's paths gave different bytes")
    cpus = re.search(r"\((\d+) CPUs allowed", text)
    machine = re.search(r"run ([\d.]+) times as fast as one", text)
    return rows, int(cpus[1]) if cpus else None, float(machine[1]) if machine else None


def disk_rows(text):
    pattern = (r"^(?P<w>W\d): (?P<bytes>\d+) bytes, median tool (?P<tool>[\d.]+) s, "
               r"median dd (?P<dd>[\d.]+) s")
    rows = numbers(text, "disk_bench.txt", pattern, {"bytes": int, "tool": float, "dd": float})
    rounds = numbers(text, "disk_bench.txt",
                     r"^(?P<w>W\d) round (?P<r>\d+): tool (?P<tool>[\d.]+) s, dd (?P<dd>[\d.]+) s",
                     {"r": int, "tool": float, "dd": float})
    return rows, rounds


def python_rows(text):
    pattern = (r"^\| (?P<w>W\d) [^|]*\| (?P<windows>[\d,]+) \| (?P<package>[\d.]+) s "
               r"\| (?P<package1>[\d.]+) s \| (?P<tool>[\d.]+) s \| [^|]+\| (?P<skimage>[\d.]+ s|-) \|")
    rows = numbers(text, "python_bench.txt", pattern,
                   {"windows": int, "package": float, "package1": float, "tool": float})
    for row in rows:
        row["skimage"] = None if row["skimage"] == "-" else float(row["skimage"][:-2])
    cpus = re.search(r"best of \d+ rounds, (\d+) CPUs", text)
    six = numbers(text, "python_bench.txt",
                  r"^W6 decimals=6: all CPUs (?P<all>[\d.]+) s \([\d.]+x the default\),"
                  r" 1 CPU (?P<one>[\d.]+) s", {"all": float, "one": float})[0]
    return rows, int(cpus[1]) if cpus else None, six


def dask_rows(text):
    single = numbers(text, "bench_dask.txt",
                     r"^\| single machine, (?P<threads>\d+) threads? \| (?P<s>[\d.]+) s \|",
                     {"threads": int, "s": float})
    dask = numbers(text, "bench_dask.txt",
                   r"^\| dask (?P<mode>\w+), (?P<n>\d+) workers? \| (?P<s>[\d.]+) s \|"
                   r"[^|]*\|[^|]*\| (?P<peak>\d+) \|$",
                   {"n": int, "s": float, "peak": int})
    return single, dask


def stream_rows(text):
    """bench_stream.py's memory table: per scene, the peaks in MB of .tif and .zarr in
    process and of the client and the largest worker on a cluster."""
    pattern = (r"^\| (?P<size>\d+)² \| (?P<tif>\d+) MB \| (?P<zarr>\d+) MB \| "
               r"(?P<tif_client>\d+) / (?P<tif_worker>\d+) MB \| "
               r"(?P<zarr_client>\d+) / (?P<zarr_worker>\d+) MB \|$")
    rows = numbers(text, "stream_bench.txt", pattern,
                   {k: int for k in ("size", "tif", "zarr", "tif_client", "tif_worker",
                                     "zarr_client", "zarr_worker")})
    workers = re.search(r"\| \.tif --workers (\d+) client", text)
    if workers is None:
        raise BenchOutputError("stream_bench.txt: no memory table's heading")
    budget = re.search(r"--memory ([\d.]+ MiB)", text)
    return rows, int(workers[1]), budget[1] if budget else None


def draw(app=None):
    import matplotlib

    matplotlib.use("agg")
    import matplotlib.pyplot as plt

    plt.rcParams.update({"font.size": 10, "svg.fonttype": "path", "svg.hashsalt": "qent",
                         "axes.spines.top": False, "axes.spines.right": False})
    CHARTS.mkdir(exist_ok=True)

    def save(fig, name):
        fig.tight_layout()
        fig.savefig(CHARTS / f"{name}.svg", metadata={"Date": None})
        plt.close(fig)

    from matplotlib.ticker import FuncFormatter, NullFormatter

    def plain_log(axis):
        """A logarithmic axis labelled in plain numbers, its decades only."""
        axis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        axis.set_minor_formatter(NullFormatter())

    def bars(ax, labels, series, log=False, unit="", inside=False):
        """Grouped bars: series is [(label, values, colour)]; values may hold None.
        Each bar carries its value above it (with three series or more,
        upright), or inside it, half way up."""
        width = 0.8 / len(series)
        upright = len(series) >= 3
        for k, (label, values, colour) in enumerate(series):
            xs = [i + (k - (len(series) - 1) / 2) * width for i in range(len(labels))]
            shown = [(x, v) for x, v in zip(xs, values) if v is not None]
            ax.bar([x for x, _ in shown], [v for _, v in shown], width, label=label, color=colour)
            for x, v in shown:
                if inside:
                    ax.annotate(f"{short(v)}{unit}", (x, v / 2), ha="center", va="center",
                                fontsize=8, color="white")
                    continue
                ax.annotate(f"{short(v)}{unit}", (x, v), ha="center", va="bottom", fontsize=7,
                            rotation=90 if upright else 0, xytext=(0, 2),
                            textcoords="offset points")
        ax.set_xticks(range(len(labels)), labels)
        if log:
            ax.set_yscale("log")
            plain_log(ax.yaxis)
        ax.margins(y=0.25 if upright else 0.12)
        ax.legend(frameon=False, fontsize=8, loc="upper left", bbox_to_anchor=(1.0, 1.0))

    engine, cpus, machine = engine_rows((OUTPUT / "qent_bench.txt").read_text())
    labels = [r["w"] for r in engine]
    n = f"{cpus} threads" if cpus else "all CPUs"

    fig, ax = plt.subplots(figsize=(8.5, 3.4))
    bars(ax, labels, [("engine, 1 thread", [r["x1t"] for r in engine], COLOURS["engine"]),
                      (f"engine, {n}", [r["xall"] for r in engine], COLOURS["engine_all"])],
         log=True, unit="x")
    ax.set_ylabel("times as fast per window")
    ax.set_title("The engine against the straightforward scan", fontsize=10)
    save(fig, "engine_speedup")

    fig, ax = plt.subplots(figsize=(8.5, 3.2))
    bars(ax, labels, [("column sweep, 1 thread", [r["sweep1t"] for r in engine], COLOURS["other2"]),
                      ("engine, 1 thread", [r["engine1t"] for r in engine], COLOURS["engine"]),
                      (f"engine, {n}", [r["engine_all"] for r in engine], COLOURS["engine_all"])],
         log=True, unit=" s")
    ax.set_ylabel("seconds, whole workload")
    ax.set_title("The engine's writer: one thread and all CPUs", fontsize=10)
    save(fig, "engine_threads")

    fig, ax = plt.subplots(figsize=(8.5, 2.9))
    bars(ax, labels, [("the engine", [r["allvs1t"] for r in engine], COLOURS["engine_all"])],
         unit="x", inside=True)
    if machine:
        ax.axhline(machine, color=COLOURS["other"], lw=1, ls="--",
                   label=f"vector additions: {machine:.1f}x")
        ax.legend(frameon=False, fontsize=8, loc="upper left", bbox_to_anchor=(1.0, 1.0))
    ax.set_ylabel("speed-up")
    ax.set_title(f"Threads: {n} against one", fontsize=10)
    save(fig, "engine_scaling")

    disk, rounds = disk_rows((OUTPUT / "disk_bench.txt").read_text())
    fig, ax = plt.subplots(figsize=(8.5, 3.0))
    labels = [f"{r['w']} ({r['bytes'] / 1e6:.0f} MB)" for r in disk]
    bars(ax, labels, [("the tool (median)", [r["tool"] for r in disk], COLOURS["engine_all"]),
                      ("dd bs=1M conv=fsync (median)", [r["dd"] for r in disk], COLOURS["dd"])],
         unit=" s", inside=True)
    for i, r in enumerate(disk):
        mine = [x for x in rounds if x["w"] == r["w"]]
        ax.scatter([i - 0.2] * len(mine), [x["tool"] for x in mine], s=10, color="black", zorder=3,
                   label="a round" if i == 0 else None)
        ax.scatter([i + 0.2] * len(mine), [x["dd"] for x in mine], s=10, color="black", zorder=3)
    ax.legend(frameon=False, fontsize=8, loc="upper left", bbox_to_anchor=(1.0, 1.0))
    ax.set_ylabel("seconds")
    ax.set_title("Writing the feature file to disk, against dd", fontsize=10)
    save(fig, "disk")

    python, pcpus, six = python_rows((OUTPUT / "python_bench.txt").read_text())
    fig, ax = plt.subplots(figsize=(8.5, 3.4))
    pn = f"{pcpus} CPUs" if pcpus else "all CPUs"
    bars(ax, [r["w"] for r in python],
         [(f"qent, {pn}", [r["package"] for r in python], COLOURS["engine_all"]),
          ("qent, 1 CPU", [r["package1"] for r in python], COLOURS["engine"]),
          ("the tool + numpy.loadtxt", [r["tool"] for r in python], COLOURS["other2"]),
          ("scikit-image + numpy", [r["skimage"] for r in python], COLOURS["other"])],
         log=True, unit=" s")
    ax.set_ylabel("seconds")
    ax.set_title("Python: the package against what a user writes instead", fontsize=10)
    save(fig, "python")

    w6 = next((r for r in python if r["w"] == "W6"), None)
    if w6 is None:
        raise BenchOutputError("python_bench.txt: no W6 row")
    fig, ax = plt.subplots(figsize=(8.5, 2.9))
    bars(ax, ["1 CPU", pn], [("default", [w6["package1"], w6["package"]], COLOURS["other2"]),
                             ("decimals=6", [six["one"], six["all"]], COLOURS["engine_all"])],
         log=True, unit=" s")
    ax.set_ylabel("seconds")
    ax.set_title("W6 in Python: the default values and decimals=6", fontsize=10)
    save(fig, "decimals")

    single, dask = dask_rows((OUTPUT / "bench_dask.txt").read_text())
    fig, ax = plt.subplots(figsize=(8.5, 3.4))
    for mode, colour in (("persist", COLOURS["engine"]), ("zarr", COLOURS["other"])):
        mine = sorted((r for r in dask if r["mode"] == mode), key=lambda r: r["n"])
        if mine:
            ax.plot([r["n"] for r in mine], [r["s"] for r in mine], "o-", color=colour,
                    label=f"qent.dask, {mode}")
            for r in mine:
                ax.annotate(f"{short(r['s'])} s", (r["n"], r["s"]), fontsize=7, color=colour,
                            xytext=(4, 3), textcoords="offset points")
    for row, style in zip(single, ("--", ":")):
        ax.axhline(row["s"], color="black", lw=1, ls=style,
                   label=f"single machine, {row['threads']} thread{'s' if row['threads'] > 1 else ''}")
    workers = sorted({r["n"] for r in dask})
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    plain_log(ax.yaxis)
    times = [r["s"] for r in dask] + [r["s"] for r in single]
    ax.set_yticks([v for v in (0.5, 1, 2, 5, 10, 20, 50, 100)
                   if min(times) / 1.5 <= v <= max(times) * 1.5])
    ax.set_xticks(workers, [str(w) for w in workers])
    ax.set_xlabel("worker processes of one thread")
    ax.set_ylabel("seconds")
    ax.legend(frameon=False, fontsize=8, loc="upper left", bbox_to_anchor=(1.0, 1.0))
    ax.set_title("The cluster layer on LocalClusters", fontsize=10)
    save(fig, "dask")

    stream, n_workers, budget = stream_rows((OUTPUT / "stream_bench.txt").read_text())
    stream.sort(key=lambda r: r["size"])
    fig, ax = plt.subplots(figsize=(8.5, 3.4))
    sides = [r["size"] for r in stream]
    for key, label, colour, style in (
            ("tif", ".tif in process", COLOURS["engine_all"], "o-"),
            ("zarr", ".zarr in process", COLOURS["other"], "o-"),
            ("tif_client", f".tif --workers {n_workers}: client", COLOURS["engine"], "s--"),
            ("tif_worker", f".tif --workers {n_workers}: largest worker", COLOURS["engine"], "^:"),
            ("zarr_client", f".zarr --workers {n_workers}: client", COLOURS["dd"], "s--"),
            ("zarr_worker", f".zarr --workers {n_workers}: largest worker", COLOURS["dd"], "^:")):
        values = [r[key] for r in stream]
        ax.plot(sides, values, style, color=colour, label=label, ms=4)
        if key in ("tif", "zarr"):
            for x, v in zip(sides, values):
                ax.annotate(f"{v}", (x, v), fontsize=7, color=colour, xytext=(0, 4),
                            textcoords="offset points", ha="center")
    ax.axhline(1000, color="black", lw=1, ls="--", label="in process: at most 1 GB")
    ax.axhline(500, color="black", lw=1, ls=":", label="client: at most 500 MB")
    ax.set_xscale("log", base=2)
    ax.set_xticks(sides, [f"{s}²\n{s * s * 2 / 2**20:,.0f} MiB" for s in sides])
    ax.set_ylim(0, 1100)
    ax.set_xlabel("scene (16-bit pixels)")
    ax.set_ylabel("peak resident MB")
    ax.legend(frameon=False, fontsize=8, loc="upper left", bbox_to_anchor=(1.0, 1.0))
    title = "qent-map's peak memory against the scene's size"
    ax.set_title(title + (f" (--memory {budget})" if budget else ""), fontsize=10)
    save(fig, "stream_memory")


def on_builder_inited(app):
    draw(app)


def setup(app):
    app.connect("builder-inited", on_builder_inited)
    return {"parallel_read_safe": True, "parallel_write_safe": True}


if __name__ == "__main__":
    draw()
