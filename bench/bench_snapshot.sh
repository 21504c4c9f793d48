#!/usr/bin/env bash
# kelvra-cli snapshot against GNU find printing the same facts
# (`find DIR -printf '%P=%s@%T@\n'`) on a generated tree of 100,000 files in
# 5,000 folders, warm cache, each the best of $KELVRA_BENCH_RUNS runs (3), or
# hyperfine's mean when hyperfine is installed. A second figure runs the
# walker with the mask list "*/bin;*.obj", which matches nothing here, to show
# what testing every path against masks costs.
# Builds kelvra-cli (Release) in $KELVRA_BENCH_BUILD (default build-bench),
# makes its data under a temporary folder and removes it on every way out.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVRA_BENCH_BUILD:-$here/build-bench}"
python=/usr/bin/python3
runs="${KELVRA_BENCH_RUNS:-3}"
folders="${KELVRA_BENCH_FOLDERS:-5000}"
files="${KELVRA_BENCH_FILES:-100000}"

for tool in cmake ninja find; do
  command -v "$tool" >/dev/null || { echo "bench_snapshot: $tool is missing" >&2; exit 1; }
done

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_BUILD_UI=OFF \
  -DKELVRA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kelvra-cli >/dev/null
cli="$build/app/kelvra-cli"
[ -x "$cli" ] || cli="$build/kelvra-cli"

work="$(mktemp -d "${TMPDIR:-/tmp}/kelvra-bench-snapshot.XXXXXX")"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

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

now() { date +%s.%N; }
# best CMD...: the shortest wall time of $runs runs (output to /dev/null).
best() {
  if command -v hyperfine >/dev/null; then
    local q; q="$(printf '%q ' "$@")"
    hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/h.json" "$q" >/dev/null 2>&1
    "$python" -c 'import json,sys; print("%.3f" % min(json.load(open(sys.argv[1]))["results"][0]["times"]))' "$work/h.json"
    return
  fi
  local best_t="" t0 t1 t
  for _ in $(seq "$runs"); do
    t0=$(now)
    "$@" >/dev/null 2>"$work/last.err" || { echo "bench_snapshot: failed: $*" >&2; cat "$work/last.err" >&2; exit 1; }
    t1=$(now)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
    if [ -z "$best_t" ] || awk -v t="$t" -v b="$best_t" 'BEGIN { exit !(t < b) }'; then best_t=$t; fi
  done
  printf '%.3f' "$best_t"
}
figure() {  # name kelvra_time peer_name peer_time
  awk -v n="$1" -v k="$2" -v p="$3" -v g="$4" \
    'BEGIN { printf "%s: kelvra %.3f s, %s %.3f s, ratio %.2f\n", n, k, p, g, k / g }'
}

# Both must see the same entries.
"$cli" snapshot "$tree" >"$work/k.out"
find "$tree" -mindepth 1 -printf '%P=%s@%T@\n' >"$work/f.out"
kn=$(wc -l <"$work/k.out"); fn=$(wc -l <"$work/f.out")
if [ "$kn" != "$fn" ]; then
  echo "bench_snapshot: kelvra listed $kn entries, find $fn" >&2; exit 1
fi

k=$(best "$cli" snapshot "$tree")
f=$(best find "$tree" -printf '%P=%s@%T@\n')
figure "snapshot $((files / 1000))k files in $folders folders" "$k" "find" "$f"
k=$(best "$cli" snapshot "$tree" --mask '*/bin;*.obj')
figure "snapshot $((files / 1000))k files, masks */bin;*.obj" "$k" "find" "$f"
