#!/bin/bash
# Installs the Debian packages of a package set that are missing, or older
# than the set asks for, with apt-get; nothing runs when all are there.
#
#   scripts/deps.sh demo        what building and running the programs needs
#   scripts/deps.sh test        that, and the tests' peers and tools, the
#                               benchmarks' references and the fuzzing compiler
#   scripts/deps.sh -- NAME[>=VERSION] ...
#
# An install must not leave a service running or enabled that was not before:
# some of the test peers (openssh-server, coturn, openvpn) start and enable
# their daemons from their install scripts. For the length of the install a
# policy-rc.d that answers 101 denies every service start (invoke-rc.d and
# deb-systemd-invoke ask it), and afterwards every unit whose enable link
# the install made is disabled again.
#
# VELTO_DEPS_ROOT (default /) points the policy and the enable links at a
# scratch root, for the script's own test.
set -euo pipefail

DEMO_PACKAGES=(
    build-essential cmake pkg-config git lld
    # The library's built-in root certificates are generated from the
    # distribution's CA data; older data lacks roots the table names.
    "ca-certificates>=20250419~deb12u2" python3 python3-cryptography
    libssl-dev libboost1.81-dev nlohmann-json3-dev libfmt-dev libcxxopts-dev
    libmbedtls-dev libevent-dev libcjson-dev libcbor-dev
    # The demo runs its journey in a network namespace of its own.
    iproute2
)
TEST_PACKAGES=(
    libgtest-dev libgmock-dev libbenchmark-dev
    openssl python3-ecdsa python3-pexpect python3-zeroconf python3-dnspython
    libcoap3-bin curl socat openssh-server openssh-client coturn nftables
    # Real applications through a UDP tunnel: a DNS server and its client,
    # a VPN and a load generator inside it.
    dnsmasq-base bind9-dnsutils openvpn iperf3
    clang-14 libfuzzer-14-dev
)

case "${1:-}" in
    demo) packages=("${DEMO_PACKAGES[@]}") ;;
    test) packages=("${DEMO_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
    --) shift; packages=("$@") ;;
    *) echo "usage: $0 demo|test|-- PACKAGE[>=VERSION]..." >&2; exit 2 ;;
esac

root="${VELTO_DEPS_ROOT:-/}"
root="${root%/}"
policy="$root/usr/sbin/policy-rc.d"
saved_policy="$policy.velto-deps-saved"
policy_marker="# velto deps: no service starts during the install"

# The names of the packages that are not installed, or installed older
# than the version the set asks for.
missing_packages() {
    local -A status=() version=()
    local -a names=()
    local spec name minimum state installed
    for spec in "${packages[@]}"; do
        names+=("${spec%%>=*}")
    done
    # One query for all: unknown names only print to standard error.
    while IFS=$'\t' read -r name state installed; do
        status["${name%%:*}"]="$state"
        version["${name%%:*}"]="$installed"
    done < <(dpkg-query -W -f='${Package}\t${Status}\t${Version}\n' "${names[@]}" 2>/dev/null || true)
    for spec in "${packages[@]}"; do
        name="${spec%%>=*}"
        minimum=""
        [ "$name" = "$spec" ] || minimum="${spec#*>=}"
        if [ "${status[$name]:-}" != "install ok installed" ]; then
            echo "$name"
        elif [ -n "$minimum" ] && ! dpkg --compare-versions "${version[$name]}" ge "$minimum"; then
            echo "$name"
        fi
    done
}

# Every enable link of a systemd unit, system and user, one a line.
enable_links() {
    local link
    for link in "$root"/etc/systemd/*/*.wants/* "$root"/etc/systemd/*/*.requires/*; do
        if [ -L "$link" ]; then
            echo "$link"
        fi
    done
}

# Puts back the policy that was there before (or none).
restore_policy() {
    rm -f "$policy"
    if [ -e "$saved_policy" ] || [ -L "$saved_policy" ]; then
        mv -f "$saved_policy" "$policy"
    fi
}

deny_service_starts() {
    if [ -e "$saved_policy" ] || [ -L "$saved_policy" ]; then
        if grep -qxF "$policy_marker" "$policy" 2>/dev/null; then
            # A run that was killed left its own policy and the one it set aside.
            restore_policy
        else
            echo "$saved_policy is in the way; it holds the policy-rc.d of an earlier run" >&2
            exit 1
        fi
    fi
    mkdir -p "$(dirname "$policy")"
    if [ -e "$policy" ] || [ -L "$policy" ]; then
        mv -f "$policy" "$saved_policy"
    fi
    policy_replaced=1
    printf '#!/bin/sh\n%s\nexit 101\n' "$policy_marker" >"$policy.tmp"
    chmod 755 "$policy.tmp"
    mv -f "$policy.tmp" "$policy"
}

# Disables the unit behind every enable link that is new since $1 (a file of
# the links before); a link systemctl leaves behind is removed by hand.
disable_new_units() {
    local link unit scope
    local -a root_option=()
    [ -z "$root" ] || root_option=(--root="$root")
    while IFS= read -r link; do
        [ -n "$link" ] || continue
        unit="$(basename "$link")"
        case "$link" in
            "$root"/etc/systemd/user/*) scope=--global ;;
            *) scope=--system ;;
        esac
        echo "Disabling $unit, which the install enabled"
        if command -v systemctl >/dev/null 2>&1; then
            systemctl "${root_option[@]}" "$scope" disable "$unit" 2>&1 | sed 's/^/  /' || true
        fi
        if [ -L "$link" ]; then
            rm -f "$link"
        fi
    done < <(enable_links | grep -vxF -f "$1" || true)
}

mapfile -t missing < <(missing_packages)
if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi
echo "Installing: ${missing[*]}"

links_before="$(mktemp)"
policy_replaced=""
cleanup() {
    if [ -n "$policy_replaced" ]; then
        restore_policy
    fi
    rm -f "$links_before"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
enable_links >"$links_before"
deny_service_starts

apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"

restore_policy
policy_replaced=""
disable_new_units "$links_before"

mapfile -t still_missing < <(missing_packages)
if [ "${#still_missing[@]}" -ne 0 ]; then
    echo "Still missing or too old after the install: ${still_missing[*]}" >&2
    echo "(ca-certificates 20250419~deb12u2 comes from bookworm-security: is it in the apt sources?)" >&2
    exit 1
fi
