#!/usr/bin/env bash
# Every sh and Python snippet of the README, the getting-started page and the
# Python guide, run as written from a scratch copy of the repository's root
# (tests/docs/snippets.py), in the virtual environment that the test
# python_package_venv installed the package in (its fixture), beside the
# package's pytest suite.  Skipped (77)
# without that environment or without ImageMagick, unless
# QENT_REQUIRE_TOOLS=1.
#
# usage: snippets_test.sh SOURCE_DIR WORK_DIR VENV_DIR
set -euo pipefail

src=$(cd "$1" && pwd)
work=$2
venv=$3
source "$src/tests/tools/skip.sh"
[ -x "$venv/bin/python" ] ||
  qent_skip "no virtual environment $venv (the test python_package_venv makes it; Debian: python3-venv)"
command -v convert >/dev/null || qent_skip "ImageMagick (convert) not found (Debian: imagemagick)"
rm -rf "$work"
mkdir -p "$work"
"$venv/bin/python" "$src/tests/docs/snippets.py" "$src" "$work" "$venv"
