#!/usr/bin/env bash
# Runs examples/geo_features.py in memory and with the scene opened lazily in
# dask chunks, and checks with rasterio (GDAL from its wheels) what a GIS
# would read: the CRS, the feature map's transform (160 m pixels centred on
# the 32 by 32 windows), the nodata values, exactly the windows that touch
# the scene's nodata border at -1, the two runs' files equal value for
# value, an accuracy far above chance, that the picture is a PNG, and that
# under `python -W default` neither the example nor the package warns.
#
# usage: geo_test.sh QENT SOURCE_DIR WORK_DIR
#
# The package with the examples, geo and dask extras is installed into a
# fresh virtual environment in WORK_DIR; skipped (77) where none can be
# made, unless QENT_REQUIRE_TOOLS=1 (see tests/python/venv.sh).
set -euo pipefail

source "$2/tests/python/venv.sh"
qent_example_venv examples,geo,dask "$@"  # sets src and work, and changes to work
export MPLCONFIGDIR=$work/mpl
# The command of the remote-sensing page (docs/python/remote-sensing.md),
# with every warning shown: none may come from the example or the package
# (the libraries under them may have theirs).
"$python" -W default "$src/examples/geo_features.py" --out "$work/memory" 2>"$work/memory.err" |
  tee "$work/memory.out"
"$python" -W default "$src/examples/geo_features.py" --out "$work/lazy" --chunks 100 \
  >"$work/lazy.out" 2>"$work/lazy.err"
for run in memory lazy; do
  if grep -E "(/examples/[^/ ]+\.py|/qent/[^ ]+\.py):[0-9]+: [A-Za-z]*Warning:" "$work/$run.err"; then
    echo "warnings of the example or the package in the $run run"
    exit 1
  fi
done

accuracy=$(sed -n 's/^accuracy: \([0-9.]*\)$/\1/p' "$work/memory.out")
[ -n "$accuracy" ] || { echo "no accuracy line"; exit 1; }
# Chance is about 0.4 (the largest class's share); require well above it.
awk -v a="$accuracy" 'BEGIN { exit !(a >= 0.8) }' || { echo "accuracy $accuracy below 0.8"; exit 1; }
[ "$(head -c 8 "$work/memory/geo_features.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  { echo "geo_features.png is not a PNG"; exit 1; }
sed -i '$d' "$work/memory.out" "$work/lazy.out"  # the picture lines differ
cmp "$work/memory.out" "$work/lazy.out" || { echo "in-memory and lazy runs print differently"; exit 1; }

"$python" - "$work" <<'PY'
import sys
import numpy as np
import rasterio
from affine import Affine

work = sys.argv[1]
with rasterio.open(f"{work}/memory/scene.tif") as f:
    scene, scene_transform = f.read(), f.transform
    assert f.crs.to_epsg() == 32633 and f.nodata == 0 and f.res == (10.0, 10.0), f.profile
# 32 by 32 windows at step 16: output pixel j is centred on pixel 16 j + 16.
expected = Affine(160.0, 0.0, scene_transform.c + 80.0, 0.0, -160.0, scene_transform.f - 80.0)
offsets = np.arange(31) * 16
touched = np.array([[(scene[:, r:r + 32, c:c + 32] == 0).any() for c in offsets] for r in offsets])
for name, count, dtype, nodata in (("features", 512, "float32", None), ("classes", 1, "int32", -1),
                                   ("predicted", 1, "int32", -1)):
    data = {}
    for run in ("memory", "lazy"):
        with rasterio.open(f"{work}/{run}/{name}.tif") as f:
            assert f.crs.to_epsg() == 32633, (name, f.crs)
            assert f.transform == expected, (name, f.transform)
            assert (f.count, f.width, f.height, f.dtypes[0]) == (count, 31, 31, dtype), f.profile
            assert np.isnan(f.nodata) if nodata is None else f.nodata == nodata, (name, f.nodata)
            data[run] = f.read()
    assert np.array_equal(data["memory"], data["lazy"], equal_nan=True), name
    missing = np.isnan(data["memory"]) if nodata is None else data["memory"] == nodata
    assert (missing == touched[None]).all(), name
print("geo files:", ", ".join(f"{n}.tif" for n in ("features", "classes", "predicted")),
      f"in EPSG:32633, 160 m pixels, {int(touched.sum())} nodata windows")
PY
echo "geo example passed: accuracy $accuracy"
