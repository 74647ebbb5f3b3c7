#!/bin/sh
# Runs the fuzz programs of a fuzz build for a while each and reports, per
# target, the executions per second and the corpus size.
#
#   test/fuzz/run_fuzzers.sh <fuzz build dir> <seconds> [target ...]
#
# All targets when none are named; FUZZ_PARALLEL (default 1) runs that many at
# once. The corpus of a target grows under <build>/corpus/<target>, starting
# from its seeds and reproducers. Every input that fails (crash, leak, timeout,
# out of memory) is copied into test/fuzz/<target>/reproducers/, where the
# replay tests of `make test` find it; the script then exits with 1.

set -u
build=${1:?fuzz build directory}
seconds=${2:?seconds per target}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
parallel=${FUZZ_PARALLEL:-1}

if [ $# -eq 0 ]; then
  set -- $(cd "$build/fuzz" && ls fuzz_* | sed 's/^fuzz_//')
fi

run_one() {
  name=$1
  program="$build/fuzz/fuzz_$name"
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$build/logs"
  rm -f "$artifacts"/*
  dirs="$corpus $here/$name/seeds"
  [ -d "$here/$name/reproducers" ] && dirs="$dirs $here/$name/reproducers"
  # -close_fd_mask=1: the programs' own output is noise; the reports go to stderr.
  # A hang is a timeout (25 s); slow units are not kept, since on a shared
  # machine a stall of a few seconds says nothing about the input.
  "$program" -max_total_time="$seconds" -timeout=25 -report_slow_units=100000 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$artifacts/" $dirs >"$log" 2>&1
  status=$?
  found=0
  for f in "$artifacts"/*; do
    [ -f "$f" ] || continue
    mkdir -p "$here/$name/reproducers"
    cp "$f" "$here/$name/reproducers/"
    echo "$name: finding $(basename "$f") copied to test/fuzz/$name/reproducers/"
    found=$((found + 1))
  done
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  files=$(ls "$corpus" | wc -l)
  printf '%-22s exit %-3s exec/s %-8s runs %-10s corpus %-6s findings %s\n' \
    "$name" "$status" "${rate:-?}" "${units:-?}" "$files" "$found" | tee -a "$build/logs/summary.txt"
  [ "$found" -eq 0 ] && [ "$status" -eq 0 ]
}

failed=0
pids=""
running=0
for name in "$@"; do
  if [ ! -x "$build/fuzz/fuzz_$name" ]; then
    echo "no fuzz program for $name in $build/fuzz" >&2
    failed=1
    continue
  fi
  run_one "$name" &
  pids="$pids $!"
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    for p in $pids; do wait "$p" || failed=1; done
    pids=""
    running=0
  fi
done
for p in $pids; do wait "$p" || failed=1; done
exit $failed
