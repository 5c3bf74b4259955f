#!/usr/bin/env bash
# The maintainer scripts through a package's life, as dpkg runs them: the
# install, the administrator's enabling of splitlog and both recorders, a
# reinstall of the same version, an upgrade to a newer one, remove and
# purge, each by `dpkg --root` into a scratch root, with
# --force-script-chrootless so that the scripts run here with DPKG_ROOT set.
# Stand-ins for deb-systemd-invoke and systemctl, first on PATH, record what
# they are asked and touch no service of this machine; deb-systemd-helper
# is the real one, which keeps its notes under DPKG_ROOT. The life runs once
# in a root where systemd runs (its run/systemd/system is there) and once
# where it does not, and each step must ask exactly the calls listed for
# it. The links that enable the units stay until the purge; after it, none
# is left but one to the administrator's own copy of the recorder's unit.
#
# Usage: package_lifecycle_test.sh SOURCE-DIR VERSION
set -euo pipefail
source=$1 version=$2
# shellcheck source=tests/package_build.sh
. "$(dirname "$0")/package_build.sh"

for tool in cmake cpack dpkg dpkg-deb systemctl deb-systemd-helper systemd-sysusers; do
  command -v "$tool" >/dev/null || {
    echo "FAIL: $tool is not installed (init-system-helpers has deb-systemd-helper), so the package's life cannot be run"
    exit 1
  }
done
systemctl=$(command -v systemctl)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

build_package "$source" "$work"
# The newer version: the same package with a higher version number.
dpkg-deb -R "$deb" "$work/newer"
sed -i "s/^Version: .*/Version: $version+1/" "$work/newer/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/newer" "$work/newer.deb" >/dev/null

mkdir -p "$work/bin"
for tool in deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$tool" >"$work/bin/$tool"
done
chmod +x "$work/bin/"*
export CALLS=$work/calls

reload="systemctl --system daemon-reload"
restart="$reload; deb-systemd-invoke try-restart korvel-record@*.service; deb-systemd-invoke try-restart splitlog.service"
# step | dpkg's action | the calls it makes where systemd runs, in order
steps=(
  "install|-i $deb|$reload"
  "reinstall|-i $deb|$restart"
  "upgrade|-i $work/newer.deb|$restart"
  "remove|-r korvel-logs|deb-systemd-invoke stop korvel-record@*.service splitlog.service; $reload"
  "purge|-P korvel-logs|$reload"
)
enabled=(splitlog.service korvel-record@KorvelSMTPLog.service korvel-record@KorvelPOPLog.service)
wants=etc/systemd/system/multi-user.target.wants
# The administrator's own recorder unit in /etc, and an instance of it.
own=$wants/korvel-record@Archive.service

# The links under the root's /etc/systemd, as "NAME -> TARGET", sorted.
links() {
  find "$root/etc/systemd" -type l -printf '%f -> %l\n' 2>/dev/null | sort | paste -sd, - | sed 's/,/, /g'
}

for systemd in runs "does not run"; do
  root=$work/root-${systemd// /-} before="" after=""
  mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  : >"$root/var/lib/dpkg/status"
  [ "$systemd" = runs ] && mkdir -p "$root/run/systemd/system"
  for step in "${steps[@]}"; do
    IFS='|' read -r name action want <<<"$step"
    [ "$systemd" = runs ] || want=""
    : >"$CALLS"
    # shellcheck disable=SC2086  # the action is dpkg's words
    if ! PATH="$work/bin:$PATH" dpkg --root="$root" --force-script-chrootless --force-not-root \
      --force-depends --log=/dev/null $action >"$work/dpkg.log" 2>&1; then
      fail "systemd $systemd: $name: dpkg $action failed: $(cat "$work/dpkg.log")"
      break
    fi
    got=$(paste -sd';' "$CALLS" | sed 's/;/; /g')
    echo "systemd $systemd: $name asks: ${got:-nothing}"
    [ "$got" = "$want" ] || fail "systemd $systemd: $name asks '$got', want '$want'"
    case $name in
      install)
        "$systemctl" --root="$root" enable "${enabled[@]}" >"$work/enable.log" 2>&1 ||
          fail "systemd $systemd: systemctl --root enable: $(cat "$work/enable.log")"
        cp "$root/usr/lib/systemd/system/korvel-record@.service" "$root/etc/systemd/system/"
        ln -s /etc/systemd/system/korvel-record@.service "$root/$own"
        before=$(links)
        [ -n "$before" ] || fail "systemd $systemd: enabling made no link"
        ;;
      purge)
        after=$(links)
        [ "$after" = "${own##*/} -> /etc/systemd/system/korvel-record@.service" ] ||
          fail "systemd $systemd: after the purge the links are '$after'"
        [ -e "$root/var/lib/systemd/deb-systemd-helper-enabled" ] &&
          fail "systemd $systemd: the helper's notes outlive the purge"
        ;;
      *)
        [ "$(links)" = "$before" ] || fail "systemd $systemd: after $name the links are '$(links)', want '$before'"
        ;;
    esac
  done
  echo "systemd $systemd: links before the purge: $before"
  echo "systemd $systemd: links after it: $after"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "the maintainer scripts restart, stop and purge every unit of the package"
