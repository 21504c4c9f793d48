#!/usr/bin/env bash
# Download of one 1 GiB file from pyftpdlib in active mode: kelvra-cli
# itself (a check-out of a folder that holds the one file: login, the walk,
# PORT, RETR into a temporary file, the rename, the copy and the baselines
# written out to the disk) against `curl --ftp-port -`, and against curl
# followed by `sync FILE` (curl leaves its copy in the page cache, Kelvra's
# check-out doesn't); the session alone (kelvra-bench-get, a helper program,
# not kelvra-cli) as an extra row. The two sides of each row alternately for
# $KELVRA_BENCH_PAIRS pairs (5) after a warm-up pair, both copies compared
# with the served file (cmp) after every pair. Server and clients run in a
# network namespace pair of their own, joined by a veth pair, so no other
# program's sockets distort the figure.
# Builds kelvra-cli and the helper (Release) under $KELVRA_BENCH_BUILD
# (default build-bench), makes its data under a temporary folder and removes
# it, and the namespaces, on every way out. KELVRA_BENCH_MIB=N moves an N MiB
# file instead, to try the script out; KELVRA_BENCH_HELPER=0 leaves the
# helper's row out.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
build="$kelvra_bench_build/bench-helpers"
mib="${KELVRA_BENCH_MIB:-1024}"
[[ "$mib" =~ ^[1-9][0-9]*$ ]] || kelvra_fail "KELVRA_BENCH_MIB must be a whole number of MiB"
size=$((mib * 1024 * 1024))
label="$mib MiB"; [ "$mib" = 1024 ] && label="1 GiB"

kelvra_need curl cmake ninja cmp sync
kelvra_netns_enter "$@"

kelvra_build_cli
cli="$kelvra_cli"
helper_row="${KELVRA_BENCH_HELPER:-1}"
if [ "$helper_row" != 0 ]; then
  kelvra_release_build "$kelvra_root/bench" "$build" kelvra-bench-get
  get="$build/kelvra-bench-get"
fi

kelvra_work_dir bench-download
work="$kelvra_work"

mkdir -p "$work/srv/get" "$work/out"
head -c "$size" /dev/urandom >"$work/srv/get/big.bin"

kelvra_ftp_start "$work/srv" bench
host="$kelvra_ftp_host" port="$kelvra_ftp_port" password="$kelvra_ftp_password"

# Neither tool gets the password on its command line.
export KELVRA_USER=bench KELVRA_PASSWORD="$password"
printf 'machine %s login bench password %s\n' "$host" "$password" >"$work/netrc"
kelvra_copy=""
prep() {
  if [ "$1" = peer ]; then rm -f "$work/out/peer.bin"; return; fi
  rm -f "$work/out/kelvra.bin"
  rm -rf "$work/co"
  "$cli" init "$work/co" --host "$host" --port "$port" --dir /get --no-shortcut
}
run_cli() { "$cli" checkout "$work/co"; }
run_helper() { "$get" "$host" "$port" bench /get/big.bin "$work/out/kelvra.bin"; }
run_curl() {
  curl -s -S --ftp-port - --netrc-file "$work/netrc" -o "$work/out/peer.bin" \
    "ftp://$host:$port/get/big.bin"
}
run_curl_sync() { run_curl && sync "$work/out/peer.bin"; }
same_copies() {
  cmp -s "$work/srv/get/big.bin" "$kelvra_copy" || { echo "bench_download: kelvra's copy differs" >&2; return 1; }
  cmp -s "$work/srv/get/big.bin" "$work/out/peer.bin" || { echo "bench_download: curl's copy differs" >&2; return 1; }
}
kelvra_copy="$work/co/big.bin"
kelvra_pairs --prep prep --check same_copies "download $label, kelvra-cli" run_cli \
  "curl --ftp-port -" run_curl 2
kelvra_pairs --prep prep --check same_copies "download $label, kelvra-cli" run_cli \
  "curl --ftp-port - + sync FILE" run_curl_sync 2
if [ "$helper_row" != 0 ]; then
  kelvra_copy="$work/out/kelvra.bin"
  kelvra_pairs --prep prep --check same_copies \
    "download $label, kelvra-bench-get (helper program, not kelvra-cli)" run_helper \
    "curl --ftp-port -" run_curl 2
fi
