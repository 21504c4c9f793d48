#!/usr/bin/env bash
# Kelvra against lftp over a link with a real round trip. Two network
# namespaces are joined by a delayed link made of Debian's vde2 (the kernel
# here has no netem): a tap device in each namespace, one on a vde_switch
# hub, the other plugged into that hub by wirefilter, which holds every
# frame back by half the round trip in each direction. vsftpd serves one
# namespace (active mode, the test account of tests/support/Vsftpd.cpp);
# kelvra-cli and lftp run in the other. Timed, interleaved in one run:
#   - the remote snapshot of 200 folders (lftp: `find -l`, and `mirror
#     --dry-run --parallel=4` for four connections);
#   - the check-out of 500 small files (lftp: `mirror --parallel=N`);
#   - the check-in of the same 500 files to an empty folder (`mirror -R`).
# Kelvra runs with one session and with four (--parallel 4; the column
# stays "n/a" for a kelvra-cli without --parallel).
# Run by hand, as root: `bash bench/run latency`; never part of the plain
# `bash bench/run` nor of the tests. It takes about 17 minutes with the
# defaults: four to five round trips per folder and per file on one
# connection (bench/round-trips.md), for every tool and repeat.
# Settings (environment):
#   KELVRA_LATENCY_RTT_MS     round trip of the link in ms (20)
#   KELVRA_LATENCY_JITTER_MS  jitter added to each direction's delay (0)
#   KELVRA_LATENCY_RUNS       repeats of every cell (3); the table shows the
#                             median and the spread (fastest-slowest)
#   KELVRA_LATENCY_TRACE      a folder: after the table, kelvra runs each row
#                             once more with --trace, keeps the traces there
#                             (each line stamped with its milliseconds) and
#                             prints the commands and round trips per folder
#                             walked and per file moved, read off them
#   KELVRA_LATENCY_CONFIG     "KEY=VALUE ..." set in every working copy kelvra
#                             runs on (kelvra-cli config), such as
#                             ListOverControl=1 (none)
#   KELVRA_BENCH_BUILD        where kelvra-cli (Release) is built
# Everything it makes (namespaces, taps, switch, wirefilter, vsftpd, the
# test account when it was missing, temporary folders) goes on every exit.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
python="$kelvra_python"
rtt_ms="${KELVRA_LATENCY_RTT_MS:-20}"
jitter_ms="${KELVRA_LATENCY_JITTER_MS:-0}"
runs="${KELVRA_LATENCY_RUNS:-3}"
snap_folders=200
snap_files_per_folder=5
small_files=500

for v in "$rtt_ms" "$jitter_ms" "$runs"; do
  [[ "$v" =~ ^[0-9]+$ ]] || kelvra_fail "KELVRA_LATENCY_* must be whole numbers, not \"$v\""
done
if [ "$rtt_ms" -lt 2 ] || [ $((rtt_ms % 2)) -ne 0 ]; then
  kelvra_fail "KELVRA_LATENCY_RTT_MS must be even and at least 2 (half goes each way)"
fi
[ "$runs" -ge 1 ] || kelvra_fail "KELVRA_LATENCY_RUNS must be at least 1"
trace_dir="${KELVRA_LATENCY_TRACE:-}"
if [ -n "$trace_dir" ]; then
  mkdir -p "$trace_dir" || kelvra_fail "cannot make $trace_dir"
  trace_dir="$(cd "$trace_dir" && pwd)"
fi
[ "$(id -u)" -eq 0 ] || kelvra_fail "needs root (network namespaces, vsftpd)"
[ -c /dev/net/tun ] || kelvra_fail "/dev/net/tun is missing"
kelvra_need ip vde_switch wirefilter lftp setsid cmake ninja useradd chpasswd
[ -x /usr/sbin/vsftpd ] || kelvra_fail "vsftpd is missing"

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
ftp_user=kelvra-ftp-test ftp_password="$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
pam_service=kelvra-test-vsftpd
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

# ---- the server ------------------------------------------------------------

