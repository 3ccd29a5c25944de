#!/usr/bin/env bash
# Builds the project, installs it into a scratch prefix and uses the installed
# tree the way a user would: the tool runs, man renders its page without a
# warning, and small C and C++ programs build against the library through
# find_package(qent) and through pkg-config, and run.
#
# usage: install_test.sh SOURCE_DIR WORK_DIR [cmake configure options...]
#
# Exits 77 (skipped) when a tool it needs is missing, unless
# QENT_REQUIRE_TOOLS=1, which turns that into a failure.
set -euo pipefail

src=$(cd "$1" && pwd)
work=$2
shift 2

: "${CC:=cc}"
: "${CXX:=c++}"
source "$src/tests/tools/skip.sh"
missing=()
for tool in cmake "$CC" "$CXX" pkg-config man; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[ ${#missing[@]} -eq 0 ] ||
  qent_skip "${missing[*]} not found (Debian: cmake gcc g++ pkg-config man-db)"

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix=$work/prefix

step() { printf '\n== %s\n' "$*"; }

# Configured for one prefix, installed into another: both the CMake package
# and qent.pc have to find the tree where it actually is.
step "build and install"
cmake -S "$src" -B "$work/build" -DQENT_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_INSTALL_PREFIX="$work/configured-prefix" "$@"
cmake --build "$work/build" -j"$(nproc)"
cmake --install "$work/build" --prefix "$prefix"

step "installed files"
for f in bin/QENT include/qent/raster.h include/qent/features.h include/qent/wavelet.h \
         include/qent/status.h include/qent/feature_file.h \
         share/man/man1/QENT.1; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
# Installed flat, features.h would hide the C library's <features.h> from
# every program that has the include directory on its path.
[ ! -e "$prefix/include/features.h" ] || { echo "header installed outside include/qent"; exit 1; }
pc=$(find "$prefix" -name qent.pc)
config=$(find "$prefix" -name qentConfig.cmake)
if [ -z "$pc" ] || [ -z "$config" ]; then echo "package files missing"; exit 1; fi
[ -n "$(find "$prefix" -name qentConfigVersion.cmake)" ] || { echo "version file missing"; exit 1; }
ls "$(dirname "$pc")/.."/libqent.*

step "the installed tool"
out=$("$prefix/bin/QENT" "$src/examples/1.raw" "$work/1_features.txt" "$src/examples/1m.raw" \
  64 64 16 32 32 1)
grep -q "created successfully" <<<"$out"
[ "$(head -n 2 "$work/1_features.txt" | tr '\n' ' ')" = "9 257 " ]
[ "$(wc -l <"$work/1_features.txt")" -eq 11 ]

step "man page"
MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/QENT.1" >"$work/man.txt" 2>"$work/man.err"
if [ -s "$work/man.err" ]; then
  cat "$work/man.err"
  exit 1
fi
grep -q "EXIT STATUS" "$work/man.txt"
# man finds the page under the installed tree's man directory by its name.
[ "$(man -w -M "$prefix/share/man" QENT)" = "$prefix/share/man/man1/QENT.1" ]

step "find_package consumer"
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX"
cmake --build "$work/consumer"
"$work/consumer/consumer_c" "$work/c_features.txt"
"$work/consumer/consumer_cpp" "$work/cmake_features.txt"
# A C-only project: the C compiler links, and the package has to bring the
# C++ runtime a static library needs.
cmake -S "$src/tests/install/consumer" -B "$work/consumer-c" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$CC" -DCONSUMER_CXX=OFF
cmake --build "$work/consumer-c"
"$work/consumer-c/consumer_c" "$work/c_only_features.txt"

step "pkg-config consumer"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
cflags=$(pkg-config --cflags qent)
libs=$(pkg-config --libs qent)
libdir=$(pkg-config --variable=libdir qent)
echo "cflags: $cflags"
echo "libs: $libs"
case " $cflags " in
  *"/include/qent "*) echo "qent.pc puts include/qent on the path"; exit 1 ;;
esac
# shellcheck disable=SC2086  # the flags are words
"$CC" -std=c99 -Wall -Wextra -pedantic -Werror "$src/tests/install/consumer/consumer.c" \
  -o "$work/pc_consumer_c" $cflags $libs -Wl,-rpath,"$libdir"
# shellcheck disable=SC2086
"$CXX" -std=c++17 -Wall -Wextra -pedantic -Werror "$src/tests/install/consumer/consumer.cpp" \
  -o "$work/pc_consumer_cpp" $cflags $libs -Wl,-rpath,"$libdir"
"$work/pc_consumer_c" "$work/pc_features.txt"
"$work/pc_consumer_cpp" "$work/pc_features.txt"

step "install test passed"
