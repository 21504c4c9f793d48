# shellcheck shell=bash
# Shared pieces of the demo and the benchmarks; source it, do not run it:
#   . "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"   (from bench/)
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"              (from scripts/)
# It finds the repository itself and sets, when sourced:
#   kelvra_root    the repository's top folder
#   kelvra_prog    the script's name without .sh, the prefix of its messages
#   kelvra_python  the distribution's Python (the one that has pyftpdlib)
#   kelvra_pairs   timed pairs per figure: $KELVRA_BENCH_PAIRS, else 5
#                  (fewer than 5 is refused: a median needs them)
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
#   kelvra_ftp_start ROOT USER [SERVER_ARG...]
#                                  starts tests/support/ftp_server.py serving
#                                  ROOT on 127.0.0.1 (inside kelvra_netns_enter:
#                                  on the server end of the veth pair) with a
#                                  fresh random
#                                  password, handed over in the environment
#                                  only; waits for its port; sets
#                                  kelvra_ftp_host, kelvra_ftp_port and
#                                  kelvra_ftp_password. SERVER_ARGs go to the
#                                  server (--drop-every K). Needs
#                                  kelvra_work_dir first.
#   kelvra_pairs [--prep FN] [--check FN] NAME KELVRA_FN PEER_NAME PEER_FN [DIGITS]
#                                  times the two sides alternately (kelvra,
#                                  peer, kelvra, peer ...): one untimed warm-up
#                                  pair, then $kelvra_pairs timed pairs. Each
#                                  run's stdout goes to $kelvra_work/kelvra.out
#                                  or peer.out; a failing run fails the
#                                  benchmark. FN runs untimed before every run
#                                  with "kelvra" or "peer" as its argument;
#                                  then, also untimed, `sync` writes out what
#                                  is still dirty in the page cache, so that
#                                  no run pays for writing out the last run's
#                                  files (kelvra's save points flush the file
#                                  system, syncfs, and that flush would
#                                  otherwise take in the peer's files too);
#                                  CHECK runs untimed after every pair with the
#                                  two output files and must fail when the
#                                  results differ. Prints
#                                  "NAME: kelvra K s (lo-hi), PEER P s (lo-hi),
#                                  ratio R (lo-hi), N pairs[, results equal],
#                                  kelvra's slowest/fastest S": medians with
#                                  the smallest and largest run, the ratio
#                                  taken pair by pair; DIGITS decimals (3)
#   kelvra_stamp_lines             copies stdin to stdout, each line led by
#                                  the milliseconds since it started, and
#                                  ends with "MS (end of output)" (for
#                                  --trace: the silences show where a run
#                                  waited, the last one its work after the
#                                  last line)
#   kelvra_same_lines A B          A and B hold the same lines in any order
#                                  (compared sorted, LC_ALL=C)
#   kelvra_same_tree A B [DIFF_ARG...]
#                                  diff -r of the two folders finds nothing
#   kelvra_peak_rss_kb CMD...      runs CMD (stdout dropped) and prints its
#                                  peak resident set in KiB (/usr/bin/time)
#   kelvra_netns_enter ARG...      (root only) makes two network namespaces
#                                  joined by a veth pair, runs the calling
#                                  script again with ARG... inside the client
#                                  one, removes both namespaces on every way
#                                  out and exits with the script's status;
#                                  inside, kelvra_ftp_start serves from the
#                                  server namespace. Benchmarks of the network
#                                  call it first, so that no other program's
#                                  sockets (such as loopback TIME-WAIT ones)
#                                  distort them.
#   kelvra_netns_alone ARG...      (root only) the same with one namespace:
#                                  the script runs again inside it, where
#                                  server and clients share its loopback
#                                  (for servers that listen on 127.0.0.1)

kelvra_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvra_prog="$(basename "$0" .sh)"
kelvra_python=/usr/bin/python3
kelvra_pairs="${KELVRA_BENCH_PAIRS:-5}"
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
  # A second try covers a child that was still writing into the folder.
  if [ -n "$kelvra_work" ]; then
    rm -rf "$kelvra_work" 2>/dev/null || { sleep 1; rm -rf "$kelvra_work"; }
  fi
}

