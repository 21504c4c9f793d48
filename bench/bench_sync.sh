#!/usr/bin/env bash
# kelvra-cli's working-copy commands side by side with their peers, each row
# the two sides alternately for $KELVRA_BENCH_PAIRS pairs (5) after a warm-up
# pair, the results compared after every pair:
#   - the local half of status (check-in Prepare, run as `checkin --dry-run`,
#     which needs no server) on 100,000 files with a baseline, warm cache,
#     against `git status --porcelain` on the same tree committed to git:
#     once unchanged (kelvra prints "Nothing has been modified!", git
#     nothing; both are checked for just that), once with 1,000 files grown
#     by a line (both list the same paths, compared sorted);
#   - checkout of 5,000 small files and one 200 MB file from pyftpdlib
#     against lftp's mirror in active mode, and checkin of the same against
#     `mirror -R`; both trees are compared with the source (diff -r). Kelvra
#     moves the .html files in ASCII mode, as the extension asks, so its
#     copies carry the line ends of ASCII mode, where lftp copies bytes:
#     its trees are compared with --strip-trailing-cr, and the conversion
#     is work only kelvra does.
# The FTP rows run in a network namespace pair of their own (server and
# client joined by a veth pair), so no other program's sockets distort them.
# Builds kelvra-cli (Release) in $KELVRA_BENCH_BUILD (default build-bench),
# makes its data under a temporary folder and removes it, and the
# namespaces, on every way out. Git runs with gc.auto=0, so that no detached
# gc runs during the timings or into the removal.
# KELVRA_BENCH_ONLY=status runs the status rows alone (no FTP server, no
# lftp, no namespaces needed); KELVRA_BENCH_ONLY=checkin the checkin row
# alone (say with KELVRA_BENCH_PAIRS=10, to see how far its runs spread).
# KELVRA_BENCH_TRACE=DIR: kelvra's checkin runs with --trace, each line
# stamped with its milliseconds, one file per run in DIR (kept), and after
# the row the longest silences of the slowest run are printed with the
# lines around them: where a run waited.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
python="$kelvra_python"
tree_files="${KELVRA_BENCH_TREE_FILES:-100000}"
small_files="${KELVRA_BENCH_SMALL_FILES:-5000}"
big_mb="${KELVRA_BENCH_BIG_MB:-200}"
only="${KELVRA_BENCH_ONLY:-}"
case "$only" in
  ""|status|checkin) ;;
  *) echo "bench_sync: KELVRA_BENCH_ONLY must be empty, \"status\" or \"checkin\"" >&2; exit 2 ;;
esac
trace_dir="${KELVRA_BENCH_TRACE:-}"
if [ -n "$trace_dir" ]; then
  mkdir -p "$trace_dir" && trace_dir="$(cd "$trace_dir" && pwd)" || exit 2
fi

tools="git cmake ninja diff"
[ "$only" = status ] || tools="$tools lftp"
# shellcheck disable=SC2086  # the list splits into words on purpose
kelvra_need $tools
[ "$only" = status ] || kelvra_netns_enter "$@"

kelvra_build_cli
cli="$kelvra_cli"

kelvra_work_dir bench-sync
work="$kelvra_work"

# ---- (a) local half of status on a large tree ------------------------------
if [ "$only" != checkin ]; then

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
git_q() { git -C "$tree" -c gc.auto=0 -c maintenance.auto=false "$@"; }
git_q init -q
echo ".kelvra/" >>"$tree/.git/info/exclude"
git_q add -A
git_q -c user.name=bench -c user.email=bench@localhost commit -q -m tree

run_kelvra() { "$cli" checkin "$tree" --dry-run; }
run_git() { git_q status --porcelain; }
nothing_either() {
  if [ "$(cat "$1")" != "Nothing has been modified!" ] || [ -s "$2" ]; then
    echo "bench_sync: expected no change from either side" >&2; head -n 3 "$1" "$2" >&2; return 1
  fi
}
kelvra_pairs --check nothing_either "status local half $((tree_files / 1000))k files, unchanged" \
  run_kelvra "git status" run_git 2

# Every 100th file grows by a line (its size changes, so neither side needs
# to read it to see that).
changed=$(( tree_files / 100 ))
find "$tree" -path "$tree/.*" -prune -o -name 'f000.html' -print | head -n "$changed" |
  while read -r f; do echo "changed" >>"$f"; done
same_paths() {
  sed -e 's|^/||' -e 's|=mod$||' "$1" >"$work/k.paths"
  sed -e 's|^ M ||' "$2" >"$work/g.paths"
  [ "$(wc -l <"$work/k.paths")" -eq "$changed" ] || {
    echo "bench_sync: kelvra listed $(wc -l <"$work/k.paths") changes, $changed expected" >&2; return 1
  }
  kelvra_same_lines "$work/k.paths" "$work/g.paths"
}
kelvra_pairs --check same_paths "status local half $((tree_files / 1000))k files, $changed modified" \
  run_kelvra "git status" run_git 2
