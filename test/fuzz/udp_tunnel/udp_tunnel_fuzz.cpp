// UDP tunnel datagrams as a peer sends them on a flow's port: the parser, and
// the reassembly of one flow fed the whole sequence, with time moving on by
// the first byte of each piece so that slots also expire.

#include <fuzz_input.h>

#include <udp_tunnel/vm_udp_tunnel_codec.h>
#include <udp_tunnel/vm_udp_tunnel_reassembly.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

const size_t kMaximum = 4096;

// Reads every byte, so a payload pointing outside its buffer is caught.
void touch(const uint8_t* payload, size_t length)
{
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < length; i++) {
        sum = (uint8_t)(sum + payload[i]);
    }
}

void delivered(const uint8_t* payload, size_t length, void*)
{
    if (length > kMaximum) {
        abort();
    }
    touch(payload, length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vm_udp_tunnel_reassembly state;
    vm_udp_tunnel_reassembly_init(&state, kMaximum, nullptr);
    velto_fuzz::Pieces pieces(data, size);
    std::vector<uint8_t> piece;
    uint32_t now = 0xFFFFF000u;  // near the wrap of the clock
    while (pieces.next(piece)) {
        vm_udp_tunnel_packet packet;
        if (vm_udp_tunnel_parse(piece.data(), piece.size(), &packet)) {
            touch(packet.payload, packet.payloadLength);
        }
        vm_udp_tunnel_reassembly_handle(&state, piece.data(), piece.size(), now, &delivered, nullptr);
        if (vm_udp_tunnel_reassembly_count(&state) > VM_UDP_TUNNEL_REASSEMBLY_SLOTS ||
            vm_udp_tunnel_reassembly_max_buffer_size(&state) > kMaximum) {
            abort();
        }
        now += piece.empty() ? 0 : (uint32_t)piece[0] * 8;
        vm_udp_tunnel_reassembly_expire(&state, now);
    }
    vm_udp_tunnel_reassembly_clear(&state);
    return 0;
}
