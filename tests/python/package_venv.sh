#!/usr/bin/env bash
# The Python package as its users install it: a fresh virtual environment
# WORK_DIR/venv with `pip install SOURCE_DIR[test,dask,geo,examples]` and
# pip's normal build isolation (the examples' extra for the documentation's
# snippets).  The test python_package_venv, the fixture of the tests that
# run in it: python_package (pytest_venv.sh) and docs_snippets, side by
# side.  Skipped (77) where no virtual environment with pip can be made,
# unless QENT_REQUIRE_TOOLS=1 (see venv.sh).
#
# usage: package_venv.sh SOURCE_DIR WORK_DIR
set -euo pipefail

src=$1
work=$2
source "$src/tests/python/venv.sh"

mkdir -p "$work"
# The CMake build of the extension in WORK_DIR/build (scikit-build-core
# starts it afresh in each new isolated build environment).
qent_venv "$work/venv" "$src[test,dask,geo,examples]" --config-settings=build-dir="$work/build"
"$python" -c "import qent, xdist; print('qent', qent.__version__, 'in', '$work/venv')"
