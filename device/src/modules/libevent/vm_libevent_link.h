#pragma once
// Whether a datagram's source is on the link it arrived on: a link-local
// address, or one inside a subnet configured on the interface the datagram
// came in by. The mDNS responder answers only such sources, so that it never
// reflects queries that came across a router.

#include <platform/vp_types.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// One address configured on an interface, with its netmask.
struct vm_libevent_link_address {
    unsigned interfaceIndex;
    struct vp_ip_address address;
    struct vp_ip_address netmask;
};

#define VM_LIBEVENT_LINK_ADDRESSES 64
// How long a read of the interface addresses is used before it is read again.
#define VM_LIBEVENT_LINK_REFRESH_MS 1000

// The interface addresses as last read, for one socket.
struct vm_libevent_link_cache {
    struct vm_libevent_link_address addresses[VM_LIBEVENT_LINK_ADDRESSES];
    size_t count;
    bool valid;
    uint32_t readAt;  // ms
};

// The decision over a list of interface addresses. An unknown arrival
// interface (0) takes the subnets of every interface.
bool vm_libevent_source_on_link(const struct vp_ip_address* source, unsigned arrivalInterface,
                                const struct vm_libevent_link_address* addresses, size_t count);
// The same over the system's interface addresses, read again when the cache
// is older than VM_LIBEVENT_LINK_REFRESH_MS at `nowMs`.
bool vm_libevent_source_on_link_now(struct vm_libevent_link_cache* cache, const struct vp_ip_address* source,
                                    unsigned arrivalInterface, uint32_t nowMs);
