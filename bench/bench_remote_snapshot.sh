#!/usr/bin/env bash
# The remote snapshot (`kelvra-cli remote-snapshot`) of a tree of 2,000
# folders and 20,000 files served by pyftpdlib, against lftp's recursive
# listing of the same tree in active mode with LIST (`set
# ftp:passive-mode off; set ftp:use-mlsd off; find -l`), the two alternately
# for $KELVRA_BENCH_PAIRS pairs (5) after a warm-up pair. lftp prints its
# listing in ls -l form, kelvra snapshot lines; after every pair both are
# reduced to path and size (folders -1) and compared as sorted lines; the
# stamps are left out, as lftp shows what the listing shows (minutes, or a
# year for old files) and kelvra its stamp of it. Server and clients run in a
# network namespace pair of their own, joined by a veth pair, so no other
# program's sockets distort the figure.
# Builds kelvra-cli (Release) in $KELVRA_BENCH_BUILD (default build-bench),
# makes its data under a temporary folder and removes it, and the
# namespaces, on every way out.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
python="$kelvra_python"
folders=2000
files=20000

kelvra_need lftp cmake ninja
kelvra_netns_enter "$@"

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
host="$kelvra_ftp_host" port="$kelvra_ftp_port" password="$kelvra_ftp_password"

# A working copy whose ftp.ini points at the served root.
wc="$work/wc"
mkdir -p "$wc/.kelvra"
printf 'FTPHost=%s\r\nFTPPort=%s\r\nFTPDir=\r\n' "$host" "$port" >"$wc/.kelvra/ftp.ini"

export KELVRA_PASSWORD="$password" LFTP_PASSWORD="$password"
run_kelvra() { "$cli" remote-snapshot "$wc" --user bench; }
run_lftp() {
  lftp --env-password -u bench -p "$port" \
    -e 'set ftp:passive-mode off; set ftp:use-mlsd off; find -l; quit' "$host"
}
# kelvra: "/path=size@stamp"; lftp: "drwxr-xr-x user/group 4096 date ./path/"
# for folders (the root "./" too), "-rw-r--r-- user/group size date ./path"
# for files, the path the last field (no blanks in these names).
same_entries() {
  sed -e 's|@[^@]*$||' "$1" >"$work/k.entries"
  awk '$NF == "./" { next }
       { p = substr($NF, 2); if ($1 ~ /^d/) { sub(/\/$/, "", p); print p "=-1" } else print p "=" $3 }' \
    "$2" >"$work/l.entries"
  [ "$(wc -l <"$work/k.entries")" -eq $((folders + files)) ] || {
    echo "bench_remote_snapshot: kelvra listed $(wc -l <"$work/k.entries") entries, not $((folders + files))" >&2
    return 1
  }
  kelvra_same_lines "$work/k.entries" "$work/l.entries"
}
kelvra_pairs --check same_entries "remote snapshot $folders folders $files files" \
  run_kelvra "lftp find -l" run_lftp 2
