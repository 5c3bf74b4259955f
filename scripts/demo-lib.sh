# shellcheck shell=bash
# The parts of the live demo (scripts/run-sample) that are not its tmux
# layout: its settings, the programs, the waits for the pipes, the demo in one
# console, and the summary at the end. Sourced by run-sample, from the top of
# the source tree, with `set -euo pipefail` on.

say() { printf 'run-sample: %s\n' "$*" >&2; }
die() {
  say "$*"
  exit 1
}

# The demo's four programs, in the order they start: their names in the
# summary, and the files of their panes in the pipe directory (NAME.status,
# and NAME.txt in the transcript).
names=(splitlog "SMTP viewlog" "POP viewlog" feedlog)
files=(console smtp pop feeder)
sample=$PWD/sample/translog.txt

# tmux 3.1 is the first with everything used here (commands run without a
# shell, pane sizes in percent).
tmux_usable() {
  local version major minor
  command -v tmux >/dev/null || return 1
  version=$(tmux -V | sed -n 's/^tmux \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
  [ -n "$version" ] || return 1
  read -r major minor <<<"$version"
  [ "$major" -gt 3 ] || { [ "$major" -eq 3 ] && [ "$minor" -ge 1 ]; }
}

# demo_settings ARGUMENT...: from the arguments and the environment, sets
# mode (plain, window: a window of the current tmux session, or private: a
# tmux server of the demo's own), rate, hold, detached and bin (where the
# programs are, built there when KORVEL_BIN_DIR is not set).
demo_settings() {
  local number log program
  mode=auto
  case ${1-} in
    "") ;;
    --plain) mode=plain ;;
    -h | --help)
      sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
      exit 0
      ;;
    *) die "unknown argument '$1' (try --help)" ;;
  esac

  [ -z "${KORVEL_DEMO_PACE+set}" ] ||
    die "KORVEL_DEMO_PACE (seconds between lines) is now KORVEL_DEMO_RATE, in lines a second"
  rate=${KORVEL_DEMO_RATE:-3}
  hold=${KORVEL_DEMO_HOLD:-5}
  detached=${KORVEL_DEMO_DETACHED:-0}
  number='^([0-9]+([.][0-9]*)?|[.][0-9]+)$'
  if ! [[ $rate =~ $number ]] || ! awk -v r="$rate" 'BEGIN { exit !(r >= 0.001) }'; then
    die "KORVEL_DEMO_RATE must be a number of lines a second, 0.001 or more, not '$rate'"
  fi
  [[ $hold =~ $number ]] || die "KORVEL_DEMO_HOLD must be a number of seconds, not '$hold'"

  if [ -n "${KORVEL_BIN_DIR-}" ]; then
    bin=$(cd "$KORVEL_BIN_DIR" && pwd) || die "no directory $KORVEL_BIN_DIR"
  else
    say "building splitlog, viewlog, drainlog and feedlog into build/"
    if ! log=$(cmake -S . -B build 2>&1 &&
      cmake --build build -j "$(nproc)" --target splitlog viewlog drainlog feedlog 2>&1); then
      printf '%s\n' "$log" >&2
      die "the build failed"
    fi
    bin=$PWD/build/bin
  fi
  for program in splitlog viewlog feedlog; do
    [ -x "$bin/$program" ] || die "no program $bin/$program"
  done

  [ "$mode" = auto ] || return 0
  if ! tmux_usable; then
    mode=plain
    [ -t 1 ] && say "tmux 3.1 or later is not there, so the demo runs in this console"
  elif [ "$detached" = 1 ]; then
    mode=private
  elif [ ! -t 0 ] || [ ! -t 1 ]; then
    mode=plain
  elif [ -n "${TMUX-}" ]; then
    mode=window
  else
    mode=private
  fi
}

