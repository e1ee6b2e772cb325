#!/bin/sh
# Writes tarnwick(1), gzip-compressed, from the program's own help:
#
#     make-man-page.sh PROGRAM OUTPUT.1.gz
#
# help2man turns `tarnwick --help` and `--version` into the page, and each
# command's `--help` becomes its own subsection, so the page cannot say
# anything the program does not. The help names the data folder of whoever
# runs it; with HOME set to a literal "~" and the overrides unset, it reads as
# the default every reader has instead of the build machine's home.
set -eu
program=$1
output=$2
here=$(cd "$(dirname "$0")" && pwd)
case $program in /*) ;; *) program=$(pwd)/$program ;; esac
case $output in /*) ;; *) output=$(pwd)/$output ;; esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A relative "~/..." data folder would resolve against the working folder.
cd "$work"

tw() {
  env -u APPDATA -u XDG_DATA_HOME -u DISPLAY -u WAYLAND_DISPLAY HOME='~' LC_ALL=C.UTF-8 "$@"
}

# Lines under "Subcommands:" up to the next blank line, first word of each.
commands=$(tw "$program" --cli --help | awk '
  /^Subcommands:/ { on = 1; next }
  on && /^[[:space:]]*$/ { exit }
  on { print $1 }')
if [ -z "$commands" ]; then
  echo "make-man-page: no commands in the help of $program" >&2
  exit 1
fi

# Literal text for roff: backslashes doubled, a leading dot or quote escaped.
roff_literal() {
  sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
}

# A command's help repeats the program's footer (data folder, exit codes,
# example) at its end; the page shows that once, so each command keeps only
# the lines before the tail it shares with the program's help.
tw "$program" --cli --help >"$work/main.txt"
without_shared_tail() {
  awk 'NR == FNR { main[++m] = $0; next } { own[++n] = $0 }
       END {
         k = 0
         while (k < n && k < m && own[n - k] == main[m - k]) k++
         for (i = 1; i <= n - k; i++) print own[i]
       }' "$work/main.txt" -
}

{
  cat "$here/man-extra.h2m"
  echo '[COMMANDS]'
  for command in $commands; do
    echo ".SS $command"
    echo '.nf'
    tw "$program" --cli "$command" --help | without_shared_tail | roff_literal
    echo '.fi'
  done
} >"$work/include.h2m"

tw help2man --no-info --section=1 --locale=C.UTF-8 \
  --include="$work/include.h2m" --output="$work/tarnwick.1" "$program"
gzip -9n -c "$work/tarnwick.1" >"$output.tmp"
mv "$output.tmp" "$output"
