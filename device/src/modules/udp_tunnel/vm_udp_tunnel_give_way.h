#pragma once
// Which flow gives way to a new one when every flow of the device is taken.
// The flows are shared out by owner (vm_udp_tunnel_connections.h), so that
// one user's many connections count as one: a new flow takes the place of a
// flow of the owner holding the most, when that owner holds more than the
// requester, else of one of the requester's own. A flow that carried a
// datagram either way within the last second is never given away, so that
// churn of new flows cannot take flows that are in use; when no flow may
// give way, the new one is refused.

#include <stdint.h>

// How recently a flow must have carried a datagram to be spared.
#define VM_UDP_TUNNEL_BUSY_MS 1000

struct vm_udp_tunnels;
struct vm_udp_tunnel_flow;

// The open flow to close for a new flow of the owner, NULL when none may go:
// among the flows idle for VM_UDP_TUNNEL_BUSY_MS or more, of the owner itself
// or of owners holding more flows than it, one of the owner holding the
// most, the one idle the longest.
struct vm_udp_tunnel_flow* vm_udp_tunnel_flow_to_replace(struct vm_udp_tunnels* module, uint64_t owner,
                                                         uint32_t now);
