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
# Prints one line per figure: kelvra's time, the peer's, and the ratio, each
# time the best of $KELVRA_BENCH_RUNS runs (3).
# KELVRA_BENCH_ONLY=status runs the first figure alone (no FTP server, no
# lftp needed).
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
python="$kelvra_python"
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
# shellcheck disable=SC2086  # the list splits into words on purpose
kelvra_need $tools

kelvra_build_cli
cli="$kelvra_cli"

kelvra_work_dir bench-sync
work="$kelvra_work"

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
k=$(kelvra_best "$cli" checkin "$tree" --dry-run)
g=$(kelvra_best git -C "$tree" status --porcelain)
kelvra_figure "status local half $((tree_files / 1000))k files" "$k" "git status" "$g" 2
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

kelvra_ftp_start "$srv" bench
port="$kelvra_ftp_port" password="$kelvra_ftp_password"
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
k=$(kelvra_best --prep prep_checkout "$cli" checkout "$co_wc")
diff -r --strip-trailing-cr --exclude=.kelvra "$co_wc" "$srv/src" >/dev/null ||
  { echo "bench_sync: the checked-out tree differs from the server's" >&2; exit 1; }
g=$(kelvra_best --prep prep_checkout lftp_do "mirror /src $co_lftp")
kelvra_figure "checkout ${small_files} files + ${big_mb} MB" "$k" "lftp mirror" "$g" 2

# checkin: the checked-out tree as a fresh working copy on an empty dst/.
ci_wc="$co_wc"
prep_checkout >/dev/null
"$cli" checkout "$co_wc" >/dev/null
prep_checkin() {
  rm -rf "$srv/dst"; mkdir -p "$srv/dst"
  rm -f "$ci_wc/.kelvra/last.local" "$ci_wc/.kelvra/last.remote"
  "$cli" init "$ci_wc" --host 127.0.0.1 --port "$port" --dir /dst --no-shortcut --force >/dev/null
}
k=$(kelvra_best --prep prep_checkin "$cli" checkin "$ci_wc")
diff -r --strip-trailing-cr --exclude=.kelvra "$ci_wc" "$srv/dst" >/dev/null ||
  { echo "bench_sync: the checked-in tree differs from the local one" >&2; exit 1; }
prep_mirror_r() { rm -rf "$srv/dst"; mkdir -p "$srv/dst"; }
g=$(kelvra_best --prep prep_mirror_r lftp_do "mirror -R --exclude-glob .kelvra/ $ci_wc /dst")
kelvra_figure "checkin ${small_files} files + ${big_mb} MB" "$k" "lftp mirror -R" "$g" 2
