#!/usr/bin/env bash
# Runs a command on a desktop like a user's: an EWMH window manager (openbox) on $DISPLAY, and the accessibility bus
# (at-spi-bus-launcher with its registry) in the current D-Bus session, switched on. Both end with the command.
set -euo pipefail

wait_until() { # seconds, command...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then echo "with-desktop: gave up waiting for: $*" >&2; return 1; fi
    sleep 0.1
  done
}

children=()
cleanup() { for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

openbox --sm-disable >/dev/null 2>&1 &
children+=($!)
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }
wait_until 20 wm_ready

/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
children+=($!)
bus() { gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus "$@"; }
wait_until 20 bus --method org.a11y.Bus.GetAddress
# A user turns accessibility on in the desktop's settings; here the bus is told directly.
bus --method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<true>' >/dev/null

status=0
"$@" || status=$?
exit $status
