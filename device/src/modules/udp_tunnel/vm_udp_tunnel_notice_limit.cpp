/*
 * Keeps a byte credit and a small table of ports for one connection. Hearing a datagram adds
 * credit; taking a notice spends it and stamps the port's place with the time. A refused notice
 * changes neither.
 */
#include "vm_udp_tunnel_notice_limit.h"

void vm_udp_tunnel_notice_limit_heard(struct vm_udp_tunnel_notice_limit* limit, size_t bytes)
{
    uint64_t credit = limit->credit + bytes;
    limit->credit = credit < VM_UDP_TUNNEL_NOTICE_CREDIT_LIMIT ? credit : VM_UDP_TUNNEL_NOTICE_CREDIT_LIMIT;
}

static bool told_lately(const struct vm_udp_tunnel_notice_port* place, uint32_t now)
{
    return place->used && now - place->toldAt < VM_UDP_TUNNEL_NOTICE_INTERVAL_MS;
}

// The port's own place, else a free one, else the one told the longest ago
// when that was a second ago or more; NULL when every place is in use.
static struct vm_udp_tunnel_notice_port* place_for(struct vm_udp_tunnel_notice_limit* limit, uint64_t port,
                                                   uint32_t now)
{
    struct vm_udp_tunnel_notice_port* oldest = nullptr;
    for (struct vm_udp_tunnel_notice_port& place : limit->ports) {
        if (place.used && place.port == port) {
            return &place;
        }
        // A free place does not end the search, since the port's own place may come later in the
        // table. The first free place beats any used one.
        if (!place.used) {
            oldest = oldest != nullptr && !oldest->used ? oldest : &place;
        } else if (oldest == nullptr || (oldest->used && now - place.toldAt > now - oldest->toldAt)) {
            oldest = &place;
        }
    }
    return oldest != nullptr && !told_lately(oldest, now) ? oldest : nullptr;
}

bool vm_udp_tunnel_notice_limit_take(struct vm_udp_tunnel_notice_limit* limit, uint64_t port, uint32_t now,
                                     size_t cost)
{
    if (limit->credit < cost) {
        return false;
    }
    struct vm_udp_tunnel_notice_port* place = place_for(limit, port, now);
    // place_for returns the port's own place even when it was told lately, so the interval is
    // checked here as well.
    if (place == nullptr || told_lately(place, now)) {
        return false;
    }
    limit->credit -= cost;
    place->port = port;
    place->toldAt = now;
    place->used = 1;
    return true;
}
