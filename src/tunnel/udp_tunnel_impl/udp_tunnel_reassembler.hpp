#pragma once
// Rebuilds the fragmented datagrams of one flow: at most four at a time, each
// for at most 1000 ms from its first fragment; whole datagrams pass at once.
// Times are milliseconds in a signed 32-bit count that wraps; only their
// wrapping difference is compared. Whatever breaks a rule is dropped silently.

#include <udp_tunnel/vm_udp_tunnel_reassembly.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace velto::tunnel {

class UdpTunnelReassembler {
public:
    using Deliver = std::function<void(std::span<const uint8_t>)>;

    static constexpr int32_t kTimeLimitMs = VM_UDP_TUNNEL_REASSEMBLY_LIMIT_MS;

    explicit UdpTunnelReassembler(uint64_t maxDatagramSize);
    ~UdpTunnelReassembler();
    UdpTunnelReassembler(const UdpTunnelReassembler&) = delete;
    UdpTunnelReassembler& operator=(const UdpTunnelReassembler&) = delete;

    void handle(std::span<const uint8_t> datagram, int32_t nowMs, const Deliver& deliver);
    // Frees every reassembly that began 1000 ms or more before nowMs.
    void expire(int32_t nowMs);
    // When the oldest reassembly runs out; false when none runs.
    bool nextExpiry(int32_t& when) const;

    std::size_t count() const;
    std::size_t maxBufferSize() const;

private:
    vm_udp_tunnel_reassembly state_{};
};

} // namespace velto::tunnel
