#pragma once
// Sends UDP payloads of one flow to the client as tunnel datagrams on the
// flow's datagram port, whole or in fragments, within the connection's 16
// datagram send slots. A fragmented payload that finds too few free slots is
// copied and its remaining fragments go out as slots free up; one such payload
// is in progress at a time.

#include <core/vc_datagram.h>
#include <udp_tunnel/vm_udp_tunnel_codec.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct vm_udp_tunnel_sender {
    struct vc_datagram* datagram;
    uint64_t port;
    uint64_t* nextId;  // shared by the flows of one connection
    size_t maximum;    // the largest payload the client accepts
    size_t threshold;
    uint8_t* buffer;  // threshold + 1 bytes
    uint8_t* pendingCopy;
    struct vm_udp_tunnel_fragment_plan plan;
    uint32_t nextIndex;
    struct vc_datagram_waiter waiter;
};

enum vm_udp_tunnel_send_result {
    VM_UDP_TUNNEL_SEND_DROPPED = 0,
    // Accepted whole, or at least one fragment out or waiting for slots.
    VM_UDP_TUNNEL_SEND_CARRIED = 1,
    // Carried, and the connection's datagram ids are used up now.
    VM_UDP_TUNNEL_SEND_CARRIED_IDS_USED_UP = 2,
    // Not carried: it needs an id and none is left.
    VM_UDP_TUNNEL_SEND_IDS_USED_UP = 3,
};

// An empty sender that deinit accepts; init makes it usable.
void vm_udp_tunnel_sender_reset(struct vm_udp_tunnel_sender* sender);
vc_error vm_udp_tunnel_sender_init(struct vm_udp_tunnel_sender* sender, struct vc_datagram* datagram, uint64_t port,
                                   uint64_t* nextId, size_t maximum, size_t threshold);
void vm_udp_tunnel_sender_deinit(struct vm_udp_tunnel_sender* sender);

// Whether a payload handed over now would be carried: a send slot is free
// and no fragmented payload is waiting for slots.
bool vm_udp_tunnel_sender_ready(struct vm_udp_tunnel_sender* sender);
// The largest tunnel datagram the connection takes on this port now.
size_t vm_udp_tunnel_sender_room(struct vm_udp_tunnel_sender* sender);
enum vm_udp_tunnel_send_result vm_udp_tunnel_sender_send(struct vm_udp_tunnel_sender* sender, const uint8_t* data,
                                                         size_t length);
