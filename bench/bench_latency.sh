#!/usr/bin/env bash
# Kelvra against lftp and rclone over a link with a real round trip. Two
# network namespaces are joined by a delayed link made of Debian's vde2 (the
# kernel here has no netem): a tap device in each namespace, one on a
# vde_switch hub, the other plugged into that hub by wirefilter, which holds
# every frame back by half the round trip in each direction. vsftpd (an
# account of its own, made for the run, as tests/support/Vsftpd.cpp makes
# the tests'; active and passive data connections both enabled) and pyftpdlib (tests/support/ftp_server.py, the
# tests' server) serve the same tree from one namespace; kelvra-cli, lftp and
# rclone run in the other. Timed, interleaved, for each server and each mode
# (active: kelvra's default; passive: kelvra with Passive=1):
#   - the remote snapshot of 200 folders (lftp: `find -l`, and `mirror
#     --dry-run --parallel=4` for four connections; rclone: `lsf -R`);
#   - the check-out of 500 small files (lftp: `mirror --parallel=N`, rclone:
#     `sync`);
#   - the check-in of the same 500 files to an empty folder (`mirror -R`,
#     `rclone sync` the other way).
# The tools do the same work: lftp sends no MDTM and no SITE CHMOD per file
# (`set ftp:use-mdtm off; set ftp:use-site-chmod off`, `mirror --no-perms`);
# rclone runs with `--transfers 4 --checkers 4`, always passive (its FTP
# backend has no active mode), so its cells are timed with the passive mode
# and stand beside both modes' kelvra. Every run's result is checked entry
# by entry before it counts: the trees of a check-out or check-in are
# compared (diff -r), and a snapshot's lines (kelvra's and rclone's paths
# and sizes, lftp's paths, and sizes where it prints them) are compared with
# the served tree's.
# After the tables the goals are printed as ratios, per row, mode and server:
# kelvra with 4 sessions over the best peer with 4 (lftp --parallel=4 or
# rclone), and kelvra with one session over rclone.
# Run by hand, as root: `bash bench/run latency`; never part of the plain
# `bash bench/run` nor of the tests. With the defaults one server and mode
# take 10 to 13 minutes at 20 ms, about 50 in all with the traces
# (bench/round-trips.md has the round trips per unit); the settings below
# choose the cells, for a shorter run.
# Settings (environment):
#   KELVRA_LATENCY_RTT_MS     round trip of the link in ms (20); several,
#                             such as "20 80": one whole run for each, and
#                             at the end the goals of all of them
#   KELVRA_LATENCY_JITTER_MS  jitter added to each direction's delay (0)
#   KELVRA_LATENCY_RUNS       repeats of every cell (3); the table shows the
#                             median and the spread (fastest-slowest)
#   KELVRA_LATENCY_SERVERS    "vsftpd pyftpdlib" (both), or one of them
#   KELVRA_LATENCY_MODES      "active passive" (both), or one of them
#   KELVRA_LATENCY_ROWS       "snap co ci" (all three), or some of them
#   KELVRA_LATENCY_TOOLS      "kelvra1 kelvra4 lftp4 rclone"; add lftp1
#                             for lftp over one connection
#   KELVRA_LATENCY_FOLDERS    folders of the snapshot (200, a multiple of 20)
#   KELVRA_LATENCY_FILES      small files checked out and in (500)
#   KELVRA_LATENCY_TRACE      a folder: after the tables, kelvra runs each row
#                             once more per server and mode, one session,
#                             with --trace, keeps the traces there (each line
#                             stamped with its milliseconds) and prints the
#                             round trips per login, per folder walked, per
#                             file downloaded and per file uploaded, read
#                             off them
#   KELVRA_LATENCY_CONFIG     "KEY=VALUE ..." set in every working copy kelvra
#                             runs on (kelvra-cli config), such as
#                             ListOverControl=1 (none)
#   KELVRA_BENCH_BUILD        where kelvra-cli (Release) is built
# Everything it makes (namespaces, taps, switch, wirefilter, the servers,
# the account, temporary folders) goes on every
# exit.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
python="$kelvra_python"
rtt_ms="${KELVRA_LATENCY_RTT_MS:-20}"
jitter_ms="${KELVRA_LATENCY_JITTER_MS:-0}"
runs="${KELVRA_LATENCY_RUNS:-3}"
read -r -a servers <<<"${KELVRA_LATENCY_SERVERS:-vsftpd pyftpdlib}"
read -r -a modes <<<"${KELVRA_LATENCY_MODES:-active passive}"
read -r -a rows <<<"${KELVRA_LATENCY_ROWS:-snap co ci}"
read -r -a tools <<<"${KELVRA_LATENCY_TOOLS:-kelvra1 kelvra4 lftp4 rclone}"
snap_folders="${KELVRA_LATENCY_FOLDERS:-200}"
snap_files_per_folder=5
small_files="${KELVRA_LATENCY_FILES:-500}"

