#!/bin/sh
# The shared library exports exactly its C interface: the error and event
# constants as data symbols, their _value getters and the velto_client_ functions.
set -eu
lib="$1"
header="$2"
syms=$(nm -D --defined-only "$lib")
fail=0
for name in $(grep -o 'const VeltoClient[A-Za-z]* VELTO_CLIENT_[A-Z_]*' "$header" | awk '{print $3}'); do
  if ! echo "$syms" | grep -Eq " [RDB] $name\$"; then
    echo "not an exported data symbol: $name"; fail=1
  fi
done
count=$(echo "$syms" | grep -Ec ' [RDB] VELTO_CLIENT_EC_')
[ "$count" -eq 37 ] || { echo "expected 37 error code constants, found $count"; fail=1; }
for name in $(grep -o '\bvelto_client_[a-z0-9_]*(' "$header" | tr -d '(' | sort -u) \
            $(grep -o '\bVELTO_CLIENT_[A-Z_]*_value(' "$header" | tr -d '(' | sort -u); do
  if ! echo "$syms" | grep -Eq " T $name\$"; then
    echo "function not exported: $name"; fail=1
  fi
done
others=$(echo "$syms" | awk '{print $NF}' | grep -Ev '^(velto_client_|VELTO_CLIENT_)' || true)
if [ -n "$others" ]; then
  echo "unexpected exports:"; echo "$others" | head -20; fail=1
fi
soname=$(readelf -d "$lib" | grep SONAME || true)
echo "$soname" | grep -q 'libvelto_client.so.[0-9]' || { echo "no SONAME: $soname"; fail=1; }
[ $fail -eq 0 ] && echo "exports ok"
exit $fail
