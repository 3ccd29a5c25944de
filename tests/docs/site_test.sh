#!/usr/bin/env bash
# The documentation site as a user builds it, checked in a real browser:
# a fresh virtual environment with `pip install "SOURCE_DIR[docs]"`, the
# README's build command (`sphinx-build -W`: a warning or a failing gallery
# script fails it) into WORK_DIR/html, then tests/docs/browser_check.py,
# which serves the site on 127.0.0.1 and opens it in the system's headless
# Chromium; its screenshots are kept in WORK_DIR/screenshots.  Skipped (77)
# without Chromium (Debian: chromium) or a Python that makes virtual
# environments, unless QENT_REQUIRE_TOOLS=1.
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
qent_venv "$work/venv" "$src[docs]" --config-settings=build-dir="$work/build"
rm -rf "$work/html" "$work/doctrees" "$work/screenshots"
cd "$work"
MPLCONFIGDIR=$work/mpl "$work/venv/bin/sphinx-build" -W --keep-going -q -b html \
  -d "$work/doctrees" "$src/docs" "$work/html"
"$python" "$src/tests/docs/browser_check.py" "$work/html" "$work/screenshots" "$chromium"
