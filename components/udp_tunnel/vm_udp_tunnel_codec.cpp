/*
 * Cuts payloads into tunnel datagrams, writes them and parses them back, keeping no state between
 * calls. A sender calls vm_udp_tunnel_plan first, then writes either the whole payload or each
 * fragment index below the plan's count from that same plan, whose data must stay alive until the
 * last write. vm_udp_tunnel_parse reverses both layouts and returns pointers into its input.
 */
#include "vm_udp_tunnel_codec.h"

#include <cstring>

namespace {

// Fragment header without the id: type byte, index and count.
constexpr size_t kFixedHeader = 3;

size_t varint_size(uint64_t value)
{
    if (value < 64) {
        return 1;
    }
    if (value < 16384) {
        return 2;
    }
    if (value < (1ull << 30)) {
        return 4;
    }
    return 8;
}

// The top two bits of the first byte carry the length, leaving 6, 14, 30 or 62 bits for the value.
// For 300, n is 2, the bytes are 0x01 0x2C and the prefix makes them 0x41 0x2C. A larger value
// would run into the prefix; vm_udp_tunnel_plan refuses such ids.
uint8_t* varint_write(uint8_t* out, uint64_t value)
{
    size_t n = varint_size(value);
    static const uint8_t prefixes[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xC0};
    for (size_t i = 0; i < n; i++) {
        out[i] = (uint8_t)(value >> (8 * (n - 1 - i)));
    }
    out[0] |= prefixes[n];
    return out + n;
}

// Any of the four lengths is accepted for any value.
bool varint_read(const uint8_t* in, size_t length, uint64_t* value, size_t* used)
{
    if (length == 0) {
        return false;
    }
    size_t n = (size_t)1 << (in[0] >> 6);
    if (length < n) {
        return false;
    }
    uint64_t v = in[0] & 0x3F;
    for (size_t i = 1; i < n; i++) {
        v = (v << 8) | in[i];
    }
    *value = v;
    *used = n;
    return true;
}

// ceil(a / b) for a >= 1, without overflow.
size_t ceil_div(size_t a, size_t b)
{
    return (a - 1) / b + 1;
}

}  // namespace

size_t vm_udp_tunnel_fragment_header_size(uint64_t datagramId)
{
    return kFixedHeader + varint_size(datagramId);
}

enum vm_udp_tunnel_plan_result vm_udp_tunnel_plan(struct vm_udp_tunnel_fragment_plan* plan, const uint8_t* data,
                                                  size_t length, size_t room, size_t maximum, uint64_t nextId)
{
    plan->data = data;
    plan->length = length;
    plan->datagramId = nextId;
    plan->fragmentCount = 0;
    plan->fragmentSize = 0;
    if (length > maximum) {
        return VM_UDP_TUNNEL_PLAN_REFUSED;
    }
    // The type byte takes one byte of the room. Testing room first keeps room - 1 from wrapping at
    // 0.
    if (room >= 1 && length <= room - 1) {
        return VM_UDP_TUNNEL_PLAN_WHOLE;
    }
    if (nextId > VM_UDP_TUNNEL_MAX_DATAGRAM_ID) {
        return VM_UDP_TUNNEL_PLAN_REFUSED;
    }
    size_t header = vm_udp_tunnel_fragment_header_size(nextId);
    if (room <= header) {
        return VM_UDP_TUNNEL_PLAN_REFUSED;
    }
    // length >= room >= 1 here.
    size_t count = ceil_div(length, room - header);
    if (count > VM_UDP_TUNNEL_MAX_FRAGMENTS) {
        return VM_UDP_TUNNEL_PLAN_REFUSED;
    }
    plan->fragmentCount = (uint8_t)count;
    // count is the smallest that fits, so count - 1 fragments of this size stay below length and
    // the last one gets at least 1 byte. 3000 bytes with room 1200 and id 5 leave 1196 bytes per
    // fragment, hence 3 fragments of 1000.
    plan->fragmentSize = ceil_div(length, count);
    return VM_UDP_TUNNEL_PLAN_FRAGMENTED;
}

size_t vm_udp_tunnel_write_whole(const uint8_t* data, size_t length, uint8_t* buffer, size_t room)
{
    if (room < 1 || length > room - 1) {
        return 0;
    }
    buffer[0] = VM_UDP_TUNNEL_TYPE_WHOLE;
    if (length > 0) {
        memcpy(buffer + 1, data, length);
    }
    return length + 1;
}

size_t vm_udp_tunnel_write_fragment(const struct vm_udp_tunnel_fragment_plan* plan, uint8_t index, uint8_t* buffer,
                                    size_t room)
{
    if (index >= plan->fragmentCount) {
        return 0;
    }
    size_t offset = (size_t)index * plan->fragmentSize;
    size_t n = index + 1 == plan->fragmentCount ? plan->length - offset : plan->fragmentSize;
    size_t header = vm_udp_tunnel_fragment_header_size(plan->datagramId);
    // The first test keeps the subtraction in the second from wrapping.
    if (room < header || room - header < n) {
        return 0;
    }
    uint8_t* p = buffer;
    *p++ = VM_UDP_TUNNEL_TYPE_FRAGMENT;
    p = varint_write(p, plan->datagramId);
    *p++ = index;
    *p++ = plan->fragmentCount;
    memcpy(p, plan->data + offset, n);
    return header + n;
}

bool vm_udp_tunnel_parse(const uint8_t* datagram, size_t length, struct vm_udp_tunnel_packet* packet)
{
    memset(packet, 0, sizeof(*packet));
    if (length == 0) {
        return false;
    }
    if (datagram[0] == VM_UDP_TUNNEL_TYPE_WHOLE) {
        packet->payload = datagram + 1;
        packet->payloadLength = length - 1;
        return true;
    }
    if (datagram[0] != VM_UDP_TUNNEL_TYPE_FRAGMENT) {
        return false;
    }
    uint64_t id = 0;
    size_t idLength = 0;
    // A fragment without any bytes after its header passes here; reassembly rejects it.
    if (!varint_read(datagram + 1, length - 1, &id, &idLength) || length < idLength + kFixedHeader) {
        return false;
    }
    packet->fragmented = true;
    packet->datagramId = id;
    packet->fragmentIndex = datagram[1 + idLength];
    packet->fragmentCount = datagram[2 + idLength];
    packet->payload = datagram + kFixedHeader + idLength;
    packet->payloadLength = length - kFixedHeader - idLength;
    return true;
}
