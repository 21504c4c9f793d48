#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing Kelvra need, but
# only those that are missing. Extra package names may be passed as arguments.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libicu-dev qt6-base-dev libgtest-dev
          python3-pyftpdlib vsftpd liblnk-utils desktop-file-utils xvfb openbox
          dpkg-dev lintian appstream man-db groff-base file "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
