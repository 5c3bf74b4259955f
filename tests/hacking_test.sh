#!/usr/bin/env bash
# HACKING.md as the tree has it, where a check is cheap: every file or
# directory it names is there, every script test it names is registered,
# and every test program under tests/ is in its area's .cmake, as its
# rule for adding a test says.
#
# Usage: hacking_test.sh SOURCE-DIR
set -euo pipefail
cd "$1"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Paths in backticks: a word with a slash or a source file's ending (a
# test's name, area.name, is no path).
while IFS= read -r path; do
  path=${path%%:*}
  case $path in name*) continue ;; esac  # the rule's own placeholder names
  # A system header names the system's; any other path is the tree's, or a
  # file of a part that the tour reads at that step.
  candidates=("$path" /usr/include/"$path" /usr/include/*/"$path" {platform,support,splitlog,viewlog,drainlog,feedlog,bench,tests}/"$path")
  found=""
  for candidate in "${candidates[@]}"; do
    # shellcheck disable=SC2086
    compgen -G "$candidate" >/dev/null && { found=1; break; }
  done
  [ -n "$found" ] || fail "HACKING names $path, which is not in the tree"
done < <(grep -oE '`[A-Za-z0-9_.*@/-]+(/|\.(h|cc|sh|cmake|md))[A-Za-z0-9_.*@/-]*`' HACKING.md |
  tr -d '`' | grep -vE '^(/|\$)|\.service$|^(foundation|packaging|demo)\.[a-z-]+$' | sort -u)

# Script tests named area.name.
registered=$(grep -hoE 'NAME [a-z]+\.[a-z-]+' tests/*.cmake | sed 's/NAME //'; grep -hoE 'demo\.\$\{mode\}' tests/*.cmake)
while IFS= read -r name; do
  grep -qxF "$name" <<<"$registered" || fail "HACKING names the test $name, which no tests/*.cmake registers"
done < <(grep -oE '`(foundation|packaging|demo)\.[a-z-]+`' HACKING.md | tr -d '`' | sort -u)

for program in tests/*_test.cc; do
  name=$(basename "$program")
  grep -qE "(^|[ (])$name\b" tests/*.cmake || fail "$program is in no tests/*.cmake"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "HACKING's paths and tests are in the tree, and every test program is registered"
