#!/bin/sh
# Runs a command inside a private session bus with a private, unlocked Secret Service
# (gnome-keyring), so tests of the real key store never reach the user's own keyring.
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmo-keyring-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
# An empty line as the password creates and unlocks the login keyring without a prompt.
dbus-run-session -- sh -c '
  echo | gnome-keyring-daemon --unlock --components=secrets > /dev/null || exit 1
  VELMO_PRIVATE_KEYRING=1 "$@"' sh "$@"
