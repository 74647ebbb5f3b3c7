/*
 * Wraps the C reassembly functions in an object that owns their state: it is set up in the
 * constructor, passed to every call and cleared in the destructor. Fragment rules and time limits
 * are applied behind those calls; this layer converts types and bridges the callback.
 */
#include "udp_tunnel_reassembler.hpp"

namespace velto::tunnel {

UdpTunnelReassembler::UdpTunnelReassembler(uint64_t maxDatagramSize)
{
    vm_udp_tunnel_reassembly_init(&state_, static_cast<size_t>(maxDatagramSize), nullptr);
}

UdpTunnelReassembler::~UdpTunnelReassembler()
{
    vm_udp_tunnel_reassembly_clear(&state_);
}

void UdpTunnelReassembler::handle(std::span<const uint8_t> datagram, int32_t nowMs, const Deliver& deliver)
{
    // The lambda captures nothing so that it converts to a C function pointer; deliver travels as
    // userData and is only borrowed for this call.
    vm_udp_tunnel_reassembly_handle(
        &state_, datagram.data(), datagram.size(), static_cast<uint32_t>(nowMs),
        [](const uint8_t* payload, size_t length, void* userData) {
            (*static_cast<const Deliver*>(userData))(std::span<const uint8_t>(payload, length));
        },
        const_cast<Deliver*>(&deliver));
}

void UdpTunnelReassembler::expire(int32_t nowMs)
{
    // The cast keeps the bits, so -1 ms becomes 4294967295 and wrapping differences stay the same.
    vm_udp_tunnel_reassembly_expire(&state_, static_cast<uint32_t>(nowMs));
}

bool UdpTunnelReassembler::nextExpiry(int32_t& when) const
{
    uint32_t at = 0;
    // On false, when is left untouched.
    if (!vm_udp_tunnel_reassembly_next_expiry(&state_, &at)) {
        return false;
    }
    when = static_cast<int32_t>(at);
    return true;
}

std::size_t UdpTunnelReassembler::count() const
{
    return vm_udp_tunnel_reassembly_count(&state_);
}

std::size_t UdpTunnelReassembler::maxBufferSize() const
{
    return vm_udp_tunnel_reassembly_max_buffer_size(&state_);
}

} // namespace velto::tunnel
