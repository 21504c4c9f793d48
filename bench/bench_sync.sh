#!/usr/bin/env bash
# kelvra-cli's working-copy commands side by side with their peers:
#   - the local half of status (check-in Prepare, run as `checkin --dry-run`,
#     which needs no server) on 100,000 files with a baseline, warm cache,
#     against `git status --porcelain` on the same tree committed to git;
#   - checkout of 5,000 small files and one 200 MB file from pyftpdlib on
#     127.0.0.1 against lftp's mirror in active mode, and checkin of the
#     same against `mirror -R`.
# Builds kelvra-cli (Release) in $KELVRA_BENCH_BUILD (default build-bench),
# makes its data under a temporary folder and removes it on every way out.
# Prints one line per figure: kelvra's time, the peer's, and the ratio.
# KELVRA_BENCH_ONLY=status runs the first figure alone (no FTP server, no
# lftp needed).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVRA_BENCH_BUILD:-$here/build-bench}"
python=/usr/bin/python3
runs="${KELVRA_BENCH_RUNS:-3}"        # each figure is the best of this many runs
tree_files="${KELVRA_BENCH_TREE_FILES:-100000}"
small_files="${KELVRA_BENCH_SMALL_FILES:-5000}"
big_mb="${KELVRA_BENCH_BIG_MB:-200}"
only="${KELVRA_BENCH_ONLY:-}"
case "$only" in
  ""|status) ;;
  *) echo "bench_sync: KELVRA_BENCH_ONLY must be empty or \"status\"" >&2; exit 2 ;;
esac

tools="git cmake ninja"
[ "$only" = status ] || tools="$tools lftp"
for tool in $tools; do
  command -v "$tool" >/dev/null || { echo "bench_sync: $tool is missing" >&2; exit 1; }
done

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_BUILD_UI=OFF \
  -DKELVRA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kelvra-cli >/dev/null
cli="$build/app/kelvra-cli"
[ -x "$cli" ] || cli="$build/kelvra-cli"

work="$(mktemp -d "${TMPDIR:-/tmp}/kelvra-bench-sync.XXXXXX")"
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

now() { date +%s.%N; }
# best SECONDS_VAR -- command...: the shortest wall time of $runs runs of the
# command, with the function `prepare` (when defined by the caller through
# $prep) run untimed before each.
best() {
  local prep="$1"; shift
  local best_t="" t0 t1 t
  for _ in $(seq "$runs"); do
    [ -n "$prep" ] && "$prep"
    t0=$(now)
    "$@" >/dev/null 2>"$work/last.err" || { echo "bench_sync: failed: $*" >&2; cat "$work/last.err" >&2; exit 1; }
    t1=$(now)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
    if [ -z "$best_t" ] || awk -v t="$t" -v b="$best_t" 'BEGIN { exit !(t < b) }'; then best_t=$t; fi
  done
  printf '%.3f' "$best_t"
}
figure() {  # name kelvra_time peer_name peer_time
  awk -v n="$1" -v k="$2" -v p="$3" -v g="$4" \
    'BEGIN { printf "%s: kelvra %.2f s, %s %.2f s, ratio %.2f\n", n, k, p, g, k / g }'
}

# ---- (a) local half of status on a large tree ------------------------------

