#!/usr/bin/env bash
# The mask matcher timed inside one process (kelvra-bench-match), so that
# neither process start-up nor the shell is in the figures, against the plain
# backtracking matcher of the unit tests on the same masks and texts, the two
# alternately for $KELVRA_BENCH_PAIRS pairs (5) after a warm-up pair, every
# run's answers compared with the other side's. Rows: the worst case of a
# backtracking matcher, the mask "*a*a*a*a*a*a*a*a*a*a*b" (10 stars), against
# 24 "a" with and without a final "b" (both sides) and against 300 (the
# matcher alone: backtracking would take about 1e18 steps; target under
# 10 ms per call); and an everyday list of 7 masks against 100,000 site
# paths, through MatchesMaskList and through the walker's MaskMatcher.
# Builds the helper (Release) under $KELVRA_BENCH_BUILD (default
# build-bench). Needs no data files.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
build="$kelvra_bench_build/bench-helpers"

kelvra_need cmake ninja
kelvra_release_build "$kelvra_root/bench" "$build" kelvra-bench-match
"$build/kelvra-bench-match" "$kelvra_pairs"
