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

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
python="$kelvra_python"
folders=2000
files=20000

kelvra_need lftp cmake ninja

kelvra_build_cli
cli="$kelvra_cli"

kelvra_work_dir bench-remote
work="$kelvra_work"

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

kelvra_ftp_start "$srv" bench
port="$kelvra_ftp_port" password="$kelvra_ftp_password"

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

k=$(kelvra_best run_kelvra)
g=$(kelvra_best run_lftp)
kelvra_figure "remote snapshot $folders folders $files files" "$k" "lftp find -l" "$g" 2
