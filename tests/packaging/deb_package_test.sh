#!/usr/bin/env bash
# Packages the build under test, installs the package, uses what it installed
# (the program, the man page, the bash completion, the desktop entry and
# icons, the user unit) and purges it, checking that nothing stays behind.
#
#   deb_package_test.sh SOURCE_DIR BUILD_DIR
#
# As root, and where no tarnwick package is installed already, the package
# goes into the running system with dpkg -i (a CI container); otherwise into
# a throw-away root with its own dpkg database (also when
# TARNWICK_DEB_TEST_THROWAWAY is set). Exit 77 (skipped) only where
# dpkg-deb is missing.
set -euo pipefail
source_dir=$1
build_dir=$2

if ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "SKIPPED: dpkg-deb is missing, so there is no Debian package to try here"
  exit 77
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d)
installed=0
root=""
DPKG=(dpkg)
cleanup() {
  if [ "$installed" = 1 ]; then
    "${DPKG[@]}" --purge tarnwick >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

started=$(date +%s)
# Packaged from the build under test: nothing is compiled again.
deb=$("$source_dir/scripts/package-deb.sh" --from-build "$build_dir" --output "$work/out" | tail -n 1)
echo "package: $deb ($(($(date +%s) - started)) s with lintian)"
version=$(dpkg-deb -f "$deb" Version)

# Dependencies come from the linked libraries, not from a hand-kept list.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libqt6widgets6 libssh-4 libsqlite3-0; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done

if [ -z "${TARNWICK_DEB_TEST_THROWAWAY:-}" ] && [ "$(id -u)" -eq 0 ] && ! dpkg-query -W -f='${Status}' tarnwick 2>/dev/null | grep -q 'installed'; then
  mode=system
else
  # A root of our own: an empty dpkg database, the system's libraries left
  # where they are (the program below runs against them).
  mode=throwaway
  root=$work/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  : >"$root/var/lib/dpkg/status"
  : >"$root/var/lib/dpkg/available"
  DPKG=(dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --force-script-chrootless)
fi
echo "installing into: ${root:-the running system}"

# Which of the package's folders exist before it comes: those stay after it.
mapfile -t paths < <(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^$')
declare -A existed=()
for p in "${paths[@]}"; do
  if [ -e "$root$p" ] || [ -L "$root$p" ]; then
    existed[$p]=1
  fi
done

"${DPKG[@]}" -i "$deb" >"$work/dpkg-install.log" 2>&1 || {
  cat "$work/dpkg-install.log" >&2
  fail "dpkg -i refused the package"
  exit 1
}
installed=1
mapfile -t listed < <("${DPKG[@]}" -L tarnwick)

bin=$root/usr/bin/tarnwick
if [ "$mode" = system ]; then
  [ "$(command -v tarnwick)" = /usr/bin/tarnwick ] || fail "tarnwick on PATH is $(command -v tarnwick || echo nothing)"
fi

# The program runs, and says the package's version.
out=$("$bin" --version) || fail "tarnwick --version failed"
[ "$out" = "Tarnwick $version" ] || fail "tarnwick --version printed '$out', the package is $version"

# The man page is where man looks, and describes every command of the help.
if [ "$mode" = system ]; then
  page=$(man -w tarnwick) || fail "man -w tarnwick found no page"
else
  page=$(MANPATH=$root/usr/share/man man -w tarnwick) || fail "man -w tarnwick found no page in $root"
fi
[ "$page" = "$root/usr/share/man/man1/tarnwick.1.gz" ] || fail "man -w tarnwick gave '$page'"
mapfile -t commands < <(env -u DISPLAY -u WAYLAND_DISPLAY APPDATA="$work/appdata" "$bin" --cli --help |
  awk '/^Subcommands:/ { on = 1; next } on && /^[[:space:]]*$/ { exit } on { print $1 }')
[ ${#commands[@]} -ge 10 ] || fail "the help lists ${#commands[@]} commands"
manual=$(zcat "$page")
for c in "${commands[@]}"; do
  grep -qxF ".SS $c" <<<"$manual" || fail "the man page has no section for '$c'"
done

# Profiles the completion must offer, some with a space or in Hangul.
mkdir -p "$work/appdata/Tarnwick" "$work/src"
cat >"$work/appdata/Tarnwick/profiles.json" <<JSON
{"profiles": [
  {"id": "p1", "name": "Photos backup", "source": {"type": "local", "path": "$work/src"},
   "targets": [{"type": "local", "path": "$work/t1"}], "sync_mode": "one_way"},
  {"id": "p2", "name": "문서", "source": {"type": "local", "path": "$work/src"},
   "targets": [{"type": "local", "path": "$work/t2"}], "sync_mode": "mirror"},
  {"id": "p3", "name": "Phone", "source": {"type": "local", "path": "$work/src"},
   "targets": [{"type": "local", "path": "$work/t3"}], "sync_mode": "backup"}
]}
JSON

# Completes the words given (the last one is the word being typed) through
# bash-completion's own loader, which finds the file where the package put
# it; prints the candidates one per line, sorted.
complete_words() {
  env -u DISPLAY -u WAYLAND_DISPLAY APPDATA="$work/appdata" PATH="$root/usr/bin:$PATH" \
    BASH_COMPLETION_USER_DIR="$work/nothing" XDG_DATA_DIRS="$root/usr/share" LC_ALL=C.UTF-8 \
    bash --norc --noprofile -c '
      source /usr/share/bash-completion/bash_completion
      __load_completion tarnwick || { echo "NO COMPLETION FILE" >&2; exit 1; }
      COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
      COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
      _tarnwick tarnwick "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
      printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$@"
}
expect_completion() {
  local expected=$1
  shift
  local got
  got=$(complete_words "$@") || { fail "completing '$*' failed"; return; }
  [ "$got" = "$expected" ] || fail "completing '$*': expected [$expected], got [$(tr '\n' '|' <<<"$got")]"
}

if [ -f /usr/share/bash-completion/bash_completion ]; then
  # Commands, options and profile names: the words typed, then the expected list.
  expect_completion "run"                                       tarnwick ru
  expect_completion $'export-log\nexport-profile'               tarnwick --cli exp
  expect_completion $'--all\n--dry-run\n--help'                 tarnwick run --
  expect_completion $'Phone\nPhotos\\ backup'                   tarnwick run Ph
  expect_completion 'Photos\ backup'                            tarnwick --cli preview 'Photos\ '
  expect_completion $'Phone\nPhotos\\ backup\n문서'             tarnwick versions ''
  expect_completion '문서'                                      tarnwick export-profile out.json --profile 문
  expect_completion ""                                          tarnwick run Phone ''
  expect_completion '--to'                                      tarnwick restore Phone --t
  # Every command and every option the program's help shows is offered.
  offered=$(complete_words tarnwick '')
  for c in "${commands[@]}"; do
    grep -qxF -- "$c" <<<"$offered" || fail "completion does not offer the command '$c'"
    options=$(env -u DISPLAY -u WAYLAND_DISPLAY APPDATA="$work/appdata" "$bin" --cli "$c" --help |
      grep -oE '^  +(-[a-zA-Z],)?--[a-z][a-z-]*' | sed -E 's/.*(--[a-z-]+)$/\1/')
    offered_options=$(complete_words tarnwick "$c" --)
    for o in $options; do
      grep -qxF -- "$o" <<<"$offered_options" || fail "completion of '$c' does not offer $o"
    done
  done
else
  fail "bash-completion is missing: the completion cannot be tried (scripts/install-deps.sh installs it)"
fi

# The desktop entry and its icons.
desktop=$root/usr/share/applications/tarnwick.desktop
grep -qx 'Exec=tarnwick' "$desktop" || fail "the desktop entry does not start tarnwick from PATH"
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
fi
for size in 64 128 256; do
  icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/tarnwick.png
  file -b "$icon" | grep -q "PNG image data, $size x $size" || fail "$icon is not a ${size}px PNG"
done

# The user unit starts the installed program's service mode and is not enabled.
unit=$root/usr/lib/systemd/user/tarnwick.service
grep -qx 'ExecStart=/usr/bin/tarnwick --cli daemon' "$unit" || fail "$unit does not start the service mode"
if [ "$mode" = system ] && command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze verify --man=no "$unit" || fail "systemd-analyze rejects $unit"
fi
enabled=$(find "$root/etc/systemd" "$root/usr/lib/systemd" -path '*.wants/*' -name tarnwick.service 2>/dev/null || true)
[ -z "$enabled" ] || fail "the unit is enabled: $enabled"

# Purged, every file of the package is gone, and so is every folder that
# came with it; the program left nothing in the data folder it was given.
"${DPKG[@]}" --purge tarnwick >"$work/dpkg-purge.log" 2>&1 || { cat "$work/dpkg-purge.log" >&2; fail "dpkg --purge failed"; }
installed=0
if "${DPKG[@]}" -s tarnwick >/dev/null 2>&1; then
  fail "dpkg still knows tarnwick after --purge"
fi
[ ${#listed[@]} -gt 10 ] || fail "dpkg -L listed only ${#listed[@]} paths"
for p in "${listed[@]}"; do
  [ "$p" = /. ] && continue
  if [ -z "${existed[$p]:-}" ] && { [ -e "$root$p" ] || [ -L "$root$p" ]; }; then
    fail "left behind after purge: $root$p"
  fi
done

echo "$(($(date +%s) - started)) s in all, $mode install"
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "OK"
