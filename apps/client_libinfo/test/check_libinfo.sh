#!/bin/sh
# Any arguments: the same single line and exit status 0.
set -u
program="$1"
version="$2"
expected="Velto Client SDK version: $version"
for args in "" "--help" "-x y z"; do
  # shellcheck disable=SC2086
  out=$("$program" $args)
  status=$?
  if [ "$status" -ne 0 ]; then echo "exit status $status with '$args'"; exit 1; fi
  if [ "$out" != "$expected" ]; then echo "got '$out', want '$expected'"; exit 1; fi
  lines=$("$program" $args | wc -l)
  if [ "$lines" -ne 1 ]; then echo "$lines lines with '$args'"; exit 1; fi
done
# The program finds the library through an RPATH relative to itself.
readelf -d "$program" | grep -E 'R(UN)?PATH' | grep -q '\$ORIGIN' || { echo "no \$ORIGIN rpath"; exit 1; }
echo ok