rm -rf "$tree"
fi
[ "$only" = status ] && exit 0

# ---- (b) checkout and checkin against lftp mirror -------------------------

srv="$work/srv"   # served: src/ to check out, dst-k/ and dst-p/ to check in to
mkdir -p "$srv/src"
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

kelvra_ftp_start "$srv" bench
host="$kelvra_ftp_host" port="$kelvra_ftp_port" password="$kelvra_ftp_password"
export KELVRA_USER=bench KELVRA_PASSWORD="$password" LFTP_PASSWORD="$password"
lftp_do() {  # lftp commands, logged in over active data connections
  lftp -e "set ftp:passive-mode off; set cmd:fail-exit yes; open --env-password -u bench -p $port $host; $1; quit"
}

co_wc="$work/co"
co_lftp="$work/co-lftp"
prep_checkout() {
  if [ "$1" = kelvra ]; then
    rm -rf "$co_wc"
    "$cli" init "$co_wc" --host "$host" --port "$port" --dir /src --no-shortcut >/dev/null
  else
    rm -rf "$co_lftp"; mkdir -p "$co_lftp"
  fi
}
run_checkout() { "$cli" checkout "$co_wc"; }
run_mirror() { lftp_do "mirror /src $co_lftp"; }
same_checkouts() {
  kelvra_same_tree "$srv/src" "$co_wc" --strip-trailing-cr --exclude=.kelvra &&
    kelvra_same_tree "$srv/src" "$co_lftp"
}
if [ "$only" != checkin ]; then
  kelvra_pairs --prep prep_checkout --check same_checkouts "checkout ${small_files} files + ${big_mb} MB" \
    run_checkout "lftp mirror" run_mirror 2
fi

# checkin: the checked-out tree as a fresh working copy on an empty folder,
# dst-k/ for kelvra, dst-p/ for lftp.
ci_wc="$co_wc"
prep_checkout kelvra
"$cli" checkout "$co_wc" >/dev/null 2>"$work/setup.err" ||
  { cat "$work/setup.err" >&2; kelvra_fail "the checkout for the checkin rows failed"; }
prep_checkin() {
  if [ "$1" = kelvra ]; then
    rm -rf "$srv/dst-k"; mkdir -p "$srv/dst-k"
    rm -f "$ci_wc/.kelvra/last.local" "$ci_wc/.kelvra/last.remote"
    "$cli" init "$ci_wc" --host "$host" --port "$port" --dir /dst-k --no-shortcut --force >/dev/null
  else
    rm -rf "$srv/dst-p"; mkdir -p "$srv/dst-p"
  fi
}
[ -z "$trace_dir" ] || rm -f "$trace_dir"/checkin.*.trace
traces() { find "$trace_dir" -maxdepth 1 -name 'checkin.*.trace' | wc -l; }
run_checkin() {
  if [ -z "$trace_dir" ]; then "$cli" checkin "$ci_wc"; return; fi
  # Each run in a subshell of its own: the runs are counted by their files.
  local n=$(($(traces) + 1))
  # The trace (stderr) is stamped into its file; stdout stays the run's.
  { "$cli" checkin "$ci_wc" --trace 2>&1 >&3 | kelvra_stamp_lines >"$trace_dir/checkin.$n.trace"; } 3>&1
  return "${PIPESTATUS[0]}"
}
run_mirror_r() { lftp_do "mirror -R --exclude-glob .kelvra/ $ci_wc /dst-p"; }
same_checkins() {
  kelvra_same_tree "$ci_wc" "$srv/dst-k" --strip-trailing-cr --exclude=.kelvra &&
    kelvra_same_tree "$ci_wc" "$srv/dst-p" --exclude=.kelvra
}
kelvra_pairs --prep prep_checkin --check same_checkins "checkin ${small_files} files + ${big_mb} MB" \
  run_checkin "lftp mirror -R" run_mirror_r 2

[ -n "$trace_dir" ] || exit 0
# Run 1 is the warm-up's. The longest silences of the slowest run.
"$python" - "$trace_dir" "$(traces)" <<'EOF'
import sys
folder, n = sys.argv[1], int(sys.argv[2])
runs = []
for i in range(1, n + 1):
    lines = []
    for line in open("%s/checkin.%d.trace" % (folder, i), errors="replace"):
        ms, _, text = line.rstrip("\n").partition(" ")
        lines.append((float(ms), text))
    runs.append((lines[-1][0] if lines else 0.0, i, lines))
print("kelvra's traced checkin runs (%s), ms to the last line: %s"
      % (folder, " ".join("%.0f" % r[0] for r in runs)))
total, i, lines = max(runs)
gaps = sorted(((lines[k + 1][0] - lines[k][0], k) for k in range(len(lines) - 1)), reverse=True)[:5]
print("slowest: run %d, %.0f ms; its longest silences:" % (i, total))
for ms, k in gaps:
    print("  %.0f ms after line %d:" % (ms, k + 1))
    for t, text in lines[max(0, k - 2):k + 3]:
        print("    %10.1f %s" % (t, text[:150]))
EOF
