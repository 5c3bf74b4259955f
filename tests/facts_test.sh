#!/usr/bin/env bash
# Each fact of the rules that a change would have to follow everywhere is
# stated in its home alone: the manual page that is its reference, the one
# constant or function of the product that makes it so, and the places of
# tests/facts_allowed.txt, each with why. Prose (README, HACKING, docs/,
# man/, the help texts) and product code, comments included, count; sample
# data, dated records of past runs and the tests (which take the figures
# from tests/rules.h) do not.
#
# Usage: facts_test.sh SOURCE-DIR
set -euo pipefail
source=$1
cd "$source"

# name|home files, space-separated|extended regular expression
facts=(
  "queue size|man/splitlog.1 splitlog/output_channels.h|\\b32[ -](slots?|lines?|places|queued)\\b"
  "tag columns|man/splitlog.1 splitlog/input_reader.h|\\b21st\\b|\\b22nd\\b|(char(acter)?s?|columns?|positions?) 21\\b"
  "wait's pause|man/korvel-pipes.7 platform/pipes.h|\\b200 ?(ms|milliseconds)\\b"
  "notice's tries|man/korvel-pipes.7 support/input_pipe.h|every 16th|16th (failed )?(try|attempt)|(per|every) 16 (failed )?(tries|attempts)"
  "readers' range|man/splitlog.1 splitlog/output_channels.h|\\b1 to 16\\b|\\b1[–-]16\\b"
  "pipe directory|man/korvel-pipes.7 platform/pipe_dir-posix.cc|XDG_RUNTIME_DIR/korvel|/tmp/korvel\\\\?-(<?uid|UID|%u)"
  "drop line's form|man/splitlog.1 splitlog/drop_counts.cc|no reader, [^)]*queue full|\\b[0-9N]+ lines?, [0-9N]+ dropped\\b"
  "marker's form|man/splitlog.1 splitlog/output_channels.cc|LINES? LOST HERE"
)

# The files that count: what git tracks (every file in a tree without git),
# less sample data, dated records and the tests.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files --cached --others --exclude-standard
else
  find . -type f -not -path './.git/*' -not -path './build*' | sed 's|^\./||'
fi | grep -vE '^(sample/|tests/|bench/results/|LICENSE$)' | sort >"${TMPDIR:-/tmp}/facts-files.$$"
trap 'rm -f "${TMPDIR:-/tmp}/facts-files.$$"' EXIT
mapfile -t files <"${TMPDIR:-/tmp}/facts-files.$$"

# "fact|file" pairs allowed beside the homes.
declare -A allowed=()
while IFS= read -r line; do
  line=${line%%#*}
  [ -n "${line// /}" ] || continue
  fact=${line%%:*} file=${line#*:}
  fact=$(echo "$fact" | sed 's/ *$//') file=$(echo "$file" | awk '{print $1}')
  allowed["$fact|$file"]=1
done <tests/facts_allowed.txt

failures=0
for entry in "${facts[@]}"; do
  name=${entry%%|*} rest=${entry#*|}
  homes=" ${rest%%|*} " pattern=${rest#*|}
  while IFS= read -r hit; do
    file=${hit%%:*}
    [[ $homes == *" $file "* ]] && continue
    [ -n "${allowed["$name|$file"]:-}" ] && continue
    echo "FAIL: the $name is stated outside its home ($homes): $hit"
    failures=$((failures + 1))
  done < <(grep -nHE -- "$pattern" "${files[@]}" 2>/dev/null || true)
done

# An allowance that no longer matches anything is one to take out.
for key in "${!allowed[@]}"; do
  name=${key%%|*} file=${key#*|}
  for entry in "${facts[@]}"; do
    [ "${entry%%|*}" = "$name" ] || continue
    pattern=${entry#*|} pattern=${pattern#*|}
    grep -qE -- "$pattern" "$file" 2>/dev/null ||
      { echo "FAIL: tests/facts_allowed.txt allows the $name in $file, which does not state it"; failures=$((failures + 1)); }
  done
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failures: state each in its home and point to it (or allow it, saying why)"
  exit 1
fi
echo "each of ${#facts[@]} facts of the rules stated in its home alone, over ${#files[@]} files"