# The account and PAM service of the tests' vsftpd, made only when missing.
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
# snap/: 20 top folders of 9 sub-folders each, 200 folders in all.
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
# co/: 500 small files in folders of 100, to check out.
for i in range(nsmall):
    d = os.path.join(root, "co", "s%02d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "p%03d.html" % (i % 100)), "w") as f:
        f.write(("<p>page %d</p>\n" % i) * 8)
os.makedirs(os.path.join(root, "ci"))
EOF
chown -R "$ftp_user:" "$srv"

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
xferlog_enable=NO
syslog_enable=NO
vsftpd_log_file=$work/vsftpd.log
secure_chroot_dir=$work/empty
nopriv_user=nobody
use_localtime=NO
max_per_ip=0
max_clients=0
EOF
start_group ip netns exec "$ns_srv" /usr/sbin/vsftpd "$work/vsftpd.conf"

# Waits for vsftpd's greeting and measures the link: the median of a few
# TCP handshakes, each one round trip.
link_rtt=$(in_cli "$python" - "$srv_ip" <<'EOF'
import socket, sys, time
host = sys.argv[1]
for _ in range(100):
    try:
        with socket.create_connection((host, 21), timeout=5) as s:
            if s.recv(3) == b"220":
                break
    except OSError:
        pass
    time.sleep(0.1)
else:
    sys.exit("vsftpd did not greet")
times = []
for _ in range(5):
    t = time.monotonic()
    socket.create_connection((host, 21), timeout=5).close()
    times.append(time.monotonic() - t)
print("%.1f" % (sorted(times)[2] * 1000))
EOF
) || kelvra_fail "the server in $ns_srv does not answer"
echo "link: round trip $link_rtt ms measured (asked for $rtt_ms ms, jitter $jitter_ms ms), $runs runs each"
[ -z "${KELVRA_LATENCY_CONFIG:-}" ] || echo "kelvra's working copies: $KELVRA_LATENCY_CONFIG"

# ---- the tools -------------------------------------------------------------

export KELVRA_USER="$ftp_user" KELVRA_PASSWORD="$ftp_password" LFTP_PASSWORD="$ftp_password"
kelvra_parallel=""
if "$cli" help 2>&1 | grep -q -- "--parallel"; then kelvra_parallel=1; fi  # the usage text

lftp_do() {  # lftp commands over active data connections, as kelvra uses
  in_cli lftp -e "set ftp:passive-mode off; set ftp:ssl-allow no; set ftp:use-mlsd off; \
set cmd:fail-exit yes; set net:max-retries 1; \
open --env-password -u $ftp_user $srv_ip; $1; quit"
}

# A working copy of folder DIR at WC, with the run's KELVRA_LATENCY_CONFIG.
init_wc() {
  local wc="$1" dir="$2" pair
  "$cli" init "$wc" --host "$srv_ip" --dir "$dir" --no-shortcut >/dev/null
  for pair in ${KELVRA_LATENCY_CONFIG:-}; do
    [[ "$pair" == *=* ]] || kelvra_fail "KELVRA_LATENCY_CONFIG takes KEY=VALUE, not \"$pair\""
    "$cli" config "$wc" "${pair%%=*}" "${pair#*=}" >/dev/null
  done
}

wc_snap="$work/wc-snap"
init_wc "$wc_snap" /snap
co_dir="$work/co"
ci_wc="$work/wc-ci"
init_wc "$ci_wc" /ci
cp -r "$srv/co/." "$ci_wc/"

prep_co() { rm -rf "$co_dir"; mkdir -p "$co_dir"; }
prep_co_kelvra() {
  rm -rf "$co_dir"
  init_wc "$co_dir" /co
}
prep_ci() { rm -rf "$srv/ci"; mkdir "$srv/ci"; chown "$ftp_user:" "$srv/ci"; }
prep_ci_kelvra() {
  prep_ci
  rm -f "$ci_wc/.kelvra/last.local" "$ci_wc/.kelvra/last.remote"
}

# One cell: "row tool" -> its command; a tool without the ability prints "".
run_cell() {
  local row="$1" tool="$2" n=1
  case "$tool" in kelvra4|lftp4) n=4 ;; esac
  case "$row/$tool" in
    snap/kelvra1) in_cli "$cli" remote-snapshot "$wc_snap" ;;
    snap/kelvra4) in_cli "$cli" remote-snapshot "$wc_snap" --parallel 4 ;;
    snap/lftp1) lftp_do "cd /snap; find -l" ;;
    snap/lftp4) lftp_do "mirror --dry-run --parallel=4 /snap $work/unused" ;;
    co/kelvra1) in_cli "$cli" checkout "$co_dir" ;;
    co/kelvra4) in_cli "$cli" checkout "$co_dir" --parallel 4 ;;
    co/lftp*) lftp_do "mirror --parallel=$n /co $co_dir" ;;
    ci/kelvra1) in_cli "$cli" checkin "$ci_wc" ;;
    ci/kelvra4) in_cli "$cli" checkin "$ci_wc" --parallel 4 ;;
    ci/lftp*) lftp_do "mirror -R --parallel=$n --exclude-glob .kelvra/ $ci_wc /ci" ;;
  esac
}
prep_cell() {
  case "$1/$2" in
    co/kelvra*) prep_co_kelvra ;;
    co/lftp*) prep_co ;;
    ci/kelvra*) prep_ci_kelvra ;;
    ci/lftp*) prep_ci ;;
  esac
}
# The work must be whole, checked after the first run of each cell.
check_cell() {
  local row="$1" tool="$2"
  case "$row" in
    snap)
      local want=$((snap_folders * (snap_files_per_folder + 1))) got
      got=$(run_cell snap "$tool" 2>/dev/null | grep -c -v '^$' || true)
      # lftp's find -l prints the top folder too; mirror --dry-run prints
      # one line per folder made and file got.
      [ "$got" -ge "$want" ] || kelvra_fail "$tool listed $got entries of /snap, not $want"
      ;;
    co)
      diff -r --exclude=.kelvra "$co_dir" "$srv/co" >/dev/null ||
        kelvra_fail "$tool: the checked-out tree differs from the server's"
      ;;
    ci)
      diff -r --exclude=.kelvra "$ci_wc" "$srv/ci" >/dev/null ||
        kelvra_fail "$tool: the checked-in tree differs from the local one"
      ;;
  esac
}

