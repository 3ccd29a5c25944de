#!/usr/bin/env bash
# `pip wheel SOURCE_DIR` builds a wheel, which installs into another fresh
# virtual environment and works there, away from the source tree: the
# package imports from the environment and computes the sample's features.
# Run by CI only, where a missing venv or pip is a failure.
#
# usage: wheel_check.sh SOURCE_DIR WORK_DIR
set -euo pipefail

src=$(cd "$1" && pwd)
work=$2
python_from=${QENT_VENV_PYTHON:-python3}

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
source "$src/tests/python/venv.sh"
QENT_REQUIRE_TOOLS=1  # for qent_venv
"$python_from" -m venv "$work/build-venv"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-8}
"$work/build-venv/bin/python" -m pip wheel --quiet --disable-pip-version-check \
  --no-deps -w "$work/wheels" "$src"
wheel=$(ls "$work"/wheels/qent-*.whl)
echo "built $(basename "$wheel")"
qent_venv "$work/use-venv" "$wheel"
cd "$work"
"$python" - "$src/examples" <<'PY'
import sys
from pathlib import Path

import qent

examples = Path(sys.argv[1])
band = qent.read_raw(examples / "1.raw", (64, 64))
mask = qent.read_raw(examples / "1m.raw", (64, 64))
f = qent.window_features(band, mask, window=32, step=16, fuzziness=1)
qent.write_features("1_features.txt", f)
assert Path(qent.__file__).resolve().is_relative_to(Path(sys.prefix).resolve()), qent.__file__
assert f.histograms.shape == (3, 3, 256), f.histograms.shape
from importlib.metadata import version
assert version("qent") == qent.__version__, (version("qent"), qent.__version__)
print("wheel works:", qent.__file__)
PY
