#!/usr/bin/env bash
# The test command (scripts/test): its stages and its last line, run on
# stand-ins for the tools it drives (dpkg-query, apt-get, cmake, ctest and the
# fuzz smoke run), so that each case takes a moment and the real suite is not
# run inside itself. Each case is a setting of the stand-ins, the stages
# asked for, and the last line it must give; a run that ends must also have
# said each stage it began, in order, and no stage after the one that
# failed. Then its command line: --help, and arguments that are no stage.
#
# Usage: test_command_test.sh SOURCE-DIR
set -euo pipefail
source=$1
export LC_ALL=C

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The stand-ins. MISSING names the one package dpkg-query says is not there,
# APT_FAILS makes apt-get fail, FAIL_BUILD the build directory whose build
# fails; ctest shows $LOGS/<build dir>.log and fails when it counts failures;
# the fuzz smoke run shows $LOGS/fuzz.log and ends with $FUZZ_STATUS. ctest
# keeps the tests' own output as $LOGS/<build dir>.last when there is one.
mkdir -p "$work/bin"
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
for package; do :; done
[ "$package" = "${MISSING-}" ] || printf 'install ok installed'
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*"
if [ -n "${APT_FAILS-}" ]; then echo "E: Unable to locate package"; exit 100; fi
EOF
cat >"$work/bin/sudo" <<'EOF'
#!/bin/sh
exec "$@"
EOF
cat >"$work/bin/cmake" <<'EOF'
#!/bin/sh
case " $* " in *" --build ${FAIL_BUILD:-none} "*) echo "error: it does not build"; exit 2 ;; esac
EOF
cat >"$work/bin/ctest" <<'EOF'
#!/bin/sh
while [ "$1" != --test-dir ]; do shift; done
if [ -f "$LOGS/$2.last" ]; then
  mkdir -p "$2/Testing/Temporary"
  cp "$LOGS/$2.last" "$2/Testing/Temporary/LastTest.log"
fi
cat "$LOGS/$2.log"
! grep -q ' [1-9][0-9]* tests failed out of' "$LOGS/$2.log"
EOF
chmod +x "$work/bin/"*