# Several round trips: the whole run once for each.
read -r -a rtts <<<"$rtt_ms"
if [ "${#rtts[@]}" -gt 1 ]; then
  status=0
  goals_file="$(mktemp "${TMPDIR:-/tmp}/kelvra-latency-goals.XXXXXX")"
  trap 'rm -f "$goals_file"' EXIT
  for r in "${rtts[@]}"; do
    KELVRA_LATENCY_RTT_MS="$r" KELVRA_LATENCY_GOALS="$goals_file" bash "${BASH_SOURCE[0]}" || status=1
  done
  echo
  echo "Goals at every round trip of this run:"
  echo
  echo "| round trip | server | mode | work | kelvra 4 / best peer | best peer | kelvra 1 / rclone |"
  echo "|---|---|---|---|---|---|---|"
  cat "$goals_file"
  exit $status
fi

for v in "$rtt_ms" "$jitter_ms" "$runs" "$snap_folders" "$small_files"; do
  [[ "$v" =~ ^[0-9]+$ ]] || kelvra_fail "KELVRA_LATENCY_* must be whole numbers, not \"$v\""
done
if [ "$rtt_ms" -lt 2 ] || [ $((rtt_ms % 2)) -ne 0 ]; then
  kelvra_fail "KELVRA_LATENCY_RTT_MS must be even and at least 2 (half goes each way)"
fi
[ "$runs" -ge 1 ] || kelvra_fail "KELVRA_LATENCY_RUNS must be at least 1"
{ [ "$snap_folders" -ge 20 ] && [ $((snap_folders % 20)) -eq 0 ]; } ||
  kelvra_fail "KELVRA_LATENCY_FOLDERS must be a multiple of 20"
[ "$small_files" -ge 1 ] || kelvra_fail "KELVRA_LATENCY_FILES must be at least 1"
one_of() {  # one_of SETTING WORD ALLOWED...
  local name="$1" w="$2" a; shift 2
  for a in "$@"; do [ "$w" = "$a" ] && return 0; done
  kelvra_fail "$name takes words of \"$*\", not \"$w\""
}
for v in "${servers[@]}"; do one_of KELVRA_LATENCY_SERVERS "$v" vsftpd pyftpdlib; done
for v in "${modes[@]}"; do one_of KELVRA_LATENCY_MODES "$v" active passive; done
for v in "${rows[@]}"; do one_of KELVRA_LATENCY_ROWS "$v" snap co ci; done
for v in "${tools[@]}"; do one_of KELVRA_LATENCY_TOOLS "$v" kelvra1 kelvra4 lftp1 lftp4 rclone; done
for v in servers modes rows tools; do
  declare -n list="$v"; [ "${#list[@]}" -gt 0 ] || kelvra_fail "KELVRA_LATENCY_${v^^} is empty"; unset -n list
done
has_tool() { local t; for t in "${tools[@]}"; do [ "$t" = "$1" ] && return 0; done; return 1; }
trace_dir="${KELVRA_LATENCY_TRACE:-}"
if [ -n "$trace_dir" ]; then
  mkdir -p "$trace_dir" || kelvra_fail "cannot make $trace_dir"
  trace_dir="$(cd "$trace_dir" && pwd)"
fi
[ "$(id -u)" -eq 0 ] || kelvra_fail "needs root (network namespaces, vsftpd)"
[ -c /dev/net/tun ] || kelvra_fail "/dev/net/tun is missing"
kelvra_need ip vde_switch wirefilter lftp setsid cmake ninja useradd chpasswd diff
[ -x /usr/sbin/vsftpd ] || kelvra_fail "vsftpd is missing"
if has_tool rclone; then kelvra_need rclone; fi
kelvra_build_cli
cli="$kelvra_cli"

