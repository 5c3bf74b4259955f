#!/usr/bin/env bash
# promise: testing.promise-ids
# The promises of the documents that carry an id (<!-- promise: ID --> in
# Markdown, .\" promise: ID in a manual page) and the tests that name them
# (a comment "promise: ID" under tests/): every id carried once, named by a
# test, and no test naming an id that no document carries.
#
# Usage: promises_test.sh SOURCE-DIR
set -euo pipefail
cd "$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

id='[a-z][a-z0-9-]*(\.[a-z0-9-]+)+'
{ grep -oHE "(^<!-- |^\.\\\\\" )promise: $id" README.md HACKING.md docs/*.md man/* || true; } |
  sed -E 's/:(<!-- |\.\\" )promise: /\t/' >"$work/carried"
{ grep -rhoE "(//|#) promise: $id" tests || true; } | sed -E 's/.*promise: //' | sort -u >"$work/named"
cut -f2 "$work/carried" | sort | uniq -d >"$work/twice"

while IFS= read -r twice; do
  fail "the promise $twice is carried more than once: $(grep -P "\t$twice\$" "$work/carried" | cut -f1 | paste -sd' ')"
done <"$work/twice"
while IFS=$'\t' read -r file promise; do
  grep -qx -- "$promise" "$work/named" || fail "no test names the promise $promise of $file"
done <"$work/carried"
while IFS= read -r promise; do
  cut -f2 "$work/carried" | grep -qx -- "$promise" || fail "a test names the promise $promise, which no document carries: $(grep -rlE "promise: $promise\$" tests | paste -sd' ')"
done <"$work/named"
[ -s "$work/carried" ] || fail "no document carries a promise id"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "$(wc -l <"$work/carried") promises carried, each named by a test"
