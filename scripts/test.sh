#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test.
# It leaves the machine as it found it: tests/package/machine_test.sh notes
# the enabled services first and, as the last test, fails when an account, a
# PAM file or a service of the tests remains. Prints one line per step and,
# of the tests, only failures, skips and the summary; CTest's whole output
# goes to <build>/test.log.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVRA_BUILD_DIR:-$here/build}"
mkdir -p "$build"
# Before setup.sh, so that a service its packages enabled would show.
export KELVRA_MACHINE_BEFORE="$build/machine-before.txt"
bash "$here/tests/package/machine_test.sh" snapshot "$KELVRA_MACHINE_BEFORE"
KELVRA_BUILD_DIR="$build" bash "$here/scripts/build.sh"
export QT_QPA_PLATFORM=offscreen
cd "$build"
echo "test: running $(ctest -N | sed -n 's/^Total Tests: //p') tests (output in $build/test.log)..."
set +e
ctest --output-on-failure --timeout 900 -j "$(nproc)" 2>&1 | tee "$build/test.log" |
  grep -Ev '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$'
status=${PIPESTATUS[0]}
set -e
exit "$status"
