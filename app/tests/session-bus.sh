#!/usr/bin/env bash
# Runs a test program on a private session bus with an unlocked keyring of
# its own, in a throw-away home.
set -euo pipefail
home=$(mktemp -d /tmp/qn-bus.XXXXXX)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- bash -c '
  eval "$(printf "qn-test" | gnome-keyring-daemon --unlock --components=secrets)"
  "$@"' _ "$@"
