#!/usr/bin/env bash
# The Python package as its users install it: a fresh virtual environment,
# `pip install SOURCE_DIR[test]` with pip's normal build isolation (the build
# requirements come from the package index), then pytest on python/tests.
#
# usage: pytest_venv.sh QENT SOURCE_DIR WORK_DIR
#
# Exits 77 (skipped) when python3 cannot make a virtual environment with pip,
# unless QENT_REQUIRE_TOOLS=1, which makes that a failure.  QENT_VENV_PYTHON
# names the interpreter to make it from (default python3).
set -euo pipefail

qent=$1
src=$2
work=$3
python=${QENT_VENV_PYTHON:-python3}

skip() {
  echo "$*"
  [ "${QENT_REQUIRE_TOOLS:-0}" = 1 ] && exit 1
  exit 77
}

command -v "$python" >/dev/null || skip "no $python"
mkdir -p "$work"
rm -rf "$work/venv"
"$python" -m venv "$work/venv" >/dev/null 2>&1 || skip "$python cannot make a virtual environment (Debian: python3-venv)"
venv_python=$work/venv/bin/python
"$venv_python" -m pip --version >/dev/null 2>&1 || skip "no pip in the virtual environment"

# The CMake build of the extension is kept in WORK_DIR/build between runs,
# so that a second run compiles only what changed.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-8}
"$venv_python" -m pip install --quiet --disable-pip-version-check \
  --config-settings=build-dir="$work/build" "$src[test]"

cd "$work"
QENT_EXE=$qent "$venv_python" -m pytest -q -p no:cacheprovider "$src/python/tests"
