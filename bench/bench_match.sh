#!/usr/bin/env bash
# The mask matcher on its worst case for a backtracking matcher: the mask
# "*a*a*a*a*a*a*a*a*a*a*b" (10 stars) against a path of 300 "a", which
# backtracking would take ages on. Times `kelvra-cli match` as a whole
# process (start-up included), best of $KELVRA_BENCH_RUNS runs (default 5).
# Builds kelvra-cli (Release) in $KELVRA_BENCH_BUILD (default build-bench).
# Needs no data files. Target: under 10 ms.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
runs="${KELVRA_BENCH_RUNS:-5}"

kelvra_build_cli
cli="$kelvra_cli"

mask='*a*a*a*a*a*a*a*a*a*a*b'
path="$(printf 'a%.0s' $(seq 300))"

# Best wall time in ms of running the command, checking its output each time.
best_ms() {
  local want="$1"; shift
  local best="" start end out ms
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    out="$("$@")"
    end=$(date +%s%N)
    if [ "$out" != "$want" ]; then
      echo "bench_match: expected \"$want\", got \"$out\"" >&2
      exit 1
    fi
    ms=$(( (end - start) / 1000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  printf '%d.%03d' $((best / 1000)) $((best % 1000))
}

no_match=$(best_ms false "$cli" match "$path" "$mask")
with_match=$(best_ms true "$cli" match "${path}b" "$mask")
echo "match 10-star mask vs 300 chars: kelvra $no_match ms (target < 10 ms)"
echo "match 10-star mask vs 300 chars + b (matching): kelvra $with_match ms (target < 10 ms)"
