#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while (seconds as the first argument).
# The random seed is fixed (FUZZ_SEED to change it), so a run repeats what an earlier one tried; a failing input is kept in build-fuzz/.
# A run fails on a crash, and on any sanitizer report in its output even when the target went on after it.
# JOBS sets the number of parallel compile jobs (default: one per processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
seed=${FUZZ_SEED:-1}
build="$root/build-fuzz"
CC=clang-16 CXX=clang++-16 cmake -S "$root/fuzz" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --parallel "${JOBS:-$(nproc)}"
found=0
for target in "$build"/fuzz_*; do
  [ -x "$target" ] || continue
  found=1
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/fuzz/seeds/${name#fuzz_}"
  echo "Fuzzing $name for ${seconds}s"
  if [ -d "$seeds" ]; then
    "$target" -seed="$seed" -artifact_prefix="$build/" -max_total_time="$seconds" -print_final_stats=0 "$corpus" "$seeds" 2>"$build/$name.log" ||
      { tail -50 "$build/$name.log"; exit 1; }
  else
    "$target" -seed="$seed" -artifact_prefix="$build/" -max_total_time="$seconds" -print_final_stats=0 "$corpus" 2>"$build/$name.log" ||
      { tail -50 "$build/$name.log"; exit 1; }
  fi
  if grep -qE 'runtime error:|ERROR: (Address|UndefinedBehavior)Sanitizer' "$build/$name.log"; then
    grep -E -A20 'runtime error:|ERROR: (Address|UndefinedBehavior)Sanitizer' "$build/$name.log" | head -40
    exit 1
  fi
  grep -E '^Done|#[0-9]+\s+DONE' "$build/$name.log" | tail -1 || true
done
[ "$found" = 1 ] || echo "No fuzz targets were built."
