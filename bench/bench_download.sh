#!/usr/bin/env bash
# Download of one 1 GiB file from pyftpdlib in active mode: Kelvra's FTP
# session (kelvra-bench-get, the retrieve a check-out does: login, TYPE I,
# PORT, RETR into a temporary file, rename) against `curl --ftp-port -`,
# the two alternately for $KELVRA_BENCH_PAIRS pairs (5) after a warm-up pair,
# both copies compared with the served file (cmp) after every pair. Server
# and clients run in a network namespace pair of their own, joined by a veth
# pair, so no other program's sockets distort the figure.
# Builds the helper (Release) under $KELVRA_BENCH_BUILD (default build-bench),
# makes its data under a temporary folder and removes it, and the
# namespaces, on every way out.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
build="$kelvra_bench_build/bench-helpers"
size=$((1024 * 1024 * 1024))

kelvra_need curl cmake ninja cmp
kelvra_netns_enter "$@"

kelvra_release_build "$kelvra_root/bench" "$build" kelvra-bench-get
get="$build/kelvra-bench-get"

kelvra_work_dir bench-download
work="$kelvra_work"

mkdir -p "$work/srv" "$work/out"
head -c "$size" /dev/urandom >"$work/srv/big.bin"

kelvra_ftp_start "$work/srv" bench
host="$kelvra_ftp_host" port="$kelvra_ftp_port" password="$kelvra_ftp_password"

# Neither tool gets the password on its command line.
export KELVRA_PASSWORD="$password"
printf 'machine %s login bench password %s\n' "$host" "$password" >"$work/netrc"
prep() { rm -f "$work/out/$1.bin"; }
run_kelvra() { "$get" "$host" "$port" bench /big.bin "$work/out/kelvra.bin"; }
run_curl() {
  curl -s -S --ftp-port - --netrc-file "$work/netrc" -o "$work/out/peer.bin" \
    "ftp://$host:$port/big.bin"
}
same_copies() {
  cmp -s "$work/srv/big.bin" "$work/out/kelvra.bin" || { echo "bench_download: kelvra's copy differs" >&2; return 1; }
  cmp -s "$work/srv/big.bin" "$work/out/peer.bin" || { echo "bench_download: curl's copy differs" >&2; return 1; }
}
kelvra_pairs --prep prep --check same_copies "download 1 GiB" run_kelvra "curl --ftp-port -" run_curl 2
