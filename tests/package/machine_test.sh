#!/usr/bin/env bash
# The test run leaves the machine as it found it: no account and no PAM file
# of the tests, no service enabled while it ran.
#   machine_test.sh snapshot FILE   notes the enabled services in FILE
#   machine_test.sh start FILE      first test of a run: removes what earlier
#                                   runs of the tests left (they made the
#                                   account kelvra-ftp-test, the PAM service
#                                   kelvra-test-vsftpd and a lock in /run),
#                                   then copies $KELVRA_MACHINE_BEFORE (the
#                                   test command's snapshot, taken before it
#                                   installed anything) to FILE, or takes one
#   machine_test.sh check FILE      last test of a run: fails when an account
#                                   or a PAM file of the tests exists or a
#                                   service is enabled that FILE does not list
set -uo pipefail
mode="${1:-}" file="${2:-}"
[ -n "$file" ] || { echo "usage: machine_test.sh snapshot|start|check FILE" >&2; exit 2; }

old_user=kelvra-ftp-test
old_pam=/etc/pam.d/kelvra-test-vsftpd
old_lock=/run/kelvra-test-vsftpd.lock

# Enabled services: systemd's links in /etc, and SysV start links.
enabled_services() {
  {
    find /etc/systemd/system -mindepth 2 -maxdepth 2 \( -path '*.wants/*' -o -path '*.requires/*' \) \
      \( -name '*.service' -o -name '*.socket' \) -printf 'systemd %f\n' 2>/dev/null
    find /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d -name 'S*' -printf '%f\n' 2>/dev/null |
      sed 's/^S[0-9]*/sysv /'
  } | LC_ALL=C sort -u
}

# Accounts and groups of the tests (whatever the run that made them).
test_accounts() { getent passwd | grep -E '^kelvra[^:]*test[^:]*:'; }
test_groups() { getent group | grep -E '^kelvra[^:]*test[^:]*:'; }
test_pam_files() { find /etc/pam.d -maxdepth 1 -name 'kelvra*' 2>/dev/null; }

case "$mode" in
  snapshot)
    enabled_services >"$file"
    ;;
  start)
    if [ "$(id -u)" -eq 0 ]; then
      # Only the account as the tests made it: no home, no shell.
      if getent passwd "$old_user" | grep -q ':/:/usr/sbin/nologin$'; then
        userdel "$old_user" || echo "start: userdel $old_user failed" >&2
      fi
      if getent group "$old_user" >/dev/null; then
        groupdel "$old_user" || echo "start: groupdel $old_user failed" >&2
      fi
      rm -f "$old_pam" "$old_lock"
    fi
    if [ -n "${KELVRA_MACHINE_BEFORE:-}" ] && [ -r "$KELVRA_MACHINE_BEFORE" ]; then
      cp "$KELVRA_MACHINE_BEFORE" "$file"
    else
      enabled_services >"$file"
    fi
    ;;
  check)
    failures=0
    fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
    while read -r line; do
      name="${line%%:*}"
      fail "the tests' account $name remains ($line); remove it as root: userdel $name"
    done < <(test_accounts)
    while read -r line; do
      name="${line%%:*}"
      fail "the tests' group $name remains; remove it as root: groupdel $name"
    done < <(test_groups)
    while read -r path; do
      fail "the tests' PAM file $path remains; remove it as root: rm $path"
    done < <(test_pam_files)
    if [ ! -r "$file" ]; then
      fail "no record of the services before the run ($file): the first test (machine_start) did not run"
    else
      while read -r kind unit; do
        what="systemctl disable $unit"
        [ "$kind" = sysv ] && what="update-rc.d $unit disable"
        fail "the service $unit was enabled during the test run; disable it as root: $what"
      done < <(LC_ALL=C comm -13 "$file" <(enabled_services))
    fi
    if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed" >&2; exit 1; fi
    echo "the machine holds no account, PAM file or service of the tests"
    ;;
  *)
    echo "usage: machine_test.sh snapshot|start|check FILE" >&2
    exit 2
    ;;
esac
