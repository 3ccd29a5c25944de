# Sourced by the test scripts that need a tool the machine may lack:
# qent_skip REASON prints REASON (what is missing and the Debian packages
# that bring it) and exits 77, which CTest counts as skipped, or 1 with
# QENT_REQUIRE_TOOLS=1.  Under CTest it also leaves REASON in the file
# QENT_SKIP_NOTE names, which the test command prints after its summary
# (tests/tools/skip_notes.cmake).
qent_skip() {
  echo "$1"
  [ "${QENT_REQUIRE_TOOLS:-0}" = 1 ] && exit 1
  if [ -n "${QENT_SKIP_NOTE:-}" ]; then
    mkdir -p "$(dirname "$QENT_SKIP_NOTE")"
    printf '%s\n' "$1" >"$QENT_SKIP_NOTE"
  fi
  exit 77
}
