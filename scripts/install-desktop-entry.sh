#!/usr/bin/env bash
# Adds Tarnwick to the desktop's application menu for the current user:
# builds the program, writes its icon (drawn by the program's own code) into
# the user's icon theme and installs packaging/tarnwick.desktop with Exec
# pointing at the built program.
#
#   scripts/install-desktop-entry.sh            build, then install
#   scripts/install-desktop-entry.sh --no-build install what ./build holds
#   scripts/install-desktop-entry.sh --remove   take the entry and icons away
#
# BUILD_DIR overrides ./build. Nothing outside the user's XDG data folder
# is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build_dir=${BUILD_DIR:-$repo/build}
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
apps_dir=$data_home/applications
icons_dir=$data_home/icons

refresh_caches() {
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database "$apps_dir" >/dev/null 2>&1 || true
  fi
  if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$icons_dir/hicolor/index.theme" ]; then
    gtk-update-icon-cache -q -t "$icons_dir/hicolor" >/dev/null 2>&1 || true
  fi
}

case "${1:-}" in
  --remove)
    rm -f "$apps_dir/tarnwick.desktop"
    for size in 64 128 256; do
      rm -f "$icons_dir/hicolor/${size}x${size}/apps/tarnwick.png"
    done
    refresh_caches
    echo "Removed the Tarnwick desktop entry."
    exit 0
    ;;
  --no-build) ;;
  "")
    if [ ! -f "$build_dir/build.ninja" ]; then
      cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    fi
    cmake --build "$build_dir" --target tarnwick tarnwick-icon
    ;;
  *)
    echo "usage: $0 [--no-build | --remove]" >&2
    exit 2
    ;;
esac

program=$build_dir/src/tarnwick
icon_tool=$build_dir/src/gui/tarnwick-icon
for f in "$program" "$icon_tool"; do
  if [ ! -x "$f" ]; then
    echo "missing $f: build first (or drop --no-build)" >&2
    exit 1
  fi
done
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")

"$icon_tool" "$icons_dir" >/dev/null
mkdir -p "$apps_dir"
# Exec with the absolute path, quoted as the desktop entry format wants it.
exec_path=${program//\\/\\\\}
exec_path=${exec_path//\"/\\\"}
sed "s|^Exec=.*|Exec=\"${exec_path//|/\\|}\"|" packaging/tarnwick.desktop >"$apps_dir/tarnwick.desktop.tmp"
mv "$apps_dir/tarnwick.desktop.tmp" "$apps_dir/tarnwick.desktop"
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$apps_dir/tarnwick.desktop" || true
fi
refresh_caches
echo "Installed $apps_dir/tarnwick.desktop (Exec=$program)"
echo "Icons in $icons_dir/hicolor/{64x64,128x128,256x256}/apps/tarnwick.png"
