#!/usr/bin/env bash
# Builds the Debian package from a finished build folder and checks what it
# installs: the file list, the desktop entry, the AppStream metadata, the
# manual pages, the bash completion, the versions, and lintian's verdict.
#   package_test.sh BUILD_DIR VERSION WITH_UI(ON|OFF)
set -uo pipefail
build="$1" version="$2" with_ui="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/kelvra-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
deb="$work/out/kelvra_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { ls "$work/out" >&2; echo "FAIL: no $deb" >&2; exit 1; }

# The files, and nothing else.
expected=(
  ./usr/bin/kelvra-cli
  ./usr/share/bash-completion/completions/kelvra-cli
  ./usr/share/doc/kelvra/changelog.gz
  ./usr/share/doc/kelvra/copyright
  ./usr/share/man/man1/kelvra-cli.1.gz
)
if [ "$with_ui" = ON ]; then
  expected+=(
    ./usr/bin/kelvra
    ./usr/share/applications/kelvra.desktop
    ./usr/share/icons/hicolor/scalable/apps/kelvra.svg
    ./usr/share/man/man1/kelvra.1.gz
    ./usr/share/metainfo/org.kelvra.Kelvra.metainfo.xml
  )
fi
have="$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)"
want="$(printf '%s\n' "${expected[@]}" | sort)"
[ "$have" = "$want" ] || fail "file list differs:$(diff <(echo "$want") <(echo "$have") | sed 's/^/  /')"

# The runtime libraries come from dpkg-shlibdeps.
depends="$(dpkg-deb -f "$deb" Depends)"
libs=(libicu libstdc++6)
[ "$with_ui" = ON ] && libs+=(libqt6widgets6 libqt6core6)
for lib in "${libs[@]}"; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
share="$root/usr/share"

# Every version the package states is the project's.
[ "$("$root/usr/bin/kelvra-cli" --version | head -n 1)" = "kelvra-cli $version" ] ||
  fail "kelvra-cli --version: $("$root/usr/bin/kelvra-cli" --version 2>&1 | head -n 1)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
zcat "$share/doc/kelvra/changelog.gz" | head -n 1 | grep -q "^kelvra ($version)" ||
  fail "the changelog's first entry is not $version"

pages=(kelvra-cli)
[ "$with_ui" = ON ] && pages+=(kelvra)
for page in "${pages[@]}"; do
  file="$share/man/man1/$page.1.gz"
  zcat "$file" | grep -q "^\.TH .* \"Kelvra $version\"" || fail "$page(1) does not name Kelvra $version"
  MANWIDTH=80 man --warnings -l "$file" >"$work/man.out" 2>"$work/man.err" || fail "man -l $page.1"
  [ -s "$work/man.err" ] && fail "man warns on $page(1): $(cat "$work/man.err")"
  grep -q "^NAME" "$work/man.out" || fail "$page(1) renders without a NAME section"
done

if [ "$with_ui" = ON ]; then
  desktop-file-validate "$share/applications/kelvra.desktop" >"$work/dfv" 2>&1 ||
    fail "desktop-file-validate: $(cat "$work/dfv")"
  [ -s "$work/dfv" ] && fail "desktop-file-validate warns: $(cat "$work/dfv")"
  grep -qx 'Exec=kelvra' "$share/applications/kelvra.desktop" || fail "kelvra.desktop does not start kelvra alone"
  grep -qx 'Icon=kelvra' "$share/applications/kelvra.desktop" || fail "kelvra.desktop has no kelvra icon"
  metainfo="$share/metainfo/org.kelvra.Kelvra.metainfo.xml"
  appstreamcli validate --no-net "$metainfo" >"$work/as" 2>&1 || fail "appstreamcli: $(cat "$work/as")"
  grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo has no release $version"
  grep -q '<launchable type="desktop-id">kelvra.desktop</launchable>' "$metainfo" ||
    fail "the metainfo does not launch kelvra.desktop"
  head -c 300 "$share/icons/hicolor/scalable/apps/kelvra.svg" | grep -q '<svg' || fail "kelvra.svg is no SVG"
fi

# lintian may warn; it must not find an error.
lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>"$work/lintian.err"
if grep -q '^E: ' "$work/lintian"; then fail "lintian errors:"; grep '^E: ' "$work/lintian" >&2; fi
if grep -v 'running with root privileges' "$work/lintian.err" | grep -q .; then
  fail "lintian: $(cat "$work/lintian.err")"
fi

# The completion, as bash uses it, with the packaged kelvra-cli.
complete_words() {  # the words of the line; prints the replies, sorted (run in an empty folder)
  (cd "$work/empty" && bash -c '
    . "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    _kelvra_cli
    printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$share/bash-completion/completions/kelvra-cli" "$@")
}
cli="$root/usr/bin/kelvra-cli"
mkdir -p "$work/site/docs" "$work/site/data" "$work/site/my pages" "$work/empty"
"$cli" init "$work/site" --host h --no-shortcut >/dev/null || fail "init for the completion"
check_completion() {  # expected (replies joined by "|"), then the words
  local want="$1"; shift
  local got; got="$(complete_words "$@" | paste -sd '|')"
  [ "$got" = "$want" ] || fail "completion of \"$*\": \"$got\", want \"$want\""
}
check_completion "checkin|checkout" "$cli" che
check_completion "--dry-run" "$cli" checkout "$work/site" --dr
check_completion "--allow-mass-delete" "$cli" checkin --al
check_completion "" "$cli" init "$work/site" --mask ""
check_completion "$work/site/data|$work/site/docs" "$cli" checkout "$work/site/d"
check_completion "$work/site/my pages" "$cli" checkin "$work/site/m"
check_completion "FTPDir|FTPHost|FTPPort" "$cli" config "$work/site" FTP
check_completion "config" "$cli" help con
check_completion "help" "$cli" help he
check_completion "--exit-code" "$cli" status "$work/site" --ex
check_completion "--dry-run" "$cli" -q checkout "$work/site" --dr
check_completion "checkin|checkout" "$cli" --user me che

if [ "$failures" -ne 0 ]; then echo "$failures check(s) failed" >&2; exit 1; fi
echo "package checks passed: $deb"
