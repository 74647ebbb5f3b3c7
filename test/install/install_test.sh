#!/bin/bash
# Installs the build into a temporary prefix and uses it as a library user
# would: a C program built through pkg-config and another through
# find_package(velto_client), and the installed programs, all run without
# LD_LIBRARY_PATH. Also installs with DESTDIR under the configured prefix to
# check the prefix the pkg-config file names.
#
# Usage: install_test.sh <build dir> <C compiler> <flags of the build's sanitizers>
set -euo pipefail
build="$1"
cc="$2"
flags="$3"
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
work="$(mktemp -d /tmp/velto_install_XXXXXX)"
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
export PKG_CONFIG_PATH=""
pc="$(find "$prefix" -name velto_client.pc)"
[ -n "$pc" ] || fail "no velto_client.pc under $prefix"
export PKG_CONFIG_LIBDIR="$(dirname "$pc")"
libdir="$(pkg-config --variable=libdir velto_client)"
includedir="$(pkg-config --variable=includedir velto_client)"
[ "$(pkg-config --variable=prefix velto_client)" = "$prefix" ] || fail "the pkg-config prefix is not $prefix"
version="$(pkg-config --modversion velto_client)"
major="${version%%.*}"

# The library with its soname links, and the header.
[ -L "$libdir/libvelto_client.so" ] || fail "no development link libvelto_client.so"
[ -L "$libdir/libvelto_client.so.$major" ] || fail "no soname link libvelto_client.so.$major"
[ -f "$libdir/libvelto_client.so.$version" ] && [ ! -L "$libdir/libvelto_client.so.$version" ] ||
    fail "no library file libvelto_client.so.$version"
[ "$(readlink -f "$libdir/libvelto_client.so")" = "$libdir/libvelto_client.so.$version" ] || fail "links"
readelf -d "$libdir/libvelto_client.so.$version" | grep -q "SONAME.*\[libvelto_client.so.$major\]" ||
    fail "the soname is not libvelto_client.so.$major"
cmp -s "$includedir/velto_client.h" "$source_dir/include/velto_client.h" || fail "velto_client.h not installed"

# The programs find the installed library, not the build's.
for program in tunnel_device tunnel_client client_libinfo; do
    [ -x "$prefix/bin/$program" ] || fail "no $prefix/bin/$program"
done
for program in tunnel_client client_libinfo; do
    resolved="$(ldd "$prefix/bin/$program" | awk '$1 ~ /^libvelto_client/ { print $3 }')"
    [ "$(readlink -f "$resolved")" = "$libdir/libvelto_client.so.$version" ] ||
        fail "$program loads '$resolved' instead of the installed library"
done
library_version="$("$prefix/bin/client_libinfo")" || fail "client_libinfo did not run"
library_version="${library_version#Velto Client SDK version: }"
"$prefix/bin/tunnel_client" --version | grep -qF "(SDK version $library_version)" || fail "tunnel_client --version"
"$prefix/bin/tunnel_device" --version | grep -q "^Tunnel Device Version: " || fail "tunnel_device --version"

# A program built through pkg-config. Outside the linker's own folders the
# program needs the library folder as its run path.
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$work/app_pkg_config" "$here/consumer/consumer.c" $(pkg-config --cflags --libs velto_client) \
    -Wl,-rpath,"$libdir" || fail "building through pkg-config"
[ "$("$work/app_pkg_config")" = "$library_version" ] || fail "the pkg-config program"

# A program built through find_package.
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="$flags" >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "find_package"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "building"; }
[ "$("$work/consumer/consumer")" = "$library_version" ] || fail "the find_package program"

# Staged under the configured prefix, the pkg-config file names that prefix.
configured="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
DESTDIR="$work/stage" cmake --install "$build" >"$work/stage.log" || { cat "$work/stage.log"; fail "DESTDIR"; }
staged_pc="$(find "$work/stage$configured" -name velto_client.pc)"
grep -qx "prefix=$configured" "$staged_pc" || fail "the staged pkg-config file does not name $configured"
[ -x "$work/stage$configured/bin/tunnel_client" ] || fail "nothing staged under $configured"
echo "ok: installed, built against through pkg-config and find_package, and run"
