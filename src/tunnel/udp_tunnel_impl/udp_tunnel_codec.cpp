/*
 * Hands the splitting, writing and parsing of tunnel datagrams to the C functions of
 * vm_udp_tunnel_codec.h, translating between spans and their pointers and lengths. A writer calls
 * split first and then, as its result says, writeUnfragmented once or writeFragment for each index
 * below fragmentCount. Split holds a view of the payload, not a copy, so the payload has to stay
 * in place until the last fragment is written.
 */
#include "udp_tunnel_codec.hpp"

#include <udp_tunnel/vm_udp_tunnel_codec.h>

namespace velto::tunnel {

static_assert(UdpTunnelCodec::MAX_DATAGRAM_ID == VM_UDP_TUNNEL_MAX_DATAGRAM_ID);
static_assert(UdpTunnelCodec::MAX_FRAGMENTS == VM_UDP_TUNNEL_MAX_FRAGMENTS);

namespace {

// The braces fill the C struct by position, so their order has to follow its fields.
vm_udp_tunnel_fragment_plan toPlan(const UdpTunnelCodec::Split& split)
{
    return vm_udp_tunnel_fragment_plan{split.payload.data(), split.payload.size(), split.datagramId,
                                       split.fragmentCount, static_cast<size_t>(split.fragmentSize)};
}

} // namespace

UdpTunnelCodec::SplitResult UdpTunnelCodec::split(Split& out, std::span<const uint8_t> payload,
                                                  uint64_t maxDatagramPayload, uint64_t peerMaxDatagramSize,
                                                  uint64_t datagramId)
{
    vm_udp_tunnel_fragment_plan plan{};
    auto result = vm_udp_tunnel_plan(&plan, payload.data(), payload.size(), maxDatagramPayload, peerMaxDatagramSize,
                                     datagramId);
    out.payload = payload;
    out.datagramId = plan.datagramId;
    out.fragmentCount = plan.fragmentCount;
    out.fragmentSize = plan.fragmentSize;
    switch (result) {
        case VM_UDP_TUNNEL_PLAN_WHOLE: return SplitResult::UNFRAGMENTED;
        case VM_UDP_TUNNEL_PLAN_FRAGMENTED: return SplitResult::FRAGMENTED;
        // Whatever else the planner returns counts as DROP.
        default: return SplitResult::DROP;
    }
}

std::size_t UdpTunnelCodec::writeUnfragmented(std::span<const uint8_t> payload, std::span<uint8_t> out)
{
    return vm_udp_tunnel_write_whole(payload.data(), payload.size(), out.data(), out.size());
}

std::size_t UdpTunnelCodec::writeFragment(const Split& split, uint8_t index, std::span<uint8_t> out)
{
    // No state is kept between calls, so the indexes may come in any order: 2500 bytes in 3
    // fragments of fragmentSize 834 go as 834, 834 and 832.
    auto plan = toPlan(split);
    return vm_udp_tunnel_write_fragment(&plan, index, out.data(), out.size());
}

bool UdpTunnelCodec::parse(std::span<const uint8_t> datagram, Packet& out)
{
    vm_udp_tunnel_packet packet{};
    bool ok = vm_udp_tunnel_parse(datagram.data(), datagram.size(), &packet);
    out.fragmented = packet.fragmented;
    out.datagramId = packet.datagramId;
    out.fragmentIndex = packet.fragmentIndex;
    out.fragmentCount = packet.fragmentCount;
    // On failure the payload is empty, whatever the parser left in the packet.
    out.payload = ok ? std::span<const uint8_t>(packet.payload, packet.payloadLength) : std::span<const uint8_t>();
    return ok;
}

std::size_t UdpTunnelCodec::fragmentHeaderSize(uint64_t datagramId)
{
    return vm_udp_tunnel_fragment_header_size(datagramId);
}

} // namespace velto::tunnel
