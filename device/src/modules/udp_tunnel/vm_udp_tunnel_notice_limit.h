#pragma once
// How often a connection is told that a port has no flow (the tunnel datagram
// [0x02]): at most once a second per port, for a bounded number of ports, and
// never with more bytes than the connection sent to ports without a flow.
// Each notice answers a datagram the client sent, so the device cannot be
// made to send more than it is sent, and a burst on stale ports costs the
// connection's live flows at most a few send slots. Pure bookkeeping: the
// caller passes the time and sends.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// Ports remembered per connection. A port not remembered is told only when a
// place is free or has not been used for a second, so at most this many
// notices go out a second: half the connection's datagram send slots.
#define VM_UDP_TUNNEL_NOTICE_PORTS 8
#define VM_UDP_TUNNEL_NOTICE_INTERVAL_MS 1000
// What was heard long ago buys no notices now.
#define VM_UDP_TUNNEL_NOTICE_CREDIT_LIMIT 256

struct vm_udp_tunnel_notice_port {
    uint64_t port;
    uint32_t toldAt;
    uint8_t used;
};

struct vm_udp_tunnel_notice_limit {
    // Bytes heard on ports without a flow, less the bytes of the notices sent.
    uint64_t credit;
    struct vm_udp_tunnel_notice_port ports[VM_UDP_TUNNEL_NOTICE_PORTS];
};

// A datagram of that many bytes arrived on a port without a flow.
void vm_udp_tunnel_notice_limit_heard(struct vm_udp_tunnel_notice_limit* limit, size_t bytes);
// Whether a notice of cost bytes may go to the port now. True takes its bytes
// from the credit and remembers the port as told at now.
bool vm_udp_tunnel_notice_limit_take(struct vm_udp_tunnel_notice_limit* limit, uint64_t port, uint32_t now,
                                     size_t cost);
