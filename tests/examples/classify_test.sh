#!/usr/bin/env bash
# Runs the mosaic's feature extraction and examples/classify.py on it, and
# checks that the classifier does far better than chance (three classes) and
# that the picture is a PNG.
#
# usage: classify_test.sh QENT SOURCE_DIR WORK_DIR
#
# Exits 77 (skipped) when no Python with numpy, scikit-learn and matplotlib
# is found, unless QENT_REQUIRE_TOOLS=1, which makes that a failure.
# QENT_PYTHON names the interpreter to use.
set -euo pipefail

qent=$1
src=$2
work=$3

python=
for candidate in ${QENT_PYTHON:-} python3 /usr/bin/python3; do
  if command -v "$candidate" >/dev/null &&
     "$candidate" -c 'import numpy, sklearn, matplotlib' 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [ -z "$python" ]; then
  echo "no python3 with numpy, sklearn and matplotlib"
  [ "${QENT_REQUIRE_TOOLS:-0}" = 1 ] && exit 1
  exit 77
fi

rm -rf "$work"
mkdir -p "$work"
# The README's command: 32 by 32 windows side by side, T 1.
"$qent" "$src/examples/mosaic-512.raw" "$work/mosaic_features.txt" \
  "$src/examples/mosaic-512-mask.raw" 512 512 32 32 32 1
MPLCONFIGDIR=$work/mpl "$python" "$src/examples/classify.py" "$work/mosaic_features.txt" \
  --picture "$work/classify.png" | tee "$work/classify.out"

accuracy=$(sed -n 's/^accuracy: \([0-9.]*\)$/\1/p' "$work/classify.out")
[ -n "$accuracy" ] || { echo "no accuracy line"; exit 1; }
# Chance is about 0.4 (the largest class's share); require well above it.
awk -v a="$accuracy" 'BEGIN { exit !(a >= 0.8) }' || { echo "accuracy $accuracy below 0.8"; exit 1; }
[ "$(head -c 8 "$work/classify.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  { echo "classify.png is not a PNG"; exit 1; }
echo "classify example passed: accuracy $accuracy"
