#pragma once
// The UDP tunnel datagram: the payload of one connection datagram of a flow.
//   whole:    [0x00][payload]
//   fragment: [0x01][datagram id, variable-length][index][count][bytes]
// A datagram that needs fragments is cut into the fewest that fit, with the
// bytes spread evenly: every fragment but the last carries fragmentSize bytes,
// the last 1 to fragmentSize.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velto::tunnel {

struct UdpTunnelCodec {
    static constexpr uint64_t MAX_DATAGRAM_ID = (uint64_t(1) << 62) - 1;
    static constexpr uint8_t MAX_FRAGMENTS = 255;

    enum class SplitResult : int { UNFRAGMENTED = 0, FRAGMENTED = 1, DROP = 2 };

    struct Split {
        std::span<const uint8_t> payload;
        uint64_t datagramId = 0;
        uint8_t fragmentCount = 0;
        uint64_t fragmentSize = 0;
    };

    struct Packet {
        bool fragmented = false;
        uint64_t datagramId = 0;
        uint8_t fragmentIndex = 0;
        uint8_t fragmentCount = 0;
        std::span<const uint8_t> payload;
    };

    // maxDatagramPayload: the largest tunnel datagram to write, whole or
    // fragment; peerMaxDatagramSize: the largest payload the receiver takes.
    static SplitResult split(Split& out, std::span<const uint8_t> payload, uint64_t maxDatagramPayload,
                             uint64_t peerMaxDatagramSize, uint64_t datagramId);
    // The bytes written, 0 when the output is too small.
    static std::size_t writeUnfragmented(std::span<const uint8_t> payload, std::span<uint8_t> out);
    // The bytes written, 0 for an index not below the count or a short output.
    static std::size_t writeFragment(const Split& split, uint8_t index, std::span<uint8_t> out);
    // True when well formed; index and count are not checked here.
    static bool parse(std::span<const uint8_t> datagram, Packet& out);
    // Flags, the id's shortest form, index and count.
    static std::size_t fragmentHeaderSize(uint64_t datagramId);
};

} // namespace velto::tunnel
