#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the service needs.
# Idempotent: apt-get update runs only when a package is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libcurl4-openssl-dev libsqlite3-dev libcpp-httplib-dev nlohmann-json3-dev libfmt-dev
  libssl-dev libpcre2-dev libutf8proc-dev libsecret-1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libfuzzer-14-dev libclang-rt-14-dev
  python3 openssl curl lsof procps
  dbus dbus-bin dbus-daemon gnome-keyring libsecret-tools
  clang libgnustep-base-dev gnustep-make libobjc-12-dev
  libsystemd-dev libnss3-tools systemd dpkg-dev binutils
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 xvfb xauth
  ninja-build tcl perl make patch xz-utils bzip2  # scripts/build-windows-deps (with dpkg-dev, mingw-w64, wine)
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
