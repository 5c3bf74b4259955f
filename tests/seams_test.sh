#!/usr/bin/env bash
# The seam rule: a program gets the real pipe layer or terminal only by
# naming it in its own PIPE_LAYER or VIDEO_LAYER, never through a library
# it links. Each target given here is a program built without one of the
# layers it names (tests/foundation.cmake); it must fail to link, for want
# of that layer's calls.
# Usage: seams_test.sh BUILD-DIR TARGET CALLS [TARGET CALLS ...], CALLS an
# extended regular expression for the names of the layer's calls.
set -u
build="${1:?build directory}"
shift

failed=0
while [ "$#" -ge 2 ]; do
  target=$1 calls=$2
  shift 2
  if output=$(cmake --build "$build" --target "$target" 2>&1); then
    echo "$target linked: a library it links brings the layer in"
    failed=1
  elif ! grep -qE "undefined (reference to|symbol:) .?($calls)" <<<"$output"; then
    echo "$target failed, but not for want of the layer's calls:"
    tail -n 20 <<<"$output" | sed 's/^/  /'
    failed=1
  else
    echo "$target: needs the layer it names"
  fi
done
[ "$failed" -eq 0 ] && echo "seams: ok"
exit "$failed"
