#!/usr/bin/env bash
# The platform layer's Windows sources cannot be built here, but they must not
# rot: compile them for syntax with the MinGW cross compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=x86_64-w64-mingw32-g++
if ! command -v "$CXX" >/dev/null; then
  echo "check-windows: $CXX is missing (run scripts/install-deps.sh)" >&2
  exit 1
fi
for f in src/platform/platform_win.cpp src/platform/long_path.cpp src/platform/command_line.cpp; do
  "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -Isrc "$f"
done
# Sources outside the platform layer with Windows branches of their own, given
# the header-only libraries they use (fmt) and nothing else of this system.
shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
ln -s /usr/include/fmt "$shim/fmt"
for f in src/utils/errors.cpp; do
  "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -Isrc -isystem "$shim" "$f"
done
echo "check-windows: platform sources compile for Windows"
