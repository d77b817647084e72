#!/usr/bin/env bash
# Configures and builds the project into build/ (or $BUILD_DIR), passing any extra arguments to CMake.
# JOBS sets the number of parallel compile jobs (default: one per processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" --parallel "${JOBS:-$(nproc)}"
