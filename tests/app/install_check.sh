#!/bin/sh
# An install into a scratch prefix puts the three programs into bin/ and the
# manual page into share/man/man1/; the page renders without a warning and
# has the sections a reader looks for.
#   install_check.sh CMAKE BUILD_DIR
set -eu
cmake=$1
build=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "$*" >&2
  exit 1
}
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
for program in ldapmaint cdxverify mkldapext; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not installed"
done
"$prefix/bin/ldapmaint" --version | grep -q '^ldapmaint (Tessaly) [0-9]' || fail "the installed ldapmaint does not run"
page="$prefix/share/man/man1/ldapmaint.1"
[ -f "$page" ] || fail "share/man/man1/ldapmaint.1 is not installed"
command -v man >/dev/null || fail "man is missing (Debian: man-db)"
for width in 80 60; do
  warnings=$(MANWIDTH=$width man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "the page renders with warnings at width $width: $warnings"
done
rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES ENVIRONMENT EXAMPLES; do
  printf '%s\n' "$rendered" | grep -qx "$section" || fail "the page has no section $section"
done
for word in --check --help --version TEMP TMP 75; do
  printf '%s\n' "$rendered" | grep -q -- "$word" || fail "the page does not mention $word"
done
