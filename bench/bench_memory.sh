#!/usr/bin/env bash
# Peak memory (resident set, /usr/bin/time) of kelvra-cli's checkout, checkin
# and status on trees of 100,000 and 1,000,000 entries (one folder per 100
# entries, files of a few bytes), beside the size of the tree's snapshot
# file (.kelvra/last.remote after the checkout), which is the measure of the
# data an apply has to hold; the target is at most 6 times that size. There
# is no peer on this row: the figure is kelvra's memory against its data.
# checkout: a fresh working copy takes the whole tree (also with --parallel
# 4, printed beside the one-session row with the ratio, target <= 1.5);
# checkin: that tree
# as a fresh working copy on an empty folder; status: both sides of the
# checked-out working copy, nothing changed. Each run's result is checked:
# the trees with diff -r, status for "Nothing" on both sides.
# The server is pyftpdlib, in a network namespace pair of its own with the
# client (joined by a veth pair). KELVRA_BENCH_MEMORY_ENTRIES lists the tree
# sizes ("100000 1000000"); the 1,000,000 row moves a million files each
# way and takes many minutes.
# Builds kelvra-cli (Release) in $KELVRA_BENCH_BUILD (default build-bench),
# makes its data under a temporary folder and removes it, and the
# namespaces, on every way out.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
python="$kelvra_python"
sizes="${KELVRA_BENCH_MEMORY_ENTRIES:-100000 1000000}"

kelvra_need cmake ninja diff
kelvra_netns_enter "$@"

kelvra_build_cli
cli="$kelvra_cli"

kelvra_work_dir bench-memory
work="$kelvra_work"
srv="$work/srv"
mkdir -p "$srv"
kelvra_ftp_start "$srv" bench
host="$kelvra_ftp_host" port="$kelvra_ftp_port"
export KELVRA_USER=bench KELVRA_PASSWORD="$kelvra_ftp_password"

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
times_snapshot() { awk -v k="$1" -v s="$2" 'BEGIN { printf "%.1f", k * 1024 / s }'; }

for entries in $sizes; do
  rm -rf "$srv/src" "$srv/dst" "$work/wc"
  "$python" - "$srv/src" "$entries" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
folders = n // 100
for i in range(n - folders):
    d = os.path.join(root, "m%05d" % (i % folders))
    if i < folders:
        os.makedirs(d)
    with open(os.path.join(d, "page%07d.html" % i), "w") as f:
        f.write("%d\n" % (i % 10))
EOF
  mkdir -p "$srv/dst"
  wc="$work/wc"
  "$cli" init "$wc" --host "$host" --port "$port" --dir /src --no-shortcut --force >/dev/null
  co=$(kelvra_peak_rss_kb "$cli" checkout "$wc")
  kelvra_same_tree "$srv/src" "$wc" --strip-trailing-cr --exclude=.kelvra ||
    kelvra_fail "the checked-out tree differs from the server's"
  snap=$(stat -c %s "$wc/.kelvra/last.remote")
  [ "$(wc -l <"$wc/.kelvra/last.remote")" -eq "$entries" ] ||
    kelvra_fail "last.remote holds $(wc -l <"$wc/.kelvra/last.remote") entries, not $entries"

  wc4="$work/wc4"
  rm -rf "$wc4"
  "$cli" init "$wc4" --host "$host" --port "$port" --dir /src --no-shortcut --force >/dev/null
  co4=$(kelvra_peak_rss_kb "$cli" checkout "$wc4" --parallel 4)
  kelvra_same_tree "$srv/src" "$wc4" --strip-trailing-cr --exclude=.kelvra ||
    kelvra_fail "the tree checked out over 4 sessions differs from the server's"
  cmp -s "$wc/.kelvra/last.remote" "$wc4/.kelvra/last.remote" ||
    kelvra_fail "last.remote of the check-out over 4 sessions differs from the one-session one"
  rm -rf "$wc4"
  co4_row="$(mib "$co4") MiB ($(times_snapshot "$co4" "$snap")x, $(awk -v a="$co4" -v b="$co" 'BEGIN { printf "%.2f", a / b }') of one session)"

  st=$(kelvra_peak_rss_kb "$cli" status "$wc")
  "$cli" status "$wc" >"$work/status.out"
  [ "$(grep -c '^Nothing has been' "$work/status.out")" -eq 2 ] ||
    kelvra_fail "status found changes right after a checkout: $(head -n 4 "$work/status.out")"

  rm -f "$wc/.kelvra/last.local" "$wc/.kelvra/last.remote"
  "$cli" init "$wc" --host "$host" --port "$port" --dir /dst --no-shortcut --force >/dev/null
  ci=$(kelvra_peak_rss_kb "$cli" checkin "$wc")
  kelvra_same_tree "$wc" "$srv/dst" --strip-trailing-cr --exclude=.kelvra ||
    kelvra_fail "the checked-in tree differs from the local one"

  printf 'memory %dk entries (snapshot %.2f MB): checkout %s MiB (%sx), checkout --parallel 4 %s, checkin %s MiB (%sx), status %s MiB (%sx), target <= 6x (4 sessions <= 1.5 of one)\n' \
    $((entries / 1000)) "$(awk -v s="$snap" 'BEGIN { print s / 1e6 }')" \
    "$(mib "$co")" "$(times_snapshot "$co" "$snap")" \
    "$co4_row" \
    "$(mib "$ci")" "$(times_snapshot "$ci" "$snap")" \
    "$(mib "$st")" "$(times_snapshot "$st" "$snap")"
done
