#!/usr/bin/env bash
# The round-trip property at length: bash scripts/soak.sh [SEEDS] [options]
# runs SEEDS cases (1000 when not given; seeds 1 to SEEDS, or FIRST-LAST)
# of tests/cli/RoundTripProperty_test.cpp against a real server, a few
# at once, and prints the figures: cases, steps, failures, time.
# Exit 1 when a case failed, with its seeds and their stories in the log.
#   --server pyftpdlib|vsftpd|sshd|both   (pyftpdlib; vsftpd and sshd (SFTP)
#                                     need root; both: pyftpdlib and vsftpd)
#   --events all|passing|KIND,...    (all: every event kind)
#   --steps N                        (steps per case, 24)
#   --jobs N                         (cases at once, 4: each run of kelvra-cli
#                                     leaves its connections in TIME_WAIT for a
#                                     minute, and more at once use up the ports)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVRA_BUILD_DIR:-$here/build}"

seeds=1000 server=pyftpdlib events=all steps=24 jobs=4
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server="$2"; shift 2 ;;
    --events) events="$2"; shift 2 ;;
    --steps) steps="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    [0-9]*) seeds="$1"; shift ;;
    *) echo "soak.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
first=1 last="$seeds"
if [[ "$seeds" == *-* ]]; then first="${seeds%-*}" last="${seeds#*-}"; fi
case "$server" in pyftpdlib|vsftpd|sshd) servers=("$server") ;; both) servers=(pyftpdlib vsftpd) ;;
  *) echo "soak.sh: --server pyftpdlib, vsftpd, sshd or both" >&2; exit 2 ;; esac

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target cli_RoundTripProperty_test kelvra-cli >/dev/null
binary="$build/tests/cli_RoundTripProperty_test"

logs="$(mktemp -d "${TMPDIR:-/tmp}/kelvra-soak-XXXXXX")"
start=$(date +%s)
for srv in "${servers[@]}"; do
  count=$((last - first + 1))
  per=$(( (count + jobs - 1) / jobs ))
  for ((from = first; from <= last; from += per)); do
    to=$((from + per - 1)); [ "$to" -gt "$last" ] && to="$last"
    KELVRA_SOAK_SEEDS="$from-$to" KELVRA_SOAK_SERVER="$srv" KELVRA_SOAK_STEPS="$steps" \
      KELVRA_SOAK_EVENTS="$events" "$binary" --gtest_filter=RoundTripSoak.Seeds \
      >"$logs/$srv-$from.log" 2>&1 &
  done
  wait
done
elapsed=$(( $(date +%s) - start ))

cases=0 steps_run=0 failed=()
for log in "$logs"/*.log; do
  srv="$(basename "$log")"; srv="${srv%%-*}"
  while read -r _ seed verdict _ n _; do
    cases=$((cases + 1)); steps_run=$((steps_run + n))
    [ "$verdict" = "FAILED" ] && failed+=("$srv:${seed%:}")
  done < <(grep -E '^seed [0-9]+: (ok|FAILED) after' "$log")
done
expected=$(( (last - first + 1) * ${#servers[@]} ))
echo "soak: ${servers[*]}, events $events, $steps steps a case"
echo "soak: $cases of $expected cases run, $steps_run steps, ${#failed[@]} failed, ${elapsed} s"
if [ "${#failed[@]}" -gt 0 ] || [ "$cases" -ne "$expected" ]; then
  [ "${#failed[@]}" -gt 0 ] && echo "soak: failed seeds: ${failed[*]}"
  [ "$cases" -ne "$expected" ] && echo "soak: $((expected - cases)) cases did not report (a crash?)"
  echo "soak: the stories are in $logs"
  exit 1
fi
rm -rf "$logs"
