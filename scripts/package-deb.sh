#!/usr/bin/env bash
# Builds the Debian package tarnwick_<version>_<arch>.deb.
#
#   scripts/package-deb.sh                   Release build in ./build-deb, package in .
#   scripts/package-deb.sh --output DIR      the .deb goes to DIR
#   scripts/package-deb.sh --from-build DIR  package what the build folder DIR
#                                            already holds (no configure, no compile)
#   scripts/package-deb.sh --no-lintian      skip the package check
#
# CPack's DEB generator rather than dpkg-buildpackage: what goes where is
# already said once, in the CMake install() rules (packaging/CMakeLists.txt),
# and CPack makes the package straight from a CMake build folder. That keeps
# one description instead of a debian/ tree to hold in step with it, lets the
# tests package the build they already have instead of compiling everything
# again under dpkg-buildpackage's own flags, and still asks dpkg-shlibdeps for
# the dependencies. The Release build reuses ccache when it is installed
# (the top CMakeLists.txt turns it on).
#
# lintian must find no errors; its warnings are shown.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

build_dir=$repo/build-deb
from_build=""
output=$repo
lintian=1
while [ $# -gt 0 ]; do
  case $1 in
    --from-build) from_build=$(cd "$2" && pwd); shift 2 ;;
    --output) mkdir -p "$2"; output=$(cd "$2" && pwd); shift 2 ;;
    --no-lintian) lintian=0; shift ;;
    *) echo "usage: $0 [--from-build DIR] [--output DIR] [--no-lintian]" >&2; exit 2 ;;
  esac
done

needed=(cmake cpack dpkg-deb dpkg-shlibdeps dpkg-buildflags help2man gzip)
[ "$lintian" = 1 ] && needed+=(lintian)
for tool in "${needed[@]}"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "package-deb: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

if [ -n "$from_build" ]; then
  build_dir=$from_build
  # Whoever owns that folder builds it; a package of stale or missing parts
  # would be worse than none.
  for f in src/tarnwick packaging/tarnwick.1.gz packaging/changelog.gz \
           packaging/icons/hicolor/256x256/apps/tarnwick.png CPackConfig.cmake; do
    if [ ! -f "$build_dir/$f" ]; then
      echo "package-deb: $build_dir/$f is missing: build the default target there first" >&2
      exit 1
    fi
  done
else
  # The commit's time dates the man page, so one commit gives one page.
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
  export SOURCE_DATE_EPOCH
  # Debian's hardening flags (stack protector, fortified calls, read-only
  # relocations, immediate binding), as a package built by dpkg would get.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" >/dev/null
  cmake --build "$build_dir"
fi

staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$staging" >"$staging/cpack.log" 2>&1 || {
  cat "$staging/cpack.log" >&2
  exit 1
}
debs=("$staging"/tarnwick_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  cat "$staging/cpack.log" >&2
  echo "package-deb: cpack made no tarnwick_*.deb" >&2
  exit 1
fi
package=$output/$(basename "${debs[0]}")
mv "${debs[0]}" "$package"

if [ "$lintian" = 1 ]; then
  # Errors fail the build; warnings and notes are printed for the reader.
  lintian --fail-on error "$package" >&2 || {
    echo "package-deb: lintian found errors in $package" >&2
    exit 1
  }
fi
echo "$package"
