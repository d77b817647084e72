#!/usr/bin/env bash
# Installs what the project needs, builds everything and runs every test: the unit and end-to-end tests under a
# virtual X server with a private D-Bus session and an unlocked keyring, then each fuzz target for a short while.
# The tests run on a desktop like a user's (tools/with-desktop.sh): openbox as the window manager and the
# accessibility bus. The product's own web views run without the accessibility bridge (NO_AT_BRIDGE=1), which keeps
# them fast; the fixture applications that the desktop tests operate turn it back on for themselves.
# Environment: SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer into build-sanitize/.
#              FUZZ_SECONDS (default 20) per fuzz target; 0 skips fuzzing.
#              TESTS=regex runs only the tests whose names match.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-packages.sh"

build="$root/build"
options=()
if [ "${SANITIZE:-0}" = 1 ]; then
  build="$root/build-sanitize"
  options+=(-DQ0RV_SANITIZE=ON -DQ0RV_BENCH=OFF)
fi
BUILD_DIR="$build" "$root/tools/build.sh" "${options[@]}"

# Tests get a home of their own: nothing they write reaches the user's folders or keyring.
scratch=$(mktemp -d /tmp/q0rv-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
  XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
if [ "${SANITIZE:-0}" = 1 ]; then
  # GTK and WebKit keep process-lifetime allocations that are not ours to report.
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$root/tools/ubsan.supp
fi

status=0
xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
  dbus-run-session -- "$root/tools/with-keyring.sh" "$root/tools/with-desktop.sh" \
  ctest --test-dir "$build" ${TESTS:+-R "$TESTS"} --output-on-failure --parallel "$(nproc)" --timeout 600 2>&1 |
  tee "$scratch/ctest.log" || status=1

seconds=${FUZZ_SECONDS:-20}
if [ "$status" = 0 ] && [ "$seconds" != 0 ] && [ "${SANITIZE:-0}" != 1 ]; then
  "$root/tools/fuzz.sh" "$seconds" || status=1
fi

# The tests' count once more, last, so it is not lost above the fuzzers' output.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$scratch/ctest.log" | tail -1 || true)
if [ -n "$summary" ]; then
  failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  echo "tests: $((total - failed)) passed, $failed failed"
fi
exit $status
