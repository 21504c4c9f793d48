#!/usr/bin/env bash
# kelvra-cli snapshot against GNU find printing the same facts, one line per
# entry: the relative path, the size (-1 for a folder) and the modification
# time (`find DIR -mindepth 1 \( -type d -printf '/%P=-1@%T@\n' \) -o
# -printf '/%P=%s@%T@\n'`), on a generated tree of 100,000 files in 5,000
# folders, warm cache. find writes the time as seconds since 1970 where kelvra
# writes its 15-character local stamp cut to even seconds; that is the one
# difference in their outputs, and it favours find (no date conversion). The
# check converts find's times to stamps and compares the two outputs as
# sorted lines after every pair (the walk orders differ). A second row runs
# the walker with the mask list "*/bin;*.obj" against find pruning the same
# paths (-ipath '*/bin' -o -iname '*.obj'); nothing here matches, which
# shows what testing every path against masks costs.
# The two sides run alternately for $KELVRA_BENCH_PAIRS pairs (5) after a
# warm-up pair. Builds kelvra-cli (Release) in $KELVRA_BENCH_BUILD (default
# build-bench), makes its data under a temporary folder and removes it on
# every way out.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
python="$kelvra_python"
folders="${KELVRA_BENCH_FOLDERS:-5000}"
files="${KELVRA_BENCH_FILES:-100000}"

kelvra_need cmake ninja find

kelvra_build_cli
cli="$kelvra_cli"

kelvra_work_dir bench-snapshot
work="$kelvra_work"

# 50 top folders with 99 folders each (5,000 folders), the files spread evenly
# over all of them, modification times spread over ten years.
tree="$work/tree"
"$python" - "$tree" "$folders" "$files" <<'EOF'
import os, random, sys
root, nfolders, nfiles = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(1)
top = max(1, nfolders // 100)
dirs = []
for i in range(top):
    d = os.path.join(root, "dir%02d" % i)
    dirs.append(d)
for i in range(nfolders - top):
    dirs.append(os.path.join(dirs[i % top], "sub%03d" % (i // top)))
for d in dirs:
    os.makedirs(d, exist_ok=True)
start = 1420070400  # 2015-01-01
for i in range(nfiles):
    p = os.path.join(dirs[i % len(dirs)], "file%06d.%s" % (i, ("html", "png", "txt", "js")[i % 4]))
    with open(p, "w") as f:
        f.write("x" * (i % 97))
    t = start + random.randrange(10 * 365 * 86400)
    os.utime(p, (t, t))
EOF

run_kelvra() { "$cli" snapshot "$tree"; }
run_find() {
  find "$tree" -mindepth 1 \( -type d -printf '/%P=-1@%T@\n' \) -o -printf '/%P=%s@%T@\n'
}
run_kelvra_masked() { "$cli" snapshot "$tree" --mask '*/bin;*.obj'; }
run_find_masked() {
  find "$tree" -mindepth 1 \( -ipath '*/bin' -o -iname '*.obj' \) -prune -o \
    \( -type d -printf '/%P=-1@%T@\n' \) -o -printf '/%P=%s@%T@\n'
}
# find's seconds since 1970 as kelvra's stamp: local time by the offset in
# force now, odd seconds cut to the even one below.
same_entries() {
  "$python" - "$2" >"$work/find.stamped" <<'EOF'
import sys, time
offset = -time.altzone if time.localtime().tm_isdst > 0 else -time.timezone
for line in open(sys.argv[1]):
    head, _, secs = line.rstrip("\n").rpartition("@")
    t = int(float(secs)) + offset
    t -= t % 2
    sys.stdout.write(head + "@" + time.strftime("%Y%m%dT%H%M%S", time.gmtime(t)) + "\n")
EOF
  kelvra_same_lines "$1" "$work/find.stamped"
}

kelvra_pairs --check same_entries "snapshot $((files / 1000))k files in $folders folders (kelvra's walker threaded, find not)" \
  run_kelvra find run_find
kelvra_pairs --check same_entries "snapshot $((files / 1000))k files, masks */bin;*.obj (kelvra's walker threaded, find not)" \
  run_kelvra_masked "find -prune" run_find_masked
