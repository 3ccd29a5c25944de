#!/usr/bin/env bash
# The package's pytest suite, python/tests, in the environment that the test
# python_package_venv made (package_venv.sh): the cluster layer's tests on
# real LocalClusters and the xarray layer's on GeoTIFFs that rasterio's GDAL
# writes and reads among them.  The tests run on several processes
# (pytest-xdist, of the test extra): as many as the CPUs, at most 8, since
# the test command runs other tests beside it and most calls use every CPU
# (QENT_PYTEST_WORKERS chooses another number; 0 runs them in this
# process).  The tests on one cluster fixture go to one process together
# (loadgroup), so that it starts once.  Skipped (77) without that
# environment.
#
# usage: pytest_venv.sh QENT SOURCE_DIR WORK_DIR
set -euo pipefail

qent=$1
src=$2
work=$3
source "$src/tests/tools/skip.sh"
python=$work/venv/bin/python
[ -x "$python" ] ||
  qent_skip "no virtual environment $work/venv (the test python_package_venv makes it; Debian: python3-venv)"

workers=${QENT_PYTEST_WORKERS:-$(nproc)}
if [ -z "${QENT_PYTEST_WORKERS:-}" ] && [ "$workers" -gt 8 ]; then
  workers=8
fi
cd "$work"
QENT_EXE=$qent "$python" -m pytest -q -p no:cacheprovider -n "$workers" --dist loadgroup \
  "$src/python/tests"
