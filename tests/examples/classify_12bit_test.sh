#!/usr/bin/env bash
# Runs examples/classify_12bit.py (the mosaic at 12 bits with seeded noise,
# FuzzyLBP at radius 1 and radii 1, 2, 3, and the 8-bit rescaled image) and
# checks that it prints its four accuracies, each far above chance (three
# classes, about 0.4), and the same lines when run again (seeded noise).
#
# usage: classify_12bit_test.sh QENT SOURCE_DIR WORK_DIR
#
# The package and scikit-learn are installed into a fresh virtual
# environment in WORK_DIR (pip install "SOURCE_DIR[examples]"); skipped (77)
# where none can be made, unless QENT_REQUIRE_TOOLS=1 (see
# tests/python/venv.sh).
set -euo pipefail

source "$2/tests/python/venv.sh"
qent_example_venv examples "$@"  # sets src and work, and changes to work
"$python" "$src/examples/classify_12bit.py" | tee "$work/run1.out"
[ "$(grep -c '^accuracy ' "$work/run1.out")" = 4 ] || { echo "not four accuracy lines"; exit 1; }
sed -n 's/^accuracy [^:]*: \([0-9.]*\) .*$/\1/p' "$work/run1.out" | while read -r a; do
  awk -v a="$a" 'BEGIN { exit !(a >= 0.85) }' || { echo "accuracy $a below 0.85"; exit 1; }
done
"$python" "$src/examples/classify_12bit.py" > "$work/run2.out"
cmp "$work/run1.out" "$work/run2.out" || { echo "a second run printed other lines"; exit 1; }
echo "classify_12bit example passed"
