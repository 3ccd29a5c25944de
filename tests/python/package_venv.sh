#!/usr/bin/env bash
# The Python package as its users install it: a fresh virtual environment
# WORK_DIR/venv with the package and its extras test, dask, geo and
# examples (for the documentation's snippets) installed with pip, the
# package as `pip install SOURCE_DIR` builds it (the test python_wheel's
# wheel; see qent_package in venv.sh).  The test python_package_venv, the
# fixture of the tests that run in it: python_package (pytest_venv.sh) and
# docs_snippets, side by side.  Skipped (77) where no virtual environment
# with pip can be made, unless QENT_REQUIRE_TOOLS=1 (see venv.sh).
#
# usage: package_venv.sh SOURCE_DIR WORK_DIR
set -euo pipefail

src=$1
work=$2
source "$src/tests/python/venv.sh"

mkdir -p "$work"
qent_venv "$work/venv" "$(qent_package "$src" test,dask,geo,examples)"
"$python" -c "import qent, xdist; print('qent', qent.__version__, 'in', '$work/venv')"
