# shellcheck shell=bash
# Shared pieces of the demo and the benchmarks; source it, do not run it:
#   . "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"   (from bench/)
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"              (from scripts/)
# It finds the repository itself and sets, when sourced:
#   kelvra_root    the repository's top folder
#   kelvra_prog    the script's name without .sh, the prefix of its messages
#   kelvra_python  the distribution's Python (the one that has pyftpdlib)
#   kelvra_runs    runs per timing: $KELVRA_BENCH_RUNS, else 3
#   kelvra_bench_build  $KELVRA_BENCH_BUILD, else <root>/build-bench
# Functions (each reports "<prog>: ..." on stderr and exits 1 on failure):
#   kelvra_need TOOL...            every tool must be on PATH
#   kelvra_release_build SRC BUILD TARGET [CMAKE_ARG...]
#                                  configures SRC into BUILD (Ninja, Release)
#                                  and builds TARGET, output dropped
#   kelvra_build_cli               kelvra-cli (Release, no UI, no tests) in
#                                  $kelvra_bench_build; sets kelvra_cli
#   kelvra_work_dir NAME           makes the temporary folder
#                                  ${TMPDIR:-/tmp}/kelvra-NAME.XXXXXX, sets
#                                  kelvra_work, and traps EXIT (stops the FTP
#                                  server, removes the folder), INT and TERM
#   kelvra_ftp_start ROOT USER     starts tests/support/ftp_server.py serving
#                                  ROOT on 127.0.0.1 with a fresh random
#                                  password, handed over in the environment
#                                  only; waits for its port; sets
#                                  kelvra_ftp_port and kelvra_ftp_password.
#                                  Needs kelvra_work_dir first.
#   kelvra_time_once CMD...        prints the wall time of one run of CMD
#                                  (stdout dropped; fails loudly if CMD does)
#   kelvra_best [--prep FN] [--hyperfine] CMD...
#                                  prints the shortest wall time of
#                                  $kelvra_runs runs (%.3f); FN runs untimed
#                                  before each; --hyperfine measures with
#                                  hyperfine when it is installed (CMD must
#                                  then be a program, not a function)
#   kelvra_min A B                 the smaller number; an empty A counts as none
#   kelvra_figure NAME KELVRA_S PEER_NAME PEER_S [DIGITS]
#                                  prints "NAME: kelvra K s, PEER P s, ratio R"
#                                  with DIGITS decimals for the times (3)

kelvra_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvra_prog="$(basename "$0" .sh)"
kelvra_python=/usr/bin/python3
kelvra_runs="${KELVRA_BENCH_RUNS:-3}"
kelvra_bench_build="${KELVRA_BENCH_BUILD:-$kelvra_root/build-bench}"
kelvra_work=""
kelvra_server_pid=""

kelvra_fail() { echo "$kelvra_prog: $*" >&2; exit 1; }

kelvra_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || kelvra_fail "$tool is missing"
  done
}

kelvra_release_build() {
  local src="$1" build="$2" target="$3"; shift 3
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null ||
    kelvra_fail "configuring $src failed"
  cmake --build "$build" --target "$target" >/dev/null || kelvra_fail "building $target failed"
}

kelvra_build_cli() {
  kelvra_release_build "$kelvra_root" "$kelvra_bench_build" kelvra-cli \
    -DKELVRA_BUILD_UI=OFF -DKELVRA_BUILD_TESTS=OFF
  kelvra_cli="$kelvra_bench_build/app/kelvra-cli"
  [ -x "$kelvra_cli" ] || kelvra_cli="$kelvra_bench_build/kelvra-cli"
}

kelvra_cleanup() {
  if [ -n "$kelvra_server_pid" ]; then
    kill "$kelvra_server_pid" 2>/dev/null || true
    wait "$kelvra_server_pid" 2>/dev/null || true
    kelvra_server_pid=""
  fi
  if [ -n "$kelvra_work" ]; then rm -rf "$kelvra_work"; fi
}

kelvra_work_dir() {
  kelvra_work="$(mktemp -d "${TMPDIR:-/tmp}/kelvra-$1.XXXXXX")"
  trap kelvra_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

kelvra_ftp_start() {
  local root="$1" user="$2" out="$kelvra_work/ftp-server.out" err="$kelvra_work/ftp-server.err"
  [ -n "$kelvra_work" ] || kelvra_fail "kelvra_ftp_start needs kelvra_work_dir first"
  kelvra_ftp_password="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
  KELVRA_TEST_FTP_PASSWORD="$kelvra_ftp_password" "$kelvra_python" \
    "$kelvra_root/tests/support/ftp_server.py" --root "$root" --user "$user" >"$out" 2>"$err" &
  kelvra_server_pid=$!
  kelvra_ftp_port=""
  local _
  for _ in $(seq 100); do
    kelvra_ftp_port="$(head -n 1 "$out" 2>/dev/null || true)"
    [ -n "$kelvra_ftp_port" ] && return 0
    kill -0 "$kelvra_server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$kelvra_prog: the FTP server did not start" >&2
  cat "$err" >&2
  exit 1
}

kelvra_now() { date +%s.%N; }

kelvra_time_once() {
  local t0 t1
  t0=$(kelvra_now)
  "$@" >/dev/null 2>"$kelvra_work/last.err" || {
    echo "$kelvra_prog: failed: $*" >&2; cat "$kelvra_work/last.err" >&2; exit 1
  }
  t1=$(kelvra_now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}

kelvra_min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

kelvra_best() {
  local prep="" hyper=""
  while :; do
    case "$1" in
      --prep) prep="$2"; shift 2 ;;
      --hyperfine) hyper=1; shift ;;
      *) break ;;
    esac
  done
  if [ -n "$hyper" ] && command -v hyperfine >/dev/null; then
    local q; q="$(printf '%q ' "$@")"
    hyperfine -N --warmup 1 --runs "$kelvra_runs" --export-json "$kelvra_work/h.json" "$q" \
      >/dev/null 2>&1 || kelvra_fail "failed: $*"
    "$kelvra_python" -c 'import json,sys; print("%.3f" % min(json.load(open(sys.argv[1]))["results"][0]["times"]))' \
      "$kelvra_work/h.json"
    return
  fi
  local best_t="" t _
  for _ in $(seq "$kelvra_runs"); do
    if [ -n "$prep" ]; then "$prep" >/dev/null || kelvra_fail "failed: $prep"; fi
    t=$(kelvra_time_once "$@") || exit 1
    best_t=$(kelvra_min "$best_t" "$t")
  done
  printf '%.3f' "$best_t"
}

kelvra_figure() {
  awk -v n="$1" -v k="$2" -v p="$3" -v g="$4" -v d="${5:-3}" \
    'BEGIN { t = "%." d "f"; printf "%s: kelvra " t " s, %s " t " s, ratio %.2f\n", n, k, p, g, k / g }'
}
