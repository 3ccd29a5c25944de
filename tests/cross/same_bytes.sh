#!/usr/bin/env bash
# The feature files of a cross-built tool, run under its emulator, against
# those of the host's tool, byte for byte: the sample images with several
# settings (hard and graded memberships, negative T, rectangular windows, the
# whole image as one window) and benchmark-sized images made from the mosaic.
#
#   tests/cross/same_bytes.sh HOST_QENT TARGET_QENT [EMULATOR WORDS...]
#
# e.g. tests/cross/same_bytes.sh build/QENT build-aarch64/qent/QENT \
#        qemu-aarch64-static -L /usr/aarch64-linux-gnu
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 HOST_QENT TARGET_QENT [EMULATOR WORDS...]" >&2; exit 2; }
host=$1
target=$2
shift 2
emulator=("$@")
src="$(cd "$(dirname "$0")/../.." && pwd)"
ex="$src/examples"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Benchmark-sized images: the mosaic tiled, every other tile mirrored, plus
# seeded noise of one grey level (the benchmark builds its workloads so); the
# mask is tiled the same way, without noise.
python3 - "$ex/mosaic-512.raw" "$ex/mosaic-512-mask.raw" "$work" <<'PY'
import sys
band_path, mask_path, out = sys.argv[1:4]
tile = 512
band = open(band_path, "rb").read()
mask = open(mask_path, "rb").read()
assert len(band) == len(mask) == tile * tile
def tiled(src, size, noise):
    state = 12345
    rows = []
    for y in range(size):
        ty, r = divmod(y, tile)
        row = bytearray()
        for tx in range(size // tile):
            piece = src[r * tile:(r + 1) * tile]
            row += piece[::-1] if (tx + ty) % 2 else piece
        if noise:
            for x in range(size):
                state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
                row[x] = min(255, max(0, row[x] + (state >> 62) % 3 - 1))
        rows.append(bytes(row))
    return b"".join(rows)
for size in (1024, 2048):
    open(f"{out}/band-{size}.raw", "wb").write(tiled(band, size, True))
    open(f"{out}/mask-{size}.raw", "wb").write(tiled(mask, size, False))
PY

# band mask x-size y-size step window-x window-y T
cases=(
  "$ex/1.raw $ex/1m.raw 64 64 16 32 32 1"
  "$ex/1.raw $ex/1m.raw 64 64 11 20 24 3"
  "$ex/1.raw $ex/1m.raw 64 64 1 8 8 0"
  "$ex/1.raw $ex/1m.raw 64 64 3 7 5 40"
  "$ex/1.raw $ex/1m.raw 64 64 5 64 64 255"
  "$ex/1.raw $ex/1m.raw 64 64 2 9 9 -3"
  "$ex/mosaic-512.raw $ex/mosaic-512-mask.raw 512 512 32 32 32 1"
  "$ex/mosaic-512.raw $ex/mosaic-512-mask.raw 512 512 2 16 16 3"
  "$ex/mosaic-512.raw $ex/mosaic-512-mask.raw 512 512 4 32 32 5"
  "$ex/mosaic-512.raw $ex/mosaic-512-mask.raw 512 512 2 16 16 0"
  "$ex/mosaic-512.raw $ex/mosaic-512-mask.raw 512 512 7 24 40 2"
  "$work/band-1024.raw $work/mask-1024.raw 1024 1024 16 32 32 3"
  "$work/band-1024.raw $work/mask-1024.raw 1024 1024 16 32 32 40"
  "$work/band-2048.raw $work/mask-2048.raw 2048 2048 32 64 64 0"
  "$work/band-2048.raw $work/mask-2048.raw 2048 2048 8 32 32 40"
)
failed=0
for c in "${cases[@]}"; do
  read -r band mask x y step wx wy t <<<"$c"
  args=("$mask" "$x" "$y" "$step" "$wx" "$wy" "$t")
  "$host" "$band" "$work/host.txt" "${args[@]}" >"$work/host.out"
  "${emulator[@]}" "$target" "$band" "$work/target.txt" "${args[@]}" >"$work/target.out"
  name="$(basename "$band") ${args[*]:1}"
  # The console text names the results path: compare it with the name
  # replaced.
  sed -i "s|$work/target.txt|$work/host.txt|" "$work/target.out"
  if cmp -s "$work/host.txt" "$work/target.txt" && cmp -s "$work/host.out" "$work/target.out"; then
    echo "same bytes: $name ($(wc -c <"$work/host.txt") bytes)"
  else
    echo "DIFFERENT: $name"
    failed=1
  fi
  rm -f "$work/host.txt" "$work/target.txt"
done
exit "$failed"
