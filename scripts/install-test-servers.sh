#!/usr/bin/env bash
# Installs the test servers that come from npm into the build tree (never
# globally): s3rver, the S3-compatible server the cloud transport tests run
# against. Idempotent: nothing is fetched when the pinned version is present.
set -euo pipefail
cd "$(dirname "$0")/.."

S3RVER_VERSION=3.7.1
PREFIX=build/test-servers

installed=$(node -p "require('./$PREFIX/node_modules/s3rver/package.json').version" 2>/dev/null || true)
if [ "$installed" = "$S3RVER_VERSION" ]; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "install-test-servers: npm is missing (Node.js is needed for s3rver);" \
    "scripts/install-deps.sh installs Debian's nodejs and npm where no npm is on PATH" >&2
  exit 1
fi
mkdir -p "$PREFIX"
echo "install-test-servers: installing s3rver@$S3RVER_VERSION into $PREFIX"
npm install --prefix "$PREFIX" --no-audit --no-fund --no-save "s3rver@$S3RVER_VERSION"
