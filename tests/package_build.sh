# shellcheck shell=bash
# Sourced by the package's tests. build_package SOURCE-DIR WORK-DIR makes
# the package in WORK-DIR/build, a build directory of the test's own,
# configured afresh from the source as a user would (cpack builds whatever
# is out of date before it packs, and in the build directory of the suite
# that would relink programs while other tests run them), and sets deb to
# the one package that cpack made in WORK-DIR/out. When it cannot, it shows
# why and ends the test.
build_package() {
  local source=$1 work=$2 build=$2/build debs
  if ! { cmake -S "$source" -B "$build" -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF &&
    cmake --build "$build" -j 4; } >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    echo "FAIL: the build of the package's programs"
    exit 1
  fi
  if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack -G DEB"
    exit 1
  fi
  debs=()
  for deb in "$work"/out/*.deb; do
    [ -f "$deb" ] && debs+=("$deb")
  done
  [ ${#debs[@]} -eq 1 ] || { echo "FAIL: cpack made ${#debs[@]} packages"; exit 1; }
  deb=${debs[0]}
}
