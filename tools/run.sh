#!/usr/bin/env bash
# Installs what the application needs, builds it, registers its address scheme for this user and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-packages.sh"
"$root/tools/build.sh"
"$root/tools/install-desktop-entry.sh" "$root/build/q0rv"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting Q0RV inside a virtual X server (xvfb-run)."
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$root/build/q0rv" "$@"
fi
exec "$root/build/q0rv" "$@"
