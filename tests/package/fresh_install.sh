#!/usr/bin/env bash
# Installs the Debian packages of a build folder into a fresh Debian 12 (a
# debootstrap chroot, as root) one by one, as a user would: kelvra-cli alone
# must pull in no Qt and run; kelvra then brings the desktop stack and
# needs kelvra-cli of its own version; removing both leaves the system's
# package list as it was. Needs the network and minutes, so it is no part
# of the test run; run it by hand after changing dist/ or the install rules:
#   tests/package/fresh_install.sh BUILD_DIR [DIR]   (DIR: BUILD_DIR/fresh-install)
# Needs debootstrap. Removes the chroot on every way out.
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tests/package/fresh_chroot.sh"
root="${2:-$build/fresh-install}/bookworm"

echo "fresh_install: cpack in $build..."
out="$(dirname "$root")/debs"
mkdir -p "$out"
cpack -G DEB -B "$out" --config "$build/CPackConfig.cmake" >"$out/cpack.log" 2>&1 ||
  { tail -n 20 "$out/cpack.log" >&2; echo "fresh_install: cpack failed" >&2; exit 1; }
fresh_chroot_begin fresh_install "$root"
fresh_chroot_ready
mkdir -p "$root/root/debs"
cp "$out"/*.deb "$root/root/debs/"

status=0
fail() { echo "fresh_install: FAIL: $*" >&2; status=1; }
in_root 'dpkg-query -W -f "\${db:Status-Abbrev} \${Package}\n" | sort' >"$out/before.txt"
in_root 'apt-get update -q' >>"$log" 2>&1 || { echo "fresh_install: apt-get update failed (see $log)" >&2; exit 1; }

echo "fresh_install: apt-get install ./kelvra-cli_*.deb..."
in_root 'apt-get install -y -q /root/debs/kelvra-cli_*.deb' >>"$log" 2>&1 || fail "kelvra-cli does not install (see $log)"
in_root 'kelvra-cli --version' || fail "kelvra-cli does not run"
qt="$(in_root 'dpkg-query -W -f "\${Package}\n" | grep -i qt || true')"
[ -z "$qt" ] || fail "kelvra-cli pulled in Qt: $qt"
in_root 'test -f /usr/share/man/man1/kelvra-cli.1.gz && test -f /usr/share/bash-completion/completions/kelvra-cli' ||
  fail "kelvra-cli's manual page or completion is missing"

if ls "$out"/kelvra_*.deb >/dev/null 2>&1; then
  echo "fresh_install: apt-get install ./kelvra_*.deb..."
  in_root 'apt-get install -y -q /root/debs/kelvra_*.deb' >>"$log" 2>&1 || fail "kelvra does not install (see $log)"
  in_root 'ldd /usr/bin/kelvra | grep "not found"' && fail "kelvra lacks a library"
  in_root 'apt-get remove -y -q kelvra-cli' >>"$log" 2>&1
  in_root 'dpkg-query -W kelvra 2>/dev/null | grep -q .' && fail "kelvra stayed without kelvra-cli"
fi

in_root 'dpkg --purge kelvra kelvra-cli && apt-get autoremove --purge -y -q' >>"$log" 2>&1 ||
  fail "removing kelvra and kelvra-cli failed (see $log)"
in_root 'dpkg-query -W -f "\${db:Status-Abbrev} \${Package}\n" | sort' >"$out/after.txt"
left="$(comm -13 "$out/before.txt" "$out/after.txt")"
[ -z "$left" ] || fail "packages left after removing both: $left"
[ -z "$(in_root 'ls /usr/share/doc/kelvra /usr/share/doc/kelvra-cli /usr/bin/kelvra-cli 2>/dev/null')" ] ||
  fail "files left after removing both"
if [ "$status" -eq 0 ]; then echo "fresh_install: passed"; else echo "fresh_install: failed" >&2; fi
exit "$status"
