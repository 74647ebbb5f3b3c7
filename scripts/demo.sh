#!/bin/bash
# The system's main job on one machine, from a Release build.
set -eu
build="${1:-build/release}"
echo "== client library"
"$build/bin/client_libinfo"
echo "== client context and key"
"$build/bin/key_demo"
echo "== a device and a client connected on this machine"
"$build/bin/connect_demo"

# The whole journey: a tunnel device with a UDP echo service, a client paired
# with it directly, and datagrams through a UDP tunnel.
device_bin="$(realpath "$build/bin/tunnel_device")"
client_bin="$(realpath "$build/bin/tunnel_client")"
ns="velto-demo-$$"
echo_port=7007
step="start"
ns_made=""
device_home=""
client_home=""
work=""
echo_pid=""
device_pid=""
tunnel_pid=""

step() {
    step="$1"
    echo "== $1"
}

# Waits (at most $2 seconds) until the file $1 holds a line matching $3.
wait_for() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        if grep -q -- "$3" "$1" 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# Sends SIGINT to $1 and waits for it (at most 20 s, then it is killed);
# returns its exit code.
stop_process() {
    local pid="$1" i
    [ -n "$pid" ] || return 0
    kill -INT "$pid" 2>/dev/null || true
    for ((i = 0; i < 200; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
    fi
    local code=0
    wait "$pid" 2>/dev/null || code=$?
    return "$code"
}

cleanup() {
    local code=$?
    stop_process "$tunnel_pid" || true
    stop_process "$device_pid" || true
    if [ -n "$echo_pid" ]; then
        kill "$echo_pid" 2>/dev/null || true
        wait "$echo_pid" 2>/dev/null || true
    fi
    if [ -n "$ns_made" ]; then
        # Nothing of the demo may outlive its namespace.
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null || true
        done
        ip netns del "$ns" 2>/dev/null || true
    fi
    for dir in "$device_home" "$client_home" "$work"; do
        [ -n "$dir" ] && rm -rf "$dir"
    done
    if [ "$code" -ne 0 ]; then
        echo "demo FAILED at the step: $step" >&2
    fi
    exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "$1" >&2
    exit 1
}

# The client's output without the line the library logs for its attempt to
# reach a cloud service, which this machine does not have (the README's "What
# the system does not do" says why every command makes that attempt).
without_cloud_line() {
    sed '/\[error\] - POST request failed url: /d'
}

# Background programs are started with "ip netns exec" itself (not through
# this function), so that $! is the program's own process, which ip becomes.
in_ns() {
    ip netns exec "$ns" "$@"
}

step "create the network namespace $ns"
echo "(the client's local discovery sends mDNS, which must not multicast on the host network)"
ip netns add "$ns" || fail "could not create a network namespace (the demo must run as root)"
ns_made=1
ip -n "$ns" link set lo up

step "check that UDP port 5592 is free"
if in_ns ss -Hnlu "sport = :5592" | grep -q .; then
    fail "UDP port 5592 is taken in the namespace; the device needs it for direct pairing"
fi
echo "UDP port 5592 is free"

step "start a UDP echo service on 127.0.0.1:$echo_port"
work="$(mktemp -d /tmp/velto_demo_XXXXXX)"
ip netns exec "$ns" python3 -u -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.settimeout(300)
print("echo service ready", flush=True)
try:
    while True:
        d, a = s.recvfrom(65535)
        s.sendto(d, a)
except socket.timeout:
    pass
' "$echo_port" >"$work/echo.log" 2>&1 &
echo_pid=$!
wait_for "$work/echo.log" 10 "echo service ready" || fail "the echo service did not start"
cat "$work/echo.log"

step "initialise tunnel_device in a temporary home (non-interactively, --demo-init)"
device_home="$(mktemp -d /tmp/velto_demo_device_XXXXXX)"
mkdir -p "$device_home/config"
# An IP literal as the attach server: the device does no name lookup.
echo '{"ProductId": "pr-demo", "DeviceId": "de-demo", "Server": "127.0.0.1"}' >"$device_home/config/device.json"
# Answers: add an "other" service (id echo, type echo, the echo port), then continue.
"$device_bin" -H "$device_home" --demo-init >"$work/init.log" 2>&1 <<EOF || { cat "$work/init.log"; fail "--demo-init failed"; }
2
echo
echo
$echo_port
0
EOF
grep -oE "(Added|The configuration|The device Fingerprint) .*" "$work/init.log" | tr -d '\r'

step "start tunnel_device in the namespace"
ip netns exec "$ns" "$device_bin" -H "$device_home" >"$work/device.log" 2>&1 </dev/null &
device_pid=$!
if ! wait_for "$work/device.log" 30 "^########.$"; then
    cat "$work/device.log"
    if grep -q "could not be bound" "$work/device.log"; then
        fail "UDP port 5592 is taken; the device could not bind it"
    fi
    fail "tunnel_device did not start"
fi
grep "^#" "$work/device.log" | tr -d '\r'

step "pair tunnel_client with the device by --pair-direct 127.0.0.1"
client_home="$(mktemp -d /tmp/velto_demo_client_XXXXXX)"
mkdir -p "$client_home/config"
# A loopback server URL, refused at once: no cloud service, no name lookup.
echo '{"ServerUrl": "https://127.0.0.1:1"}' >"$client_home/config/tcp_tunnel_client_config.json"
# The device offers [0] Password Open and [1] Local Open: choose Local Open and
# name the new user.
in_ns "$client_bin" -H "$client_home" --pair-direct 127.0.0.1 <<EOF || fail "pairing failed"
1
demo
EOF
echo

step "list the device's UDP services"
echo "(each command also tries a cloud service, refused here at once; the demo leaves out the library's"
echo " \"POST request failed\" line about it)"
services_code=0
in_ns "$client_bin" -H "$client_home" --experimental-udp --services >"$work/services.log" 2>&1 || services_code=$?
without_cloud_line <"$work/services.log"
[ "$services_code" -eq 0 ] || fail "listing the services failed"

step "open a UDP tunnel to the echo service"
ip netns exec "$ns" "$client_bin" -H "$client_home" --experimental-udp --service echo >"$work/tunnel.log" 2>&1 \
    </dev/null &
tunnel_pid=$!
opened="listening on the local UDP endpoint 127.0.0.1:"
if ! wait_for "$work/tunnel.log" 30 "$opened"; then
    cat "$work/tunnel.log"
    fail "the tunnel did not open"
fi
without_cloud_line <"$work/tunnel.log"
local_port="$(sed -n "s/.*$opened\([0-9][0-9]*\).*/\1/p" "$work/tunnel.log" | head -n 1)"

step "send datagrams through the tunnel (127.0.0.1:$local_port)"
in_ns python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
failed = 0
for text in sys.argv[2:]:
    s.sendto(text.encode(), ("127.0.0.1", int(sys.argv[1])))
    try:
        back = s.recv(65535).decode(errors="replace")
    except socket.timeout:
        back = None
    print("sent %-32r came back %r" % (text, back))
    failed += back != text
sys.exit(1 if failed else 0)
' "$local_port" "hello through the tunnel" "datagram 2" "datagram 3 $(date +%s)" ||
    fail "a datagram did not come back intact"

step "stop the tunnel (Ctrl-C), the device, and clean up"
tunnel_code=0
stop_process "$tunnel_pid" || tunnel_code=$?
tunnel_pid=""
without_cloud_line <"$work/tunnel.log" | tail -n 2
grep -q "Connection closed, closing application" "$work/tunnel.log" || fail "the tool did not close the tunnel"
[ "$tunnel_code" -eq 0 ] || fail "the tool ended with the exit code $tunnel_code"
device_code=0
stop_process "$device_pid" || device_code=$?
device_pid=""
[ "$device_code" -eq 0 ] || fail "tunnel_device ended with the exit code $device_code"
echo "tunnel_client and tunnel_device stopped"
echo "== the demo ran every step"
