#!/usr/bin/env bash
# The manual pages as they stand in the source tree (korvel-pipes(7) too),
# which the README tells a reader to open with `man -l man/splitlog.1`: each renders with no
# placeholder left for an install to fill in, and with no warning from man,
# groff or mandoc. Each program's --help holds one column of options, no
# line wider than 80, and the options of its page: those of the usage line
# are the SYNOPSIS's, those it lists are the OPTIONS section's.
#
# Usage: manual_test.sh BIN-DIR SOURCE-DIR
set -euo pipefail
bin=$1 source=$2
programs=(splitlog viewlog drainlog feedlog)

# A check that cannot run is a failure, never a pass.
need() {  # need TOOL PACKAGE
  command -v "$1" >/dev/null || { echo "FAIL: $1 is not installed ($2), so the manual pages cannot be checked"; exit 1; }
}
need man man-db
need groff groff-base
need mandoc mandoc
need col bsdextrautils

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The option names among words read from stdin: each word that begins with
# a dash and a letter, without what follows its name ("--rate=" is --rate),
# one a line, sorted.
option_names() {
  { grep -oE -- '(^|[][ ,|"])--?[A-Za-z][A-Za-z-]*' || true; } | sed -E 's/^[][ ,|"]//' | sort -u
}

# The section SECTION of a page rendered as plain text.
section() {  # section RENDERED SECTION
  awk -v name="$2" '/^[A-Z]/ { inside = ($0 == name); next } inside' "$1"
}

# lint PAGE: the page renders with no placeholder and no warning; it is left
# rendered as plain text in $work/page.
lint() {
  local page=$1 name status warnings left
  name=$(basename "$page")
  MANWIDTH=80 MANPAGER=cat man --warnings -l "$page" >"$work/rendered" 2>"$work/warnings" ||
    fail "man -l $page failed"
  [ ! -s "$work/warnings" ] || fail "man $name: $(cat "$work/warnings")"
  col -b <"$work/rendered" >"$work/page"
  left=$(grep -oE '@[A-Z][A-Z_]*@' "$work/page" | sort -u | tr '\n' ' ' || true)
  [ -z "$left" ] || fail "man -l $page shows $left"
  warnings=$(groff -ww -z -man "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff $name: $warnings"
  status=0
  warnings=$(mandoc -T lint -W warning "$page" 2>&1) || status=$?
  [ "$status" -eq 0 ] && [ -z "$warnings" ] || fail "mandoc $name (status $status): $warnings"
}

# The page of the pipes, which the programs' pages refer to.
if [ -f "$source/man/korvel-pipes.7" ]; then lint "$source/man/korvel-pipes.7"; else fail "man/korvel-pipes.7 is not there"; fi

for program in "${programs[@]}"; do
  page=$source/man/$program.1
  [ -f "$page" ] || { fail "$page is not there"; continue; }
  lint "$page"

  "$bin/$program" --help >"$work/help" || { fail "$program --help failed"; continue; }
  wide=$(awk 'length > 80' "$work/help")
  [ -z "$wide" ] || fail "$program --help is wider than 80: $wide"

  # One column: where each option's text starts, on its line (after two
  # blanks or more) or on the lines that go on with it.
  awk 'BEGIN { RS = "" } /-h, --help/ { print; exit }' "$work/help" >"$work/options"
  columns=$(awk '
    match($0, /^ *[^ ]+( [^ ]+)*  +[^ ]/) { print RLENGTH - 1; next }
    match($0, /^ +[^ -]/) { print RLENGTH - 1 }' "$work/options" | sort -u)
  [ "$(echo "$columns" | wc -l)" -eq 1 ] ||
    fail "$program --help has its options' text at columns $(echo $columns)"

  # The usage line, and the lines that go on with it (indented).
  awk 'NR == 1 { print; next } /^ / && !done { print; next } { done = 1 }' "$work/help" |
    option_names >"$work/help.usage"
  section "$work/page" SYNOPSIS | option_names |
    { grep -vxE -- '-h|--help|-V|--version' || true; } >"$work/page.synopsis"
  diff -u "$work/page.synopsis" "$work/help.usage" >"$work/diff" ||
    fail "the options of $program's usage line are not those of its SYNOPSIS: $(cat "$work/diff")"

  { grep -E '^ +-' "$work/options" || true; } | sed -E 's/^ +//; s/  .*//' |
    option_names >"$work/help.options"
  # The tag of each option in the source, on the line after its .TP.
  awk '/^\.SH/ { inside = ($0 == ".SH OPTIONS"); next } inside && tag { print; tag = 0 }
       inside && /^\.TP/ { tag = 1 }' "$page" | sed 's/\\-/-/g; s/\\f[BIRP]//g' |
    option_names >"$work/page.options"
  diff -u "$work/page.options" "$work/help.options" >"$work/diff" ||
    fail "$program --help lists other options than its OPTIONS: $(cat "$work/diff")"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "manual pages: korvel-pipes and ${programs[*]} read as they stand, and agree with --help"
