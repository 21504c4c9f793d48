#!/usr/bin/env bash
# Download of one 1 GiB file from pyftpdlib on 127.0.0.1 in active mode:
# Kelvra's FTP session (kelvra-bench-get, the retrieve a check-out does:
# login, TYPE I, PORT, RETR into a temporary file, rename) against
# `curl --ftp-port -`. Builds the helper (Release) under $KELVRA_BENCH_BUILD
# (default build-bench), makes its data under a temporary folder and removes
# it on every way out. Prints one line: kelvra's time, curl's, and the ratio
# (best of $KELVRA_BENCH_RUNS runs each, default 3, after one warm-up each).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVRA_BENCH_BUILD:-$here/build-bench}/bench-get"
python=/usr/bin/python3
runs="${KELVRA_BENCH_RUNS:-3}"
size=$((1024 * 1024 * 1024))

for tool in curl cmake ninja cmp; do
  command -v "$tool" >/dev/null || { echo "bench_download: $tool is missing" >&2; exit 1; }
done

cmake -S "$here/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target kelvra-bench-get >/dev/null
get="$build/kelvra-bench-get"

work="$(mktemp -d "${TMPDIR:-/tmp}/kelvra-bench-download.XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$work/srv" "$work/out"
head -c "$size" /dev/urandom >"$work/srv/big.bin"

password="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
KELVRA_TEST_FTP_PASSWORD="$password" "$python" "$here/tests/support/ftp_server.py" \
  --root "$work/srv" --user bench >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
port=""
for _ in $(seq 100); do
  port="$(head -n 1 "$work/server.out" 2>/dev/null || true)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "bench_download: the FTP server did not start" >&2; cat "$work/server.err" >&2; exit 1; }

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

now() { date +%s.%N; }
time_once() {
  local t0 t1
  rm -f "$work/out/"*.bin
  t0=$(now)
  "$@" >/dev/null 2>"$work/last.err" || { echo "bench_download: failed: $*" >&2; cat "$work/last.err" >&2; exit 1; }
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
k="" c=""
# Alternate the two so that both see the same state of the machine.
for _ in $(seq "$runs"); do
  k=$(min "$k" "$(time_once run_kelvra)")
  c=$(min "$c" "$(time_once run_curl)")
done
awk -v k="$k" -v c="$c" \
  'BEGIN { printf "download 1 GiB: kelvra %.2f s, curl --ftp-port - %.2f s, ratio %.2f\n", k, c, k / c }'
