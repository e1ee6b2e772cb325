#!/usr/bin/env bash
# Installs every Debian package that building and testing Tarnwick needs.
# Idempotent: packages already present are not fetched again, and the package
# lists are refreshed at most once per call, only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git
  # libraries of the core
  nlohmann-json3-dev libpcre2-dev libssl-dev libsqlite3-dev libfmt-dev
  libspdlog-dev libcli11-dev libglib2.0-dev
  # tests
  libgtest-dev libgmock-dev python3-cryptography
  # keeps the Windows sources of the platform layer compiling
  g++-mingw-w64-x86-64
  # remote transports
  libssh-dev libcurl4-openssl-dev libpugixml-dev
  # real servers and independent clients the transport tests run against
  openssh-server openssh-client vsftpd python3-pyftpdlib python3-openssl
  lftp rclone curl python3-botocore
  # the openssl tool makes the FTPS tests' throwaway CA and certificates
  openssl
  # peer tools the benchmarks run side by side with ours
  rsync
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

# The test servers are started by the tests themselves on loopback; keep apt
# from starting system-wide sshd/vsftpd services while installing them.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
