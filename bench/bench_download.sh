#!/usr/bin/env bash
# Download of one 1 GiB file from pyftpdlib on 127.0.0.1 in active mode:
# Kelvra's FTP session (kelvra-bench-get, the retrieve a check-out does:
# login, TYPE I, PORT, RETR into a temporary file, rename) against
# `curl --ftp-port -`. Builds the helper (Release) under $KELVRA_BENCH_BUILD
# (default build-bench), makes its data under a temporary folder and removes
# it on every way out. Prints one line: kelvra's time, curl's, and the ratio
# (best of $KELVRA_BENCH_RUNS runs each, default 3, after one warm-up each).
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
build="$kelvra_bench_build/bench-helpers"
size=$((1024 * 1024 * 1024))

kelvra_need curl cmake ninja cmp

kelvra_release_build "$kelvra_root/bench" "$build" kelvra-bench-get
get="$build/kelvra-bench-get"

kelvra_work_dir bench-download
work="$kelvra_work"

mkdir -p "$work/srv" "$work/out"
head -c "$size" /dev/urandom >"$work/srv/big.bin"

kelvra_ftp_start "$work/srv" bench
port="$kelvra_ftp_port" password="$kelvra_ftp_password"

# Neither tool gets the password on its command line.
export KELVRA_PASSWORD="$password"
printf 'machine 127.0.0.1 login bench password %s\n' "$password" >"$work/netrc"
run_kelvra() { "$get" 127.0.0.1 "$port" bench /big.bin "$work/out/kelvra.bin"; }
run_curl() {
  curl -s -S --ftp-port - --netrc-file "$work/netrc" -o "$work/out/curl.bin" \
    "ftp://127.0.0.1:$port/big.bin"
}

# Warm-up, and both must deliver the file byte for byte.
run_kelvra
cmp -s "$work/srv/big.bin" "$work/out/kelvra.bin" || { echo "bench_download: kelvra's copy differs" >&2; exit 1; }
run_curl
cmp -s "$work/srv/big.bin" "$work/out/curl.bin" || { echo "bench_download: curl's copy differs" >&2; exit 1; }

time_once() { rm -f "$work/out/"*.bin; kelvra_time_once "$@"; }
k="" c=""
# Alternate the two so that both see the same state of the machine.
for _ in $(seq "$kelvra_runs"); do
  t=$(time_once run_kelvra); k=$(kelvra_min "$k" "$t")
  t=$(time_once run_curl); c=$(kelvra_min "$c" "$t")
done
kelvra_figure "download 1 GiB" "$k" "curl --ftp-port -" "$c" 2
