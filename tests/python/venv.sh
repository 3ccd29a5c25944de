# Sourced by the test scripts that need the qent package: qent_venv DIR
# REQUIREMENT makes a fresh virtual environment in DIR and installs
# REQUIREMENT (a path, or a path with extras) into it with pip's normal build
# isolation (the build requirements come from the package
# index); it then sets `python` to the environment's interpreter.  Where
# python3 cannot make a virtual environment with pip it exits 77 (skipped),
# or 1 with QENT_REQUIRE_TOOLS=1.  QENT_VENV_PYTHON names the interpreter to
# make it from (default python3).  Further arguments go to pip install.
# Nothing is byte-compiled at install (a third of the time of installing
# the docs' extra): the interpreter compiles what it imports, as it runs.
source "$(dirname "${BASH_SOURCE[0]}")/../tools/skip.sh"

# A fresh virtual environment with pip in DIR; sets `python`.
qent_fresh_venv() {
  local dir=$1 from=${QENT_VENV_PYTHON:-python3}
  command -v "$from" >/dev/null || qent_skip "no $from (Debian: python3 python3-venv)"
  rm -rf "$dir"
  "$from" -m venv "$dir" >/dev/null 2>&1 ||
    qent_skip "$from cannot make a virtual environment (Debian: python3-venv)"
  python=$dir/bin/python
  "$python" -m pip --version >/dev/null 2>&1 || qent_skip "no pip in the virtual environment (Debian: python3-venv python3-pip)"
}

qent_venv() {
  local dir=$1 requirement=$2
  shift 2
  qent_fresh_venv "$dir"
  CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-8} \
    "$python" -m pip install --quiet --disable-pip-version-check --no-compile "$@" "$requirement"
}

# The package to install with EXTRAS, from SOURCE_DIR: the wheel that the
# test python_wheel built from it (wheel_build.sh; CTest names its folder in
# QENT_WHEEL_DIR), or else the source itself, which pip then builds.  The
# wheel is what `pip install SOURCE_DIR` builds and installs; the tests that
# install the package share it instead of compiling the extension each.
qent_package() {
  local src=$1 extras=$2 wheel
  wheel=$(ls "${QENT_WHEEL_DIR:-/nonexistent}"/qent-*.whl 2>/dev/null | head -n 1 || true)
  printf '%s[%s]' "${wheel:-$src}" "$extras"
}

# The set-up of the example tests, called with EXTRAS and the test's own
# arguments (QENT SOURCE_DIR WORK_DIR): qent_example_venv EXTRAS "$@" sets
# `src` and `work`, empties WORK_DIR, makes WORK_DIR/venv with the package
# and EXTRAS installed (qent_venv, which may exit 77 or 1) and changes to
# WORK_DIR.
qent_example_venv() {
  local extras=$1
  src=$3
  work=$4
  rm -rf "$work"
  mkdir -p "$work"
  qent_venv "$work/venv" "$(qent_package "$src" "$extras")"
  cd "$work"
}
