/*
 * Three small interfaces, each a function table plus a data pointer for the implementation. Host
 * lookups are asynchronous: they fill memory supplied by the caller and report through a
 * completion. The local address query answers at once with its return value, while publishing or
 * withdrawing an mDNS service reports nothing back.
 */
#pragma once
// Name resolution and local addresses of the platform.

#include "vc_error.h"
#include "vp_types.h"

struct vp_dns;
struct vp_completion_event;

struct vp_dns_functions {
    // The results are written by an operation that can outlast the call, so ips and ipsResolved
    // must stay valid until the completion's callback runs.
    void (*async_resolve_v4)(struct vp_dns* dns, const char* host, struct vp_ip_address* ips, size_t ipsSize,
                             size_t* ipsResolved, struct vp_completion_event* completion);
    void (*async_resolve_v6)(struct vp_dns* dns, const char* host, struct vp_ip_address* ips, size_t ipsSize,
                             size_t* ipsResolved, struct vp_completion_event* completion);
};

struct vp_dns {
    const struct vp_dns_functions* vptr;
    void* data;
};

void vp_dns_async_resolve_v4(struct vp_dns* dns, const char* host, struct vp_ip_address* ips, size_t ipsSize,
                             size_t* ipsResolved, struct vp_completion_event* completion);
void vp_dns_async_resolve_v6(struct vp_dns* dns, const char* host, struct vp_ip_address* ips, size_t ipsSize,
                             size_t* ipsResolved, struct vp_completion_event* completion);

struct vp_local_ip;

struct vp_local_ip_functions {
    size_t (*get_local_ips)(struct vp_local_ip* localIp, struct vp_ip_address* addresses, size_t addressesSize);
};

struct vp_local_ip {
    // May be NULL: the wrapper then logs an error and returns 0 addresses.
    const struct vp_local_ip_functions* vptr;
    void* data;
};

size_t vp_local_ip_get_local_ips(struct vp_local_ip* localIp, struct vp_ip_address* addresses, size_t addressesSize);

struct vu_string_set;
struct vu_string_map;
struct vp_mdns;

struct vp_mdns_functions {
    void (*publish_service)(struct vp_mdns* mdns, uint16_t port, const char* instanceName,
                            struct vu_string_set* subtypes, struct vu_string_map* txtItems);
    void (*unpublish_service)(struct vp_mdns* mdns);
};

struct vp_mdns {
    // May be NULL: both mDNS wrappers then do nothing, so a platform without mDNS needs no stub
    // table.
    const struct vp_mdns_functions* vptr;
    void* data;
};

void vp_mdns_publish_service(struct vp_mdns* mdns, uint16_t port, const char* instanceName,
                             struct vu_string_set* subtypes, struct vu_string_map* txtItems);
void vp_mdns_unpublish_service(struct vp_mdns* mdns);
