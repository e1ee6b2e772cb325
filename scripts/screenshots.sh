#!/usr/bin/env bash
# Pictures of every page built so far, in Korean and English, light and dark,
# drawn by the real window on a virtual X display over a small demo data
# folder (a profile with a finished run, one with a remote and a disabled
# target). Usage: scripts/screenshots.sh [DIR]   (default: ./screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-screenshots}")"
scripts/build.sh tw_gui_tests >&2
mkdir -p "$out"
# The window's own data folders are temporary; nothing of the user's is read.
xvfb-run -a -s "-screen 0 1280x900x24" build/tests/gui/tw_gui_tests --shots "$out"
echo "screenshots in $out" >&2
