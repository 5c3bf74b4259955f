#!/usr/bin/env bash
# Every recipe the pages give, run as written: each command block of the
# README, docs/*.md and the manual pages (an indented or fenced block, or an
# .EX/.nf block) is classified, and each that runs a program of the suite or
# a peer on its pipes (socat, tail) runs here, in a private pipe directory,
# with this build's programs first on PATH and the bundled sample as the log
# it reads. A block that serves the transaction log runs beside a splitlog
# and a viewer on each pipe; one that reads a pipe runs against a splitlog
# served the sample; the lines each viewer shows are the sample's lines of
# its pipe, every one of them, in order. An install recipe runs in a scratch
# root. What cannot run here (sudo on this machine, a running systemd, a real
# node_exporter) is on the allow-list below, each entry with its reason, and
# an entry that matches no line fails, so the list stays short. A block that
# fits no rule fails the test, so a recipe added to a page is run or named.
#
# Usage: recipes_test.sh BUILD-DIR SOURCE-DIR
set -euo pipefail
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
bin=$build/bin
sample=$source/sample/translog.txt
suite=(splitlog viewlog drainlog feedlog)
limit=30 # seconds for any one wait, far beyond what a run takes

# Lines of the pages that do not run here, as a regular expression on the
# line (sudo and comments kept) and why.
allow_patterns=(
  '^\./scripts/run-sample'
  '^\./scripts/test'
  '^cmake -S \. -B build && cmake --build build'
  'cpack -G DEB.*apt-get install'
  '^sudo usermod '
  '^(sudo )?systemctl |&& sudo systemctl '
  '^journalctl '
  '^curl .*localhost:9100'
)
allow_reasons=(
  'the demo: demo.* runs it on this build; as written it builds into the source tree'
  'the whole test command, of which this test is one test'
  'the build this test runs from'
  'installs on this machine with sudo: packaging.deb builds the package, packaging.lifecycle installs and purges it under dpkg --root'
  'needs sudo and usermod: changes the groups of this machine'
  'needs a running systemd (packaging.journald runs the units'"'"' command lines)'
  'reads the journal of units that a running systemd ran (packaging.journald)'
  'needs a running node_exporter serving the copied counts'
)
allow_used=()

