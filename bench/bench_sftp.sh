#!/usr/bin/env bash
# Download and upload of one 1 GiB file over SFTP from OpenSSH's sshd:
# Kelvra's SFTP session (kelvra-bench-transfer, the retrieve a check-out
# and the store a check-in do; Connections=4, so that the download reads
# over four connections as rclone's does) against OpenSSH's `sftp` client
# (one) and against `rclone copyto` (its defaults: four streams for a large
# download), each
# pair alternately for $KELVRA_BENCH_PAIRS pairs (5) after a warm-up pair,
# every copy compared with the served file (cmp) after every pair. The server is
# the sshd that scripts/setup.sh extracts into the build folder (never the
# installed service), run with a generated host key and key pair, logging
# in the existing account nobody; its privilege-separation account and
# /run/sshd exist only in its own mount namespace (unshare). Server and
# clients run in a network namespace pair of their own, joined by a veth
# pair. KELVRA_BENCH_SFTP_MIB sets the size (1024).
#
# `bench_sftp.sh latency`: the remote snapshot of 200 folders, the
# check-out of 500 small files and their check-in to an empty folder over
# the latency benchmark's delayed link (bench/lib_latency.sh), round trip
# $KELVRA_LATENCY_RTT_MS (20; 0 is the same link without delay), with
# kelvra-cli (one session and --parallel 4) against `rclone sync
# --transfers 4 --checkers 4` (the snapshot: `rclone lsf -R --checkers 4`)
# and lftp's `mirror` (--parallel=4; the snapshot: `find -l`) over SFTP;
# $KELVRA_LATENCY_RUNS runs of each (3), the tools' order turned from run to
# run, every tree compared after the first run of each.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
build="$kelvra_bench_build/bench-helpers"
mib="${KELVRA_BENCH_SFTP_MIB:-1024}"
sshd="${KELVRA_BUILD_DIR:-$kelvra_root/build}/openssh/usr/sbin/sshd"

mode="${1:-transfer}"
case "$mode" in transfer|latency) ;; *) kelvra_fail "usage: bench_sftp.sh [latency]" ;; esac
kelvra_need sftp rclone ssh-keygen unshare cmake ninja cmp
[ -x "$sshd" ] || kelvra_fail "no $sshd: bash scripts/setup.sh extracts openssh-server there"
[ "$(id -u)" -eq 0 ] || kelvra_fail "runs as root (sshd and its namespaces)"
host=127.0.0.1
inside=()
if [ "$mode" = latency ]; then
  rtt_ms="${KELVRA_LATENCY_RTT_MS:-20}"
  runs="${KELVRA_LATENCY_RUNS:-3}"
  for v in "$rtt_ms" "$runs"; do [[ "$v" =~ ^[0-9]+$ ]] || kelvra_fail "KELVRA_LATENCY_* must be whole numbers"; done
  [ $((rtt_ms % 2)) -eq 0 ] || kelvra_fail "KELVRA_LATENCY_RTT_MS must be even (half goes each way)"
  kelvra_need ip vde_switch wirefilter lftp setsid diff
  kelvra_build_cli
  cli="$kelvra_cli"
  kelvra_work_dir bench-sftp-latency
  work="$kelvra_work"
  # shellcheck source=bench/lib_latency.sh
  . "$(dirname "${BASH_SOURCE[0]}")/lib_latency.sh"
  trap 'latency_link_remove; kelvra_cleanup' EXIT
  latency_link "$rtt_ms" 0
  inside=(ip netns exec "$ns_srv")
  host="$srv_ip"
else
  kelvra_netns_enter "$@"
  kelvra_release_build "$kelvra_root/bench" "$build" kelvra-bench-transfer
  transfer="$build/kelvra-bench-transfer"
  kelvra_work_dir bench-sftp
  work="$kelvra_work"
  if [ -n "${KELVRA_BENCH_NETNS:-}" ]; then
    inside=(ip netns exec "$KELVRA_BENCH_NETNS-srv")
    host="$kelvra_netns_server_ip"
  fi
