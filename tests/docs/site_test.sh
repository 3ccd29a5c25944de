#!/usr/bin/env bash
# The documentation site as a user builds it, checked in a real browser:
# a fresh virtual environment with the package and its docs extra (as
# `pip install "SOURCE_DIR[docs]"`; the wheel of the test python_wheel), the
# README's build command (`sphinx-build -W`: a warning or a failing gallery
# script fails it) into WORK_DIR/html, then tests/docs/browser_check.py,
# which serves the site on 127.0.0.1 and opens it in the system's headless
# Chromium; its screenshots are kept in WORK_DIR/screenshots.  The build
# runs with an empty temporary directory of its own, which it must leave
# empty, and no gallery page may show a warning.  Skipped (77) without
# Chromium (Debian: chromium) or a Python that makes virtual environments,
# unless QENT_REQUIRE_TOOLS=1.
#
# usage: site_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail

src=$1
work=$2
chromium=${QENT_CHROMIUM:-/usr/bin/chromium}
source "$src/tests/python/venv.sh"
[ -x "$chromium" ] || qent_skip "no $chromium (Debian: chromium)"

mkdir -p "$work"
# playwright drives the installed Chromium; it never fetches a browser.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
qent_venv "$work/venv" "$(qent_package "$src" docs)"
rm -rf "$work/html" "$work/doctrees" "$work/screenshots" "$work/tmp"
cd "$work"
# The build, gallery scripts included, has an empty temporary directory of
# its own and must leave it empty: a script that runs at every build leaves
# nothing behind on the machine.
mkdir "$work/tmp"
TMPDIR=$work/tmp MPLCONFIGDIR=$work/mpl "$work/venv/bin/sphinx-build" -W --keep-going -q -b html \
  -d "$work/doctrees" "$src/docs" "$work/html"
if [ -n "$(ls -A "$work/tmp")" ]; then
  echo "the documentation build left files in its temporary directory ($work/tmp):"
  ls -lA "$work/tmp"
  exit 1
fi
# No gallery script prints a warning into its page (a port already in
# use, a deprecated call).
if grep -HoE "[A-Za-z]+Warning: [^<]{0,100}" "$work"/html/auto_examples/*.html; then
  echo "gallery pages show warnings"
  exit 1
fi
"$python" "$src/tests/docs/browser_check.py" "$work/html" "$work/screenshots" "$chromium"
