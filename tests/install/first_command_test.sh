#!/usr/bin/env bash
# The README's first command (build the tool, run it on the sample) on a
# machine without GoogleTest: it is taken from the README's first sh block
# and run as written from a scratch copy of the repository's root, with
# find_package(GTest) disabled and the build directory in WORK_DIR.  The tool
# must build and write the sample's feature file, configure must say in one
# line that the unit tests are off and which package turns them on, and the
# test command of that build must fail saying the same instead of passing on
# no tests; and a skipped test's reason is printed after the summary.
#
# usage: first_command_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail

src=$(cd "$1" && pwd)
work=$2
rm -rf "$work"
mkdir -p "$work/root"
work=$(cd "$work" && pwd)
root=$work/root
# The repository's top-level entries, but a build directory of its own.
for entry in "$src"/* "$src"/.[!.]*; do
  case $(basename "$entry") in build | build-* | .git | .venv) continue ;; esac
  ln -s "$entry" "$root/"
done

command=$(awk '/^```sh$/ { getline; print; exit }' "$src/README.md")
case $command in
  "cmake -S . -B build && cmake --build build -j && build/QENT "*) ;;
  *) echo "the README's first command is no longer the expected build-and-run: $command"; exit 1 ;;
esac
# GoogleTest hidden; the build's parallelism bounded (the README's bare -j
# is unbounded).
command=${command/"cmake -S . -B build"/"cmake -S . -B build -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"}
command=${command/"--build build -j "/"--build build -j${QENT_TEST_JOBS:-4} "}
echo "$command"
(cd "$root" && bash -c "$command") >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }

notes=$(grep -c 'GoogleTest not found: the unit tests are off (Debian: libgtest-dev turns them on)' "$work/out" || true)
[ "$notes" = 1 ] || { cat "$work/out"; echo "configure printed the tests-off line $notes times, not once"; exit 1; }
grep -q "^File build/1_features.txt created successfully" "$work/out" || { cat "$work/out"; echo "the tool did not report success"; exit 1; }
[ "$(head -n 2 "$root/build/1_features.txt" | tr '\n' ' ')" = "9 257 " ] ||
  { echo "build/1_features.txt does not start with 9 windows of 257 values"; exit 1; }

# The test command of that build: a failure that says why.
if ctest --test-dir "$root/build" --output-on-failure -R unit_tests >"$work/ctest.out" 2>&1; then
  cat "$work/ctest.out"
  echo "ctest passed without GoogleTest"
  exit 1
fi
grep -q 'libgtest-dev' "$work/ctest.out" || { cat "$work/ctest.out"; echo "ctest did not name libgtest-dev"; exit 1; }

# A skipped test's reason follows the summary: the site's test skips at once
# without its browser.
env -u QENT_REQUIRE_TOOLS QENT_CHROMIUM=/nonexistent/chromium \
  ctest --test-dir "$root/build" -R '^docs_site$' >"$work/skip.out" 2>&1 ||
  { cat "$work/skip.out"; echo "ctest failed on a skipped test"; exit 1; }
sed -n '/^Skipped, and why:$/,$p' "$work/skip.out" | grep -qx '  docs_site: no /nonexistent/chromium (Debian: chromium)' ||
  { cat "$work/skip.out"; echo "no reason for the skipped test after the summary"; exit 1; }
echo "the tool builds and runs without GoogleTest; configure and ctest say the unit tests are off"

