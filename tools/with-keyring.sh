#!/usr/bin/env bash
# Runs a command with an unlocked Secret Service (gnome-keyring) on the current D-Bus session.
set -euo pipefail
# A fresh home gets a login keyring, created unlocked and made the default collection. The daemon takes an empty
# password as none and would then ask through a prompt, which cannot appear here, so the keyring gets a random
# password that nobody needs to know: it lives only as long as this session.
password=$(head -c 24 /dev/urandom | base64)
eval "$(printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets)"
unset password
eval "$(gnome-keyring-daemon --start --components=secrets)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
status=0
"$@" || status=$?
# The daemon belongs to this session; it ends with it.
exit $status