rows=(snap co ci)
tools=(kelvra1 kelvra4 lftp1 lftp4)
declare -A times=()
available() { [ "$1" != kelvra4 ] || [ -n "$kelvra_parallel" ]; }

# Interleaved: every repeat runs each row once per tool, the tools' order
# turned by one place from repeat to repeat.
for ((r = 0; r < runs; r++)); do
  for row in "${rows[@]}"; do
    for ((k = 0; k < ${#tools[@]}; k++)); do
      tool="${tools[$(((k + r) % ${#tools[@]}))]}"
      available "$tool" || continue
      prep_cell "$row" "$tool"
      t=$(kelvra_time_run "$work/cell.out" run_cell "$row" "$tool") || exit 1
      t=$(awk -v t0="${t% *}" -v t1="${t#* }" 'BEGIN { printf "%.6f", t1 - t0 }')
      [ "$r" -gt 0 ] || check_cell "$row" "$tool"
      times[$row/$tool]+="$t "
      echo "   run $((r + 1))/$runs $row $tool ${t%???} s" >&2
    done
  done
done

# "median s (fastest-slowest)" of one cell, or the reason it is empty.
cell() {
  available "$2" || { echo "n/a: parallel sessions not built yet"; return; }
  # shellcheck disable=SC2086  # the times split into words on purpose
  printf '%s\n' ${times[$1/$2]} | sort -g | awk '
    { t[NR] = $1 }
    END { m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
          printf "%.1f s (%.1f-%.1f)", m, t[1], t[NR] }'
}
median() { cell "$1" "$2" | awk '{ print $1 }'; }
ratio() {
  available "$2" || { echo "n/a"; return; }
  awk -v k="$(median "$1" "$2")" -v g="$(median "$1" "$3")" 'BEGIN { printf "%.2f", k / g }'
}

declare -A names=([snap]="remote snapshot, $snap_folders folders" \
  [co]="check-out, $small_files small files" [ci]="check-in, $small_files small files")
echo
echo "Round trip $rtt_ms ms (measured $link_rtt ms), vsftpd, active mode; median of $runs runs (fastest-slowest)."
echo
echo "| work | kelvra, 1 session | kelvra, 4 sessions | lftp mirror | lftp mirror --parallel=4 | kelvra/lftp, 1 | kelvra/lftp, 4 |"
echo "|---|---|---|---|---|---|---|"
for row in "${rows[@]}"; do
  echo "| ${names[$row]} | $(cell "$row" kelvra1) | $(cell "$row" kelvra4) | $(cell "$row" lftp1) |" \
       "$(cell "$row" lftp4) | $(ratio "$row" kelvra1 lftp1) | $(ratio "$row" kelvra4 lftp4) |"
done
echo
echo "(lftp's snapshot: \`find -l\` with one connection, \`mirror --dry-run --parallel=4\` with four.)"

[ -n "$trace_dir" ] || exit 0

# ---- round trips read off kelvra's traces ----------------------------------

stamp() {  # each line of stdin with the milliseconds since the first
  "$python" -c '
import sys, time
t0 = time.monotonic()
for line in sys.stdin:
    sys.stdout.write("%.3f %s" % ((time.monotonic() - t0) * 1000, line))'
}
for row in "${rows[@]}"; do
  prep_cell "$row" kelvra1
  case "$row" in
    snap) in_cli "$cli" remote-snapshot "$wc_snap" --trace ;;
    co) in_cli "$cli" checkout "$co_dir" --trace ;;
    ci) in_cli "$cli" checkin "$ci_wc" --trace ;;
  esac 2>&1 >/dev/null | stamp >"$trace_dir/$row.trace"
