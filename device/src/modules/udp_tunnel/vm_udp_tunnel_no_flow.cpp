#include "vm_udp_tunnel_no_flow.h"

#include "vm_udp_tunnel_flow.h"

#include <core/vc_varint.h>
#include <udp_tunnel/vm_udp_tunnel_codec.h>

// [0x06][0x00 0x01] before the port of every connection datagram.
static const size_t RECORD_HEADER = 3;

// Send slots the connection's live flows wait for: one for a flow whose
// reading paused for want of one, and one for each fragment still to go.
static uint32_t slots_wanted(struct vm_udp_tunnels* module, const struct vm_udp_tunnel_connection* record)
{
    uint32_t wanted = 0;
    VU_LLIST_FOREACH(struct vm_udp_tunnel_flow, flow, &module->flows) {
        if (flow->connectionRecord != record || flow->state != VM_UDP_TUNNEL_FLOW_OPEN) {
            continue;
        }
        wanted += flow->readsWaiting ? 1u : 0u;
        if (flow->sender.pendingCopy != nullptr) {
            wanted += flow->sender.plan.fragmentCount - flow->sender.nextIndex;
        }
    }
    return wanted;
}

void vm_udp_tunnel_unclaimed_datagram(struct vc_datagram* datagram, uint64_t port, const uint8_t*, size_t length,
                                      void* userData)
{
    struct vm_udp_tunnels* module = (struct vm_udp_tunnels*)userData;
    if (module->core == nullptr) {
        return;
    }
    struct vm_udp_tunnel_connection* record = vm_udp_tunnel_connection_of_datagram(module, datagram);
    if (record == nullptr) {
        return;
    }
    size_t portSize = vc_varint_size(port);
    vm_udp_tunnel_notice_limit_heard(&record->notices, RECORD_HEADER + portSize + length);
    if (port < VC_DATAGRAM_FIRST_PORT || port >= datagram->nextPort) {
        return;
    }
    if (vc_datagram_free_slots(datagram) <= slots_wanted(module, record)) {
        return;
    }
    const uint8_t notice = VM_UDP_TUNNEL_TYPE_FLOW_GONE;
    uint32_t now = vp_timestamp_now_ms(&module->core->pl->timestamp);
    if (vm_udp_tunnel_notice_limit_take(&record->notices, port, now, RECORD_HEADER + portSize + sizeof(notice))) {
        vc_datagram_send(datagram, port, &notice, sizeof(notice));
    }
}