fi
chmod 755 "$work"
mkdir -p "$work/srv" "$work/out"
if [ "$mode" = transfer ]; then
  head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/srv/big.bin"
else
  # The latency benchmark's shapes: snap/ 200 folders (20 of 9 sub-folders
  # each) of 5 pages, co/ 500 pages in folders of 100, ci/ empty.
  for t in $(seq -w 0 19); do
    for d in "snap/t$t" $(seq -f "snap/t$t/sub%g" 0 8); do
      mkdir -p "$work/srv/$d"
      for j in 0 1 2 3 4; do head -c $((10#$t * 7 + j + 1)) /dev/zero | tr '\0' x >"$work/srv/$d/page$j.html"; done
    done
  done
  for i in $(seq 0 499); do
    d="$work/srv/co/s$(printf %02d $((i / 100)))"
    mkdir -p "$d"
    for _ in 1 2 3 4 5 6 7 8; do echo "<p>page $i</p>"; done >"$d/p$(printf %03d $((i % 100))).html"
  done
  mkdir -p "$work/srv/ci"
fi
chown -R nobody "$work/srv"

ssh-keygen -q -t ed25519 -N "" -f "$work/host_key"
ssh-keygen -q -t ed25519 -N "" -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
chmod 644 "$work/authorized_keys"
mkdir -p "$work/etc" "$work/etc-work"
grep -v '^sshd:' /etc/passwd >"$work/etc/passwd"
echo 'sshd:x:65534:65534::/run/sshd:/usr/sbin/nologin' >>"$work/etc/passwd"

port=$((20000 + RANDOM % 20000))
cat >"$work/sshd_config" <<CONF
Port $port
ListenAddress $host
HostKey $work/host_key
PidFile none
AuthorizedKeysFile $work/authorized_keys
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AllowUsers nobody
Subsystem sftp internal-sftp
ForceCommand internal-sftp
CONF
# /etc gets an overlay with that passwd rather than a bind mount on the
# file: a tool that rewrites the machine's /etc/passwd meanwhile (useradd
# renames a new file over it) would detach a mount on the file itself.
"${inside[@]}" unshare --mount --propagation private bash -c \
  'mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/sshd &&
   { mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/etc,workdir=$1/etc-work" /etc ||
     mount --bind "$1/etc/passwd" /etc/passwd; } && exec "$2" -D -e -f "$1/sshd_config"' \
  _ "$work" "$sshd" 2>"$work/sshd.err" &
kelvra_server_pid=$!
for _ in $(seq 100); do
  { exec 3<>"/dev/tcp/$host/$port"; } 2>/dev/null && { exec 3>&-; break; }
  kill -0 "$kelvra_server_pid" 2>/dev/null || { cat "$work/sshd.err" >&2; kelvra_fail "sshd did not start"; }
  sleep 0.1
done

latency_rows() {
  local wc_snap="$work/wc-snap" co_dir="$work/co" ci_wc="$work/wc-ci" sftp_args=()
  sftp_args=(--sftp --host "$host" --port "$port" --key-file "$work/client_key"
             --host-key-fingerprint "$fingerprint" --no-shortcut)
  "$cli" init "$wc_snap" "${sftp_args[@]}" --dir "$work/srv/snap" >/dev/null
  "$cli" init "$ci_wc" "${sftp_args[@]}" --dir "$work/srv/ci" >/dev/null
  cp -r "$work/srv/co/." "$ci_wc/"
  local lftp_open="set sftp:connect-program 'ssh -a -x -i $work/client_key -o UserKnownHostsFile=$work/known_hosts'; \
set cmd:fail-exit yes; set net:max-retries 1; open -u nobody, sftp://$host:$port"
  lftp_do() { in_cli lftp -e "$lftp_open; $1; quit"; }
  prep() {
    case "$1" in
      co/kelvra*) rm -rf "$co_dir"; "$cli" init "$co_dir" "${sftp_args[@]}" --dir "$work/srv/co" >/dev/null ;;
      co/*) rm -rf "$co_dir"; mkdir -p "$co_dir" ;;
      ci/*) rm -rf "$work/srv/ci"; mkdir "$work/srv/ci"; chown nobody "$work/srv/ci"
            rm -f "$ci_wc/.kelvra/last.local" "$ci_wc/.kelvra/last.remote" ;;
    esac
  }
  run() {
    case "$1" in
      snap/kelvra1) in_cli "$cli" remote-snapshot "$wc_snap" ;;
      snap/kelvra4) in_cli "$cli" remote-snapshot "$wc_snap" --parallel 4 ;;
      snap/rclone) in_cli rclone lsf -R --checkers 4 "$remote$work/srv/snap" ;;
      snap/lftp) lftp_do "cd $work/srv/snap; find -l" ;;
      co/kelvra1) in_cli "$cli" checkout "$co_dir" ;;
      co/kelvra4) in_cli "$cli" checkout "$co_dir" --parallel 4 ;;
      co/rclone) in_cli rclone sync --transfers 4 --checkers 4 "$remote$work/srv/co" "$co_dir" ;;
      co/lftp) lftp_do "mirror --parallel=4 $work/srv/co $co_dir" ;;
      ci/kelvra1) in_cli "$cli" checkin "$ci_wc" ;;
      ci/kelvra4) in_cli "$cli" checkin "$ci_wc" --parallel 4 ;;
      ci/rclone) in_cli rclone sync --transfers 4 --checkers 4 --exclude '.kelvra/**' "$ci_wc" "$remote$work/srv/ci" ;;
      ci/lftp) lftp_do "mirror -R --parallel=4 --exclude-glob .kelvra/ $ci_wc $work/srv/ci" ;;
    esac
  }
  check() {
    case "$1" in
      snap/*) local got; got=$(run "$1" 2>/dev/null | grep -c -v '^$' || true)
              [ "$got" -ge 1200 ] || kelvra_fail "$1 listed $got entries of snap/, not 1200" ;;
      co/*) diff -r --exclude=.kelvra "$co_dir" "$work/srv/co" >/dev/null ||
              kelvra_fail "$1: the checked-out tree differs from the server's" ;;
      ci/*) diff -r --exclude=.kelvra "$ci_wc" "$work/srv/ci" >/dev/null ||
              kelvra_fail "$1: the checked-in tree differs from the local one" ;;
    esac
  }
  local tools=(kelvra1 kelvra4 rclone lftp) row r k tool t
  declare -A times=()
  for ((r = 0; r < runs; r++)); do
    for row in snap co ci; do
      for ((k = 0; k < ${#tools[@]}; k++)); do
        tool="${tools[$(((k + r) % ${#tools[@]}))]}"
        prep "$row/$tool"
        t=$(kelvra_time_run "$work/cell.out" run "$row/$tool") || exit 1
        t=$(awk -v t0="${t% *}" -v t1="${t#* }" 'BEGIN { printf "%.6f", t1 - t0 }')
        [ "$r" -gt 0 ] || check "$row/$tool"
        times[$row/$tool]+="$t "
        echo "   run $((r + 1))/$runs $row $tool ${t%???} s" >&2
      done
    done
  done
  median() {
    # shellcheck disable=SC2086  # the times split into words on purpose
    printf '%s\n' ${times[$1]} | sort -g | awk '{ t[NR] = $1 }
      END { printf "%.2f", NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
  }
  declare -A names=([snap]="remote snapshot, 200 folders" [co]="check-out, 500 small files"
                    [ci]="check-in, 500 small files")
  echo
  echo "SFTP (OpenSSH's sshd), round trip $rtt_ms ms; median of $runs runs, seconds."
  echo
  echo "| work | kelvra, 1 session | kelvra, 4 sessions | rclone | lftp mirror --parallel=4 | kelvra 4/best peer |"
  echo "|---|---|---|---|---|---|"
  for row in snap co ci; do
    local k1 k4 rc lf
    k1=$(median "$row/kelvra1") k4=$(median "$row/kelvra4") rc=$(median "$row/rclone") lf=$(median "$row/lftp")
    echo "| ${names[$row]} | $k1 | $k4 | $rc | $lf |" \
      "$(awk -v k="$k4" -v a="$rc" -v b="$lf" 'BEGIN { m = a < b ? a : b; printf "%.2f", k / m }') |"
  done
}

fingerprint="$(ssh-keygen -l -E sha256 -f "$work/host_key.pub" | awk '{print $2}')"
printf 'FTPHost=%s\nFTPPort=%s\nFTPDir=/\nProtocol=SFTP\nKeyFile=%s\nHostKeyFingerprint=%s\nConnections=4\n' \
  "$host" "$port" "$work/client_key" "$fingerprint" >"$work/ftp.ini"
printf '[%s]:%s %s\n' "$host" "$port" "$(cut -d' ' -f1,2 "$work/host_key.pub")" >"$work/known_hosts"
export KELVRA_USER=nobody KELVRA_PASSWORD=
export RCLONE_CONFIG=/dev/null
remote=":sftp,host=$host,port=$port,user=nobody,key_file=$work/client_key,known_hosts_file=$work/known_hosts:"
[ "$mode" = transfer ] || { latency_rows; exit 0; }
sftp_batch() {
  echo "$1" | sftp -q -b - -o UserKnownHostsFile="$work/known_hosts" -i "$work/client_key" \
    -P "$port" "nobody@$host" >/dev/null
}

# Before each side's run, its own copy goes (the argument: kelvra or peer).
prep_get() { rm -f "$work/out/$1.bin"; }
get_kelvra() { "$transfer" "$work/ftp.ini" get "$work/srv/big.bin" "$work/out/kelvra.bin"; }
get_sftp() { sftp_batch "get $work/srv/big.bin $work/out/peer.bin"; }
same_gets() {
  cmp -s "$work/srv/big.bin" "$work/out/kelvra.bin" || { echo "bench_sftp: kelvra's copy differs" >&2; return 1; }
  cmp -s "$work/srv/big.bin" "$work/out/peer.bin" || { echo "bench_sftp: the peer's copy differs" >&2; return 1; }
}
kelvra_pairs --prep prep_get --check same_gets "sftp download ${mib} MiB" get_kelvra "sftp get" get_sftp 2
get_rclone() { rclone copyto -q "$remote$work/srv/big.bin" "$work/out/peer.bin"; }
kelvra_pairs --prep prep_get --check same_gets "sftp download ${mib} MiB" get_kelvra "rclone copyto" get_rclone 2

cp "$work/srv/big.bin" "$work/up.bin"
prep_put() { rm -f "$work/srv/up-$1.bin"; }
put_kelvra() { "$transfer" "$work/ftp.ini" put "$work/srv/up-kelvra.bin" "$work/up.bin"; }
put_sftp() { sftp_batch "put $work/up.bin $work/srv/up-peer.bin"; }
same_puts() {
  cmp -s "$work/up.bin" "$work/srv/up-kelvra.bin" || { echo "bench_sftp: kelvra's upload differs" >&2; return 1; }
  cmp -s "$work/up.bin" "$work/srv/up-peer.bin" || { echo "bench_sftp: the peer's upload differs" >&2; return 1; }
}
kelvra_pairs --prep prep_put --check same_puts "sftp upload ${mib} MiB" put_kelvra "sftp put" put_sftp 2
put_rclone() { rclone copyto -q "$work/up.bin" "$remote$work/srv/up-peer.bin"; }
kelvra_pairs --prep prep_put --check same_puts "sftp upload ${mib} MiB" put_kelvra "rclone copyto" put_rclone 2