kelvra_work_dir bench-latency
work="$kelvra_work"
chmod 755 "$work"   # vsftpd's secure_chroot_dir and the served root live below

# ---- what this run made, undone on every exit -----------------------------

# shellcheck source=bench/lib_latency.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib_latency.sh"
# A fresh random password for each run (the account lives only as long as
# the run, but no password of it stands anywhere).
# The account and the PAM service are this run's own, not the tests'
# (kelvra-ftp-test), so that tests and other runs at the same time keep
# theirs.
ftp_user="kelvra-bench-$$" ftp_password="$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
pam_service="kelvra-bench-vsftpd-$$"
made_user="" made_pam=""

latency_cleanup() {
  latency_link_remove
  if [ -n "$made_user" ]; then userdel "$ftp_user" 2>/dev/null || true; fi
  if [ -n "$made_pam" ]; then rm -f "/etc/pam.d/$pam_service"; fi
  kelvra_cleanup
}
trap latency_cleanup EXIT

# ---- the delayed link ------------------------------------------------------

latency_link "$rtt_ms" "$jitter_ms"


# ---- the servers -----------------------------------------------------------

# The account and a PAM service like the tests' vsftpd's, made only when
# missing.
if ! getent passwd "$ftp_user" >/dev/null; then
  useradd -M -d / -s /usr/sbin/nologin "$ftp_user"
  made_user=1
fi
echo "$ftp_user:$ftp_password" | chpasswd
if [ ! -e "/etc/pam.d/$pam_service" ]; then
  printf '%s\n' "# Written by Kelvra's tests: password logins of local users, nothing else." \
    "auth required pam_unix.so" "account required pam_unix.so" "session required pam_permit.so" \
    >"/etc/pam.d/$pam_service"
  made_pam=1
fi

