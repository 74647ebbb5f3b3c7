#pragma once
// Datagrams on a port of a connection that has no flow: the flow was closed
// here (idle, replaced by a new one, its socket failed) while the client may
// still have it. Told so on that port ([0x02]), the client makes a new flow
// for its sender instead of sending into nothing. Notices are rationed
// (vm_udp_tunnel_notice_limit.h) and take only send slots that no live flow
// of the connection is waiting for, so that stale ports never hold up live
// flows; ports the connection was never given are not answered at all.

#include <stddef.h>
#include <stdint.h>

struct vc_datagram;

// The connection's handler for datagrams without a receiver; userData is the
// module (struct vm_udp_tunnels).
void vm_udp_tunnel_unclaimed_datagram(struct vc_datagram* datagram, uint64_t port, const uint8_t* payload,
                                      size_t length, void* userData);
