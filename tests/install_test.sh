#!/usr/bin/env bash
# The installed suite as a user meets it: `cmake --install` into a fresh
# prefix, each installed program's --help and --version, each installed
# manual page rendered without a warning, and the example service unit
# checked by systemd against the installed program and pages.
#
# Usage: install_test.sh BUILD-DIR SOURCE-DIR VERSION
set -euo pipefail
build=$1 source=$2 version=$3
programs=(splitlog viewlog drainlog feedlog)

# A check that cannot run is a failure, never a pass.
need() {  # need TOOL PACKAGE WHAT
  command -v "$1" >/dev/null || { echo "FAIL: $1 is not installed ($2), so $3 cannot be checked"; exit 1; }
}
need man man-db "the manual pages"
need groff groff-base "the manual pages"
need col bsdextrautils "the manual pages"
need systemd-analyze systemd "the example service unit"
[ -c /dev/full ] && [ -w /dev/full ] ||
  { echo "FAIL: /dev/full cannot be written to, so a help text that cannot be written cannot be checked"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi

for program in "${programs[@]}"; do
  bin=$prefix/bin/$program
  [ -x "$bin" ] || { fail "$bin is not installed"; continue; }

  # The help text: status 0, on standard output only, and naming the program.
  status=0
  "$bin" --help >"$work/out" 2>"$work/err" </dev/null || status=$?
  [ "$status" -eq 0 ] || fail "$program --help: status $status"
  [ -s "$work/err" ] && fail "$program --help wrote to stderr: $(cat "$work/err")"
  first=$(head -n 1 "$work/out")
  [[ $first == "Usage: $program "* ]] || fail "$program --help: first line '$first'"
  grep -q -- '--version' "$work/out" || fail "$program --help does not list --version"
  grep -q $'\r' "$work/out" && fail "$program --help has CR line ends"

  # The version: the GNU first line, nothing else.
  status=0
  "$bin" --version >"$work/out" 2>"$work/err" </dev/null || status=$?
  [ "$status" -eq 0 ] || fail "$program --version: status $status"
  [ -s "$work/err" ] && fail "$program --version wrote to stderr: $(cat "$work/err")"
  expected="$program (Korvel log tools) $version"
  [ "$(cat "$work/out")" = "$expected" ] || fail "$program --version: '$(cat "$work/out")', want '$expected'"

  # Help that cannot be written is a failure, not a success.
  status=0
  "$bin" --help >/dev/full 2>"$work/err" </dev/null || status=$?
  [ "$status" -eq 1 ] || fail "$program --help >/dev/full: status $status, want 1"
  grep -q "write error" "$work/err" || fail "$program --help >/dev/full: no write error reported"

  # The manual page: installed, rendered without a warning, with what a
  # reader looks for.
  page=$prefix/share/man/man1/$program.1.gz
  [ -f "$page" ] || { fail "$page is not installed"; continue; }
  warnings=$(MANWIDTH=80 MANPAGER=cat man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $program: $warnings"
  warnings=$(zcat "$page" | groff -ww -z -man 2>&1)
  [ -z "$warnings" ] || fail "groff $program: $warnings"
  MANWIDTH=80 MANPAGER=cat man -l "$page" 2>/dev/null | col -b >"$work/page"
  for wanted in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES "SEE ALSO" \
    KORVEL_PIPE_DIR XDG_RUNTIME_DIR; do
    grep -q "$wanted" "$work/page" || fail "man $program has no $wanted"
  done
done

# The example unit, pointed at the installed program: systemd finds nothing
# wrong in it, and its Documentation= pages exist.
mkdir "$work/unit"
sed "s|^ExecStart=/usr/bin/splitlog|ExecStart=$prefix/bin/splitlog|" \
  "$source/examples/splitlog.service" >"$work/unit/splitlog.service"
grep -q "^ExecStart=$prefix/bin/splitlog" "$work/unit/splitlog.service" ||
  fail "the example unit does not run /usr/bin/splitlog"
# Unknown keys and bad values are only warned about, so any word counts.
status=0
MANPATH=$prefix/share/man systemd-analyze verify --system "$work/unit/splitlog.service" \
  >"$work/verify" 2>&1 || status=$?
[ "$status" -eq 0 ] && [ ! -s "$work/verify" ] ||
  fail "systemd-analyze verify (status $status): $(cat "$work/verify")"
[ -f "$prefix/share/doc/korvel-logs/examples/splitlog.service" ] ||
  fail "the example unit is not installed"

# The recording unit, as one instance of it: systemd finds nothing wrong,
# and it follows the pipe with the journal's rate limit off.
record="$work/unit/korvel-record@KorvelSMTPLog.service"
sed "s|^ExecStart=/usr/bin/viewlog|ExecStart=$prefix/bin/viewlog|" \
  "$source/examples/korvel-record@.service" >"$record"
grep -q "^ExecStart=$prefix/bin/viewlog --follow %i$" "$record" ||
  fail "the recording unit does not run viewlog --follow"
grep -qx "LogRateLimitIntervalSec=0" "$record" || fail "the recording unit keeps the rate limit"
status=0
MANPATH=$prefix/share/man systemd-analyze verify --system "$record" >"$work/verify" 2>&1 ||
  status=$?
[ "$status" -eq 0 ] && [ ! -s "$work/verify" ] ||
  fail "systemd-analyze verify of the recorder (status $status): $(cat "$work/verify")"
[ -f "$prefix/share/doc/korvel-logs/examples/korvel-record@.service" ] ||
  fail "the recording unit is not installed"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "installed programs, manual pages and example unit are sound"
