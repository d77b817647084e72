#!/usr/bin/env bash
# Runs a command with a keyring of its own: a fresh home, a private D-Bus session and an unlocked gnome-keyring that
# nothing else shares, so the command may lock it. Without a display no unlock prompt can appear: the keyring's
# prompts fail at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
scratch=$(mktemp -d /tmp/q0rv-keyring.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
  XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
status=0
dbus-run-session -- "$root/tools/with-keyring.sh" "$@" || status=$?
exit $status
