#!/usr/bin/env bash
# Builds the Debian packages (kelvra-cli, and kelvra when the desktop program
# is built) from a finished build folder and checks what they install: each
# one's file list and dependencies, the hardening of the programs, the
# desktop entry, the AppStream metadata, the manual pages against the
# program's own help, the bash completion, the versions, and lintian's
# verdict.
#   package_test.sh BUILD_DIR VERSION WITH_UI(ON|OFF)
set -uo pipefail
build="$1" version="$2" with_ui="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/kelvra-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
arch="$(dpkg --print-architecture)"
cli_deb="$work/out/kelvra-cli_${version}_${arch}.deb"
ui_deb="$work/out/kelvra_${version}_${arch}.deb"
debs=("$cli_deb")
[ "$with_ui" = ON ] && debs+=("$ui_deb")
want_debs="$(printf '%s\n' "${debs[@]##*/}" | sort)"
have_debs="$(cd "$work/out" && ls -- *.deb | sort)"
[ "$have_debs" = "$want_debs" ] || { echo "FAIL: cpack made \"$have_debs\", want \"$want_debs\"" >&2; exit 1; }

# Each package's files, and nothing else: the terminal program owns the
# engine's half, the desktop program only its own.
check_files() {  # deb, then the files
  local deb="$1"; shift
  local have want
  have="$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)"
  want="$(printf '%s\n' "$@" | sort)"
  [ "$have" = "$want" ] || fail "${deb##*/}: file list differs:$(diff <(echo "$want") <(echo "$have") | sed 's/^/  /')"
}
check_files "$cli_deb" \
  ./usr/bin/kelvra-cli \
  ./usr/share/bash-completion/completions/kelvra-cli \
  ./usr/share/doc/kelvra-cli/changelog.gz \
  ./usr/share/doc/kelvra-cli/copyright \
  ./usr/share/lintian/overrides/kelvra-cli \
  ./usr/share/man/man1/kelvra-cli.1.gz
[ "$with_ui" = ON ] && check_files "$ui_deb" \
  ./usr/bin/kelvra \
  ./usr/share/applications/kelvra.desktop \
  ./usr/share/doc/kelvra/changelog.gz \
  ./usr/share/doc/kelvra/copyright \
  ./usr/share/icons/hicolor/scalable/apps/kelvra.svg \
  ./usr/share/lintian/overrides/kelvra \
  ./usr/share/man/man1/kelvra.1.gz \
  ./usr/share/metainfo/org.kelvra.kelvra.metainfo.xml

# The runtime libraries come from dpkg-shlibdeps; a server that installs
# kelvra-cli alone gets no Qt, and kelvra needs kelvra-cli of its own version.
cli_depends="$(dpkg-deb -f "$cli_deb" Depends)"
for lib in libicu libstdc++6 libssl3 libssh-4 libc6; do
  [[ "$cli_depends" == *"$lib"* ]] || fail "kelvra-cli's Depends lacks $lib: $cli_depends"
done
[[ "$cli_depends" == *qt* || "$cli_depends" == *kelvra* ]] && fail "kelvra-cli depends on Qt or kelvra: $cli_depends"
if [ "$with_ui" = ON ]; then
  ui_depends="$(dpkg-deb -f "$ui_deb" Depends)"
  for lib in libqt6widgets6 libqt6core6 "kelvra-cli (= $version)"; do
    [[ "$ui_depends" == *"$lib"* ]] || fail "kelvra's Depends lacks $lib: $ui_depends"
  done
fi

root="$work/root"
for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$root"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "${deb##*/}: package version"
  [ "$(dpkg-deb -f "$deb" Source)" = kelvra ] || fail "${deb##*/}: source package is not kelvra"
done
share="$root/usr/share"

# Every version the package states is the project's.
[ "$("$root/usr/bin/kelvra-cli" --version | head -n 1)" = "kelvra-cli $version" ] ||
  fail "kelvra-cli --version: $("$root/usr/bin/kelvra-cli" --version 2>&1 | head -n 1)"
for package in kelvra-cli $([ "$with_ui" = ON ] && echo kelvra); do
  zcat "$share/doc/$package/changelog.gz" | head -n 1 | grep -q "^kelvra ($version)" ||
    fail "$package's changelog's first entry is not $version"
done

# The programs are hardened as Debian's build flags make them: a stack
# protector, fortified functions, and a read-only relocation table bound
# at start, in a position-independent executable.
for program in kelvra-cli $([ "$with_ui" = ON ] && echo kelvra); do
  elf="$root/usr/bin/$program"
  dynamic="$(readelf -d "$elf")" program_headers="$(readelf -lW "$elf")" symbols="$(readelf -sW --dyn-syms "$elf")"
  [[ "$dynamic" == *BIND_NOW* || "$dynamic" == *"Flags: NOW"* ]] || fail "$program is not linked with -z now"
  [[ "$dynamic" == *PIE* ]] || fail "$program is no PIE"
  [[ "$program_headers" == *GNU_RELRO* ]] || fail "$program has no RELRO segment"
  [[ "$symbols" == *__stack_chk_fail* ]] || fail "$program has no stack protector"
  grep -Eq '__[a-z]+_chk(@| )' <<<"$symbols" || fail "$program calls no fortified function"
  readelf -SW "$elf" | grep -q ' \.comment ' && fail "$program keeps its .comment section"
done

pages=(kelvra-cli)
[ "$with_ui" = ON ] && pages+=(kelvra)
for page in "${pages[@]}"; do
  file="$share/man/man1/$page.1.gz"
  zcat "$file" | grep -q "^\.TH .* \"Kelvra $version\"" || fail "$page(1) does not name Kelvra $version"
  MANWIDTH=80 man --warnings -l "$file" >"$work/$page.man" 2>"$work/man.err" || fail "man -l $page.1"
  [ -s "$work/man.err" ] && fail "man warns on $page(1): $(cat "$work/man.err")"
  grep -q "^NAME" "$work/$page.man" || fail "$page(1) renders without a NAME section"
done

# kelvra-cli(1) tells of every command, option and key the program has, as
# its help and config list them: read here from the packaged program, not
# from the tables the page is written from.
cli="$root/usr/bin/kelvra-cli"
section() {  # the rendered section of kelvra-cli(1), one blank-separated word a line
  sed -n "/^$1\$/,/^[A-Z]/p" "$work/kelvra-cli.man" | sed '1d;$d' | tr -s ' \n' '\n\n'
}
commands="$("$cli" help | sed -n '/^Commands:/,/^$/s/^  \([a-z-]*\) .*/\1/p')"
[ -n "$commands" ] || fail "kelvra-cli help lists no commands"
for command in $commands; do
  grep -qx "   $command" "$work/kelvra-cli.man" || fail "kelvra-cli(1) has no subsection for $command"
  usage="$("$cli" help "$command" | sed -n 's/^usage: kelvra-cli //p')"
  for option in $(grep -oE -- '(^|[ [])--?[a-z][a-z-]*' <<<"$usage" | tr -d ' ['); do
    grep -qx -- "$option,\?" <<<"$(section OPTIONS)" || fail "kelvra-cli(1)'s OPTIONS lack $option (of $command)"
  done
done
mkdir -p "$work/keys"
"$cli" init "$work/keys" --host h --no-shortcut >/dev/null || fail "init for the keys"
keys="$("$cli" config "$work/keys" | sed -n 's/^\([A-Za-z]*\)=.*/\1/p')"
[ "$(wc -l <<<"$keys")" -ge 11 ] || fail "kelvra-cli config lists too few keys: $keys"
# The section is read once: grep -q leaving a pipe early would fail the
# pipeline (pipefail) by sed's SIGPIPE, the longer the section the likelier.
settings="$(sed -n '/^SETTINGS$/,/^[A-Z]/p' "$work/kelvra-cli.man")"
for key in $keys; do
  grep -qE "^       $key( |\$)" <<<"$settings" || fail "kelvra-cli(1)'s SETTINGS lack $key"
done
# What a user reads the page for: conflicts and how an interrupted run goes on.
grep -q 'changed on both sides' "$work/kelvra-cli.man" || fail "kelvra-cli(1) does not tell of conflicts"
grep -q 'SIGINT' "$work/kelvra-cli.man" || fail "kelvra-cli(1) does not tell what Ctrl-C does"

if [ "$with_ui" = ON ]; then
  desktop-file-validate "$share/applications/kelvra.desktop" >"$work/dfv" 2>&1 ||
    fail "desktop-file-validate: $(cat "$work/dfv")"
  [ -s "$work/dfv" ] && fail "desktop-file-validate warns: $(cat "$work/dfv")"
  grep -qx 'Exec=kelvra' "$share/applications/kelvra.desktop" || fail "kelvra.desktop does not start kelvra alone"
  grep -qx 'Icon=kelvra' "$share/applications/kelvra.desktop" || fail "kelvra.desktop has no kelvra icon"
  metainfo="$share/metainfo/org.kelvra.kelvra.metainfo.xml"
  # Pedantic: nothing at all may be reported (the licence is the owner's to
  # add, and the validator doesn't ask for it).
  appstreamcli validate --pedantic --no-net "$metainfo" >"$work/as" 2>&1 || fail "appstreamcli: $(cat "$work/as")"
  grep -Eq '^[EWIP]:' "$work/as" && fail "appstreamcli validate --pedantic reports: $(grep -E '^[EWIP]:' "$work/as")"
  grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo has no release $version"
  grep -q '<launchable type="desktop-id">kelvra.desktop</launchable>' "$metainfo" ||
    fail "the metainfo does not launch kelvra.desktop"
  head -c 300 "$share/icons/hicolor/scalable/apps/kelvra.svg" | grep -q '<svg' || fail "kelvra.svg is no SVG"
fi

# lintian, pedantic and with its informational tags, reports nothing. The
# spelling overrides (dist/lintian/) silence words lintian finds in machine
# code, which come and go as the code changes; that one going unused is no
# fault, nor is the count of overrides lintian prints then.
lintian --pedantic --display-info --tag-display-limit 0 "${debs[@]}" >"$work/lintian" 2>"$work/lintian.err"
grep -v -e ': unused-override spelling-error-in-binary ' \
  -e '^N: [0-9]* hints\? overridden; [0-9]* unused overrides\?$' "$work/lintian" >"$work/lintian.left"
if grep -q . "$work/lintian.left"; then fail "lintian reports:"; cat "$work/lintian.left" >&2; fi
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
echo "package checks passed: ${debs[*]}"
