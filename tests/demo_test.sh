#!/usr/bin/env bash
# The live demo (scripts/run-sample) as a user meets it, on the test build's
# programs:
#   tmux         the tmux demo, detached, to its end: each pane shows exactly
#                its part of the sample, every program ends with status 0, and
#                the summary after it says so, with splitlog's own lines on
#                standard error (from a stand-in that adds some)
#   plain        the one-console demo to its end: the same, by label
#   tmux-break   Ctrl+C in splitlog's pane stops the demo early
#   plain-break  Ctrl+C in the console stops the demo early
# Each run must leave nothing behind: no process that has the demo's pipe
# directory in its command line or environment (the programs, the demo's
# tmux server), and nothing in the temporary directory it was given.
#
# Usage: demo_test.sh MODE SOURCE-DIR BIN-DIR
set -euo pipefail
mode=$1 source=$2 bin=$3
sample=$source/sample/translog.txt
export LC_ALL=C

case $mode in
  tmux*)
    # A demo that cannot run here is a failure, never a pass.
    command -v tmux >/dev/null || { echo "FAIL: tmux is not installed, so the tmux demo cannot run"; exit 1; }
    version=$(tmux -V | sed -n 's/^tmux \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
    read -r major minor <<<"${version:-0 0}"
    if [ "$major" -lt 3 ] || { [ "$major" -eq 3 ] && [ "$minor" -lt 1 ]; }; then
      echo "FAIL: $(tmux -V) is older than 3.1, which the tmux demo needs"
      exit 1
    fi
    ;;
esac
for program in splitlog viewlog feedlog; do
  [ -x "$bin/$program" ] || { echo "FAIL: no $bin/$program (build the programs first)"; exit 1; }
done

work=$(mktemp -d)
demo_pid=""
cleanup() {
  # A demo that outlived a failed check is stopped, so it cannot hang ctest.
  if [ -n "$demo_pid" ]; then kill -TERM -- "-$demo_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
tmp=$work/tmp  # the demo's TMPDIR: its pipe directory and tmux socket go here
mkdir "$tmp"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The demo's environment: no tmux around it, Ctrl+C not ignored (as in a
# terminal, even when this test was started with it ignored), the test
# build's programs, no pause at the end, and the transcript of the panes.
demo_env=(env -u TMUX -u TMUX_PANE "--default-signal=INT,QUIT" "TMPDIR=$tmp" "KORVEL_BIN_DIR=$bin"
  KORVEL_DEMO_HOLD=0 "KORVEL_DEMO_TRANSCRIPT=$work/transcript")

# What a viewer of the pipe shows for the lines of the sample tagged $1: a
# line of more than 128 characters, its CR LF included, keeps its first 126
# and gets its CR LF back.
pipe_text() {
  printf 'Getting data from pipe \\PIPE\\%s\n' "$2"
  awk -v tag="$1 " 'substr($0, 21, 2) == tag {
      text = $0 "\n"
      if (length(text) > 128) text = substr(text, 1, 126) "\r\n"
      printf "%s", text
    }' "$sample" | tr -d '\r'
  printf '*** END OF DATA FROM PIPE ***\nFinished.\n'
}
console_text() {
  printf 'Opening pipe \\PIPE\\KorvelTransLog for input.\nPipe successfully opened.\n'
  awk '{ tag = substr($0, 21, 2) } tag != "S " && tag != "P "' "$sample" | tr -d '\r'
  printf '*** END OF DATA FROM PIPE ***\nFinished.\n'
}
pipe_text S KorvelSMTPLog >"$work/want.smtp"
pipe_text P KorvelPOPLog >"$work/want.pop"
console_text >"$work/want.console"
# feedlog's pane ends with its progress line's last form.
feeder_end="feedlog: $(wc -l <"$sample" | tr -d ' ') lines fed in 0:[0-9][0-9], [0-9]+[.][0-9] lines a second"

# A pane's text as compared: without the empty rows of the pane, the
# padding tmux keeps at the end of a row, and the notices of a program still
# waiting for its pipe, which depend on timing.
pane_text() {
  sed -e 's/ *$//' -e '/^$/d' -e '/^Waiting for input pipe to be available$/d' "$1"
}

# compare NAME WANT GOT
compare() {
  if ! diff -u "$2" "$3" >"$work/diff"; then
    fail "$1 differs from what was expected:"
    cat "$work/diff"
  fi
}

leftovers() {
  local p cmd env
  [ -z "$(ls -A "$tmp")" ] || fail "left in the temporary directory: $(ls -A "$tmp")"
  for p in /proc/[0-9]*; do
    # Another user's processes, and those that end meanwhile, cannot be read.
    cmd=$( { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null) || continue
    env=$( { tr '\0' '\n' <"$p/environ"; } 2>/dev/null) || env=""
    if [[ $cmd == *"$tmp/"* ]] || [[ $env == *"KORVEL_PIPE_DIR=$tmp/"* ]]; then
      fail "process ${p#/proc/} left running: $cmd"
    fi
  done
}

# start_demo VARIABLE=value... [-- ARGUMENT...]: starts the demo in a process
# group of its own, as in a terminal.
start_demo() {
  local settings=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    settings+=("$1")
    shift
  done
  [ $# -eq 0 ] || shift
  set -m
  "${demo_env[@]}" "${settings[@]}" "$source/scripts/run-sample" "$@" \
    </dev/null >"$work/out" 2>"$work/err" &
  demo_pid=$!
  set +m
}

# Waits up to 30 seconds for the demo to end; its status in REPLY.
wait_demo() {
  local tries=300
  while kill -0 "$demo_pid" 2>/dev/null && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  if [ "$tries" -eq 0 ]; then
    fail "the demo did not end"
    kill -KILL -- "-$demo_pid" 2>/dev/null || true
  fi
  REPLY=0
  wait "$demo_pid" || REPLY=$?
  demo_pid=""
}

# until COMMAND...: waits up to 20 seconds for the command to succeed.
until_true() {
  local tries=200
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

# The demo's tmux socket, once there.
socket() { compgen -G "$tmp/korvel-demo-*/tmux" | head -n 1; }
# The pane whose title holds $1.
pane_titled() {
  tmux -S "$(socket)" list-panes -F '#{pane_id} #{pane_title}' |
    T=$1 awk 'index($0, ENVIRON["T"]) { print $1 }'
}
# Whether the demo kept the transcript of every pane.
transcripts() {
  local pane ok=0
  for pane in smtp pop console feeder; do
    [ -f "$work/transcript/$pane.txt" ] || { fail "no transcript of the $pane pane"; ok=1; }
  done
  return "$ok"
}
smtp_shown() {
  [ -n "$(socket)" ] &&
    tmux -S "$(socket)" capture-pane -p -t "$(pane_titled KorvelSMTPLog)" 2>/dev/null |
    grep -q ' S 1041 '
}

# After Ctrl+C in splitlog's pane: splitlog stops in its own way, its end is
# the end of the viewers' data, and the demo stops the feeder. (The
# terminal echoes the Ctrl+C.)
check_break_panes() {
  local pane
  pane_text "$work/transcript/console.txt" | tail -n 3 | sed 's/^^C//' >"$work/got"
  printf '*** PROGRAM TERMINATED FROM KEYBOARD ***\nFinished.\n[ended, status 0]\n' >"$work/want"
  compare "the end of splitlog's pane" "$work/want" "$work/got"
  for pane in smtp pop; do
    pane_text "$work/transcript/$pane.txt" >"$work/got"
    tail -n 3 "$work/got" >"$work/got.end"
    printf '*** END OF DATA FROM PIPE ***\nFinished.\n[ended, status 0]\n' >"$work/want"
    compare "the end of the $pane pane" "$work/want" "$work/got.end"
    # What came before is the start of what the whole sample shows.
    head -n -3 "$work/got" >"$work/got.start"
    head -n "$(wc -l <"$work/got.start")" "$work/want.$pane" >"$work/want.start"
    compare "the $pane pane before the break" "$work/want.start" "$work/got.start"
  done
  if ! grep -qx '\[ended, status 9\]' "$work/transcript/feeder.txt"; then
    fail "the feeder was not stopped by a break:"
    pane_text "$work/transcript/feeder.txt" | tail -n 3
  fi
}

case $mode in
  tmux)
    # splitlog as a stand-in that writes a drop line and another line on
    # standard error at its end, as splitlog does when it dropped lines.
    mkdir "$work/bin"
    ln -s "$bin/viewlog" "$bin/feedlog" "$work/bin/"
    # shellcheck disable=SC2016  # expanded by the stand-in
    printf '#!/bin/sh\ntrap : INT QUIT\n"%s" "$@"\nstatus=$?\n%s\n%s\nexit $status\n' \
      "$bin/splitlog" "echo 'splitlog: SMTP 2 of 40 lines dropped' >&2" \
      "echo 'not for the summary' >&2" >"$work/bin/splitlog"
    chmod +x "$work/bin/splitlog"
    start_demo KORVEL_DEMO_DETACHED=1 KORVEL_DEMO_RATE=100 "KORVEL_BIN_DIR=$work/bin"
    wait_demo
    [ "$REPLY" -eq 0 ] || fail "the demo ended with status $REPLY: $(cat "$work/err")"
    transcripts && for pane in smtp pop console; do
      { cat "$work/want.$pane"; echo "[ended, status 0]"; } >"$work/want"
      pane_text "$work/transcript/$pane.txt" >"$work/got"
      [ "$pane" = console ] && sed -i -e '/^splitlog: SMTP 2 of 40 lines dropped$/d' \
        -e '/^not for the summary$/d' "$work/got"
      compare "the $pane pane" "$work/want" "$work/got"
    done
    pane_text "$work/transcript/feeder.txt" >"$work/got"
    if [ "$(sed -n '$p' "$work/got")" != "[ended, status 0]" ] ||
      ! sed -n 'x;$p' "$work/got" | grep -qxE "$feeder_end"; then
      fail "the feeder pane does not end with its last progress line and status 0:"
      cat "$work/got"
    fi
    printf '%s\n' "The demo ran to its end. How each program ended:" \
      "  splitlog      status 0" "  SMTP viewlog  status 0" "  POP viewlog   status 0" \
      "  feedlog       status 0" "  splitlog: SMTP 2 of 40 lines dropped" >"$work/want"
    compare "the summary" "$work/want" "$work/out"
    ;;
  plain)
    start_demo KORVEL_DEMO_RATE=100 -- --plain
    wait_demo
    [ "$REPLY" -eq 0 ] || fail "the demo ended with status $REPLY: $(cat "$work/err")"
    [ -s "$work/err" ] && fail "the demo wrote to stderr: $(cat "$work/err")"
    for pair in "smtp:SMTP    | " "pop:POP     | " "console:console | "; do
      name=${pair%%:*} label=${pair#*:}
      sed -n "s/^$label//p" "$work/out" | pane_text /dev/stdin >"$work/got"
      compare "the $name lines" "$work/want.$name" "$work/got"
    done
    grep -v -e '^SMTP    | ' -e '^POP     | ' -e '^console | ' "$work/out" >"$work/other" &&
      fail "lines without a known label: $(cat "$work/other")"
    ;;
  tmux-break)
    start_demo KORVEL_DEMO_DETACHED=1 KORVEL_DEMO_RATE=5
    if until_true smtp_shown; then
      tmux -S "$(socket)" send-keys -t "$(pane_titled splitlog:)" C-c
    else
      fail "the SMTP pane showed no SMTP line"
    fi
    wait_demo
    [ "$REPLY" -eq 130 ] || fail "the demo stopped with status $REPLY, want 130"
    transcripts && check_break_panes
    printf '%s\n' "The demo was stopped early. How each program ended:" \
      "  splitlog      status 0" "  SMTP viewlog  status 0" "  POP viewlog   status 0" \
      "  feedlog       status 9" >"$work/want"
    compare "the summary" "$work/want" "$work/out"
    ;;
  plain-break)
    start_demo KORVEL_DEMO_RATE=5 -- --plain
    if until_true grep -q '^SMTP    | .* S 1041 ' "$work/out"; then
      kill -INT -- "-$demo_pid"
    else
      fail "no SMTP line was shown"
    fi
    wait_demo
    [ "$REPLY" -eq 130 ] || fail "the demo stopped with status $REPLY, want 130"
    # Every program had the break and stopped in its own way.
    for want in "console | *** PROGRAM TERMINATED FROM KEYBOARD ***" "console | Finished." \
      "SMTP    | Finished." "POP     | Finished." \
      "feedlog | Program stopped: error 21 (user break)"; do
      grep -qxF "$want" "$work/out" || fail "no line '$want'"
    done
    ;;
  *)
    echo "unknown mode $mode"
    exit 2
    ;;
esac

leftovers
if [ "$failures" -gt 0 ]; then
  echo "$failures failures; the demo's output:"
  cat "$work/out" "$work/err"
  exit 1
fi
echo "the $mode demo is sound"
