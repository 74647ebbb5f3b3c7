#pragma once
// The UDP tunnel datagram: the payload of one connection datagram on a flow's
// port. Either a whole UDP payload
//   [0x00][payload]
// or one fragment of a larger one
//   [0x01][datagram id, variable-length integer][fragment index][fragment count][bytes]
// Every fragment but the last carries the same number of bytes; the last
// carries 1 to that many. Stateless and allocation free; the client library
// and the device runtime both read and write the format with these functions.

#include <cstddef>
#include <cstdint>

#define VM_UDP_TUNNEL_TYPE_WHOLE 0x00
#define VM_UDP_TUNNEL_TYPE_FRAGMENT 0x01
// [0x02] alone, from the device on a port that has no flow (any more): the
// client forgets the flow, and its sender's next datagram makes a new one.
// Readers that do not know it ignore it, as they ignore every type above 1.
#define VM_UDP_TUNNEL_TYPE_FLOW_GONE 0x02
// Largest datagram id: the largest variable-length integer.
#define VM_UDP_TUNNEL_MAX_DATAGRAM_ID 0x3FFFFFFFFFFFFFFFull
#define VM_UDP_TUNNEL_MIN_FRAGMENTS 2
#define VM_UDP_TUNNEL_MAX_FRAGMENTS 255
// The largest UDP payload of IPv4.
#define VM_UDP_TUNNEL_MAX_UDP_PAYLOAD 65507

enum vm_udp_tunnel_plan_result {
    VM_UDP_TUNNEL_PLAN_WHOLE = 0,
    VM_UDP_TUNNEL_PLAN_FRAGMENTED = 1,
    VM_UDP_TUNNEL_PLAN_REFUSED = 2,
};

// How one payload is cut. The payload is not owned.
struct vm_udp_tunnel_fragment_plan {
    const uint8_t* data;
    size_t length;
    uint64_t datagramId;
    uint8_t fragmentCount;  // 0 unless fragmented
    size_t fragmentSize;    // every fragment but the last; 0 unless fragmented
};

// One parsed tunnel datagram; the payload points into the parsed bytes.
struct vm_udp_tunnel_packet {
    bool fragmented;
    uint64_t datagramId;
    uint8_t fragmentIndex;
    uint8_t fragmentCount;
    const uint8_t* payload;
    size_t payloadLength;
};

// Bytes of a fragment header for the id: 4, 5, 7 or 11.
size_t vm_udp_tunnel_fragment_header_size(uint64_t datagramId);

// Decides how a payload of `length` bytes travels when no tunnel datagram may
// exceed `room` bytes and the receiver accepts payloads of at most `maximum`
// bytes. `nextId` is the id a fragmented payload would take. Fragmented
// payloads use the fewest fragments that fit, with the bytes spread evenly.
enum vm_udp_tunnel_plan_result vm_udp_tunnel_plan(struct vm_udp_tunnel_fragment_plan* plan, const uint8_t* data,
                                                  size_t length, size_t room, size_t maximum, uint64_t nextId);

// Returns 1 + length, or 0 when that exceeds the room.
size_t vm_udp_tunnel_write_whole(const uint8_t* data, size_t length, uint8_t* buffer, size_t room);

// Returns the length of fragment `index`, or 0 when the index is not below the
// plan's count or the fragment does not fit the room.
size_t vm_udp_tunnel_write_fragment(const struct vm_udp_tunnel_fragment_plan* plan, uint8_t index, uint8_t* buffer,
                                    size_t room);

// False for an empty datagram, a type byte other than 0x00 and 0x01, or a
// fragment header that is cut short. Index and count are not checked here.
bool vm_udp_tunnel_parse(const uint8_t* datagram, size_t length, struct vm_udp_tunnel_packet* packet);
