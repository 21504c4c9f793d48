# shellcheck shell=bash
# The delayed link of the latency benchmarks (bench_latency.sh for FTP,
# bench_sftp.sh latency for SFTP); source it after scripts/lib.sh, once
# kelvra_work_dir made the work folder ($work). Two network namespaces are
# joined by Debian's vde2 (the kernel here has no netem): a tap device in
# each, one on a vde_switch hub, the other plugged into that hub by
# wirefilter, which holds every frame back by half the round trip in each
# direction. As root.
#   latency_link RTT_MS JITTER_MS  makes the link; sets ns_cli, ns_srv (the
#                                  namespaces), cli_ip, srv_ip
#   latency_link_remove            ends the process groups and removes the
#                                  link: call it from the EXIT trap
#   start_group CMD...             runs CMD as a process group of its own,
#                                  ended by latency_link_remove
#   in_cli CMD...                  runs CMD in the client's namespace

tag="kvl$$"                      # names stay within IFNAMSIZ
ns_cli="$tag-cli" ns_srv="$tag-srv"
tap_cli="${tag}c" tap_srv="${tag}s"
cli_ip=10.213.0.1 srv_ip=10.213.0.2
groups=()                        # process groups started here (setsid)

latency_link_remove() {
  local g
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  for g in "${groups[@]}"; do
    for _ in $(seq 50); do kill -0 -- "-$g" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$g" 2>/dev/null || true
  done
  if [ -f "$work/switch.pid" ]; then kill "$(cat "$work/switch.pid")" 2>/dev/null || true; fi
  local ns tap
  for ns in "$ns_cli" "$ns_srv"; do
    for tap in "$tap_cli" "$tap_srv"; do ip -n "$ns" link del "$tap" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  for tap in "$tap_cli" "$tap_srv"; do ip link del "$tap" 2>/dev/null || true; done
}

# Starts "$@" as a process group of its own, remembered for the cleanup.
start_group() {
  local pidfile="$work/group.$((${#groups[@]} + 1)).pid"
  # shellcheck disable=SC2016  # expanded by the inner shell
  setsid bash -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "$@" &
  for _ in $(seq 50); do [ -s "$pidfile" ] && break; sleep 0.1; done
  [ -s "$pidfile" ] || kelvra_fail "could not start: $*"
  groups+=("$(cat "$pidfile")")
}

latency_link() {
  local rtt_ms="$1" jitter_ms="$2" delay ns
  ip tuntap add dev "$tap_cli" mode tap
  ip tuntap add dev "$tap_srv" mode tap
  vde_switch --daemon --hub --tap "$tap_cli" --sock "$work/switch" --pidfile "$work/switch.pid" \
    >"$work/switch.log" 2>&1 || kelvra_fail "vde_switch did not start: $(cat "$work/switch.log")"
  delay=$((rtt_ms / 2))
  [ "$jitter_ms" -eq 0 ] || delay="$delay+$jitter_ms"
  # wirefilter reads commands from its standard input and ends at its end, so
  # it is fed from a process that never writes.
  # shellcheck disable=SC2016  # expanded by the inner shell
  start_group bash -c 'sleep infinity | wirefilter -v "$0:tap://$1" -d "$2" >"$3" 2>&1' \
    "$work/switch" "$tap_srv" "$delay" "$work/wirefilter.log"
  # The taps are opened here and moved into the namespaces once both are
  # attached (an attached tap, set up, has a carrier).
  ip link set "$tap_cli" up
  ip link set "$tap_srv" up
  for _ in $(seq 100); do
    if ! ip link show "$tap_cli" | grep -q NO-CARRIER && ! ip link show "$tap_srv" | grep -q NO-CARRIER; then
      break
    fi
    sleep 0.05
  done
  ip link show "$tap_srv" | grep -q NO-CARRIER && kelvra_fail "wirefilter did not attach to $tap_srv"
  ip netns add "$ns_cli"
  ip netns add "$ns_srv"
  ip link set "$tap_cli" netns "$ns_cli"
  ip link set "$tap_srv" netns "$ns_srv"
  ip -n "$ns_cli" addr add "$cli_ip/24" dev "$tap_cli"
  ip -n "$ns_srv" addr add "$srv_ip/24" dev "$tap_srv"
  for ns in "$ns_cli" "$ns_srv"; do ip -n "$ns" link set lo up; done
  ip -n "$ns_cli" link set "$tap_cli" up
  ip -n "$ns_srv" link set "$tap_srv" up
}

in_cli() { ip netns exec "$ns_cli" "$@"; }