# poll SECONDS COMMAND...: runs the command every tenth of a second until it
# succeeds (true) or the time is over (false); at least once.
poll() {
  local tries
  tries=$(awk -v s="$1" 'BEGIN { print int(s * 10) + 1 }')
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

# The socket file of a pipe appears once its server listens.
served() { [ -S "$KORVEL_PIPE_DIR/$1" ]; }
# Whether splitlog has taken the reader of its pipe: while it has one, the
# pipe has no listening socket (flag __SO_ACCEPTCON in /proc/net/unix).
# splitlog drops the lines of a pipe that has no reader, so the feeder waits.
taken() {
  awk -v path=" $KORVEL_PIPE_DIR/$1" \
    '$4 == "00010000" && index($0, path) { found = 1 } END { exit found }' /proc/net/unix
}
wait_for_pipe() { poll 10 served "$1" || die "the pipe $1 did not appear"; }
wait_for_reader() { poll 10 taken "$1" || die "no reader connected to the pipe $1"; }

# ---------------------------------------------------------------- one console

plain_pids=()  # the programs
plain_shows=() # what labels their output; each ends with its writer
plain_cleanup() {
  local pid
  for pid in "${plain_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${plain_pids[@]}" "${plain_shows[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$KORVEL_PIPE_DIR"
}

# start LABEL INPUT COMMAND...: runs the command in the background, reading
# INPUT, with each line of its output and errors shown after LABEL, the
# console's CR LF line ends made plain. The labeller ignores the breaks, so
# that it still shows what the programs write when they stop.
start() {
  local label=$1 input=$2 out
  shift 2
  exec {out}> >(
    trap '' INT QUIT
    exec sed -u -e 's/\r//g' -e "s/^/$label /"
  )
  plain_shows+=($!)
  "$@" <"$input" >&"$out" 2>&1 &
  plain_pids+=($!)
  exec {out}>&-
}

# The exit status of a program started by `start`, in REPLY. A break
# interrupts `wait` (status 128 and more) while the program goes on to stop
# in its own way.
status_of() {
  while :; do
    REPLY=0
    wait "$1" || REPLY=$?
    if [ "$REPLY" -gt 128 ] && kill -0 "$1" 2>/dev/null; then continue; fi
    return 0
  done
}

run_plain() {
  local interrupted=0 running=0 i status result=0
  trap plain_cleanup EXIT
  # Ctrl+C reaches every program too; once all run, they stop in their own
  # way and are waited for; before that, the demo just ends.
  trap 'interrupted=1; [ "$running" = 1 ] || exit 130' INT QUIT
  trap 'exit 143' TERM
  trap 'exit 129' HUP

  start "console |" /dev/null "$bin/splitlog"
  wait_for_pipe korvelsmtplog
  wait_for_pipe korvelpoplog
  start "SMTP    |" /dev/null "$bin/viewlog" KorvelSMTPLog
  wait_for_reader korvelsmtplog
  start "POP     |" /dev/null "$bin/viewlog" KorvelPOPLog
  wait_for_reader korvelpoplog
  start "feedlog |" "$sample" "$bin/feedlog" --rate "$rate"
  running=1

  for i in "${!plain_pids[@]}"; do
    status_of "${plain_pids[$i]}"
    status=$REPLY
    [ "$status" -eq 0 ] || {
      [ "$interrupted" = 1 ] || say "${names[$i]} ended with status $status"
      result=1
    }
  done
  for i in "${plain_shows[@]}"; do wait "$i" || true; done
  plain_pids=() plain_shows=()
  [ "$interrupted" = 1 ] && return 130
  return "$result"
}

# ------------------------------------------------------------------- summary

# summary STATUS ERRORS: once the tmux demo has gone, how it ended (by the
# script's exit status), how each program ended (by the status files of the
# panes), and what splitlog said on standard error (the file ERRORS): its
# drop counts, say.
summary() {
  local i state how="ran to its end"
  case $1 in
    130) how="was stopped early" ;;
    0) ;;
    *) how="failed" ;;
  esac
  printf 'The demo %s. How each program ended:\n' "$how"
  for i in "${!names[@]}"; do
    state="stopped with its pane"
    [ -s "$KORVEL_PIPE_DIR/${files[$i]}.status" ] &&
      state="status $(<"$KORVEL_PIPE_DIR/${files[$i]}.status")"
    printf '  %-13s %s\n' "${names[$i]}" "$state"
  done
  grep '^splitlog: ' "$2" 2>/dev/null | sed 's/^/  /' || true
}
