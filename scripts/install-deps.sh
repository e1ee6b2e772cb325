#!/usr/bin/env bash
# Installs every Debian package that building and testing Tarnwick needs.
# Idempotent: packages already present are not fetched again, and the package
# lists are refreshed at most once per call, only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git
  # the fuzz targets (scripts/fuzz.sh): clang with libFuzzer and the sanitizers
  clang libclang-rt-14-dev
  # libraries of the core
  nlohmann-json3-dev libpcre2-dev libssl-dev libsqlite3-dev libfmt-dev
  libspdlog-dev libcli11-dev libglib2.0-dev
  # tests
  libgtest-dev libgmock-dev python3-cryptography
  # a private session bus for desktop notices, systemd's unit verifier, the
  # desktop-entry validator
  dbus systemd desktop-file-utils
  # the notifier tests' SMTP server (STARTTLS and AUTH)
  python3-aiosmtpd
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
  # the Debian package (scripts/package-deb.sh) and its test: the man page
  # made from the program's help, dpkg-shlibdeps, the package checker, man -w
  # and the bash completion framework the completion file is tried in
  help2man dpkg-dev fakeroot lintian man-db bash-completion file
  # the desktop interface: Qt Widgets, Qt's own Korean texts for standard
  # buttons, fonts with Hangul and with the emoji of menu entries, and a
  # virtual display for screenshots
  qt6-base-dev qt6-translations-l10n fonts-noto-cjk fonts-noto-color-emoji xvfb xauth
)

# The S3 tests' server comes from npm (scripts/install-test-servers.sh). An npm
# already on PATH (a Node.js from elsewhere) is used as it is: Debian's npm
# would clash with it. Only where there is none (a plain Debian 12) do
# Debian's own packages provide one.
if ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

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

# The test servers are started by the tests themselves on loopback, so the
# system-wide sshd and vsftpd that these packages bring must not start: not
# during the install, and not at the next boot.
#
# During the install a policy-rc.d hook that denies every start is in place
# for this apt run only. It is written only where there is none (an existing
# one, such as a container image's, belongs to someone else and stays as it
# is) and removed on any exit, a failed apt included. That is safer than
# letting apt start the servers and stopping them afterwards: they would
# listen on all interfaces in the meantime, and a server that cannot start
# (its port taken, no init system) fails its package's configuration and
# leaves dpkg half done.
POLICY=/usr/sbin/policy-rc.d
POLICY_MARK="# Tarnwick install-deps.sh: denies service starts during one apt run, then removed"
ours_policy=0
remove_policy() {
  # Only the file we wrote, recognised by its mark.
  if [ "$ours_policy" = 1 ] && grep -qxF "$POLICY_MARK" "$POLICY" 2>/dev/null; then
    $SUDO rm -f "$POLICY"
  fi
}
# A marked file is a leftover of a run of ours that was killed outright.
if { [ ! -e "$POLICY" ] && [ ! -L "$POLICY" ]; } || grep -qxF "$POLICY_MARK" "$POLICY" 2>/dev/null; then
  ours_policy=1
  trap remove_policy EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  printf '#!/bin/sh\n%s\nexit 101\n' "$POLICY_MARK" | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
fi

echo "install-deps: installing ${missing[*]}"
# Through env: sudo does not pass the caller's environment on.
APT=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
if [ -n "$SUDO" ]; then
  APT=("$SUDO" "${APT[@]}")
fi
"${APT[@]}" update -q
"${APT[@]}" install -y -q --no-install-recommends "${missing[@]}"

# The servers that this run installed would still start at boot; an ssh or
# vsftpd that was already installed is left as its owner set it.
for entry in openssh-server:ssh vsftpd:vsftpd; do
  package=${entry%%:*}
  service=${entry#*:}
  if [[ " ${missing[*]} " == *" $package "* ]]; then
    if command -v systemctl >/dev/null 2>&1; then
      $SUDO systemctl disable --quiet "$service.service" >/dev/null 2>&1 || true
    elif command -v update-rc.d >/dev/null 2>&1; then
      $SUDO update-rc.d "$service" disable >/dev/null 2>&1 || true
    fi
  fi
done
