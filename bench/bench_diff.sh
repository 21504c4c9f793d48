#!/usr/bin/env bash
# kelvra-cli diff of two 1,000,000-line snapshots that differ in 1% of their
# lines (half of those modified, a quarter deleted, a quarter new) against
# the shell way of printing the same change lines: a hash join in awk (the
# new snapshot's names, letter case folded, in a table; each old line looked
# up in it, "del" or "mod"; what is left "new"), then `sort -f` (LC_ALL=C,
# the fastest setting for the peer). A second row has the new snapshot's
# lines in random order. The two sides run alternately for
# $KELVRA_BENCH_PAIRS pairs (5) after a warm-up pair; after every pair the
# two outputs, sorted, must be equal (the order of the two can differ only
# for names that sort differently ignoring case, which the data has none of).
# Also prints kelvra's peak memory (/usr/bin/time) against the two files'
# combined size.
# Builds kelvra-cli (Release) in $KELVRA_BENCH_BUILD (default build-bench),
# makes its data under a temporary folder and removes it on every way out.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
python="$kelvra_python"
lines="${KELVRA_BENCH_LINES:-1000000}"

kelvra_need cmake ninja sort awk

kelvra_build_cli
cli="$kelvra_cli"

kelvra_work_dir bench-diff
work="$kelvra_work"

# Snapshots as the walker writes them: pre-order, folders in no sorted
# order, CR LF line ends.
"$python" - "$work/old" "$work/new" "$work/new.shuffled" "$lines" <<'EOF'
import random, sys
old_path, new_path, shuffled_path, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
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
new = [l for l in new if l is not None]
with open(new_path, "w", newline="") as f:
    f.write("".join(l + "\r\n" for l in new))
new = "\r\n".join(new).split("\r\n")
random.shuffle(new)
with open(shuffled_path, "w", newline="") as f:
    f.write("".join(l + "\r\n" for l in new))
EOF

# The names are ASCII, so awk's tolower folds them as kelvra does; no name
# occurs twice ignoring case, so a plain join pairs lines as kelvra does.
join_peer() {
  LC_ALL=C awk '
    { sub(/\r$/, ""); i = index($0, "="); name = i ? substr($0, 1, i - 1) : $0; value = i ? substr($0, i + 1) : "" }
    NR == FNR { key = tolower(name); if (!(key in newValue)) { newValue[key] = value; newName[key] = name }; next }
    {
      key = tolower(name)
      if (key in newValue) { if (newValue[key] != value) print name "=mod"; delete newValue[key] }
      else print name "=del"
    }
    END { for (key in newValue) print newName[key] "=new" }' "$2" "$1" | LC_ALL=C sort -f
}
old="$work/old"
new_file="$work/new"
run_kelvra() { "$cli" diff "$old" "$new_file"; }
run_peer() { join_peer "$old" "$new_file"; }
same_changes() { kelvra_same_lines "$1" "$2"; }

# kelvra must find the changes made.
"$cli" diff "$old" "$new_file" >"$work/k.out"
changes=$(wc -l <"$work/k.out")
expect=$(( lines / 100 ))
if [ "$changes" != "$expect" ]; then
  echo "bench_diff: kelvra reported $changes changes, $expect expected" >&2; exit 1
fi

kelvra_pairs --check same_changes "diff $((lines / 1000))k lines, 1% differing" run_kelvra \
  "awk hash join + sort -f (a script, no real tool)" run_peer
new_file="$work/new.shuffled"
kelvra_pairs --check same_changes "diff $((lines / 1000))k lines, 1% differing, new in random order" \
  run_kelvra "awk hash join + sort -f (a script, no real tool)" run_peer

rss_kb=$(kelvra_peak_rss_kb "$cli" diff "$old" "$work/new")
size=$(( $(stat -c %s "$old") + $(stat -c %s "$work/new") ))
awk -v r="$rss_kb" -v s="$size" \
  'BEGIN { printf "diff peak memory: kelvra %.1f MB, the two files %.1f MB, ratio %.2f\n", r / 1024, s / 1048576, r * 1024 / s }'
