#!/usr/bin/env bash
# The Python package as its users install it: a fresh virtual environment,
# `pip install SOURCE_DIR[test,dask,geo,examples]` with pip's normal build
# isolation (the examples' extra for the documentation's snippets, which run
# in this environment afterwards: tests/docs/snippets_test.sh),
# then pytest on python/tests, the cluster layer's tests on real
# LocalClusters and the xarray layer's on GeoTIFFs that rasterio's GDAL
# writes and reads among them.  Skipped (77) where no virtual environment with pip
# can be made, unless QENT_REQUIRE_TOOLS=1 (see venv.sh).
#
# usage: pytest_venv.sh QENT SOURCE_DIR WORK_DIR
set -euo pipefail

qent=$1
src=$2
work=$3
source "$src/tests/python/venv.sh"

mkdir -p "$work"
# The CMake build of the extension is kept in WORK_DIR/build between runs,
# so that a second run compiles only what changed.
qent_venv "$work/venv" "$src[test,dask,geo,examples]" --config-settings=build-dir="$work/build"
cd "$work"
QENT_EXE=$qent "$python" -m pytest -q -p no:cacheprovider "$src/python/tests"
