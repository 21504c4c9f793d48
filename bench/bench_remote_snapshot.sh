#!/usr/bin/env bash
# The remote snapshot (`kelvra-cli remote-snapshot`) of a tree of 2,000
# folders and 20,000 files served by pyftpdlib on 127.0.0.1, against lftp's
# recursive listing of the same tree in active mode with LIST
# (`set ftp:passive-mode off; set ftp:use-mlsd off; find -l`).
# Builds kelvra-cli (Release) in $KELVRA_BENCH_BUILD (default build-bench),
# makes its data under a temporary folder and removes it on every way out.
# Prints one line: kelvra's time, lftp's, and the ratio (best of
# $KELVRA_BENCH_RUNS runs each, default 3, after one warm-up run each).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVRA_BENCH_BUILD:-$here/build-bench}"
python=/usr/bin/python3
runs="${KELVRA_BENCH_RUNS:-3}"
folders=2000
files=20000

for tool in lftp cmake ninja; do
  command -v "$tool" >/dev/null || { echo "bench_remote_snapshot: $tool is missing" >&2; exit 1; }
done

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_BUILD_UI=OFF \
  -DKELVRA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kelvra-cli >/dev/null
cli="$build/app/kelvra-cli"
[ -x "$cli" ] || cli="$build/kelvra-cli"

work="$(mktemp -d "${TMPDIR:-/tmp}/kelvra-bench-remote.XXXXXX")"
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

# 40 top folders of 49 sub-folders each, plus the top folders themselves,
# 2,000 folders; 10 files in each folder, 20,000 files.
srv="$work/srv"
"$python" - "$srv" "$folders" "$files" <<'EOF'
import os, sys
root, nfolders, nfiles = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
tops, per_top = 40, nfolders // 40 - 1
dirs = []
for t in range(tops):
    top = os.path.join(root, "t%02d" % t)
    dirs.append(top)
    for s in range(per_top):
        dirs.append(os.path.join(top, "sub%02d" % s))
assert len(dirs) == nfolders
for d in dirs:
    os.makedirs(d, exist_ok=True)
per_dir = nfiles // nfolders
for i, d in enumerate(dirs):
    for j in range(per_dir):
        with open(os.path.join(d, "page%02d.html" % j), "w") as f:
            f.write("x" * (i % 97 + j))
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
[ -n "$port" ] || { echo "bench_remote_snapshot: the FTP server did not start" >&2; cat "$work/server.err" >&2; exit 1; }

# A working copy whose ftp.ini points at the served root.
wc="$work/wc"
mkdir -p "$wc/.kelvra"
printf 'FTPHost=127.0.0.1\r\nFTPPort=%s\r\nFTPDir=\r\n' "$port" >"$wc/.kelvra/ftp.ini"

export KELVRA_PASSWORD="$password" LFTP_PASSWORD="$password"
run_kelvra() { "$cli" remote-snapshot "$wc" --user bench; }
run_lftp() {
  lftp --env-password -u bench -p "$port" \
    -e 'set ftp:passive-mode off; set ftp:use-mlsd off; find -l; quit' 127.0.0.1
}

# Both must see the whole tree: every folder and file once.
lines=$(run_kelvra | wc -l)
[ "$lines" -eq $((folders + files)) ] ||
  { echo "bench_remote_snapshot: kelvra listed $lines entries, not $((folders + files))" >&2; exit 1; }
lines=$(run_lftp | wc -l)
[ "$lines" -ge $((folders + files)) ] ||
  { echo "bench_remote_snapshot: lftp listed $lines entries" >&2; exit 1; }

now() { date +%s.%N; }
best() {  # the shortest wall time of $runs runs of the command
  local best_t="" t0 t1 t
  for _ in $(seq "$runs"); do
    t0=$(now)
    "$@" >/dev/null 2>"$work/last.err" || { echo "bench_remote_snapshot: failed: $*" >&2; cat "$work/last.err" >&2; exit 1; }
    t1=$(now)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
    if [ -z "$best_t" ] || awk -v t="$t" -v b="$best_t" 'BEGIN { exit !(t < b) }'; then best_t=$t; fi
  done
  printf '%.3f' "$best_t"
}
k=$(best run_kelvra)
g=$(best run_lftp)
awk -v k="$k" -v g="$g" -v d="$folders" -v f="$files" \
  'BEGIN { printf "remote snapshot %d folders %d files: kelvra %.2f s, lftp find -l %.2f s, ratio %.2f\n", d, f, k, g, k / g }'
