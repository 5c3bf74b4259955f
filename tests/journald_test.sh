#!/usr/bin/env bash
# The recorder as the journal keeps it, under a private journald: in a
# mount namespace of its own, over tmpfs at /run/systemd, /run/log and
# /var/log/journal, with the rate limit off. The installed units' own
# command lines run as systemd would run them, each with its syslog
# identifier and JOURNAL_STREAM naming its stream (systemd-cat connects the
# stream): splitlog --mark-drops, and the recorder on KorvelSMTPLog, whose
# reader is stopped while a burst goes by. Then journalctl -p warning lists
# the gaps and splitlog's drop line, and nothing else; the log lines stay
# info, even one that begins with a priority of its own.
#
# Usage: journald_test.sh BUILD-DIR
set -euo pipefail
build=$1

# Status 77 is ctest's skip; the reason goes on the line after "Skipped".
skip() {
  printf 'journald_test.sh: Skipped\n%s\n' "$1"
  exit 77
}
journald=/lib/systemd/systemd-journald
if [ -z "${KORVEL_JOURNALD_NAMESPACE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "a private journald needs root"
  command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
  for tool in "$journald" journalctl systemd-cat; do
    command -v "$tool" >/dev/null || skip "$tool (systemd) is not installed"
  done
  unshare -m true 2>/dev/null || skip "no mount namespace can be made here"
  KORVEL_JOURNALD_NAMESPACE=1 exec unshare -m bash "$0" "$@"
fi

# In the namespace: nothing mounted here reaches the rest of the machine,
# and it all goes with the namespace.
mount --make-rprivate /
for dir in /run/systemd /run/log /var/log/journal; do
  [ -d "$dir" ] && mount -t tmpfs -o mode=0755 tmpfs "$dir"
done
mkdir -p /run/systemd/journald.conf.d
cat >/run/systemd/journald.conf.d/zz-korvel-test.conf <<'EOF'
[Journal]
Storage=volatile
RateLimitIntervalSec=0
ReadKMsg=no
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
EOF

work=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$work/journald.log" ] && sed 's/^/journald: /' "$work/journald.log"
  journalctl --no-pager -o short-monotonic 2>/dev/null | tail -n 40 | sed 's/^/journal: /'
  exit 1
}

# within SECONDS COMMAND...: runs the command until it succeeds, for at
# most that long.
within() {
  local limit=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$limit" ] || return 1
    sleep 0.02
  done
}

"$journald" >"$work/journald.log" 2>&1 &
pids+=($!)
within 20 test -S /run/systemd/journal/stdout || fail "journald made no stdout socket"

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  fail "cmake --install: $(cat "$work/install.log")"
units=$work/prefix/lib/systemd/system
export KORVEL_PIPE_DIR=$work/pipes
mkdir -m 0700 "$KORVEL_PIPE_DIR"

# unit_value FILE KEY INSTANCE: the unit's setting, %i the instance.
unit_value() { sed -n "s/^$2=//p" "$1" | sed "s/%i/$3/g"; }

# as_unit IDENTIFIER COMMAND...: the command with its standard output and
# error on a stream of the journal, as systemd starts a unit with
# StandardOutput=journal and StandardError=journal, in the background.
as_unit() {
  local identifier=$1
  shift
  systemd-cat -t "$identifier" --level-prefix=true \
    sh -c 'JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec "$@"' sh "$@" &
  pids+=($!)
}

# lines [journalctl options...]: the messages, one a line.
lines() { journalctl --no-pager -o cat "$@"; }
shows() {  # shows TEXT [journalctl options...]
  local text=$1
  shift
  lines "$@" | grep -qF -- "$text"
}

# splitlog as its unit runs it, marking drops.
read -ra splitlog <<<"$(unit_value "$units/splitlog.service" ExecStart "")"
[[ " ${splitlog[*]} " == *" --mark-drops "* ]] || fail "the unit does not run splitlog --mark-drops"
splitlog_id=$(unit_value "$units/splitlog.service" SyslogIdentifier "")
as_unit "$splitlog_id" "${splitlog[@]}"
splitlog_pid=${pids[-1]}

