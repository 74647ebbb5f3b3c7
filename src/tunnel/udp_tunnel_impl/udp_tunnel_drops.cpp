/*
 * Counts a drop twice: in the tunnel's own Tally, a plain array for one thread, and in an array of
 * atomics for the process. Tally::count adds to both, so a drop counted there must not also go to
 * the static count. A reason outside the enum, COUNT included, is ignored when counting and reads
 * as 0.
 */
#include "udp_tunnel_drops.hpp"

#include <atomic>

namespace velto::tunnel {

namespace {

std::array<std::atomic<uint64_t>, UdpTunnelDrops::COUNT> processCounts{};

// Indexed by Reason, so in the enum's order; a reason without a text here would leave a null
// pointer, from which describe cannot build a string.
constexpr std::array<const char*, UdpTunnelDrops::COUNT> kNames = {
    "too large for the flow",
    "cut by the kernel",
    "no flow",
    "flow refused",
    "flow table full",
    "flow being made, queue full",
    "connection refused",
    "local sender's socket refused",
};

bool valid(UdpTunnelDrops::Reason reason)
{
    return reason >= 0 && reason < UdpTunnelDrops::COUNT;
}

} // namespace

void UdpTunnelDrops::Tally::count(Reason reason, uint64_t n)
{
    if (valid(reason)) {
        counts_[reason] += n;
        UdpTunnelDrops::count(reason, n);
    }
}

uint64_t UdpTunnelDrops::Tally::read(Reason reason) const
{
    return valid(reason) ? counts_[reason] : 0;
}

uint64_t UdpTunnelDrops::Tally::total() const
{
    uint64_t sum = 0;
    for (uint64_t c : counts_) {
        sum += c;
    }
    return sum;
}

std::string UdpTunnelDrops::Tally::describe() const
{
    std::string text;
    for (int i = 0; i < COUNT; i++) {
        if (counts_[i] != 0) {
            text += (text.empty() ? "" : ", ") + std::string(kNames[i]) + ": " + std::to_string(counts_[i]);
        }
    }
    return text;
}

void UdpTunnelDrops::count(Reason reason, uint64_t n)
{
    if (valid(reason)) {
        processCounts[reason].fetch_add(n, std::memory_order_relaxed);
    }
}

uint64_t UdpTunnelDrops::read(Reason reason)
{
    return valid(reason) ? processCounts[reason].load(std::memory_order_relaxed) : 0;
}

uint64_t UdpTunnelDrops::total()
{
    uint64_t sum = 0;
    // No snapshot: drops counted during the loop may be missing from the sum.
    for (const auto& c : processCounts) {
        sum += c.load(std::memory_order_relaxed);
    }
    return sum;
}

} // namespace velto::tunnel
