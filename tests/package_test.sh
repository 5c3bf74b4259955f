#!/usr/bin/env bash
# The Debian package: `cpack -G DEB` in a build directory makes one
# korvel-logs package of the project's version that holds the four programs
# and their manual pages, depends on the libraries they were linked with, and
# whose programs run once unpacked. Installing it is left to a person: that
# changes the machine.
#
# The package is made in a build directory of the test's own, configured
# afresh from the source as a user would: cpack builds whatever is out of
# date before it packs, and in the build directory of the suite that would
# relink programs while other tests run them.
#
# Usage: package_test.sh SOURCE-DIR VERSION
set -euo pipefail
source=$1 version=$2
programs=(splitlog viewlog drainlog feedlog)

for tool in cmake cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || {
    echo "FAIL: $tool is not installed (dpkg-dev has dpkg-shlibdeps), so the package cannot be made"
    exit 1
  }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

build=$work/build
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
shopt -s nullglob
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "FAIL: cpack made ${#debs[@]} packages"; exit 1; }
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "korvel-logs_${version}_$arch.deb" ] || fail "package file $(basename "$deb")"

[ "$(dpkg-deb -f "$deb" Package)" = korvel-logs ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6; do
  [[ $depends == *"$library "* ]] || fail "Depends: '$depends' lacks $library"
done

dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents"
for program in "${programs[@]}"; do
  for file in ./usr/bin/$program ./usr/share/man/man1/$program.1.gz; do
    grep -qx -- "$file" "$work/contents" || fail "the package lacks $file"
  done
done
for unit in splitlog.service korvel-record@.service; do
  grep -qx "./usr/share/doc/korvel-logs/examples/$unit" "$work/contents" ||
    fail "the package lacks the example unit $unit"
done

# What the package holds runs: the programs as packed (stripped) answer.
dpkg-deb -x "$deb" "$work/root"
for program in "${programs[@]}"; do
  out=$("$work/root/usr/bin/$program" --version </dev/null) || fail "packed $program --version failed"
  [ "$out" = "$program (Korvel log tools) $version" ] || fail "packed $program --version: '$out'"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "package $(basename "$deb") is sound"
