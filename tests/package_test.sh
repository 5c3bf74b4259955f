#!/usr/bin/env bash
# The Debian package: `cpack -G DEB` in a build directory makes one
# korvel-logs package of the project's version that holds the four programs
# and their manual pages, the service unit (not enabled) with the entries
# for its user and pipe directory, and a copyright file and changelog; it
# depends on the libraries the programs were linked with, its programs run
# once unpacked, its postinst makes the user and directory, and lintian
# finds no error and no warning in it. Installing it is left to a person:
# that changes the machine; the postinst runs in a scratch root, and
# packaging.lifecycle runs the package's life in one.
#
# The package is made in a build directory of the test's own
# (package_build.sh).
#
# Usage: package_test.sh SOURCE-DIR VERSION
set -euo pipefail
source=$1 version=$2
# shellcheck source=tests/package_build.sh
. "$(dirname "$0")/package_build.sh"
programs=(splitlog viewlog drainlog feedlog)

for tool in cmake cpack dpkg-deb dpkg-shlibdeps lintian systemd-sysusers systemd-tmpfiles; do
  command -v "$tool" >/dev/null || {
    echo "FAIL: $tool is not installed (dpkg-dev has dpkg-shlibdeps), so the package cannot be made and checked"
    exit 1
  }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What the tools leave in the temporary directory (lintian's mldbm-elf-*
# file) goes with the test's own.
export TMPDIR=$work
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

build_package "$source" "$work"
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
for file in ./usr/share/man/man7/korvel-pipes.7.gz ./usr/lib/systemd/system/splitlog.service \
  ./usr/share/doc/korvel-logs/examples/splitlog.service \
  ./usr/lib/systemd/system/korvel-record@.service \
  ./usr/share/doc/korvel-logs/examples/korvel-record@.service \
  ./usr/share/doc/korvel-logs/examples/korvel-stats.service \
  ./usr/share/doc/korvel-logs/examples/korvel-stats.timer \
  ./usr/lib/tmpfiles.d/korvel-logs.conf ./usr/lib/sysusers.d/korvel-logs.conf \
  ./usr/share/doc/korvel-logs/copyright ./usr/share/doc/korvel-logs/changelog.gz; do
  grep -qx -- "$file" "$work/contents" || fail "the package lacks $file"
done
# Not enabled: the administrator does that.
grep -q '^\./etc/' "$work/contents" && fail "the package ships files in /etc: $(grep '^\./etc/' "$work/contents")"

# lintian's verdict: no error, no warning (information and pedantic tags
# are named in HACKING.md).
lintian "$deb" >"$work/lintian" 2>"$work/lintian.err" || true
grep -E '^[EW]: ' "$work/lintian" && fail "lintian reports errors or warnings"
grep -vx 'running with root privileges is not recommended!' "$work/lintian.err" | grep . &&
  fail "lintian could not check the package"

# What the package holds runs: the programs as packed (stripped) answer.
dpkg-deb -x "$deb" "$work/root"
for program in "${programs[@]}"; do
  out=$("$work/root/usr/bin/$program" --version </dev/null) || fail "packed $program --version failed"
  [ "$out" = "$program (Korvel log tools) $version" ] || fail "packed $program --version: '$out'"
done

# The unit names the packaged program and pages.
grep -qx 'ExecStart=/usr/bin/splitlog --readers 4 --backlog 1000 --mark-drops --stats --follow' \
  "$work/root/usr/lib/systemd/system/splitlog.service" ||
  fail "the packaged unit does not run /usr/bin/splitlog"
grep -qx 'ExecStart=/usr/bin/viewlog --follow --catch-up --quiet %i' "$work/root/usr/lib/systemd/system/korvel-record@.service" ||
  fail "the packaged recording unit does not run /usr/bin/viewlog"
# grep reads the whole page: with -q it would leave zcat to die of SIGPIPE,
# which pipefail counts as a failure.
zcat "$work/root/usr/share/man/man1/splitlog.1.gz" | sed 's/\\-/-/g' |
  grep -F /usr/share/doc/korvel-logs/examples >/dev/null || fail "the packaged manual names another example"

# The postinst, run as dpkg runs it for a root of its own, makes the user,
# the group and /run/korvel, korvel:korvel 0750; owning a file by another
# user takes root.
dpkg-deb -e "$deb" "$work/control"
grep -q 'systemd-sysusers' "$work/control/postinst" || fail "postinst does not run systemd-sysusers"
grep -q 'systemd-tmpfiles.* --create korvel-logs.conf' "$work/control/postinst" ||
  fail "postinst does not run systemd-tmpfiles --create"
if [ "$(id -u)" -ne 0 ]; then
  echo "note: not root, so postinst is not run"
else
  mkdir -p "$work/root/etc"
  if DPKG_ROOT=$work/root sh "$work/control/postinst" configure >"$work/postinst" 2>&1; then
    uid=$(awk -F: '$1 == "korvel" { print $3 }' "$work/root/etc/passwd")
    gid=$(awk -F: '$1 == "korvel" { print $3 }' "$work/root/etc/group")
    found=$(stat -c '%F %a %u %g' "$work/root/run/korvel" 2>&1)
    [ -n "$uid" ] && [ "$found" = "directory 750 $uid $gid" ] ||
      fail "after postinst: user korvel '$uid', /run/korvel '$found'"
  else
    fail "postinst configure: $(cat "$work/postinst")"
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "package $(basename "$deb") is sound; lintian: $(grep -c . "$work/lintian" || true) tags"
