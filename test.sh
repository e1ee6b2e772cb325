#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
scripts/install-test-servers.sh
scripts/build.sh
scripts/check-layering.sh
scripts/check-windows.sh
ctest --test-dir build --output-on-failure --timeout 600 -j "$(nproc)"