# ctest_log NAME TOTAL FAILED [SKIPPED-TEST...]: what ctest shows at its end.
ctest_log() {
  local name=$1 total=$2 failed=$3 i=1
  shift 3
  {
    echo "$(((total - failed) * 100 / total))% tests passed, $failed tests failed out of $total"
    echo
    if [ $# -gt 0 ]; then
      echo "The following tests did not run:"
      for test; do printf '\t%3d - %s (Skipped)\n' $((i++)) "$test"; done
    fi
  } >"$LOGS/$name.log"
}
# last_log NAME [TEST|WHY...]: the tests' own output that ctest keeps, with
# each TEST skipped by GoogleTest for WHY ("" for none given).
last_log() {
  local name=$1 entry
  shift
  for entry; do
    printf '1/1 Testing: %s\nOutput:\n[ RUN      ] %s\n/src/tests/a_test.cc:45: Skipped\n%s\n\n' \
      "${entry%%|*}" "${entry%%|*}" "${entry#*|}"
    printf '[  SKIPPED ] %s (0 ms)\n<end of output>\n' "${entry%%|*}"
  done >"$LOGS/$name.last"
}
fuzz_ok() { printf 'fuzz_%s: 1234 runs in 20 s, no fault\n' input_reader command_line scanner; }

# run_case NAME CHANGE [STAGE...]: one run of the stages asked for in a tree
# of its own, with the stand-ins on PATH, after CHANGE; its output in $out.
run_case() {
  local tree=$work/$1 change=$2
  shift 2
  mkdir -p "$tree/tests/fuzz" "$tree/logs"
  # shellcheck disable=SC2016  # expanded by the stand-in
  printf '#!/bin/sh\ncat "$LOGS/fuzz.log"\nexit "${FUZZ_STATUS:-0}"\n' >"$tree/tests/fuzz/run-smoke"
  chmod +x "$tree/tests/fuzz/run-smoke"
  export LOGS=$tree/logs
  ctest_log build 126 0
  ctest_log build-asan 126 0
  ctest_log build-tsan 70 0
  fuzz_ok >"$LOGS/fuzz.log"
  "$change"
  out=$tree/out
  (
    cd "$tree"
    export PATH="$work/bin:$PATH" TMPDIR=$tree
    # shellcheck source=/dev/null
    source "$source/scripts/test"
    run_stages "$@"
  ) >"$out" 2>&1 || true
}

skip_two() {
  ctest_log build 126 0 Access.AsAnotherUser Pipes.AnotherUserCannotOpenThem
  last_log build "Access.AsAnotherUser|acting as another user needs root" \
    "Pipes.AnotherUserCannotOpenThem|acting as another user needs root"
}
skip_for_reasons() {
  ctest_log build 126 0 Access.AsAnotherUser Pipes.GiveAway
  last_log build "Access.AsAnotherUser|acting as another user needs root" \
    "Pipes.GiveAway|giving a directory away needs root"
  ctest_log build-asan 126 0 Access.AsAnotherUser Pipes.GiveAway Other.Unsaid
  last_log build-asan "Access.AsAnotherUser|acting as another user needs root" \
    "Pipes.GiveAway|giving a directory away needs root" "Other.Unsaid|"
  ctest_log build-tsan 70 0 Lost.Log
}
asan_fails() { ctest_log build-asan 126 2; }
tsan_build_fails() { export FAIL_BUILD=build-tsan; }
fuzz_fails() {
  printf '%s\n' "fuzz_input_reader: 1234 runs in 20 s, no fault" \
    "fuzz_command_line: FAILED; log and input in build-fuzz/fuzz-run/command_line*" \
    "fuzz_scanner: 1234 runs in 20 s, no fault" >"$LOGS/fuzz.log"
  export FUZZ_STATUS=1
}
fuzz_cannot_run() {
  echo "run-smoke: clang++ is not installed; fuzzing skipped" >"$LOGS/fuzz.log"
}
install_fails() { export MISSING=tmux APT_FAILS=1; }
install_works() { export MISSING=tmux; }
nothing() { :; }

# The stages by the names that the command line gives them.
declare -A stage_of=([plain]=plain [asan]=ASan+UBSan [tsan]=TSan [fuzz]=fuzzing)
# name | what the case changes | the stages asked for ("" for all) | the last
# line | the stage it stops at ("" for none)
cases=(
  "every stage passes|nothing||325 passed, 0 failed|"
  "a missing package is installed|install_works||325 passed, 0 failed|"
  "skipped tests are counted and named, with why|skip_two||323 passed, 0 failed, 2 skipped (2: acting as another user needs root)|"
  "each reason is counted, the most frequent first|skip_for_reasons||319 passed, 0 failed, 6 skipped (2: acting as another user needs root; 2: giving a directory away needs root; 1: no reason given; 1: reason not in the log)|"
  "failed tests stop the run at their stage|asan_fails||FAILED at ASan+UBSan (2 of its tests failed): 250 passed, 2 failed|ASan+UBSan"
  "a build that fails|tsan_build_fails||FAILED at TSan (the build failed; its output is in build-tsan/build.log): 252 passed, 0 failed|TSan"
  "a fuzz target that fails|fuzz_fails||FAILED at fuzzing (tests/fuzz/run-smoke failed): 324 passed, 1 failed|fuzzing"
  "fuzzing that cannot run is a failure|fuzz_cannot_run||FAILED at fuzzing (no fuzz target ran): 322 passed, 0 failed|fuzzing"
  "one stage alone|nothing|tsan|70 passed, 0 failed|"
  "the stages named run in their order, each once|nothing|fuzz plain fuzz|129 passed, 0 failed|"
  "a stage not asked for does not stop the run|asan_fails|plain tsan|196 passed, 0 failed|"
)
n=0
for case in "${cases[@]}"; do
  IFS='|' read -r name change asked want stop <<<"$case"
  n=$((n + 1))
  (
    # shellcheck disable=SC2086  # the stages are words
    run_case "case$n" "$change" $asked
    got=$(tail -n 1 "$out")
    [ "$got" = "$want" ] || { echo "FAIL: $name: the last line is '$got', want '$want'"; exit 1; }
    # Each stage is said as it starts and when it ends, up to the one that
    # failed; those not asked for are not said at all.
    said=$(sed -n 's/^test: \([^:]*\): \(done in\|FAILED after\) [0-9].*/\1/p' "$out" | paste -sd' ' -)
    wanted=""
    for stage in installing plain asan tsan fuzz; do
      name_said=${stage_of[$stage]:-$stage}
      if [ "$stage" != installing ] && [ -n "$asked" ] && [[ " $asked " != *" $stage "* ]]; then
        grep -q "^test: $name_said: " "$out" && { echo "FAIL: $name: a line for $name_said, not asked for"; exit 1; }
        continue
      fi
      grep -q "^test: $name_said: " "$out" || { echo "FAIL: $name: no line for the stage $name_said"; exit 1; }
      wanted+="${wanted:+ }$name_said"
      [ "$name_said" != "$stop" ] || break
    done
    [ "$said" = "$wanted" ] || { echo "FAIL: $name: stages that ended: '$said', want '$wanted'"; exit 1; }
    if [ "$change" = skip_two ]; then
      grep -qxF "test: plain: skipped: Access.AsAnotherUser, Pipes.AnotherUserCannotOpenThem" "$out" ||
        { echo "FAIL: $name: the skipped tests are not named"; exit 1; }
    fi
  ) || {
    failures=$((failures + 1))
    cat "$work/case$n/out"
  }
done

# An install that fails names the log that holds apt-get's output.
run_case install-fails install_fails
got=$(tail -n 1 "$out")
log=$(sed -n 's/^FAILED at installing (apt-get failed; its output is in \(.*\)): 0 passed, 0 failed$/\1/p' <<<"$got")
if [ -z "$log" ]; then
  fail "a failed install: the last line is '$got'"
  cat "$out"
elif ! grep -q "E: Unable to locate package" "$log"; then
  fail "a failed install: apt-get's output is not in $log"
fi
grep -q "^test: plain:" "$out" && fail "a failed install did not stop the run"

# The command line, given to the command itself in a tree of its own with the
# stand-ins on PATH (so that one it misreads runs them, never the suite):
# --help says how to call it, an argument that is no stage is refused, and
# neither runs a stage.
tree=$work/command-line
mkdir -p "$tree/scripts"
cp "$source/scripts/test" "$tree/scripts/test"
# arguments | status | what standard output holds, and standard error
calls=(
  "--help|0|^Usage: ./scripts/test \[STAGE\.\.\.\]$|"
  "-h|0|^  fuzz   each fuzz target|"
  "plain -h|0|^  plain  a plain build in build/|"
  "bogus|2||^scripts/test: 'bogus' is not a stage (plain, asan, tsan, fuzz); --help says more$"
  "plain --stage=asan|2||'--stage=asan' is not a stage"
  "Plain|2||'Plain' is not a stage"
)
for call in "${calls[@]}"; do
  IFS='|' read -r args want_status want_out want_err <<<"$call"
  status=0
  # shellcheck disable=SC2086  # the arguments are words
  PATH="$work/bin:$PATH" TMPDIR=$tree LOGS=$tree bash "$tree/scripts/test" $args \
    >"$tree/out" 2>"$tree/err" || status=$?
  [ "$status" -eq "$want_status" ] || fail "scripts/test $args: status $status, want $want_status"
  grep -q '^test: ' "$tree/out" "$tree/err" && fail "scripts/test $args ran a stage: $(cat "$tree/out")"
  if [ -n "$want_out" ]; then
    grep -q -- "$want_out" "$tree/out" || fail "scripts/test $args: no line '$want_out' in: $(cat "$tree/out")"
  else
    [ -s "$tree/out" ] && fail "scripts/test $args wrote to standard output: $(cat "$tree/out")"
  fi
  if [ -n "$want_err" ]; then
    grep -q -- "$want_err" "$tree/err" || fail "scripts/test $args: no '$want_err' in: $(cat "$tree/err")"
  else
    [ -s "$tree/err" ] && fail "scripts/test $args wrote to standard error: $(cat "$tree/err")"
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "the test command says its stages and its count"
