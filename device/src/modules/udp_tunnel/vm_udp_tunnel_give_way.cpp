/*
 * Picks a flow by walking the module's list once and, for each candidate, walking it again to
 * count its owner's flows. Nothing is closed here: the caller gets a pointer into the list, or
 * null.
 */
#include "vm_udp_tunnel_give_way.h"

#include "vm_udp_tunnel_flow.h"

// Counts flows in every state, so one still being created weighs on its owner though it cannot be
// picked.
static size_t flows_of_owner(struct vm_udp_tunnels* module, uint64_t owner)
{
    size_t n = 0;
    VU_LLIST_FOREACH(struct vm_udp_tunnel_flow, flow, &module->flows) {
        n += flow->connectionRecord->owner == owner ? 1 : 0;
    }
    return n;
}

struct vm_udp_tunnel_flow* vm_udp_tunnel_flow_to_replace(struct vm_udp_tunnels* module, uint64_t owner,
                                                         uint32_t now)
{
    size_t held = flows_of_owner(module, owner);
    struct vm_udp_tunnel_flow* found = nullptr;
    size_t foundHolds = 0;
    VU_LLIST_FOREACH(struct vm_udp_tunnel_flow, flow, &module->flows) {
        // Unsigned subtraction survives the clock's wrap: now 5 and lastActivity 0xFFFFFFFB give
        // 10.
        uint32_t idle = now - flow->lastActivity;
        if (flow->state != VM_UDP_TUNNEL_FLOW_OPEN || idle < VM_UDP_TUNNEL_BUSY_MS) {
            continue;
        }
        uint64_t other = flow->connectionRecord->owner;
        size_t holds = flows_of_owner(module, other);
        // Only an owner holding more than the requester gives way to it.
        if (other != owner && holds <= held) {
            continue;
        }
        if (found == nullptr || holds > foundHolds || (holds == foundHolds && idle > now - found->lastActivity)) {
            found = flow;
            foundHolds = holds;
        }
    }
    return found;
}
