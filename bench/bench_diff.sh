#!/usr/bin/env bash
# kelvra-cli diff of two 1,000,000-line snapshots that differ in 1% of their
# lines (half of those modified, a quarter deleted, a quarter new) against
# the shell way: `sort -f` of each file, then `comm -3` (LC_ALL=C, the
# fastest setting for the peer). Each time is the best of $KELVRA_BENCH_RUNS
# runs (3). Also prints kelvra's peak memory (/usr/bin/time -v) against the
# two files' combined size.
# Builds kelvra-cli (Release) in $KELVRA_BENCH_BUILD (default build-bench),
# makes its data under a temporary folder and removes it on every way out.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
python="$kelvra_python"
lines="${KELVRA_BENCH_LINES:-1000000}"

kelvra_need cmake ninja sort comm
[ -x /usr/bin/time ] || { echo "bench_diff: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }

kelvra_build_cli
cli="$kelvra_cli"

kelvra_work_dir bench-diff
work="$kelvra_work"

# Snapshots as the walker writes them: pre-order, folders in no sorted
# order, CR LF line ends.
"$python" - "$work/old" "$work/new" "$lines" <<'EOF'
import random, sys
old_path, new_path, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
random.seed(2)
per = 50
names = ["index", "Logo", "readme", "style", "app", "Data", "report", "photo"]
exts = ["html", "png", "txt", "css", "js", "PDF", "jpg"]
old = []
folder = 0
while len(old) < n:
    d = "/site%03d/Section%04d" % (folder % 300, folder)
    old.append("%s=-1@2024%02d%02dT%02d%02d%02d" % (d, 1 + folder % 12, 1 + folder % 28,
                                                   folder % 24, folder % 60, (folder % 30) * 2))
    for j in range(per - 1):
        if len(old) >= n:
            break
        name = "%s/%s_%07d.%s" % (d, names[j % len(names)], len(old), exts[j % len(exts)])
        old.append("%s=%d@2023%02d%02dT%02d%02d%02d" % (name, random.randrange(1 << 24),
                   random.randint(1, 12), random.randint(1, 28), random.randrange(24),
                   random.randrange(60), random.randrange(30) * 2))
    folder += 1
new = list(old)
k = n // 100
picked = random.sample(range(n), k)
mods, dels, adds = picked[: k // 2], picked[k // 2: 3 * k // 4], picked[3 * k // 4:]
for i in mods:
    new[i] = new[i][:-6] + ("235958" if new[i][-6:] != "235958" else "000000")
for i in adds:
    new[i] = new[i] + "\r\n" + new[i].split("=")[0] + "_added.txt=100@20240301T120000"
for i in sorted(dels, reverse=True):
    new[i] = None
with open(old_path, "w", newline="") as f:
    f.write("".join(l + "\r\n" for l in old))
with open(new_path, "w", newline="") as f:
    f.write("".join(l + "\r\n" for l in new if l is not None))
EOF

peer() {
  LC_ALL=C sort -f "$work/old" >"$work/old.s"
  LC_ALL=C sort -f "$work/new" >"$work/new.s"
  LC_ALL=C comm --nocheck-order -3 "$work/old.s" "$work/new.s"
}

# Warm the cache, and check that kelvra found the changes made.
"$cli" diff "$work/old" "$work/new" >"$work/k.out"
changes=$(wc -l <"$work/k.out")
expect=$(( lines / 100 ))
if [ "$changes" != "$expect" ]; then
  echo "bench_diff: kelvra reported $changes changes, $expect expected" >&2; exit 1
fi
peer >/dev/null

k=$(kelvra_best "$cli" diff "$work/old" "$work/new")
p=$(kelvra_best peer)
kelvra_figure "diff $((lines / 1000))k lines, 1% differing" "$k" "sort -f + comm -3" "$p"

/usr/bin/time -v "$cli" diff "$work/old" "$work/new" >/dev/null 2>"$work/time.txt"
rss_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
size=$(( $(stat -c %s "$work/old") + $(stat -c %s "$work/new") ))
awk -v r="$rss_kb" -v s="$size" \
  'BEGIN { printf "diff peak memory: kelvra %.1f MB, the two files %.1f MB, ratio %.2f\n", r / 1024, s / 1048576, r * 1024 / s }'
