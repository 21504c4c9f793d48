#!/usr/bin/env bash
# Takes the screenshots of docs/windows.md: the end-to-end run of the desktop
# program (tests/ui/EndToEnd_test.cpp: create a working copy, open it, log
# in, check out, stop a check-out, edit, check in, against a private
# pyftpdlib on 127.0.0.1; Checkout New and Actions also maximised, Actions
# at its smallest size) saves each window as it meets it. Under Xvfb with
# the openbox window manager into docs/screenshots/ (the frames included);
# under Xvfb again with a dark palette into docs/screenshots/dark/ and at
# scale factor 2 into docs/screenshots/scale2/; and offscreen, to compare by
# eye, into the build folder's screenshots-offscreen/ (no page shows them).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVRA_BUILD_DIR:-$here/build}"
bash "$here/scripts/setup.sh"
cmake -S "$here" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ui_EndToEnd_test
out="$here/docs/screenshots"
offscreen="$build/screenshots-offscreen"
mkdir -p "$offscreen" "$out/dark" "$out/scale2"
rm -f "$out"/*.png "$offscreen"/*.png "$out"/dark/*.png "$out"/scale2/*.png
KELVRA_SCREENSHOTS="$out" "$build/tests/ui/e2e/kelvra"
KELVRA_E2E_PLATFORM=offscreen KELVRA_SCREENSHOTS="$offscreen" "$build/tests/ui/e2e/kelvra"
KELVRA_E2E_DARK=1 KELVRA_SCREENSHOTS="$out/dark" "$build/tests/ui/e2e/kelvra"
QT_SCALE_FACTOR=2 KELVRA_SCREENSHOTS="$out/scale2" "$build/tests/ui/e2e/kelvra"
ls "$out"/*.png "$offscreen"/*.png "$out"/dark/*.png "$out"/scale2/*.png
