#!/usr/bin/env bash
# 1 GiB download and upload against vsftpd (started as root through the
# tests' launcher, on 127.0.0.1 of a network namespace of its own, so that no
# other program's sockets distort the figures): kelvra-cli itself, a
# check-out of a folder that holds the one file (download) and a check-in of
# it to an empty folder (upload), over explicit TLS (TLS=1 and the
# certificate's TLSFingerprint) against `curl --ssl-reqd --insecure`, and
# plain passive against curl's default (EPSV). Kelvra's check-out writes its
# copy out to the disk before it is done (and so does its check-in, its
# baselines), curl doesn't: each download row has a second peer, curl
# followed by `sync FILE`. The session alone, without the working copy
# (kelvra-bench-transfer, a helper program, not kelvra-cli), stays as extra
# rows, named so. Builds kelvra-cli and the helpers (Release) under
# $KELVRA_BENCH_BUILD, makes a self-signed certificate and the data under a
# temporary folder and removes them, and the namespace, on every way out.
# Prints one line per figure: the two sides alternately for
# $KELVRA_BENCH_PAIRS pairs (5) after a warm-up pair, both copies compared
# with the original (cmp) after every pair, the medians with the fastest and
# slowest run and the ratio. The goal: kelvra-cli at most 1.05 of curl,
# plain and TLS. KELVRA_BENCH_HELPER=0 leaves the helper's rows out;
# KELVRA_BENCH_MIB=N moves an N MiB file instead, to try the script out.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
build="$kelvra_bench_build/bench-get"
mib="${KELVRA_BENCH_MIB:-1024}"   # a smaller file, to try the script out
[[ "$mib" =~ ^[1-9][0-9]*$ ]] || kelvra_fail "KELVRA_BENCH_MIB must be a whole number of MiB"
size=$((mib * 1024 * 1024))
label="$mib MiB"; [ "$mib" = 1024 ] && label="1 GiB"

kelvra_need curl cmake ninja cmp openssl sync
[ "$(id -u)" -eq 0 ] || kelvra_fail "vsftpd runs as root only"
kelvra_netns_alone "$@"
[ -x "$kelvra_root/build/vsftpd/usr/sbin/vsftpd" ] || [ -x /usr/sbin/vsftpd ] ||
  kelvra_fail "vsftpd is missing (bash scripts/setup.sh extracts it into build/vsftpd)"

kelvra_release_build "$kelvra_root/bench" "$build" kelvra-bench-transfer
kelvra_release_build "$kelvra_root/bench" "$build" kelvra-bench-vsftpd
transfer="$build/kelvra-bench-transfer"
kelvra_build_cli
cli="$kelvra_cli"
helper_rows="${KELVRA_BENCH_HELPER:-1}"

kelvra_work_dir bench-servers
work="$kelvra_work"
# vsftpd's test user must reach the served folder (mktemp -d makes it 700).
chmod 755 "$work"
mkdir -p "$work/srv" "$work/out"
head -c "$size" /dev/urandom >"$work/big.bin"
mkdir -p "$work/srv/get" "$work/srv/put" "$work/up"
chmod 777 "$work/srv/put"   # written by the launcher's test user
cp "$work/big.bin" "$work/srv/get/big.bin"
ln "$work/big.bin" "$work/up/big.bin"   # the check-in's working copy holds the original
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
# kelvra-cli: working copies of /get (checked out into $work/co) and of
# /put (checked in from $work/up), made again before each run.
wc_args() {  # the settings of MODE
  echo --host 127.0.0.1 --port "$port" --passive --no-shortcut
  [ "$1" = plain ] || echo --tls --tls-fingerprint "$fingerprint"
}
cli_get() { "$cli" checkout "$work/co"; }
cli_put() { "$cli" checkin "$work/up"; }
# The helper program: the session alone, no working copy.
helper_get() { "$transfer" "$work/$1.ini" get /get/big.bin "$work/out/kelvra.bin"; }
helper_put() { "$transfer" "$work/$1.ini" put /put/big.bin "$work/big.bin"; }
curl_tls() { curl -s -S --ssl-reqd --insecure --netrc-file "$work/netrc" "$@"; }
curl_plain() { curl -s -S --netrc-file "$work/netrc" "$@"; }
curl_get() { "curl_$1" -o "$work/out/curl.bin" "$url/get/big.bin"; }
curl_sync_get() { curl_get "$1" && sync "$work/out/curl.bin"; }
curl_put() { "curl_$1" -T "$work/big.bin" "$url/up-curl.bin"; }

check() {  # FILE WHO: the copy must be byte for byte the original
  cmp -s "$work/big.bin" "$1" || kelvra_fail "$2's copy differs"
}

# The two sides alternately (kelvra_pairs), both copies checked after every
# pair.
mode="" dir="" kelvra="" peer=""
prep_transfer() {  # kelvra|peer: removes that side's earlier copy
  if [ "$1" = peer ]; then rm -f "$work/out/curl.bin" "$work/srv/up-curl.bin"; return; fi
  rm -f "$work/out/kelvra.bin" "$work/srv/put/big.bin"
  [ "$kelvra" = cli ] || return 0
  if [ "$dir" = get ]; then
    rm -rf "$work/co"
    # shellcheck disable=SC2046  # the settings split into words on purpose
    "$cli" init "$work/co" --dir /get $(wc_args "$mode")
  else
    rm -rf "$work/up/.kelvra"
    # shellcheck disable=SC2046
    "$cli" init "$work/up" --dir /put $(wc_args "$mode")
  fi
}
run_kelvra() { "${kelvra}_$dir" "$mode"; }
run_curl() { "$peer" "$mode"; }
same_copies() {
  if [ "$dir" = get ]; then
    local copy="$work/out/kelvra.bin"
    [ "$kelvra" = cli ] && copy="$work/co/big.bin"
    check "$copy" kelvra && check "$work/out/curl.bin" curl
  else check "$work/srv/put/big.bin" kelvra && check "$work/srv/up-curl.bin" curl; fi
}
figure() {  # KELVRA(cli|helper) MODE DIRECTION PEER_FN PEER_NAME
  kelvra="$1" mode="$2" dir="$3" peer="$4"
  local what="download"; [ "$dir" = put ] && what="upload"
  local who="kelvra-cli"; [ "$kelvra" = cli ] || who="kelvra-bench-transfer (helper program, not kelvra-cli)"
  kelvra_pairs --prep prep_transfer --check same_copies "$what $label, $mode, $who" run_kelvra "$5" run_curl 2
}

for mode in tls plain; do
  if [ "$mode" = tls ]; then peer_name="curl --ssl-reqd"; else peer_name="curl (passive)"; fi
  figure cli "$mode" get curl_get "$peer_name"
  figure cli "$mode" get curl_sync_get "$peer_name + sync FILE"
  figure cli "$mode" put curl_put "$peer_name"
  if [ "$helper_rows" != 0 ]; then
    figure helper "$mode" get curl_get "$peer_name"
    figure helper "$mode" put curl_put "$peer_name"
  fi
done
