/*
 * Adds one shared atomic offset to the steady clock's nanoseconds; advance calls accumulate in it,
 * and reset brings now() back to the plain steady clock.
 */
#include "udp_tunnel_idle_clock.hpp"

namespace velto::tunnel {

std::atomic<int64_t> UdpTunnelIdleClock::offset_{0};

int64_t UdpTunnelIdleClock::now()
{
    auto steady = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return steady.count() + offset_.load();
}

void UdpTunnelIdleClock::advance(std::chrono::nanoseconds duration)
{
    offset_ += duration.count();
}

void UdpTunnelIdleClock::reset()
{
    offset_ = 0;
}

} // namespace velto::tunnel
