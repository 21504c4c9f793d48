#!/usr/bin/env bash
# A check-out of 2,000 files ($KELVRA_BENCH_RECONNECT_FILES) from pyftpdlib
# over a link that resets the connection at every 500th transfer
# ($KELVRA_BENCH_RECONNECT_EVERY; the server's --drop-every), by kelvra-cli:
# with Retries as a working copy has it when the key is missing (3), it
# logs in again at each drop and finishes in one run; with Retries=0 it
# ends at the first drop, as before the key; over four sessions
# (Connections=4) each extra session that drops is done without at once
# and the first logs in again. Prints each run's exit
# status, files fetched, logins again and time beside the same check-out
# over a link that drops nothing, and the ratio; the trees are compared
# with the served one (diff -r). One run each, traced (--trace, into a
# file): the drops, not the spread, are the figure.
# Builds kelvra-cli (Release) under $KELVRA_BENCH_BUILD (default
# build-bench); makes its data under a temporary folder and removes it.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
files="${KELVRA_BENCH_RECONNECT_FILES:-2000}"
every="${KELVRA_BENCH_RECONNECT_EVERY:-500}"

kelvra_need diff
kelvra_build_cli
kelvra_work_dir bench-reconnect
work="$kelvra_work"

mkdir -p "$work/srv"
for ((i = 0; i < files; i++)); do
  d="$work/srv/d$((i % 20))"
  mkdir -p "$d"
  printf 'file %d\n' "$i" >"$d/f$i.txt"
done

# One check-out into a new working copy NAME, with ftp.ini lines EXTRA;
# prints "STATUS FETCHED LOGINS SECONDS".
checkout() {
  local name="$1" extra="$2" wc="$work/$1" t0 t1 status=0
  rm -rf "$wc"
  "$kelvra_cli" init "$wc" --host "$kelvra_ftp_host" --port "$kelvra_ftp_port" --dir / --no-shortcut >/dev/null
  [ -z "$extra" ] || printf '%s\r\n' $extra >>"$wc/.kelvra/ftp.ini"
  t0=$EPOCHREALTIME
  KELVRA_USER=bench KELVRA_PASSWORD="$kelvra_ftp_password" "$kelvra_cli" checkout "$wc" --trace \
    >"$work/$name.out" 2>"$work/$name.err" || status=$?
  t1=$EPOCHREALTIME
  local fetched logins
  fetched=$(find "$wc" -path "$wc/.kelvra" -prune -o -type f -print | wc -l)
  logins=$(grep -c '^   connection lost; logging in again' "$work/$name.out" || true)
  echo "$status $fetched $logins $(awk "BEGIN { print $t1 - $t0 }")"
}

kelvra_ftp_start "$work/srv" bench
read -r s0 f0 l0 t0 <<<"$(checkout steady "")"
kill "$kelvra_server_pid"; wait "$kelvra_server_pid" 2>/dev/null || true
[ "$s0" = 0 ] || kelvra_fail "the check-out over a steady link failed: $(tail -n 1 "$work/steady.err")"
kelvra_same_tree "$work/srv" "$work/steady" -x .kelvra

kelvra_ftp_start "$work/srv" bench --drop-every "$every"
read -r s1 f1 l1 t1 <<<"$(checkout dropping "")"
kill "$kelvra_server_pid"; wait "$kelvra_server_pid" 2>/dev/null || true
kelvra_ftp_start "$work/srv" bench --drop-every "$every"
read -r s2 f2 l2 t2 <<<"$(checkout dropping0 "Retries=0")"
kill "$kelvra_server_pid"; wait "$kelvra_server_pid" 2>/dev/null || true
kelvra_ftp_start "$work/srv" bench
read -r s3 f3 l3 t3 <<<"$(checkout steady4 "Connections=4")"
kill "$kelvra_server_pid"; wait "$kelvra_server_pid" 2>/dev/null || true
kelvra_ftp_start "$work/srv" bench --drop-every "$every"
read -r s4 f4 l4 t4 <<<"$(checkout dropping4 "Connections=4")"
retired=$(grep -c '^\* Session [0-9]* failed' "$work/dropping4.err" || true)

printf 'check-out of %d files, a reset every %d transfers:\n' "$files" "$every"
printf '   steady link:              exit %s, %d files, %d logins again, %.2f s\n' "$s0" "$f0" "$l0" "$t0"
printf '   dropping, Retries missing: exit %s, %d files, %d logins again, %.2f s (ratio %.2f to steady)\n' \
  "$s1" "$f1" "$l1" "$t1" "$(awk "BEGIN { print $t1 / $t0 }")"
printf '   dropping, Retries=0:       exit %s, %d files, %d logins again, %.2f s: %s\n' \
  "$s2" "$f2" "$l2" "$t2" "$(tail -n 1 "$work/dropping0.err")"
printf '   steady link, 4 sessions:   exit %s, %d files, %d logins again, %.2f s\n' "$s3" "$f3" "$l3" "$t3"
printf '   dropping, 4 sessions:      exit %s, %d files, %d logins again, %d sessions retired, %.2f s (ratio %.2f to steady)\n' \
  "$s4" "$f4" "$l4" "$retired" "$t4" "$(awk "BEGIN { print $t4 / $t3 }")"
[ "$s1" = 0 ] || kelvra_fail "the check-out over the dropping link did not finish in one run: $(tail -n 2 "$work/dropping.err")"
kelvra_same_tree "$work/srv" "$work/dropping" -x .kelvra
[ "$s4" = 0 ] || kelvra_fail "the check-out over four sessions and the dropping link did not finish: $(tail -n 2 "$work/dropping4.err")"
kelvra_same_tree "$work/srv" "$work/dropping4" -x .kelvra
echo "   the dropping link's check-outs finished in one run; their trees are the server's"
