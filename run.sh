#!/usr/bin/env bash
# Builds Tarnwick (installing missing Debian packages first) and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/build.sh tarnwick >&2
exec build/src/tarnwick "$@"