tree="$work/tree"
"$python" - "$tree" "$tree_files" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
per = 100
for i in range(n):
    d = os.path.join(root, "d%04d" % (i // per))
    if i % per == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%03d.html" % (i % per)), "w") as f:
        f.write("file %d\n" % i)
EOF
"$cli" init "$tree" --host 127.0.0.1 --no-shortcut >/dev/null
# The baseline: the tree's own snapshot, as a check-in would leave it.
"$cli" snapshot "$tree" >"$tree/.kelvra/last.local"
(
  cd "$tree"
  git init -q
  echo ".kelvra/" >>.git/info/exclude
  git add -A
  git -c user.name=bench -c user.email=bench@localhost commit -q -m tree
)
# Warm both caches once.
"$cli" checkin "$tree" --dry-run >/dev/null
git -C "$tree" status --porcelain >/dev/null
if [ "$("$cli" checkin "$tree" --dry-run)" != "Nothing has been modified!" ]; then
  echo "bench_sync: the baseline does not match the tree" >&2; exit 1
fi
k=$(best "" "$cli" checkin "$tree" --dry-run)
g=$(best "" git -C "$tree" status --porcelain)
figure "status local half $((tree_files / 1000))k files" "$k" "git status" "$g"
rm -rf "$tree"
[ "$only" = status ] && exit 0

# ---- (b) checkout and checkin against lftp mirror -------------------------

srv="$work/srv"      # served by the FTP server: src/ to check out, dst/ to check in to
mkdir -p "$srv/src" "$srv/dst"
"$python" - "$srv/src" "$small_files" "$big_mb" <<'EOF'
import os, sys
root, n, mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
per = 100
for i in range(n):
    d = os.path.join(root, "s%03d" % (i // per))
    if i % per == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "p%03d.html" % (i % per)), "w") as f:
        f.write(("<p>page %d</p>\n" % i) * 8)
block = os.urandom(1 << 20)
with open(os.path.join(root, "big.bin"), "wb") as f:
    for _ in range(mb):
        f.write(block)
EOF

password="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
KELVRA_TEST_FTP_PASSWORD="$password" "$python" "$here/tests/support/ftp_server.py" \
  --root "$srv" --user bench >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
port=""
for _ in $(seq 100); do
  port="$(head -n 1 "$work/server.out" 2>/dev/null || true)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "bench_sync: the FTP server did not start" >&2; cat "$work/server.err" >&2; exit 1; }
export KELVRA_USER=bench KELVRA_PASSWORD="$password" LFTP_PASSWORD="$password"
lftp_do() {  # lftp commands, logged in over active data connections
  lftp -e "set ftp:passive-mode off; set cmd:fail-exit yes; open --env-password -u bench -p $port 127.0.0.1; $1; quit"
}

co_wc="$work/co"
co_lftp="$work/co-lftp"
prep_checkout() {
  rm -rf "$co_wc" "$co_lftp"
  "$cli" init "$co_wc" --host 127.0.0.1 --port "$port" --dir /src --no-shortcut >/dev/null
  mkdir -p "$co_lftp"
}
k=$(best prep_checkout "$cli" checkout "$co_wc")
diff -r --strip-trailing-cr --exclude=.kelvra "$co_wc" "$srv/src" >/dev/null ||
  { echo "bench_sync: the checked-out tree differs from the server's" >&2; exit 1; }
g=$(best prep_checkout lftp_do "mirror /src $co_lftp")
figure "checkout ${small_files} files + ${big_mb} MB" "$k" "lftp mirror" "$g"

# checkin: the checked-out tree as a fresh working copy on an empty dst/.
ci_wc="$co_wc"
prep_checkout >/dev/null
"$cli" checkout "$co_wc" >/dev/null
prep_checkin() {
  rm -rf "$srv/dst"; mkdir -p "$srv/dst"
  rm -f "$ci_wc/.kelvra/last.local" "$ci_wc/.kelvra/last.remote"
  "$cli" init "$ci_wc" --host 127.0.0.1 --port "$port" --dir /dst --no-shortcut >/dev/null
}
k=$(best prep_checkin "$cli" checkin "$ci_wc")
diff -r --strip-trailing-cr --exclude=.kelvra "$ci_wc" "$srv/dst" >/dev/null ||
  { echo "bench_sync: the checked-in tree differs from the local one" >&2; exit 1; }
prep_mirror_r() { rm -rf "$srv/dst"; mkdir -p "$srv/dst"; }
g=$(best prep_mirror_r lftp_do "mirror -R --exclude-glob .kelvra/ $ci_wc /dst")
figure "checkin ${small_files} files + ${big_mb} MB" "$k" "lftp mirror -R" "$g"
