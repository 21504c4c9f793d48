#!/usr/bin/env bash
# Runs the README's two commands on a fresh Debian 12 (a debootstrap chroot
# in a folder of its own, as root) from a clean clone of the committed
# branch, and checks afterwards that the test command left no account, PAM
# file or enabled service of its own in it: `getent passwd`, /etc/pam.d and
# the service links are compared with the fresh system's. Takes many minutes
# and the network (debootstrap, apt), so it is no part of the test run; run
# it by hand after changing scripts/setup.sh, scripts/test.sh or the test
# servers:
#   tests/package/fresh_debian.sh [DIR]     (DIR: build-fresh/ by default)
# Needs debootstrap. Removes the chroot on every way out.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$here/tests/package/fresh_chroot.sh"
fresh_chroot_begin fresh_debian "${1:-$here/build-fresh}/bookworm"

# The chroot's root is a mount point of its own, as a machine's is (the test
# servers make it private in their mount namespaces).
fresh_chroot_mount --bind "$root" "$root"
fresh_chroot_ready
mount --rbind /dev "$root/dev"; mount --make-rslave "$root/dev"; mounts+=("$root/dev")

state() {  # what the fresh system has of accounts, PAM files and services
  chroot "$root" sh -c 'getent passwd; getent group; ls /etc/pam.d;
    find /etc/systemd/system /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d -path "*.wants/*" -o -name "S*" 2>/dev/null' |
    LC_ALL=C sort
}
state >"$root/../before.txt"

git clone -q "$here" "$root/root/kelvra"
git -C "$root/root/kelvra" checkout -q "$(git -C "$here" rev-parse HEAD)"
status=0
# The demo first: on the fresh system it must install only what it needs.
for command in demo test; do
  echo "fresh_debian: bash scripts/$command.sh..."
  start=$(date +%s)
  if in_root "cd /root/kelvra && bash scripts/$command.sh" </dev/null >"$root/../$command.out" 2>&1; then
    rc=0
  else
    rc=$?; status=1
  fi
  echo "    exit $rc after $(($(date +%s) - start)) s, $(wc -l <"$root/../$command.out") lines of output:"
  sed 's/^/    | /' "$root/../$command.out"
done

# Users and groups a package made on purpose (none of the tests') are told
# apart from the tests' by name; services and PAM files must not change.
state >"$root/../after.txt"
changes="$(LC_ALL=C comm -13 "$root/../before.txt" "$root/../after.txt")"
echo "fresh_debian: what the two commands added to accounts, groups, PAM files and service links:"
if [ -n "$changes" ]; then printf '%s\n' "$changes" | sed 's/^/    + /'; else echo "    nothing"; fi
# A timer a package brings (man-db's daily cache refresh) is no service.
if printf '%s\n' "$changes" | grep -E 'kelvra|\.wants/.*\.(service|socket)$|/rc[2-5]\.d/S' >/dev/null; then
  echo "fresh_debian: FAIL: an account, PAM file or service of the tests remains" >&2
  status=1
fi
pam_new="$(printf '%s\n' "$changes" | grep -Ev ':|/' || true)"
if [ -n "$pam_new" ]; then
  echo "fresh_debian: FAIL: new PAM files: $pam_new" >&2
  status=1
fi
exit $status
