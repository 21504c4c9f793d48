#!/usr/bin/env bash
# Takes screenshots of the four windows into docs/screenshots/*.png: the
# program runs offscreen against a private pyftpdlib on 127.0.0.1, logs in,
# prepares and applies a check-out, and grabs each window as it then looks.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVRA_BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ui_screenshots
QT_QPA_PLATFORM=offscreen "$build/tests/ui/ui_screenshots" "$here/docs/screenshots"
