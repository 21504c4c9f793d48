#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh), then configures and builds
# everything into build/ (or $KELVRA_BUILD_DIR); extra arguments go to CMake.
# Prints one line per step; the compiler's output goes to <build>/build.log,
# whose end is shown when the build fails.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVRA_BUILD_DIR:-$here/build}"
bash "$here/scripts/setup.sh"
log="$build/build.log"
echo "build: configuring and building into ${build#"$here"/}/ (output in $log)..."
if ! { cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
       cmake --build "$build"; } >"$log" 2>&1; then
  tail -n 40 "$log" | sed 's/^/    /' >&2
  echo "build: the build failed; its output is in $log (its end is above)" >&2
  exit 1
fi
