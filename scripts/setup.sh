#!/usr/bin/env bash
# Installs the Debian 12 packages Kelvra needs, but only those that are
# missing, and prints one line per step; the package manager's output goes to
# <build>/setup.log, named when a step fails.
#   setup.sh [--demo] [PACKAGE...]
# Without --demo: what building everything and running every test needs,
# and vsftpd for the tests, extracted from its package into <build>/vsftpd
# (the binary only: no service, no account, no configuration; tests/support/
# Vsftpd.cpp finds it there). With --demo: only what the demo needs (the
# compiler, CMake, ICU, OpenSSL and pyftpdlib). Extra package names are added.
# <build> is $KELVRA_BUILD_DIR, else build/ (with --demo $KELVRA_DEMO_BUILD_DIR,
# else build-demo/).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

demo=""
if [ "${1:-}" = "--demo" ]; then demo=1; shift; fi

packages=(g++ cmake ninja-build libicu-dev libssl-dev python3-pyftpdlib)
if [ -n "$demo" ]; then
  build="${KELVRA_DEMO_BUILD_DIR:-$here/build-demo}"
else
  build="${KELVRA_BUILD_DIR:-$here/build}"
  # vsftpd's own dependencies are the libraries of its binary; its package
  # is never installed, as that would enable its system service.
  packages+=(pkg-config qt6-base-dev libgtest-dev python3-openssl liblnk-utils
             desktop-file-utils xvfb openbox dpkg-dev lintian appstream man-db groff-base file
             libc6 libcap2 libpam0g libpam-modules libssl3 libwrap0)
fi
packages+=("$@")
mkdir -p "$build"
log="$build/setup.log"
: >"$log"

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

failed() {
  echo "setup: $1 failed; the package manager's output is in $log (its end:)" >&2
  tail -n 20 "$log" | sed 's/^/    /' >&2
  exit 1
}

updated=""
update() {
  [ -z "$updated" ] || return 0
  echo "setup: updating the package lists..."
  $sudo apt-get update >>"$log" 2>&1 || failed "apt-get update"
  updated=1
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  update
  if [ ${#missing[@]} -eq 1 ]; then what="1 package"; else what="${#missing[@]} packages"; fi
  echo "setup: installing $what (${missing[*]})..."
  $sudo apt-get install -y --no-install-recommends "${missing[@]}" >>"$log" 2>&1 ||
    failed "installing ${missing[*]}"
fi

if [ -z "$demo" ]; then
  vsftpd="$build/vsftpd/usr/sbin/vsftpd"
  if [ ! -x "$vsftpd" ]; then
    echo "setup: extracting vsftpd into ${build#"$here"/}/vsftpd..."
    download="$(mktemp -d "${TMPDIR:-/tmp}/kelvra-setup.XXXXXX")"
    trap 'rm -rf "$download"' EXIT
    (cd "$download" && apt-get download vsftpd) >>"$log" 2>&1 || {
      update
      (cd "$download" && apt-get download vsftpd) >>"$log" 2>&1 || failed "apt-get download vsftpd"
    }
    rm -rf "$build/vsftpd"
    dpkg-deb -x "$download"/vsftpd_*.deb "$build/vsftpd" >>"$log" 2>&1 || failed "dpkg-deb -x vsftpd"
    [ -x "$vsftpd" ] || failed "extracting vsftpd (no $vsftpd)"
  fi
fi
