#!/usr/bin/env bash
# Installs the Debian packages of one set (only those missing; apt-get update runs only then):
#   run      building and running the service (scripts/run)
#   package  run, and building the .deb (scripts/package)
#   test     everything: the package set, the tests, sanitizers, fuzzing, the macOS check, the
#            Windows layer under Wine, lintian (scripts/test; the default)
# Usage: scripts/deps.sh [run|package|test]. Asks for sudo when not run as root.
set -euo pipefail
set_name="${1:-test}"

RUN_PACKAGES=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev libfmt-dev
  libssl-dev libpcre2-dev libutf8proc-dev libsecret-1-dev libsystemd-dev
  openssl xdg-utils
)
PACKAGE_PACKAGES=(dpkg-dev git)   # git: the last commit dates a reproducible package

# The test set. A package that a test or tool needs goes on a line of its own here, with a
# comment naming what needs it.
PACKAGES=(
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libfuzzer-14-dev libclang-rt-14-dev
  python3 curl lsof procps
  dbus dbus-bin dbus-daemon gnome-keyring libsecret-tools
  clang libgnustep-base-dev gnustep-make libobjc-12-dev
  libnss3-tools systemd binutils
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 xvfb xauth
  iproute2 util-linux      # the end-to-end tests' private network namespace (ip, unshare)
  lintian                  # the package's lintian check
  firefox-esr              # the trust step against the profile Firefox ESR makes itself
  ninja-build tcl perl make patch xz-utils bzip2  # scripts/build-windows-deps (with dpkg-dev, mingw-w64, wine)
  chromium  # tests/e2e/test_browser.py: a public page in headless Chromium calling the listener
  # the real-applications suite (tests/e2e/editors/): the editors, their drivers and the opener
  libreoffice-writer python3-uno vim nano tmux mousepad gedit xvfb xdotool xdg-utils file
)

case "$set_name" in
  run) wanted=("${RUN_PACKAGES[@]}") ;;
  package) wanted=("${RUN_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}") ;;
  test) wanted=("${RUN_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" "${PACKAGES[@]}") ;;
  *) echo "usage: $0 [run|package|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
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
