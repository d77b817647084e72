#!/usr/bin/env bash
# Prints the application identifier a build was configured with (from its CMake cache).
set -euo pipefail
build=${1:-$(dirname "$0")/../build}
sed -n 's/^Q0RV_IDENTIFIER:STRING=//p' "$build/CMakeCache.txt"
