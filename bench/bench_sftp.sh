#!/usr/bin/env bash
# Download and upload of one 1 GiB file over SFTP from OpenSSH's sshd:
# Kelvra's SFTP session (kelvra-bench-transfer, the retrieve a check-out
# and the store a check-in do) against OpenSSH's `sftp` client and against
# `rclone copyto` (its defaults: four streams for a large download), each
# pair alternately for $KELVRA_BENCH_PAIRS pairs (5) after a warm-up pair,
# every copy compared with the served file (cmp) after every pair. The server is
# the sshd that scripts/setup.sh extracts into the build folder (never the
# installed service), run with a generated host key and key pair, logging
# in the existing account nobody; its privilege-separation account and
# /run/sshd exist only in its own mount namespace (unshare). Server and
# clients run in a network namespace pair of their own, joined by a veth
# pair. KELVRA_BENCH_SFTP_MIB sets the size (1024).
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
build="$kelvra_bench_build/bench-helpers"
mib="${KELVRA_BENCH_SFTP_MIB:-1024}"
sshd="${KELVRA_BUILD_DIR:-$kelvra_root/build}/openssh/usr/sbin/sshd"

kelvra_need sftp rclone ssh-keygen unshare cmake ninja cmp
[ -x "$sshd" ] || kelvra_fail "no $sshd: bash scripts/setup.sh extracts openssh-server there"
[ "$(id -u)" -eq 0 ] || kelvra_fail "runs as root (sshd and its namespaces)"
kelvra_netns_enter "$@"

kelvra_release_build "$kelvra_root/bench" "$build" kelvra-bench-transfer
transfer="$build/kelvra-bench-transfer"

kelvra_work_dir bench-sftp
work="$kelvra_work"
chmod 755 "$work"
mkdir -p "$work/srv" "$work/out"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/srv/big.bin"
chown -R nobody "$work/srv"

ssh-keygen -q -t ed25519 -N "" -f "$work/host_key"
ssh-keygen -q -t ed25519 -N "" -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
chmod 644 "$work/authorized_keys"
mkdir -p "$work/etc" "$work/etc-work"
grep -v '^sshd:' /etc/passwd >"$work/etc/passwd"
echo 'sshd:x:65534:65534::/run/sshd:/usr/sbin/nologin' >>"$work/etc/passwd"

host=127.0.0.1
inside=()
if [ -n "${KELVRA_BENCH_NETNS:-}" ]; then
  inside=(ip netns exec "$KELVRA_BENCH_NETNS-srv")
  host="$kelvra_netns_server_ip"
fi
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

fingerprint="$(ssh-keygen -l -E sha256 -f "$work/host_key.pub" | awk '{print $2}')"
printf 'FTPHost=%s\nFTPPort=%s\nFTPDir=/\nProtocol=SFTP\nKeyFile=%s\nHostKeyFingerprint=%s\n' \
  "$host" "$port" "$work/client_key" "$fingerprint" >"$work/ftp.ini"
printf '[%s]:%s %s\n' "$host" "$port" "$(cut -d' ' -f1,2 "$work/host_key.pub")" >"$work/known_hosts"
export KELVRA_USER=nobody KELVRA_PASSWORD=
export RCLONE_CONFIG=/dev/null
remote=":sftp,host=$host,port=$port,user=nobody,key_file=$work/client_key,known_hosts_file=$work/known_hosts:"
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