srv="$work/srv"
mkdir -p "$srv" "$work/empty"
"$python" - "$srv" "$snap_folders" "$snap_files_per_folder" "$small_files" <<'EOF'
import os, sys
root, nfolders, per_folder, nsmall = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
# snap/: 20 top folders of nfolders/20 - 1 sub-folders each.
tops = 20
dirs = []
for t in range(tops):
    top = os.path.join(root, "snap", "t%02d" % t)
    dirs.append(top)
    dirs += [os.path.join(top, "sub%d" % s) for s in range(nfolders // tops - 1)]
assert len(dirs) == nfolders
for i, d in enumerate(dirs):
    os.makedirs(d)
    for j in range(per_folder):
        with open(os.path.join(d, "page%d.html" % j), "w") as f:
            f.write("x" * (i % 97 + j))
# co/: the small files in folders of 100, to check out.
for i in range(nsmall):
    d = os.path.join(root, "co", "s%02d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "p%03d.html" % (i % 100)), "w") as f:
        f.write(("<p>page %d</p>\n" % i) * 8)
os.makedirs(os.path.join(root, "ci"))
EOF
chown -R "$ftp_user:" "$srv"

# The lines a snapshot of /snap must show: "path size" for a file,
# "path/" for a folder (paths from /snap, without a leading "/").
norm="$work/norm.py"
cat >"$norm" <<'EOF'
import os, re, sys
how = sys.argv[1]
out = []
if how == "tree":          # the served folder itself
    root = sys.argv[2]
    for d, subdirs, files in os.walk(root):
        rel = os.path.relpath(d, root)
        if rel != ".":
            out.append(rel + "/")
        for f in files:
            p = os.path.join(d, f)
            out.append("%s %d" % (os.path.normpath(os.path.join(rel, f)), os.path.getsize(p)))
elif how == "kelvra":      # path=size@stamp, size -1 for a folder
    for line in sys.stdin:
        path, _, value = line.rstrip("\n").partition("=")
        if not path:
            continue
        size = value.split("@", 1)[0]
        path = path.strip("/")
        out.append(path + "/" if size == "-1" else "%s %s" % (path, size))
elif how == "rclone":      # lsf --format ps --separator "|": folders end in "/"
    for line in sys.stdin:
        path, _, size = line.rstrip("\n").rpartition("|")
        if path:
            out.append(path if path.endswith("/") else "%s %s" % (path, size))
elif how == "lftp-find":   # find -l: mode owner/group size date time path
    for line in sys.stdin:
        f = line.split(None, 5)
        if len(f) < 6:
            continue
        path = f[5].rstrip("\n")
        path = path[2:] if path.startswith("./") else path
        if path in ("", "./", "."):
            continue
        out.append(path if f[0].startswith("d") else "%s %s" % (path, f[2]))
elif how == "lftp-mirror":  # mirror --dry-run: "mkdir URL" and "get ... URL"
    target = sys.argv[2].rstrip("/") + "/"
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        if w[0] == "mkdir":
            url = w[-1]
            i = url.find(target)
            if i >= 0 and url[i + len(target):]:
                out.append(url[i + len(target):].rstrip("/") + "/")
        elif w[0] == "get":
            m = re.search(r"/snap/(.*)$", w[-1])
            if m:
                out.append(m.group(1))
elif how == "paths":       # the lines with their sizes left out
    for line in sys.stdin:
        line = line.rstrip("\n")
        out.append(line if line.endswith("/") else line.rsplit(" ", 1)[0])
for line in sorted(out):
    print(line)
EOF
"$python" "$norm" tree "$srv/snap" >"$work/snap.want"
"$python" "$norm" paths <"$work/snap.want" >"$work/snap.want-paths"

cat >"$work/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=$srv_ip
listen_port=21
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
chroot_local_user=YES
allow_writeable_chroot=YES
local_root=$srv
pam_service_name=$pam_service
userlist_enable=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
connect_from_port_20=NO
port_enable=YES
pasv_enable=YES
pasv_address=$srv_ip
xferlog_enable=NO
syslog_enable=NO
vsftpd_log_file=$work/vsftpd.log
secure_chroot_dir=$work/empty
nopriv_user=nobody
use_localtime=NO
max_per_ip=0
max_clients=0
EOF
declare -A ports=()
if [[ " ${servers[*]} " == *" vsftpd "* ]]; then
  start_group ip netns exec "$ns_srv" /usr/sbin/vsftpd "$work/vsftpd.conf"
  ports[vsftpd]=21
fi
if [[ " ${servers[*]} " == *" pyftpdlib "* ]]; then
  # The tests' pyftpdlib, as root, serving the same tree to the same user
  # and password; it prints its port first.
  start_group env KELVRA_TEST_FTP_PASSWORD="$ftp_password" ip netns exec "$ns_srv" "$python" \
    "$kelvra_root/tests/support/ftp_server.py" --root "$srv" --user "$ftp_user" --host "$srv_ip" \
    >"$work/pyftpdlib.out" 2>"$work/pyftpdlib.err"
  for _ in $(seq 100); do [ -s "$work/pyftpdlib.out" ] && break; sleep 0.1; done
  ports[pyftpdlib]="$(head -n 1 "$work/pyftpdlib.out")"
  [[ "${ports[pyftpdlib]}" =~ ^[0-9]+$ ]] ||
    kelvra_fail "pyftpdlib did not start: $(cat "$work/pyftpdlib.err")"
fi

# Waits for each server's greeting and measures the link: the median of a
# few TCP handshakes, each one round trip.
link_rtt=$(in_cli "$python" - "$srv_ip" "${ports[@]}" <<'EOF'
import socket, sys, time
host, ports = sys.argv[1], [int(p) for p in sys.argv[2:]]
for port in ports:
    for _ in range(100):
        try:
            with socket.create_connection((host, port), timeout=5) as s:
                if s.recv(3) == b"220":
                    break
        except OSError:
            pass
        time.sleep(0.1)
    else:
        sys.exit("the server on port %d did not greet" % port)
times = []
for _ in range(5):
    t = time.monotonic()
    socket.create_connection((host, ports[0]), timeout=5).close()
    times.append(time.monotonic() - t)
print("%.1f" % (sorted(times)[2] * 1000))
EOF
) || kelvra_fail "the servers in $ns_srv do not answer"
echo "link: round trip $link_rtt ms measured (asked for $rtt_ms ms, jitter $jitter_ms ms), $runs runs each"
[ -z "${KELVRA_LATENCY_CONFIG:-}" ] || echo "kelvra's working copies: $KELVRA_LATENCY_CONFIG"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"

# ---- the tools -------------------------------------------------------------

export KELVRA_USER="$ftp_user" KELVRA_PASSWORD="$ftp_password" LFTP_PASSWORD="$ftp_password"
kelvra_parallel=""
if "$cli" help 2>&1 | grep -q -- "--parallel"; then kelvra_parallel=1; fi  # the usage text
if has_tool rclone; then
  # rclone's FTP backend from the environment alone (no configuration file).
  export RCLONE_CONFIG=/dev/null RCLONE_FTP_HOST="$srv_ip" RCLONE_FTP_USER="$ftp_user"
  RCLONE_FTP_PASS="$(rclone obscure "$ftp_password")"
  export RCLONE_FTP_PASS
fi

server="" mode="" port=""
lftp_do() {  # lftp commands in the current mode, doing kelvra's work only
  local passive=off
  [ "$mode" = passive ] && passive=on
  in_cli lftp -e "set ftp:passive-mode $passive; set ftp:ssl-allow no; set ftp:use-mlsd off; \
set ftp:use-mdtm off; set ftp:use-site-chmod off; \
set cmd:fail-exit yes; set net:max-retries 1; \
open --env-password -u $ftp_user -p $port $srv_ip; $1; quit"
}
rclone_do() {  # rclone, passive: its FTP backend has no active mode
  RCLONE_FTP_PORT="$port" in_cli rclone --transfers 4 --checkers 4 "$@"
}

wc_snap="$work/wc-snap"
co_dir="$work/co"
ci_wc="$work/wc-ci"
mkdir -p "$ci_wc"
cp -r "$srv/co/." "$ci_wc/"
kelvra_init() {  # kelvra_init LOCALROOT FTPDIR [--force]: a working copy of the current server and mode
  local extra=()
  [ "$mode" = passive ] && extra+=(--passive)
  "$cli" init "$1" --host "$srv_ip" --port "$port" --dir "$2" --no-shortcut "${extra[@]}" "${@:3}" >/dev/null
  local pair
  for pair in ${KELVRA_LATENCY_CONFIG:-}; do  # the run's own keys, such as ListOverControl=1
    [[ "$pair" == *=* ]] || kelvra_fail "KELVRA_LATENCY_CONFIG takes KEY=VALUE, not \"$pair\""
    "$cli" config "$1" "${pair%%=*}" "${pair#*=}" >/dev/null
  done
}
use_server() {  # use_server SERVER MODE: the working copies of the snapshot and the check-in
  server="$1" mode="$2" port="${ports[$1]}"
  rm -rf "$wc_snap"
  kelvra_init "$wc_snap" /snap
  rm -f "$ci_wc/.kelvra/last.local" "$ci_wc/.kelvra/last.remote"
  kelvra_init "$ci_wc" /ci --force
}

prep_co() { rm -rf "$co_dir"; mkdir -p "$co_dir"; }
prep_co_kelvra() {
  rm -rf "$co_dir"
  kelvra_init "$co_dir" /co
}
prep_ci() { rm -rf "$srv/ci"; mkdir "$srv/ci"; chown "$ftp_user:" "$srv/ci"; }
prep_ci_kelvra() {
  prep_ci
  rm -f "$ci_wc/.kelvra/last.local" "$ci_wc/.kelvra/last.remote"
}

# One cell: "row tool" -> its command.
run_cell() {
  local row="$1" tool="$2" n=1
  case "$tool" in kelvra4|lftp4) n=4 ;; esac
  case "$row/$tool" in
    snap/kelvra1) in_cli "$cli" remote-snapshot "$wc_snap" ;;
    snap/kelvra4) in_cli "$cli" remote-snapshot "$wc_snap" --parallel 4 ;;
    snap/lftp1) lftp_do "cd /snap; find -l" ;;
    snap/lftp4) lftp_do "mirror --dry-run --no-perms --parallel=4 /snap $work/unused" ;;
    snap/rclone) rclone_do lsf -R --format ps --separator "|" :ftp:/snap ;;
    co/kelvra1) in_cli "$cli" checkout "$co_dir" ;;
    co/kelvra4) in_cli "$cli" checkout "$co_dir" --parallel 4 ;;
    co/lftp*) lftp_do "mirror --no-perms --parallel=$n /co $co_dir" ;;
    co/rclone) rclone_do sync :ftp:/co "$co_dir" ;;
    ci/kelvra1) in_cli "$cli" checkin "$ci_wc" ;;
    ci/kelvra4) in_cli "$cli" checkin "$ci_wc" --parallel 4 ;;
    ci/lftp*) lftp_do "mirror -R --no-perms --parallel=$n --exclude-glob .kelvra/ $ci_wc /ci" ;;
    ci/rclone) rclone_do sync "$ci_wc" :ftp:/ci --exclude "/.kelvra/**" ;;
  esac
}
prep_cell() {
  case "$1/$2" in
    co/kelvra*) prep_co_kelvra ;;
    co/*) prep_co ;;
    ci/kelvra*) prep_ci_kelvra ;;
    ci/*) prep_ci ;;
  esac
}
# Every run's work must be whole: its output OUT (a snapshot's lines) or the
# tree it made, entry by entry. Kelvra moves the .html files in ASCII mode
# and pyftpdlib stores them with its own line ends, so trees are compared
# with --strip-trailing-cr (the other tools copy bytes).
check_cell() {
  local row="$1" tool="$2" out="$3" got="$work/snap.got"
  case "$row/$tool" in
    snap/kelvra*) "$python" "$norm" kelvra <"$out" >"$got" ;;
    snap/rclone) "$python" "$norm" rclone <"$out" >"$got" ;;
    snap/lftp1) "$python" "$norm" lftp-find <"$out" >"$got" ;;
    snap/lftp4) "$python" "$norm" lftp-mirror "$work/unused" <"$out" >"$got" ;;
  esac
  case "$row/$tool" in
    snap/lftp4)  # mirror --dry-run names the paths, not the sizes
      kelvra_same_lines "$got" "$work/snap.want-paths" ||
        kelvra_fail "$tool ($server, $mode): the snapshot's paths differ from the served tree's" ;;
    snap/*)
      kelvra_same_lines "$got" "$work/snap.want" ||
        kelvra_fail "$tool ($server, $mode): the snapshot's lines differ from the served tree's" ;;
    co/*)
      kelvra_same_tree "$srv/co" "$co_dir" --strip-trailing-cr --exclude=.kelvra ||
        kelvra_fail "$tool ($server, $mode): the checked-out tree differs from the server's" ;;
    ci/*)
      kelvra_same_tree "$ci_wc" "$srv/ci" --strip-trailing-cr --exclude=.kelvra ||
        kelvra_fail "$tool ($server, $mode): the checked-in tree differs from the local one" ;;
  esac
}

# The tools of one mode's cells: rclone with the passive mode (with the
# first mode when passive is not asked for), its figures standing for both.
rclone_mode=passive
[[ " ${modes[*]} " == *" passive "* ]] || rclone_mode="${modes[0]}"
mode_tools() {
  local t
  for t in "${tools[@]}"; do
    [ "$t" = kelvra4 ] && [ -z "$kelvra_parallel" ] && continue
    [ "$t" = rclone ] && [ "$1" != "$rclone_mode" ] && continue
    echo "$t"
  done
}
declare -A times=()

# Interleaved: every repeat runs each row once per tool, the tools' order
# turned by one place from repeat to repeat.
for server in "${servers[@]}"; do
  for mode in "${modes[@]}"; do
    use_server "$server" "$mode"
    mapfile -t cell_tools < <(mode_tools "$mode")
    for ((r = 0; r < runs; r++)); do
      for row in "${rows[@]}"; do
        for ((k = 0; k < ${#cell_tools[@]}; k++)); do
          tool="${cell_tools[$(((k + r) % ${#cell_tools[@]}))]}"
          prep_cell "$row" "$tool"
          t=$(kelvra_time_run "$work/cell.out" run_cell "$row" "$tool") || exit 1
          t=$(awk -v t0="${t% *}" -v t1="${t#* }" 'BEGIN { printf "%.6f", t1 - t0 }')
          check_cell "$row" "$tool" "$work/cell.out"
          key="$server/$mode/$row/$tool"
          [ "$tool" = rclone ] && key="$server/rclone/$row/$tool"
          times[$key]+="$t "
          echo "   run $((r + 1))/$runs $server $mode $row $tool ${t%???} s, checked" >&2
        done
      done
    done
  done
done

# "median s (fastest-slowest)" of one cell, or "-" when it did not run.
key_of() { if [ "$3" = rclone ]; then echo "$1/rclone/$2/rclone"; else echo "$1/$mode/$2/$3"; fi; }
# spread ROW TOOL: "median fastest slowest" in seconds, empty when it did
# not run.
spread() {
  local k; k=$(key_of "$server" "$1" "$2")
  [ -n "${times[$k]:-}" ] || return 0
  # shellcheck disable=SC2086  # the times split into words on purpose
  printf '%s\n' ${times[$k]} | sort -g | awk '
    { t[NR] = $1 }
    END { m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
          printf "%.6f %.6f %.6f\n", m, t[1], t[NR] }'
}
cell() {
  local s; s=$(spread "$1" "$2")
  [ -n "$s" ] || { echo "-"; return; }
  awk -v s="$s" 'BEGIN { split(s, t, " "); printf "%.1f s (%.1f-%.1f)", t[1], t[2], t[3] }'
}
median() { local s; s=$(spread "$1" "$2"); echo "${s%% *}"; }
# ratio K G [GOAL]: K over G, "-" when either is missing; with GOAL the
# verdict beside it.
ratio() {
  [ -n "$1" ] && [ -n "$2" ] || { echo "-"; return; }
  awk -v k="$1" -v g="$2" -v goal="${3:-}" 'BEGIN {
    r = k / g; printf "%.2f", r
    if (goal != "") printf(r <= goal + 0 ? " (met)" : " (not met)") }'
}

declare -A names=([snap]="remote snapshot, $snap_folders folders" \
  [co]="check-out, $small_files small files" [ci]="check-in, $small_files small files")
declare -A heads=([kelvra1]="kelvra, 1 session" [kelvra4]="kelvra, 4 sessions" [lftp1]="lftp mirror" \
  [lftp4]="lftp mirror --parallel=4" [rclone]="rclone sync, 4 transfers (passive)")
goals=()
for server in "${servers[@]}"; do
  for mode in "${modes[@]}"; do
    echo
    echo "Round trip $rtt_ms ms (measured $link_rtt ms), $server, $mode mode; median of $runs runs (fastest-slowest), every run checked."
    echo
    header="| work |" rule="|---|"
    for t in "${tools[@]}"; do header+=" ${heads[$t]} |"; rule+="---|"; done
    echo "$header"; echo "$rule"
    for row in "${rows[@]}"; do
      line="| ${names[$row]} |"
      for t in "${tools[@]}"; do line+=" $(cell "$row" "$t") |"; done
      echo "$line"
      k1=$(median "$row" kelvra1) k4=$(median "$row" kelvra4)
      l4=$(median "$row" lftp4) rc=$(median "$row" rclone)
      best="$l4" best_name="lftp --parallel=4"
      if [ -n "$rc" ] && { [ -z "$best" ] || awk -v a="$rc" -v b="$best" 'BEGIN { exit !(a < b) }'; }; then
        best="$rc" best_name="rclone"
      fi
      goals+=("| $rtt_ms ms | $server | $mode | ${names[$row]} | $(ratio "$k4" "$best" 0.5) | ${best:+$best_name} | $(ratio "$k1" "$rc" 1.0) |")
    done
  done
done
echo
echo "(lftp: no MDTM, no SITE CHMOD, \`mirror --no-perms\`; its snapshot is \`find -l\` with one connection, \`mirror --dry-run --parallel=4\` with four. rclone: \`--transfers 4 --checkers 4\`, passive in both modes' tables, its snapshot \`lsf -R\`.)"
echo
echo "Goals: kelvra with 4 sessions at most 0.5 of the best peer with 4; kelvra with one session at most 1.0 of rclone."
echo
echo "| round trip | server | mode | work | kelvra 4 / best peer | best peer | kelvra 1 / rclone |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${goals[@]}"
# A run of several round trips gathers every run's goals for its last table.
if [ -n "${KELVRA_LATENCY_GOALS:-}" ]; then printf '%s\n' "${goals[@]}" >>"$KELVRA_LATENCY_GOALS"; fi
echo "machine: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"

[ -n "$trace_dir" ] || exit 0

# ---- round trips read off kelvra's traces ----------------------------------

for server in "${servers[@]}"; do
  for mode in "${modes[@]}"; do
    use_server "$server" "$mode"
    for row in "${rows[@]}"; do
      prep_cell "$row" kelvra1
      case "$row" in
        snap) in_cli "$cli" remote-snapshot "$wc_snap" --trace ;;
        co) in_cli "$cli" checkout "$co_dir" --trace ;;
        ci) in_cli "$cli" checkin "$ci_wc" --trace ;;
      esac 2>&1 >/dev/null | kelvra_stamp_lines >"$trace_dir/$server-$mode-$row.trace"
    done
  done
done
echo
echo "kelvra's traces, one session ($trace_dir), round trips = time / $link_rtt ms:"
echo
"$python" - "$link_rtt" "$trace_dir" "${#servers[@]}" "${servers[@]}" "${modes[@]}" -- "${rows[@]}" <<'EOF'
import sys
rtt, folder, nservers = float(sys.argv[1]), sys.argv[2], int(sys.argv[3])
servers = sys.argv[4:4 + nservers]
rest = sys.argv[4 + nservers:]
modes, rows = rest[:rest.index("--")], rest[rest.index("--") + 1:]
# The commands of the login and the session's set-up (TYPE, SYST); it ends
# where the first other command is sent.
login_verbs = {"USER", "PASS", "TYPE", "SYST", "FEAT", "OPTS", "AUTH", "PBSZ", "PROT", "PWD"}
# The unit each row's trace measures: the folders of the snapshot, the
# files of the check-out and the check-in.
unit_of = {"snap": ("folder walked", {"LIST", "MLSD", "STAT"}),
           "co": ("file downloaded", {"RETR"}), "ci": ("file uploaded", {"STOR"})}
boundaries = {"LIST", "MLSD", "STAT", "RETR", "STOR", "MKD", "DELE"}
print("| server | mode | trace | login: commands | round trips | unit | units | commands per unit "
      "| round trips per unit |")
print("|---|---|---|---|---|---|---|---|---|")
for server in servers:
    for mode in modes:
        for row in rows:
            sent = []  # (ms, verb)
            end = 0.0
            for line in open("%s/%s-%s-%s.trace" % (folder, server, mode, row),
                             encoding="utf-8", errors="replace"):
                ms, _, text = line.rstrip("\n").partition(" ")
                if text.startswith("> "):
                    sent.append((float(ms), text[2:].split(" ")[0].upper()))
                elif text.startswith("< "):
                    end = float(ms)
            # Each command's exchange lasts from its line to the next
            # command's (the last one to the last reply); the login from
            # the start of the run (the connection's handshake and the
            # greeting) to its first other command.
            spans = [(verb, (sent[i + 1][0] if i + 1 < len(sent) else end) - t)
                     for i, (t, verb) in enumerate(sent)]
            k = 0
            while k < len(spans) and spans[k][0] in login_verbs:
                k += 1
            login_ms = sent[k][0] if k < len(sent) else end
            unit, enders = unit_of[row]
            # The commands group into the unit they serve: a folder ends
            # with its listing, a file with its RETR or STOR (a check-in's
            # RNFR and RNTO count with the next file); a MKD or DELE ends a
            # group that counts for neither, and so does what comes after
            # the last unit (the end of the run).
            n = commands = 0
            ms = 0.0
            pending = []
            for verb, span in spans[k:]:
                pending.append(span)
                if verb in enders:
                    n += 1
                    commands += len(pending)
                    ms += sum(pending)
                if verb in boundaries:
                    pending = []
            cells = [str(k), "%.1f" % (login_ms / rtt), unit, str(n)]
            cells += ["%.1f" % (commands / n), "%.1f" % (ms / n / rtt)] if n else ["-", "-"]
            print("| %s | %s | %s | %s |" % (server, mode, row, " | ".join(cells)))
EOF
