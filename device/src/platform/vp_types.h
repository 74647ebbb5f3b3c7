#pragma once
// Plain value types shared by the device core, its platform modules and the
// utilities: allocator hooks, IP addresses and UDP endpoints.

#include <stddef.h>
#include <stdint.h>

struct vp_allocator {
    void* (*calloc)(size_t count, size_t size);
    void (*free)(void* pointer);
};

enum vp_ip_address_type {
    VP_IPV4 = 0,
    VP_IPV6 = 1,
};

// IPv4 addresses use the first 4 bytes, in network order.
struct vp_ip_address {
    uint32_t type;
    uint8_t ip[16];
};

struct vp_udp_endpoint {
    struct vp_ip_address ip;
    uint16_t port;  // host order
};
