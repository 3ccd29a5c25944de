#!/usr/bin/env bash
# The package's wheel, built once from SOURCE_DIR as `pip install
# SOURCE_DIR` builds it (pip's build isolation: scikit-build-core and
# pybind11 from the package index), into WORK_DIR/dist: the test
# python_wheel, the fixture of the tests that install the package into
# environments of their own (python_package_venv, docs_site and the
# examples' tests), which install this wheel with their extras instead of
# compiling the extension each.  Skipped (77) where no virtual environment
# with pip can be made, unless QENT_REQUIRE_TOOLS=1 (see venv.sh); they then
# skip too.
#
# usage: wheel_build.sh SOURCE_DIR WORK_DIR
set -euo pipefail

src=$1
work=$2
source "$src/tests/python/venv.sh"

mkdir -p "$work"
rm -rf "$work/dist"
qent_fresh_venv "$work/venv"
# The CMake build in WORK_DIR/build (scikit-build-core starts it afresh in
# each new isolated build environment).
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-8} \
  "$python" -m pip wheel --quiet --disable-pip-version-check --no-deps -w "$work/dist" \
  --config-settings=build-dir="$work/build" "$src"
ls "$work"/dist/qent-*.whl