work=$(mktemp -d)
chmod 700 "$work"
pgids=() # every process group started, each stopped at the end
cleanup() {
  local status=$? pgid tries
  for pgid in "${pgids[@]}"; do kill -INT -- "-$pgid" 2>/dev/null || true; done
  for pgid in "${pgids[@]}"; do
    tries=$((limit * 10))
    while kill -0 -- "-$pgid" 2>/dev/null && [ "$tries" -gt 0 ]; do
      sleep 0.1
      tries=$((tries - 1))
    done
    kill -KILL -- "-$pgid" 2>/dev/null || true
  done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Each background job in a process group of its own, as a terminal's would
# be, so that a stop reaches the whole pipeline.
set -m
export TMPDIR=$work PATH=$bin:$PATH
unset KORVEL_PIPE_DIR XDG_RUNTIME_DIR NOTIFY_SOCKET JOURNAL_STREAM
# A terminal nobody types into: standard input that stays open and empty.
mkfifo "$work/stdin"
exec 7<>"$work/stdin"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
report=() # one line for each block: where, and what was done with it

# poll SECONDS COMMAND...: true once the command succeeds, tried every tenth
# of a second.
poll() {
  local tries=$(($1 * 10))
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}
alive() { kill -0 -- "-$1" 2>/dev/null; }
gone() { ! alive "$1"; }

# ------------------------------------------------------------ the sample

# The sample's lines of each pipe as a viewer shows them: no CR, cut to the
# 126 characters that splitlog keeps of a line.
tr -d '\r' <"$sample" | cut -c1-126 >"$work/sample.lines"
awk 'substr($0, 21, 2) == "S "' "$work/sample.lines" >"$work/KorvelSMTPLog.lines"
awk 'substr($0, 21, 2) == "P "' "$work/sample.lines" >"$work/KorvelPOPLog.lines"
awk 'substr($0, 21, 2) != "S " && substr($0, 21, 2) != "P "' "$work/sample.lines" >"$work/console.lines"
count() { wc -l <"$1" | tr -d ' '; }
smtp_count=$(count "$work/KorvelSMTPLog.lines")
pop_count=$(count "$work/KorvelPOPLog.lines")
console_count=$(count "$work/console.lines")
# The sample's lines among what a program wrote.
sample_lines() { tr -d '\r' <"$1" | sed 's/\x1b\[[0-9;]*m//g' | { grep -E '^[0-9]{4}-[0-9]{2}-[0-9]{2} ' || true; }; }

# ------------------------------------------------------------ extraction

# Each block becomes $work/blocks/N (its text, a continued line joined) and
# N.where (page:line).
mkdir "$work/blocks"
extract() {  # extract PAGE
  local page=$1 name=${1#"$source"/}
  case $page in
  *.md)
    awk -v dir="$work/blocks" -v name="$name" -v first="$(find "$work/blocks" -name '*.where' | wc -l)" '
      function close_block() { if (open) { close(file); open = 0 } }
      function start(line) { n++; file = sprintf("%s/%03d", dir, first + n); open = 1
        print name ":" line > (file ".where"); close(file ".where") }
      /^```/ { if (fenced) { fenced = 0; close_block() } else { fenced = 1; start(NR) } ; prev = ""; next }
      fenced { print > file; next }
      /^    / && (open || prev ~ /^[ \t]*$/) { if (!open) start(NR); print substr($0, 5) > file; prev = $0; next }
      { close_block(); prev = $0 }'
    ;;
  *.1)
    awk -v dir="$work/blocks" -v name="$name" -v first="$(find "$work/blocks" -name '*.where' | wc -l)" '
      /^\.(EX|nf)/ { n++; file = sprintf("%s/%03d", dir, first + n); open = 1
        print name ":" NR > (file ".where"); close(file ".where"); printf "" > file; next }
      /^\.(EE|fi)/ { if (open) close(file); open = 0; next }
      open { print > file }'
    ;;
  esac <"$page"
}
for page in "$source"/README.md "$source"/docs/*.md "$source"/man/*.1; do extract "$page"; done
for file in "$work"/blocks/[0-9][0-9][0-9]; do
  sed -i -e 's/\\-/-/g; s/\\(rs/\\/g; s/\\(aq/'"'"'/g; s/\\(dq/"/g; s/\\e/\\/g' \
    -e 's/\\f\[[A-Z]*\]//g; s/\\f[BIRP]//g' "$file"
  # A line continued with a backslash, or ended by a pipe, is one command.
  sed -i -e ':a' -e '/\\$/N; s/\\\n */ /; ta' "$file"
  sed -i -e ':b' -e '/|[[:space:]]*$/N; s/|[[:space:]]*\n */| /; tb' "$file"
done

# ------------------------------------------------------------ classification

# The first word of each command of a line: after a pipe, a list separator,
# a brace or parenthesis, with assignments, sudo and exec passed over.
commands_of() {
  local line=$1 segment word
  # Quoted words are arguments: what they hold splits no command.
  line=$(sed -E "s/'[^']*'/ARG/g; s/\"[^\"]*\"/ARG/g" <<<"$line")
  line=${line//\$(/;}
  sed -E 's/(\|\||&&|[|;&(){}`])/\n/g' <<<"$line" | while IFS= read -r segment; do
    segment=$(sed -E 's/^[[:space:]]*//; s/^(([A-Za-z_][A-Za-z0-9_]*=[^ ]*|sudo|exec) +)*//' <<<"$segment")
    word=${segment%% *}
    [ -z "$word" ] || printf '%s\n' "$word"
  done
}
# The peers a page may give, commands whether or not this machine has them.
peers=(socat systemctl journalctl promtool curl nc pv systemd-analyze node_exporter)
is_command_word() {
  local peer
  for peer in "${suite[@]}" "${peers[@]}"; do [ "${1##*/}" = "$peer" ] && return 0; done
  case $1 in
  [./]*/* | [a-z]*/*) [ -e "$source/$1" ] || [[ $1 == build*/* ]] ;;
  *[!A-Za-z0-9_.+-]*) return 1 ;;
  *) type -t -- "$1" >/dev/null 2>&1 ;;
  esac
}
is_command_line() {
  local word
  while IFS= read -r word; do is_command_word "$word" && return 0; done < <(commands_of "$1")
  return 1
}
# A line as it runs: the prompt and a trailing comment taken off.
command_text() { sed -E 's/^\$ //; s/[[:space:]]+#[[:space:]].*$//; s/[[:space:]]+$//' <<<"$1"; }

allowed() {  # allowed LINE: sets reason
  local i
  for i in "${!allow_patterns[@]}"; do
    if grep -qE -- "${allow_patterns[$i]}" <<<"$1"; then
      reason=${allow_reasons[$i]}
      allow_used[$i]=1
      return 0
    fi
  done
  return 1
}
# The project's own commands for its developers (the test command, the
# soak, the bench, the fuzzing, ctest, a build): not a user's recipe.
developer_word() {
  case $1 in
  ./scripts/* | scripts/* | tests/fuzz/* | build*/* | ctest | mkdir) return 0 ;;
  cmake) return 0 ;;
  *) return 1 ;;
  esac
}
is_developer_line() {
  local word any=0
  [[ $1 == *"cmake --install"* ]] && return 1
  # A search of the tree's own tests.
  [[ $1 =~ ^grep\ .*\ tests/?$ ]] && return 0
  while IFS= read -r word; do
    developer_word "$word" || return 1
    any=1
  done < <(commands_of "$1")
  [ "$any" = 1 ]
}
uses_suite() {
  local word program
  while IFS= read -r word; do
    word=${word##*/}
    for program in "${suite[@]}" socat tail; do [ "$word" = "$program" ] && return 0; done
  done < <(commands_of "$1")
  return 1
}

# The option names in words read from stdin.
option_names() { { grep -oE -- '(^|[][ ,|"(])--?[A-Za-z][A-Za-z-]*' || true; } | sed -E 's/^[][ ,|"(]//' | sort -u; }
# A synopsis of the suite's programs names only options of its --help.
check_synopsis() {  # check_synopsis BLOCK WHERE
  local program
  for program in "${suite[@]}"; do
    grep -qE "^$program " "$1" || continue
    awk -v p="$program" '/^[^ ]/ { on = ($1 == p) } on' "$1" | option_names >"$work/synopsis.options"
    "$bin/$program" --help | { grep -E '^ +-' || true; } | sed -E 's/^ +//; s/  .*//' |
      option_names | { grep -vxE -- '-h|--help|-V|--version' || true; } >"$work/help.options"
    comm -13 "$work/help.options" "$work/synopsis.options" >"$work/diff"
    [ ! -s "$work/diff" ] || fail "$2: $program --help has no $(tr '\n' ' ' <"$work/diff")"
  done
}

# ------------------------------------------------------------ running

# start NAME DIR COMMAND: runs the command line in DIR in a process group of
# its own, its output in $run/NAME.out; sets started to its process group.
start() {
  (cd "$2" && exec bash -c "$3") <&7 >"$run/$1.out" 2>&1 &
  started=$!
  pgids+=("$started")
}
served() { [ -S "$KORVEL_PIPE_DIR/$1" ]; }
# The connections a server of the pipe has taken: each accepted socket
# carries the path the server bound (the pipe's, or the one it had before
# it took the pipe's name) and is connected (state 03).
connections() {
  awk -v path="$KORVEL_PIPE_DIR/$1" '$6 == "03" && ($8 == path || $8 == path ".NEW") { n++ } END { print n + 0 }' /proc/net/unix
}
connected() { [ "$(connections "$1")" -ge "$2" ]; }
# Whether a process holds the file open (tail -F watching the live log).
opened() { { find /proc/[0-9]*/fd -lname "$1" 2>/dev/null || true; } | grep -q .; }
# Whether reader $2 of the block (process group $1) has ended, or shows
# its lines and only waits for its standard input.
ended_or_shows() {
  gone "$1" && return 0
  [[ ${readers[$2]} == *drainlog* ]] && return 1
  [ "$(sample_lines "$run/reader$2.out" | wc -l)" -ge "$(count "$run/reader$2.expected")" ] &&
    [[ ${readers[$2]} =~ (^|[^a-z])cat($|[^a-z]) || ${readers[$2]} == *--follow* ]]
}
shows_all() { [ "$(sample_lines "$1" | wc -l)" -ge "$2" ]; }
stop() {  # stop PGID
  alive "$1" || return 0
  kill -INT -- "-$1" 2>/dev/null || true
  poll "$limit" gone "$1" || { kill -KILL -- "-$1" 2>/dev/null || true; fail "$where: $1 did not stop on SIGINT"; }
}
# The pipe a reading line reads, or "" for none.
pipe_read() {
  local line=$1 word
  case $line in
  *UNIX-CONNECT:*korvelsmtplog*) echo KorvelSMTPLog ;;
  *UNIX-CONNECT:*korvelpoplog*) echo KorvelPOPLog ;;
  *UNIX-CONNECT:*korvelstats*) echo KorvelStats ;;
  *viewlog* | *drainlog*)
    eval "set -- ${line#*log }" 2>/dev/null || set --
    [[ $line == *viewlog* ]] && word=KorvelSMTPLog || word=KorvelTransLog
    while [ $# -gt 0 ]; do
      case $1 in
      -*=*) ;;
      -*) grep -qxF -- "$1" "$work/value-options" && shift ;;
      *) word=$1; break ;;
      esac
      shift
    done
    [[ $line =~ (^|[^A-Za-z])(viewlog|drainlog)$ ]] && word=$([[ $line == *viewlog ]] && echo KorvelSMTPLog || echo KorvelTransLog)
    echo "${word#'\PIPE\'}"
    ;;
  esac
}
# The options of viewlog and drainlog that take a value, as --help shows
# them ("--grep ERE", "-n, --lines N").
for program in viewlog drainlog; do
  "$bin/$program" --help | sed -nE 's/^ +(-[A-Za-z]), (--[a-z-]+)[ =][A-Z].*/\1\n\2/p; s/^ +(--?[A-Za-z-]+)[ =][A-Z].*/\1/p'
