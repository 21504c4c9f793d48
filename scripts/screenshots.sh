#!/usr/bin/env bash
# Takes the screenshots of docs/windows.md: the end-to-end run of the desktop
# program (tests/ui/EndToEnd_test.cpp: create a working copy, open it, log
# in, check out, stop a check-out, edit, check in, against a private
# pyftpdlib on 127.0.0.1) saves each window as it meets it. Under Xvfb with
# the openbox window manager into docs/screenshots/ (the frames included),
# and offscreen into docs/screenshots/offscreen/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVRA_BUILD_DIR:-$here/build}"
bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ui_EndToEnd_test
out="$here/docs/screenshots"
rm -f "$out"/*.png "$out"/offscreen/*.png
KELVRA_SCREENSHOTS="$out" "$build/tests/ui/e2e/kelvra"
KELVRA_E2E_PLATFORM=offscreen KELVRA_SCREENSHOTS="$out/offscreen" "$build/tests/ui/e2e/kelvra"
ls "$out"/*.png "$out"/offscreen/*.png
