#!/bin/sh
# The system's main job on one machine, from a Release build.
set -eu
build="${1:-build/release}"
echo "== client library"
"$build/bin/client_libinfo"
echo "== client context and key"
"$build/bin/key_demo"
echo "== a device and a client connected on this machine"
"$build/bin/connect_demo"