done
echo
echo "kelvra's traces ($trace_dir), round trips = time / $link_rtt ms:"
echo
"$python" - "$link_rtt" "$trace_dir" "${rows[@]}" <<'EOF'
import sys
rtt, folder, rows = float(sys.argv[1]), sys.argv[2], sys.argv[3:]
names = {"snap": "remote snapshot", "co": "check-out", "ci": "check-in"}
print("| trace | folders walked | commands per folder | round trips per folder "
      "| files moved | commands per file | round trips per file |")
print("|---|---|---|---|---|---|---|")
for row in rows:
    # Each command's exchange lasts from its line to the next command's.
    sent = []  # (ms, verb)
    end = 0.0
    for line in open("%s/%s.trace" % (folder, row), encoding="utf-8", errors="replace"):
        ms, _, text = line.rstrip("\n").partition(" ")
        end = float(ms)
        if text.startswith("> "):
            sent.append((end, text[2:].split(" ")[0]))
    spans = [(verb, (sent[i + 1][0] if i + 1 < len(sent) else end) - t)
             for i, (t, verb) in enumerate(sent)]
    # Commands group into the unit they serve: a folder ends with its LIST,
    # a file with its RETR or STOR; the login ends with SYST.
    units = {"folder": [0, 0, 0.0], "file": [0, 0, 0.0]}
    pending = []
    for verb, ms in spans:
        pending.append(ms)
        kind = {"LIST": "folder", "RETR": "file", "STOR": "file"}.get(verb)
        if kind:
            u = units[kind]
            u[0] += 1
            u[1] += len(pending)
            u[2] += sum(pending)
        if kind or verb in ("SYST", "MKD", "DELE", "PWD"):
            pending = []
    cells = []
    for kind in ("folder", "file"):
        n, commands, ms = units[kind]
        cells += [str(n), "%.1f" % (commands / n), "%.1f" % (ms / n / rtt)] if n else ["0", "-", "-"]
    print("| %s | %s |" % (names.get(row, row), " | ".join(cells)))
EOF