done >"$work/value-options"
# What a reading line should show of its pipe: every line, or those its
# --grep keeps.
expected_of() {  # expected_of LINE PIPE > lines
  local ere
  if [[ $1 =~ --grep\ \'([^\']*)\' ]]; then
    ere=${BASH_REMATCH[1]}
    grep -E -- "$ere" "$work/$2.lines" || true
  else
    cat "$work/$2.lines"
  fi
}
# The shown output against what ran: each shown line in turn, its numbers
# standing for any number, "..." for any lines.
matches_shown() {  # matches_shown SHOWN OUTPUT
  awk 'NR == FNR { gsub(/[][\\.^$*+?(){}|]/, "\\\\&"); gsub(/[0-9]+/, "[0-9]+"); want[++n] = $0; next }
       { got[++m] = $0 }
       END {
         j = 1
         for (i = 1; i <= n; i++) {
           if (want[i] == "\\.\\.\\.") { skip = 1; continue }
           while (j <= m && got[j] !~ ("^" want[i] "$") && skip) j++
           if (j > m || got[j] !~ ("^" want[i] "$")) { print "shown: " want[i]; exit 1 }
           j++; skip = 0
         }
         if (!skip && j <= m) { print "more than shown: " got[j]; exit 1 }
       }' "$1" <(tr -d '\r' <"$2")
}
# A page's paths for the service's directory and logs, made this run's own.
localize() {  # localize LINE
  local line=$1
  line=${line//\/run\/korvel/\$KORVEL_PIPE_DIR}
  line=${line//\$dir/\$KORVEL_PIPE_DIR}
  if [[ $line == *"tail -F "* ]]; then
    line=$(sed -E 's#tail -F [^ |]+#tail -F live.log#' <<<"$line")
  else
    line=$(sed -E 's#(/var/log/[^ ]*|[^ ]*trans\.log)#trans.log#g' <<<"$line")
  fi
  printf '%s\n' "$line"
}
# Whether the splitlog serving the sample here has counted all its lines.
counted_all() {
  socat -u UNIX-CONNECT:"$KORVEL_PIPE_DIR"/korvelstats - 2>/dev/null >"$run/stats.now" || return 1
  grep -qx "korvel_console_lines_total $console_count" "$run/stats.now" &&
    grep -qx "korvel_lines_total{pipe=\"KorvelSMTPLog\"} $smtp_count" "$run/stats.now" &&
    grep -qx "korvel_lines_total{pipe=\"KorvelPOPLog\"} $pop_count" "$run/stats.now"
}
# The counts of the splitlog that serves the sample here.
check_counts() {  # check_counts PIPES-WITH-READERS
  local out=$run/stats.check pipe
  socat -u UNIX-CONNECT:"$KORVEL_PIPE_DIR"/korvelstats - >"$out" 2>&1 || { fail "$where: no counts: $(cat "$out")"; return; }
  grep -qx "korvel_lines_total{pipe=\"KorvelSMTPLog\"} $smtp_count" "$out" &&
    grep -qx "korvel_lines_total{pipe=\"KorvelPOPLog\"} $pop_count" "$out" &&
    grep -qx "korvel_console_lines_total $console_count" "$out" ||
    fail "$where: splitlog did not get the whole sample: $(grep -E '^korvel_(lines|console_lines)_total' "$out" | tr '\n' ' ')"
  grep -E 'cause="(queue_full|write_failed)"\} [1-9]' "$out" && fail "$where: lines lost to a reader"
  for pipe in $1; do
    grep -E "pipe=\"$pipe\",cause=\"no_reader\"\} [1-9]" "$out" && fail "$where: $pipe lines with no reader"
  done
  return 0
}

run_live() {  # run_live LINE...
  local line pipe i own_splitlog="" pipes_read="" splitlog_pgid="" readers_a_pipe
  local -a readers=() reader_pipes=() feeders=() stats=() signals=() translog_readers=() pgs=() names=() feeder_pgs=()
  local follow="" reader_of=()
  for line in "$@"; do
    line=$(localize "$line")
    pipe=$(pipe_read "$line")
    if [[ $line =~ ^kill\ -USR1\  ]]; then signals+=("$line")
    elif [ "$pipe" = KorvelStats ]; then stats+=("$line")
    elif [ "$pipe" = KorvelTransLog ]; then translog_readers+=("$line")
    elif [ -n "$pipe" ]; then readers+=("$line") reader_pipes+=("$pipe")
    elif [[ ($line =~ (^|[|;&] *)feedlog( [^|]*)?$ && ($line != *Korvel* || $line == *KorvelTransLog*)) ||
      $line == *UNIX-LISTEN:*korveltranslog* ]]; then feeders+=("$line")
    elif [[ $line =~ ^splitlog ]]; then own_splitlog=$line
    else fail "$where: no rule runs '$line'"; return
    fi
  done
  run=$work/run-$n
  mkdir -p "$run/pipes" "$run/cwd"
  chmod 700 "$run/pipes"
  export KORVEL_PIPE_DIR=$run/pipes
  cp "$sample" "$run/cwd/trans.log"
  : >"$run/cwd/live.log"

  if [ ${#translog_readers[@]} -eq 0 ]; then
    # One reader a pipe unless the block has more, as a user's splitlog;
    # --follow keeps it for readers that come after the feed.
    readers_a_pipe=1
    for pipe in KorvelSMTPLog KorvelPOPLog; do
      i=$(printf '%s\n' "${reader_pipes[@]}" | grep -cx "$pipe" || true)
      [ "$i" -le "$readers_a_pipe" ] || readers_a_pipe=$i
    done
    [ ${#stats[@]} -eq 0 ] && [ ${#signals[@]} -eq 0 ] || follow=" --follow"
    start splitlog "$run/cwd" "exec ${own_splitlog:-splitlog --readers $readers_a_pipe --stats$follow}"
    splitlog_pgid=$started pgs+=("$started") names+=(splitlog)
    poll "$limit" served korvelsmtplog && poll "$limit" served korvelpoplog ||
      { fail "$where: splitlog did not serve its pipes: $(cat "$run/splitlog.out")"; return; }
    if [ ${#readers[@]} -eq 0 ]; then
      readers=("viewlog KorvelSMTPLog" "viewlog KorvelPOPLog") reader_pipes=(KorvelSMTPLog KorvelPOPLog)
    fi
    for i in "${!readers[@]}"; do
      pipe=${reader_pipes[$i]}
      pipes_read="$pipes_read $pipe"
      start "reader$i" "$run/cwd" "${readers[$i]}"
      pgs+=("$started") names+=("'${readers[$i]}'")
      reader_of[${#pgs[@]} - 1]=$i
      poll "$limit" connected "${pipe,,}" "$(grep -o "$pipe" <<<"$pipes_read" | wc -l)" ||
        { fail "$where: '${readers[$i]}' did not connect"; return; }
    done
  fi
  for i in "${!translog_readers[@]}"; do
    start "treader$i" "$run/cwd" "${translog_readers[$i]}"
    pgs+=("$started") names+=("'${translog_readers[$i]}'")
  done
  [ ${#feeders[@]} -gt 0 ] || feeders=("feedlog < trans.log")
  for i in "${!feeders[@]}"; do
    start "feeder$i" "$run/cwd" "${feeders[$i]}"
    pgs+=("$started") names+=("'${feeders[$i]}'") feeder_pgs+=("$started")
    if [[ ${feeders[$i]} == *"tail -F"* ]]; then
      # A live log: its lines come once tail watches it, all in one write.
      poll "$limit" opened "$run/cwd/live.log" || { fail "$where: tail never opened the log"; return; }
      cat "$run/cwd/trans.log" >>"$run/cwd/live.log"
    fi
  done

  for i in "${!readers[@]}"; do
    expected_of "${readers[$i]}" "${reader_pipes[$i]}" >"$run/reader$i.expected"
  done
  # The lines have all come once splitlog counts them all, or (a splitlog
  # of the block's own, which serves no counts) once the viewers show them.
  if [ -z "$own_splitlog" ] && [ -n "$splitlog_pgid" ]; then
    if [ -n "$follow" ] || [[ ${feeders[*]} == *"tail -F"* ]]; then
      poll "$limit" counted_all || fail "$where: splitlog never counted the whole sample"
    fi
  else
    for i in "${!readers[@]}"; do
      [[ ${readers[$i]} == viewlog* ]] || continue
      poll "$limit" shows_all "$run/reader$i.out" "$(count "$run/reader$i.expected")" || true
    done
  fi
  if [ -n "$follow" ]; then
    for i in "${!stats[@]}"; do
      (cd "$run/cwd" && timeout "$limit" bash -c "${stats[$i]}") <&7 >"$run/stats$i.out" 2>&1 ||
        fail "$where: '${stats[$i]}' failed: $(cat "$run/stats$i.out")"
      if [ -s "$run/shown" ] && ! matches_shown "$run/shown" "$run/stats$i.out" >"$run/diff"; then
        fail "$where: '${stats[$i]}' does not show what the page shows: $(cat "$run/diff")"
      fi
    done
    for i in "${!signals[@]}"; do
      line=$(sed -E "s/ pid\$/ $splitlog_pgid/" <<<"${signals[$i]}")
      bash -c "$line" || fail "$where: '$line' failed"
      poll "$limit" grep -q '^splitlog: SMTP ' "$run/splitlog.out" ||
        fail "$where: '${signals[$i]}' brought no counts: $(cat "$run/splitlog.out")"
    done
    check_counts "$pipes_read"
  fi
  # The end as a user brings it: a live feed is stopped, a following
  # splitlog too; the end of the log ends splitlog, which closes its pipes,
  # and so the readers see the end of their data and end by themselves.
  for i in "${!feeder_pgs[@]}"; do
    [[ ${feeders[$i]} == *"tail -F"* ]] && stop "${feeder_pgs[$i]}"
  done
  [ -z "$follow" ] || stop "$splitlog_pgid"
  # A reader that also reads its standard input (a terminal's) goes on
  # after the end, as at a terminal, until it is stopped; so does one that
  # follows its pipe, waiting for it again.
  for i in "${!pgs[@]}"; do
    if [[ ${names[$i]} == "'"* ]] && [ -n "${reader_of[$i]-}" ]; then
      poll "$limit" ended_or_shows "${pgs[$i]}" "${reader_of[$i]}" ||
        fail "$where: ${names[$i]} did not end at the end of its data"
      stop "${pgs[$i]}"
    else
      poll "$limit" gone "${pgs[$i]}" || { fail "$where: ${names[$i]} did not end at the end of its data"; stop "${pgs[$i]}"; }
    fi
  done


  for i in "${!readers[@]}"; do
    [[ ${readers[$i]} == *drainlog* ]] && continue
    sample_lines "$run/reader$i.out" | diff "$run/reader$i.expected" - >"$run/diff" ||
      fail "$where: '${readers[$i]}' lost or changed lines ($(sample_lines "$run/reader$i.out" | wc -l) of $(count "$run/reader$i.expected")): $(head -n 20 "$run/diff")"
    grep -q 'LINES LOST' "$run/reader$i.out" && fail "$where: '${readers[$i]}' was told of lost lines"
  done
  if [ -n "$own_splitlog" ]; then
    sample_lines "$run/splitlog.out" | diff "$work/console.lines" - >"$run/diff" ||
      fail "$where: splitlog's console lost or changed lines: $(head -n 20 "$run/diff")"
  fi
  grep -E '[1-9][0-9]* (queue full|write failed)' "$run/splitlog.out" 2>/dev/null &&
    fail "$where: splitlog dropped lines"
  for i in "${!feeders[@]}"; do
    grep -q 'cannot' "$run/feeder$i.out" && fail "$where: '${feeders[$i]}': $(cat "$run/feeder$i.out")"
  done
  rm -rf "$run"
  unset KORVEL_PIPE_DIR
  return 0
}

# A block that is a script (it exports, or runs a program in the
# background): run as written, in one shell, to its end and the end of what
# it started.
run_script() {  # run_script BLOCK
  local pgid text pipe
  run=$work/run-$n
  mkdir -p "$run/cwd"
  cp "$sample" "$run/cwd/trans.log"
  text=$(localize "$(cat "$1")")
  start script "$run/cwd" "$text"
  pgid=$started
  poll "$limit" gone "$pgid" || { fail "$where: the script did not end: $(cat "$run/script.out")"; stop "$pgid"; }
  for pipe in $(grep -oE 'viewlog +Korvel[A-Za-z]+Log' <<<"$text" | awk '{ print $2 }'); do
    [[ $pipe == KorvelSMTPLog || $pipe == KorvelPOPLog ]] || continue
    sample_lines "$run/script.out" | { grep -E '^.{20}[SP] ' || true; } | awk -v t="${pipe:6:1}" 'substr($0, 21, 1) == t' |
      diff "$work/$pipe.lines" - >"$run/diff" ||
      fail "$where: the script's viewlog $pipe lost or changed lines: $(head -n 20 "$run/diff")"
  done
  if grep -q 'echo \$?' <<<"$text"; then
    [ "$(tail -n 1 "$run/script.out")" = 0 ] || fail "$where: the script ended with: $(tail -n 3 "$run/script.out")"
  fi
  grep -E '[1-9][0-9]* (queue full|write failed)' "$run/script.out" && fail "$where: the script lost lines"
  rm -rf "$run"
  return 0
}

# An install recipe in the scratch root $work/root: sudo dropped, the build
# directory this one, the system's paths under the scratch root.
scratch=$work/root
mkdir -p "$scratch/etc/systemd/system"
run_install() {  # run_install LINE...
  local line script=$work/install.sh out=$work/install.out prefix program
  local q_scratch q_build
  q_scratch=$(printf %q "$scratch") q_build=$(printf %q "$build")
  echo 'set -e' >"$script"
  for line in "$@"; do
    if [[ $line == *" /usr/share/doc/korvel-logs"* ]] && [ ! -d "$scratch/usr/share/doc/korvel-logs" ]; then
      # The package's paths: the scratch root holds the package's layout.
      DESTDIR=$scratch cmake --install "$build" --prefix /usr >"$out" 2>&1 ||
        { fail "$where: cmake --install --prefix /usr: $(cat "$out")"; return 0; }
    fi
    line=$(sed -E -e 's/(^|&& |\| )sudo /\1/g' \
      -e "s#cmake --install build#DESTDIR=$q_scratch cmake --install $q_build#" \
      -e "s#(systemd-sysusers|systemd-tmpfiles)#\\1 --root=$q_scratch#g" \
      -e "/cmake --install/!s# /(usr|etc|run|var)/# $q_scratch/\\1/#g" <<<"$line")
    printf '%s\n' "$line" >>"$script"
  done
  if ! (cd "$work" && bash "$script") >"$out" 2>&1; then
    fail "$where: $(tr '\n' ';' <"$script"): $(cat "$out")"
    return 0
  fi
  for line in "$@"; do
    if [[ $line =~ cmake\ --install.*--prefix\ +([^ ]+) ]]; then
      prefix=$scratch${BASH_REMATCH[1]}
      for program in "${suite[@]}"; do
        [ -x "$prefix/bin/$program" ] || fail "$where: $program is not installed in $prefix/bin"
        ls "$prefix/share/man/man1/$program.1"* >/dev/null 2>&1 || fail "$where: no manual page of $program"
      done
      for program in splitlog.service korvel-record@.service; do
        [ -f "$prefix/lib/systemd/system/$program" ] || fail "$where: $program is not installed"
      done
    fi
    if [[ $line == *"systemd-tmpfiles"* ]]; then
      grep -q '^korvel:' "$scratch/etc/passwd" || fail "$where: no user korvel in the scratch root"
      [ "$(stat -c %a "$scratch/run/korvel" 2>/dev/null)" = 750 ] || fail "$where: no /run/korvel of mode 0750"
    fi
  done
  return 0
}

# ------------------------------------------------------------ each block

for file in "$work"/blocks/[0-9][0-9][0-9]; do
  n=${file##*/}
  where=$(<"$file.where")
  mapfile -t lines <"$file"
  kind="" command_lines=() notes=()
  : >"$work/shown"
  # The form "$ command" followed by what it shows.
  if [[ ${lines[0]-} == '$ '* ]]; then
    for line in "${lines[@]}"; do
      if [[ $line == '$ '* ]]; then command_lines+=("$(command_text "$line")")
      else printf '%s\n' "$line" >>"$work/shown"
      fi
    done
    kind=commands
  else
    content=$(grep -vE '^[[:space:]]*(#|$)' "$file" || true)
    if [ -z "$content" ]; then kind=empty
    elif ! grep -vqE '^([^ ]+ +[[(]| +[[(])' <<<"$content"; then kind=synopsis
    elif ! grep -vqE '^(\[[A-Z][A-Za-z]*\]|[A-Z][A-Za-z]*=.*)$' <<<"$content"; then kind=unit
    else
      any=0
      while IFS= read -r line; do is_command_line "$line" && any=1; done <<<"$content"
      if [ "$any" = 0 ]; then kind=output
      else
        kind=commands
        while IFS= read -r line; do
          if is_command_line "$line"; then command_lines+=("$(command_text "$line")")
          else fail "$where: '$line' is neither a command nor its output"
          fi
        done <<<"$content"
      fi
    fi
  fi
  case $kind in
  empty) fail "$where: an empty block" ; continue ;;
  synopsis) check_synopsis "$file" "$where"; report+=("$where: a synopsis, checked against --help"); continue ;;
  unit) report+=("$where: unit text, no command"); continue ;;
  output) report+=("$where: a program's output, no command"); continue ;;
  esac

  live=() installs=() scripted=0
  for line in "${command_lines[@]}"; do
    if allowed "$line"; then notes+=("allowed '$line': $reason")
    elif is_developer_line "$line"; then notes+=("developer's '$line'")
    elif [[ $line =~ cmake\ --install|systemd-(sysusers|tmpfiles)|^(sudo\ )?(cd|cp)\  ]]; then installs+=("$line")
    elif [[ $line =~ ^export\ |\&$|\;\ *(splitlog|viewlog|drainlog|feedlog) ]]; then scripted=1
    elif uses_suite "$line" || [[ $line =~ ^kill\  ]]; then live+=("$line")
    else fail "$where: no rule runs '$line'"
    fi
  done
  if [ "$scripted" = 1 ]; then
    run_script "$file"
    notes+=("ran as a script")
  else
    [ ${#installs[@]} -eq 0 ] || { run_install "${installs[@]}"; notes+=("ran in a scratch root: $(printf "'%s' " "${installs[@]}")"); }
    if [ ${#live[@]} -gt 0 ]; then
      mkdir -p "$work/run-$n" && cp "$work/shown" "$work/run-$n/shown"
      run_live "${live[@]}"
      notes+=("ran: $(printf "'%s' " "${live[@]}")")
    fi
  fi
  report+=("$where: $(IFS=';'; echo "${notes[*]}")")
done

for i in "${!allow_patterns[@]}"; do
  [ -n "${allow_used[$i]-}" ] || fail "the allow-list entry '${allow_patterns[$i]}' matches no line of the pages"
done
printf '%s\n' "${report[@]}"
if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "recipes: ${#report[@]} blocks of the pages classified, every recipe run or named"
