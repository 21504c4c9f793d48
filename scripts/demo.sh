#!/usr/bin/env bash
# Kelvra's demo: installs what it needs (the compiler, CMake, ICU, OpenSSL
# and pyftpdlib, when missing), builds kelvra-cli alone into build-demo/ (or
# $KELVRA_DEMO_BUILD_DIR), starts a throw-away FTP server (pyftpdlib on
# 127.0.0.1) with a small generated web site, and walks through the whole
# workflow with kelvra-cli: create a working copy, first check-out, local
# edits, check-in, and a check that both trees are equal. Needs no FTP
# server of your own and no terminal; stops the server and removes its
# temporary folder on every way out.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
here="$kelvra_root"
build="${KELVRA_DEMO_BUILD_DIR:-$here/build-demo}"
python="$kelvra_python"

if [ -t 1 ]; then bold=$'\033[1m'; plain=$'\033[0m'; else bold=""; plain=""; fi
step=0
say() { step=$((step + 1)); printf '\n%s==> %d. %s%s\n' "$bold" "$step" "$1" "$plain"; }
note() { printf '    %s\n' "$@"; }
# Shows a command as one could type it, then runs it.
run() {
  local shown
  shown="$(printf '%q ' "$@")"
  printf '%s$ %s%s\n' "$bold" "${shown% }" "$plain"
  "$@"
}

kelvra_work_dir demo
work="$kelvra_work"

say "Building kelvra-cli into ${build#"$here"/}/ (installs missing Debian packages first)"
if ! KELVRA_DEMO_BUILD_DIR="$build" bash "$here/scripts/setup.sh" --demo 2>&1 | sed 's/^/    /'; then
  echo "demo: installing what the demo needs failed (see above)" >&2
  exit 1
fi
log="$build/build.log"
note "configuring and building (the first time takes a minute or two; output in $log)..."
if ! { cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
         -DKELVRA_BUILD_UI=OFF -DKELVRA_BUILD_TESTS=OFF &&
       cmake --build "$build" --target kelvra-cli; } >"$log" 2>&1; then
  tail -n 40 "$log" | sed 's/^/    /' >&2
  echo "demo: the build failed; its output is in $log (its end is above)" >&2
  exit 1
fi
cli="$build/app/kelvra-cli"
[ -x "$cli" ] || { echo "demo: $cli was not built" >&2; exit 1; }
note "built $cli"

site="$work/server"      # what the FTP server serves
wc="$work/my-site"       # the working copy
mkdir -p "$site"

say "Generating a small sample web site for the FTP server in $site"
mkdir -p "$site/css" "$site/js" "$site/img" "$site/blog/2024"
cat >"$site/index.html" <<'EOF'
<!DOCTYPE html>
<html>
<head><title>Demo site</title><link rel="stylesheet" href="css/site.css"></head>
<body>
<h1>Welcome</h1>
<p>This site lives on an FTP server.</p>
<script src="js/app.js"></script>
</body>
</html>
EOF
cat >"$site/about.html" <<'EOF'
<!DOCTYPE html>
<html><body><h1>About</h1><p>An old page, about to be removed.</p></body></html>
EOF
cat >"$site/css/site.css" <<'EOF'
body { font-family: sans-serif; margin: 2em; }
h1 { color: #336; }
EOF
cat >"$site/js/app.js" <<'EOF'
document.addEventListener("DOMContentLoaded", function () {
  console.log("demo site loaded");
});
EOF
cat >"$site/blog/2024/first-post.html" <<'EOF'
<!DOCTYPE html>
<html><body><h1>First post</h1><p>Hello from 2024.</p></body></html>
EOF
# An image-like binary file: a PNG signature, then bytes of every value
# (CR and LF among them), so any line-end conversion would show.
"$python" - "$site/img/logo.png" <<'EOF'
import sys
data = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 64
open(sys.argv[1], "wb").write(data)
EOF
(cd "$site" && find . -type f | sort | sed 's|^\./|    |')

say "Starting a private FTP server (pyftpdlib) on 127.0.0.1"
user=demo
# A fresh random password, handed over in the environment only (never on a
# command line, where other users could read it).
kelvra_ftp_start "$site" "$user"
port="$kelvra_ftp_port" password="$kelvra_ftp_password"
note "listening on 127.0.0.1:$port, user \"$user\", a random password"
# kelvra-cli reads the login from these two variables (it would otherwise
# ask on the terminal, or take the password from --password-stdin).
export KELVRA_USER="$user" KELVRA_PASSWORD="$password"

say "Creating a working copy: kelvra-cli init writes .kelvra/ftp.ini (and a shortcut)"
run "$cli" init "$wc" --host 127.0.0.1 --port "$port" --mask "*.bak;*.tmp"
note "ftp.ini:"
sed 's/\r$//; s/^/      /' "$wc/.kelvra/ftp.ini"

say "First check-out: every remote file is new, so everything comes down"
note "kelvra-cli prints the change list, then a log line for every action."
run "$cli" checkout "$wc"

say "Editing the working copy: one page changed, two files added, one deleted"
cat >>"$wc/index.html" <<'EOF'
<!-- edited locally: a link to the new blog post -->
<p><a href="blog/2024/second-post.html">Second post</a></p>
EOF
cat >"$wc/blog/2024/second-post.html" <<'EOF'
<!DOCTYPE html>
<html><body><h1>Second post</h1><p>Written in the working copy.</p></body></html>
EOF
mkdir -p "$wc/css/themes"
printf 'body { background: #fdfdf6; }\n' >"$wc/css/themes/light.css"
printf 'scratch\n' >"$wc/notes.tmp"    # masked by ExMask: never uploaded
rm "$wc/about.html"
note "changed index.html; added blog/2024/second-post.html and css/themes/light.css;"
note "deleted about.html; notes.tmp matches the mask *.tmp and is left alone."

say "Status: what each direction would do now (nothing is applied)"
run "$cli" status "$wc"

say "Check-in: the local changes go up to the server"
run "$cli" checkin "$wc"

say "Comparing the working copy with the server's folder"
note "Text files move in ASCII mode, where the server may convert line ends;"
note "so the comparison ignores CRs at line ends. Binary files must match byte for byte."
run diff -r --strip-trailing-cr --exclude=.kelvra --exclude='*.tmp' "$wc" "$site"
cmp "$wc/img/logo.png" "$site/img/logo.png"
note "The trees are equal."

say "Status again: nothing is left to do in either direction"
run "$cli" status "$wc"

say "Done. The FTP server is stopped and the temporary folder removed."
