#!/usr/bin/env bash
# The installed suite as a user meets it: `cmake --install` into a fresh
# prefix, each installed program's --help and --version, each installed
# manual page rendered without a warning, the service unit checked by
# systemd against the installed program and pages and rated for its
# exposure, the example units checked too, and the entries for its user and
# directory applied.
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
need systemd-analyze systemd "the service unit"
need systemd-sysusers systemd "the service's user"
need systemd-tmpfiles systemd "the pipe directory"
need socat socat "the example that copies the counts"
[ -c /dev/full ] && [ -w /dev/full ] ||
  { echo "FAIL: /dev/full cannot be written to, so a help text that cannot be written cannot be checked"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What the tools leave in the temporary directory goes with the test's own.
export TMPDIR=$work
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

# The page the programs' pages refer to for their pipes.
page=$prefix/share/man/man7/korvel-pipes.7.gz
if [ -f "$page" ]; then
  warnings=$(MANWIDTH=80 MANPAGER=cat man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man korvel-pipes: $warnings"
else
  fail "$page is not installed"
fi

# The unit, installed where systemd looks and as the example beside the
# documentation, names the installed program; so does the manual the
# installed example. systemd finds nothing wrong in it, and its
# Documentation= pages exist.
unit=$prefix/lib/systemd/system/splitlog.service
example=$prefix/share/doc/korvel-logs/examples/splitlog.service
[ -f "$unit" ] || fail "the unit is not installed in lib/systemd/system"
[ -f "$example" ] || fail "the example unit is not installed"
[ -f "$unit" ] && [ -f "$example" ] && ! cmp -s "$unit" "$example" &&
  fail "the example unit differs from the installed one"
grep -qx "ExecStart=$prefix/bin/splitlog --readers 4 --backlog 1000 --mark-drops --stats --follow" "$unit" ||
  fail "the unit does not run $prefix/bin/splitlog: $(grep ExecStart "$unit")"
for file in "$unit" "$prefix/lib/systemd/system/korvel-record@.service" "$prefix"/share/man/man1/*.1.gz "$prefix"/share/man/man7/*.7.gz; do
  left=$(zcat -f "$file" | grep -o '@[A-Z_]*@' | sort -u | tr '\n' ' ' || true)
  [ -z "$left" ] || fail "$file still has $left"
done
# grep reads the whole page: with -q it would leave zcat to die of SIGPIPE,
# which pipefail counts as a failure.
zcat "$prefix/share/man/man1/splitlog.1.gz" | sed 's/\\-/-/g' |
  grep -F "$prefix/share/doc/korvel-logs/examples" >/dev/null ||
  fail "man splitlog does not name $prefix/share/doc/korvel-logs/examples"
# Unknown keys and bad values are only warned about, so any word counts.
status=0
MANPATH=$prefix/share/man systemd-analyze verify --system "$unit" >"$work/verify" 2>&1 || status=$?
[ "$status" -eq 0 ] && [ ! -s "$work/verify" ] ||
  fail "systemd-analyze verify (status $status): $(cat "$work/verify")"
grep -qx 'Type=notify' "$unit" || fail "the unit is not Type=notify"
# Following, a clean end is a stop that was asked for: restarted only after
# a failure, and a failure on every start runs into a start limit.
grep -qx 'Restart=on-failure' "$unit" || fail "the unit does not restart on failure only: $(grep '^Restart=' "$unit")"
grep -q '^StartLimitIntervalSec=[1-9]' "$unit" && grep -q '^StartLimitBurst=[1-9]' "$unit" ||
  fail "the unit has no start limit"

# The unit's exposure as systemd rates it: a change that loosens it fails
# here. 2.0 and below is "OK". Without PrivateUsers, which would hide the
# readers' users from splitlog, it is 0.4 on Debian 12's systemd 252.
max_exposure=1.0
status=0
systemd-analyze security --offline=true "$unit" >"$work/security" 2>&1 || status=$?
exposure=$(sed -n 's/.*Overall exposure level for splitlog.service: \([0-9.]*\) .*/\1/p' "$work/security")
if [ "$status" -ne 0 ] || [ -z "$exposure" ]; then
  fail "systemd-analyze security (status $status): $(tail -n 3 "$work/security")"
elif awk -v e="$exposure" -v max="$max_exposure" 'BEGIN { exit !(e > max) }'; then
  fail "the unit's exposure is $exposure, above $max_exposure: $(grep '^✗' "$work/security")"
fi

# The calls splitlog makes, as `strace -f -c` counted them over a run of the
# program tests (splitlog serving readers, taking SIGUSR1, ending on the
# end of its input and on SIGTERM), all pass the unit's filter, but for
# those it may be refused: a refusal gives EPERM (SystemCallErrorNumber=),
# and splitlog goes on without them.
made=(accept4 access arch_prctl bind brk chmod clock_nanosleep clone3 close connect execve
  exit_group fcntl futex geteuid getpgrp getpriority getrandom getsockopt gettid ioctl listen
  mmap mprotect munmap newfstatat openat pipe2 poll ppoll pread64 prlimit64 read readlink
  recvfrom rename rseq rt_sigaction rt_sigprocmask rt_sigreturn sendmsg sendto
  set_robust_list set_tid_address setsockopt shutdown sigaltstack socket unlink write)
may_be_refused=(setpriority)  # the writers' priority, which is best effort
grep -qx 'SystemCallErrorNumber=EPERM' "$unit" ||
  fail "a call the unit's filter refuses would kill splitlog (no SystemCallErrorNumber=EPERM)"
calls_of() {  # a call, or every call of a @group and the groups in it
  case $1 in
    @*) systemd-analyze syscall-filter "$1" | awk '/^    [^#]/ { print $1 }' |
      while read -r name; do calls_of "$name"; done ;;
    *) echo "$1" ;;
  esac
}
declare -A allowed=()
first=1
while IFS= read -r value; do
  deny=0
  if [[ $value == "~"* ]]; then deny=1 value=${value#\~}; fi
  [ "$first" -eq 1 ] && [ "$deny" -eq 1 ] && fail "the unit's filter starts as a list of refusals"
  first=0
  for name in $value; do
    for call in $(calls_of "$name"); do
      if [ "$deny" -eq 1 ]; then unset "allowed[$call]"; else allowed[$call]=1; fi
    done
  done
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
[ "$first" -eq 0 ] || fail "the unit has no system-call filter"
for call in "${made[@]}"; do
  [ -n "${allowed[$call]:-}" ] || fail "the unit's filter refuses $call, which splitlog makes"
done
for call in "${may_be_refused[@]}"; do
  [ -z "${allowed[$call]:-}" ] || fail "$call is allowed now: list it with the calls splitlog makes"
done

# The user, group and pipe directory that the entries make, in a scratch
# root: korvel:korvel, 0750. Owning a file by another user takes root.
sysusers=$prefix/lib/sysusers.d/korvel-logs.conf
tmpfiles=$prefix/lib/tmpfiles.d/korvel-logs.conf
[ -f "$sysusers" ] || fail "the sysusers.d entry is not installed"
[ -f "$tmpfiles" ] || fail "the tmpfiles.d entry is not installed"
if [ "$(id -u)" -ne 0 ]; then
  echo "note: not root, so the entries are not applied"
elif [ -f "$sysusers" ] && [ -f "$tmpfiles" ]; then
  root=$work/root
  mkdir -p "$root/etc"
  if systemd-sysusers --root="$root" "$sysusers" >"$work/sysusers" 2>&1 &&
    systemd-tmpfiles --create --root="$root" "$tmpfiles" >"$work/tmpfiles" 2>&1; then
    uid=$(awk -F: '$1 == "korvel" { print $3 }' "$root/etc/passwd")
    gid=$(awk -F: '$1 == "korvel" { print $3 }' "$root/etc/group")
    [ -n "$uid" ] && [ -n "$gid" ] || fail "systemd-sysusers made no user and group korvel"
    found=$(stat -c '%F %a %u %g' "$root/run/korvel" 2>&1)
    [ "$found" = "directory 750 $uid $gid" ] ||
      fail "/run/korvel is '$found', want 'directory 750 $uid $gid'"
  else
    fail "the entries cannot be applied: $(cat "$work/sysusers" "$work/tmpfiles" 2>/dev/null)"
  fi
fi

# The recording unit, installed beside splitlog's, as one instance of it:
# systemd finds nothing wrong, and it follows the pipe with the journal's
# rate limit off.
[ -f "$prefix/share/doc/korvel-logs/examples/korvel-record@.service" ] ||
  fail "the recording unit is not installed as an example"
mkdir -p "$work/unit"
record="$work/unit/korvel-record@KorvelSMTPLog.service"
cp "$prefix/lib/systemd/system/korvel-record@.service" "$record" ||
  fail "the recording unit is not installed in lib/systemd/system"
grep -q "^ExecStart=$prefix/bin/viewlog --follow --catch-up --quiet %i$" "$record" ||
  fail "the recording unit does not run $prefix/bin/viewlog --follow --catch-up --quiet"
grep -qx "LogRateLimitIntervalSec=0" "$record" || fail "the recording unit keeps the rate limit"
status=0
MANPATH=$prefix/share/man systemd-analyze verify --system "$record" >"$work/verify" 2>&1 ||
  status=$?
[ "$status" -eq 0 ] && [ ! -s "$work/verify" ] ||
  fail "systemd-analyze verify of the recorder (status $status): $(cat "$work/verify")"

# The copy of the counts for node_exporter, a timer and its service, only
# as examples: systemd finds nothing wrong in them, and the service reads
# the stats pipe that the unit has splitlog serve, through a temporary file.
for file in korvel-stats.service korvel-stats.timer; do
  [ -f "$prefix/share/doc/korvel-logs/examples/$file" ] || fail "$file is not installed as an example"
  [ -e "$prefix/lib/systemd/system/$file" ] && fail "$file is installed as a unit"
done
stats=$prefix/share/doc/korvel-logs/examples/korvel-stats.service
grep -q '^ExecStart=.*UNIX-CONNECT:/run/korvel/korvelstats .*\.prom\.tmp$' "$stats" ||
  fail "the stats example does not copy the stats pipe into a temporary file"
grep -q '^ExecStart=/bin/mv -f .*\.prom\.tmp .*\.prom$' "$stats" ||
  fail "the stats example does not rename the copy into place"
status=0
MANPATH=$prefix/share/man systemd-analyze verify --system "$stats" \
  "$prefix/share/doc/korvel-logs/examples/korvel-stats.timer" >"$work/verify" 2>&1 || status=$?
[ "$status" -eq 0 ] && [ ! -s "$work/verify" ] ||
  fail "systemd-analyze verify of the stats examples (status $status): $(cat "$work/verify")"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "installed programs, manual pages, unit (exposure $exposure) and entries are sound"
