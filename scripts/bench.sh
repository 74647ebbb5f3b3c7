#!/bin/sh
# Runs every benchmark program of a Release build.
set -eu
build="${1:-build/release}"
found=0
for b in "$build"/bench/*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
[ $found -eq 1 ] || { echo "no benchmarks built in $build/bench"; exit 1; }
