#!/bin/sh
# Runs every benchmark program of a Release build, then prints one table of
# every comparison they made: our figure, the reference's, their ratio, and
# the target with its verdict where one was set ("-" where none was). Each
# program pins its sides to CPUs of their own (the idlest three unless
# VELTO_BENCH_CPUS="client,server,harness" says which, or "none" for no
# pinning).
set -eu
build="${1:-build/release}"
summary="$(mktemp)"
trap 'rm -f "$summary"' EXIT
export VELTO_BENCH_SUMMARY="$summary"
# System calls are counted through the raw_syscalls tracepoint, which needs
# tracefs; a machine that has not mounted it yet gets it here (as root).
if [ -d /sys/kernel/tracing ] && ! [ -e /sys/kernel/tracing/events ]; then
  mount -t tracefs nodev /sys/kernel/tracing 2>/dev/null || echo "tracefs not mounted: system calls are not counted"
fi
found=0
for b in "$build"/bench/*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
[ $found -eq 1 ] || { echo "no benchmarks built in $build/bench"; exit 1; }

echo
echo "== summary: every comparison, side by side in this run (medians of alternating runs)"
awk -F '\t' '
  BEGIN { n = 0 }
  { for (i = 1; i <= 6; i++) { cell[n, i] = $i; if (length($i) > width[i]) width[i] = length($i) } n++ }
  END {
    split("measure|ours|reference|ratio|target|verdict", head, "|")
    for (i = 1; i <= 6; i++) if (length(head[i]) > width[i]) width[i] = length(head[i])
    line = ""
    for (i = 1; i <= 6; i++) line = line sprintf("%-" width[i] "s  ", head[i])
    print line
    for (r = 0; r < n; r++) {
      line = ""
      for (i = 1; i <= 6; i++) line = line sprintf("%-" width[i] "s  ", cell[r, i])
      print line
    }
  }' "$summary"