kelvra_work_dir() {
  kelvra_work="$(mktemp -d "${TMPDIR:-/tmp}/kelvra-$1.XXXXXX")"
  trap kelvra_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

kelvra_ftp_start() {
  local root="$1" user="$2" out="$kelvra_work/ftp-server.out" err="$kelvra_work/ftp-server.err"
  shift 2
  [ -n "$kelvra_work" ] || kelvra_fail "kelvra_ftp_start needs kelvra_work_dir first"
  kelvra_ftp_password="$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
  local -a inside=()
  kelvra_ftp_host=127.0.0.1
  if [ -n "${KELVRA_BENCH_NETNS:-}" ]; then
    inside=(ip netns exec "$KELVRA_BENCH_NETNS-srv")
    kelvra_ftp_host="$kelvra_netns_server_ip"
  fi
  KELVRA_TEST_FTP_PASSWORD="$kelvra_ftp_password" "${inside[@]}" "$kelvra_python" \
    "$kelvra_root/tests/support/ftp_server.py" --root "$root" --user "$user" \
    --host "$kelvra_ftp_host" "$@" >"$out" 2>"$err" &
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


# ---- timing ----------------------------------------------------------------

# One run of FN with its stdout in OUT; prints its wall time in seconds.
# $EPOCHREALTIME keeps the shell's own forks out of the figure.
kelvra_time_run() {
  local out="$1" t0 t1; shift
  t0=$EPOCHREALTIME
  "$@" >"$out" 2>"$kelvra_work/last.err" || {
    echo "$kelvra_prog: failed: $*" >&2; cat "$kelvra_work/last.err" >&2; return 1
  }
  t1=$EPOCHREALTIME
  echo "$t0 $t1"
}

kelvra_pairs() {
  local prep="" check=""
  while :; do
    case "$1" in
      --prep) prep="$2"; shift 2 ;;
      --check) check="$2"; shift 2 ;;
      *) break ;;
    esac
  done
  local name="$1" kfn="$2" pname="$3" pfn="$4" digits="${5:-3}"
  [ -n "$kelvra_work" ] || kelvra_fail "kelvra_pairs needs kelvra_work_dir first"
  [ "$kelvra_pairs" -ge 5 ] 2>/dev/null || kelvra_fail "KELVRA_BENCH_PAIRS must be 5 or more"
  local kout="$kelvra_work/kelvra.out" pout="$kelvra_work/peer.out"
  local times="" i t
  # Pair 0 warms the caches and is checked but not counted.
  for i in $(seq 0 "$kelvra_pairs"); do
    if [ -n "$prep" ]; then "$prep" kelvra >/dev/null || kelvra_fail "failed: $prep kelvra"; fi
    sync
    t=$(kelvra_time_run "$kout" "$kfn") || exit 1
    if [ "$i" -gt 0 ]; then times+="k $t"$'\n'; fi
    if [ -n "$prep" ]; then "$prep" peer >/dev/null || kelvra_fail "failed: $prep peer"; fi
    sync
    t=$(kelvra_time_run "$pout" "$pfn") || exit 1
    if [ "$i" -gt 0 ]; then times+="p $t"$'\n'; fi
    if [ -n "$check" ]; then
      "$check" "$kout" "$pout" || kelvra_fail "$name: kelvra's result and $pname's differ"
    fi
  done
  printf '%s' "$times" | awk -v n="$name" -v pn="$pname" -v d="$digits" -v pairs="$kelvra_pairs" \
    -v checked="${check:+, results equal}" '
    function med(a, c,   s, i, j, x) {
      for (i = 1; i <= c; i++) s[i] = a[i]
      for (i = 2; i <= c; i++) { x = s[i]; for (j = i - 1; j >= 1 && s[j] > x; j--) s[j + 1] = s[j]; s[j + 1] = x }
      lo = s[1]; hi = s[c]
      return c % 2 ? s[(c + 1) / 2] : (s[c / 2] + s[c / 2 + 1]) / 2
    }
    $1 == "k" { k[++nk] = $3 - $2 } $1 == "p" { p[++np] = $3 - $2 }
    END {
      t = "%." d "f"
      for (i = 1; i <= nk; i++) r[i] = p[i] > 0 ? k[i] / p[i] : 0
      km = med(k, nk); klo = lo; khi = hi
      pm = med(p, np); plo = lo; phi = hi
      rm = med(r, nk)
      printf "%s: kelvra " t " s (" t "-" t "), %s " t " s (" t "-" t "), ratio %.2f (%.2f-%.2f), %d pairs%s, kelvra'"'"'s slowest/fastest %.2f\n",
        n, km, klo, khi, pn, pm, plo, phi, rm, lo, hi, pairs, checked, (klo > 0 ? khi / klo : 0)
    }'
}

kelvra_stamp_lines() {
  "$kelvra_python" -u -c '
import sys, time
t0 = time.monotonic()
for line in sys.stdin:
    sys.stdout.write("%.3f %s" % ((time.monotonic() - t0) * 1000, line))
sys.stdout.write("%.3f (end of output)\n" % ((time.monotonic() - t0) * 1000))'
}

# ---- result checks -----------------------------------------------------------

kelvra_same_lines() {
  if ! cmp -s <(LC_ALL=C sort "$1") <(LC_ALL=C sort "$2"); then
    echo "$kelvra_prog: $1 and $2 hold different lines; the first differences:" >&2
    diff <(LC_ALL=C sort "$1") <(LC_ALL=C sort "$2") | head -n 10 >&2
    return 1
  fi
}

kelvra_same_tree() {
  local a="$1" b="$2"; shift 2
  if ! diff -r "$@" "$a" "$b" >"$kelvra_work/tree.diff" 2>&1; then
    echo "$kelvra_prog: the trees $a and $b differ:" >&2
    head -n 10 "$kelvra_work/tree.diff" >&2
    return 1
  fi
}

