#!/bin/sh
# Runs a test command inside a private D-Bus session with its own unlocked gnome-keyring.
# Home, data, cache and runtime folders point into a fresh temporary folder before the bus
# starts, so the daemon of the session never sees the user's own keyring and parallel runs
# never meet. The daemon ends with its session bus.
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/tilvo-keyring.XXXXXX")
trap 'rm -rf "$dir"' EXIT
export HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
       XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/run"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
rc=0
# The bus has no service folders: the keyring below is the only service on it.
dbus-run-session --config-file="$(cd "$(dirname "$0")/../../support" && pwd)/private-session-bus.conf" -- sh -c '
  printf %s test-password | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  # Nothing is started on demand on this bus: wait until the keyring holds its name.
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
    sleep 0.05
  done
  exec "$@"
' sh "$@" || rc=$?
exit $rc
