#!/usr/bin/env bash
# Runs examples/classify.py on the mosaic with the qent package, and checks
# that the classifier does far better than chance (three classes), that the
# picture is a PNG, and that a PNG of the mosaic (read through Pillow) gives
# the same result as its RAW raster.
#
# usage: classify_test.sh QENT SOURCE_DIR WORK_DIR
#
# The package, scikit-learn, matplotlib and Pillow are installed into a fresh
# virtual environment in WORK_DIR (pip install "SOURCE_DIR[examples]");
# skipped (77) where none can be made, unless QENT_REQUIRE_TOOLS=1 (see
# tests/python/venv.sh).
set -euo pipefail

source "$2/tests/python/venv.sh"
qent_example_venv examples "$@"  # sets src and work, and changes to work
# The README's command: 32 by 32 windows side by side, T 1; the picture's
# folder does not exist yet.
MPLCONFIGDIR=$work/mpl "$python" "$src/examples/classify.py" \
  "$src/examples/mosaic-512.raw" "$src/examples/mosaic-512-mask.raw" --shape 512 512 \
  --picture "$work/pictures/classify.png" | tee "$work/classify.out"

accuracy=$(sed -n 's/^accuracy: \([0-9.]*\)$/\1/p' "$work/classify.out")
[ -n "$accuracy" ] || { echo "no accuracy line"; exit 1; }
# Chance is about 0.4 (the largest class's share); require well above it.
awk -v a="$accuracy" 'BEGIN { exit !(a >= 0.8) }' || { echo "accuracy $accuracy below 0.8"; exit 1; }
[ "$(head -c 8 "$work/pictures/classify.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  { echo "classify.png is not a PNG"; exit 1; }

# A picture whose folder cannot be made is refused before the work.
touch "$work/a-file"
status=0
MPLCONFIGDIR=$work/mpl "$python" "$src/examples/classify.py" \
  "$src/examples/mosaic-512.raw" "$src/examples/mosaic-512-mask.raw" --shape 512 512 \
  --picture "$work/a-file/classify.png" >"$work/bad.out" 2>"$work/bad.err" || status=$?
[ "$status" -eq 2 ] && grep -q "cannot make its folder" "$work/bad.err" && [ ! -s "$work/bad.out" ] ||
  { cat "$work/bad.out" "$work/bad.err"; echo "a bad --picture path was not refused first (status $status)"; exit 1; }

# The same mosaic as PNG files.
"$python" - "$src/examples" <<'PY'
import sys
from PIL import Image
import qent
for name in ("mosaic-512", "mosaic-512-mask"):
    Image.fromarray(qent.read_raw(f"{sys.argv[1]}/{name}.raw", (512, 512))).save(f"{name}.png")
PY
MPLCONFIGDIR=$work/mpl "$python" "$src/examples/classify.py" mosaic-512.png mosaic-512-mask.png \
  --picture "$work/classify-png.png" > "$work/classify-png.out"
sed -i '$d' "$work/classify.out" "$work/classify-png.out"  # the picture lines differ
cmp "$work/classify.out" "$work/classify-png.out" || { echo "PNG and RAW results differ"; exit 1; }
echo "classify example passed: accuracy $accuracy"
