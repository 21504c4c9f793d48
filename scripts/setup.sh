#!/usr/bin/env bash
# Installs the Debian 12 packages Kelvra needs, but only those that are
# missing, and prints one line per step; the package manager's output goes to
# <build>/setup.log, named when a step fails.
#   setup.sh [--demo] [PACKAGE...]
# Without --demo: what building everything and running every test needs,
# and vsftpd for the tests, extracted from its package into <build>/vsftpd
# (the binary only: no service, no account, no configuration; tests/support/
# Vsftpd.cpp finds it there), and proftpd with its TLS module, extracted the
# same way into <build>/proftpd (tests/support/Proftpd.cpp; its package
# conflicts with vsftpd's and would enable a service too), and OpenSSH's sshd
# for the SFTP tests into <build>/openssh (tests/support/Sshd.cpp; installing
# openssh-server would enable the ssh service). With --demo: only what the demo needs (the
# compiler, CMake, ICU, OpenSSL and pyftpdlib). Extra package names are added.
# <build> is $KELVRA_BUILD_DIR, else build/ (with --demo $KELVRA_DEMO_BUILD_DIR,
# else build-demo/).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

demo=""
if [ "${1:-}" = "--demo" ]; then demo=1; shift; fi

packages=(g++ cmake ninja-build libicu-dev libssl-dev libssh-dev pkg-config python3-pyftpdlib)
if [ -n "$demo" ]; then
  build="${KELVRA_DEMO_BUILD_DIR:-$here/build-demo}"
else
  build="${KELVRA_BUILD_DIR:-$here/build}"
  # vsftpd's and proftpd's own dependencies are the libraries of their
  # binaries; their packages are never installed, as that would enable a
  # system service (and the two conflict).
  packages+=(openssh-client qt6-base-dev libgtest-dev python3-openssl liblnk-utils
             desktop-file-utils xvfb openbox dpkg-dev lintian appstream man-db groff-base file
             libc6 libcap2 libpam0g libpam-modules libssl3 libwrap0
             libacl1 libcrypt1 libhiredis0.14 libidn2-0 libmemcached11 libmemcachedutil2
             libpcre2-8-0 libpcre2-posix3 libsodium23 zlib1g)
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

# Extracts the packages named into <build>/FOLDER unless FILE is there.
extract() {
  local folder="$1" file="$2"
  shift 2
  [ -e "$build/$folder/$file" ] && return 0
  echo "setup: extracting $* into ${build#"$here"/}/$folder..."
  local download
  download="$(mktemp -d "${TMPDIR:-/tmp}/kelvra-setup.XXXXXX")"
  (cd "$download" && apt-get download "$@") >>"$log" 2>&1 || {
    update
    (cd "$download" && apt-get download "$@") >>"$log" 2>&1 || {
      rm -rf "$download"
      failed "apt-get download $*"
    }
  }
  rm -rf "${build:?}/$folder"
  for deb in "$download"/*.deb; do
    dpkg-deb -x "$deb" "$build/$folder" >>"$log" 2>&1 || {
      rm -rf "$download"
      failed "dpkg-deb -x $deb"
    }
  done
  rm -rf "$download"
  [ -e "$build/$folder/$file" ] || failed "extracting $* (no $build/$folder/$file)"
}

if [ -z "$demo" ]; then
  extract vsftpd usr/sbin/vsftpd vsftpd
  extract proftpd usr/lib/proftpd/mod_tls.so proftpd-core proftpd-mod-crypto
  extract openssh usr/sbin/sshd openssh-server openssh-sftp-server
fi
