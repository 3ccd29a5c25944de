#!/usr/bin/env bash
# Runs every PNG file of a directory through ImageMagick and QENT: each image
# becomes an 8-bit greyscale RAW raster of its own size, and QENT writes its
# feature file, NAME_features.txt, into the output directory.
#
# usage: batch_png.sh [-h] [-m MASK.raw] [-s STEP] [-w WINDOW] [-t T] PNG_DIR OUT_DIR
#
#   -m MASK.raw  class mask for every image (all images must then have its
#                size); without it each image gets an all-zero mask, so every
#                window's class is 0
#   -s STEP      grid step in pixels (default 16)
#   -w WINDOW    side of the square window in pixels (default 32)
#   -t T         fuzzification parameter (default 1)
#   -h, --help   these lines
#
# The tool is QENT on the PATH, or the program that $QENT names.  An image
# that fails (unreadable, smaller than the window, ...) is reported and the
# others still run; the script then exits with status 1.
set -euo pipefail

# The usage lines above: asked for (-h, --help), on standard output with
# status 0; after a wrong call, on standard error with status 2.
usage() {
  if [ "$1" -eq 0 ]; then
    sed -n 's/^# \{0,1\}//; 6,14p' "$0"
  else
    sed -n 's/^# \{0,1\}//; 6,14p' "$0" >&2
  fi
  exit "$1"
}
[ "${1:-}" != --help ] || usage 0

qent=${QENT:-QENT}
mask=
step=16
window=32
t=1
while getopts "m:s:w:t:h" opt; do
  case $opt in
    m) mask=$OPTARG ;;
    s) step=$OPTARG ;;
    w) window=$OPTARG ;;
    t) t=$OPTARG ;;
    h) usage 0 ;;
    *) usage 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 2 ] || usage 2
# Without their trailing slashes, so that paths read DIR/NAME.
without_slash() {
  local path=$1
  while [ "${#path}" -gt 1 ] && [ "${path%/}" != "$path" ]; do path=${path%/}; done
  printf '%s' "$path"
}
png_dir=$(without_slash "$1")
out_dir=$(without_slash "$2")

for tool in convert identify; do
  command -v "$tool" >/dev/null || { echo "batch_png.sh: $tool (ImageMagick) not found" >&2; exit 1; }
done
command -v "$qent" >/dev/null || { echo "batch_png.sh: $qent not found (set QENT)" >&2; exit 1; }
[ -z "$mask" ] || [ -f "$mask" ] || { echo "batch_png.sh: no mask file $mask" >&2; exit 1; }

shopt -s nullglob nocaseglob
pngs=("$png_dir"/*.png)
shopt -u nocaseglob
[ ${#pngs[@]} -gt 0 ] || { echo "batch_png.sh: no PNG files in $png_dir" >&2; exit 1; }

mkdir -p "$out_dir"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=0
for png in "${pngs[@]}"; do
  name=$(basename "$png")
  name=${name%.*}
  raw=$scratch/$name.raw
  # [0]: the first frame only, should the file hold more than one.
  if ! size=$(identify -format '%w %h' "${png}[0]") ||
     ! convert "${png}[0]" -depth 8 "gray:$raw"; then
    echo "$name: ImageMagick cannot read $png" >&2
    failed=1
    continue
  fi
  read -r width height <<<"$size"

  image_mask=$mask
  if [ -z "$image_mask" ]; then
    image_mask=$scratch/$name-mask.raw
    head -c $((width * height)) /dev/zero >"$image_mask"
  fi

  features=$out_dir/${name}_features.txt
  status=0
  "$qent" "$raw" "$features" "$image_mask" "$width" "$height" "$step" "$window" "$window" "$t" \
    >"$scratch/$name.log" || status=$?
  if [ "$status" -eq 0 ]; then
    echo "$name: $width x $height -> $features"
  else
    echo "$name: QENT failed with status $status:$(tr '\n' ' ' <"$scratch/$name.log")" >&2
    failed=1
  fi
  rm -f "$raw" "$scratch/$name-mask.raw"
done
exit "$failed"
