#include "udp_tunnel_drops.hpp"

#include <array>
#include <atomic>

namespace velto::tunnel {

namespace {

std::array<std::atomic<uint64_t>, UdpTunnelDrops::COUNT> counts{};

constexpr std::array<const char*, UdpTunnelDrops::COUNT> kNames = {
    "too large for the flow", "cut by the kernel", "no flow", "flow table full", "connection refused",
    "local sender's socket refused",
};

} // namespace

void UdpTunnelDrops::count(Reason reason, uint64_t n)
{
    if (reason >= 0 && reason < COUNT) {
        counts[reason].fetch_add(n, std::memory_order_relaxed);
    }
}

uint64_t UdpTunnelDrops::read(Reason reason)
{
    return reason >= 0 && reason < COUNT ? counts[reason].load(std::memory_order_relaxed) : 0;
}

uint64_t UdpTunnelDrops::total()
{
    uint64_t sum = 0;
    for (const auto& c : counts) {
        sum += c.load(std::memory_order_relaxed);
    }
    return sum;
}

std::string UdpTunnelDrops::describe()
{
    std::string text;
    for (int i = 0; i < COUNT; i++) {
        uint64_t n = counts[i].load(std::memory_order_relaxed);
        if (n != 0) {
            text += (text.empty() ? "" : ", ") + std::string(kNames[i]) + ": " + std::to_string(n);
        }
    }
    return text;
}

} // namespace velto::tunnel
