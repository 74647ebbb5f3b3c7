#pragma once
// Sends the local datagrams of one flow to the device: whole up to the
// tunnel's fragment threshold, in fragments above it. The connection takes at
// most 16 datagram sends at a time; a fragmented datagram that finds too
// little room is copied and its remaining fragments go out as sends complete.
// One such datagram waits per flow. A datagram that cannot go now (no slot,
// or a fragmented one waiting) is not taken: BUSY, and the caller keeps it
// until a slot frees up.

#include "udp_tunnel_codec.hpp"

#include <connection/datagrams.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velto::tunnel {

class UdpTunnelSender : public std::enable_shared_from_this<UdpTunnelSender> {
public:
    static constexpr uint64_t DEFAULT_FRAGMENT_THRESHOLD = 1024;

    enum class Result : int { OK = 0, DROPPED = 1, CLOSE_CONNECTION = 2, BUSY = 3, TOO_LARGE = 4 };

    UdpTunnelSender(std::shared_ptr<connection::Datagrams> datagrams, uint64_t datagramPort,
                    uint64_t peerMaxDatagramSize, uint64_t fragmentThreshold);
    ~UdpTunnelSender();
    UdpTunnelSender(const UdpTunnelSender&) = delete;
    UdpTunnelSender& operator=(const UdpTunnelSender&) = delete;

    // nextDatagramId is the connection's counter of fragmented datagrams.
    Result send(std::span<const uint8_t> payload, uint64_t& nextDatagramId);
    void stop();

private:
    void sendFragments();
    void clearWaiting();

    std::weak_ptr<connection::Datagrams> datagrams_;
    uint64_t datagramPort_;
    uint64_t peerMaxDatagramSize_;
    uint64_t maxDatagramPayload_;
    // Where each tunnel datagram is written; the datagram layer takes the
    // bytes over before its send returns.
    std::vector<uint8_t> work_;
    std::vector<uint8_t> waitingPayload_;
    bool waiting_ = false;
    UdpTunnelCodec::Split split_;
    uint8_t nextFragment_ = 0;
    uint64_t sendWaiterId_ = 0;
    bool stopped_ = false;
};

} // namespace velto::tunnel
