#!/usr/bin/env bash
# 1 GiB download and upload against vsftpd on 127.0.0.1 (started as root
# through the tests' launcher): over explicit TLS, Kelvra's session
# (kelvra-bench-transfer with TLS=1 and the certificate's TLSFingerprint)
# against `curl --ssl-reqd --insecure`; and plain passive against curl's
# default (EPSV). Builds the helpers (Release) under $KELVRA_BENCH_BUILD,
# makes a self-signed certificate and the data under a temporary folder and
# removes them on every way out. Prints one line per figure: the two sides
# alternately for $KELVRA_BENCH_PAIRS pairs (5) after a warm-up pair, both
# copies compared with the original (cmp) after every pair, the medians with
# the fastest and slowest run and the ratio. The goals: TLS at most 1.3 times
# curl, plain passive at most 1.1 times. (It runs in the machine's own
# network namespace, as the launcher serves on 127.0.0.1.)
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
build="$kelvra_bench_build/bench-get"
size=$((1024 * 1024 * 1024))

kelvra_need curl cmake ninja cmp openssl
[ "$(id -u)" -eq 0 ] || kelvra_fail "vsftpd runs as root only"
[ -x "$kelvra_root/build/vsftpd/usr/sbin/vsftpd" ] || [ -x /usr/sbin/vsftpd ] ||
  kelvra_fail "vsftpd is missing (bash scripts/setup.sh extracts it into build/vsftpd)"

kelvra_release_build "$kelvra_root/bench" "$build" kelvra-bench-transfer
kelvra_release_build "$kelvra_root/bench" "$build" kelvra-bench-vsftpd
transfer="$build/kelvra-bench-transfer"

kelvra_work_dir bench-servers
work="$kelvra_work"
# vsftpd's test user must reach the served folder (mktemp -d makes it 700).
chmod 755 "$work"
mkdir -p "$work/srv" "$work/out"
head -c "$size" /dev/urandom >"$work/big.bin"
cp "$work/big.bin" "$work/srv/big.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
fingerprint="SHA256:$(openssl x509 -in "$work/cert.pem" -noout -fingerprint -sha256 | cut -d= -f2)"

vsftpd_pid=""
stop_vsftpd() {
  if [ -n "$vsftpd_pid" ]; then kill "$vsftpd_pid" 2>/dev/null || true; wait "$vsftpd_pid" 2>/dev/null || true; fi
  kelvra_cleanup
}
trap stop_vsftpd EXIT
"$build/kelvra-bench-vsftpd" "$work/srv" ssl_enable=YES "rsa_cert_file=$work/cert.pem" \
  "rsa_private_key_file=$work/key.pem" allow_anon_ssl=NO force_local_data_ssl=NO \
  force_local_logins_ssl=NO >"$work/vsftpd.out" 2>"$work/vsftpd.err" &
vsftpd_pid=$!
for _ in $(seq 100); do [ -s "$work/vsftpd.out" ] && break; kill -0 "$vsftpd_pid" 2>/dev/null || break; sleep 0.1; done
read -r port user password <"$work/vsftpd.out" || { cat "$work/vsftpd.err" >&2; kelvra_fail "vsftpd did not start"; }

# Neither tool gets the password on its command line.
export KELVRA_USER="$user" KELVRA_PASSWORD="$password"
printf 'machine 127.0.0.1 login %s password %s\n' "$user" "$password" >"$work/netrc"
printf 'FTPHost=127.0.0.1\r\nFTPPort=%s\r\nPassive=1\r\nTLS=1\r\nTLSFingerprint=%s\r\n' \
  "$port" "$fingerprint" >"$work/tls.ini"
printf 'FTPHost=127.0.0.1\r\nFTPPort=%s\r\nPassive=1\r\n' "$port" >"$work/plain.ini"

url="ftp://127.0.0.1:$port"
kelvra_get() { "$transfer" "$work/$1.ini" get /big.bin "$work/out/kelvra.bin"; }
kelvra_put() { "$transfer" "$work/$1.ini" put /up-kelvra.bin "$work/big.bin"; }
curl_tls() { curl -s -S --ssl-reqd --insecure --netrc-file "$work/netrc" "$@"; }
curl_plain() { curl -s -S --netrc-file "$work/netrc" "$@"; }
curl_get() { "curl_$1" -o "$work/out/curl.bin" "$url/big.bin"; }
curl_put() { "curl_$1" -T "$work/big.bin" "$url/up-curl.bin"; }

check() {  # FILE WHO: the copy must be byte for byte the original
  cmp -s "$work/big.bin" "$1" || kelvra_fail "$2's copy differs"
}

# The two sides alternately (kelvra_pairs), both copies checked after every
# pair.
mode="" dir=""
prep_transfer() {  # kelvra|peer: removes that side's earlier copy
  if [ "$1" = kelvra ]; then rm -f "$work/out/kelvra.bin"; else rm -f "$work/out/curl.bin"; fi
}
run_kelvra() { "kelvra_$dir" "$mode"; }
run_curl() { "curl_$dir" "$mode"; }
same_copies() {
  if [ "$dir" = get ]; then check "$work/out/kelvra.bin" kelvra && check "$work/out/curl.bin" curl
  else check "$work/srv/up-kelvra.bin" kelvra && check "$work/srv/up-curl.bin" curl; fi
}
figure() {  # MODE DIRECTION PEER_NAME
  mode="$1" dir="$2"
  local what="download"; [ "$dir" = put ] && what="upload"
  kelvra_pairs --prep prep_transfer --check same_copies "$what 1 GiB, $mode" run_kelvra "$3" run_curl 2
}

figure tls get "curl --ssl-reqd"
figure tls put "curl --ssl-reqd"
figure plain get "curl (passive)"
figure plain put "curl (passive)"
