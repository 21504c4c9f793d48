#!/usr/bin/env bash
# kelvra-cli snapshot against GNU find printing the same facts
# (`find DIR -printf '%P=%s@%T@\n'`) on a generated tree of 100,000 files in
# 5,000 folders, warm cache, each the best of $KELVRA_BENCH_RUNS runs (3), or
# hyperfine's fastest run when hyperfine is installed. A second figure runs the
# walker with the mask list "*/bin;*.obj", which matches nothing here, to show
# what testing every path against masks costs.
# Builds kelvra-cli (Release) in $KELVRA_BENCH_BUILD (default build-bench),
# makes its data under a temporary folder and removes it on every way out.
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

# Both must see the same entries.
"$cli" snapshot "$tree" >"$work/k.out"
find "$tree" -mindepth 1 -printf '%P=%s@%T@\n' >"$work/f.out"
kn=$(wc -l <"$work/k.out"); fn=$(wc -l <"$work/f.out")
if [ "$kn" != "$fn" ]; then
  echo "bench_snapshot: kelvra listed $kn entries, find $fn" >&2; exit 1
fi

k=$(kelvra_best --hyperfine "$cli" snapshot "$tree")
f=$(kelvra_best --hyperfine find "$tree" -printf '%P=%s@%T@\n')
kelvra_figure "snapshot $((files / 1000))k files in $folders folders" "$k" "find" "$f"
k=$(kelvra_best --hyperfine "$cli" snapshot "$tree" --mask '*/bin;*.obj')
kelvra_figure "snapshot $((files / 1000))k files, masks */bin;*.obj" "$k" "find" "$f"