# The recorder of the SMTP log, its command line and identifier the unit's.
recorder=$units/korvel-record@.service
read -ra command <<<"$(unit_value "$recorder" ExecStart KorvelSMTPLog)"
identifier=$(unit_value "$recorder" SyslogIdentifier KorvelSMTPLog)
[ "$identifier" = KorvelSMTPLog ] ||
  fail "the recorder of KorvelSMTPLog logs as '$identifier', which -t KorvelSMTPLog does not find"
as_unit "$identifier" "${command[@]}"
viewlog=${pids[-1]}
within 20 grep -qx viewlog "/proc/$viewlog/comm" || fail "the recorder did not start"

# The mail server's log: feedlog serves what the test writes.
mkfifo "$work/log"
"$work/prefix/bin/feedlog" <"$work/log" >"$work/feedlog.out" 2>&1 &
pids+=($!)
exec 3>"$work/log"
line() { printf '2024-05-01 10:00:%02d S %s\r\n' "$1" "$2" >&3; }

probe=0
sent_probe() {
  probe=$((probe + 1))
  line 0 "probe $probe"
  within 1 shows "probe $probe" -t KorvelSMTPLog
}
within 20 sent_probe || fail "no line of the SMTP log reached the journal"

# A burst while the recorder reads nothing: splitlog drops what it cannot
# queue, and the marker tells the recorder so before its next line.
kill -STOP "$viewlog"
for n in $(seq 1 300); do line 1 "burst $n"; done
printf '2024-05-01 10:00:01 - the burst is routed\r\n' >&3
within 20 shows "the burst is routed" -t "$splitlog_id" || fail "splitlog did not route the burst"
kill -CONT "$viewlog"
after=0
sent_after() {
  after=$((after + 1))
  line 2 "after $after"
  within 1 shows "LOST HERE" -p warning -t KorvelSMTPLog
}
within 20 sent_after || fail "no marker at warning: $(lines -p warning -t KorvelSMTPLog)"

# Log lines that begin with a priority of their own: one for the console,
# one that the recorder copies from the pipe.
printf '<3>a line for the console\r\n' >&3
printf '<3>4-05-01 10:00:03 S chosen\r\n' >&3
within 20 shows "<3>4-05-01 10:00:03 S chosen" -t KorvelSMTPLog ||
  fail "the line that names a priority was not recorded"
within 20 shows "<3>a line for the console" -t "$splitlog_id" ||
  fail "splitlog's console line that names a priority was not recorded"

# The end: splitlog follows the log across the mail server's restarts, so
# it ends when systemd stops it (SIGTERM), here while it reads, and writes
# its drop line. (Stopped while it waits, it says why the last try failed,
# at error.)
within 20 grep -qx splitlog "/proc/$splitlog_pid/comm" || fail "splitlog is not the process started"
kill -TERM "$splitlog_pid"
within 20 shows "queue full" -p warning -t "$splitlog_id" ||
  fail "splitlog's drop line is not at warning: $(lines -t "$splitlog_id" | tail -n 3)"

echo "journalctl -p warning -t KorvelSMTPLog:"
lines -p warning -t KorvelSMTPLog | sed 's/^/  /'
echo "journalctl -p warning -t $splitlog_id:"
lines -p warning -t "$splitlog_id" | sed 's/^/  /'

failures=0
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  "$@" || {
    echo "FAIL: $what"
    failures=$((failures + 1))
  }
}
only_markers() { ! lines -p warning -t KorvelSMTPLog | grep -vqE '^\*\*\* [0-9]+ LINES? LOST HERE \*\*\*$'; }
only_drop_line() { [ "$(lines -p warning -t "$splitlog_id" | grep -c '')" -eq 1 ]; }
check "lines other than markers at warning for KorvelSMTPLog" only_markers
check "lines other than the drop line at warning for $splitlog_id" only_drop_line
check "a log line is not at info" shows "S probe 1" -p info..info -t KorvelSMTPLog
check "the recorded line that names a priority is not at info, whole" \
  shows "<3>4-05-01 10:00:03 S chosen" -p info..info -t KorvelSMTPLog
check "splitlog's console line that names a priority is not at info, whole" \
  shows "<3>a line for the console" -p info..info -t "$splitlog_id"
no_errors() { [ -z "$(lines -p err -t KorvelSMTPLog -t "$splitlog_id")" ]; }
check "errors were logged: $(lines -p err -t KorvelSMTPLog -t "$splitlog_id")" no_errors
[ "$failures" -eq 0 ] || exit 1
echo "the journal lists the gaps at warning, and the log lines at info"