kelvra_peak_rss_kb() {
  [ -x /usr/bin/time ] || kelvra_fail "/usr/bin/time is missing (Debian package time)"
  local f="$kelvra_work/rss.txt"
  /usr/bin/time -f %M -o "$f" "$@" >/dev/null 2>"$kelvra_work/last.err" || {
    echo "$kelvra_prog: failed: $*" >&2; cat "$kelvra_work/last.err" >&2; return 1
  }
  tail -n 1 "$f"
}

# ---- a network of its own --------------------------------------------------

# The two ends of the veth pair; these addresses exist only inside the two
# namespaces, so they can't clash with the machine's own. The pair gets the
# largest MTU a veth takes (64 KiB - 1, loopback's is 64 KiB), so figures
# stay comparable with runs over loopback.
kelvra_netns_server_ip=10.213.7.1
kelvra_netns_client_ip=10.213.7.2

# What kelvra_netns_alone and kelvra_netns_enter share: the namespaces made
# (removed on every way out) and the script run again inside one of them.
kelvra_netns_made=()
kelvra_netns_child=""
# shellcheck disable=SC2317  # called by the traps
kelvra_netns_remove() {
  if [ -n "$kelvra_netns_child" ]; then
    kill -TERM -- "-$kelvra_netns_child" 2>/dev/null || true
    wait "$kelvra_netns_child" 2>/dev/null || true
  fi
  local ns
  for ns in "${kelvra_netns_made[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
}
kelvra_netns_begin() {  # before the first namespace is made
  kelvra_need ip setsid sysctl
  [ "$(id -u)" = 0 ] || kelvra_fail "needs root for its network namespaces (ip netns)"
  trap kelvra_netns_remove EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
# Each transfer is a data connection of its own, and the side that closes it
# first keeps its port in TIME-WAIT for a minute: tens of thousands of files
# fill the port range, and every new connection's port search then walks
# them (over 80% of the server's time in the kernel at 100,000 files). Every
# namespace keeps at most 4,096 such sockets, reuses them for new
# connections as loopback does, and has the wider port range; the same for
# both sides of every row.
kelvra_netns_sysctl() {
  ip netns exec "$1" sysctl -q -w net.ipv4.tcp_tw_reuse=1 net.ipv4.tcp_max_tw_buckets=4096 \
    net.ipv4.ip_local_port_range="1024 65535" >/dev/null ||
    kelvra_fail "could not set up the namespace $1"
}
# kelvra_netns_rerun VAR=VALUE NAMESPACE ARG...: the calling script again,
# inside NAMESPACE with VAR=VALUE, in a process group of its own (so that a
# signal to this one can end all of it at once: a shell runs its traps only
# once the command it waits for has ended); exits with its status.
kelvra_netns_rerun() {
  local var="$1" ns="$2" rc=0; shift 2
  env "$var" setsid ip netns exec "$ns" bash "$0" "$@" &
  kelvra_netns_child=$!
  wait "$kelvra_netns_child" || rc=$?
  kelvra_netns_child=""
  exit "$rc"
}

kelvra_netns_alone() {
  [ -n "${KELVRA_BENCH_NETNS_ALONE:-}" ] && return 0   # already inside
  kelvra_netns_begin
  local tag="kelvra-bench-$$"
  kelvra_netns_made=("$tag")
  { ip netns add "$tag" && ip -n "$tag" link set lo up; } ||
    kelvra_fail "could not make the network namespace $tag"
  kelvra_netns_sysctl "$tag"
  kelvra_netns_rerun KELVRA_BENCH_NETNS_ALONE="$tag" "$tag" "$@"
}

kelvra_netns_enter() {
  [ -n "${KELVRA_BENCH_NETNS:-}" ] && return 0   # already inside
  kelvra_netns_begin
  local tag="kelvra-bench-$$" ns
  kelvra_netns_made=("$tag-srv" "$tag-cli")
  if ! { ip netns add "$tag-srv" && ip netns add "$tag-cli" &&
         ip link add "kb$$c" netns "$tag-cli" type veth peer name "kb$$s" netns "$tag-srv" &&
         ip -n "$tag-srv" addr add "$kelvra_netns_server_ip/30" dev "kb$$s" &&
         ip -n "$tag-cli" addr add "$kelvra_netns_client_ip/30" dev "kb$$c" &&
         ip -n "$tag-srv" link set "kb$$s" mtu 65535 up &&
         ip -n "$tag-cli" link set "kb$$c" mtu 65535 up &&
         ip -n "$tag-srv" link set lo up && ip -n "$tag-cli" link set lo up; }; then
    kelvra_fail "could not make the network namespaces $tag-srv and $tag-cli"
  fi
  for ns in "${kelvra_netns_made[@]}"; do kelvra_netns_sysctl "$ns"; done
  kelvra_netns_rerun KELVRA_BENCH_NETNS="$tag" "$tag-cli" "$@"
}
