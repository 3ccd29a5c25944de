#!/usr/bin/env bash
# Runs examples/batch_png.sh, directly as the documentation does (it must be
# executable), on PNG files made from the sample rasters (one
# with a space and a quote in its name) and checks that every feature file
# equals the one the tool writes from the RAW raster itself, with the given
# mask and with the generated all-zero mask, and that a failing image is
# reported without stopping the others.
#
# usage: batch_png_test.sh QENT SOURCE_DIR WORK_DIR
#
# Exits 77 (skipped) without ImageMagick, unless QENT_REQUIRE_TOOLS=1, which
# makes that a failure.
set -euo pipefail

qent=$1
src=$2
work=$3

source "$src/tests/tools/skip.sh"
if ! command -v identify >/dev/null || ! command -v convert >/dev/null; then
  qent_skip "ImageMagick (convert, identify) not found (Debian: imagemagick)"
fi

rm -rf "$work"
mkdir -p "$work/png" "$work/expected"
export QENT=$qent
batch=$src/examples/batch_png.sh
odd="it's a test"

# Committed executable, so that a clone runs it as documented.
if command -v git >/dev/null && git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  mode=$(git -C "$src" ls-files -s examples/batch_png.sh | cut -d' ' -f1)
  [ "$mode" = 100755 ] || { echo "examples/batch_png.sh is committed as mode $mode, not 100755"; exit 1; }
fi

# Help asked for is a success, on standard output; a wrong call is status 2
# with the same lines on standard error.
for ask in -h --help; do
  "$batch" "$ask" >"$work/help.out" 2>"$work/help.err" ||
    { echo "batch_png.sh $ask exited $?"; exit 1; }
  grep -q "^usage: batch_png.sh " "$work/help.out" && [ ! -s "$work/help.err" ] ||
    { echo "batch_png.sh $ask did not print its usage on standard output alone"; exit 1; }
done
for wrong in "-x $work/png $work/out" "$work/png"; do
  status=0
  # shellcheck disable=SC2086
  "$batch" $wrong >"$work/wrong.out" 2>"$work/wrong.err" || status=$?
  [ "$status" -eq 2 ] && [ ! -s "$work/wrong.out" ] && grep -q "^usage: batch_png.sh " "$work/wrong.err" ||
    { echo "batch_png.sh $wrong: status $status, not 2 with its usage on standard error"; exit 1; }
done

convert -size 64x64 -depth 8 "gray:$src/examples/1.raw" "$work/png/$odd.png"
convert -size 64x64 -depth 8 "gray:$src/examples/1m.raw" "$work/png/mask.PNG"

# The PNG round trip is lossless, so the features are the RAW file's.
"$qent" "$src/examples/1.raw" "$work/expected/with_mask.txt" "$src/examples/1m.raw" \
  64 64 8 16 16 3 >/dev/null
head -c 4096 /dev/zero >"$work/zeros.raw"
"$qent" "$src/examples/1.raw" "$work/expected/zero_mask.txt" "$work/zeros.raw" \
  64 64 16 32 32 1 >/dev/null

"$batch" -m "$src/examples/1m.raw" -s 8 -w 16 -t 3 "$work/png" "$work/out mask"
cmp "$work/expected/with_mask.txt" "$work/out mask/${odd}_features.txt"
[ -f "$work/out mask/mask_features.txt" ]

"$batch" "$work/png" "$work/out zeros"
cmp "$work/expected/zero_mask.txt" "$work/out zeros/${odd}_features.txt"

# Folders given with trailing slashes: the paths printed read DIR/NAME.
"$batch" "$work/png/" "$work/out slash//" >"$work/slash.out"
grep -qxF "$odd: 64 x 64 -> $work/out slash/${odd}_features.txt" "$work/slash.out" ||
  { cat "$work/slash.out"; echo "the output path is not DIR/NAME"; exit 1; }
cmp "$work/expected/zero_mask.txt" "$work/out slash/${odd}_features.txt"

# An image smaller than the window fails; the others are still written.
convert -size 16x16 xc:gray50 "$work/png/small.png"
status=0
"$batch" "$work/png" "$work/out small" 2>"$work/small.err" || status=$?
[ "$status" -eq 1 ] || { echo "expected status 1, got $status"; exit 1; }
grep -q "^small: QENT failed with status 253" "$work/small.err"
[ ! -e "$work/out small/small_features.txt" ]
cmp "$work/expected/zero_mask.txt" "$work/out small/${odd}_features.txt"

# A directory without PNG files is an error, not a silent success.
mkdir "$work/empty"
if "$batch" "$work/empty" "$work/out empty" 2>/dev/null; then
  echo "an empty directory was accepted"
  exit 1
fi
echo "batch_png example passed"
