#!/usr/bin/env bash
# The layering of the tree: only the OS layer includes the system's headers
# for sockets, terminals, signals and threads; its internal headers stay
# within it (and its own test probes); the test hooks reach no program.
# Usage: layering_test.sh SOURCE-DIR
set -u
cd "${1:?source directory}" || exit 2

programs=(support splitlog viewlog drainlog feedlog)
system_headers='sys/socket\.h|sys/un\.h|poll\.h|sys/poll\.h|sys/select\.h|sys/epoll\.h|sys/eventfd\.h|termios\.h|sys/ioctl\.h|pty\.h|signal\.h|csignal|pthread\.h'
internal_headers='platform/(internal|pipe_files|pipe_handles|pipe_wait)\.h'
hook_headers='platform/pipes_testing\.h|platform/console_testing\.h|support/tasks_testing\.h'

failed=0
complain() {
  echo "$1:"
  echo "$2" | sed 's/^/  /'
  failed=1
}

found=$(grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*<($system_headers)>" \
  -r --include='*.h' --include='*.cc' "${programs[@]}")
[ -z "$found" ] || complain "system headers outside platform/" "$found"

found=$(grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($internal_headers)\"" \
  -r --include='*.h' --include='*.cc' "${programs[@]}" bench)
[ -z "$found" ] || complain "the OS layer's internal headers outside it" "$found"

# A hook header is included by its own module and by tests, never elsewhere.
found=$(grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($hook_headers)\"" \
  -r --include='*.h' --include='*.cc' "${programs[@]}" bench |
  grep -vE '^support/tasks\.cc:')
[ -z "$found" ] || complain "test hooks included by the programs" "$found"

if [ "$failed" -eq 0 ]; then
  # A check that finds no source at all would pass whatever the tree holds.
  if ! grep -qE "#include <sys/socket\.h>" -r platform; then
    echo "platform/ includes no socket header: wrong source directory?"
    exit 1
  fi
  echo "layering: ok"
fi
exit "$failed"
